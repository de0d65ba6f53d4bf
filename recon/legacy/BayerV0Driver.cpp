// Driver of the method-0 engine: checks, the engine's copy of the region, fixed point, the output table,
// the stages in order, the four writers and the 4:3 / 2:3 aspect resampling.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "core/CObject.h"
#include "platform/sys/System.h"
#include "recon/legacy/BayerReconstructionV0.h"
#include "recon/legacy/BayerV0Stages.h"
#include "recon/legacy/ChromaLimit.h"
#include "recon/legacy/LegacyChecks.h"
#include "recon/legacy/LegacyCommon.h"

namespace {

using i64 = int64_t;

using legacy::buffer_s;
using legacy::get;
using legacy::put;

struct fixedPoint_s {
    i64 M[3][3];  // round(colorMatrix x 65535) >> 2
    i64 bias[3];
    const uint16_t* table;  // 65536 entries; 0..255 for 8-bit output
};

bool checkRecord(const reconstructionDataV0_s& r) {
    if (!legacy::sharedFieldsUsable(r)) return false;
    if (r.NREnabled && !(r.NRRadius > 0)) return false;
    if (r.sharpenEdgesEnabled && !(r.sharpenRadius > 0)) return false;
    return !(r.chromaBlurEnabled && !(r.chromaBlurRadius > 0));
}

void buildOutputTable(const reconstructionDataV0_s& r, bool eightBit, uint16_t* table) {
    const float exponent = 1.0f / r.gamma;
    for (uint32_t i = 0; i < 65536; ++i) {
        const float x = float(i) / 65535.0f;
        const float v = r.boostEnabled ? evaluateOTRCWithGammaV0(&r.otrc, x, r.gamma)
                                       : float(std::pow(double(x), double(exponent)));
        const float q = v * 65535.0f + 0.5f;
        uint32_t e = !(q > 0) ? 0 : q >= 65535.0f ? 65535 : uint32_t(q);
        if (eightBit) e = (e * 255 + 32768) >> 16;
        table[i] = uint16_t(e);
    }
}

// Matrix and table of one pixel (r, g, b full scale); negative results give entry 0, results past the
// table its last entry.
inline void convertPixel(i64 r, i64 g, i64 b, const fixedPoint_s& f, i64 out[3]) {
    const i64 r4 = r >> 2, g4 = g >> 2, b4 = b >> 2;
    for (int i = 0; i < 3; ++i) {
        const i64 v = ((f.M[i][0] * r4) >> 12) + ((f.M[i][1] * g4) >> 12) + ((f.M[i][2] * b4) >> 12) + f.bias[i];
        out[i] = f.table[std::clamp<i64>(v, 0, 65535)];
    }
}

template <typename T>
void writePlain(bayerV0Context_s* c, const uint16_t* green, i64 columns, i64 rows, uint8_t* out,
                uint64_t outRowBytes, i64 planeX, i64 planeY, const fixedPoint_s& f) {
    const uint64_t pitch = c->planeRowBytes;
    for (i64 y = 0; y < rows; ++y) {
        const uint16_t* r = planeRow(c->red, pitch, uint64_t(planeY + y)) + planeX;
        const uint16_t* g = planeRow(const_cast<uint16_t*>(green), pitch, uint64_t(planeY + y)) + planeX;
        const uint16_t* b = planeRow(c->blue, pitch, uint64_t(planeY + y)) + planeX;
        uint8_t* o = out + uint64_t(y) * outRowBytes;
        for (i64 x = 0; x < columns; ++x) {
            i64 v[3];
            convertPixel(r[x], g[x], b[x], f, v);
            for (int ch = 0; ch < 3; ++ch) put<T>(o, size_t(3 * x + ch), uint32_t(v[ch]));
        }
    }
}

template <typename T>
void writeChromaBlur(bayerV0Context_s* c, const uint16_t* green, i64 columns, i64 rows, uint8_t* out,
                     uint64_t outRowBytes, i64 planeX, i64 planeY, const fixedPoint_s& f) {
    const uint64_t pitch = c->planeRowBytes;
    for (i64 y = 0; y < rows; ++y) {
        const i64 py = planeY + y;
        const uint16_t* r = planeRow(c->red, pitch, uint64_t(py)) + planeX;
        const uint16_t* g = planeRow(const_cast<uint16_t*>(green), pitch, uint64_t(py)) + planeX;
        const uint16_t* b = planeRow(c->blue, pitch, uint64_t(py)) + planeX;
        uint8_t* o = out + uint64_t(y) * outRowBytes;
        const uint16_t *own, *other;
        halfSizeRowsFor(c->halfBlurred, c->halfRGBRowBytes, c->halfRows, uint64_t(py), own, other);
        for (i64 x = 0; x < columns; ++x) {
            int32_t u[3];
            upsampleHalfSizeAt(own, other, c->halfColumns, uint64_t(planeX + x), u);
            int32_t rr = r[x], gg = g[x], bb = b[x];
            limitChromaSpread(rr, gg, bb, u);
            i64 v[3];
            convertPixel(rr, gg, bb, f, v);
            for (int ch = 0; ch < 3; ++ch) put<T>(o, size_t(3 * x + ch), uint32_t(v[ch]));
        }
    }
}

}  // namespace

