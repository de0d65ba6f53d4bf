// Fuzz target of the reconstruction engines: half size, methods 0 and 1, version 2 and method 3. The
// input's head chooses the engine, the geometry of a small region and one block of it, and the output
// depth; then come the engine's record as raw bytes (any floats, any codes), then the region's samples
// (repeated to fill it). The region and the output buffers are exactly as large as the descriptor says, so
// any read or write beyond them is a finding. An engine may refuse (0); whatever it reports, every output
// byte is read afterwards.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "core/ParallelFor.h"
#include "platform/simd/Simd.h"
#include "platform/sys/System.h"
#include "recon/legacy/BayerReconstructionV0.h"
#include "recon/legacy/BayerReconstructionV1.h"
#include "recon/legacy/HalfSizeReconstruction.h"
#include "recon/v2/BayerReconstructionV2.h"
#include "recon/v3/BayerReconstructionV3.h"
#include "recon/v3/BayerV3Tiling.h"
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
};

// A record's tone-curve flag is a bool; the raw byte's low bit says which.
void fixFlag(otrc_s& curve) {
    uint8_t byte;
    std::memcpy(&byte, &curve.disabled, 1);
    curve.disabled = (byte & 1) != 0;
}

const uint32_t kCodes[] = {0x94949494, 0x49494949, 0x61616161, 0x16161616, 0x81818180, 0x81818191,
                           0x77CE77EC, 0xDDB3DD3B, 0xE4E4E4E4};

std::vector<uint16_t> region(reader_s& in, size_t count) {
    std::vector<uint16_t> samples(count);
    const size_t available = in.at < in.size ? (in.size - in.at) / 2 : 0;
    for (size_t i = 0; i < count; ++i) {
        if (available == 0) {
            samples[i] = uint16_t(i * 2654435761u >> 16);
        } else {
            const size_t k = in.at + 2 * (i % available);
            samples[i] = uint16_t(in.data[k] | in.data[k + 1] << 8);
        }
    }
    return samples;
}

volatile uint32_t gSink;

void readAll(const std::vector<uint8_t>& out) {
    uint32_t sum = 0;
    for (uint8_t b : out) sum += b;
    gSink = sum;
}

void halfSize(reader_s& in, uint8_t flags) {
    const uint32_t factor = 2u << (in.u8() % 3);
    const uint32_t W = 4 * (1 + in.u8() % 16), H = 2 * (1 + in.u8() % 24);
    const uint32_t channels = 3 + (flags >> 2 & 1);
    const uint32_t bits = (flags & 2) ? 16 : 8;
    sourceDescription_s d{};
    d.activeWidth = W;
    d.activeHeight = H;
    d.rawStride = W + in.u8() % 3;
    d.channels = channels;
    d.cropX = in.u8() % (W + 2);
    d.cropY = in.u8() % (H + 2);
    d.targetWidth = in.u8() % (W / 2 + 2);
    d.targetHeight = in.u8() % (H / 2 + 2);
    d.bitsPerComponent = bits;
    d.rowBytes = d.targetWidth * 3 * (bits / 8) + in.u8() % 8;
    d.subsampleFactor = factor;
    d.aspectX = 1 + in.u8() % 2;
    d.aspectY = 1 + in.u8() % 2;
    legacyParameterRecord_s r;
    in.bytes(&r, sizeof r);
    fixFlag(r.otrc);
    if (flags & 8) r.pattern = kCodes[r.pattern % (sizeof kCodes / sizeof kCodes[0])];
    std::vector<uint16_t> raw = region(in, size_t(d.rawStride) * H);
    std::vector<uint8_t> out(size_t(d.rowBytes) * d.targetHeight + 1);
    d.rawBase = raw.data();
    d.pixels = out.data();
    (void)halfSizeReconstruction(&d, &r);
    readAll(out);
}

