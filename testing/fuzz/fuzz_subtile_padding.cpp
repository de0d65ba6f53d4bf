// Fuzz target of the sub-tile cut of the OpenCL demosaic. The first bytes choose the sensor's size (1 to 40
// on each side), the pattern type, a target rectangle that may lie partly or wholly off the sensor and a
// border; the rest are the 16-bit samples (repeated). A padded bitmap handed out must cover the target on
// whole blocks, and every sample in it must be the sensor sample a whole number of pattern periods away.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "recon/opencl/RawEnvironment.h"

namespace {

#define require(condition)                                                                      \
    do {                                                                                        \
        if (!(condition)) {                                                                     \
            fprintf(stderr, "fuzz_subtile_padding: %s fails (line %d)\n", #condition, __LINE__); \
            abort();                                                                            \
        }                                                                                       \
    } while (0)

struct Bytes {
    const uint8_t* data;
    size_t size, at = 0;
    uint8_t next() { return at < size ? data[at++] : 0; }
    int32_t signedByte() { return int32_t(int8_t(next())); }
};

int32_t inside(int32_t v, int32_t period, int32_t size) {
    while (v < 0) v += period;
    while (v >= size) v -= period;
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes in{data, size};
    const int32_t width = 1 + in.next() % 40, height = 1 + in.next() % 40;
    const int32_t type = in.next() % 32;
    const int32_t row = in.signedByte(), col = in.signedByte();
    const int32_t rows = in.signedByte(), cols = in.signedByte();
    const int32_t border = in.next() % 40;
    std::vector<uint16_t> samples(size_t(width) * size_t(height));
    for (size_t i = 0; i < samples.size(); ++i) {
        const size_t j = in.at + 2 * (i % 64);
        samples[i] = j + 1 < size ? uint16_t(data[j] | (data[j + 1] << 8)) : uint16_t(i * 2654435761u);
    }
    openCLBitmap_s sensor{};
    setBitmap(&sensor, samples.data(), width, height, 1, 2, 100.0f, width * 2);

    const IRect target{row, row + rows, col, col + cols};
    if (isEmptyIRect(target)) return 0;
    const IRect p = paddedSubTileRect(type, target, border);
    require(p.minrow <= target.minrow - border && p.mincol <= target.mincol - border);
    require(p.maxrow >= target.maxrow + border && p.maxcol >= target.maxcol + border);
    const rawSensorKind kind = sensorKindOfBitmapType(type);
    const int32_t block = kind == kXTransSensor ? 48 : 16, extra = kind == kBayerSensor ? 2 * border : 0;
    require((p.maxrow - p.minrow - extra) % block == 0 && (p.maxcol - p.mincol - extra) % block == 0);

    openCLBitmap_s padded{};
    // The refusals print their lines.
    static const bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    const bool made = extractAndPad(&sensor, target, p, type, &padded);
    if (!made) return 0;
    const int32_t pc = kind == kXTransSensor ? 6 : 2, pr = kind == kXTransSensor ? 6 : kind == kEXRCMOSSensor ? 4 : 2;
    require(width >= pc && height >= pr);
    for (int32_t r = 0; r < padded.height; ++r) {
        const uint16_t* line = reinterpret_cast<const uint16_t*>(padded.data + size_t(r) * size_t(padded.rowBytes));
        for (int32_t c = 0; c < padded.width; ++c) {
            const int32_t sr = inside(p.minrow + r, pr, height), sc = inside(p.mincol + c, pc, width);
            require(line[c] == samples[size_t(sr) * size_t(width) + size_t(sc)]);
        }
    }
    freeBitmap(&padded);
    return 0;
}
