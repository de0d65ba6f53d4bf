#include "testing/rawkit/OlympusWriter.h"

#include <cstdlib>
#include <stdexcept>

#include "testing/rawkit/MakerNotes.h"

namespace telmora::rawkit {

namespace {

// A child IFD entry of the given type (IFD in "OLYMPUS" notes, UNDEFINED in "OLYMP" ones).
void ifdEntry(CIfd& parent, uint16_t tagNumber, const IfdPtr& child, uint16_t type) {
    parent.childIFD(tagNumber, child);
    for (auto& e : parent.entries)
        if (e.tag == tagNumber) e.type = type;
}

class CMsbWriter {
public:
    void put(uint32_t n, uint32_t value) {
        for (uint32_t i = n; i-- > 0;) {
            current = uint8_t(current << 1 | ((value >> i) & 1));
            if (++used == 8) {
                bytes.push_back(current);
                current = 0;
                used = 0;
            }
        }
    }
    std::vector<uint8_t> finish() {
        if (used) bytes.push_back(uint8_t(current << (8 - used)));
        bytes.insert(bytes.end(), 8, 0);
        return bytes;
    }
    std::vector<uint8_t> bytes = std::vector<uint8_t>(7, 0);

private:
    uint8_t current = 0;
    uint32_t used = 0;
};

int32_t predictE410(const std::vector<uint16_t>& out, uint32_t width, uint32_t x, uint32_t y) {
    const auto at = [&](uint32_t xx, uint32_t yy) { return int32_t(out[size_t(yy) * width + xx]); };
    if (y < 2 && x < 2) return 0;
    if (y < 2) return at(x - 2, y);
    if (x < 2) return at(x, y - 2);
    const int32_t w = at(x - 2, y), n = at(x, y - 2), nw = at(x - 2, y - 2);
    if ((w < nw && nw < n) || (n < nw && nw < w)) {
        if (std::abs(w - nw) > 32 || std::abs(n - nw) > 32) return w + n - nw;
        return (w + n) >> 1;
    }
    return std::abs(w - nw) > std::abs(n - nw) ? w : n;
}

}  // namespace

std::vector<uint8_t> writeOrf(const orfFile_s& f) {
    namespace o = olympus;
    CTiffFile file(f.order, f.magic);
    IfdPtr ifd0 = file.addIfd();
    ifd0->ascii(tag::Make, f.make).ascii(tag::Model, f.model);
    ifd0->longValue(tag::ImageWidth, f.width).longValue(tag::ImageLength, f.height);
    ifd0->shortValue(tag::BitsPerSample, uint16_t(f.bitsPerSample)).shortValue(tag::Compression, 1);
    ifd0->shortValue(tag::Photometric, 32803).shortValue(tag::SamplesPerPixel, 1);
    ifd0->longValue(tag::RowsPerStrip, f.height);
    for (const auto& e : f.ifd0Extra->entries) ifd0->entries.push_back(e);
    IfdPtr note = CIfd::create();
    if (!f.cameraType.empty()) note->ascii(o::CameraType, f.cameraType);
    for (const auto& e : f.makerNote->entries) note->entries.push_back(e);
    const uint16_t subType = f.oldHeader ? kUndefined : kIfd;
    if (!f.equipment->entries.empty()) ifdEntry(*note, o::Equipment, f.equipment, subType);
    if (!f.cameraSettings->entries.empty()) ifdEntry(*note, o::CameraSettings, f.cameraSettings, subType);
    if (!f.imageProcessing->entries.empty()) ifdEntry(*note, o::ImageProcessing, f.imageProcessing, subType);
    IfdPtr exif = CIfd::create();
    exif->framedMakerNote(makerNoteFrame(f.oldHeader ? MakerNoteForm::olymp : MakerNoteForm::olympus, f.makerNoteOrder),
                          note);
    ifd0->exif(exif);
    ifd0->dataBlocks(tag::StripOffsets, tag::StripByteCounts, {f.rawData});
    // At least the longest header a record reads.
    file.padTo(1024);
    return file.bytes();
}

std::vector<uint8_t> packOlympusE300(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height) {
    if (width % 2 || samples.size() != size_t(width) * height) throw std::invalid_argument("packOlympusE300");
    std::vector<uint8_t> out;
    for (uint32_t y = 0; y < height; ++y) {
        const uint16_t* row = samples.data() + size_t(y) * width;
        for (uint32_t x = 0; x < width; x += 2) {
            const uint16_t a = row[x] & 0xFFF, b = row[x + 1] & 0xFFF;
            out.push_back(uint8_t(a));
            out.push_back(uint8_t((a >> 8) | (b & 0x0F) << 4));
            out.push_back(uint8_t(b >> 4));
            if ((x + 2) % 10 == 0) out.push_back(0);
        }
    }
    return out;
}

std::vector<uint8_t> encodeOlympusE410(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height) {
    if (samples.size() != size_t(width) * height) throw std::invalid_argument("encodeOlympusE410");
    CMsbWriter bits;
    std::vector<uint16_t> out(samples.size());
    for (uint32_t y = 0; y < height; ++y) {
        int32_t magnitude[2] = {0, 0}, mean[2] = {0, 0}, small[2] = {0, 0};
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t c = x & 1;
            const uint32_t z = small[c] < 3 ? 2 : 0;
            uint32_t k = 2 + z;
            while (k + z < 32 && (uint32_t(magnitude[c]) & 0xFFFF) >> (k + z)) ++k;
            const int32_t target = samples[size_t(y) * width + x] & 0xFFF;
            const int32_t r = target - predictE410(out, width, x, y);
            const int32_t low = r & 3, d = (r - low) / 4;
            const bool negative = d - mean[c] < 0;
            const int32_t m = negative ? -(d - mean[c]) - 1 : d - mean[c];
            const uint32_t high = uint32_t(m) >> k;
            bits.put(3, uint32_t(negative) << 2 | uint32_t(low));
            if (high < 12) {
                bits.put(high + 1, 1);
            } else {
                if (k >= 16 || high >= (1u << (15 - k))) throw std::invalid_argument("encodeOlympusE410: step too large");
                bits.put(12, 0);
                bits.put(16 - k, high << 1);
            }
            bits.put(k, uint32_t(m) & ((1u << k) - 1));
            magnitude[c] = m;
            mean[c] = (d * 3 + mean[c]) >> 5;
            small[c] = m > 16 ? 0 : small[c] + 1;
            out[size_t(y) * width + x] = uint16_t(target);
        }
    }
    return bits.finish();
}

}  // namespace telmora::rawkit
