// Black despeckle: photosites far below black, or off their dark neighbourhood by more than the dark noise,
// take the mean of their eight same-colour neighbours; the extension lifts dark photosites of a nearly
// neutral neighbourhood halfway towards black plus noise.
//
// The vector form (SSE2) sums eight columns at once and finishes only the lanes that change with the
// portable rule, so both forms give the same bytes.
//
// Both passes read the rows they decide on from copies taken before the rows are written, so input and
// output may be one plane. The fade's product is 64-bit: a hot photosite in a dark area keeps its sign.

#include <algorithm>
#include <cstring>

#include "platform/simd/Simd.h"

#include "recon/v3/BayerV3Context.h"

namespace {

// Copies of five consecutive rows of a plane, taken before any of them is written.
class CRowWindow {
public:
    CRowWindow(uint16_t* scratch, uint64_t scratchRowBytes, const uint16_t* plane, uint64_t rowBytes, uint64_t width)
        : mScratch(scratch), mScratchRowBytes(scratchRowBytes), mPlane(plane), mRowBytes(rowBytes), mWidth(width) {}
    void load(uint64_t y) {
        std::memcpy(slot(y), planeAt(mPlane, mRowBytes, y, 0), size_t(mWidth) * sizeof(uint16_t));
    }
    const uint16_t* row(uint64_t y) const { return slot(y); }

private:
    uint16_t* slot(uint64_t y) const { return planeAt(mScratch, mScratchRowBytes, y % 5, 0); }
    uint16_t* mScratch;
    uint64_t mScratchRowBytes;
    const uint16_t* mPlane;
    uint64_t mRowBytes;
    uint64_t mWidth;
};

inline int64_t despeckleValue(const bayerV3Context_s* c, int64_t centre, int64_t sum) {
    const int64_t m = (sum + 4) >> 3;
    if (centre < c->despeckleDarkLevel) return m;
    if (sum >= c->despeckleSumLimit) return centre;
    const int64_t limit = c->despeckleNoiseLimit;
    int64_t v = (centre > m + limit || centre < m - limit) ? m : centre;
    if (m > c->despeckleFadeLevel)
        v += ((centre - v) * ((m - c->despeckleFadeLevel) * int64_t(c->despeckleFadeSlope)) + 32768) >> 16;
    return std::clamp<int64_t>(v, 0, 65535);
}

}  // namespace

namespace {

// Sums the same-colour neighbours of the columns [from, to) of row y and writes the despeckled values.
using despeckleRowFunction = void (*)(const bayerV3Context_s* c, const uint16_t* up, const uint16_t* row,
                                      const uint16_t* down, uint16_t* o, uint64_t from, uint64_t to);

void despeckleRow(const bayerV3Context_s* c, const uint16_t* up, const uint16_t* row, const uint16_t* down, uint16_t* o,
                  uint64_t from, uint64_t to) {
    for (uint64_t x = from; x < to; ++x) {
        const int64_t sum = int64_t(up[x - 2]) + up[x] + up[x + 2] + row[x - 2] + row[x + 2] + down[x - 2] +
                            down[x] + down[x + 2];
        o[x] = uint16_t(despeckleValue(c, row[x], sum));
    }
}


void blackDespeckle(const bayerV3Context_s* c, bayerV3Workspace_s* w, despeckleRowFunction rowFunction) {
    const uint64_t width = w->despeckleStageWidth, height = w->despeckleStageHeight;
    if (width == 0 || height == 0) return;
    CRowWindow window(w->despeckleScratch, w->planeRowBytes, w->despeckleStageInput, w->despeckleStageInputRowBytes,
                      width);
    auto out = [&](uint64_t y) { return planeAt(w->despeckleStageOutput, w->despeckleStageOutputRowBytes, y, 0); };
    const size_t rowBytes = size_t(width) * sizeof(uint16_t);
    for (uint64_t y = 0; y < height; ++y) {
        if (y == 0)
            for (uint64_t k = 0; k < 5 && k < height; ++k) window.load(k);
        else if (y >= 3 && y + 2 < height)
            window.load(y + 2);
        const uint16_t* row = window.row(y);
        uint16_t* o = out(y);
        std::memmove(o, row, rowBytes);
        if (width < 5 || height < 5 || y < 2 || y + 2 >= height) continue;
        rowFunction(c, window.row(y - 2), row, window.row(y + 2), o, 2, width - 2);
    }
}

}  // namespace

