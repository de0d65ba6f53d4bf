#include "testing/rawkit/CiffWriter.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include "unpack/CCanonCompressedUnpacker.h"

namespace telmora::rawkit {
namespace {

void put16(std::vector<uint8_t>& out, size_t at, uint32_t v, bool big) {
    out[at] = uint8_t(big ? v >> 8 : v);
    out[at + 1] = uint8_t(big ? v : v >> 8);
}

void put32(std::vector<uint8_t>& out, size_t at, uint32_t v, bool big) {
    for (int i = 0; i < 4; ++i) out[at + size_t(i)] = uint8_t(v >> (big ? 24 - 8 * i : 8 * i));
}

// Bits most significant first, a 0x00 stuffed after every 0xFF byte.
class CStuffedBits {
public:
    explicit CStuffedBits(std::vector<uint8_t>& out) : mOut(out) {}
    void put(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            mAcc = (mAcc << 1) | ((value >> i) & 1);
            if (++mBits == 8) emit();
        }
    }
    void flush() {
        while (mBits) put(0, 1);
    }

private:
    void emit() {
        mOut.push_back(uint8_t(mAcc));
        if (uint8_t(mAcc) == 0xFF) mOut.push_back(0);
        mAcc = 0;
        mBits = 0;
    }
    std::vector<uint8_t>& mOut;
    uint32_t mAcc = 0;
    int mBits = 0;
};

// Canonical codes of a table in DHT form: code and length per value (length 0: no code).
struct CCodes {
    std::array<uint32_t, 256> code{}, length{};
    explicit CCodes(const uint8_t* spec) {
        uint32_t c = 0, k = 0;
        for (uint32_t len = 1; len <= 16; ++len, c <<= 1)
            for (uint32_t j = 0; j < spec[len - 1]; ++j, ++k, ++c) {
                const uint8_t v = spec[16 + k];
                if (length[v] == 0) {
                    code[v] = c;
                    length[v] = len;
                }
            }
    }
    void put(CStuffedBits& bits, uint32_t value) const {
        if (!length[value]) throw std::logic_error("encodeCanonCompressed: value without a code");
        bits.put(code[value], int(length[value]));
    }
};

int category(int32_t d) {
    uint32_t a = uint32_t(d < 0 ? -d : d);
    int c = 0;
    while (a) {
        ++c;
        a >>= 1;
    }
    return c;
}

uint32_t differenceBits(int32_t d, int len) { return d >= 0 ? uint32_t(d) : uint32_t(d + (1 << len) - 1); }

}  // namespace

std::vector<uint8_t> leShorts(const std::vector<uint16_t>& values) {
    std::vector<uint8_t> out(values.size() * 2);
    for (size_t i = 0; i < values.size(); ++i) put16(out, 2 * i, values[i], false);
    return out;
}

std::vector<uint8_t> leLongs(const std::vector<uint32_t>& values) {
    std::vector<uint8_t> out(values.size() * 4);
    for (size_t i = 0; i < values.size(); ++i) put32(out, 4 * i, values[i], false);
    return out;
}

CCiffHeap& CCiffHeap::record(uint16_t type, const std::vector<uint8_t>& data) {
    Entry e;
    e.tag = type;
    e.data = data;
    mEntries.push_back(std::move(e));
    return *this;
}

CCiffHeap& CCiffHeap::text(uint16_t type, const std::string& t) {
    std::vector<uint8_t> bytes(t.begin(), t.end());
    bytes.push_back(0);
    return record(type, bytes);
}

CCiffHeap& CCiffHeap::shorts(uint16_t type, const std::vector<uint16_t>& values) { return record(type, leShorts(values)); }
CCiffHeap& CCiffHeap::longs(uint16_t type, const std::vector<uint32_t>& values) { return record(type, leLongs(values)); }

CCiffHeap& CCiffHeap::inEntry(uint16_t type, uint32_t sizeField, uint32_t offsetField) {
    Entry e;
    e.tag = uint16_t(type | 0x4000);
    e.inEntry = true;
    e.size = sizeField;
    e.offset = offsetField;
    mEntries.push_back(std::move(e));
    return *this;
}

