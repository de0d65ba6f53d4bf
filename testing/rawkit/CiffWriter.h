#pragma once
// Test-side writer of Canon CIFF files (CRW): heaps of records whose directory ends the heap, the 26-byte
// file header, and the CRW compression of sensor samples. Hostile files are made with raw directory
// entries, count overrides and by editing the written bytes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace telmora::rawkit {

class CCiffHeap;
using CiffHeapPtr = std::shared_ptr<CCiffHeap>;

// One heap: its records' data in the order added, then the directory (u16 count, 10-byte entries, u32
// offset of the directory). Little-endian unless written big-endian.
class CCiffHeap {
public:
    static CiffHeapPtr create() { return std::make_shared<CCiffHeap>(); }

    // A record whose data lie in the heap.
    CCiffHeap& record(uint16_t type, const std::vector<uint8_t>& data);
    CCiffHeap& text(uint16_t type, const std::string& text);  // NUL appended
    CCiffHeap& shorts(uint16_t type, const std::vector<uint16_t>& values);
    CCiffHeap& longs(uint16_t type, const std::vector<uint32_t>& values);
    // A record stored in its entry (type | 0x4000): the 8 value bytes as two u32 fields.
    CCiffHeap& inEntry(uint16_t type, uint32_t sizeField, uint32_t offsetField = 0);
    // A sub-heap (type of data kind 0x2800 or 0x3000).
    CCiffHeap& heap(uint16_t type, const CiffHeapPtr& child);
    // An entry written exactly as given (its fields relative to this heap).
    CCiffHeap& rawEntry(uint16_t tag, uint32_t size, uint32_t offset);
    // Entry count written instead of the real one.
    CCiffHeap& entryCount(uint16_t count) {
        mCountOverride = count;
        mHasCountOverride = true;
        return *this;
    }

    // The serialised heap; offsets inside are relative to its first byte.
    std::vector<uint8_t> bytes(bool bigEndian = false) const;
    // Where the data of record i begin in the last serialisation (relative to the heap).
    uint32_t dataOffset(size_t i) const { return mOffsets.at(i); }

private:
    struct Entry {
        uint16_t tag = 0;
        std::vector<uint8_t> data;
        CiffHeapPtr child;
        bool inEntry = false;
        bool raw = false;
        uint32_t size = 0, offset = 0;
    };
    std::vector<Entry> mEntries;
    mutable std::vector<uint32_t> mOffsets;
    uint16_t mCountOverride = 0;
    bool mHasCountOverride = false;
};

// The file: "II" (or "MM"), the header length 26, "HEAPCCDR", version 0x00010002, 8 zero bytes, then the
// root heap to the end of the file.
std::vector<uint8_t> ciffFile(const CCiffHeap& root, bool bigEndian = false);

// Little-endian bytes of values.
std::vector<uint8_t> leShorts(const std::vector<uint16_t>& values);
std::vector<uint8_t> leLongs(const std::vector<uint32_t>& values);

// The CRW compression of width x height samples (below 1024, or below 4096 with low bits): the low bits
// (with lowBits), 514 zero bytes, then the coded blocks of the table set.
std::vector<uint8_t> encodeCanonCompressed(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height,
                                           uint32_t tableSet, bool lowBits);

// The white sample record 0x1030: six u16 header words (0, width, height, 0, 0, bits), then the samples
// packed most significant bit first in 16-bit words, each word masked by an exclusive-or with mask0 and
// mask1 in turn.
std::vector<uint8_t> whiteSampleRecord(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height,
                                       uint32_t bits, uint16_t mask0, uint16_t mask1);

// A CRW of a camera: what the image parser and the raw images read, in the heaps where cameras keep them.
struct crwCamera_s {
    std::string make = "Canon";
    std::string model;
    uint32_t cameraId = 0;
    uint32_t sensorWidth = 0, sensorHeight = 0;
    uint32_t cropLeft = 0, cropTop = 0, cropRight = 0, cropBottom = 0;
    uint32_t decoderTable = 0;
    bool lowBits = false;
    std::vector<uint16_t> samples;         // sensorWidth x sensorHeight
    std::vector<uint16_t> shotInfo;        // record 0x102A (words)
    std::vector<uint16_t> cameraSettings;  // record 0x102D
    std::vector<uint16_t> colorInfo1;      // record 0x0032
    std::vector<uint16_t> colorBalance;    // record 0x10A9 (first word included)
    std::vector<uint8_t> whiteSample;      // record 0x1030
    std::vector<uint8_t> jpeg;             // record 0x2007
    std::vector<uint8_t> thumbnail;        // record 0x2008
    uint32_t rotation = 0;
    std::string firmware;                  // record 0x080B
    std::string owner;                     // record 0x0810
    uint32_t serial = 0;                   // record 0x180B (0: none)
    uint32_t dateTime = 0;                 // record 0x180E (0: none)
    uint32_t padTo = 0;                    // the file is padded to at least this many bytes
};
std::vector<uint8_t> crwFile(const crwCamera_s& camera);

}  // namespace telmora::rawkit
