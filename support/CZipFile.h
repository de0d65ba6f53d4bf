#pragma once
// The support archive: a zip of stored entries only, read through a stream (CZipFile) over a read-only
// mapping of the whole file (CMappedZipFile). The central directory is read and checked once; every
// entry access re-reads and checks the entry's local header.

#include <memory>
#include <string>

#include "core/CData.h"
#include "core/CObject.h"
#include "core/CStream.h"
#include "platform/basekit/Collections.h"

class CZipFile {
public:
    // Reads and checks the central directory; a malformed archive throws CTelmoraException. An archive
    // without an end record (none in its last 278 bytes) has no directory: every lookup finds nothing.
    static std::shared_ptr<CZipFile> create(const std::shared_ptr<CStream>& stream);
    virtual ~CZipFile();

    // The entry's bytes (autoreleased), or null when the name is not in the directory.
    CData* copyEntryData(const bk::String* name);
    // Every entry name in directory order.
    bk::Ref<bk::Array> copyEntryNames();
    bool hasDirectory() const { return mDirectory != nullptr; }

    CZipFile(const CZipFile&) = delete;
    CZipFile& operator=(const CZipFile&) = delete;

private:
    CZipFile() = default;
    void readDirectory();

    CLock* mLock = nullptr;
    std::shared_ptr<CStream> mStream;
    bk::Ref<bk::MutableDictionary> mDirectory;  // name -> local header offset
    uint32_t mSize = 0;
};

class CMappedZipFile final : public CObject {
public:
    // Autoreleased, or null when the file cannot be opened or mapped; a malformed archive throws.
    static CMappedZipFile* createWithPath(const char* path);

    CData* copyEntryData(const bk::String* name) { return mZip->copyEntryData(name); }
    bk::Ref<bk::Array> copyEntryNames() { return mZip->copyEntryNames(); }

private:
    CMappedZipFile() = default;
    ~CMappedZipFile() override = default;

    std::shared_ptr<CZipFile> mZip;
    bk::Ref<bk::Data> mMapping;
};