// One block of a Bayer engine: a region of up to 45 x 39 samples (wide: 305 x 153, two tiles of method 1
// each way) with the block, the output depth (flag 2), the record's raw bytes with a Bayer code (flag 8)
// and unit scales (flag 16) when asked, then the samples. A wide block costs hundreds of times a small
// one, so method 1 takes it only with flag 4.
template <typename R, typename Run>
void bayerBlock(reader_s& in, uint8_t flags, bool wide, Run run) {
    const int64_t W = wide ? 6 + (in.u8() | in.u8() << 8) % 300 : 6 + in.u8() % 40;
    const int64_t H = wide ? 4 + in.u8() % 150 : 4 + in.u8() % 36;
    const uint32_t bits = (flags & 2) ? 16 : 8;
    imageBlockDescriptor_s d{};
    d.activeWidth = W;
    d.activeHeight = H;
    d.rawRowBytes = uint64_t(W + in.u8() % 3) * 2;
    d.x = in.u8() % (W + 1);
    d.y = in.u8() % (H + 1);
    d.width = (wide ? in.u8() | in.u8() << 8 : in.u8()) % (W + 2);
    d.height = in.u8() % (H + 2);
    d.rowBytes = uint64_t(d.width) * 3 * (bits / 8) + in.u8() % 8;
    d.bitsPerComponent = bits;
    R r;
    in.bytes(&r, sizeof r);
    fixFlag(r.otrc);
    if (flags & 8) r.pattern = kCodes[r.pattern % 4];
    if (flags & 16) r.xScale = r.yScale = 1.0f;
    std::vector<uint16_t> raw = region(in, size_t(d.rawRowBytes / 2) * size_t(H));
    std::vector<uint8_t> out(size_t(d.rowBytes) * size_t(d.height) + 1);
    d.rawBase = raw.data();
    d.pixels = out.data();
    run(d, r);
    readAll(out);
}

// Flag 32: the portable sharpening.
void methodZero(reader_s& in, uint8_t flags) {
    bayerBlock<reconstructionDataV0_s>(in, flags, false, [&](imageBlockDescriptor_s& d, reconstructionDataV0_s& r) {
        std::optional<simd::CScopedTarget> portable;
        if (flags & 32) portable.emplace(simd::Target::portable);
        (void)bayerReconstructionV0(&d, &r);
    });
}

// Flag 4: a region wide enough for two tiles each way, for one such input in 16 (the others take a small
// one, else the wide blocks would take most of the run); flag 32: the portable forms; flag 128: a
// chroma-blur mode of 0 or 1.
void methodOne(reader_s& in, uint8_t flags) {
    const bool wide = (flags & 4) && fuzz_share::oneInputIn(16, in.data, in.size);
    bayerBlock<reconstructionDataV1_s>(in, flags, wide, [&](imageBlockDescriptor_s& d, reconstructionDataV1_s& r) {
        if (flags & 128) r.chromaBlurOutputMode &= 1;
        std::optional<simd::CScopedTarget> portable;
        if (flags & 32) portable.emplace(simd::Target::portable);
        (void)bayerReconstructionV1(&d, &r);
    });
}


// A block of a W x H region, from six bytes of the input.
imageBlockDescriptor_s blockOf(reader_s& in, int64_t W, int64_t H, uint32_t bits) {
    imageBlockDescriptor_s d{};
    d.activeWidth = W;
    d.activeHeight = H;
    d.rawRowBytes = uint64_t(W + in.u8() % 3) * 2;
    d.x = in.u8() % (W + 1);
    d.y = in.u8() % (H + 1);
    d.width = in.u8() % (W + 2);
    d.height = in.u8() % (H + 2);
    d.rowBytes = uint64_t(d.width) * 3 * (bits / 8) + in.u8() % 8;
    d.bitsPerComponent = bits;
    return d;
}

// Every bool of the method-3 record from its raw byte's low bit.
void fixFlags(reconstructionDataV3_s& r) {
    bool* flags[] = {&r.despeckleBlackNoiseEnabled, &r.blackLevelExtendEnabled, &r.greenSplitEnabled,
                     &r.unknownDNGCamera, &r.HREnabled, &r.SPEEnabled, &r.SPERobust, &r.NREnabled,
                     &r.CACorrectionEnabled, &r.vignetteCorrectionEnabled, &r.chromaBlurEnabled,
                     &r.noAntiAliasingFilter, &r.powerBlurThreePass, &r.powerBlurEarlyOut, &r.directionHack,
                     &r.preserveCorners, &r.smoothDirections, &r.directionDespeckleSeparateBuffer,
                     &r.directionDespeckle, &r.sharpenEdgesEnabled, &r.redBlueNoiseReductionEnabled,
                     &r.chromaScaleHard, &r.boostEnabled, &r.individualQuadratics};
    for (bool* f : flags) {
        uint8_t byte;
        std::memcpy(&byte, f, 1);
        *f = (byte & 1) != 0;
    }
    fixFlag(r.otrc);
}

