#include "testing/rawkit/SonyWriter.h"

#include <algorithm>
#include <stdexcept>

namespace telmora::rawkit {

namespace {

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, uint16_t(v));
    put16(out, uint16_t(v >> 16));
}
void pad4(std::vector<uint8_t>& out) {
    while (out.size() % 4) out.push_back(0);
}

// A little-endian IFD of plain entries written at absolute offset `at`: entries, next offset 0, then the
// values that do not fit in the entries.
std::vector<uint8_t> plainIfd(const CIfd& ifd, uint32_t at) {
    std::vector<CIfd::Entry> entries = ifd.entries;
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.tag < b.tag; });
    std::vector<uint8_t> head, data;
    const uint32_t dataAt = at + 2 + 12 * uint32_t(entries.size()) + 4;
    put16(head, uint16_t(entries.size()));
    for (const CIfd::Entry& e : entries) {
        if (e.kind != CIfd::Entry::plain && e.kind != CIfd::Entry::raw)
            throw std::logic_error("private IFDs hold plain entries only");
        put16(head, e.tag);
        put16(head, e.type);
        put32(head, e.count);
        if (e.kind == CIfd::Entry::raw) {
            put32(head, e.valueField);
        } else if (e.host.size() <= 4) {
            std::vector<uint8_t> field = e.host;
            field.resize(4, 0);
            head.insert(head.end(), field.begin(), field.end());
        } else {
            put32(head, dataAt + uint32_t(data.size()));
            data.insert(data.end(), e.host.begin(), e.host.end());
            if (data.size() % 2) data.push_back(0);
        }
    }
    put32(head, 0);
    head.insert(head.end(), data.begin(), data.end());
    return head;
}

// The A100 information block, in the file's (little-endian) byte order like the cameras write it.
std::vector<uint8_t> informationBlock(const std::vector<uint16_t>& wbg) {
    std::vector<uint8_t> b = {0x00, 'M', 'R', 'I'};
    put32(b, 20);
    b.insert(b.end(), {0x00, 'W', 'B', 'G'});
    put32(b, 12);
    b.insert(b.end(), 4, 2);
    for (uint16_t v : wbg) put16(b, v);
    return b;
}

// The private region at `at`: the SR2 private IFD (or the information block alone), the enciphered
// sub-IFD and the information block.
std::vector<uint8_t> privateRegion(uint32_t at, const std::optional<sr2SubIFD_s>& sr2,
                                   const std::optional<std::vector<uint16_t>>& wbg, const CIfd* extra) {
    if (!sr2) {
        if (!wbg) throw std::logic_error("a private block needs a sub-IFD or an information block");
        return informationBlock(*wbg);
    }
    // The private IFD's size does not depend on the offsets it holds: lay it out once to measure.
    auto privateIfd = [&](uint32_t subAt, uint32_t subLength, uint32_t infoAt) {
        CIfd p;
        if (extra)
            for (const CIfd::Entry& e : extra->entries) p.entries.push_back(e);
        p.longValue(sony::SR2SubIFDOffset, subAt);
        p.longValue(sony::SR2SubIFDLength, sr2->storedLength.value_or(subLength));
        p.addRaw(sony::SR2SubIFDKey, kUndefined, 4, sr2->key);
        if (wbg) p.longValue(sony::MRWInfo, infoAt);
        return plainIfd(p, at);
    };
    std::vector<uint8_t> region = privateIfd(0, 0, 0);
    pad4(region);
    const uint32_t subAt = at + uint32_t(region.size());
    std::vector<uint8_t> sub = plainIfd(*sr2->ifd, subAt);
    const uint32_t length = sr2->length ? sr2->length : std::max<uint32_t>(2052, uint32_t(sub.size() + 3) / 4 * 4);
    if (sub.size() > length) throw std::logic_error("the sub-IFD does not fit its length");
    sub.resize(length, 0);
    sr2Encipher(sub, sr2->key);
    const uint32_t infoAt = subAt + uint32_t((sub.size() + 3) / 4 * 4);
    std::vector<uint8_t> head = privateIfd(subAt, length, infoAt);
    head.resize(region.size(), 0);
    region = head;
    region.insert(region.end(), sub.begin(), sub.end());
    pad4(region);
    if (wbg) {
        const std::vector<uint8_t> info = informationBlock(*wbg);
        region.insert(region.end(), info.begin(), info.end());
    }
    return region;
}

