#include "testing/rawkit/HasselbladWriter.h"

namespace telmora::rawkit {

namespace {

constexpr uint16_t kTagRawData = 46275, kTagSourceInfo = 46279, kTagBlackLevel = 50714, kTagWhiteLevel = 50717;

void levels(CIfd& ifd, const std::vector<uint16_t>& black, const std::optional<uint32_t>& white) {
    if (!black.empty()) ifd.shorts(kTagBlackLevel, black);
    if (white) ifd.longValue(kTagWhiteLevel, *white);
}

}  // namespace

std::vector<uint8_t> writeFff(const fffFile_s& f) {
    CTiffFile file(f.order);
    IfdPtr ifd0 = file.addIfd();
    ifd0->longValue(tag::NewSubfileType, 1);
    ifd0->ascii(tag::Make, f.make);
    ifd0->ascii(tag::Model, f.model);
    if (f.orientation) ifd0->shortValue(tag::Orientation, *f.orientation);
    if (f.rawDataTag) {
        ifd0->addRawData(kTagRawData, kByte, uint32_t(f.rawData.size()), f.rawData);
    } else {
        IfdPtr raw = CIfd::create();
        raw->longValue(tag::NewSubfileType, 0);
        raw->stripImage(f.width, f.height, {16}, f.compression, 32803, f.rawData, f.height);
        levels(*raw, f.blackLevel, f.whiteLevel);
        ifd0->subIFDs({raw});
    }
    if (!f.sourceInfo.empty()) ifd0->addRawData(kTagSourceInfo, f.sourceInfoType, uint32_t(f.sourceInfo.size()), f.sourceInfo);
    // Readers take values at fixed offsets up to about 360 bytes into the block.
    file.trailer(std::vector<uint8_t>(512, 0));
    file.padTo(1024);
    return file.bytes();
}

std::vector<uint8_t> write3fr(const threeFrFile_s& f) {
    CTiffFile file(f.order);
    IfdPtr ifd0 = file.addIfd();
    ifd0->longValue(tag::NewSubfileType, 1);
    ifd0->ascii(tag::Make, f.make);
    ifd0->ascii(tag::Model, f.model);
    // With a CFA sub-IFD and a colour matrix it looks like a DNG without being one.
    ifd0->srationalsOf(tag::ColorMatrix1, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    IfdPtr raw = CIfd::create();
    raw->longValue(tag::NewSubfileType, 0);
    raw->stripImage(f.width, f.height, {16}, f.compression, 32803, f.rawData, f.height);
    levels(*raw, f.blackLevel, f.whiteLevel);
    ifd0->subIFDs({raw});
    IfdPtr note = CIfd::create();
    if (!f.scale.empty()) note->longs(15, f.scale);
    if (!f.calibration.empty()) note->addRawData(25, kUndefined, uint32_t(f.calibration.size()), f.calibration);
    if (!f.gainMap.empty()) note->addRawData(26, kUndefined, uint32_t(f.gainMap.size()), f.gainMap);
    if (f.gainMapSize[0] || f.gainMapSize[1]) note->shorts(27, {f.gainMapSize[0], f.gainMapSize[1]});
    IfdPtr exif = CIfd::create();
    if (f.exposureTime) exif->rationalsOf(tag::ExposureTime, {*f.exposureTime});
    exif->makerNote({}, note);
    ifd0->exif(exif);
    file.padTo(1024);
    return file.bytes();
}

}  // namespace telmora::rawkit
