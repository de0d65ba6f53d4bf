#include "unpack/CNikonCompressedUnpacker.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// The six code tables of the format, in the order of nikonCompressionData_s::table: for code lengths 1..16
// the number of codes, then the symbols in code order (a symbol's low four bits are the difference length,
// its high four bits the low bits that are not stored). Codes beyond the listed symbols carry symbol 0.
struct codeTable_s {
    uint8_t counts[16];
    uint8_t symbols[16];
};
constexpr codeTable_s kCodeTables[6] = {
    // 12-bit lossy
    {{0, 1, 5, 1, 1, 1, 1, 1, 1, 2, 0, 0, 0, 0, 0, 0}, {5, 4, 3, 6, 2, 7, 1, 0, 8, 9, 11, 10, 12}},
    // 12-bit lossy after the split row
    {{0, 1, 5, 1, 1, 1, 1, 1, 1, 2, 0, 0, 0, 0, 0, 0}, {0x39, 0x5A, 0x38, 0x27, 0x16, 5, 4, 3, 2, 1, 0, 11, 12, 12}},
    // 12-bit lossless
    {{0, 1, 4, 2, 3, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {5, 4, 6, 3, 7, 2, 8, 1, 9, 0, 10, 11, 12}},
    // 14-bit lossy
    {{0, 1, 4, 3, 1, 1, 1, 1, 1, 2, 0, 0, 0, 0, 0, 0}, {5, 6, 4, 7, 8, 3, 9, 2, 1, 0, 10, 11, 12, 13, 14}},
    // 14-bit lossy after the split row
    {{0, 1, 5, 1, 1, 1, 1, 1, 1, 1, 2, 0, 0, 0, 0, 0}, {8, 0x5C, 0x4B, 0x3A, 0x29, 7, 6, 5, 4, 3, 2, 1, 0, 13, 14}},
    // 14-bit lossless
    {{0, 1, 4, 2, 2, 3, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0}, {7, 6, 8, 5, 9, 4, 10, 3, 11, 12, 2, 0, 1, 13, 14}},
};

constexpr uint32_t kCurveEntries = 0x4000;
constexpr uint32_t kSplitRowOffset = 562;

uint16_t load16(const uint8_t* p, bool bigEndian) {
    return bigEndian ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[0] | p[1] << 8);
}

// The difference of a symbol from its stored bits: a length of len with shl low bits dropped is stored as
// len - shl bits; the value lies in the middle of the dropped range. Without dropped bits it is the JPEG
// sign extension.
int32_t difference(uint32_t stored, uint32_t len, uint32_t shl) {
    if (len == 0) return 0;
    if (shl == 0) return (stored >> (len - 1)) ? int32_t(stored) : int32_t(stored) - int32_t((1u << len) - 1);
    const uint32_t v = (stored << shl) | (1u << (shl - 1));
    return (v >> (len - 1)) & 1 ? int32_t(v) : int32_t(v) - int32_t(1u << len);
}

// A lookup of the next kLookupBits bits: the code's length and symbol and, where the code and its
// difference bits fit, the finished difference.
constexpr uint32_t kLookupBits = 12;
struct lookupEntry_s {
    uint8_t codeBits = 0;  // 0: no code starts with these bits
    uint8_t len = 0;
    uint8_t shl = 0;
    uint8_t totalBits = 0;  // code and difference bits when the difference is finished, else 0
    int32_t diff = 0;
};

class CCodeLookup {
public:
    explicit CCodeLookup(const codeTable_s& table) {
        uint32_t code = 0, next = 0;
        for (uint32_t length = 1; length <= 16; ++length) {
            for (uint32_t i = 0; i < table.counts[length - 1]; ++i, ++code, ++next) {
                const uint8_t symbol = next < 16 ? table.symbols[next] : 0;
                // Every table of the format has codes of at most 11 bits.
                if (length > kLookupBits) throwTelmoraException();
                const uint32_t first = code << (kLookupBits - length), count = 1u << (kLookupBits - length);
                const uint32_t len = symbol & 15, shl = symbol >> 4;
                for (uint32_t k = 0; k < count; ++k) {
                    lookupEntry_s& e = mEntries[first + k];
                    e.codeBits = uint8_t(length);
                    e.len = uint8_t(len);
                    e.shl = uint8_t(shl);
                    const uint32_t stored = len > shl ? len - shl : 0;
                    if (length + stored <= kLookupBits) {
                        const uint32_t bits = ((first + k) >> (kLookupBits - length - stored)) & ((1u << stored) - 1);
                        e.totalBits = uint8_t(length + stored);
                        e.diff = difference(bits, len, shl);
                    }
                }
            }
            code <<= 1;
        }
    }
    const lookupEntry_s& operator[](uint32_t bits) const { return mEntries[bits]; }

private:
    std::array<lookupEntry_s, 1u << kLookupBits> mEntries{};
};

