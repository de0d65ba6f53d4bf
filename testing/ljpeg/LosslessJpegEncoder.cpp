#include "testing/ljpeg/LosslessJpegEncoder.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <queue>
#include <stdexcept>

namespace telmora::ljpeg {
namespace {

class BitWriter {
public:
    BitWriter(std::vector<uint8_t>& out, bool stuffing) : out_(out), stuffing_(stuffing) {}
    void put(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            acc_ = (acc_ << 1) | ((value >> i) & 1);
            if (++n_ == 8) emit();
        }
    }
    // Pads to a byte boundary with one bits.
    void flush() {
        while (n_ != 0) {
            acc_ = (acc_ << 1) | 1;
            if (++n_ == 8) emit();
        }
    }

private:
    void emit() {
        out_.push_back(uint8_t(acc_));
        if (stuffing_ && uint8_t(acc_) == 0xFF) out_.push_back(0x00);
        acc_ = 0;
        n_ = 0;
    }
    std::vector<uint8_t>& out_;
    bool stuffing_;
    uint32_t acc_ = 0;
    int n_ = 0;
};

void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

int category(int32_t diff) {
    if (diff == -32768) return 16;
    uint32_t a = uint32_t(diff < 0 ? -diff : diff);
    int c = 0;
    while (a) {
        ++c;
        a >>= 1;
    }
    return c;
}

// Prediction of one sample, exactly as T.81 H.1 gives it.
int predict(const std::vector<uint16_t>& s, size_t rowLen, uint32_t nc, uint32_t row, size_t x, bool firstRow,
            uint32_t predictor, int initial) {
    const size_t i = size_t(row) * rowLen + x;
    if (firstRow) return x < nc ? initial : s[i - nc];
    if (x < nc) return s[i - rowLen];
    const int ra = s[i - nc], rb = s[i - rowLen], rc = s[i - rowLen - nc];
    switch (predictor) {
        case 1: return ra;
        case 2: return rb;
        case 3: return rc;
        case 4: return ra + rb - rc;
        case 5: return ra + ((rb - rc) >> 1);
        case 6: return rb + ((ra - rc) >> 1);
        default: return (ra + rb) >> 1;
    }
}

}  // namespace

void huffmanCode(const std::vector<uint64_t>& frequencies, uint8_t counts[16], std::vector<uint8_t>& symbols) {
    // Symbols 0..16 plus one reserved symbol (17) of the lowest weight, so no real code is all ones.
    struct Node {
        uint64_t weight;
        int index;
    };
    std::vector<int> parent;
    std::vector<int> leaves;
    auto cmp = [](const Node& a, const Node& b) { return a.weight > b.weight || (a.weight == b.weight && a.index < b.index); };
    std::priority_queue<Node, std::vector<Node>, decltype(cmp)> queue(cmp);
    for (int s = 0; s <= 17; ++s) {
        const uint64_t f = s == 17 ? 1 : (size_t(s) < frequencies.size() ? frequencies[size_t(s)] : 0);
        if (f == 0) continue;
        leaves.push_back(s);
        parent.push_back(-1);
        queue.push({f * 2 + (s == 17 ? 0 : 1), int(parent.size()) - 1});
    }
    while (queue.size() > 1) {
        const Node a = queue.top();
        queue.pop();
        const Node b = queue.top();
        queue.pop();
        parent.push_back(-1);
        const int p = int(parent.size()) - 1;
        parent[size_t(a.index)] = p;
        parent[size_t(b.index)] = p;
        queue.push({a.weight + b.weight, p});
    }
    std::array<int, 40> bits{};
    std::vector<std::pair<int, int>> lengthOf;  // (length, symbol)
    for (size_t i = 0; i < leaves.size(); ++i) {
        int d = 0;
        for (int n = int(i); parent[size_t(n)] != -1; n = parent[size_t(n)]) ++d;
        if (d == 0) d = 1;
        bits[size_t(d)]++;
        lengthOf.push_back({d, leaves[i]});
    }
    // Limit to 16 bits (T.81 K.3).
    for (int i = 39; i > 16; --i) {
        while (bits[size_t(i)] > 0) {
            int j = i - 2;
            while (bits[size_t(j)] == 0) --j;
            bits[size_t(i)] -= 2;
            bits[size_t(i - 1)] += 1;
            bits[size_t(j + 1)] += 2;
            bits[size_t(j)] -= 1;
        }
    }
    // Drop the reserved symbol's code (the longest).
    int i = 16;
    while (bits[size_t(i)] == 0) --i;
    bits[size_t(i)] -= 1;
    for (int l = 0; l < 16; ++l) counts[l] = uint8_t(bits[size_t(l + 1)]);
    // Shortest codes to the most frequent symbols.
    std::sort(lengthOf.begin(), lengthOf.end());
    symbols.clear();
    for (auto& [len, sym] : lengthOf)
        if (sym != 17) symbols.push_back(uint8_t(sym));
    std::stable_sort(symbols.begin(), symbols.end(), [&](uint8_t a, uint8_t b) {
        return frequencies[a] > frequencies[b];
    });
}