// Flags of a record read as raw bytes: the low bit of each byte says which.
void fixFlags(reconstructionDataV2_s& r) {
    bool* flags[] = {&r.despeckleBlackNoiseEnabled, &r.blackLevelExtendEnabled, &r.greenSplitEnabled,
                     &r.unknownDNGCamera, &r.HREnabled, &r.SPEEnabled, &r.SPERobust, &r.NREnabled,
                     &r.CACorrectionEnabled, &r.vignetteCorrectionEnabled, &r.halfSizeHack, &r.chromaBlurEnabled,
                     &r.noAntiAliasingFilter, &r.powerBlurThreePass, &r.gradientProcessing,
                     &r.verticalCorrelationEnabled, &r.horizontalCorrelationEnabled, &r.diagonalCorrelationEnabled,
                     &r.correlationHack, &r.greenDespeckleEnabled, &r.sharpenEdgesEnabled,
                     &r.redBlueNoiseReductionEnabled, &r.redBlueHack, &r.chromaScaleHard, &r.boostEnabled,
                     &r.cameraV2PlusHighlightNoiseCharacterized, &r.cameraV2PlusByTable};
    for (bool* f : flags) {
        uint8_t byte;
        std::memcpy(&byte, f, 1);
        *f = (byte & 1) != 0;
    }
    fixFlag(r.otrc);
}

// With flag 0x04 the optional stages' fields take awkward values from a table (or stay as read: NaN,
// infinities, negatives, huge radii and knot words come from the bytes too), and the full size is odd,
// zero, negative, the region's own or huge.
void awkwardStages(reader_s& in, reconstructionDataV3_s& r, int64_t W, int64_t H) {
    static const float kValues[15] = {0.0f, -1.0f,  0.004f, 0.5f,  1.0f,     2.0f,      3.1623f,  16.0f,
                                      400.0f, 1e9f, -1e9f,  1e-30f, NAN, INFINITY, -INFINITY};
    float* fields[] = {&r.blackDespeckleNoiseFactor, &r.HRGreenClip, &r.SPENoiseFactor1, &r.SPENoiseFactor2,
                       &r.SPEDeadNoiseFactor, &r.CACorrectionRedPower, &r.CACorrectionBluePower,
                       &r.CACorrectionRedScale, &r.CACorrectionBlueScale, &r.vignetteCorrectionPower,
                       &r.vignetteCorrectionAmount, &r.chromaBlurHighFrequencyThreshold, &r.chromaBlurRadius,
                       &r.chromaBlurRadius2, &r.powerBlurNoiseFactor, &r.chromaBlurEdgeThreshold,
                       &r.chromaBlurEdgeThreshold2, &r.chromaScaleDetailFactor, &r.maximumDetailDifference,
                       &r.directionEdgeNoiseFactor, &r.largeNoiseFactor, &r.directionCornerNoiseFactor,
                       &r.improveContrastAmount, &r.smoothingAmount, &r.sharpenRadius, &r.sharpenIntensity,
                       &r.sharpenAbsoluteLimit, &r.sharpenEdgeIntensity, &r.sharpenEdgeMaskSoftness,
                       &r.sharpenNoiseFactor, &r.clipLevels[0], &r.clipLevels[1], &r.clipLevels[2],
                       &r.darkNoise[0], &r.blackLevels[0], &r.blackLevels[3]};
    for (float* f : fields) {
        const uint8_t b = in.u8();
        if (b % 16 < 15) *f = kValues[b % 16];
    }
    const int32_t sizes[6] = {int32_t(W), int32_t(H) | 1, 0, -3, 1 << 30, int32_t(W) * 3 + 1};
    const uint8_t b = in.u8();
    if (b & 8) r.fullWidth = sizes[b % 6];
    if (b & 16) r.fullHeight = sizes[(b >> 5) % 6];
    r.chromaScaleMethod = int32_t(in.u8() % 4) - 1;
    // Half the time the blur's fixed noise factor, so the blur is not refused.
    if (in.u8() & 1) r.highFrequencyNoiseFactor = 5.0f;
}

