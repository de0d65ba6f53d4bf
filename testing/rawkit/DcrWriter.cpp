#include "testing/rawkit/DcrWriter.h"

namespace telmora::rawkit {

std::vector<uint8_t> writeDcr(const dcrFile_s& f) {
    CTiffFile file(f.order);
    IfdPtr ifd0 = file.addIfd();
    ifd0->longValue(tag::NewSubfileType, 1);
    ifd0->ascii(tag::Make, f.make);
    ifd0->ascii(tag::Model, f.model);
    if (f.exposureIndex) ifd0->rationals(kodak::ExposureIndex, {*f.exposureIndex});
    ifd0->childIFD(kodak::KodakIFD, f.kodakIfd);
    IfdPtr preview = CIfd::create();
    preview->longValue(tag::NewSubfileType, 1);
    preview->shortValue(tag::Compression, 6);
    preview->dataBlocks(tag::JPEGInterchangeFormat, tag::JPEGInterchangeFormatLength, {solidJpeg(64, 48)});
    IfdPtr raw = CIfd::create();
    raw->longValue(tag::NewSubfileType, 0);
    raw->stripImage(f.width, f.height, {f.bitsPerSample}, f.compression, f.photometric, f.rawData, f.height);
    raw->shorts(tag::CFARepeatPatternDim, {2, 2});
    raw->bytes(tag::CFAPattern, {1, 0, 2, 1});
    ifd0->subIFDs({preview, raw});
    file.padTo(1024);
    return file.bytes();
}

}  // namespace telmora::rawkit