CCiffHeap& CCiffHeap::heap(uint16_t type, const CiffHeapPtr& child) {
    Entry e;
    e.tag = type;
    e.child = child;
    mEntries.push_back(std::move(e));
    return *this;
}

CCiffHeap& CCiffHeap::rawEntry(uint16_t tag, uint32_t size, uint32_t offset) {
    Entry e;
    e.tag = tag;
    e.raw = true;
    e.size = size;
    e.offset = offset;
    mEntries.push_back(std::move(e));
    return *this;
}

std::vector<uint8_t> CCiffHeap::bytes(bool big) const {
    std::vector<uint8_t> out;
    mOffsets.assign(mEntries.size(), 0);
    std::vector<uint32_t> sizes(mEntries.size(), 0);
    for (size_t i = 0; i < mEntries.size(); ++i) {
        const Entry& e = mEntries[i];
        if (e.inEntry || e.raw) continue;
        const std::vector<uint8_t> data = e.child ? e.child->bytes(big) : e.data;
        mOffsets[i] = uint32_t(out.size());
        sizes[i] = uint32_t(data.size());
        out.insert(out.end(), data.begin(), data.end());
        // Records start on even offsets.
        if (out.size() & 1) out.push_back(0);
    }
    const size_t dir = out.size();
    out.resize(dir + 2 + 10 * mEntries.size() + 4, 0);
    put16(out, dir, mHasCountOverride ? mCountOverride : uint32_t(mEntries.size()), big);
    for (size_t i = 0; i < mEntries.size(); ++i) {
        const Entry& e = mEntries[i];
        const size_t at = dir + 2 + 10 * i;
        put16(out, at, e.tag, big);
        put32(out, at + 2, e.inEntry || e.raw ? e.size : sizes[i], big);
        put32(out, at + 6, e.inEntry || e.raw ? e.offset : mOffsets[i], big);
    }
    put32(out, out.size() - 4, uint32_t(dir), big);
    return out;
}

std::vector<uint8_t> ciffFile(const CCiffHeap& root, bool big) {
    std::vector<uint8_t> out(26, 0);
    out[0] = out[1] = big ? 'M' : 'I';
    put32(out, 2, 26, big);
    std::memcpy(out.data() + 6, "HEAPCCDR", 8);
    put32(out, 14, 0x00010002, big);
    const std::vector<uint8_t> heap = root.bytes(big);
    out.insert(out.end(), heap.begin(), heap.end());
    return out;
}

std::vector<uint8_t> encodeCanonCompressed(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height,
                                           uint32_t tableSet, bool lowBits) {
    const size_t n = size_t(width) * height;
    if (samples.size() != n || width % 8 != 0 || (size_t(height % 8) * width) % 64 != 0)
        throw std::invalid_argument("encodeCanonCompressed: size");
    std::vector<uint8_t> out;
    if (lowBits) {
        out.assign(n / 4, 0);
        for (size_t k = 0; k < n; ++k) out[k / 4] |= uint8_t((samples[k] & 3) << (2 * (k % 4)));
    }
    out.resize(out.size() + 514, 0);

    const canonCompressedTableSet_s set = canonCompressedTableSet(tableSet);
    const CCodes first(set.first), second(set.second);
    CStuffedBits bits(out);
    int32_t base[2] = {512, 512};
    int32_t carry = 0;
    for (size_t block = 0; block < n / 64; ++block) {
        int32_t diff[64];
        for (size_t i = 0; i < 64; ++i) {
            const size_t k = block * 64 + i;
            if (k % width == 0) base[0] = base[1] = 512;
            const int32_t value = lowBits ? samples[k] >> 2 : samples[k];
            if (value > 1023) throw std::invalid_argument("encodeCanonCompressed: sample above the coded range");
            diff[i] = value - base[i & 1];
            base[i & 1] = value;
        }
        const int32_t dc = diff[0] - carry;
        carry = diff[0];
        int len = category(dc);
        first.put(bits, uint32_t(len));
        if (len) bits.put(differenceBits(dc, len), len);
        uint32_t i = 1;
        while (i < 64) {
            uint32_t j = i;
            while (j < 64 && diff[j] == 0) ++j;
            if (j == 64) {
                second.put(bits, 0);  // the rest of the block is zero
                break;
            }
            uint32_t run = j - i;
            for (; run >= 16; run -= 16) second.put(bits, 0xF0);
            len = category(diff[j]);
            const uint32_t leaf = run << 4 | uint32_t(len);
            if (second.length[leaf]) {
                second.put(bits, leaf);
            } else {
                for (; run; --run) second.put(bits, 0xFF);
                second.put(bits, uint32_t(len));
            }
            bits.put(differenceBits(diff[j], len), len);
            i = j + 1;
        }
    }
    bits.flush();
    return out;
}

