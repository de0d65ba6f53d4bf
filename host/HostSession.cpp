#include "host/HostSession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace telmora::host {

namespace {

struct Session {
    SXImageReadSession base;  // first: the plug-in sees only this
    int fd = -1;
    std::string path;
    bk::Ref<bk::URL> url;
    bk::Ref<bk::Data> data;
    uint64_t fullSize = 0;
    uint64_t zeroTail = 0;  // zero bytes read after the end
    std::atomic<bool> readPastEnd{false};
    std::atomic<uint64_t> available{0};
    std::atomic<bool> final{true};
};

// The last bytes of a zero tail, where readers that look from the end of a file land.
constexpr uint64_t kEndZone = 1ull << 20;

Session* self(SXImageReadSessionRef s) { return reinterpret_cast<Session*>(s); }

void destroy(SXImageReadSessionRef s) {
    Session* x = self(s);
    if (x->fd >= 0) ::close(x->fd);
    delete x;
}

SXBool isFinal(SXImageReadSessionRef s) { return self(s)->final.load() ? 1 : 0; }

BKURLRef getFilePath(SXImageReadSessionRef s) { return self(s)->url.get(); }

uint64_t getSize(SXImageReadSessionRef s) { return self(s)->available.load() + self(s)->zeroTail; }

size_t getBytesAtOffset(SXImageReadSessionRef s, void* destination, int64_t offset, size_t count) {
    Session* x = self(s);
    const uint64_t limit = x->available.load();
    const uint64_t end = limit + x->zeroTail;
    if (offset < 0 || static_cast<uint64_t>(offset) >= end) return 0;
    const uint64_t at = static_cast<uint64_t>(offset);
    const uint64_t wanted = std::min<uint64_t>(end - at, count);
    const uint64_t n = at < limit ? std::min<uint64_t>(limit - at, wanted) : 0;
    if (n < wanted && at + kEndZone < end) x->readPastEnd = true;
    size_t done = 0;
    if (x->data) {
        if (n) std::memcpy(destination, x->data->bytes() + offset, n);
        done = n;
    } else {
        while (done < n) {
            ssize_t r = ::pread(x->fd, static_cast<uint8_t*>(destination) + done, n - done, offset + done);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            done += static_cast<size_t>(r);
        }
    }
    if (done < n || wanted == n) return done;
    std::memset(static_cast<uint8_t*>(destination) + done, 0, wanted - done);
    return wanted;
}

const void* getBytePointer(SXImageReadSessionRef s) {
    Session* x = self(s);
    return x->data ? x->data->bytes() : nullptr;
}

void releaseBytePointer(SXImageReadSessionRef, const void*) {}

FILE* createFILE(SXImageReadSessionRef s) {
    Session* x = self(s);
    // Only a whole file: a stream over a partial one would read past what has arrived.
    if (x->data || x->zeroTail || x->available.load() != x->fullSize || !x->final.load()) return nullptr;
    return std::fopen(x->path.c_str(), "rb");
}

const SXImageReadSessionFuncs kFuncs = {1,       destroy,        isFinal,           getFilePath, getSize,
                                        getBytesAtOffset, getBytePointer, releaseBytePointer, createFILE};

Session* make() {
    auto* x = new Session();
    x->base.funcs = &kFuncs;
    x->base.refCount = 1;
    return x;
}

}  // namespace

std::string unreadableFileCause(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? "no such file" : std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "a folder, not a file";
    if (!S_ISREG(st.st_mode)) return "a special file (a FIFO, device or socket), not a regular file";
    if (::access(path.c_str(), R_OK) != 0) return std::strerror(errno);
    return {};
}

SXImageReadSessionRef createFileReadSession(const std::string& path) {
    // Non-blocking, so that a FIFO without a writer is refused below instead of waited on.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    Session* x = make();
    x->fd = fd;
    x->path = path;
    x->url = bk::URL::createWithFileSystemPath(path, false);
    x->fullSize = static_cast<uint64_t>(st.st_size);
    x->available = x->fullSize;
    return &x->base;
}

SXImageReadSessionRef createZeroExtendedFileReadSession(const std::string& path, uint64_t extra) {
    SXImageReadSessionRef session = createFileReadSession(path);
    if (session) self(session)->zeroTail = extra;
    return session;
}

bool readSessionReadPastFileEnd(SXImageReadSessionRef session) {
    return session && session->funcs == &kFuncs && self(session)->readPastEnd.load();
}

SXImageReadSessionRef createMemoryReadSession(const void* bytes, size_t length, bool isFinal) {
    bk::Ref<bk::Data> data = bk::Data::create(bytes, length);
    if (!data) return nullptr;
    return createDataReadSession(data.get(), isFinal);
}

SXImageReadSessionRef createDataReadSession(bk::Data* data, bool isFinal) {
    if (!data) return nullptr;
    Session* x = make();
    x->data = bk::retained(data);
    x->fullSize = data->length();
    x->available = x->fullSize;
    x->final = isFinal;
    return &x->base;
}

void setReadSessionFinal(SXImageReadSessionRef session, bool final) {
    if (session && session->funcs == &kFuncs) self(session)->final = final;
}

void setReadSessionAvailable(SXImageReadSessionRef session, uint64_t available) {
    if (!session || session->funcs != &kFuncs) return;
    Session* x = self(session);
    x->available = available < x->fullSize ? available : x->fullSize;
}

uint64_t readSessionFullSize(SXImageReadSessionRef session) {
    return session && session->funcs == &kFuncs ? self(session)->fullSize : 0;
}

}  // namespace telmora::host
