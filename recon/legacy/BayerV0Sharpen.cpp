// Green sharpening of the method-0 engine in the square-root domain, in a portable form and vector forms
// that give the same results: a separable 9-tap blur with a ring of rows, a detail gain that grows with
// the local detail above a threshold, and the square back to linear units.

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "recon/legacy/BayerV0Stages.h"
#include "recon/legacy/LegacyCommon.h"

namespace {

using i64 = int64_t;

constexpr int kRing = 9;

uint16_t* row(uint16_t* plane, uint64_t pitch, i64 y) { return planeRow(plane, pitch, uint64_t(y)); }

// sum of tap x sample over the nine taps, shifted by 16 and held at 65535: taps that were rounded up can
// carry a flat 65535 a little beyond it.
uint16_t blurAt(const uint16_t* const samples[kRing], i64 x, const uint16_t taps[5]) {
    uint64_t sum = 0;
    for (int o = -4; o <= 4; ++o) sum += uint64_t(taps[std::abs(o)]) * samples[o + 4][x];
    return uint16_t(std::min<uint64_t>(sum >> 16, 65535));
}

uint16_t rowBlurAt(const uint16_t* s, i64 x, i64 width, const uint16_t taps[5]) {
    uint64_t sum = 0;
    for (int o = -4; o <= 4; ++o) sum += uint64_t(taps[std::abs(o)]) * s[std::clamp<i64>(x + o, 0, width - 1)];
    return uint16_t(std::min<uint64_t>(sum >> 16, 65535));
}

uint16_t sharpenSample(i64 S, i64 blur, const bayerV0SharpenParams_s& p) {
    const i64 d = S - blur;
    const i64 ad = d < 0 ? -d : d;
    const i64 m = std::clamp<i64>(((ad * p.edgeGain) >> 10) - p.threshold, 0, 65535);
    const i64 gain = (((ad * p.intensity) >> 16) * m) >> 16;
    const i64 s = std::clamp<i64>(S + (d > 0 ? gain : d < 0 ? -gain : 0), 0, 65535);
    return uint16_t((s * s) >> 16);
}

// The vector forms of a row's blur and sharpening (null: portable throughout).
struct vectorRows_s {
    i64 (*blurRow)(uint16_t* out, const uint16_t* s, i64 x, i64 W, const bayerV0SharpenParams_s& p);
    i64 (*sharpenRow)(uint16_t* s, const uint16_t* const ring[kRing], i64 W, const bayerV0SharpenParams_s& p);
};

}  // namespace

#define TELMORA_SIMD_TARGET_FILE "recon/legacy/BayerV0SharpenVector.inc"
#include "platform/simd/ForEachTarget.h"

namespace {

int32_t sharpenGreen(bayerV0Context_s* c, const bayerV0SharpenParams_s& p, const vectorRows_s* vector) {
    const i64 W = i64(c->rawWidth), H = i64(c->rawHeight);
    const uint64_t pitch = c->planeRowBytes;
    const uint16_t* root = bayerV0SquareRootTable();
    for (i64 y = 0; y < H; ++y) {
        const uint16_t* g = row(c->green, pitch, y);
        uint16_t* s = row(c->sharpenedGreen, pitch, y);
        for (i64 x = 0; x < W; ++x) s[x] = root[g[x]];
    }
    auto filterRow = [&](i64 y) {
        const uint16_t* s = row(c->sharpenedGreen, pitch, y);
        uint16_t* out = row(c->sharpenScratch, pitch, y % kRing);
        i64 x = 0;
        if (vector) {
            for (; x < std::min<i64>(4, W); ++x) out[x] = rowBlurAt(s, x, W, p.taps);
            x = vector->blurRow(out, s, x, W, p);
        }
        for (; x < W; ++x) out[x] = rowBlurAt(s, x, W, p.taps);
    };
    i64 filtered = -1;
    for (i64 y = 0; y < H; ++y) {
        const i64 need = std::min(y + 4, H - 1);
        while (filtered < need) filterRow(++filtered);
        const uint16_t* ring[kRing];
        for (int o = -4; o <= 4; ++o)
            ring[o + 4] = row(c->sharpenScratch, pitch, std::clamp<i64>(y + o, 0, H - 1) % kRing);
        uint16_t* s = row(c->sharpenedGreen, pitch, y);
        i64 x = 0;
        if (vector) x = vector->sharpenRow(s, ring, W, p);
        for (; x < W; ++x) s[x] = sharpenSample(s[x], blurAt(ring, x, p.taps), p);
    }
    c->sharpenScratch = nullptr;
    return 1;
}

}  // namespace

const uint16_t* bayerV0SquareRootTable() { return legacy::squareRootTable(); }

bayerV0SharpenParams_s bayerV0SharpenParams(float radius, float intensity, float edgeIntensity, float threshold) {
    bayerV0SharpenParams_s p{};
    float t[5];
    bayerV0GaussianKernel(9, t, radius);
    for (int i = 0; i < 5; ++i) p.taps[i] = uint16_t(std::min<i64>(std::lround(double(t[i]) * 65536.0), 65535));
    p.intensity = i64(std::round(double(intensity) * 65535.0));
    p.edgeGain = i64(std::round(double(edgeIntensity) * 1024.0));
    p.threshold = i64(std::round(double(threshold) * 65535.0));
    return p;
}

bool bayerV0SharpenSIMDApplies(const bayerV0SharpenParams_s& p) {
    return p.intensity >= 0 && p.intensity <= 65535 && p.edgeGain >= 0 && p.edgeGain <= 65535 &&
           p.threshold >= -(i64(1) << 24) && p.threshold <= (i64(1) << 24);
}

int32_t bayerV0SharpenGreen(bayerV0Context_s* c, const bayerV0SharpenParams_s& p) { return sharpenGreen(c, p, nullptr); }

int32_t bayerV0SharpenGreenSIMD(bayerV0Context_s* c, const bayerV0SharpenParams_s& p) {
    if (!bayerV0SharpenSIMDApplies(p)) return sharpenGreen(c, p, nullptr);
    const simd::Target target = simd::activeTarget();
    const vectorRows_s vector{TELMORA_SIMD_CHOOSE(target, blurRow), TELMORA_SIMD_CHOOSE(target, sharpenRow)};
    return sharpenGreen(c, p, &vector);
}
