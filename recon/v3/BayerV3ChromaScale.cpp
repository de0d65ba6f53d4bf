// Chroma scaling: every pixel takes the colour of the chroma-blurred half-size image, scaled to keep its own
// luma; methods 1 and 2 correct the scale where the blurred colour is saturated and well above the noise, so
// detail carried by one or two channels survives.
//
// The table division limits its index to the table (0..65999) and every product is 64-bit, so weights
// outside 0..1 or large detail factors cannot read past the table or wrap.
//
// The vector row kernel (SSE2) upsamples, forms the lumas and the low-saturation test and applies the
// factors of eight pixels at once; the factors come from the same division, the corrected ones and those of
// 16 or more from the portable rule.

#include <algorithm>

#include "recon/v3/BayerV3Context.h"

namespace {

constexpr int64_t kLargestDividend = int64_t(1) << 40;

struct scaleRow_s {
    uint64_t sourceRow;  // mosaic row of the pixels
    uint16_t* red;
    uint16_t* green;
    uint16_t* blue;
    const uint16_t* half;      // half-size row of the pixels
    const uint16_t* halfNear;  // the neighbour half-size row (or the same row at the block's edges)
};

class CChromaScale {
public:
    CChromaScale(const bayerV3Context_s* c, const bayerV3Workspace_s* w) : mContext(c), mWorkspace(w) {
        mLastColumn = (w->sourceWidth & ~uint64_t(1)) - 1;
        mLastRow = (w->sourceHeight & ~uint64_t(1)) - 1;
    }

    // The row's planes and half-size rows; clampRows replaces a neighbour half row outside the block.
    scaleRow_s row(uint64_t y, bool clampRows) const {
        const bayerV3Workspace_s* w = mWorkspace;
        const uint64_t sourceRow = w->chromaScaleStageRow + y;
        const uint64_t halfStride = w->chromaScaleStageHalfImageRowBytes / sizeof(uint16_t);
        const int64_t i = int64_t(sourceRow >> 1) - int64_t(w->chromaScaleStageRow >> 1);
        int64_t iNear = (sourceRow & 1) ? i + 1 : i - 1;
        if (clampRows && (sourceRow == 0 || sourceRow == mLastRow)) iNear = i;
        const uint64_t rowBytes = w->chromaScaleStagePlaneRowBytes;
        return {sourceRow,
                planeAt(w->chromaScaleStageRed, rowBytes, y, 0),
                planeAt(w->chromaScaleStageGreen, rowBytes, y, 0),
                planeAt(w->chromaScaleStageBlue, rowBytes, y, 0),
                w->chromaScaleStageHalfImage + i * int64_t(halfStride),
                w->chromaScaleStageHalfImage + iNear * int64_t(halfStride)};
    }

    // Pixel x of a row (rectangle coordinates); clampColumns as clampRows for the columns.
    void pixel(const scaleRow_s& r, uint64_t x, bool clampColumns) const {
        const bayerV3Context_s* c = mContext;
        const uint64_t sourceColumn = mWorkspace->chromaScaleStageColumn + x;
        const int64_t j = int64_t(sourceColumn >> 1) - int64_t(mWorkspace->chromaScaleStageColumn >> 1);
        int64_t jNear = (sourceColumn & 1) ? j + 1 : j - 1;
        if (clampColumns && (sourceColumn == 0 || sourceColumn == mLastColumn)) jNear = j;
        int64_t up[3];
        for (int k = 0; k < 3; ++k) {
            const int64_t a = r.half[3 * j + k], b = r.halfNear[3 * j + k];
            const int64_t d = r.half[3 * jNear + k], e = r.halfNear[3 * jNear + k];
            up[k] = c->chromaScaleHard ? (729 * a + 135 * b + 135 * d + 25 * e + 512) >> 10
                                       : (9 * a + 3 * b + 3 * d + e + 8) >> 4;
        }
        const int64_t own[3] = {r.red[x], r.green[x], r.blue[x]};
        const int64_t f = std::clamp<int64_t>(factor(own, up), -kLargestDividend, kLargestDividend);
        uint16_t* out[3] = {r.red + x, r.green + x, r.blue + x};
        for (int k = 0; k < 3; ++k) *out[k] = uint16_t(std::clamp<int64_t>((up[k] * f + 2048) >> 12, 0, 65535));
    }

    const bayerV3Context_s* context() const { return mContext; }