int32_t bayerReconstructionV0(const imageBlockDescriptor_s* descriptor, const reconstructionDataV0_s* record) {
    if (!descriptor || !record) return 0;
    const imageBlockDescriptor_s& d = *descriptor;
    const reconstructionDataV0_s& r = *record;
    legacy::blockTarget_s target{};
    if (!checkRecord(r) || !legacy::checkBlock(d, !(r.xScale == 1.0f && r.yScale == 1.0f), target)) return 0;
    const bool eightBit = d.bitsPerComponent == 8;
    const uint64_t W = uint64_t(d.activeWidth), H = uint64_t(d.activeHeight);

    // The engine's own copy of the region: the stages rewrite it in place.
    uint64_t mosaicBytes;
    if (__builtin_mul_overflow(W * 2, H, &mosaicBytes)) return 0;
    buffer_s mosaic(mosaicBytes);
    buffer_s table(65536 * 2);
    const uint64_t scaledBytes = target.scaled ? uint64_t(target.columns) * uint64_t(target.rows) * (eightBit ? 3 : 6) : 0;
    buffer_s scaled(scaledBytes);
    if (!mosaic.p || !table.p || (target.scaled && !scaled.p)) return 0;
    auto* samples = static_cast<uint16_t*>(mosaic.p);
    for (uint64_t y = 0; y < H; ++y)
        std::memcpy(samples + y * W, reinterpret_cast<const uint8_t*>(d.rawBase) + y * d.rawRowBytes, W * 2);
    CBayerV0Workspace workspace(samples, W, H, r.pattern, r.sharpenEdgesEnabled != 0, r.chromaBlurEnabled != 0);
    bayerV0Context_s* c = workspace.context();
    if (!c) return 0;

    fixedPoint_s f{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) f.M[i][j] = i64(std::round(double(r.colorMatrix[i][j]) * 65535.0)) >> 2;
        f.bias[i] = i64(std::round(double(r.bias[i]) * 65535.0));
    }
    buildOutputTable(r, eightBit, static_cast<uint16_t*>(table.p));
    f.table = static_cast<const uint16_t*>(table.p);

    bayerV0Linearize(c, r.blacks, r.factors);
    if (r.HREnabled) {
        float L[3];
        for (int i = 0; i < 3; ++i) L[i] = (r.clipLevels[i] - r.blacks[i]) * r.factors[i];
        bayerV0HighlightRecovery(c, L);
    }
    if (r.SPEEnabled) bayerV0StuckPixelElimination(c, r.SPENoiseFactor);
    if (r.NREnabled) bayerV0NoiseReduction(c, r.NRRadius, r.NRNoiseFactor);
    if (r.chromaBlurEnabled) {
        bayerV0HalfSizeRGB(c);
        bayerV0ChromaBlur(c, r.chromaBlurRadius);
    }
    bayerV0HalfSizeGreenAndGradient(c, r.gradientFactor);
    bayerV0InterpolatePass1(c, r.redCorrectionGain, r.blueCorrectionGain);
    bayerV0InterpolatePass2(c, r.redCorrectionGain, r.blueCorrectionGain);
    if (r.sharpenEdgesEnabled) {
        const bayerV0SharpenParams_s p =
            bayerV0SharpenParams(r.sharpenRadius, r.sharpenIntensity, r.sharpenEdgeIntensity, r.sharpenThreshold);
        if (sys::cpuFeatures().sse2) bayerV0SharpenGreenSIMD(c, p);
        else bayerV0SharpenGreen(c, p);
    }
    bayerV0FinalPass(c);

    const uint16_t* green = c->sharpenedGreen ? c->sharpenedGreen : c->green;
    uint8_t* out = target.scaled ? static_cast<uint8_t*>(scaled.p) : d.pixels;
    const uint64_t outRowBytes = target.scaled ? uint64_t(target.columns) * (eightBit ? 3 : 6) : d.rowBytes;
    const auto writer = r.chromaBlurEnabled ? (eightBit ? writeChromaBlur<uint8_t> : writeChromaBlur<uint16_t>)
                                            : (eightBit ? writePlain<uint8_t> : writePlain<uint16_t>);
    writer(c, green, target.columns, target.rows, out, outRowBytes, d.x, d.y, f);
    if (target.scaled) {
        const auto resample = eightBit ? legacy::resampleAspectLinear<uint8_t> : legacy::resampleAspectLinear<uint16_t>;
        resample(out, outRowBytes, target.columns, target.rows, d.pixels, d.rowBytes);
    }
    return 1;
}

int32_t bayerReconstructionV0Engine(imageBlockDescriptor_s* descriptor, void* record) {
    return bayerReconstructionV0(descriptor, static_cast<const reconstructionDataV0_s*>(record));
}
