#include "unpack/CLosslessJpegDecoder.h"

#include "unpack/CJpegBitReader.h"
#include "unpack/CWordBitReader.h"

namespace {

uint32_t be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }

}  // namespace

CLosslessJpegDecoder::CLosslessJpegDecoder(const uint8_t* data, size_t size, uint32_t flags) : data_(data), size_(size) {
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) throwTelmoraException();
    std::array<uint8_t, 4> componentIds{};
    bool haveFrame = false;
    size_t pos = 2;
    bool oneComponentFrame = false;
    for (;;) {
        // The pair form has one byte after the frame header of its single component.
        if (oneComponentFrame && (flags & kAcceptPairPredictor) && pos < size && data[pos] != 0xFF) ++pos;
        oneComponentFrame = false;
        // Fill bytes may precede a marker.
        if (pos >= size || data[pos] != 0xFF) throwTelmoraException();
        while (pos < size && data[pos] == 0xFF) ++pos;
        if (pos >= size) throwTelmoraException();
        const uint8_t marker = data[pos++];
        if (marker == 0xD9 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01)
            throwTelmoraException();  // no scan before EOI, or markers without a segment here
        if (size - pos < 2) throwTelmoraException();
        const size_t length = be16(data + pos);
        if (length < 2 || length > size - pos) throwTelmoraException();
        const uint8_t* seg = data + pos + 2;
        const size_t segSize = length - 2;
        pos += length;

        if (marker == 0xC3) {
            if (haveFrame || segSize < 6) throwTelmoraException();
            precision_ = seg[0];
            height_ = be16(seg + 1);
            width_ = be16(seg + 3);
            components_ = seg[5];
            if (precision_ < 2 || precision_ > 16 || height_ == 0 || width_ == 0 || components_ < 1 ||
                components_ > 4 || segSize < 6 + 3 * size_t(components_))
                throwTelmoraException();
            for (uint32_t c = 0; c < components_; ++c) {
                componentIds[c] = seg[6 + 3 * c];
                const uint8_t sampling = seg[7 + 3 * c];
                if (c == 0 && (flags & kAcceptSubsampledLuma) && components_ == 3 && (sampling == 0x21 || sampling == 0x22))
                    lumaUnits_ = uint32_t(sampling >> 4) * (sampling & 15);
                else if (sampling != 0x11)
                    throwTelmoraException();  // other samplings
            }
            if (lumaUnits_ > 1) {
                if (width_ % 2 != 0) throwTelmoraException();
                mcuColumns_ = width_ / 2;
                units_ = lumaUnits_ + 2;
            } else {
                mcuColumns_ = width_;
                units_ = components_;
            }
            haveFrame = true;
            oneComponentFrame = components_ == 1 && segSize == 9;
        } else if ((marker >= 0xC0 && marker <= 0xCF) && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            throwTelmoraException();  // a frame type other than lossless sequential Huffman
        } else if (marker == 0xC4) {
            size_t p = 0;
            while (p < segSize) {
                if (segSize - p < 17) throwTelmoraException();
                const uint8_t tcth = seg[p];
                if ((tcth >> 4) != 0 || (tcth & 15) > 3) throwTelmoraException();
                const uint8_t* counts = seg + p + 1;
                size_t total = 0;
                for (int i = 0; i < 16; ++i) total += counts[i];
                if (total > segSize - p - 17) throwTelmoraException();
                tables_[tcth & 15] = CHuffmanTable(counts, seg + p + 17, total);
                p += 17 + total;
            }
        } else if (marker == 0xDD) {
            if (segSize < 2) throwTelmoraException();
            restartInterval_ = be16(seg);
        } else if (marker == 0xDA) {
            if (!haveFrame || segSize < 1) throwTelmoraException();
            const uint32_t ns = seg[0];
            if (ns != components_ || segSize < 1 + 2 * size_t(ns) + 3) throwTelmoraException();
            for (uint32_t i = 0; i < ns; ++i) {
                // Components are interleaved in frame order.
                if (seg[1 + 2 * i] != componentIds[i]) throwTelmoraException();
                const uint8_t td = seg[2 + 2 * i] >> 4;
                if (td > 3 || !tables_[td].isValid()) throwTelmoraException();
                componentTable_[i] = &tables_[td];
            }
            for (uint32_t u = 0; u < units_; ++u)
                unitTable_[u] = componentTable_[lumaUnits_ > 1 ? (u < lumaUnits_ ? 0 : u - lumaUnits_ + 1) : u];
            const uint8_t* tail = seg + 1 + 2 * ns;
            predictor_ = tail[0];
            pointTransform_ = tail[2] & 15;
            const bool pairs = predictor_ == 8 && (flags & kAcceptPairPredictor) && components_ == 1 && width_ % 2 == 0;
            if (predictor_ < 1 || (predictor_ > 7 && !pairs) || pointTransform_ >= precision_ || (tail[2] >> 4) != 0)
                throwTelmoraException();
            if ((lumaUnits_ > 1 && predictor_ != 1) || (predictor_ == 8 && restartInterval_ != 0)) throwTelmoraException();
            if (restartInterval_ != 0 && restartInterval_ % mcuColumns_ != 0) throwTelmoraException();
            // Every sample takes at least one bit: more samples than bits left is truncated data, refused
            // before anyone allocates for them.
            if (uint64_t(rowSamples()) * height_ > uint64_t(size - pos) * 8) throwTelmoraException();
            scanOffset_ = pos;
            return;
        }
        // APPn, COM, DQT and the like are skipped.
    }
}