// Serialises file with IFD0's DNGPrivateData pointing at the private region appended after it, and the raw
// strip after that (so that cutting the file's end cuts the sensor data, as in the cameras' files).
std::vector<uint8_t> withPrivateRegion(CTiffFile& file, const IfdPtr& ifd0, const std::optional<sr2SubIFD_s>& sr2,
                                       const std::optional<std::vector<uint16_t>>& wbg, const CIfd* extra,
                                       const IfdPtr& raw, const std::vector<uint8_t>& rawData,
                                       std::optional<uint32_t> storedByteCount) {
    const bool hasPrivate = sr2 || wbg;
    auto place = [&](uint32_t privateAt, uint32_t rawAt) {
        if (hasPrivate) {
            ifd0->remove(sony::DNGPrivateData);
            ifd0->addRaw(sony::DNGPrivateData, kByte, 4, privateAt);
        }
        raw->remove(tag::StripOffsets);
        raw->addRaw(tag::StripOffsets, kLong, 1, rawAt);
    };
    raw->longValue(tag::StripByteCounts, storedByteCount.value_or(uint32_t(rawData.size())));
    place(0, 0);
    std::vector<uint8_t> bytes = file.bytes();
    const uint32_t at = uint32_t(bytes.size() + 3) / 4 * 4;
    std::vector<uint8_t> region = hasPrivate ? privateRegion(at, sr2, wbg, extra) : std::vector<uint8_t>{};
    pad4(region);
    const uint32_t rawAt = at + uint32_t(region.size());
    place(at, rawAt);
    bytes = file.bytes();
    if (bytes.size() > at) throw std::logic_error("the second layout grew");
    bytes.resize(at, 0);
    bytes.insert(bytes.end(), region.begin(), region.end());
    bytes.insert(bytes.end(), rawData.begin(), rawData.end());
    return bytes;
}

void rawStrip(CIfd& raw, uint32_t width, uint32_t height, uint16_t bits, uint16_t compression) {
    raw.longValue(tag::ImageWidth, width);
    raw.longValue(tag::ImageLength, height);
    raw.shorts(tag::BitsPerSample, {bits});
    raw.shortValue(tag::Compression, compression);
    raw.shortValue(tag::Photometric, 32803);
    raw.shortValue(tag::SamplesPerPixel, 1);
    raw.longValue(tag::RowsPerStrip, height);
}

void setBits(std::vector<uint8_t>& block, uint32_t at, uint32_t count, uint32_t v) {
    for (uint32_t i = 0; i < count; ++i)
        if (v >> i & 1) block[(at + i) / 8] |= uint8_t(1u << ((at + i) % 8));
}

class bitWriter_c {
public:
    void put(uint32_t value, uint32_t count) {
        for (uint32_t i = count; i-- > 0;) {
            mByte = uint8_t(mByte << 1 | (value >> i & 1));
            if (++mBits == 8) {
                mOut.push_back(mByte);
                mBits = 0;
                mByte = 0;
            }
        }
    }
    std::vector<uint8_t> finish() {
        while (mBits) put(0, 1);
        // Trailing bytes so that a reader's look-ahead never runs past the data.
        mOut.insert(mOut.end(), 8, 0);
        return mOut;
    }

private:
    std::vector<uint8_t> mOut;
    uint8_t mByte = 0;
    uint32_t mBits = 0;
};

}  // namespace

void sr2Encipher(std::vector<uint8_t>& bytes, uint32_t key) {
    uint32_t pad[128] = {};
    for (int i = 0; i < 4; ++i) {
        key = key * 48828125u + 1u;
        pad[i] = key;
    }
    pad[3] = pad[3] << 1 | (pad[0] ^ pad[2]) >> 31;
    for (int i = 4; i < 127; ++i) pad[i] = (pad[i - 4] ^ pad[i - 2]) << 1 | (pad[i - 3] ^ pad[i - 1]) >> 31;
    for (size_t w = 0; w + 1 <= bytes.size() / 4; ++w) {
        pad[(w + 127) & 127] = pad[w & 127] ^ pad[(w + 64) & 127];
        const uint32_t k = pad[(w + 127) & 127];
        for (int b = 0; b < 4; ++b) bytes[4 * w + size_t(b)] ^= uint8_t(k >> (24 - 8 * b));
    }
}

