/*
 * Reads ZIP archives whose entries are stored uncompressed. Creating a CZipFile parses the central
 * directory straight away into a dictionary from entry name to local header offset; copyEntryData
 * then looks a name up there, checks the entry's local header and copies its bytes out. All reads
 * share one stream and its position, so entry reads hold the lock from the first seek to the last
 * byte. CMappedZipFile puts a memory-mapped file underneath and keeps the mapping with the reader.
 * An unknown name gives null, while a malformed archive throws.
 */
#include "support/CZipFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kEndSignature = 0x06054B50;
constexpr uint32_t kDirectorySignature = 0x02014B50;
constexpr uint32_t kLocalSignature = 0x04034B50;
constexpr uint32_t kEndSearchLength = 278;  // end record (22) plus the longest comment accepted (256)
constexpr uint32_t kEndRecordLength = 22;
constexpr uint32_t kLocalHeaderLength = 30;
constexpr uint32_t kMaxNameLength = 1000;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before shifting, so a top byte of 0x80 or more never reaches a sign bit.
// The bytes 50 4B 05 06 give 0x06054B50 on any host, at any alignment.
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void require(bool condition) {
    if (!condition) throwTelmoraException();
}

}  // namespace

// The directory is read without the lock because no other caller can hold the object yet. If the
// read throws, the shared pointer destroys the half-built reader.
std::shared_ptr<CZipFile> CZipFile::create(const std::shared_ptr<CStream>& stream) {
    if (!stream) throwTelmoraException();
    std::shared_ptr<CZipFile> zip(new CZipFile());
    zip->mStream = stream;
    zip->mLock = CLock::create();
    // Balanced by the release in the destructor.
    zip->mLock->retain();
    zip->readDirectory();
    return zip;
}

CZipFile::~CZipFile() {
    if (mLock) mLock->release();
}

void CZipFile::readDirectory() {
    CStream& s = *mStream;
    s.setByteOrder(kStreamLittleEndian);
    mSize = s.size().value();
    // The tail buffer has a fixed size, so an archive shorter than 278 bytes throws.
    require(mSize >= kEndSearchLength);
    uint8_t tail[kEndSearchLength];
    s.seek(safeint32(mSize - kEndSearchLength), kStreamSeekSet);
    s.readExactly(tail, kEndSearchLength, tail, sizeof tail);

    int found = -1;
    // Searches backwards, so the signature nearest the end of the archive wins. Starting at 274
    // keeps the four-byte read inside the buffer; an archive without a comment matches at 278 - 22
    // = 256.
    for (int at = static_cast<int>(kEndSearchLength) - 4; at >= 0; --at) {
        if (le32(tail + at) == kEndSignature) {
            found = at;
            break;
        }
    }
    // mDirectory stays null here, which makes later lookups return null and the name list empty.
    if (found < 0) return;  // no directory
    // A match beyond 256 would leave the end record cut off by the buffer, so it throws.
    require(static_cast<uint32_t>(found) + kEndRecordLength <= kEndSearchLength);
    const uint8_t* end = tail + found;
    const uint16_t disk = le16(end + 4);
    const uint16_t directoryDisk = le16(end + 6);
    const uint16_t entriesOnDisk = le16(end + 8);
    const uint16_t entries = le16(end + 10);
    const uint32_t directorySize = le32(end + 12);
    const uint32_t directoryOffset = le32(end + 16);
    const uint16_t commentLength = le16(end + 20);
    require(disk == directoryDisk);
    require(entriesOnDisk == entries);
    require(directorySize < mSize);
    require(directoryOffset < mSize && directoryOffset < 0x80000000u);
    require(commentLength < mSize);

    // Filled locally and moved into the member only after the last record passes its checks.
    bk::Ref<bk::MutableDictionary> directory = bk::MutableDictionary::create(entries);
    s.seek(safeint32(directoryOffset), kStreamSeekSet);
    std::vector<char> name;
    for (uint32_t i = 0; i < entries; ++i) {
        uint8_t record[46];
        s.readExactly(record, sizeof record, record, sizeof record);
        require(le32(record) == kDirectorySignature);
        require(le16(record + 10) == 0);                   // stored
        require(le32(record + 20) == le32(record + 24));   // compressed size == size
        const uint16_t nameLength = le16(record + 28);
        const uint16_t extraLength = le16(record + 30);
        const uint16_t commentBytes = le16(record + 32);
        const uint32_t localOffset = le32(record + 42);
        require(nameLength != 0 && nameLength < kMaxNameLength);
        require(localOffset < mSize);
        name.resize(nameLength);
        s.readExactly(name.data(), nameLength, name.data(), nameLength);
        require(memchr(name.data(), 0, nameLength) == nullptr);
        // Moves to the next record, and must come before the UTF-8 test below: skipping a name
        // without this seek would misalign every later record.
        s.seek(safeint32(static_cast<uint32_t>(extraLength) + commentBytes), kStreamSeekCur);
        bk::Ref<bk::String> key = bk::String::create(std::string_view(name.data(), nameLength));
        if (!key) continue;  // not UTF-8: not entered
        // A repeated name fails the whole archive instead of replacing the earlier offset.
        require(!directory->containsKey(key.get()));
        bk::Ref<bk::Number> offset = bk::Number::create(static_cast<int64_t>(localOffset));
        directory->setValue(key.get(), offset.get());
    }
    mDirectory = std::move(directory);
}

