#include "testing/rawkit/PanasonicWriter.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "testing/rawkit/MakerNotes.h"

namespace telmora::rawkit {

namespace {

std::vector<uint8_t> toBytes(const std::vector<uint16_t>& words, ByteOrder order) {
    std::vector<uint8_t> out;
    for (uint16_t w : words) {
        const uint8_t hi = uint8_t(w >> 8), lo = uint8_t(w);
        if (order == ByteOrder::little) {
            out.push_back(lo);
            out.push_back(hi);
        } else {
            out.push_back(hi);
            out.push_back(lo);
        }
    }
    return out;
}

void setWord(std::vector<uint8_t>& b, size_t index, uint16_t w, ByteOrder order) {
    const std::vector<uint8_t> two = toBytes({w}, order);
    b[2 * index] = two[0];
    b[2 * index + 1] = two[1];
}

// The record with its check sums (word, first byte, count, step) written in the order given: the sums
// whose spans hold other sum words come last.
struct checkSum_s {
    size_t word, first, count, step;
};
std::vector<uint8_t> withCheckSums(std::vector<uint8_t> b, ByteOrder order, std::initializer_list<checkSum_s> sums) {
    for (const checkSum_s& c : sums) setWord(b, c.word, panasonicCheckSum(b.data() + c.first, c.count, c.step), order);
    return b;
}

// The bit store of the compressed layout, written the way the decoder reads it.
class CPanasonicBitWriter {
public:
    void put(uint32_t n, uint32_t value) {
        counter = (counter - n) & 0x1FFFF;
        if (counter == 0x20000 - n) block.assign(0x4000, 0);
        const uint32_t at = (counter >> 3) ^ 0x3FF0;
        const uint32_t bits = (value & ((1u << n) - 1)) << (counter & 7);
        block.at(at) |= uint8_t(bits);
        if (bits >> 8) block.at(at + 1) |= uint8_t(bits >> 8);
        if (counter == 0) flush();
    }
    std::vector<uint8_t> finish() {
        if (counter != 0) flush();
        return out;
    }

private:
    void flush() {
        // Stored bytes [0, 0x1FF8) come after the turn at 0x2008.
        for (uint32_t j = 0; j < 0x4000; ++j) out.push_back(j < 0x1FF8 ? block[j + 0x2008] : block[j - 0x1FF8]);
        counter = 0;
    }
    uint32_t counter = 0;
    std::vector<uint8_t> block;
    std::vector<uint8_t> out;
};

// One started sample: the step that brings p nearest to target at the shift (0 repeats p), and the value
// it gives; values past 4095 are not used.
uint32_t stepFor(int32_t p, int32_t target, int32_t shift, int32_t& value) {
    int32_t base = p - (0x80 << shift);
    if (base < 0 || shift == 4) base &= (1 << shift) - 1;
    const int32_t unit = 1 << shift;
    int32_t j = (target - base + unit / 2) >> shift;
    j = std::clamp(j, 1, 255);
    while (j > 1 && base + (j << shift) > 4095) --j;
    const int32_t q = base + (j << shift);
    if (q <= 4095 && std::abs(q - target) < std::abs(p - target)) {
        value = q;
        return uint32_t(j);
    }
    value = p;
    return 0;
}

}  // namespace

uint16_t panasonicCheckSum(const uint8_t* bytes, size_t count, size_t step) {
    uint32_t s = 0;
    for (size_t i = 0; i < count; ++i) s = (s * 73 + bytes[i * step]) % 65519;
    return uint16_t(s);
}

std::vector<uint8_t> panasonicDistortionRecord(std::vector<uint16_t> words, ByteOrder order) {
    words.resize(16);
    words[7] = uint16_t((words[7] & ~0xF) | 1);
    return withCheckSums(toBytes(words, order), order, {{1, 4, 12, 1}, {14, 16, 12, 1}, {0, 2, 14, 2}, {15, 3, 14, 2}});
}

std::vector<uint8_t> panasonicChromaticAberrationRecord(std::vector<uint16_t> words, ByteOrder order) {
    words.resize(32);
    words[14] = uint16_t((words[14] & 0xFF) | 0x0100);
    return withCheckSums(toBytes(words, order), order, {{1, 4, 28, 1}, {30, 32, 28, 1}, {0, 2, 30, 2}, {31, 3, 30, 2}});
}

std::vector<uint8_t> rw2Jpeg(const rw2File_s& f) {
    std::vector<uint8_t> jpeg = solidJpeg(8, 8);
    CTiffFile exif(ByteOrder::little);
    IfdPtr ifd0 = exif.addIfd();
    ifd0->ascii(tag::Make, f.make).ascii(tag::Model, f.model);
    for (const auto& e : f.jpegIfd0Extra->entries) ifd0->entries.push_back(e);
    IfdPtr exifIfd = CIfd::create();
    exifIfd->longValue(tag::PixelXDimension, 8).longValue(tag::PixelYDimension, 8);
    if (!f.makerNote->entries.empty()) exifIfd->framedMakerNote(makerNoteFrame(MakerNoteForm::panasonic), f.makerNote);
    ifd0->exif(exifIfd);
    const std::vector<uint8_t> tiff = exif.bytes();
    std::vector<uint8_t> app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), tiff.begin(), tiff.end());
    const size_t length = app1.size() - 2;
    app1[2] = uint8_t(length >> 8);
    app1[3] = uint8_t(length);
    jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
    return jpeg;
}