    int64_t divide(int64_t x, int64_t n) const {
        return bayerV3ChromaScaleDivide(x, n, mContext->chromaScaleReciprocalTable, mContext->chromaScaleShiftTable);
    }

    // The scale factor (4.12) of a pixel with its own values and the upsampled blurred colour.
    int64_t factor(const int64_t own[3], const int64_t up[3]) const {
        const bayerV3Context_s* c = mContext;
        const int64_t Y = (1229 * own[0] + 2417 * own[1] + 450 * own[2] + 2048) >> 12;
        const int64_t Yup = (1229 * up[0] + 2417 * up[1] + 450 * up[2] + 2048) >> 12;
        const int64_t base = divide(Y, Yup);
        if (c->chromaScaleMethod < 1) return base;
        const uint16_t* sqrt = c->chromaScaleSqrtTable;
        const int64_t s[3] = {sqrt[up[0]], sqrt[up[1]], sqrt[up[2]]};
        const int64_t mx = std::max({s[0], s[1], s[2]}), mn = std::min({s[0], s[1], s[2]});
        const int64_t Q = mx - mn;
        if (2 * Q <= mn) return base;
        int64_t w, ownValue, upValue;
        if (c->chromaScaleMethod == 1) {
            const int k = s[2] == mx ? 0 : 1;  // the detail channel: red when blue is the largest, else green
            const int64_t X = up[k];
            if (X < c->chromaScaleLow[k]) return base;
            w = X >= c->chromaScaleHigh[k] ? 65536
                                           : ((X - c->chromaScaleLow[k]) * c->chromaScaleSlope[k]) >> c->chromaScaleShift[k];
            ownValue = own[k];
            upValue = X;
        } else {
            // The pair other than the largest, its designated channel first, and which one decides on ties.
            const int largest = s[0] == mx ? 0 : s[1] == mx ? 1 : 2;
            static constexpr int kDesignated[3] = {1, 2, 0}, kOther[3] = {2, 0, 1}, kTieWinner[3] = {1, 0, 1};
            const int D = kDesignated[largest], O = kOther[largest];
            const int64_t mid = s[0] + s[1] + s[2] - mx - mn;
            const uint32_t shift = c->chromaScaleShiftTable[Q];
            auto h = [&](int64_t v) {
                return ((int64_t(c->chromaScaleReciprocalTable[Q]) >> (shift + 2)) * v) >> (17 - shift);
            };
            const int64_t t = s[D] < s[O] ? h(mx - mid) : 8192 + h(mid - mn);
            ownValue = (t * own[D] + (16384 - t) * own[O]) >> 14;
            upValue = (t * up[D] + (16384 - t) * up[O]) >> 14;
            if (up[D] < c->chromaScaleLow[D] && up[O] < c->chromaScaleLow[O]) return base;
            // The weight comes from the larger upsampled value of the pair; below its own low threshold the
            // pixel keeps the plain factor, as method 1 does.
            const int decider = up[D] > up[O] ? D : up[O] > up[D] ? O : kTieWinner[largest];
            if (up[decider] < c->chromaScaleLow[decider]) return base;
            w = 65536;
        }
        int64_t w1 = ownValue < 256 ? (w * ownValue) >> 8 : w;
        if (2 * Q - mn < (mx >> 1)) w1 = (((((2 * Q - mn) * 2048) / mx) * w1) + 512) >> 10;
        const int64_t w2 = (w1 * c->chromaScaleDetailGain + 32768) >> 16;
        const int64_t tUp = (((upValue - Yup) * w2 + 2048) >> 12) + Yup;
        const int64_t tOwn = (((ownValue - Y) * w2 + 2048) >> 12) + Y;
        int64_t f = divide(tOwn, tUp);
        if (f == base) return f;
        int64_t b = base;
        if (base >= 66000)
            while (b > 65999) b = (b + 1) >> 1, f = (f + 1) >> 1;
        const int64_t rel = std::clamp<int64_t>(divide(f, b) - 4096, -int64_t(c->chromaScaleDetailLimit),
                                                int64_t(c->chromaScaleDetailLimit));
        return ((4096 + rel) * base + 2048) >> 12;
    }

private:
    const bayerV3Context_s* mContext;
    const bayerV3Workspace_s* mWorkspace;
    uint64_t mLastColumn, mLastRow;
};

}  // namespace

#define TELMORA_SIMD_TARGET_FILE "recon/v3/BayerV3ChromaScaleVector.inc"
#include "platform/simd/ForEachTarget.h"

