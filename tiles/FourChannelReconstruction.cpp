#include "tiles/FourChannelReconstruction.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/CObject.h"
#include "core/SafeInt.h"

namespace {

constexpr uint32_t kMargin = 8;
constexpr uint32_t kBandRows = 16;
constexpr uint32_t kTaps = 3;  // rows and columns the filter reaches

struct freeDeleter {
    void operator()(void* p) const { checkedFree(p); }
};
template <typename T>
using checkedBuffer = std::unique_ptr<T[], freeDeleter>;

template <typename T>
checkedBuffer<T> allocate(size_t count) {
    void* p = checkedCalloc(count, sizeof(T));
    if (!p) throwTelmoraException();
    return checkedBuffer<T>(static_cast<T*>(p));
}

// The colour of a sensor sample from the pattern code.
uint32_t colourAt(uint32_t code, uint64_t row, uint64_t column) {
    const uint32_t shift = uint32_t((4 * row) % 32) + (column & 1 ? 2 : 0);
    return (code >> shift) & 3;
}

bool rowHasChannel(uint32_t code, uint64_t row, uint32_t c) {
    return colourAt(code, row, 0) == c || colourAt(code, row, 1) == c;
}

int32_t fourTap(int32_t a, int32_t b, int32_t c, int32_t d) {
    const int32_t v = ((a + b) * 144 - (c + d) * 16) / 256;
    return v < 0 ? 0 : v;
}

}  // namespace

bool fourChannelCurveDisabled(const otrc_s& curve, float gamma, uint32_t bitsPerComponent, bool methodFlag) {
    const bool linear = curve.s0 == 1.0f && curve.s1 == 1.0f && curve.s2 == 1.0f && curve.s3 == 1.0f && curve.s4 == 1.0f;
    return gamma == 1.0f && linear && (bitsPerComponent == 8 || methodFlag);
}