CData* CZipFile::copyEntryData(const bk::String* name) {
    if (!mDirectory || !name) return nullptr;
    bk::Number* offsetNumber = bk::as<bk::Number>(mDirectory->valueForKey(name));
    if (!offsetNumber) return nullptr;
    CScopedLock guard(mLock);
    CStream& s = *mStream;
    s.setByteOrder(kStreamLittleEndian);
    const uint32_t offset = static_cast<uint32_t>(offsetNumber->int64Value());
    // Testing offset <= mSize first keeps the subtraction from wrapping.
    require(offset <= mSize && mSize - offset >= kLocalHeaderLength);
    s.seek(safeint32(offset), kStreamSeekSet);
    uint8_t header[kLocalHeaderLength];
    s.readExactly(header, sizeof header, header, sizeof header);
    require(le32(header) == kLocalSignature);
    require(le16(header + 8) == 0);
    require(le32(header + 18) == le32(header + 22));
    const uint32_t length = le32(header + 22);
    // The lengths come from the local header because its extra field may differ in size from the
    // directory's copy.
    const uint16_t nameLength = le16(header + 26);
    const uint16_t extraLength = le16(header + 28);
    require(nameLength != 0);
    // The entry must lie inside the archive before anything is allocated for it.
    const uint64_t dataStart = static_cast<uint64_t>(offset) + kLocalHeaderLength + nameLength + extraLength;
    // With offset 1000, a 12-byte name and 4 extra bytes, the data starts at 1046. The sum is
    // 64-bit, so it cannot wrap before this test.
    require(dataStart <= mSize && mSize - dataStart >= length);
    s.seek(safeint32(static_cast<uint32_t>(dataStart)), kStreamSeekSet);
    CData* data = CData::data(length);
    if (length) s.readExactly(data->mutableBytes(), length, data->mutableBytes(), length);
    return data;
}

bk::Ref<bk::Array> CZipFile::copyEntryNames() {
    bk::Ref<bk::MutableArray> names = bk::MutableArray::create();
    if (mDirectory) {
        mDirectory->forEachObject([&](bk::Object* key, bk::Object*) {
            names->append(key);
            return true;
        });
    }
    return names;
}

// Returns null when the file cannot be opened, is empty or cannot be mapped, but throws when its
// contents are not a valid archive. The result is autoreleased, so a caller keeping it must retain
// it.
CMappedZipFile* CMappedZipFile::createWithPath(const char* path) {
    if (!path) return nullptr;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        close(fd);
        return nullptr;
    }
    const size_t length = static_cast<size_t>(st.st_size);
    void* bytes = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    if (bytes == MAP_FAILED) return nullptr;
    auto unmap = [](const void* p, size_t n) {
        if (munmap(const_cast<void*>(p), n) != 0)
            fprintf(stderr, "Failed to unmap data (%p; 0x%lx): %s.\n", p, static_cast<unsigned long>(n),
                    strerror(errno));
    };
    bk::Ref<bk::Data> mapping = bk::Data::createNoCopy(bytes, length, unmap);
    // Without a Data object nothing else would release the mapping, so it is undone here.
    if (!mapping) {
        unmap(bytes, length);
        return nullptr;
    }
    const safeuint32 size = safeuint64(static_cast<uint64_t>(length));
    std::shared_ptr<CStream> stream = CStream::createForMemory(mapping->bytes(), size);
    std::shared_ptr<CZipFile> zip = CZipFile::create(stream);
    CMappedZipFile* file = new CMappedZipFile();
    file->mZip = std::move(zip);
    // Keeps the bytes mapped for as long as the reader may be asked for entries.
    file->mMapping = std::move(mapping);
    file->autorelease();
    return file;
}
