#include "testing/rawkit/SamsungWriter.h"

#include "testing/rawkit/MakerNotes.h"

namespace telmora::rawkit {

std::vector<uint8_t> writeSrw(const srwFile_s& f) {
    CTiffFile file(f.order);
    IfdPtr ifd0 = file.addIfd();
    IfdPtr raw = CIfd::create();
    raw->longValue(tag::NewSubfileType, 0);
    raw->stripImage(f.width, f.height, {uint16_t(f.bitsPerSample)}, f.compression, 32803, f.rawData, f.height);
    raw->shorts(tag::CFARepeatPatternDim, {2, 2});
    raw->bytes(tag::CFAPattern, {0, 1, 1, 2});
    IfdPtr preview = CIfd::create();
    preview->longValue(tag::NewSubfileType, 1);
    preview->shortValue(tag::Compression, 6);
    preview->dataBlocks(tag::JPEGInterchangeFormat, tag::JPEGInterchangeFormatLength, {solidJpeg(64, 48)});
    ifd0->subIFDs({preview, raw});
    ifd0->ascii(tag::Make, "SAMSUNG");
    ifd0->ascii(tag::Model, f.model);
    IfdPtr exif = CIfd::create();
    exif->framedMakerNote(makerNoteFrame(MakerNoteForm::plainRelative, f.order), f.makerNote);
    ifd0->exif(exif);
    file.padTo(1024);
    return file.bytes();
}

}  // namespace telmora::rawkit
