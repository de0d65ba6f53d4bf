#include "testing/rawkit/MrwWriter.h"

namespace telmora::rawkit {

namespace {

void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v >> 16);
    put16(out, v & 0xFFFF);
}
void block(std::vector<uint8_t>& out, uint32_t tag, const std::vector<uint8_t>& data) {
    put32(out, tag);
    put32(out, uint32_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

}  // namespace

std::vector<uint8_t> mrwTiff(const mrwFile_s& f) {
    CTiffFile file(ByteOrder::big);
    IfdPtr ifd0 = file.addIfd();
    ifd0->longValue(tag::ImageWidth, f.imageWidth);
    ifd0->longValue(tag::ImageLength, f.imageHeight);
    ifd0->shortValue(tag::Compression, 1);
    ifd0->ascii(tag::Make, f.make);
    ifd0->ascii(tag::Model, f.model);
    ifd0->shortValue(tag::Orientation, 1);
    IfdPtr exif = CIfd::create();
    exif->rationals(tag::ExposureTime, {{1, 5}});
    exif->makerNote({}, f.makerNote);
    ifd0->exif(exif);
    return file.bytes();
}

std::vector<uint8_t> writeMrw(const mrwFile_s& f) {
    std::vector<uint8_t> blocks;
    for (const auto& [t, data] : f.extraBlocks) block(blocks, t, data);
    if (f.withGeometry) {
        std::vector<uint8_t> prd = {'2', '7', '2', '0', '0', '0', '0', '1'};
        put16(prd, f.sensorHeight);
        put16(prd, f.sensorWidth);
        put16(prd, f.imageHeight);
        put16(prd, f.imageWidth);
        prd.insert(prd.end(), {f.dataSize, f.pixelSize, f.storageMethod, 0, 0, 0, 0, 1});
        block(blocks, 0x00505244, prd);
    }
    if (f.withTiff) block(blocks, 0x00545457, f.tiff.empty() ? mrwTiff(f) : f.tiff);
    if (f.withWhiteBalance) {
        std::vector<uint8_t> wbg = {2, 2, 2, 2};
        for (uint16_t level : f.wbLevels) put16(wbg, level);
        block(blocks, 0x00574247, wbg);
    }
    std::vector<uint8_t> out = {0, 'M', 'R', 'M'};
    put32(out, uint32_t(blocks.size()));
    out.insert(out.end(), blocks.begin(), blocks.end());
    if (!f.samples.empty()) {
        const std::vector<uint8_t> packed = packSamples(f.samples, f.sensorWidth, f.sensorHeight, 12, ByteOrder::big);
        out.insert(out.end(), packed.begin(), packed.end());
    }
    return out;
}

}  // namespace telmora::rawkit
