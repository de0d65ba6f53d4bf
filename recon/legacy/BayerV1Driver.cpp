// Driver of the method-1 engine: checks, the fixed-point transform, the linear, output, tone and gamma
// tables, the stages' settings, the tiles on the parallel-for, and the 4:3 / 2:3 aspect resampling.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "core/CTelmoraException.h"
#include "platform/sys/System.h"
#include "recon/legacy/BayerV1Stages.h"
#include "recon/legacy/LegacyChecks.h"
#include "recon/legacy/LegacyCommon.h"

namespace {

using i64 = int64_t;

// Radii below this give Gaussians of no number.
constexpr float kSmallestRadius = 0x1p-100f;

bool checkRecord(const reconstructionDataV1_s& r) {
    if (!legacy::sharedFieldsUsable(r)) return false;
    const float scalars[] = {r.mosaicSmoothingAmount, r.sharpenEdgeMaskSoftness, r.boostTransitionPoint,
                             r.boostTransitionWidth, r.boostLightnessAmount, r.shadowDesaturatePoint,
                             r.shadowDesaturateWidth, r.shadowDesaturateAmount};
    for (float v : scalars)
        if (!legacy::finite(v)) return false;
    if (r.NREnabled && !(r.NRRadius >= kSmallestRadius)) return false;
    if (r.sharpenEdgesEnabled) {
        if (!(r.sharpenRadius >= kSmallestRadius)) return false;
        if (r.sharpenEdgeMaskSoftness > 0 && !(r.sharpenEdgeMaskSoftness >= kSmallestRadius)) return false;
    }
    return !(r.chromaBlurEnabled && (!(r.chromaBlurRadius >= 2 * kSmallestRadius) || r.chromaBlurOutputMode > 1));
}

// The tile count of the parallel-for is a 32-bit count.
bool fitsTileCount(const legacy::blockTarget_s& t) {
    return t.rows <= INT32_MAX && t.columns <= INT32_MAX && ((t.rows + 127) >> 7) * ((t.columns + 255) >> 8) <= INT32_MAX;
}

// int(v x 65535 + 0.5) in single precision, held at 0..65535 (not a number gives 0).
uint16_t q16(float v) {
    const float q = v * 65535.0f + 0.5f;
    return !(q > 0) ? 0 : q >= 65535.0f ? 65535 : uint16_t(q);
}
uint16_t q8(uint32_t q) { return uint16_t((q * 255 + 32768) >> 16); }

void buildToneTables(const reconstructionDataV1_s& r, bool eightBit, bool transform, bayerV1CallTables_s& t) {
    const float g = 1.0f / r.gamma;
    double step = 0;
    for (uint32_t i = 0; i < 65536; ++i, step += 1.0 / 65535.0) {
        const float x = float(step);
        auto power = [&](float v) { return q16(float(std::pow(double(v), double(g)))); };
        uint16_t out;
        if (transform) {
            const float tone = evaluateOTRC(&r.otrc, x);
            t.toneStorage[i] = q16(tone);
            t.gammaStorage[i] = power(x);
            out = r.boostEnabled ? power(tone) : t.gammaStorage[i];
        } else {
            out = r.boostEnabled ? power(evaluateOTRC(&r.otrc, x)) : power(x);
        }
        if (eightBit) out = q8(out);
        t.outputStorage[i] = out;
    }
}

// The ramp (centre, slope, weight) of a point, width and amount; all 0 unless centre and weight are above 0.
void rampOf(float point, float width, float amount, int32_t& centre, int32_t& slope, int32_t& weight) {
    centre = legacy::roundToInt32((double(point) + double(width) * 0.5) * 65536.0);
    slope = std::max(0, legacy::roundToInt32(16384.0 / double(width)));
    weight = legacy::roundToInt32(double(amount) * 65536.0);
    if (centre <= 0 || weight <= 0) centre = slope = weight = 0;
}

void setStageParams(const reconstructionDataV1_s& r, bayerV1StageParams_s& s) {
    s.hrMode = r.HRMode;
    float C[3];
    for (int i = 0; i < 3; ++i) C[i] = (r.clipLevels[i] - r.blacks[i]) * r.factors[i];
    bayerV1HighlightParams_s& h = s.highlight;
    h.clipRed = C[0], h.clipGreen = C[1], h.clipBlue = C[2];
    h.clipMean = (C[0] + C[2]) / 2.0f;
    h.greenLow = 0.8f * C[1], h.blueLow = 0.8f * C[2], h.meanLow = 0.8f * h.clipMean;
    h.inverseRange = 1.0f / (h.clipMean - h.meanLow);
    auto rounded = [](float v) { return legacy::roundHeld(double(std::round(v)), INT64_MIN, INT64_MAX); };
    if (r.HRMode == 0) {
        s.hrThreshold[0] = rounded(0.9f * C[0]), s.hrThreshold[1] = rounded(0.8f * C[1]);
        s.hrThreshold[2] = rounded(0.9f * C[2]);
    } else if (r.HRMode == 1) {
        for (int i = 0; i < 3; ++i) s.hrThreshold[i] = legacy::roundHeld(std::trunc(0.7f * C[i]), INT64_MIN, INT64_MAX);
    } else {
        s.hrThreshold[0] = rounded(0.95f * C[0]), s.hrThreshold[1] = rounded(0.8f * C[1]);
        s.hrThreshold[2] = rounded(0.9f * C[2]);
    }
    const double a = r.mosaicSmoothingAmount;
    s.smoothGreen = i64(std::floor(a * 8192.0 + 0.5));
    s.smoothAxis = i64(std::floor(a * 0.7071067 * 8192.0 + 0.5));
    s.speFactor = i64(std::round(double(r.SPENoiseFactor) * 1024.0));
    s.nrAllSites = r.NRMode != 0;
    s.nrNoiseFactor = r.NRNoiseFactor;
    if (r.NREnabled) {
        float g[5];
        bayerV1GaussianKernel(9, g, r.NRRadius);
        for (int k = 0; k < 9; ++k) s.nrWeight[k] = g[std::abs(k - 4)] * g[std::abs(k - 4)];
    }
    s.blurTaps = 0;
    if (r.chromaBlurEnabled) {
        const float sigma = r.chromaBlurRadius / 2.0f;
        const uint32_t n = bayerV1ChromaBlurSize(sigma);
        float k[5];
        bayerV1GaussianKernel(n, k, sigma);
        for (uint32_t i = 0; i <= (n - 1) / 2; ++i) s.blurTap[i] = uint32_t(legacy::roundHeld(double(k[i]) * 65536.0, 0, 65536));
        // A centre tap that rounds to one: the blur is the identity.
        if (s.blurTap[0] < 65536) s.blurTaps = n;
    }
    s.gradientScale = r.gradientFactor / 65536.0f;
    s.gain[0] = i64(std::round(double(r.redCorrectionGain) * 65535.0));
    s.gain[1] = 0;
    s.gain[2] = i64(std::round(double(r.blueCorrectionGain) * 65535.0));
    s.voteRule = !r.directionVoteEnabled ? 0 : r.directionVoteMode == 0 ? 1 : r.directionVoteMode == 1 ? 2 : 0;
    bayerV1SharpenParams_s& p = s.sharpen;
    p = bayerV1SharpenParams_s{};
    bayerV1GainMantissa(r.sharpenIntensity, p.m0, p.s0);
    bayerV1GainMantissa(r.sharpenEdgeIntensity, p.m1, p.s1);
    p.t = legacy::roundToInt32(double(std::round(r.sharpenThreshold * 65535.0f)));
    s.twoPassSharpening = r.sharpenEdgeMaskSoftness > 0;
}

const float* intToFloatTable() {
    static const float* table = [] {
        static float t[65536];
        for (uint32_t i = 0; i < 65536; ++i) t[i] = float(i);
        return t;
    }();
    return table;
}

// Output pixels of the 16-bit resampling: h0, h1, h2 of four input pixels (with two before and two after).
void horizontal16(const uint8_t* row, i64 inColumns, i64 outColumns, int32_t* out) {
    auto p = [&](i64 x, int ch) {
        return int32_t(legacy::get<uint16_t>(row, size_t(std::clamp<i64>(x, 0, inColumns - 1) * 3 + ch)));
    };
    for (i64 j = 0; j < outColumns / 3; ++j)
        for (int ch = 0; ch < 3; ++ch) {
            const i64 x = 4 * j;
            const int32_t pm2 = p(x - 2, ch), pm1 = p(x - 1, ch), p0 = p(x, ch), p1 = p(x + 1, ch);
            const int32_t p2 = p(x + 2, ch), p3 = p(x + 3, ch), p4 = p(x + 4, ch), p5 = p(x + 5, ch);
            int32_t* o = out + (3 * j) * 3 + ch;
            o[0] = 92 * p0 + 38 * p1 - 8 * p2 + 9 * pm1 - 3 * pm2;
            o[3] = 70 * (p1 + p2) - 6 * (p0 + p3);
            o[6] = 92 * p3 + 38 * p2 - 8 * p1 + 9 * p4 - 3 * p5;
        }
}

// Two input rows give three output rows from six rows of horizontal results.
void resample16(const uint8_t* src, uint64_t srcRowBytes, i64 columns, i64 rows, uint8_t* dst, uint64_t dstRowBytes,
                i64 outColumns, i64 outRows) {
    const size_t samples = size_t(outColumns) * 3;
    std::vector<int32_t> h(samples * 6);
    for (i64 k = 0; 3 * k < outRows; ++k) {
        const i64 r = 2 * k;
        for (int i = 0; i < 6; ++i) {
            const i64 y = std::clamp<i64>(r - 2 + i, 0, rows - 1);
            horizontal16(src + uint64_t(y) * srcRowBytes, columns, outColumns, h.data() + size_t(i) * samples);
        }
        const int32_t *a = &h[0], *b = &h[samples], *c = &h[2 * samples], *d = &h[3 * samples];
        const int32_t *e = &h[4 * samples], *f = &h[5 * samples];
        uint8_t* o0 = dst + uint64_t(3 * k) * dstRowBytes;
        uint8_t* o1 = o0 + dstRowBytes;
        uint8_t* o2 = o1 + dstRowBytes;
        auto held = [](int32_t v) { return uint32_t(std::clamp(v >> 14, 0, 65535)); };
        for (size_t i = 0; i < samples; ++i) {
            legacy::put<uint16_t>(o0, i, held(18 * b[i] - a[i] + 120 * c[i] - 9 * d[i]));
            legacy::put<uint16_t>(o1, i, held(72 * (c[i] + d[i]) - 8 * (b[i] + e[i])));
            legacy::put<uint16_t>(o2, i, held(120 * d[i] - 9 * c[i] + 18 * e[i] - f[i]));
        }
    }
}

}  // namespace