std::vector<uint8_t> whiteSampleRecord(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height,
                                       uint32_t bits, uint16_t mask0, uint16_t mask1) {
    std::vector<uint16_t> words = {0, uint16_t(width), uint16_t(height), 0, 0, uint16_t(bits)};
    uint64_t acc = 0;
    uint32_t count = 0;
    size_t k = 0;
    for (uint16_t s : samples) {
        acc = acc << bits | (s & ((1u << bits) - 1));
        count += bits;
        while (count >= 16) {
            words.push_back(uint16_t((acc >> (count - 16)) ^ (k++ & 1 ? mask1 : mask0)));
            count -= 16;
        }
    }
    if (count) words.push_back(uint16_t((acc << (16 - count)) ^ (k & 1 ? mask1 : mask0)));
    return leShorts(words);
}

std::vector<uint8_t> crwFile(const crwCamera_s& c) {
    auto exif = CCiffHeap::create();
    if (!c.shotInfo.empty()) exif->shorts(0x102A, c.shotInfo);
    if (!c.cameraSettings.empty()) exif->shorts(0x102D, c.cameraSettings);
    exif->shorts(0x1031, {18, uint16_t(c.sensorWidth), uint16_t(c.sensorHeight), 1, 1, uint16_t(c.cropLeft),
                          uint16_t(c.cropTop), uint16_t(c.cropRight), uint16_t(c.cropBottom)});
    if (!c.colorInfo1.empty()) exif->shorts(0x0032, c.colorInfo1);
    if (!c.colorBalance.empty()) exif->shorts(0x10A9, c.colorBalance);
    if (!c.whiteSample.empty()) exif->record(0x1030, c.whiteSample);
    if (c.serial) exif->longs(0x180B, {c.serial});

    auto description = CCiffHeap::create();
    description->text(0x0805, c.model + " RAW IMAGE");
    if (!c.firmware.empty()) description->text(0x080B, c.firmware);
    if (!c.owner.empty()) description->text(0x0810, c.owner);

    auto spec = CCiffHeap::create();
    std::vector<uint8_t> makeModel(c.make.begin(), c.make.end());
    makeModel.push_back(0);
    makeModel.insert(makeModel.end(), c.model.begin(), c.model.end());
    makeModel.push_back(0);
    spec->record(0x080A, makeModel);
    spec->inEntry(0x1834, c.cameraId);

    auto props = CCiffHeap::create();
    props->longs(0x1810, {c.sensorWidth, c.sensorHeight, 0x3F800000u, c.rotation, 0, 0});
    if (c.dateTime) props->longs(0x180E, {c.dateTime, 0, 0});
    props->longs(0x1835, {c.decoderTable, 0, 0, 0});
    props->heap(0x2804, description);
    props->heap(0x300B, exif);
    props->heap(0x3004, spec);

    CCiffHeap root;
    root.record(0x2005, encodeCanonCompressed(c.samples, c.sensorWidth, c.sensorHeight, c.decoderTable, c.lowBits));
    root.record(0x2007, c.jpeg);
    if (!c.thumbnail.empty()) root.record(0x2008, c.thumbnail);
    root.heap(0x300A, props);
    std::vector<uint8_t> file = ciffFile(root);
    if (file.size() < c.padTo) {
        // Unknown records are skipped by readers: a filler of the missing size.
        root.record(0x0001, std::vector<uint8_t>(c.padTo - file.size(), 0));
        file = ciffFile(root);
    }
    return file;
}

}  // namespace telmora::rawkit