std::vector<uint16_t> slicedSamples(const std::vector<uint16_t>& image, uint32_t width, uint32_t height,
                                    const std::vector<uint32_t>& sliceWidths) {
    std::vector<uint16_t> out;
    out.reserve(image.size());
    uint32_t x0 = 0;
    for (uint32_t w : sliceWidths) {
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = x0; x < x0 + w; ++x) out.push_back(image.at(size_t(y) * width + x));
        x0 += w;
    }
    if (x0 != width) throw std::invalid_argument("slicedSamples: widths");
    return out;
}

std::vector<uint8_t> encodeLosslessJpeg(const std::vector<uint16_t>& input, const EncodeOptions& o) {
    const uint32_t nc = o.components;
    const bool subsampled = o.lumaUnits > 1, pairs = o.predictor == 8;
    if (nc < 1 || nc > 4 || o.precision < 2 || o.precision > 16 || o.predictor < 1 || o.predictor > 8 ||
        o.width == 0 || o.height == 0 || o.width > 65535 || o.height > 65535 || o.pointTransform >= o.precision ||
        (subsampled && (nc != 3 || (o.lumaUnits != 2 && o.lumaUnits != 4) || o.width % 2 || o.predictor != 1)) ||
        (pairs && (nc != 1 || o.width % 2 || o.restartRows)))
        throw std::invalid_argument("encodeLosslessJpeg: options");
    // Units of one coded row: the components of each sample, or the units of each MCU.
    const uint32_t units = subsampled ? o.lumaUnits + 2 : nc;
    const size_t rowLen = subsampled ? size_t(o.width / 2) * units : size_t(o.width) * nc;
    if (input.size() != rowLen * o.height) throw std::invalid_argument("encodeLosslessJpeg: sample count");
    std::vector<uint16_t> s(input.size());
    for (size_t i = 0; i < s.size(); ++i) s[i] = uint16_t((input[i] & ((1u << o.precision) - 1)) >> o.pointTransform);
    const int initial = pairs ? 0x8000 : 1 << (o.precision - o.pointTransform - 1);

    // Differences and their categories.
    std::vector<int32_t> diffs(s.size());
    const uint32_t tables = o.tablePerComponent ? nc : 1;
    // The component (and so the table) of each unit of a row.
    auto componentOf = [&](size_t x) -> size_t {
        if (!subsampled) return x % nc;
        const size_t u = x % units;
        return u < o.lumaUnits ? 0 : u - o.lumaUnits + 1;
    };
    std::vector<std::vector<uint64_t>> freq(tables, std::vector<uint64_t>(17, 0));
    for (uint32_t row = 0; row < o.height; ++row) {
        const bool first = row == 0 || (o.restartRows && row % o.restartRows == 0);
        for (size_t x = 0; x < rowLen; ++x) {
            const size_t i = size_t(row) * rowLen + x;
            int px;
            if (pairs) {
                px = x < 2 ? initial : s[i - 2];
            } else if (subsampled) {
                const size_t u = x % units;
                if (x < units && (u == 0 || u >= o.lumaUnits))
                    px = first ? initial : s[i - rowLen];  // the row's first MCU: from the row above
                else if (u < o.lumaUnits)
                    px = s[i - 1];  // the luma unit decoded before
                else
                    px = s[i - units];
            } else {
                px = predict(s, rowLen, nc, row, x, first, o.predictor, initial);
            }
            int32_t d = int32_t((s[size_t(row) * rowLen + x] - px) & 0xFFFF);
            if (d >= 32768) d -= 65536;
            diffs[size_t(row) * rowLen + x] = d;
            freq[o.tablePerComponent ? componentOf(x) : 0][size_t(category(d))]++;
        }
    }
    std::vector<std::array<uint32_t, 17>> code(tables), length(tables);
    std::vector<uint8_t> out;
    put16(out, 0xFFD8);
    // DHT
    for (uint32_t t = 0; t < tables; ++t) {
        uint8_t counts[16];
        std::vector<uint8_t> symbols;
        huffmanCode(freq[t], counts, symbols);
        put16(out, 0xFFC4);
        put16(out, uint32_t(2 + 1 + 16 + symbols.size()));
        out.push_back(uint8_t(t));
        out.insert(out.end(), counts, counts + 16);
        out.insert(out.end(), symbols.begin(), symbols.end());
        uint32_t c = 0;
        size_t k = 0;
        for (int len = 1; len <= 16; ++len) {
            for (int j = 0; j < counts[len - 1]; ++j, ++k, ++c) {
                code[t][symbols[k]] = c;
                length[t][symbols[k]] = uint32_t(len);
            }
            c <<= 1;
        }
    }
    // SOF3
    put16(out, 0xFFC3);
    put16(out, 8 + 3 * nc);
    out.push_back(uint8_t(o.precision));
    put16(out, o.height);
    put16(out, o.width);
    out.push_back(uint8_t(nc));
    for (uint32_t c = 0; c < nc; ++c) {
        out.push_back(uint8_t(c + 1));
        out.push_back(c == 0 && subsampled ? (o.lumaUnits == 2 ? 0x21 : 0x22) : 0x11);
        out.push_back(0);
    }
    if (pairs) out.push_back(0);  // the pair form's byte after the frame header
    if (o.restartRows) {
        put16(out, 0xFFDD);
        put16(out, 4);
        put16(out, o.restartRows * (subsampled ? o.width / 2 : o.width));
    }
    // SOS
    put16(out, 0xFFDA);
    put16(out, 6 + 2 * nc);
    out.push_back(uint8_t(nc));
    for (uint32_t c = 0; c < nc; ++c) {
        out.push_back(uint8_t(c + 1));
        out.push_back(uint8_t((o.tablePerComponent ? c : 0) << 4));
    }
    out.push_back(uint8_t(o.predictor));
    out.push_back(0);
    out.push_back(uint8_t(o.pointTransform));

    // The pair form codes into words: written without stuffing here and reordered below.
    std::vector<uint8_t> words;
    BitWriter w(pairs ? words : out, !pairs);
    int restart = 0;
    for (uint32_t row = 0; row < o.height; ++row) {
        if (o.restartRows && row != 0 && row % o.restartRows == 0) {
            w.flush();
            put16(out, 0xFFD0 + uint32_t(restart));
            restart = (restart + 1) & 7;
        }
        auto putBits = [&](int32_t d) {
            const int cat = category(d);
            if (cat == 16) {
                if (pairs) w.put(0xFFFF, 16);
                else if (o.bitsAfterCategory16) w.put(0, 16);
            } else if (cat) {
                w.put(d > 0 ? uint32_t(d) : uint32_t(d + (1 << cat) - 1), cat);
            }
        };
        auto putCode = [&](size_t t, int32_t d) {
            const int cat = category(d);
            w.put(code[t][size_t(cat)], int(length[t][size_t(cat)]));
        };
        for (size_t x = 0; x < rowLen; ++x) {
            const size_t t = o.tablePerComponent ? componentOf(x) : 0;
            const int32_t d = diffs[size_t(row) * rowLen + x];
            if (pairs) {
                // Two codes, then the two differences.
                const int32_t d1 = diffs[size_t(row) * rowLen + x + 1];
                putCode(0, d);
                putCode(0, d1);
                putBits(d);
                putBits(d1);
                ++x;
                continue;
            }
            putCode(t, d);
            putBits(d);
        }
    }
    w.flush();
    if (pairs) {
        // Whole 32-bit words, each stored little-endian.
        words.resize((words.size() + 3) / 4 * 4, 0);
        for (size_t i = 0; i < words.size(); i += 4)
            for (size_t k = 0; k < 4; ++k) out.push_back(words[i + 3 - k]);
    }
    put16(out, 0xFFD9);
    return out;
}

}  // namespace telmora::ljpeg