void bayerV1SetTransformParams(bayerV1TransformParams_s* p, const float colorMatrix[3][4], const float bias[3],
                               bool boostEnabled, uint32_t boostKind, float boostPoint, float boostWidth,
                               float boostAmount, float shadowPoint, float shadowWidth, float shadowAmount) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) p->matrix[3 * j + i] = legacy::roundToInt32(double(colorMatrix[i][j]) * 65535.0) >> 2;
        p->bias[i] = legacy::roundToInt32(double(bias[i]) * 65535.0);
    }
    rampOf(shadowPoint, shadowWidth, shadowAmount, p->shadowCentre, p->shadowSlope, p->shadowWeight);
    rampOf(boostPoint, boostWidth, boostAmount, p->boostCentre, p->boostSlope, p->boostWeight);
    if (!boostEnabled || boostKind == 0) p->boostCentre = p->boostSlope = p->boostWeight = 0;
    p->needsTransform = (p->shadowCentre > 0 && p->shadowWeight > 0) || (p->boostCentre != 0 && p->boostWeight != 0);
}

CBayerV1Call::CBayerV1Call(const imageBlockDescriptor_s* descriptor, const reconstructionDataV1_s* record)
    : mDescriptor(descriptor) {
    if (!descriptor || !record || !checkRecord(*record)) return;
    const imageBlockDescriptor_s& d = *descriptor;
    const reconstructionDataV1_s& r = *record;
    legacy::blockTarget_s target{};
    if (!legacy::checkBlock(d, !(r.xScale == 1.0f && r.yScale == 1.0f), target) || !fitsTileCount(target)) return;
    const bool eightBit = d.bitsPerComponent == 8;
    bayerV1Context_s& c = mContext;
    bayerV1TransformParams_s& p = c.transformParams;
    bayerV1SetTransformParams(&p, r.colorMatrix, r.bias, r.boostEnabled != 0, r.boostKind, r.boostTransitionPoint,
                              r.boostTransitionWidth, r.boostLightnessAmount, r.shadowDesaturatePoint,
                              r.shadowDesaturateWidth, r.shadowDesaturateAmount);
    p.writeRows = bayerV1ChooseWriter(p.needsTransform != 0, r.chromaBlurEnabled ? int(r.chromaBlurOutputMode) : -1,
                                      d.bitsPerComponent);
    if (!p.writeRows) return;

    mTables.reset(new (std::nothrow) bayerV1CallTables_s);
    if (!mTables) return;
    mScaled = target.scaled;
    if (mScaled) {
        const uint64_t rowBytes = (uint64_t(target.columns) * (eightBit ? 3 : 6) + 15) & ~uint64_t(15);
        uint64_t bytes;
        if (__builtin_mul_overflow(rowBytes, uint64_t(target.rows), &bytes) || bytes > SIZE_MAX - 16) return;
        mIntermediate = checkedMalloc(size_t(bytes) + 16);
        if (!mIntermediate) return;
        c.outBuffer = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(mIntermediate) + 15) & ~uintptr_t(15));
        c.outRowBytes = rowBytes;
    } else {
        c.outBuffer = d.pixels;
        c.outRowBytes = d.rowBytes;
    }
    c.outWidth = uint64_t(target.columns);
    c.outHeight = uint64_t(target.rows);
    c.hasSSE2 = sys::cpuFeatures().sse2;
    c.rawWidth = uint64_t(d.activeWidth);
    c.rawHeight = uint64_t(d.activeHeight);
    c.rawBase = d.rawBase;
    c.rawRowBytes = d.rawRowBytes;
    c.originX = uint64_t(d.x);
    c.originY = uint64_t(d.y);
    c.record = record;
    c.bitsPerSample = d.bitsPerComponent;
    c.cfaPattern = ((r.pattern & 0x0F0F0F0Fu) << 4) | ((r.pattern >> 4) & 0x0F0F0F0Fu);
    c.transform = &p;
    std::copy_n(r.factors, 3, c.factors);
    c.intToFloat = intToFloatTable();
    c.sqrtTable = r.sharpenEdgesEnabled ? legacy::squareRootTable() : nullptr;
    c.callTables = mTables.get();
    setStageParams(r, c.stages);

    bayerV1CallTables_s& t = *mTables;
    const uint32_t low = c.cfaPattern & 0xFF;
    const int cmax = int(std::max({low & 3, (low >> 2) & 3, (low >> 4) & 3, (low >> 6) & 3}));
    legacy::buildLinearTables(r.blacks, r.factors, cmax, t.linearStorage, t.linearTable);
    buildToneTables(r, eightBit, p.needsTransform != 0, t);
    p.outputTable = t.outputStorage;
    p.toneTable = t.toneStorage;
    p.gammaTable = t.gammaStorage;

    c.scratchBytes = 4 * kBayerV1PlaneBytes;
    if (r.sharpenEdgesEnabled) c.scratchBytes += c.stages.twoPassSharpening ? 5760 : 1152;
    if (r.chromaBlurEnabled) c.scratchBytes += kBayerV1HalfRows * kBayerV1HalfRGBRowBytes;
    mReady = true;
}