#define TELMORA_SIMD_TARGET_FILE "recon/v3/BayerV3DespeckleVector.inc"
#include "platform/simd/ForEachTarget.h"

void bayerV3BlackDespeckle(const bayerV3Context_s* c, bayerV3Workspace_s* w) { blackDespeckle(c, w, despeckleRow); }

void bayerV3BlackDespeckleSIMD(const bayerV3Context_s* c, bayerV3Workspace_s* w) {
    blackDespeckle(c, w, TELMORA_SIMD_CHOOSE(c->target, despeckleRow));
}

void bayerV3BlackDespeckleExtended(const bayerV3Context_s* c, bayerV3Workspace_s* w) {
    c->despeckleInner(c, w);
    const uint64_t width = w->despeckleStageWidth, height = w->despeckleStageHeight;
    if (width < 5 || height < 5) return;
    uint16_t* plane = w->despeckleStageOutput;
    const uint64_t planeRowBytes = w->despeckleStageOutputRowBytes;
    CRowWindow window(w->despeckleScratch, w->planeRowBytes, plane, planeRowBytes, width);
    for (uint64_t k = 0; k < 5; ++k) window.load(k);
    const int64_t E = c->despeckleExtendLevel;
    // Slot order R, Gb, Gr, B; per site code (0 green of a blue row, 1 blue, 2 red, 3 green of a red row) the
    // averages own (A), horizontal (H), vertical (V) and diagonal (D) in slot order.
    enum { kA, kH, kV, kD };
    static constexpr uint8_t kSlots[4][4] = {{kH, kA, kD, kV}, {kD, kV, kH, kA}, {kA, kH, kV, kD}, {kV, kD, kA, kH}};
    for (uint64_t y = 2; y + 2 < height; ++y) {
        if (y >= 3) window.load(y + 2);
        const uint16_t* r[5];
        for (int k = 0; k < 5; ++k) r[k] = window.row(y - 2 + uint64_t(k));
        uint16_t* o = planeAt(plane, planeRowBytes, y, 0);
        const uint32_t rowCode = 2 * (c->despeckleExtendRowPhase ^ uint32_t(y & 1));
        for (uint64_t x = 2; x + 2 < width; ++x) {
            const int64_t centre = r[2][x];
            if (centre >= E) continue;
            int64_t v[4];
            v[kA] = (4 * centre + 2 * (int64_t(r[2][x - 2]) + r[2][x + 2] + r[0][x] + r[4][x]) +
                     (int64_t(r[0][x - 2]) + r[0][x + 2] + r[4][x - 2] + r[4][x + 2]) + 8) >> 4;
            v[kH] = (2 * (int64_t(r[2][x - 1]) + r[2][x + 1]) + r[0][x - 1] + r[0][x + 1] + r[4][x - 1] + r[4][x + 1] +
                     4) >> 3;
            v[kV] = (2 * (int64_t(r[1][x]) + r[3][x]) + r[1][x - 2] + r[1][x + 2] + r[3][x - 2] + r[3][x + 2] + 4) >> 3;
            v[kD] = (int64_t(r[1][x - 1]) + r[1][x + 1] + r[3][x - 1] + r[3][x + 1] + 2) >> 2;
            const uint32_t code = rowCode + (c->despeckleExtendColumnPhase ^ uint32_t(x & 1));
            int64_t s[4];
            for (int k = 0; k < 4; ++k)
                s[k] = ((v[kSlots[code][k]] - c->despeckleExtendBlacks[k]) * int64_t(c->despeckleExtendGains[k]) +
                        2048) >> 12;
            const int64_t green = (s[1] + s[2] + 1) >> 1;
            const int64_t range = std::max({s[0], green, s[3]}) - std::min({s[0], green, s[3]});
            const int64_t level = (s[0] + s[1] + s[2] + s[3] + 2) >> 4;
            if (range < level) o[x] = uint16_t(std::clamp<int64_t>(E - ((E + 1 - centre) >> 1), 0, 65535));
        }
    }
}