int64_t bayerV3ChromaScaleDivide(int64_t x, int64_t n, const uint32_t* reciprocalTable, const uint8_t* shiftTable) {
    n = std::clamp<int64_t>(n, 0, 65999);
    x = std::clamp(x, -kLargestDividend, kLargestDividend);
    const uint32_t s = shiftTable[n];
    const int64_t half = s ? int64_t(1) << (s - 1) : 0;
    const int64_t scale = (half + int64_t(reciprocalTable[n])) >> s;
    return (scale * x + (524288 >> s)) >> (20 - s);
}

void bayerV3ChromaScaleRows(const bayerV3Context_s* c, bayerV3Workspace_s* w) {
    const CChromaScale scale(c, w);
    for (uint64_t y = 0; y < w->chromaScaleStageHeight; ++y) {
        if (w->chromaScaleStageRowFlags && !w->chromaScaleStageRowFlags[y]) continue;
        const scaleRow_s r = scale.row(y, false);
        for (uint64_t x = 0; x < w->chromaScaleStageWidth; ++x) scale.pixel(r, x, false);
    }
}

void bayerV3ChromaScaleRowsSIMD(const bayerV3Context_s* c, bayerV3Workspace_s* w) {
    // A row list, or a rectangle from an odd column, goes to the portable kernel.
    if (w->chromaScaleStageRowFlags || (w->chromaScaleStageColumn & 1)) {
        bayerV3ChromaScaleRows(c, w);
        return;
    }
    const auto groups = TELMORA_SIMD_CHOOSE(c->target, groups);
    const CChromaScale scale(c, w);
    for (uint64_t y = 0; y < w->chromaScaleStageHeight; ++y) {
        const scaleRow_s r = scale.row(y, false);
        for (uint64_t x = groups(scale, r, w->chromaScaleStageWidth); x < w->chromaScaleStageWidth; ++x)
            scale.pixel(r, x, false);
    }
}

void bayerV3ChromaScale(const bayerV3Context_s* c, bayerV3Workspace_s* w) {
    const uint64_t width = w->chromaScaleStageWidth, height = w->chromaScaleStageHeight;
    if (width == 0 || height == 0) return;
    const uint64_t column = w->chromaScaleStageColumn, row = w->chromaScaleStageRow;
    const uint64_t lastColumn = (w->sourceWidth & ~uint64_t(1)) - 1, lastRow = (w->sourceHeight & ~uint64_t(1)) - 1;
    // The parts at the mosaic block's edges, with their missing neighbours replaced.
    const uint64_t left = column == 0 ? std::min<uint64_t>(2, width) : (column & 1);
    const uint64_t right = column + width - 1 == lastColumn && width > left ? 1 : 0;
    const uint64_t top = row == 0 ? 1 : 0;
    const uint64_t bottom = row + height - 1 == lastRow && height > top ? 1 : 0;
    const CChromaScale scale(c, w);
    for (uint64_t y = 0; y < height; ++y) {
        const bool edgeRow = y < top || y + bottom >= height;
        const scaleRow_s r = scale.row(y, true);
        for (uint64_t x = 0; x < width; ++x)
            if (edgeRow || x < left || x + right >= width) scale.pixel(r, x, true);
    }
    if (left + right >= width || top + bottom >= height) return;
    // The rest through the row kernel, on the inner rectangle.
    const bayerV3Workspace_s saved = *w;
    const uint64_t rowBytes = w->chromaScaleStagePlaneRowBytes;
    w->chromaScaleStageWidth = width - left - right;
    w->chromaScaleStageHeight = height - top - bottom;
    w->chromaScaleStageColumn = column + left;
    w->chromaScaleStageRow = row + top;
    w->chromaScaleStageRed = planeAt(w->chromaScaleStageRed, rowBytes, top, left);
    w->chromaScaleStageGreen = planeAt(w->chromaScaleStageGreen, rowBytes, top, left);
    w->chromaScaleStageBlue = planeAt(w->chromaScaleStageBlue, rowBytes, top, left);
    w->chromaScaleStageHalfImage = planeAt(w->chromaScaleStageHalfImage, w->chromaScaleStageHalfImageRowBytes,
                                           ((row + top) >> 1) - (row >> 1), 3 * (((column + left) >> 1) - (column >> 1)));
    c->chromaScaleRowKernel(c, w);
    *w = saved;
}
