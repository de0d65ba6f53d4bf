#include "testing/rawkit/PentaxWriter.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "testing/rawkit/MakerNotes.h"

namespace telmora::rawkit {

namespace {

struct canonical_s {
    std::vector<uint32_t> code;  // per symbol, right-aligned
};

canonical_s canonicalCodes(const pentaxCode_s& c) {
    std::vector<size_t> order(c.lengths.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return c.lengths[a] < c.lengths[b]; });
    canonical_s out{std::vector<uint32_t>(c.lengths.size())};
    uint32_t code = 0, length = c.lengths[order[0]];
    for (size_t s : order) {
        code <<= (c.lengths[s] - length);
        length = c.lengths[s];
        out.code[s] = code++;
    }
    return out;
}

void put16(std::vector<uint8_t>& out, uint16_t v, ByteOrder order) {
    if (order == ByteOrder::big) {
        out.push_back(uint8_t(v >> 8));
        out.push_back(uint8_t(v));
    } else {
        out.push_back(uint8_t(v));
        out.push_back(uint8_t(v >> 8));
    }
}

}  // namespace

std::vector<uint8_t> pentaxHuffmanRecord(const pentaxCode_s& c, ByteOrder order) {
    const canonical_s codes = canonicalCodes(c);
    const uint32_t n = uint32_t(c.lengths.size());
    std::vector<uint8_t> out;
    put16(out, uint16_t((n + 16 - 12) & 15), order);
    out.insert(out.end(), 12, 0);
    for (uint32_t s = 0; s < n; ++s) put16(out, uint16_t(codes.code[s] << (12 - c.lengths[s])), order);
    for (uint32_t s = 0; s < n; ++s) out.push_back(c.lengths[s]);
    return out;
}

std::vector<uint8_t> encodePentaxHuffman(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height,
                                         const pentaxCode_s& c) {
    if (samples.size() != size_t(width) * height) throw std::logic_error("Pentax layout size");
    const canonical_s codes = canonicalCodes(c);
    std::vector<uint8_t> out;
    uint64_t cache = 0;
    int bits = 0;
    auto put = [&](uint32_t value, uint32_t count) {
        for (uint32_t i = count; i-- > 0;) {
            cache = cache << 1 | (value >> i & 1);
            if (++bits == 8) {
                out.push_back(uint8_t(cache));
                cache = 0;
                bits = 0;
            }
        }
    };
    int32_t vertical[2][2] = {{0, 0}, {0, 0}};
    for (uint32_t y = 0; y < height; ++y) {
        int32_t horizontal[2] = {0, 0};
        for (uint32_t x = 0; x < width; ++x) {
            const int32_t value = samples[size_t(y) * width + x];
            int32_t& predictor = x < 2 ? vertical[y & 1][x] : horizontal[x & 1];
            const int32_t difference = value - predictor;
            predictor = value;
            if (x < 2) horizontal[x] = value;
            uint32_t length = 0;
            while ((1 << length) <= std::abs(difference)) ++length;
            if (length >= c.lengths.size()) throw std::logic_error("difference beyond the code");
            put(codes.code[length], c.lengths[length]);
            if (length) put(uint32_t(difference < 0 ? difference + (1 << length) - 1 : difference), length);
        }
    }
    while (bits) put(0, 1);
    out.insert(out.end(), 8, 0);
    return out;
}

std::vector<uint8_t> writePef(const pefFile_s& f) {
    CTiffFile file(f.order);
    IfdPtr ifd0 = file.addIfd();
    ifd0->stripImage(f.width, f.height, {uint16_t(f.bitsPerSample)}, f.compression, 32803, f.rawData, f.height);
    ifd0->shorts(tag::CFARepeatPatternDim, {2, 2});
    ifd0->bytes(tag::CFAPattern, {0, 1, 1, 2});
    ifd0->ascii(tag::Make, f.make);
    ifd0->ascii(tag::Model, f.model);
    for (const CIfd::Entry& e : f.ifd0Extra->entries) ifd0->entries.push_back(e);
    IfdPtr note = CIfd::create();
    for (const CIfd::Entry& e : f.makerNote->entries) note->entries.push_back(e);
    note->longValue(pentax::ModelID, f.modelID);
    IfdPtr exif = CIfd::create();
    exif->framedMakerNote(makerNoteFrame(f.aocHeader ? MakerNoteForm::pentaxAOC : MakerNoteForm::pentax, f.order),
                          note);
    ifd0->exif(exif);
    // Readers match the first 768 bytes of a file against every record's header.
    file.padTo(1024);
    return file.bytes();
}

}  // namespace telmora::rawkit
