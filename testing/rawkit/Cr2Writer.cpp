#include "testing/rawkit/Cr2Writer.h"

#include <stdexcept>

#include "testing/ljpeg/LosslessJpegEncoder.h"

namespace telmora::rawkit {

namespace {

// The sensor record 0x00E0: its size in bytes, width, height, two words, then the inclusive borders.
std::vector<uint16_t> sensorRecord(uint32_t w, uint32_t h, uint32_t l, uint32_t t, uint32_t r, uint32_t b) {
    std::vector<uint16_t> words(17, 0);
    words[0] = 34;
    words[1] = uint16_t(w);
    words[2] = uint16_t(h);
    words[5] = uint16_t(l);
    words[6] = uint16_t(t);
    words[7] = uint16_t(r);
    words[8] = uint16_t(b);
    return words;
}

std::vector<uint32_t> sliceList(const std::vector<uint16_t>& s) {
    if (s.size() != 3) throw std::invalid_argument("rawkit: slices are (n, w, last)");
    std::vector<uint32_t> widths(s[0], s[1]);
    widths.push_back(s[2]);
    return widths;
}

}  // namespace

std::vector<uint8_t> cr2RawJpeg(const cr2Camera_s& c) {
    ljpeg::EncodeOptions o;
    o.precision = c.bits;
    o.restartRows = c.restartRows;
    if (c.lumaUnits) {
        o.components = 3;
        o.lumaUnits = c.lumaUnits;
        o.width = c.jpegWidth;
        o.height = c.jpegHeight;
        return ljpeg::encodeLosslessJpeg(c.samples, o);
    }
    if (c.components == 0 || c.sensorWidth % c.components) throw std::invalid_argument("rawkit: width / components");
    o.components = c.components;
    o.width = c.sensorWidth / c.components;
    o.height = c.sensorHeight;
    if (c.slices.empty() || c.slices[0] == 0) return ljpeg::encodeLosslessJpeg(c.samples, o);
    return ljpeg::encodeLosslessJpeg(
        ljpeg::slicedSamples(c.samples, c.sensorWidth, c.sensorHeight, sliceList(c.slices)), o);
}

std::vector<uint8_t> cr2File(const cr2Camera_s& c, IfdPtr maker) {
    CTiffFile file(ByteOrder::little);
    file.headerTail({'C', 'R', 2, 0, 0, 0, 0, 0});
    if (!maker) maker = CIfd::create();
    maker->longValue(0x0010, c.modelId);
    if (c.sensorRecord)
        maker->shorts(0x00E0, sensorRecord(c.sensorWidth, c.sensorHeight, c.cropLeft, c.cropTop, c.cropRight,
                                           c.cropBottom));
    if (!c.colorBalance.empty()) maker->shorts(0x4001, c.colorBalance);
    if (!c.shotInfo.empty()) maker->shorts(0x0004, c.shotInfo);
    if (!c.fileInfo.empty()) maker->shorts(0x0093, c.fileInfo);
    if (!c.aspect.empty()) maker->longs(0x009A, c.aspect);
    if (!c.firmware.empty()) maker->ascii(0x0007, c.firmware);

    IfdPtr exif = CIfd::create();
    if (c.isoExif) exif->shortValue(tag::ISOSpeedRatings, c.isoExif);
    if (c.focalLength > 0) exif->rationalsOf(tag::FocalLength, {c.focalLength});
    exif->makerNote({}, maker);

    IfdPtr ifd0 = file.addIfd();
    ifd0->ascii(tag::Make, c.make).ascii(tag::Model, c.model);
    const std::vector<uint8_t> preview = c.preview.empty() ? solidJpeg(16, 8) : c.preview;
    ifd0->shortValue(tag::Compression, 6).dataBlocks(tag::StripOffsets, tag::StripByteCounts, {preview});
    ifd0->exif(exif);
    IfdPtr ifd1 = file.addIfd();
    ifd1->longValue(513, 0).longValue(514, 0);
    IfdPtr ifd2 = file.addIfd();
    ifd2->longValue(tag::ImageWidth, 4).longValue(tag::ImageLength, 2).shortValue(tag::Compression, 1);
    ifd2->dataBlocks(tag::StripOffsets, tag::StripByteCounts, {std::vector<uint8_t>(4 * 2 * 6, 0)});
    IfdPtr raw = file.addIfd();
    raw->shortValue(tag::Compression, 6).dataBlocks(tag::StripOffsets, tag::StripByteCounts, {cr2RawJpeg(c)});
    if (!c.slices.empty()) raw->shorts(50752, c.slices);
    return file.bytes();
}

// The TIF raw's JPEG as the camera writes it: a frame line holds two sensor rows, and the frame header
// sits at byte 36 (after an application segment), where readers that skip parsing look for it.
std::vector<uint8_t> canonTifJpeg(const canonTifCamera_s& c) {
    if (c.components == 0 || (2 * c.sensorWidth) % c.components || c.sensorHeight % 2)
        throw std::invalid_argument("rawkit: TIF raw geometry");
    ljpeg::EncodeOptions o;
    o.precision = c.bits;
    o.components = c.components;
    o.width = 2 * c.sensorWidth / c.components;
    o.height = c.sensorHeight / 2;
    const std::vector<uint8_t> coded = ljpeg::encodeLosslessJpeg(c.samples, o);
    size_t frame = 2;
    while (frame + 4 <= coded.size() && !(coded[frame] == 0xFF && coded[frame + 1] == 0xC3))
        frame += 2 + (size_t(coded[frame + 2]) << 8 | coded[frame + 3]);
    if (frame + 4 > coded.size()) throw std::logic_error("rawkit: no frame header");
    const size_t frameEnd = frame + 2 + (size_t(coded[frame + 2]) << 8 | coded[frame + 3]);
    std::vector<uint8_t> out = {0xFF, 0xD8, 0xFF, 0xE0, 0, 32};
    out.resize(36, 0);
    out.insert(out.end(), coded.begin() + std::ptrdiff_t(frame), coded.begin() + std::ptrdiff_t(frameEnd));
    out.insert(out.end(), coded.begin() + 2, coded.begin() + std::ptrdiff_t(frame));
    out.insert(out.end(), coded.begin() + std::ptrdiff_t(frameEnd), coded.end());
    return out;
}

std::vector<uint8_t> canonTifFile(const canonTifCamera_s& c) {
    const std::vector<uint8_t> jpeg = canonTifJpeg(c);

    CTiffFile file(ByteOrder::big);
    file.headerTail({0xBA, 0xB0, 0xAC, 0xBB, 0, 0, 0, 0});
    IfdPtr maker = CIfd::create();
    maker->longValue(0x0010, c.modelId);
    if (c.sensorWidth)
        maker->shorts(0x00E0, sensorRecord(c.sensorWidth, c.sensorHeight, c.cropLeft, c.cropTop, c.cropRight,
                                           c.cropBottom));
    if (!c.whiteBalance.empty()) maker->shorts(0x00A4, c.whiteBalance);
    if (!c.settings.empty()) maker->shorts(0x00A0, c.settings);
    maker->longValue(0x0081, 0);
    IfdPtr exif = CIfd::create();
    exif->makerNote({}, maker);
    IfdPtr ifd0 = file.addIfd();
    ifd0->ascii(tag::Make, "Canon").ascii(tag::Model, c.model).exif(exif);
    // The raw data follow the IFDs; their offset in maker tag 0x0081 is fixed once the size is known.
    std::vector<uint8_t> probe = file.bytes();
    const uint32_t at = uint32_t((probe.size() + 1) & ~size_t(1));
    maker->longValue(0x0081, at);
    std::vector<uint8_t> out = file.bytes();
    if (out.size() != probe.size()) throw std::logic_error("rawkit: TIF layout moved");
    out.resize(at, 0);
    out.insert(out.end(), jpeg.begin(), jpeg.end());
    return out;
}

}  // namespace telmora::rawkit
