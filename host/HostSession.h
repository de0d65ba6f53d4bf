#pragma once
// Read sessions the host hands to the plug-in: over a file or over bytes in memory. Either can pretend
// to be a file still arriving: setAvailable limits what is readable, setFinal says whether it is whole.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/sorvex/Sorvex.h"

namespace telmora::host {

// Why path cannot be read as a regular file ("no such file", "a folder, ...", "a special file ...", the
// system's reason), or "" when it can.
std::string unreadableFileCause(const std::string& path);
// Null when the file cannot be opened or is not a regular file. The caller owns one reference.
SXImageReadSessionRef createFileReadSession(const std::string& path);
// The file read on past its end with extra zero bytes (no stream over the file itself): the file as it would
// be had its end not been cut off. Null when the file cannot be opened. The caller owns one reference.
SXImageReadSessionRef createZeroExtendedFileReadSession(const std::string& path, uint64_t extra);
// Whether a read of such a session wanted bytes after the end of the file (leaving out the last MiB of the
// zero bytes, where readers that start from the end look).
bool readSessionReadPastFileEnd(SXImageReadSessionRef session);
// Copies the bytes. The caller owns one reference.
SXImageReadSessionRef createMemoryReadSession(const void* bytes, size_t length, bool isFinal = true);
// Keeps the data object.
SXImageReadSessionRef createDataReadSession(bk::Data* data, bool isFinal = true);

// Only for sessions made above.
void setReadSessionFinal(SXImageReadSessionRef session, bool isFinal);
// Reads and the size stop at available bytes (clipped to the real size).
void setReadSessionAvailable(SXImageReadSessionRef session, uint64_t available);
// The whole length of the underlying file or bytes.
uint64_t readSessionFullSize(SXImageReadSessionRef session);

// Owning handle for a read session.
class ReadSessionHolder {
public:
    explicit ReadSessionHolder(SXImageReadSessionRef s = nullptr) : s_(s) {}
    ~ReadSessionHolder() { SXImageReadSessionRelease(s_); }
    ReadSessionHolder(const ReadSessionHolder&) = delete;
    ReadSessionHolder& operator=(const ReadSessionHolder&) = delete;
    ReadSessionHolder(ReadSessionHolder&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    ReadSessionHolder& operator=(ReadSessionHolder&& o) noexcept {
        if (this != &o) {
            SXImageReadSessionRelease(s_);
            s_ = o.s_;
            o.s_ = nullptr;
        }
        return *this;
    }
    SXImageReadSessionRef get() const { return s_; }
    explicit operator bool() const { return s_ != nullptr; }

private:
    SXImageReadSessionRef s_;
};

}  // namespace telmora::host