// Method 3 on a region of up to 64 x 64 (for one input in 4; the others up to 32 x 32, a quarter of the
// cost), at any origin, into one block or a list of tiles. With flag 0x10 the record's codes, factors and
// scales are made usable so the stages run; with 0x20 the scales are those of the rescale.
void methodThree(reader_s& in, uint8_t flags) {
    const uint32_t side = fuzz_share::oneInputIn(4, in.data, in.size) ? 59 : 27;
    const int64_t W = 6 + in.u8() % side, H = 6 + in.u8() % side;
    imageBlockDescriptor_s d{};
    d.activeWidth = W;
    d.activeHeight = H;
    d.rawRowBytes = uint64_t(W + in.u8() % 3) * 2 + (in.u8() % 16 == 0 ? 1 : 0);
    d.x = in.u8() % (W + 1);
    d.y = in.u8() % (H + 1);
    d.width = in.u8() % (W + 2);
    d.height = in.u8() % (H + 2);
    d.bitsPerComponent = (flags & 2) ? 16 : 8;
    d.rowBytes = uint64_t(d.width) * 6 + in.u8() % 8;
    const long processors = 1 + in.u8() % 32;
    const uint8_t listMode = in.u8();
    reconstructionDataV3_s r;
    in.bytes(&r, sizeof r);
    fixFlags(r);
    if (flags & 0x10) {
        r.pattern = kCodes[r.pattern % 4];
        r.bitmapType %= 4;
        for (float& f : r.factors) f = std::isfinite(f) ? std::clamp(std::fabs(f), 0.25f, 8.0f) : 1.0f;
        r.xScale = r.yScale = 1.0f;
        r.highFrequencyNoiseFactor = 5.0f;
    }
    if (flags & 0x20) r.xScale = 0.75f, r.yScale = 1.5f;
    if (flags & 0x04) awkwardStages(in, r, W, H);
    static long sProcessors;
    sProcessors = processors;
    parallelSettings().cpuCountQuery = [] { return sProcessors; };

    std::vector<uint16_t> raw = region(in, size_t(d.rawRowBytes / 2) * size_t(H));
    d.rawBase = raw.data();
    std::vector<uint8_t> out;
    std::vector<std::vector<uint8_t>> tiles;
    std::vector<imageSubBlock_s> entries;
    if (listMode & 1) {
        // Tiles as the tiled caller cuts them, some of them changed by the input.
        const uint64_t w = uint64_t(d.width) + (d.x & 1), h = uint64_t(d.height) + (d.y & 1);
        uint64_t tw = 64, th = 2;
        if (w > 0 && h > 0) bayerV3ComputeTiling(w, h, uint32_t(processors), 512, 256, &tw, &th);
        const uint64_t columns = w ? (w + tw - 1) / tw : 0, rows = h ? (h + th - 1) / th : 0;
        for (uint64_t k = 0; k < columns * rows && k < 16; ++k) {
            const uint64_t column = k % columns, row = k / columns;
            imageSubBlock_s e{};
            e.index = uint32_t(k);
            e.width = int32_t(std::min(tw, w - column * tw) - (column == 0 ? (d.x & 1) : 0));
            e.height = int32_t(std::min(th, h - row * th) - (row == 0 ? (d.y & 1) : 0));
            if (listMode & 2) {
                const uint8_t change = in.u8();
                if (change & 1) e.width += (change & 2) ? 1 : -1;
                if (change & 4) e.height += (change & 8) ? 1 : -1;
                if (change & 16) e.index = change;
            }
            e.rowBytes = uint64_t(std::max(e.width, 0)) * 6 + in.u8() % 4;
            tiles.emplace_back(size_t(e.rowBytes) * size_t(std::max(e.height, 0)));
            entries.push_back(e);
        }
        for (size_t k = 0; k < entries.size(); ++k) entries[k].pixels = tiles[k].data();
        d.subBlocks = entries.data();
        d.subBlockCount = uint32_t(entries.size());
    } else {
        out.resize(size_t(d.rowBytes) * size_t(std::max<int64_t>(d.height, 0)) + 1);
        d.pixels = out.data() + ((listMode & 4) ? 1 : 0);
    }
    (void)bayerReconstructionV3(&d, &r);
    parallelSettings().cpuCountQuery = nullptr;
    readAll(out);
    for (const auto& t : tiles) readAll(t);
}