const CCodeLookup& codeLookup(uint32_t table) {
    static const CCodeLookup lookups[6] = {CCodeLookup(kCodeTables[0]), CCodeLookup(kCodeTables[1]),
                                           CCodeLookup(kCodeTables[2]), CCodeLookup(kCodeTables[3]),
                                           CCodeLookup(kCodeTables[4]), CCodeLookup(kCodeTables[5])};
    return lookups[table];
}

// Most significant bit first, no stuffing; past the end it feeds zeros and counts them.
class CBitStream {
public:
    CBitStream(const uint8_t* data, size_t size) : mData(data), mSize(size) {}

    // At least 57 bits in the cache.
    inline void fill() {
        if (mBits > 56) return;
        if (mPos + 8 <= mSize) {
            uint64_t v;
            std::memcpy(&v, mData + mPos, 8);
            v = __builtin_bswap64(v);
            const int n = (64 - mBits) >> 3;
            mCache |= (n == 8 ? v : v >> (64 - 8 * n) << (64 - 8 * n)) >> mBits;
            mBits += 8 * n;
            mPos += size_t(n);
            return;
        }
        while (mBits <= 56) {
            const uint64_t byte = mPos < mSize ? mData[mPos] : 0;
            ++mPos;
            mCache |= byte << (56 - mBits);
            mBits += 8;
        }
    }
    inline uint32_t peek(uint32_t n) const { return uint32_t(mCache >> (64 - n)); }
    inline void skip(uint32_t n) {
        mCache <<= n;
        mBits -= int(n);
    }
    inline uint32_t take(uint32_t n) {
        if (n == 0) return 0;
        const uint32_t v = peek(n);
        skip(n);
        return v;
    }
    // Whether bits past the end of the data were consumed.
    bool overran() const { return mPos > mSize && (mPos - mSize) * 8 > size_t(mBits); }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mPos = 0;
    uint64_t mCache = 0;
    int mBits = 0;
};

inline int32_t nextDifference(CBitStream& bits, const CCodeLookup& lookup) {
    bits.fill();
    const lookupEntry_s& e = lookup[bits.peek(kLookupBits)];
    if (e.totalBits) {
        bits.skip(e.totalBits);
        return e.diff;
    }
    // No code starts with these bits: the tables of the format are complete, so this never happens.
    if (e.codeBits == 0) throwTelmoraException();
    bits.skip(e.codeBits);
    const uint32_t stored = e.len > e.shl ? e.len - e.shl : 0;
    return difference(bits.take(stored), e.len, e.shl);
}

}  // namespace

nikonCompressionData_s readNikonCompressionData(const uint8_t* bytes, size_t size, bool bigEndian, uint32_t bits) {
    if (bits != 12 && bits != 14) throwTelmoraException();
    if (!bytes || size < 12) throwTelmoraException();
    nikonCompressionData_s d;
    d.version0 = bytes[0];
    d.version1 = bytes[1];
    if (d.version0 != 0x44 && d.version0 != 0x46) throwTelmoraException();
    d.lossless = d.version0 == 0x46;
    for (int i = 0; i < 4; ++i) d.verticalPredictors[i / 2][i % 2] = load16(bytes + 2 + 2 * i, bigEndian);
    d.table = (d.lossless ? 2 : 0) + (bits == 14 ? 3 : 0);

    const uint32_t range = 1u << bits;
    const uint32_t points = d.lossless ? 0 : load16(bytes + 10, bigEndian);
    const uint32_t step = points > 1 ? range / (points - 1) : 0;
    // The straight lines of type 2 reach one step past the last point where the points do not divide the
    // range evenly; entries there are the identity.
    d.curve.resize(std::max(kCurveEntries + 1, range + step));
    for (uint32_t i = 0; i < d.curve.size(); ++i) d.curve[i] = uint16_t(i);
    if (d.lossless) return d;

    if (d.version1 == 0x20 && step > 0) {
        if (12 + uint64_t(points) * 2 > size || kSplitRowOffset + 2 > size) throwTelmoraException();
        for (uint32_t i = 0; i < points; ++i) d.curve[i * step] = load16(bytes + 12 + 2 * i, bigEndian);
        for (uint32_t i = 0; i < range; ++i) {
            const uint32_t r = i % step, base = i - r;
            d.curve[i] = uint16_t((uint32_t(d.curve[base]) * (step - r) + uint32_t(d.curve[base + step]) * r) / step);
        }
        d.splitRow = load16(bytes + kSplitRowOffset, bigEndian);
        return d;
    }
    if (points > kCurveEntries + 1) throwTelmoraException();
    if (12 + uint64_t(points) * 2 > size) throwTelmoraException();
    for (uint32_t i = 0; i < points; ++i) d.curve[i] = load16(bytes + 12 + 2 * i, bigEndian);
    return d;
}

