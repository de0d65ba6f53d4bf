// Fuzz target of the Super CCD engines: the version-1 engine over 64 x 64 mosaics of both layout codes,
// the version-2 engine whole and up to any stage, and both resamplers. The
// input's head chooses the part, the active area and block geometry (or the resampling sizes), the
// processor count and the last stage to run; then come the record as raw bytes (any floats and codes,
// flags made bools; one head bit makes it pass the engine's checks) and the sensor samples (repeated to
// fill the area). Every buffer is exactly as large as its geometry says, so any read or write beyond it is
// a finding.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/ParallelFor.h"
#include "recon/superccd/SuperCCDReconstructionV1.h"
#include "recon/superccd/SuperCCDReconstructionV2.h"
#include "recon/superccd/SuperCCDResample.h"
#include "recon/superccd/SuperCCDV2Context.h"
#include "testing/fuzz/OneInputIn.h"

namespace {

struct reader_s {
    const uint8_t* data;
    size_t size, at = 0;
    uint8_t u8() { return at < size ? data[at++] : 0; }
    void bytes(void* out, size_t n) {
        std::memset(out, 0, n);
        const size_t k = at < size ? std::min(n, size - at) : 0;
        if (k) std::memcpy(out, data + at, k);
        at += k;
    }
    std::vector<uint16_t> samples(size_t count) {
        std::vector<uint16_t> v(count);
        const size_t available = at < size ? (size - at) / 2 : 0;
        for (size_t i = 0; i < count; ++i) {
            if (available == 0) {
                v[i] = uint16_t(i * 2654435761u >> 16);
            } else {
                const size_t k = at + 2 * (i % available);
                v[i] = uint16_t(data[k] | data[k + 1] << 8);
            }
        }
        return v;
    }
};

long gCPUs = 1;

void makeBools(reconstructionDataV2_s& r) {
    bool* flags[] = {&r.despeckleBlackNoiseEnabled, &r.blackLevelExtendEnabled, &r.greenSplitEnabled,
                     &r.unknownDNGCamera, &r.HREnabled, &r.SPEEnabled, &r.SPERobust, &r.NREnabled,
                     &r.CACorrectionEnabled, &r.vignetteCorrectionEnabled, &r.halfSizeHack, &r.chromaBlurEnabled,
                     &r.noAntiAliasingFilter, &r.powerBlurThreePass, &r.gradientProcessing,
                     &r.verticalCorrelationEnabled, &r.horizontalCorrelationEnabled, &r.diagonalCorrelationEnabled,
                     &r.correlationHack, &r.greenDespeckleEnabled, &r.sharpenEdgesEnabled,
                     &r.redBlueNoiseReductionEnabled, &r.redBlueHack, &r.chromaScaleHard, &r.boostEnabled,
                     &r.cameraV2PlusHighlightNoiseCharacterized, &r.cameraV2PlusByTable, &r.otrc.disabled};
    for (bool* f : flags) {
        uint8_t byte;
        std::memcpy(&byte, f, 1);
        *f = (byte & 1) != 0;
    }
}

void readAll(const std::vector<uint8_t>& bytes) {
    volatile uint8_t sink = 0;
    for (uint8_t b : bytes) sink = sink ^ b;
}

// The version-2 engine over an area of up to 128 x 108 samples for one input in 4, else up to 68 x 52,
// which costs a third as much on average.
void engine(reader_s& in, uint8_t head) {
    const bool large = fuzz_share::oneInputIn(4, in.data, in.size);
    const int64_t W = 4 * (3 + in.u8() % (large ? 30 : 15)), H = 2 * (6 + in.u8() % (large ? 43 : 21));
    imageBlockDescriptor_s d{};
    d.activeWidth = W;
    d.activeHeight = H;
    d.x = 4 * (in.u8() % 4);
    d.y = 4 * (in.u8() % 4);
    d.width = 1 + in.u8() % std::max<int64_t>(W - d.x - 2, 1);
    d.height = 1 + in.u8() % std::max<int64_t>(H - d.y - 2, 1);
    d.rawRowBytes = uint64_t(W) * 2 + 2 * (in.u8() % 3);
    d.rowBytes = uint64_t(d.width) * 6 + (in.u8() % 5);
    d.bitsPerComponent = (head & 2) ? 8 : 16;
    const uint32_t lastStage = in.u8() % (kSCStageCount + 1);
    reconstructionDataV2_s r;
    in.bytes(&r, sizeof r);
    makeBools(r);
    if (head & 4) {
        r.bitmapType = 4 + int32_t(uint32_t(r.bitmapType) % 5);
        r.halfSizeHack = r.correlationHack = true;
        const uint32_t fraction = 0x3F2AAAB0u;
        std::memcpy(&r.halfSizeImageGreenFraction, &fraction, 4);
        r.adaptiveNormalizationMethod = 1;
        r.highFrequencySignalType = 0;
        r.gradientSignalType = 2;
        r.fringeProcessingMethod = (r.fringeProcessingMethod & 1) ? 2 : 0;
        r.correlationOldStyle = r.interpolationType = 0;
        r.shadowDesaturateAmount = 0.0f;
        r.chromaScaleMethod = 1;
        if (head & 8) r.xScale = r.yScale = 1.0f;
        // Usable gains and levels, so that the stages run on the other bytes.
        for (int c = 0; c < 3; ++c) {
            if (!(r.factors[c] > 0.01f && r.factors[c] < 64.0f)) r.factors[c] = 2.0f;
            if (!(r.hilitefactors[c] > 0.01f && r.hilitefactors[c] < 64.0f)) r.hilitefactors[c] = 2.0f;
            if (!(r.clipLevels[c] > -70000.0f && r.clipLevels[c] < 70000.0f)) r.clipLevels[c] = 16000.0f;
        }
        for (float& b : r.blacks)
            if (!(b > -70000.0f && b < 70000.0f)) b = 0.0f;
        if (!(r.gamma > 0.05f && r.gamma < 20.0f)) r.gamma = 1.0f;
    }
    std::vector<uint16_t> raw = in.samples(size_t(d.rawRowBytes / 2) * size_t(H));
    std::vector<uint8_t> out(size_t(d.rowBytes) * size_t(d.height));
    d.rawBase = raw.data();
    d.pixels = out.data();
    // The whole engine is the run up to the last stage: one call either way.
    if (lastStage == kSCStageCount - 1)
        (void)superCCDReconstructionV2(&d, &r);
    else
        (void)superCCDReconstructionV2Stages(&d, &r, lastStage, nullptr, nullptr);
    readAll(out);
}

// The version-1 engine: a 64 x 64 mosaic of one of the two codes (or the record's own), the block's
// origin, size, depth and scale from the input, then the record's bytes (any floats; one head bit makes
// its levels, gains and radii usable so that every stage runs).
void engineV1(reader_s& in, uint8_t head) {
    imageBlockDescriptor_s d{};
    // One tile of the engine; large enough for a block with the widest margins inside the mosaic.
    constexpr int64_t kSide = 64;
    d.activeWidth = d.activeHeight = kSide;
    const uint8_t where = in.u8();
    d.x = (where & 0x80) ? int64_t(where % 37) : 4 * int64_t(where % 9);
    d.y = 4 * int64_t(in.u8() % 9);
    d.width = 1 + in.u8() % std::max<int64_t>(kSide - d.x, 1);
    d.height = 1 + in.u8() % std::max<int64_t>(kSide - d.y, 1);
    d.rawRowBytes = kSide * 2 + 2 * (in.u8() % 3);
    d.rowBytes = uint64_t(d.width) * ((head & 2) ? 3 : 6) + (in.u8() % 5);
    d.bitsPerComponent = (head & 2) ? 8 : 16;
    const uint8_t code = in.u8();
    superCCDV1Parameters_s r;
    in.bytes(&r, sizeof r);
    uint8_t disabled;
    std::memcpy(&disabled, &r.otrc.disabled, 1);
    r.otrc.disabled = (disabled & 1) != 0;
    if (code % 3 != 2) r.pattern = code % 3 ? kSuperCCDV1CodeHBHR : kSuperCCDV1CodeRHBH;
    if (head & 4) {
        // Every other float of the record finite and moderate.
        float* words[] = {&r.SPEThreshold, &r.sharpenIntensity, &r.sharpenSlope0, &r.sharpenSlope1,
                          &r.boostTransitionPoint, &r.boostTransitionWidth, &r.boostLuminanceAmount,
                          &r.shadowDesaturatePoint, &r.shadowDesaturateWidth, &r.shadowDesaturateAmount, &r.fujiHigh,
                          &r.normalizeOffsetFraction, &r.verticalCorrelationThreshold,
                          &r.horizontalCorrelationThreshold, &r.diagonalCorrelationThreshold,
                          &r.greenDespeckleThreshold, &r.verticalEdgeThreshold, &r.verticalFlatnessThreshold,
                          &r.otrc.s0, &r.otrc.y1, &r.otrc.s1, &r.otrc.y2, &r.otrc.s2, &r.otrc.y3, &r.otrc.s3,
                          &r.otrc.s4, &r.bias[0], &r.bias[1], &r.bias[2], &r.xScale, &r.yScale};
        for (float* w : words)
            if (!(*w >= -16.0f && *w <= 16.0f)) *w = 0.0f;
        auto usable = [](float& v, float lo, float hi, float otherwise) {
            if (!(v >= lo && v <= hi)) v = otherwise;
        };
        for (int c = 0; c < 3; ++c) {
            usable(r.factors[c], 0.01f, 64.0f, 2.0f);
            usable(r.hilitefactors[c], 0.01f, 64.0f, 2.0f);
            usable(r.blacks[c], 0.0f, 70000.0f, 0.0f);
            usable(r.clipLevels[c], -70000.0f, 70000.0f, 16000.0f);
            usable(r.RVector[c], -8.0f, 8.0f, c == 0);
            usable(r.GVector[c], -8.0f, 8.0f, c == 1);
            usable(r.BVector[c], -8.0f, 8.0f, c == 2);
        }
        usable(r.gamma, 0.05f, 20.0f, 1.0f);
        usable(r.chromaBlurRadius, 0.01f, 40.0f, 3.0f);
        usable(r.sharpenRadius, 0.01f, 10.0f, 1.0f);
        if (head & 8) r.xScale = r.yScale = 1.0f;
    }
    std::vector<uint16_t> raw = in.samples(size_t(d.rawRowBytes / 2) * kSide);
    std::vector<uint8_t> out(size_t(d.rowBytes) * size_t(d.height));
    d.rawBase = raw.data();
    d.pixels = out.data();
    (void)superCCDReconstructionV1(&d, &r);
    readAll(out);
}

void resample(reader_s& in, bool wide) {
    const uint64_t srcW = 1 + in.u8() % 96, srcH = 1 + in.u8() % 96;
    const uint64_t dstW = in.u8() % 80, dstH = in.u8() % 80;
    const uint64_t bytes = wide ? 6 : 3;
    const uint64_t srcRowBytes = srcW * bytes + (in.u8() % 3), dstRowBytes = dstW * bytes + (in.u8() % 3);
    std::vector<uint16_t> src = in.samples(size_t((srcRowBytes * srcH + 1) / 2));
    std::vector<uint8_t> dst(size_t(std::max<uint64_t>(dstRowBytes * dstH, 1)));
    if (wide)
        (void)superCCDResample16(srcW, srcH, src.data(), srcRowBytes, dstW, dstH, reinterpret_cast<uint16_t*>(dst.data()),
                                 dstRowBytes);
    else
        (void)superCCDResample8(srcW, srcH, reinterpret_cast<const uint8_t*>(src.data()), srcRowBytes, dstW, dstH,
                                dst.data(), dstRowBytes);
    readAll(dst);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 16)) return 0;
    reader_s in{data, size};
    const uint8_t head = in.u8();
    gCPUs = 1 + (head >> 5);
    parallelSettings().cpuCountQuery = [] { return gCPUs; };
    if (head & 1) {
        // The version-1 engine builds its tone tables over every 16-bit code for each call: it runs for
        // one such input in 4, the others resample, else it would take most of the run.
        if ((head & 16) && fuzz_share::oneInputIn(4, data, size)) engineV1(in, head);
        else resample(in, (head & 8) != 0);
    } else {
        engine(in, head);
    }
    parallelSettings().cpuCountQuery = nullptr;
    return 0;
}