std::vector<uint8_t> encodeSonyCompressed(const std::vector<uint16_t>& values, uint32_t width, uint32_t height,
                                          std::vector<uint16_t>* decoded) {
    if (width % 32 || values.size() != size_t(width) * height) throw std::logic_error("compressed layout size");
    std::vector<uint8_t> out;
    if (decoded) decoded->assign(values.size(), 0);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t group = 0; group < width / 32; ++group) {
            for (uint32_t half = 0; half < 2; ++half) {
                uint16_t v[16];
                for (uint32_t i = 0; i < 16; ++i)
                    v[i] = std::min<uint16_t>(values[size_t(y) * width + group * 32 + half + 2 * i], 0x7FF);
                const uint32_t hi = uint32_t(std::max_element(v, v + 16) - v);
                uint32_t lo = uint32_t(std::min_element(v, v + 16) - v);
                if (lo == hi) lo = (hi + 1) % 16;
                const uint32_t largest = v[hi], smallest = v[lo];
                uint32_t shift = 0;
                while (shift < 4 && (0x80u << shift) <= largest - smallest) ++shift;
                std::vector<uint8_t> block(16, 0);
                setBits(block, 0, 11, largest);
                setBits(block, 11, 11, smallest);
                setBits(block, 22, 4, hi);
                setBits(block, 26, 4, lo);
                uint32_t bit = 30;
                for (uint32_t i = 0; i < 16; ++i) {
                    uint32_t coded = v[i];
                    if (i != hi && i != lo) {
                        const uint32_t delta = std::min<uint32_t>((v[i] - smallest) >> shift, 0x7F);
                        setBits(block, bit, 7, delta);
                        coded = std::min<uint32_t>((delta << shift) + smallest, 0x7FF);
                        bit += 7;
                    }
                    if (decoded) (*decoded)[size_t(y) * width + group * 32 + half + 2 * i] = uint16_t(coded);
                }
                out.insert(out.end(), block.begin(), block.end());
            }
        }
    }
    return out;
}

std::vector<uint16_t> sonyCurveOffsets(const std::vector<uint16_t>& breakpoints) {
    std::vector<uint16_t> offsets;
    uint32_t value = 0, knot = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t next = std::min<uint32_t>(breakpoints.at(i) >> 2, 4095);
        value += (next - knot) << i;
        knot = next;
        offsets.push_back(uint16_t(value));
    }
    return offsets;
}

std::vector<uint16_t> sonyCurveSamples(const std::vector<uint16_t>& codes, const std::vector<uint16_t>& breakpoints) {
    // The curve at index 2 * code, shifted right by 2: slopes 1, 2, 4, 8, 16 between the knots.
    std::vector<uint32_t> knots = {0};
    for (uint16_t b : breakpoints) knots.push_back(std::min<uint32_t>(b >> 2, 4095));
    knots.push_back(4095);
    std::vector<uint16_t> out;
    for (uint16_t code : codes) {
        const uint32_t index = uint32_t(code) * 2;
        uint32_t value = 0;
        for (uint32_t i = 0; i < 5; ++i) {
            if (index <= knots[i]) break;
            value += (std::min(index, knots[i + 1]) - knots[i]) << i;
        }
        out.push_back(uint16_t(value >> 2));
    }
    return out;
}

std::vector<uint8_t> packSonyPacked12(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height) {
    if (width % 2 || samples.size() != size_t(width) * height) throw std::logic_error("packed layout size");
    std::vector<uint8_t> out;
    for (size_t i = 0; i < samples.size(); i += 2) {
        const uint32_t a = samples[i] & 0xFFF, b = samples[i + 1] & 0xFFF;
        out.push_back(uint8_t(a));
        out.push_back(uint8_t(a >> 8 | (b & 15) << 4));
        out.push_back(uint8_t(b >> 4));
    }
    return out;
}

