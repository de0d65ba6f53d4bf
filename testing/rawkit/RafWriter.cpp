#include "testing/rawkit/RafWriter.h"

#include <stdexcept>

#include "testing/rawkit/MakerNotes.h"

namespace telmora::rawkit {

namespace {

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

void put32(std::vector<uint8_t>& out, uint32_t v, ByteOrder order = ByteOrder::big) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(order == ByteOrder::big ? v >> (24 - 8 * i) : v >> (8 * i)));
}

void set32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (24 - 8 * i));
}

void text(std::vector<uint8_t>& out, size_t at, const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i) out[at + i] = uint8_t(s[i]);
}

std::vector<uint8_t> embeddedJpeg(const rafFile_s& f) {
    CTiffFile tiff(f.tiffOrder);
    IfdPtr ifd0 = tiff.addIfd();
    ifd0->ascii(tag::Make, f.make).ascii(tag::Model, f.model);
    for (const auto& e : f.ifd0Extra->entries) ifd0->entries.push_back(e);
    IfdPtr exif = CIfd::create();
    for (const auto& e : f.exifExtra->entries) exif->entries.push_back(e);
    if (!f.makerNote->entries.empty()) exif->framedMakerNote(makerNoteFrame(MakerNoteForm::fujifilm), f.makerNote);
    ifd0->exif(exif);
    const std::vector<uint8_t> t = tiff.bytes();
    std::vector<uint8_t> tail = f.jpegTail.empty() ? solidJpeg(16, 8) : f.jpegTail;
    if (tail.size() >= 2 && tail[0] == 0xFF && tail[1] == 0xD8) tail.erase(tail.begin(), tail.begin() + 2);
    std::vector<uint8_t> out = {0xFF, 0xD8, 0xFF, 0xE1};
    if (t.size() + 8 > 0xFFFF) throw std::invalid_argument("writeRaf: Exif block too large");
    put16(out, uint16_t(t.size() + 8));
    for (char c : std::string("Exif\0\0", 6)) out.push_back(uint8_t(c));
    out.insert(out.end(), t.begin(), t.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

std::vector<uint8_t> blockBytes(const rafBlock_s& b) {
    if (!b.tiff) return b.data;
    CTiffFile tiff(b.order);
    IfdPtr ifd0 = tiff.addIfd();
    IfdPtr fuji = CIfd::create();
    for (const auto& e : b.fuji->entries) fuji->entries.push_back(e);
    fuji->dataBlocks(raf::StripOffset, raf::StripBytes, {b.data});
    ifd0->childIFD(raf::SubIFD, fuji);
    for (auto& e : ifd0->entries)
        if (e.tag == raf::SubIFD) e.type = kIfd;
    return tiff.bytes();
}

}  // namespace

rafRecord_s rafShorts(uint16_t tagNumber, const std::vector<uint16_t>& values) {
    rafRecord_s r{tagNumber, {}};
    for (uint16_t v : values) put16(r.data, v);
    return r;
}

void rafBlock_s::table(uint16_t tagNumber, int32_t maxDistance, const std::vector<SRational>& values, int32_t points) {
    std::vector<uint8_t> bytes;
    put32(bytes, uint32_t(maxDistance), order);
    put32(bytes, uint32_t(points), order);
    for (const SRational& v : values) {
        put32(bytes, uint32_t(v.num), order);
        put32(bytes, uint32_t(v.den), order);
    }
    fuji->addRawData(tagNumber, kSRational, uint32_t(bytes.size() / 8), bytes);
}

std::vector<uint8_t> writeRaf(const rafFile_s& f) {
    if (f.blocks.size() > 2) throw std::invalid_argument("writeRaf: at most two raw blocks");
    std::vector<uint8_t> out(148, 0);
    text(out, 0, "FUJIFILMCCD-RAW 0201FF000000");
    text(out, 28, f.model.substr(0, 31));
    text(out, 60, "0100");
    const std::vector<uint8_t> jpeg = embeddedJpeg(f);
    set32(out, 84, uint32_t(out.size()));
    set32(out, 88, uint32_t(jpeg.size()));
    out.insert(out.end(), jpeg.begin(), jpeg.end());
    while (out.size() % 4) out.push_back(0);
    const uint32_t directory = uint32_t(out.size());
    set32(out, 92, directory);
    put32(out, f.recordCount ? uint32_t(*f.recordCount) : uint32_t(f.records.size()));
    for (const rafRecord_s& r : f.records) {
        put16(out, r.tag);
        put16(out, uint16_t(r.data.size()));
        out.insert(out.end(), r.data.begin(), r.data.end());
    }
    set32(out, 96, uint32_t(out.size()) - directory);
    // A second block has its own directory offset at 120 (the same directory here).
    if (f.blocks.size() == 2) set32(out, 120, directory);
    while (out.size() % 16) out.push_back(0);
    for (size_t i = 0; i < f.blocks.size(); ++i) {
        const std::vector<uint8_t> b = blockBytes(f.blocks[i]);
        const size_t at = i == 0 ? 100 : 128;
        set32(out, at, uint32_t(out.size()));
        set32(out, at + 4, uint32_t(b.size()));
        set32(out, at + 8, f.blocks[i].kind);
        set32(out, at + 12, uint32_t(b.size()));
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

std::vector<uint8_t> packFujiSuperCCD(const std::vector<uint16_t>& samples, ByteOrder order) {
    return packSamples(samples, uint32_t(samples.size()), 1, 16, order);
}

}  // namespace telmora::rawkit