std::vector<uint8_t> writeRw2(const rw2File_s& f) {
    namespace p = panasonic;
    auto build = [&](uint32_t rawOffset) {
        CTiffFile file(f.order, 0x55);
        IfdPtr ifd0 = file.addIfd();
        ifd0->bytes(p::Version, std::vector<uint8_t>(f.version.begin(), f.version.end()), kUndefined);
        ifd0->shortValue(p::SensorWidth, f.width).shortValue(p::SensorHeight, f.height);
        ifd0->shortValue(p::TopBorder, f.top).shortValue(p::LeftBorder, f.left);
        ifd0->shortValue(p::BottomBorder, f.bottom ? f.bottom : f.height);
        ifd0->shortValue(p::RightBorder, f.right ? f.right : f.width);
        if (f.cfa) ifd0->shortValue(p::CFAPattern, *f.cfa);
        if (f.iso) ifd0->shortValue(p::ISO, *f.iso);
        if (f.ob.size() == 3)
            ifd0->shortValue(p::BlackRed, f.ob[0]).shortValue(p::BlackGreen, f.ob[1]).shortValue(p::BlackBlue, f.ob[2]);
        if (f.wbLevels.size() == 3)
            ifd0->shortValue(p::WBRed, f.wbLevels[0])
                .shortValue(p::WBGreen, f.wbLevels[1])
                .shortValue(p::WBBlue, f.wbLevels[2]);
        if (f.rawFormat) ifd0->shortValue(p::RawFormat, *f.rawFormat);
        if (f.jpeg) ifd0->bytes(p::JpgFromRaw, rw2Jpeg(f), kUndefined);
        ifd0->ascii(tag::Make, f.make).ascii(tag::Model, f.model);
        if (!f.distortion.empty()) ifd0->bytes(p::Distortion, f.distortion, kUndefined);
        if (!f.chromaticAberration.empty()) ifd0->bytes(p::ChromaticAberration, f.chromaticAberration, kUndefined);
        for (const auto& e : f.ifd0Extra->entries) ifd0->entries.push_back(e);
        if (f.rawOffsetTag) {
            ifd0->longValue(p::RawDataOffset, rawOffset);
            file.trailer(f.rawData);
        } else {
            ifd0->dataBlocks(tag::StripOffsets, tag::StripByteCounts, {f.rawData});
        }
        return file.bytes();
    };
    if (!f.rawOffsetTag) return build(0);
    const uint32_t at = uint32_t(build(0).size() - f.rawData.size());
    return build(at);
}

rw2File_s lx3Rw2File() {
    rw2File_s f;
    f.version = "0300";
    f.width = 3724;
    f.height = 2754;
    f.top = 6, f.left = 8, f.bottom = 2742, f.right = 3656;
    f.cfa = 4;
    f.ifd0Extra->shortValue(tag::Compression, 34316).shortValue(tag::BitsPerSample, 12);
    return f;
}

std::vector<uint8_t> encodePanasonic12(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height,
                                       std::vector<uint16_t>* decoded) {
    if (width % 14 != 0 || samples.size() != size_t(width) * height)
        throw std::invalid_argument("encodePanasonic12: width must be a multiple of 14");
    CPanasonicBitWriter bits;
    std::vector<uint16_t> out(samples.size());
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t g = 0; g < width; g += 14) {
            const uint16_t* t = samples.data() + size_t(y) * width + g;
            uint16_t* o = out.data() + size_t(y) * width + g;
            int32_t pred[2];
            for (int c = 0; c < 2; ++c) {
                const int32_t v = std::clamp<int32_t>(t[c], 16, 4095);
                bits.put(8, uint32_t(v >> 4));
                bits.put(4, uint32_t(v & 15));
                pred[c] = v;
                o[c] = uint16_t(v);
            }
            for (uint32_t i = 2; i < 14; i += 3) {
                // The smallest shift that codes the three samples exactly, else the one nearest overall.
                static const int32_t kShifts[4] = {0, 1, 2, 4};
                int32_t chosen = 3, bestError = INT32_MAX;
                for (int32_t s = 0; s < 4; ++s) {
                    int32_t p2[2] = {pred[0], pred[1]}, error = 0, v = 0;
                    for (uint32_t k = i; k < i + 3; ++k) {
                        stepFor(p2[k & 1], t[k], kShifts[s], v);
                        error += std::abs(v - int32_t(t[k]));
                        p2[k & 1] = v;
                    }
                    if (error < bestError) {
                        bestError = error;
                        chosen = s;
                    }
                    if (error == 0) break;
                }
                bits.put(2, uint32_t(chosen == 0 ? 0 : chosen == 1 ? 1 : chosen == 2 ? 2 : 3));
                for (uint32_t k = i; k < i + 3; ++k) {
                    int32_t v = 0;
                    bits.put(8, stepFor(pred[k & 1], t[k], kShifts[chosen], v));
                    pred[k & 1] = v;
                    o[k] = uint16_t(v);
                }
            }
        }
    }
    if (decoded) *decoded = out;
    return bits.finish();
}

}  // namespace telmora::rawkit
