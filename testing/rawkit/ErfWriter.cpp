#include "testing/rawkit/ErfWriter.h"

namespace telmora::rawkit {

namespace {

void put16(std::vector<uint8_t>& out, size_t at, uint16_t v, ByteOrder order) {
    out[at] = uint8_t(order == ByteOrder::little ? v : v >> 8);
    out[at + 1] = uint8_t(order == ByteOrder::little ? v >> 8 : v);
}

}  // namespace

namespace epson {

std::vector<uint8_t> whiteBalanceRecord(uint16_t red, uint16_t blue, ByteOrder order) {
    std::vector<uint8_t> record(256, 0);
    put16(record, 48, red, order);
    put16(record, 50, blue, order);
    return record;
}

std::vector<uint8_t> storedRect(uint16_t x, uint16_t y, uint16_t width, uint16_t height, ByteOrder order) {
    std::vector<uint8_t> out(8, 0);
    put16(out, 0, x, order);
    put16(out, 2, y, order);
    put16(out, 4, width, order);
    put16(out, 6, height, order);
    return out;
}

}  // namespace epson

std::vector<uint8_t> writeErf(const erfFile_s& f) {
    CTiffFile file(f.order);
    IfdPtr ifd0 = file.addIfd();
    ifd0->longValue(tag::NewSubfileType, 1);
    ifd0->ascii(tag::Make, f.make);
    ifd0->ascii(tag::Model, f.model);
    ifd0->dataBlocks(tag::JPEGInterchangeFormat, tag::JPEGInterchangeFormatLength, {solidJpeg(64, 48)});
    IfdPtr raw = CIfd::create();
    raw->longValue(tag::NewSubfileType, 0);
    raw->stripImage(f.width, f.height, {12}, 32769, 32803, f.rawData, f.height);
    raw->shorts(tag::CFARepeatPatternDim, {2, 2});
    raw->bytes(tag::CFAPattern, {0, 1, 1, 2});
    ifd0->subIFDs({raw});
    IfdPtr exif = CIfd::create();
    if (f.lightSource) exif->shortValue(37384, f.lightSource);
    exif->makerNote(f.makerNoteHeader, f.makerNote);
    ifd0->exif(exif);
    file.padTo(1024);
    return file.bytes();
}

}  // namespace telmora::rawkit
