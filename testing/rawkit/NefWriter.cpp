#include "testing/rawkit/NefWriter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "metadata/makers/NikonCipher.h"
#include "testing/rawkit/MakerNotes.h"

namespace telmora::rawkit {

namespace {

// The code tables of the format: counts of codes of lengths 1..16, then the symbols in code order (low
// four bits the difference length, high four bits the dropped low bits); codes past the list carry 0.
struct codeTable_s {
    uint8_t counts[16];
    uint8_t symbols[16];
};
const codeTable_s kTables[6] = {
    {{0, 1, 5, 1, 1, 1, 1, 1, 1, 2}, {5, 4, 3, 6, 2, 7, 1, 0, 8, 9, 11, 10, 12}},
    {{0, 1, 5, 1, 1, 1, 1, 1, 1, 2}, {0x39, 0x5A, 0x38, 0x27, 0x16, 5, 4, 3, 2, 1, 0, 11, 12, 12}},
    {{0, 1, 4, 2, 3, 1, 2}, {5, 4, 6, 3, 7, 2, 8, 1, 9, 0, 10, 11, 12}},
    {{0, 1, 4, 3, 1, 1, 1, 1, 1, 2}, {5, 6, 4, 7, 8, 3, 9, 2, 1, 0, 10, 11, 12, 13, 14}},
    {{0, 1, 5, 1, 1, 1, 1, 1, 1, 1, 2}, {8, 0x5C, 0x4B, 0x3A, 0x29, 7, 6, 5, 4, 3, 2, 1, 0, 13, 14}},
    {{0, 1, 4, 2, 2, 3, 1, 2}, {7, 6, 8, 5, 9, 4, 10, 3, 11, 12, 2, 0, 1, 13, 14}},
};

// The code of each difference length (first symbol of that length), as canonical Huffman codes, and every
// difference the table can store, ascending.
struct coder_s {
    uint32_t code[16] = {};
    uint32_t codeBits[16] = {};
    uint32_t shl[16] = {};
    bool present[16] = {};
    std::vector<int32_t> storable;
};

coder_s coderFor(const codeTable_s& t) {
    coder_s c;
    uint32_t code = 0, next = 0;
    for (uint32_t length = 1; length <= 16; ++length) {
        for (uint32_t i = 0; i < t.counts[length - 1]; ++i, ++code, ++next) {
            const uint8_t symbol = next < 16 ? t.symbols[next] : 0;
            const uint32_t len = symbol & 15;
            if (!c.present[len]) {
                c.present[len] = true;
                c.code[len] = code;
                c.codeBits[len] = length;
                c.shl[len] = symbol >> 4;
            }
        }
        code <<= 1;
    }
    for (uint32_t len = 0; len < 16; ++len) {
        if (!c.present[len]) continue;
        if (len == 0) {
            c.storable.push_back(0);
            continue;
        }
        const uint32_t shl = c.shl[len], stored = len - shl;
        const int32_t half = shl ? 1 << (shl - 1) : 0;
        for (int32_t s = 0; s < (1 << stored); ++s) {
            const int32_t v = (s << shl) | half;
            c.storable.push_back(v >> (len - 1) ? v : shl ? v - (1 << len) : v - ((1 << len) - 1));
        }
    }
    std::sort(c.storable.begin(), c.storable.end());
    return c;
}
class CBitSink {
public:
    void put(uint32_t value, uint32_t bits) {
        if (bits == 0) return;
        mAccumulator = (mAccumulator << bits) | (value & ((uint64_t(1) << bits) - 1));
        mBits += bits;
        while (mBits >= 8) {
            mBits -= 8;
            mBytes.push_back(uint8_t(mAccumulator >> mBits));
        }
    }
    std::vector<uint8_t> finish() {
        if (mBits) mBytes.push_back(uint8_t(mAccumulator << (8 - mBits)));
        mBits = 0;
        return mBytes;
    }

private:
    uint64_t mAccumulator = 0;
    uint32_t mBits = 0;
    std::vector<uint8_t> mBytes;
};

uint32_t lengthOf(int32_t d) {
    uint32_t n = 0;
    for (uint32_t v = uint32_t(std::abs(d)); v; v >>= 1) ++n;
    return n;
}

// Puts the storable difference nearest to d within [low, high]; answers it.
int32_t putDifference(CBitSink& sink, const coder_s& c, int32_t d, int32_t low, int32_t high) {
    auto it = std::lower_bound(c.storable.begin(), c.storable.end(), d);
    int32_t best = 0;
    bool found = false;
    for (auto candidate : {it, it == c.storable.begin() ? it : it - 1}) {
        if (candidate == c.storable.end()) continue;
        const int32_t v = *candidate;
        if (v < low || v > high) continue;
        if (!found || std::abs(v - d) < std::abs(best - d)) best = v;
        found = true;
    }
    if (!found) {
        // Nearest to the allowed range.
        auto first = std::lower_bound(c.storable.begin(), c.storable.end(), low);
        if (first == c.storable.end() || *first > high) throw std::invalid_argument("rawkit: no storable difference");
        best = *first;
    }
    const uint32_t len = lengthOf(best);
    sink.put(c.code[len], c.codeBits[len]);
    if (len == 0) return 0;
    const uint32_t shl = c.shl[len];
    if (shl == 0) {
        sink.put(best > 0 ? uint32_t(best) : uint32_t(best + int32_t((1u << len) - 1)), len);
        return best;
    }
    const int32_t v = best > 0 ? best : best + (1 << len);
    sink.put(uint32_t(v >> shl), len - shl);
    return best;
}

void put16(std::vector<uint8_t>& out, uint16_t v, ByteOrder order) {
    if (order == ByteOrder::little) {
        out.push_back(uint8_t(v));
        out.push_back(uint8_t(v >> 8));
    } else {
        out.push_back(uint8_t(v >> 8));
        out.push_back(uint8_t(v));
    }
}

void set16(std::vector<uint8_t>& out, size_t at, uint16_t v, ByteOrder order) {
    out[at] = uint8_t(order == ByteOrder::little ? v : v >> 8);
    out[at + 1] = uint8_t(order == ByteOrder::little ? v >> 8 : v);
}

}  // namespace

std::vector<uint16_t> nikonLossyCurve(uint32_t bits, uint32_t points) {
    std::vector<uint16_t> curve(points + 1);
    const double top = double((1u << bits) - 1);
    for (uint32_t i = 0; i <= points; ++i) curve[i] = uint16_t(std::lround(top * std::sqrt(double(i) / points)));
    return curve;
}

nefCoded_s encodeNikonCompressed(const std::vector<uint16_t>& values, uint32_t width, uint32_t height,
                                 const nefCodingSpec_s& spec, ByteOrder order) {
    if (spec.bits != 12 && spec.bits != 14) throw std::invalid_argument("rawkit: 12 or 14 bits");
    if (values.size() != size_t(width) * height) throw std::invalid_argument("rawkit: values of another size");
    const uint32_t range = 1u << spec.bits;
    const bool lossless = spec.coding == NefCoding::lossless, type2 = spec.coding == NefCoding::lossyType2;
    nefCoded_s out;

    // The compression data and the curve a decoder builds from them (the identity where none is given).
    std::vector<uint16_t> curve(0x4000 + range);
    for (size_t i = 0; i < curve.size(); ++i) curve[i] = uint16_t(i);
    std::vector<uint8_t>& meta = out.compressionData;
    meta = {uint8_t(lossless ? 0x46 : 0x44), uint8_t(lossless ? 0x30 : type2 ? 0x20 : 0x10)};
    for (int i = 0; i < 4; ++i) put16(meta, spec.verticalPredictors[i / 2][i % 2], order);
    put16(meta, uint16_t(lossless ? 0 : spec.curve.size()), order);
    if (!lossless) {
        for (uint16_t v : spec.curve) put16(meta, v, order);
        if (type2) {
            const uint32_t points = uint32_t(spec.curve.size());
            if (points < 2 || range % (points - 1)) throw std::invalid_argument("rawkit: type-2 points must divide the range");
            const uint32_t step = range / (points - 1);
            for (uint32_t i = 0; i < points; ++i) curve[i * step] = spec.curve[i];
            for (uint32_t i = 0; i < range; ++i) {
                const uint32_t r = i % step, b = i - r;
                curve[i] = uint16_t((uint32_t(curve[b]) * (step - r) + uint32_t(curve[b + step]) * r) / step);
            }
            if (meta.size() > 562) throw std::invalid_argument("rawkit: too many type-2 points");
            meta.resize(562, 0);
            put16(meta, uint16_t(spec.splitRow), order);
        } else {
            for (size_t i = 0; i < spec.curve.size(); ++i) curve[i] = spec.curve[i];
        }
    }

    const uint32_t first = (lossless ? 2 : 0) + (spec.bits == 14 ? 3 : 0);
    const coder_s coders[2] = {coderFor(kTables[first]), coderFor(kTables[first + 1 < 6 ? first + 1 : first])};
    uint16_t vertical[2][2];
    for (int i = 0; i < 4; ++i) vertical[i / 2][i % 2] = spec.verticalPredictors[i / 2][i % 2];
    CBitSink sink;
    out.samples.resize(values.size());
    for (uint32_t row = 0; row < height; ++row) {
        const coder_s& c = coders[type2 && spec.splitRow && row >= spec.splitRow ? 1 : 0];
        uint16_t h[2] = {0, 0};
        for (uint32_t col = 0; col < width; ++col) {
            const size_t at = size_t(row) * width + col;
            uint16_t& predictor = col < 2 ? vertical[row & 1][col] : h[col & 1];
            // The predictor stays inside the range, so that every later difference has a code.
            const int32_t stored = putDifference(sink, c, int32_t(values[at]) - int32_t(predictor),
                                                 -int32_t(predictor), int32_t(range - 1) - int32_t(predictor));
            predictor = uint16_t(predictor + stored);
            if (col < 2) h[col] = predictor;
            const int32_t index = int16_t(predictor);
            out.samples[at] = curve[index < 0 ? 0 : index > 0x3FFF ? 0x3FFF : index];
        }
    }
    out.data = sink.finish();
    return out;
}

void encipherNikon(std::vector<uint8_t>& bytes, size_t from, uint32_t serial, uint32_t shutterCount) {
    if (from > bytes.size()) throw std::invalid_argument("rawkit: encipher past the record");
    nikonCipher(bytes.data() + from, bytes.size() - from, serial, shutterCount);
}

std::vector<uint8_t> nikonColorBalanceRecord(const std::string& version, const uint16_t levels[4], ByteOrder order,
                                             uint32_t serial, uint32_t shutterCount) {
    if (version.size() != 4) throw std::invalid_argument("rawkit: a version of four digits");
    const uint16_t r = levels[0], g = levels[1], b = levels[2], g2 = levels[3];
    const bool enciphered = version[0] == '0' && version[1] == '2';
    const bool d50 = version == "0205", fromStart = d50 || version == "0218";
    const size_t block = fromStart ? 4 : 284;
    size_t offset;
    std::vector<uint16_t> stored;
    if (version == "0100") {
        offset = 72;
        stored = {r, b, g, g2};
    } else if (version == "0102") {
        offset = 10;
        stored = {r, g, g2, b};
    } else if (version == "0103") {
        offset = 20;
        stored = {r, g, b, g2};
    } else if (enciphered) {
        const int v = std::atoi(version.c_str() + 2);
        offset = block + (d50 ? 14 : v == 18 ? 224 : v == 9 || v == 12 || v == 14 ? 10 : v == 16 || v == 17 ? 4 : 6);
        stored = v == 18 ? std::vector<uint16_t>{r, g, b, g2} : std::vector<uint16_t>{r, g, g2, b};
    } else {
        throw std::invalid_argument("rawkit: no colour-balance layout for the version");
    }
    std::vector<uint8_t> record(enciphered ? (d50 ? 4 : 284) + 324 : offset + 8, enciphered ? 0x5A : 0);
    std::copy(version.begin(), version.end(), record.begin());
    for (size_t i = 0; i < 4; ++i) set16(record, offset + 2 * i, stored[i], order);
    if (enciphered) encipherNikon(record, block, serial, shutterCount);
    return record;
}

std::vector<uint8_t> nikonLensDataRecord(const std::string& version, uint8_t focusDistance, const uint8_t identity[7],
                                         uint32_t serial, uint32_t shutterCount) {
    if (version.size() != 4) throw std::invalid_argument("rawkit: a version of four digits");
    std::vector<uint8_t> record(33, 0);
    std::copy(version.begin(), version.end(), record.begin());
    const int v = std::atoi(version.c_str());
    size_t start = 11, distance = 9;
    if (v == 100) start = 6;
    if (v >= 204) {
        start = 12;
        distance = 10;
    }
    if (v != 100) record[distance] = focusDistance;
    for (int i = 0; i < 7; ++i) record[start + i] = identity[i];
    if (v >= 201) encipherNikon(record, 4, serial, shutterCount);
    return record;
}

std::vector<uint8_t> nikonLensCorrectionBlock(const std::string& distortionVersion, uint8_t distortionFlag,
                                              uint8_t vignetteFlag) {
    nikonLensRecords_s r;
    r.distortionFlag = distortionFlag;
    r.vignetteFlag = vignetteFlag;
    return nikonLensCorrectionBlock(distortionVersion, r);
}

std::vector<uint8_t> nikonLensCorrectionBlock(const std::string& distortionVersion, const nikonLensRecords_s& r) {
    std::vector<uint8_t> b = {'N', 'i', 'k', 'o', 'n', 0, 0x00, 0x01, 0, 0, 'I', 'I', 0x2A, 0, 8, 0, 0, 0};
    auto put32 = [](std::vector<uint8_t>& v, uint32_t x) {
        for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
    };
    std::vector<uint8_t> distortion(distortionVersion.begin(), distortionVersion.end());
    // flag, value 1, count, value 2
    distortion.insert(distortion.end(),
                      {r.distortionFlag, r.distortionValue1, uint8_t(r.distortion.size()), r.distortionValue2});
    for (const auto& [n, d] : r.distortion) {
        put32(distortion, uint32_t(n));
        put32(distortion, uint32_t(d));
    }
    distortion.insert(distortion.end(), {0, 0});
    // flag, count, value, scale
    std::vector<uint8_t> vignette = {'0', '1', '0', '0', r.vignetteFlag, uint8_t(r.vignette.size()), r.vignetteValue,
                                     r.vignetteScale};
    for (const auto& [n, d] : r.vignette) {
        put32(vignette, uint32_t(n));
        put32(vignette, uint32_t(d));
    }
    vignette.insert(vignette.end(), {0, 0});
    // The IFD at origin 8: two entries, then the records.
    const uint32_t records = 8 + 2 + 2 * 12 + 4;
    std::vector<uint8_t> ifd = {2, 0};
    auto entry = [&](uint16_t tag, uint32_t count, uint32_t offset) {
        ifd.insert(ifd.end(), {uint8_t(tag), uint8_t(tag >> 8), 7, 0});
        put32(ifd, count);
        put32(ifd, offset);
    };
    entry(2, uint32_t(distortion.size()), records);
    entry(4, uint32_t(vignette.size()), records + uint32_t(distortion.size()));
    put32(ifd, 0);
    b.insert(b.end(), ifd.begin(), ifd.end());
    b.insert(b.end(), distortion.begin(), distortion.end());
    b.insert(b.end(), vignette.begin(), vignette.end());
    return b;
}

std::vector<uint8_t> writeNef(const nefFile_s& f) {
    CTiffFile file(f.order);
    IfdPtr ifd0 = file.addIfd();
    IfdPtr raw = f.rawInSubIFD ? CIfd::create() : ifd0;
    raw->longValue(tag::NewSubfileType, 0);
    raw->stripImage(f.width, f.height, {uint16_t(f.bitsPerSample)}, f.compression, 32803, f.rawData, f.height);
    raw->shorts(tag::CFARepeatPatternDim, {2, 2});
    raw->bytes(tag::CFAPattern, f.cfaPattern);
    if (f.rawInSubIFD) {
        ifd0->longValue(tag::NewSubfileType, 1);
        ifd0->stripImage(160, 120, {8, 8, 8}, 1, 2, rgbGradient(160, 120), 120);
        IfdPtr preview = CIfd::create();
        preview->longValue(tag::NewSubfileType, 1);
        preview->shortValue(tag::Compression, 6);
        const std::vector<uint8_t> jpeg = solidJpeg(64, 48);
        preview->dataBlocks(tag::JPEGInterchangeFormat, tag::JPEGInterchangeFormatLength, {jpeg});
        ifd0->subIFDs({preview, raw});
    }
    ifd0->ascii(tag::Make, f.make);
    ifd0->ascii(tag::Model, f.model);
    ifd0->shortValue(tag::Orientation, 1);
    for (const CIfd::Entry& e : f.ifd0Extra->entries) ifd0->entries.push_back(e);
    IfdPtr exif = CIfd::create();
    for (const CIfd::Entry& e : f.exif->entries) exif->entries.push_back(e);
    if (f.embeddedMakerNoteHeader)
        exif->framedMakerNote(makerNoteFrame(MakerNoteForm::nikon, f.makerNoteOrder.value_or(f.order)), f.makerNote);
    else
        exif->makerNote({}, f.makerNote);
    ifd0->exif(exif);
    return file.bytes();
}

}  // namespace telmora::rawkit