void decodeNikonCompressed(const uint8_t* bytes, size_t size, const nikonCompressionData_s& data, uint32_t width,
                           uint32_t height, uint16_t* out, size_t stride) {
    if (data.table > 5 || data.curve.size() < kCurveEntries) throwTelmoraException();
    if (data.splitRow && (data.lossless || data.splitRow >= height)) throwTelmoraException();
    CBitStream bits(bytes, size);
    const CCodeLookup* lookup = &codeLookup(data.table);
    uint16_t vertical[2][2];
    std::memcpy(vertical, data.verticalPredictors, sizeof vertical);
    const uint16_t* curve = data.curve.data();
    auto sample = [curve](uint16_t predictor) {
        const int32_t p = int16_t(predictor);
        return curve[p < 0 ? 0 : p > int32_t(kCurveEntries - 1) ? kCurveEntries - 1 : p];
    };
    for (uint32_t row = 0; row < height; ++row) {
        if (data.splitRow && row == data.splitRow) lookup = &codeLookup(data.table + 1);
        uint16_t* o = out + size_t(row) * stride;
        uint16_t* v = vertical[row & 1];
        uint16_t h[2] = {0, 0};
        for (uint32_t col = 0; col < width && col < 2; ++col) {
            v[col] = uint16_t(v[col] + nextDifference(bits, *lookup));
            h[col] = v[col];
            o[col] = sample(h[col]);
        }
        for (uint32_t col = 2; col < width; ++col) {
            uint16_t& p = h[col & 1];
            p = uint16_t(p + nextDifference(bits, *lookup));
            o[col] = sample(p);
        }
        if (bits.overran()) throwTelmoraException();
    }
}

CNikonCompressedUnpacker::CNikonCompressedUnpacker(CStreamRef stream, uint32_t dataOffset, unpackSize_s sensorSize,
                                                   geomRect_t activeRect, uint32_t bitsPerSample,
                                                   int64_t compressionDataOffset)
    : CUnpacker(std::move(stream), dataOffset, sensorSize, activeRect),
      mBits(bitsPerSample),
      mCompressionDataOffset(compressionDataOffset) {}

void CNikonCompressedUnpacker::checkParameters() {
    const CStreamRef& s = stream();
    if (!s) throwTelmoraException();
    const uint64_t streamSize = s->size().value();
    if (mCompressionDataOffset <= 0 || uint64_t(mCompressionDataOffset) >= streamSize) throwTelmoraException();
    const uint32_t at = uint32_t(mCompressionDataOffset);
    const uint32_t count = uint32_t(std::min<uint64_t>(kNikonCompressionDataMax, streamSize - at));
    const std::vector<uint8_t> bytes = readBytes(at, count);
    mData = readNikonCompressionData(bytes.data(), bytes.size(), byteOrder() == kStreamBigEndian, mBits);
    if (mData.splitRow >= sensorSize().height && mData.splitRow != 0) throwTelmoraException();
    // Every sample takes at least two bits (the shortest code).
    if (uint64_t(dataSize().value()) * 8 < uint64_t(sensorSize().width) * sensorSize().height * 2)
        throwTelmoraException();
}

void CNikonCompressedUnpacker::unpack() {
    const std::vector<uint8_t> bytes = readBytes(dataOffset(), dataSize().value());
    const unpackSize_s size = sensorSize();
    decodeNikonCompressed(bytes.data(), bytes.size(), mData, size.width, size.height, unpackedPixels(),
                          unpackedRowStride());
}