// Version 2: a region of even size with a block of it; flag 32 makes the record one the engine accepts
// (so the stages run on the other bytes, with radii, noise factors, limits, intensities and powers from
// bytes that reach their extremes), flag 16 unit scales, flag 128 one tile.
void methodTwo(reader_s& in, uint8_t flags) {
    const int64_t W = 2 * (4 + in.u8() % 28), H = 2 * (4 + in.u8() % 24);
    imageBlockDescriptor_s d = blockOf(in, W, H, (flags & 2) ? 16 : 8);
    reconstructionDataV2_s r;
    in.bytes(&r, sizeof r);
    fixFlags(r);
    if (flags & 8) r.pattern = kCodes[r.pattern % 4];
    if (flags & 16) r.xScale = r.yScale = 1.0f;
    if (flags & 32) {
        r.greenSplitEnabled = r.blackLevelExtendEnabled = true;
        r.blackDespeckleNoiseFactor = 3.0f;
        r.HRGreenClip = 0.899414f;
        r.SPERobust = r.chromaScaleHard = false;
        r.halfSizeMethod = r.adaptiveNormalizationMethod = r.adaptiveNormalizationHard = r.chromaScaleMethod = 0;
        // One byte each: small values, or the extremes the engine must hold.
        auto value = [&in](float unit) {
            const uint8_t b = in.u8();
            static const float kEdges[] = {0.0f, -1.0f, 1.0e6f, -1.0e6f, 1.0e30f, 1.0e-30f, 8191.0f, 8192.0f};
            return b >= 248 ? kEdges[b - 248] : float(int(b) - 64) * unit;
        };
        r.chromaBlurRadius = value(0.1f), r.chromaBlurRadius2 = value(0.1f);
        r.powerBlurNoiseFactor = value(0.25f), r.NRNoiseFactor = value(0.25f);
        r.chromaBlurEdgeThreshold = value(0.001f), r.chromaBlurEdgeThreshold2 = value(0.001f);
        r.sharpenRadius = value(0.05f), r.sharpenEdgeMaskSoftness = value(0.05f);
        r.sharpenIntensity = value(0.05f), r.sharpenEdgeIntensity = value(0.5f);
        r.sharpenAbsoluteLimit = value(100.0f), r.sharpenNoiseFactor = value(0.1f);
        r.CACorrectionRedPower = value(0.1f), r.CACorrectionBluePower = value(0.1f);
        r.CACorrectionRedScale = value(0.01f), r.CACorrectionBlueScale = value(0.01f);
        r.vignetteCorrectionPower = value(0.1f), r.vignetteCorrectionAmount = value(0.05f);
        r.fullWidth = (int32_t(in.u8()) - 16) * 8, r.fullHeight = (int32_t(in.u8()) - 16) * 8;
    }
    setBayerV2SingleTileForTesting((flags & 128) != 0);
    std::vector<uint16_t> raw = region(in, size_t(d.rawRowBytes / 2) * size_t(H));
    std::vector<uint8_t> out(size_t(d.rowBytes) * size_t(d.height) + 1);
    d.rawBase = raw.data();
    d.pixels = out.data();
    (void)bayerReconstructionV2(&d, &r);
    setBayerV2SingleTileForTesting(false);
    readAll(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 16)) return 0;
    reader_s in{data, size};
    const uint8_t flags = in.u8();
    if (flags & 1) {
        if (flags & 64) methodOne(in, flags);
        else methodZero(in, flags);
    } else if (flags & 64) {
        methodTwo(in, flags);
    } else if (flags & 0x80) {
        methodThree(in, flags);
    } else {
        halfSize(in, flags);
    }
    return 0;
}