template <int Predictor, int Nc>
void CLosslessJpegDecoder::decodeRows(uint16_t* out, size_t stride) const {
    CJpegBitReader bits(data_ + scanOffset_, size_ - scanOffset_);
    const CHuffmanTable* tables[Nc];
    for (int c = 0; c < Nc; ++c) tables[c] = componentTable_[size_t(c)];
    const int initial = 1 << (precision_ - pointTransform_ - 1);
    const uint32_t rowsPerInterval = restartInterval_ ? restartInterval_ / width_ : 0;
    const bool after16 = bitsAfter16_;
    const size_t n = size_t(width_) * Nc;
    uint32_t rowsInInterval = 0;
    int restartIndex = 0;

    auto difference = [&](const CHuffmanTable& table) -> int32_t {
        if (bits.bitsInCache() < 32) bits.fill();
        const uint32_t e = table.entry(bits.peek(CHuffmanTable::kLookupBits));
        if (e & CHuffmanTable::kFinished) {
            bits.skip(int(e & 0xFF));
            return int16_t(e >> 16);
        }
        int len;
        int cat;
        if (e & CHuffmanTable::kLong) {
            cat = table.slowSymbol(bits.peek(16), len);
        } else {
            len = int(e & 0xFF);
            cat = int(e >> 16);
        }
        bits.skip(len);
        if (cat == 16) {
            if (after16) bits.skip(16);
            return 32768;
        }
        return extendDifference(bits.get(cat), cat);
    };

    const uint16_t* prev = nullptr;
    for (uint32_t row = 0; row < height_; ++row) {
        uint16_t* cur = out + size_t(row) * stride;
        if (rowsPerInterval && row != 0 && rowsInInterval == rowsPerInterval) {
            if (!bits.takeRestartMarker(restartIndex)) throwTelmoraException();
            restartIndex = (restartIndex + 1) & 7;
            rowsInInterval = 0;
            prev = nullptr;
        }
        ++rowsInInterval;
        if (!prev) {
            // First row of the scan or of a restart interval: one-dimensional prediction.
            for (int c = 0; c < Nc; ++c) cur[c] = uint16_t(initial + difference(*tables[c]));
            for (size_t x = Nc; x < n; x += Nc)
                for (int c = 0; c < Nc; ++c) cur[x + c] = uint16_t(cur[x + c - Nc] + difference(*tables[c]));
        } else {
            for (int c = 0; c < Nc; ++c) cur[c] = uint16_t(prev[c] + difference(*tables[c]));
            for (size_t x = Nc; x < n; x += Nc) {
                for (int c = 0; c < Nc; ++c) {
                    const int ra = cur[x + c - Nc], rb = prev[x + c], rc = prev[x + c - Nc];
                    int px;
                    if constexpr (Predictor == 1) px = ra;
                    else if constexpr (Predictor == 2) px = rb;
                    else if constexpr (Predictor == 3) px = rc;
                    else if constexpr (Predictor == 4) px = ra + rb - rc;
                    else if constexpr (Predictor == 5) px = ra + ((rb - rc) >> 1);
                    else if constexpr (Predictor == 6) px = rb + ((ra - rc) >> 1);
                    else px = (ra + rb) >> 1;
                    cur[x + c] = uint16_t(px + difference(*tables[c]));
                }
            }
        }
        if (bits.overran()) throwTelmoraException();
        prev = cur;
    }
}

namespace {

// The category of the next code, without its difference bits.
int nextCategory(CJpegBitReader& bits, const CHuffmanTable& table) {
    if (bits.bitsInCache() < 32) bits.fill();
    int len;
    const int cat = table.slowSymbol(bits.peek(16), len);
    bits.skip(len);
    return cat;
}

int32_t differenceOf(CJpegBitReader& bits, int cat) {
    if (cat == 16) return 32768;
    if (bits.bitsInCache() < 32) bits.fill();
    return extendDifference(bits.get(cat), cat);
}

}  // namespace

