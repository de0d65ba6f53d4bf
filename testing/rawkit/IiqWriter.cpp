#include "testing/rawkit/IiqWriter.h"

#include <cstring>

namespace telmora::rawkit {

namespace {

void put32(std::vector<uint8_t>& b, uint32_t v, bool big) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(big ? v >> (24 - 8 * i) : v >> (8 * i)));
}

// Bits into 32-bit words, the top bit first.
class WordWriter {
public:
    WordWriter(std::vector<uint8_t>& out, bool big) : out_(out), big_(big) {}
    void put(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            word_ = (word_ << 1) | ((value >> i) & 1);
            if (++n_ == 32) flushWord();
        }
    }
    void finish() {
        if (n_ == 0) return;
        word_ <<= (32 - n_);
        flushWord();
    }

private:
    void flushWord() {
        put32(out_, word_, big_);
        word_ = 0;
        n_ = 0;
    }
    std::vector<uint8_t>& out_;
    bool big_;
    uint32_t word_ = 0;
    int n_ = 0;
};

constexpr int kLengths[10] = {8, 7, 6, 9, 11, 10, 5, 12, 14, 13};

bool fits(int32_t diff, int n) { return n == 14 || (diff >= 1 - (1 << (n - 1)) && diff <= (1 << (n - 1))); }

}  // namespace

std::vector<uint8_t> iiqLongs(const std::vector<uint32_t>& v, ByteOrder order) {
    std::vector<uint8_t> b;
    for (uint32_t x : v) put32(b, x, order == ByteOrder::big);
    return b;
}

std::vector<uint8_t> iiqFloats(const std::vector<float>& v, ByteOrder order) {
    std::vector<uint8_t> b;
    for (float f : v) {
        uint32_t x;
        std::memcpy(&x, &f, 4);
        put32(b, x, order == ByteOrder::big);
    }
    return b;
}

iiqRows_s encodePhaseOneRows(const std::vector<uint16_t>& s, uint32_t width, uint32_t height, ByteOrder order) {
    iiqRows_s out;
    const uint32_t groups = width & ~7u;
    for (uint32_t y = 0; y < height; ++y) {
        out.offsets.push_back(uint32_t(out.data.size()));
        WordWriter w(out.data, order == ByteOrder::big);
        const uint16_t* row = s.data() + size_t(y) * width;
        int32_t pred[2] = {0, 0};
        int len[2] = {14, 14};
        for (uint32_t x = 0; x < width; ++x) {
            if (x >= groups) {
                len[0] = len[1] = 14;
            } else if ((x & 7) == 0) {
                for (int p = 0; p < 2; ++p) {
                    // The shortest length that holds the group's differences of this parity.
                    int best = 14;
                    for (int n : {5, 6, 7, 8, 9, 10, 11, 12, 13}) {
                        int32_t q = pred[p];
                        bool ok = true;
                        for (uint32_t c = x + uint32_t(p); c < x + 8; c += 2) {
                            ok = ok && fits(int32_t(row[c]) - q, n);
                            q = row[c];
                        }
                        if (ok) {
                            best = n;
                            break;
                        }
                    }
                    if (x != 0 && best == len[p]) {
                        w.put(1, 1);
                        continue;
                    }
                    int index = 0;
                    while (kLengths[index] != best) ++index;
                    const int zeros = index / 2 + 1;
                    w.put(0, zeros);
                    if (zeros < 5) w.put(1, 1);
                    w.put(uint32_t(index % 2), 1);
                    len[p] = best;
                }
            }
            const int n = len[x & 1];
            if (n == 14) w.put(row[x], 16);
            else w.put(uint32_t(int32_t(row[x]) - pred[x & 1] - 1 + (1 << (n - 1))), n);
            pred[x & 1] = row[x];
        }
        w.finish();
    }
    return out;
}

std::vector<uint8_t> iiqBlock(ByteOrder order, uint32_t mark, std::vector<iiqEntry_s> entries, bool captureForm,
                              uint32_t countOverride) {
    const bool big = order == ByteOrder::big;
    std::vector<uint8_t> c(4, big ? 'M' : 'I');
    put32(c, mark, big);
    put32(c, 0, big);  // the directory offset, set below
    for (iiqEntry_s& e : entries) {
        if (e.data.empty()) continue;
        e.value = uint32_t(c.size());
        c.insert(c.end(), e.data.begin(), e.data.end());
        while (c.size() % 4) c.push_back(0);
    }
    std::vector<uint8_t> at;
    put32(at, uint32_t(c.size()), big);
    std::copy(at.begin(), at.end(), c.begin() + 8);
    put32(c, countOverride ? countOverride : uint32_t(entries.size()), big);
    put32(c, 0, big);
    for (const iiqEntry_s& e : entries) {
        put32(c, e.tag, big);
        if (captureForm) put32(c, 1, big);
        put32(c, e.size, big);
        put32(c, e.value, big);
    }
    return c;
}

std::vector<uint8_t> writeIiq(const iiqFile_s& f) {
    std::vector<iiqEntry_s> entries = {
        {0x108, 0, f.width, {}},
        {0x109, 0, f.height, {}},
        {0x10E, 0, uint32_t(f.format), {}},
        {0x10F, uint32_t(f.rawData.size()), 0, f.rawData},
    };
    const bool whole = !f.active[0] && !f.active[1] && !f.active[2] && !f.active[3];
    for (uint32_t i = 0; i < 4; ++i)
        entries.push_back({0x10A + i, 0, whole ? (i == 2 ? f.width : i == 3 ? f.height : 0) : f.active[i], {}});
    if (!f.rowTable.empty()) entries.push_back({0x21C, uint32_t(f.rowTable.size() * 4), 0, iiqLongs(f.rowTable, f.order)});
    entries.insert(entries.end(), f.entries.begin(), f.entries.end());

    const std::vector<uint8_t> c = iiqBlock(f.order, f.mark, entries, true);

    CTiffFile file(f.order);
    file.headerTail(c);
    IfdPtr ifd0 = file.addIfd();
    ifd0->ascii(tag::Make, f.make);
    ifd0->ascii(tag::Model, f.model);
    if (f.tiffOrientation) ifd0->shortValue(tag::Orientation, *f.tiffOrientation);
    IfdPtr exif = CIfd::create();
    exif->addRaw(tag::MakerNote, kUndefined, uint32_t(c.size()), 8);
    ifd0->exif(exif);
    file.padTo(1024);
    return file.bytes();
}

}  // namespace telmora::rawkit