void fourChannelReconstruction(const fourChannelInput_s& in) {
    if (!in.pixels || !in.raw || (in.bitsPerComponent != 8 && in.bitsPerComponent != 16)) throwTelmoraException();
    if (in.width == 0 || in.height == 0) throwTelmoraException();
    const uint64_t pixelBytes = 3 * uint64_t(in.bitsPerComponent / 8);
    if (in.rowBytes < (safeuint64(uint64_t(in.width)) * pixelBytes).value()) throwTelmoraException();
    // The block and the margins its filter reads lie inside the samples.
    if ((safeuint64(uint64_t(in.width)) + 2 * kMargin).value() > in.rawWidth ||
        (safeuint64(uint64_t(in.height)) + 2 * kMargin).value() > in.rawHeight || in.rawStride < in.rawWidth)
        throwTelmoraException();
    for (int j = 0; j < 3; ++j)
        for (float v : in.matrix[j])
            if (!std::isfinite(v)) throwTelmoraException();
    for (float g : in.gains)
        if (!std::isfinite(g)) throwTelmoraException();

    float m[3][5];
    for (int k = 0; k < 3; ++k) {
        for (int j = 0; j < 4; ++j) m[k][j] = in.matrix[k][j] * in.gains[j];
        m[k][4] = in.matrix[k][4];
    }

    // Tone table, once per call.
    const bool sixteen = in.bitsPerComponent == 16;
    const bool useTable = !fourChannelCurveDisabled(in.curve, in.gamma, in.bitsPerComponent, in.methodFlag);
    const size_t tableSize = sixteen ? 65536 : 256;
    checkedBuffer<uint16_t> table;
    if (useTable) {
        table = allocate<uint16_t>(tableSize);
        const float scale = sixteen ? 65536.0f : 255.0f;
        const float top = sixteen ? 65535.0f : 255.0f;
        const float step = sixteen ? 65536.0f : 255.0f;
        for (size_t i = 0; i < tableSize; ++i) {
            const float x = float(i) / step;
            const float y = in.methodFlag ? evaluateOTRCWithGamma(&in.curve, x, in.gamma)
                                          : evaluateOTRCWithGammaV0(&in.curve, x, in.gamma);
            float v = std::round(scale * y);
            if (!(v >= 0.0f)) v = 0.0f;  // also a curve value that is not a number
            table[i] = uint16_t(std::min(v, top));
        }
    }

    // Planes of a band with the rows and columns the filter reaches on either side.
    const uint64_t planeWidth = uint64_t(in.width) + 2 * kTaps;
    const uint64_t planeRows = kBandRows + 2 * kTaps;
    const uint64_t planeSize = (safeuint64(planeWidth) * planeRows).value();
    checkedBuffer<int32_t> planes = allocate<int32_t>((safeuint64(planeSize) * 4).value());
    checkedBuffer<float> values = allocate<float>(131072);
    for (uint32_t i = 0; i < 131072; ++i) values[i] = float(i) / 65536.0f;

    const uint64_t firstColumn = kMargin - kTaps;  // sensor column of plane column 0
    for (uint32_t band = 0; band < in.height; band += kBandRows) {
        const uint32_t rows = std::min(kBandRows, in.height - band);
        const uint64_t firstRow = uint64_t(band) + kMargin - kTaps;  // sensor row of plane row 0
        std::fill(planes.get(), planes.get() + planeSize * 4, 0);
        for (uint32_t c = 0; c < 4; ++c) {
            int32_t* plane = planes.get() + planeSize * c;
            // Along the rows that hold the channel.
            for (uint64_t pr = 0; pr < rows + 2 * kTaps; ++pr) {
                const uint64_t sr = firstRow + pr;
                if (!rowHasChannel(in.cfaPattern, sr, c)) continue;
                const uint16_t* samples = in.raw + sr * in.rawStride;
                auto at = [&](uint64_t sc) -> int32_t {
                    if (colourAt(in.cfaPattern, sr, sc) != c) return -1;
                    const int32_t v = int32_t(samples[sc]) - int32_t(in.blackLevels[c]);
                    return v < 0 ? 0 : v;
                };
                int32_t* out = plane + pr * planeWidth;
                for (uint64_t pc = 0; pc < planeWidth; ++pc) {
                    const uint64_t sc = firstColumn + pc;
                    const int32_t own = at(sc);
                    out[pc] = own >= 0 ? own
                                       : fourTap(std::max(at(sc - 1), 0), std::max(at(sc + 1), 0),
                                                 std::max(at(sc - 3), 0), std::max(at(sc + 3), 0));
                }
            }
            // Down the columns for the rows without it.
            auto above = [&](uint64_t pr, int64_t d, uint64_t pc) -> int32_t {
                const int64_t r = int64_t(pr) + d;
                if (r < 0 || r >= int64_t(rows + 2 * kTaps)) return 0;
                if (!rowHasChannel(in.cfaPattern, firstRow + uint64_t(r), c)) return 0;
                return plane[uint64_t(r) * planeWidth + pc];
            };
            for (uint64_t pr = kTaps; pr < kTaps + rows; ++pr) {
                if (rowHasChannel(in.cfaPattern, firstRow + pr, c)) continue;
                int32_t* out = plane + pr * planeWidth;
                for (uint64_t pc = kTaps; pc < kTaps + in.width; ++pc)
                    out[pc] = fourTap(above(pr, -1, pc), above(pr, 1, pc), above(pr, -3, pc), above(pr, 3, pc));
            }
        }
        // Mix and write.
        for (uint32_t r = 0; r < rows; ++r) {
            const uint64_t pr = kTaps + r;
            uint8_t* row = in.pixels + uint64_t(band + r) * in.rowBytes;
            for (uint32_t x = 0; x < in.width; ++x) {
                const uint64_t pc = kTaps + x;
                float ch[4];
                for (uint32_t c = 0; c < 4; ++c)
                    ch[c] = values[uint32_t(std::min(planes[planeSize * c + pr * planeWidth + pc], 131071))];
                for (int k = 0; k < 3; ++k) {
                    float v = m[k][0] * ch[0] + m[k][1] * ch[1] + m[k][2] * ch[2] + m[k][3] * ch[3] + m[k][4];
                    if (std::isnan(v)) v = 0.0f;  // huge entries can meet as inf - inf
                    if (sixteen) {
                        uint16_t o = uint16_t(std::clamp(v * 65536.0f, 0.0f, 65535.0f));
                        if (useTable) o = table[o];
                        std::memcpy(row + 6 * uint64_t(x) + 2 * uint64_t(k), &o, 2);
                    } else {
                        uint16_t o = uint16_t(std::clamp(v * 255.0f, 0.0f, 255.0f));
                        if (useTable) o = table[o];
                        row[3 * x + uint32_t(k)] = uint8_t(o);
                    }
                }
            }
        }
    }
}