CBayerV1Call::~CBayerV1Call() { checkedFree(mIntermediate); }

void CBayerV1Call::finish() {
    if (!mReady || !mScaled) return;
    const imageBlockDescriptor_s& d = *mDescriptor;
    const bayerV1Context_s& c = mContext;
    if (c.bitsPerSample == 8)
        legacy::resampleAspectLinear<uint8_t>(c.outBuffer, c.outRowBytes, i64(c.outWidth), i64(c.outHeight), d.pixels,
                                              d.rowBytes);
    else
        resample16(c.outBuffer, c.outRowBytes, i64(c.outWidth), i64(c.outHeight), d.pixels, d.rowBytes, d.width, d.height);
}

int32_t bayerReconstructionV1(const imageBlockDescriptor_s* descriptor, const reconstructionDataV1_s* record) {
    CBayerV1Call call(descriptor, record);
    bayerV1Context_s* c = call.context();
    if (!c) return 0;
    const uint64_t count = ((c->outHeight + 127) >> 7) * ((c->outWidth + 255) >> 8);
    try {
        parallelFor(bayerV1ReconstructTile, int32_t(count), c, bayerV1CreateTileContext, bayerV1DestroyTileContext);
    } catch (CTelmoraException* e) {
        delete e;
        return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
    if (c->failed.load()) return 0;
    call.finish();
    return 1;
}

int32_t bayerReconstructionV1Engine(imageBlockDescriptor_s* descriptor, void* record) {
    return bayerReconstructionV1(descriptor, static_cast<const reconstructionDataV1_s*>(record));
}