std::vector<uint8_t> encodeSonyA100(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height) {
    if (samples.size() != size_t(width) * height || height % 2) throw std::logic_error("A100 layout size");
    // (code length, difference length) in the order the codes are given out.
    static const uint8_t order[18][2] = {{15, 17}, {15, 16}, {14, 15}, {13, 14}, {12, 13}, {11, 12},
                                         {10, 11}, {9, 10},  {8, 9},   {7, 8},   {6, 7},   {5, 6},
                                         {4, 5},   {3, 4},   {3, 3},   {3, 0},   {2, 2},   {2, 1}};
    uint32_t codeOf[18] = {}, lengthOf[18] = {};
    uint32_t next = 0;
    for (const auto& [length, symbol] : order) {
        codeOf[symbol] = next >> (15 - length);
        lengthOf[symbol] = length;
        next += 1u << (15 - length);
    }
    bitWriter_c bits;
    int32_t sum = 0;
    const uint32_t coded = height + 8;
    for (uint32_t column = width; column-- > 0;) {
        for (uint32_t parity = 0; parity < 2; ++parity) {
            for (uint32_t row = parity; row < coded; row += 2) {
                const uint32_t from = std::min(row, height - 2 + parity);
                const int32_t value = std::min<int32_t>(samples[size_t(from) * width + column], 0xFFF);
                const int32_t difference = value - sum;
                uint32_t length = 0;
                while ((1 << length) <= std::abs(difference)) ++length;
                bits.put(codeOf[length], lengthOf[length]);
                if (length) bits.put(uint32_t(difference < 0 ? difference + (1 << length) - 1 : difference), length);
                sum = value;
            }
        }
    }
    return bits.finish();
}

std::vector<uint8_t> writeArw(const arwFile_s& f) {
    CTiffFile file(ByteOrder::little);
    IfdPtr ifd0 = file.addIfd();
    IfdPtr raw = CIfd::create();
    raw->longValue(tag::NewSubfileType, 0);
    rawStrip(*raw, f.width, f.height, uint16_t(f.bitsPerSample), f.compression);
    raw->shorts(tag::CFARepeatPatternDim, {2, 2});
    raw->bytes(tag::CFAPattern, {0, 1, 1, 2});
    if (f.rawFileType) raw->shortValue(sony::RawFileType, *f.rawFileType);
    if (!f.toneCurve.empty()) raw->shorts(sony::ToneCurve, f.toneCurve);
    if (!f.toneCurveOffsets.empty()) raw->shorts(sony::ToneCurveOffsets, f.toneCurveOffsets);
    for (const CIfd::Entry& e : f.rawExtra->entries) raw->entries.push_back(e);
    ifd0->longValue(tag::NewSubfileType, 1);
    ifd0->stripImage(160, 120, {8, 8, 8}, 1, 2, rgbGradient(160, 120), 120);
    ifd0->subIFDs({raw});
    ifd0->ascii(tag::Make, f.make);
    ifd0->ascii(tag::Model, f.model);
    for (const CIfd::Entry& e : f.ifd0Extra->entries) ifd0->entries.push_back(e);
    IfdPtr exif = CIfd::create();
    for (const CIfd::Entry& e : f.exif->entries) exif->entries.push_back(e);
    IfdPtr note = CIfd::create();
    for (const CIfd::Entry& e : f.makerNote->entries) note->entries.push_back(e);
    note->shortValue(sony::ModelID, f.modelID);
    std::vector<uint8_t> prefix;
    if (f.makerNoteHeader) prefix = {'S', 'O', 'N', 'Y', ' ', 'D', 'S', 'C', ' ', 0, 0, 0};
    exif->makerNote(prefix, note);
    ifd0->exif(exif);
    const bool withPrivate = f.dngPrivateData && (f.sr2 || f.mrwWBG);
    return withPrivateRegion(file, ifd0, withPrivate ? f.sr2 : std::nullopt,
                             withPrivate ? f.mrwWBG : std::nullopt, nullptr, raw, f.rawData, f.storedByteCount);
}

std::vector<uint8_t> writeSr2(const sr2File_s& f) {
    CTiffFile file(ByteOrder::little);
    IfdPtr ifd0 = file.addIfd();
    IfdPtr raw = CIfd::create();
    rawStrip(*raw, f.width, f.height, 16, f.compression);
    raw->shorts(tag::CFARepeatPatternDim, {2, 2});
    raw->bytes(tag::CFAPattern, {0, 1, 1, 2});
    ifd0->stripImage(160, 120, {8, 8, 8}, 1, 2, rgbGradient(160, 120), 120);
    ifd0->subIFDs({raw});
    ifd0->ascii(tag::Make, "SONY");
    ifd0->ascii(tag::Model, f.model);
    const std::vector<uint8_t> data = packSamples(f.samples, f.width, f.height, 16, ByteOrder::big);
    return withPrivateRegion(file, ifd0, f.dngPrivateData ? std::optional<sr2SubIFD_s>(f.sub) : std::nullopt,
                             std::nullopt, f.privateExtra.get(), raw, data, std::nullopt);
}

}  // namespace telmora::rawkit