template <int L>
void CLosslessJpegDecoder::decodeSubsampledRows(uint16_t* out, size_t stride) const {
    constexpr int U = L + 2;
    CJpegBitReader bits(data_ + scanOffset_, size_ - scanOffset_);
    const int initial = 1 << (precision_ - pointTransform_ - 1);
    const uint32_t rowsPerInterval = restartInterval_ ? restartInterval_ / mcuColumns_ : 0;
    uint32_t rowsInInterval = 0;
    int restartIndex = 0;
    auto difference = [&](int unit) {
        const int cat = nextCategory(bits, *unitTable_[size_t(unit)]);
        return differenceOf(bits, cat);
    };
    const uint16_t* prev = nullptr;
    for (uint32_t row = 0; row < height_; ++row) {
        uint16_t* cur = out + size_t(row) * stride;
        if (rowsPerInterval && row != 0 && rowsInInterval == rowsPerInterval) {
            if (!bits.takeRestartMarker(restartIndex)) throwTelmoraException();
            restartIndex = (restartIndex + 1) & 7;
            rowsInInterval = 0;
            prev = nullptr;
        }
        ++rowsInInterval;
        // The first MCU: the first luma unit and the chroma units from the row above.
        for (int u = 0; u < U; ++u) {
            const int pred = (u == 0 || u >= L) ? (prev ? prev[u] : initial) : cur[u - 1];
            cur[u] = uint16_t(pred + difference(u));
        }
        for (size_t x = U; x < size_t(mcuColumns_) * U; x += U) {
            for (int u = 0; u < L; ++u) cur[x + size_t(u)] = uint16_t(cur[x + size_t(u) - 1] + difference(u));
            for (int u = L; u < U; ++u) cur[x + size_t(u)] = uint16_t(cur[x + size_t(u) - U] + difference(u));
        }
        if (bits.overran()) throwTelmoraException();
        prev = cur;
    }
}

void CLosslessJpegDecoder::decodePairRows(uint16_t* out, size_t stride) const {
    // The pair form's coded bits: little-endian words, no stuffing.
    CWordBitReader bits(data_ + scanOffset_, size_ - scanOffset_);
    const CHuffmanTable& table = *componentTable_[0];
    auto category = [&] {
        int len;
        const int cat = table.slowSymbol(bits.peek16(), len);
        bits.skip(len);
        return cat;
    };
    // A difference of category 16 has 16 bits too, all ones standing for -32768.
    auto difference = [&](int cat) -> int32_t {
        const uint32_t v = bits.get(cat);
        if (cat == 16 && v == 0xFFFF) return -32768;
        return cat == 0 ? 0 : (v & (1u << (cat - 1))) ? int32_t(v) : int32_t(v) - int32_t((1u << cat) - 1);
    };
    for (uint32_t row = 0; row < height_; ++row) {
        uint16_t* cur = out + size_t(row) * stride;
        int32_t pred[2] = {0x8000, 0x8000};
        for (uint32_t x = 0; x < width_; x += 2) {
            const int c0 = category();
            const int c1 = category();
            pred[0] = uint16_t(pred[0] + difference(c0));
            pred[1] = uint16_t(pred[1] + difference(c1));
            cur[x] = uint16_t(pred[0]);
            cur[x + 1] = uint16_t(pred[1]);
        }
        if (bits.overran()) throwTelmoraException();
    }
}

void CLosslessJpegDecoder::decode(uint16_t* out, size_t outSamples, size_t stride) const {
    const size_t n = rowSamples();
    if (stride < n || out == nullptr) throwTelmoraException();
    // (height - 1) * stride + n <= outSamples, without overflow.
    if (outSamples < n || (height_ - 1) > (outSamples - n) / stride) throwTelmoraException();

    using Fn = void (CLosslessJpegDecoder::*)(uint16_t*, size_t) const;
#define TM_LJ_ROW(P) \
    { &CLosslessJpegDecoder::decodeRows<P, 1>, &CLosslessJpegDecoder::decodeRows<P, 2>, \
      &CLosslessJpegDecoder::decodeRows<P, 3>, &CLosslessJpegDecoder::decodeRows<P, 4> }
    static const Fn table[7][4] = {TM_LJ_ROW(1), TM_LJ_ROW(2), TM_LJ_ROW(3), TM_LJ_ROW(4),
                                   TM_LJ_ROW(5), TM_LJ_ROW(6), TM_LJ_ROW(7)};
#undef TM_LJ_ROW
    if (lumaUnits_ == 2)
        decodeSubsampledRows<2>(out, stride);
    else if (lumaUnits_ == 4)
        decodeSubsampledRows<4>(out, stride);
    else if (predictor_ == 8)
        decodePairRows(out, stride);
    else
        (this->*table[predictor_ - 1][components_ - 1])(out, stride);

    if (pointTransform_) {
        for (uint32_t row = 0; row < height_; ++row) {
            uint16_t* cur = out + size_t(row) * stride;
            for (size_t x = 0; x < n; ++x) cur[x] = uint16_t(cur[x] << pointTransform_);
        }
    }
}
