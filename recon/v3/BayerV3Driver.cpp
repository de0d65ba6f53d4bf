// The V3 driver: checks the block and the record, converts the record into the call's context and tables,
// chooses the stages, cuts the area into tiles, runs them on all processors and, in scaled mode, resamples
// the result into the block.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>

#include "core/CObject.h"
#include "core/SafeInt.h"
#include "platform/sys/System.h"
#include "recon/v3/BayerReconstructionV3.h"
#include "recon/v3/BayerV3Context.h"
#include "recon/v3/BayerV3Setup.h"
#include "recon/v3/BayerV3Tables.h"
#include "recon/v3/BayerV3Tiling.h"

namespace {

// Carries out one reconstruction call: bayerReconstructionV3 runs reconstruct() behind
// callAtBoundary, and the result is 1 for success and 0 for a refusal or failure. A private,
// adjusted copy of the record decides the stage flags; the flags decide the margins and which
// tables are requested, and the tables feed the set-up of the stages in the context. The tiles
// start once all checks and allocations have passed. The context points at the record copy and at
// tables owned by callResources_s, so these must stay alive until the tiles and the resampling are
// done.
constexpr uint64_t kSmallestSource = 6;

// Rounds up to a whole 2 x 2 pattern cell: 7 becomes 8, 8 stays.
uint64_t evenUp(uint64_t v) { return v + (v & 1); }
// Drops an odd last row or column: 7 becomes 6.
uint64_t evenPart(uint64_t v) { return v & ~uint64_t(1); }

bool allFinite(std::initializer_list<float> values) {
    for (float v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

// N is deduced from the array, so a record array that grows is still checked over its full length.
template <size_t N>
bool allFinite(const float (&values)[N]) {
    for (float v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

// The floats the engine converts or compares; a record with any of them not finite is refused (the
// optional stages' fields count when their stage is asked for).
bool recordFinite(const reconstructionDataV3_s& r) {
    // The noise models are checked whatever the stages, since the noise tables are built on every
    // call.
    for (const signalNoiseModel_s& m : r.signalNoiseModels)
        if (!allFinite({m.a, m.b, m.c, m.PRNU})) return false;
    if (r.boostEnabled && !r.otrc.disabled &&
        !allFinite({r.otrc.s0, r.otrc.y1, r.otrc.s1, r.otrc.y2, r.otrc.s2, r.otrc.y3, r.otrc.s3, r.otrc.s4}))
        return false;
    if (r.despeckleBlackNoiseEnabled && !std::isfinite(r.blackDespeckleNoiseFactor)) return false;
    if (r.HREnabled && !std::isfinite(r.HRGreenClip)) return false;
    if (r.SPEEnabled && !allFinite({r.SPENoiseFactor1, r.SPENoiseFactor2, r.SPEDeadNoiseFactor})) return false;
    // These fields count only while ChAber_SW is 0 and one of the two corrections is on.
    if (r.ChAber_SW == 0 && (r.CACorrectionEnabled || r.vignetteCorrectionEnabled) &&
        !allFinite({r.CACorrectionRedPower, r.CACorrectionBluePower, r.CACorrectionRedScale, r.CACorrectionBlueScale,
                    r.vignetteCorrectionPower, r.vignetteCorrectionAmount}))
        return false;
    if (r.chromaBlurEnabled &&
        !allFinite({r.chromaBlurHighFrequencyThreshold, r.chromaBlurRadius, r.chromaBlurRadius2, r.powerBlurNoiseFactor,
                    r.chromaBlurEdgeThreshold, r.chromaBlurEdgeThreshold2, r.chromaScaleDetailFactor,
                    r.maximumDetailDifference}))
        return false;
    if ((r.redBlueHack != 0 || r.smoothDirections) &&
        !allFinite({r.directionEdgeNoiseFactor, r.largeNoiseFactor, r.directionCornerNoiseFactor}))
        return false;
    if (r.smoothDirections && !allFinite({r.improveContrastAmount, r.smoothingAmount})) return false;
    if (r.sharpenEdgesEnabled &&
        !allFinite({r.sharpenRadius, r.sharpenIntensity, r.sharpenAbsoluteLimit, r.sharpenEdgeIntensity,
                    r.sharpenEdgeMaskSoftness, r.sharpenNoiseFactor}))
        return false;
    // Checked on every call. A float newly read by the set-up belongs in this function, because
    // converting a NaN to an integer is undefined and std::clamp lets a NaN through.
    return allFinite(r.factors) && allFinite(r.blackLevels) && allFinite(r.darkNoise) && allFinite(r.clipLevels) &&
           allFinite(r.RVector) && allFinite(r.GVector) && allFinite(r.BVector) && allFinite(r.bias) &&
           allFinite({r.xScale, r.yScale, r.gamma, r.greenSplitRed, r.greenSplitGreen1, r.greenSplitBlue,
                      r.hueMagMR, r.shadowDesaturatePoint, r.shadowDesaturateWidth, r.shadowDesaturateAmount,
                      r.adaptiveNormalizationNoiseFactor});
}

// Read both by wantedStages and by the choice of the ramp form in reconstruct(), which have to
// agree.
bool rampsGiven(const reconstructionDataV3_s& r) {
    return r.greenSplitRed != 0.0f || r.greenSplitGreen1 != 0.0f || r.greenSplitBlue != 0.0f;
}

// The stages the record asks for, the always-run ones included.
uint32_t wantedStages(const reconstructionDataV3_s& r) {
    // Expects a record that bayerV3AdjustRecord has been through, since that may switch the
    // direction stages off.
    uint32_t f = kV3StageLinearize | kV3StageHalfSize | kV3StageGreen | kV3StageRGB | kV3StageOutput;
    if (r.despeckleBlackNoiseEnabled) f |= kV3StageBlackDespeckle;
    if (r.greenSplitEnabled) {
        // With unknownDNGCamera set, the ramps are ignored and greenBayerSplit alone decides.
        // Otherwise either of them asks for the stage, and a nonzero greenBayerSplit without ramps
        // leads to bayerV3GreenSplitDNG.
        const bool form = r.unknownDNGCamera ? r.greenBayerSplit != 0 : (rampsGiven(r) || r.greenBayerSplit != 0);
        if (form) f |= kV3StageGreenSplit;
    }
    if (r.HREnabled) f |= kV3StageHighlightRecovery;
    if (r.SPEEnabled) f |= kV3StageStuckPixelElimination;
    // The aberration stage needs the image's full size for its centre.
    if ((r.ChAber_SW || r.CACorrectionEnabled || r.vignetteCorrectionEnabled) && bayerV3AberrationRuns(r))
        f |= kV3StageChromaticAberration;
    // The blur brings the high-frequency and chroma-scale stages with it; the three are not
    // selectable one by one.
    if (r.chromaBlurEnabled) f |= kV3StageHighFrequency | kV3StageChromaBlur | kV3StageChromaScale;
    // Both users need the direction map, so either one turns the stage on.
    if (r.redBlueHack != 0 || r.smoothDirections) f |= kV3StageDirections;
    if (r.sharpenEdgesEnabled) f |= kV3StageSharpen;
    if (r.smoothDirections) f |= kV3StageSmoothDirections;
    return f;
}

bool aligned16Bit(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 1) == 0; }

// Everything a call holds, released on every way out.
struct callResources_s {
    bayerV3CallTables_s* tables = nullptr;
    bayerV3ToneTableEntry_s* tone = nullptr;
    void* scaledBuffer = nullptr;
    // Runs on early returns and exceptions alike. A copy of the struct would release everything
    // twice, so it has to stay a single local.
    ~callResources_s() {
        bayerV3ReleaseToneTable(tone);
        bayerV3DestroyCallTables(tables);
        checkedFree(scaledBuffer);
    }
};

void setUpOutput(bayerV3Context_s& c, const reconstructionDataV3_s& r, bayerV3CallTables_s* tables) {
    const float* vectors[3] = {r.RVector, r.GVector, r.BVector};
    for (uint32_t out = 0; out < 3; ++out) {
        for (uint32_t in = 0; in < 3; ++in) {
            // Coefficients are in units of 1/4096, rounded down after the scaling by 65535: 1.0
            // gives floor(65535 / 16) = 4095, and -1.0 gives -4096.
            const double v = std::floor(std::round(65535.0 * double(vectors[out][in])) / 16.0);
            // Stored by input colour, three outputs in a row. The clamp comes before the cast,
            // which would be undefined for values out of range.
            c.outputColorMatrix[3 * in + out] = int32_t(std::clamp(v, double(INT32_MIN), double(INT32_MAX)));
        }
        c.outputColorOffsets[out] = r.biasOff == 0 ? bayerV3Rounded32(r.bias[out]) : 0;
    }
    bool diagonal = true, wide = false;
    for (uint32_t k = 0; k < 9; ++k) {
        // Indices 0, 4 and 8 are the diagonal. One other nonzero coefficient, or an offset below,
        // calls for the general form.
        if (k % 4 != 0 && c.outputColorMatrix[k] != 0) diagonal = false;
        if (c.outputColorMatrix[k] < -32768 || c.outputColorMatrix[k] > 32767) wide = true;
    }
    for (int32_t o : c.outputColorOffsets)
        if (o != 0) diagonal = false;
    c.outputColorMatrixWide = wide ? 1 : 0;
    c.outputToneTable = tables->toneTable;

    c.hueMagnetMRStrength = 24.0f * std::clamp(r.hueMagMR, -0.2f, 0.2f);
    // The strength lies within +-4.8, and the magnet counts as off while the size of hueMagMR is
    // under about 0.001.
    c.hueMagnetMREnabled = std::fabs(c.hueMagnetMRStrength) >= 0.024f ? 1 : 0;

    c.shadowDesaturateTable = tables->shadowDesaturateTable;
    if (uint16_t* d = tables->shadowDesaturateTable) {
        const int64_t L = c.shadowDesaturateLimit;
        // The slope takes t from 0 at the limit L to 16384 one ramp width below it: width 0.5
        // gives s = 32768, and 32768 steps below L reach 16384. The cap keeps s * (L - i) well
        // inside 64 bits for tiny widths.
        const int64_t s = int64_t(std::min(std::round(16384.0 / double(r.shadowDesaturateWidth)), 1e12));
        const int64_t a = int64_t(std::min(std::round(double(r.shadowDesaturateAmount) * 65536.0), 2147483647.0));
        for (int64_t i = 0; i < L; ++i) {
            const int64_t t = std::clamp<int64_t>((s * (L - i) + 32768) >> 16, 0, 16384);
            // The smoothstep t * t * (3 - 2t) with 16384 as one, then scaled by the amount. For an
            // amount of 1.0, t = 8192 gives 8192 and t = 16384 gives 16384.
            const int64_t smooth = ((((((49152 - 2 * t) * t + 8192) >> 14) * t + 8192) >> 14) * a + 32768) >> 16;
            d[i] = uint16_t(std::clamp<int64_t>(smooth, 0, 65535));
        }
        // The entry at the limit itself ends the ramp at zero; the table is requested with L + 1
        // entries for it.
        d[L] = 0;
    }
    // The hue magnet needs the general form. The vector forms sum in 32 bits: 16-bit coefficients and
    // offsets within +-2^30 only.
    bool narrow = !wide;
    for (int32_t o : c.outputColorOffsets)
        if (o < -(1 << 30) || o > (1 << 30)) narrow = false;
    const bool general = !diagonal || c.hueMagnetMREnabled;
    bayerV3StageFunction& output = c.stages[bayerV3StageIndex(kV3StageOutput)].function;
    // Forms 1 and 4 serve a plain diagonal matrix, 2 and 3 the general case. Wide coefficients or
    // large offsets fall back to the portable forms even when vectors are available.
    if (c.useSIMD && narrow) output = general ? bayerV3ConvertOutput3 : bayerV3ConvertOutput4;
    else output = general ? bayerV3ConvertOutput2 : bayerV3ConvertOutput1;
}

// The shadow luma limit L, 0 when desaturation is off; at most 65536 (luma never reaches it).
int32_t shadowLimit(const reconstructionDataV3_s& r) {
    if (!(r.shadowDesaturateWidth > 0.0f)) return 0;
    // The upper end of the ramp: point 0.1 and width 0.2 give 0.2 * 65536, rounded to 13107.
    const double L = std::round((double(r.shadowDesaturatePoint) + 0.5 * double(r.shadowDesaturateWidth)) * 65536.0);
    const double a = std::round(double(r.shadowDesaturateAmount) * 65536.0);
    if (!(L > 0.0) || !(a > 0.0)) return 0;
    return int32_t(std::min(L, 65536.0));
}

// Returns 1 when every tile has succeeded, otherwise 0. The order of the sections matters, as
// later ones read what earlier ones put into c.
int32_t reconstruct(const imageBlockDescriptor_s* d, const reconstructionDataV3_s* record) {
    if (!d || !record) return 0;
    if (d->bitsPerComponent != 16) {
        std::printf("bayerReconstructionV3: unknown bit depth %d bits\n", int(d->bitsPerComponent));
        return 0;
    }
    // Value-initialised, so fields of stages that are not set up stay zero; caMargin, for one, is
    // read below even without the aberration stage.
    bayerV3Context_s c{};
    c.target = simd::activeTarget();
    c.useSIMD = c.target != simd::Target::portable ? 1 : 0;
    if (!bayerV3PhaseFromPattern(record->pattern, &c.cfaPhase)) return 0;
    uint32_t positions[3];
    if (!bayerV3ColourPositions(record->bitmapType, positions)) return 0;

    // The call decides on its own copy of the record.
    reconstructionDataV3_s r = *record;
    // Goes before the finite check, so the fields of a stage switched off here no longer cause a
    // refusal.
    bayerV3AdjustRecord(&r);
    if (!recordFinite(r)) return 0;
    // Written as a negated comparison, which would refuse a NaN as well as zero and negative
    // values.
    for (float f : r.factors)
        if (!(f > 0.0f)) return 0;
    if (!(r.xScale > 0.0f) || !(r.yScale > 0.0f)) return 0;
    // With the chroma blur on, a record asking for any other value is refused rather than run with
    // a different one.
    if (r.chromaBlurEnabled && r.highFrequencyNoiseFactor != 5.0f) return 0;
    // The sharpening blur needs a positive radius.
    if (r.sharpenEdgesEnabled && !(r.sharpenRadius > 0.0f)) return 0;

    // The block.
    if (d->width <= 0 || d->height <= 0 || d->activeWidth <= 0 || d->activeHeight <= 0 || d->x < 0 || d->y < 0)
        return 0;
    const uint64_t blockWidth = uint64_t(d->width), blockHeight = uint64_t(d->height);
    const bool scaled = r.xScale != 1.0f || r.yScale != 1.0f;
    const bool listed = d->subBlocks != nullptr || d->subBlockCount != 0;
    uint64_t width = blockWidth, height = blockHeight;
    if (scaled) {
        if (listed) return 0;
        // The size reconstructed before resampling: a block 1000 wide gives 2000 at a scale of 0.5
        // and 333 at 3.
        const double w = std::floor(double(blockWidth) / double(r.xScale));
        const double h = std::floor(double(blockHeight) / double(r.yScale));
        if (!(w >= 1.0 && w < 4294967296.0 && h >= 1.0 && h < 4294967296.0)) return 0;
        width = uint64_t(w), height = uint64_t(h);
        if (!bayerV3RescaleSupported(blockWidth, blockHeight, width, height)) return 0;
    }
    const uint64_t sourceWidth = uint64_t(d->activeWidth), sourceHeight = uint64_t(d->activeHeight);
    // An odd last row or column does not count: 7 passes as 6, while 5 counts as 4 and is refused.
    if (evenPart(sourceWidth) < kSmallestSource || evenPart(sourceHeight) < kSmallestSource) return 0;
    if (!d->rawBase || !aligned16Bit(d->rawBase) || d->rawRowBytes % 2 != 0 ||
        d->rawRowBytes / 2 < sourceWidth)
        return 0;
    c.sourceWidth = sourceWidth;
    c.sourceHeight = sourceHeight;
    c.sourceBase = d->rawBase;
    c.sourceRowBytes = d->rawRowBytes;
    // The area starts on a whole pattern cell. With x = 5 the parity is 1, the start moves to
    // column 4 and the width grows by one.
    c.outputColumnParity = uint64_t(d->x) & 1;
    c.outputRowParity = uint64_t(d->y) & 1;
    c.outputColumn = uint64_t(d->x) - c.outputColumnParity;
    c.outputRow = uint64_t(d->y) - c.outputRowParity;
    c.outputWidth = (safeuint64(width) + c.outputColumnParity).value();
    c.outputHeight = (safeuint64(height) + c.outputRowParity).value();
    // For x = 5 and width 10 the area is 11 columns, made even to 12, and ends at column 16, which
    // must lie within the even part of the source.
    const uint64_t areaRight = (safeuint64(c.outputColumn) + evenUp(c.outputWidth)).value();
    const uint64_t areaBottom = (safeuint64(c.outputRow) + evenUp(c.outputHeight)).value();
    if (areaRight > evenPart(sourceWidth) || areaBottom > evenPart(sourceHeight)) return 0;
    if (!listed) {
        // Three 16-bit components make 6 bytes per pixel. The row is measured by the block's
        // width, not the reconstructed one, because the resampled result lands here.
        if (!d->pixels || !aligned16Bit(d->pixels) || d->rowBytes % 2 != 0 ||
            d->rowBytes < (safeuint64(blockWidth) * 6).value())
            return 0;
    } else if (!d->subBlocks || d->subBlockCount == 0) {
        return 0;
    }
    c.record = &r;
    c.outputBitsPerSample = 16;
    c.tileList = d->subBlocks;
    c.tileListCount = d->subBlockCount;

    // Stages.
    const uint32_t flags = wantedStages(r);
    c.stageFlags = flags;
    // Separates the two forms of the green split; it also decides whether the ramp tables are
    // requested and filled.
    const bool rampForm = (flags & kV3StageGreenSplit) && !r.unknownDNGCamera && rampsGiven(r);
    uint32_t colourOf[4];
    for (uint32_t k = 0; k < 4; ++k) colourOf[k] = bayerV3PositionColour(c.cfaPhase, k);
    // Has to come before the margins, which read c.caMargin.
    if (flags & kV3StageChromaticAberration) bayerV3SetUpAberration(c, r, colourOf);
    int32_t blurMin = 0, blurMax = 0;
    if (flags & kV3StageChromaBlur) bayerV3ChromaBlurRadii(r, &blurMin, &blurMax);

    // Margins and tiles.
    bayerV3MarginInputs_s m;
    m.stageFlags = flags;
    m.scaled = scaled;
    // These flags tell whether fewer than two source rows or columns lie beyond the area on that
    // side.
    m.nearTop = c.outputRow < 2;
    m.nearBottom = evenPart(sourceHeight) - areaBottom < 2;
    m.nearLeft = c.outputColumn < 2;
    m.nearRight = evenPart(sourceWidth) - areaRight < 2;
    m.redBlueHack = (flags & kV3StageDirections) && r.redBlueHack != 0;
    m.directionDespeckle = r.directionDespeckle;
    m.powerBlurThreePass = r.powerBlurThreePass;
    m.chromaBlurRadius = uint64_t(blurMax);
    m.caMargin = c.caMargin;
    bayerV3Margins_s buffer;
    // Takes c.stages as well, so it comes after the stage flags and before the tiles run.
    bayerV3ComputeMargins(m, c.stages, &buffer);
    c.bufferMarginTop = buffer.top;
    c.bufferMarginBottom = buffer.bottom;
    c.bufferMarginLeft = buffer.left;
    c.bufferMarginRight = buffer.right;
    const bayerV3Settings_s& settings = bayerV3Settings();
    bayerV3ComputeTiling(c.outputWidth, c.outputHeight, availableCPUCount(), settings.nominalTileWidth,
                         settings.nominalTileHeight, &c.tileWidth, &c.tileHeight);
    // Rounded up, so a partly filled last tile counts: width 1000 with tiles of 256 makes 4
    // columns.
    const uint64_t columns = (c.outputWidth + c.tileWidth - 1) / c.tileWidth;
    const uint64_t rows = (c.outputHeight + c.tileHeight - 1) / c.tileHeight;
    const int32_t tileCount = listed ? safeint32(d->subBlockCount).value() : safeint32(safeuint64(columns) * rows).value();
    // Every listed tile has a destination of exactly its written size.
    for (uint32_t k = 0; listed && k < d->subBlockCount; ++k) {
        const imageSubBlock_s& e = d->subBlocks[k];
        if (e.index >= columns * rows || !e.pixels || !aligned16Bit(e.pixels) || e.rowBytes % 2 != 0) return 0;
        const uint64_t column = e.index % columns, row = e.index / columns;
        // The last column of tiles takes what is left over, and the first loses the extra parity
        // column. For a width of 11 with parity 1 and tiles of 8, the tiles write 7 and 3 columns,
        // 10 in all.
        const uint64_t w = std::min(c.tileWidth, c.outputWidth - column * c.tileWidth) -
                           (column == 0 ? c.outputColumnParity : 0);
        const uint64_t h = std::min(c.tileHeight, c.outputHeight - row * c.tileHeight) -
                           (row == 0 ? c.outputRowParity : 0);
        if (e.width <= 0 || e.height <= 0 || uint64_t(e.width) != w || uint64_t(e.height) != h || e.rowBytes / 6 < w)
            return 0;
    }

    // Tables.
    bayerV3TableCache_s* cache = bayerV3TableCache();
    if (!cache) return 0;
    // Goes before the loads of the cache's table pointers further down.
    bayerV3EnsureCacheTables(cache, (flags & kV3StageChromaBlur) != 0);
    c.tableCache = cache;
    // Negative black levels count as zero from here on. The linearize tables and the stage set-up
    // below read the corrected values.
    for (float& black : r.blackLevels) black = std::max(black, 0.0f);
    // Must precede the request, which sizes the shadow table by this limit.
    c.shadowDesaturateLimit = shadowLimit(r);
    bayerV3CallTableRequest_s request;
    request.greenSplitRamps = rampForm;
    request.colourNoise = (flags & (kV3StageChromaBlur | kV3StageStuckPixelElimination)) != 0;
    request.sharpenLimit = request.sharpenThreshold = (flags & kV3StageSharpen) != 0;
    request.directionNoise = (flags & kV3StageDirections) != 0;
    request.shadowEntries = c.shadowDesaturateLimit > 0 ? uint32_t(c.shadowDesaturateLimit) + 1 : 0;
    callResources_s held;
    held.tables = bayerV3CreateCallTables(r, colourOf, request);
    if (!held.tables) return 0;
    held.tone = bayerV3AcquireToneTable(cache, r);
    if (!held.tone) return 0;
    bayerV3CallTables_s* tables = held.tables;
    tables->toneTable = held.tone->table;
    c.callTables = tables;
    c.toneTableEntry = held.tone;

    for (uint32_t k = 0; k < 4; ++k) {
        bool shared = false;
        // Positions may share one table. It is then built once, from the black level and factor of
        // the first position that uses it.
        for (uint32_t j = 0; j < k; ++j) shared = shared || tables->linearizeTables[j] == tables->linearizeTables[k];
        if (!shared) bayerV3BuildLinearizeTable(tables->linearizeTables[k], r.blackLevels[k], r.factors[colourOf[k]]);
        c.linearizeTables[k] = tables->linearizeTables[k];
    }
    // Noise tables of red, green and blue, each with what the stages ask of it.
    bayerV3NoiseFacts_s noise;
    const bool blur = (flags & kV3StageChromaBlur) != 0;
    const bool scaleKnees = blur && (r.chromaScaleMethod > 0 || r.chromaScaleHard);
    // Either of these tables can serve as the green root, depending on which stages asked for one.
    const uint16_t* greenRoot = tables->greenNoiseTable ? tables->greenNoiseTable : tables->sharpenThresholdTable;
    for (uint32_t colour = 0; colour < 3; ++colour) {
        const bool green = colour == 1;
        // Blue needs its knees only from method 2 upwards; red and green need them whenever the
        // scaling uses knees.
        const bool knees = scaleKnees && (colour != 2 || r.chromaScaleMethod >= 2);
        uint16_t* root = green ? const_cast<uint16_t*>(greenRoot)
                               : (colour == 0 ? tables->redNoiseTable : tables->blueNoiseTable);
        // Outputs that are not wanted are passed as null. Green's high knee is requested in every
        // call, because the RGB stage derives its detail knee from it.
        bayerV3BuildNoiseTables(&r, positions[colour], green ? tables->linearNoiseTable : nullptr, root,
                                green ? tables->directionNoiseTable : nullptr, knees ? &noise.kneeLow[colour] : nullptr,
                                (knees || green) ? &noise.kneeHigh[colour] : nullptr,
                                blur ? &noise.maxNoise[colour] : nullptr, r.factors[colour]);
    }
    const uint32_t greenKnee = noise.kneeHigh[1];
    const uint16_t* sqrtTable = cache->sqrtTable.load(std::memory_order_acquire);
    // Reads the linear noise table, so it must follow the loop above that fills it.
    bayerV3BuildGreenThresholdTable(tables->greenThresholdTable, tables->linearNoiseTable, sqrtTable,
                                    r.adaptiveNormalizationNoiseFactor);

    // Stage set-up, in pipeline order.
    if (flags & kV3StageBlackDespeckle) bayerV3SetUpDespeckle(c, r, colourOf);
    if (flags & kV3StageGreenSplit) {
        c.stages[bayerV3StageIndex(kV3StageGreenSplit)].function = rampForm ? bayerV3GreenSplit : bayerV3GreenSplitDNG;
        // greenBayerSplit is in ten-thousandths and becomes 16-bit fixed point: 5000 gives 32768.
        c.greenSplitStrength = bayerV3Rounded32(double(r.greenBayerSplit) / 10000.0 * 65536.0);
        if (rampForm) {
            bayerV3BuildGreenSplitRamp(tables->greenSplitRampRed, r.greenSplitRed);
            bayerV3BuildGreenSplitRamp(tables->greenSplitRampGreen, r.greenSplitGreen1);
            bayerV3BuildGreenSplitRamp(tables->greenSplitRampBlue, r.greenSplitBlue);
            c.greenSplitRampTables[0] = tables->greenSplitRampRed;
            c.greenSplitRampTables[1] = tables->greenSplitRampGreen;
            c.greenSplitRampTables[2] = tables->greenSplitRampBlue;
            for (uint32_t k = 0; k < 4; ++k)
                c.greenSplitThresholds[k] = bayerV3Rounded32(0.9 * double(r.clipLevels[colourOf[k]]));
        }
    }
    c.stages[bayerV3StageIndex(kV3StageLinearize)].function = bayerV3Linearize;
    if (flags & kV3StageHighlightRecovery) bayerV3SetUpHighlights(c, r, colourOf);
    if (flags & kV3StageStuckPixelElimination) bayerV3SetUpStuckPixels(c, r, *tables, colourOf, sqrtTable);
    if (flags & kV3StageHighFrequency) {
        c.stages[bayerV3StageIndex(kV3StageHighFrequency)].function = bayerV3HighFrequencyDetail;
        c.hfReciprocalTable = cache->reciprocalTable.load(std::memory_order_acquire);
        c.hfGreenNoiseTable = tables->linearNoiseTable;
        c.hfSqrtTable = sqrtTable;
        const double t = std::clamp(std::round(double(r.chromaBlurHighFrequencyThreshold) * 65535.0), 0.0, 1048576.0);
        // Twice the squared threshold: 0.01 gives 655 and a floor of 858050. The clamp to 2^20
        // keeps the result at 2^41 or below.
        c.hfNoiseFloor = 2 * uint64_t(t) * uint64_t(t);
        bayerV3HighFrequencyNormaliser(c.hfNoiseFloor, c.hfReciprocalTable, &c.hfFloorShift, &c.hfFloorRounding,
                                       &c.hfFloorMultiplier);
        // Phases 0 and 1 have green at position 0, as the table in bayerV3PositionColour shows.
        c.hfGreenFirst = c.cfaPhase <= 1 ? 1 : 0;
    }
    c.stages[bayerV3StageIndex(kV3StageHalfSize)].function = bayerV3HalfSizeImage;
    if (blur) bayerV3SetUpChromaBlur(c, r, *tables, *cache, noise);
    // The green's vector form gives the same plane. It evaluates every branch of the site decision for every
    // site, which eight lanes pay for and four (with their emulated 32-bit products) do not: it runs at AVX2.
    c.stages[bayerV3StageIndex(kV3StageGreen)].function =
        c.useSIMD && c.target == simd::Target::avx2 ? bayerV3ReconstructGreenSSE2 : bayerV3ReconstructGreen;
    c.greenThresholdTable = tables->greenThresholdTable;
    if (flags & kV3StageDirections) bayerV3SetUpDirections(c, r, *tables);
    if (flags & kV3StageSharpen) bayerV3SetUpSharpen(c, r, *tables, sqrtTable);
    c.stages[bayerV3StageIndex(kV3StageRGB)].function = c.useSIMD ? bayerV3ReconstructRGBSIMD : bayerV3ReconstructRGB;
    c.rgbSqrtTable = sqrtTable;
    // The square of green's knee in units of 65536, at least 1 so that the division below is
    // defined. A knee of 1024 gives 16, and its inverse is 4096.
    c.rgbDetailKnee = int32_t(std::max<uint64_t>(1, (uint64_t(greenKnee) * greenKnee + 32768) >> 16));
    c.rgbDetailKneeInverse = 65536 / c.rgbDetailKnee;
    c.rgbRedBlueHack = (flags & kV3StageDirections) ? uint32_t(r.redBlueHack) : 0;
    if (flags & kV3StageChromaScale) bayerV3SetUpChromaScale(c, r, *cache, noise);
    if (flags & kV3StageSmoothDirections) bayerV3SetUpSmoothing(c, r);
    // Needs the shadow limit and the tone table, both settled above.
    setUpOutput(c, r, tables);

    // Where the tiles write: the block, or in scaled mode a buffer resampled into it afterwards.
    if (scaled) {
        // Rows are padded to a multiple of 16 bytes: a width of 333 takes 1998 bytes, padded to
        // 2000.
        const uint64_t rowBytes = (safeuint64(width) * 6 + 15).value() & ~uint64_t(15);
        held.scaledBuffer = checkedMalloc((safeuint64(height) * rowBytes + 16).value());
        if (!held.scaledBuffer) return 0;
        c.outputBase = static_cast<uint16_t*>(held.scaledBuffer);
        c.outputRowBytes = rowBytes;
    } else {
        c.outputBase = reinterpret_cast<uint16_t*>(d->pixels);
        c.outputRowBytes = d->rowBytes;
    }

    parallelFor(bayerV3ReconstructTile, tileCount, &c, bayerV3CreatePooledWorkspace, bayerV3DestroyPooledWorkspace);
    // One failed tile fails the whole call. In scaled mode the block is then still untouched; in
    // direct mode other tiles may already have written to it.
    if (c.failedTiles.load() != 0) return 0;
    if (scaled)
        bayerV3Rescale(c.outputBase, c.outputRowBytes, width, height, reinterpret_cast<uint16_t*>(d->pixels),
                       d->rowBytes, blockWidth, blockHeight);
    return 1;
}

}  // namespace

// One object shared by all calls, built on first use. The caller receives a reference to it, and
// reconstruct() reads the nominal tile size from it on every call.
bayerV3Settings_s& bayerV3Settings() {
    static bayerV3Settings_s settings;
    return settings;
}

uint32_t bayerV3PositionColour(uint32_t cfaPhase, uint32_t position) {
    // 0 is red, 1 green, 2 blue. The greens sit at positions 0 and 3 in phases 0 and 1, and at 1
    // and 2 in the other two.
    static constexpr uint8_t kColours[4][4] = {{1, 2, 0, 1}, {1, 0, 2, 1}, {2, 1, 1, 0}, {0, 1, 1, 2}};
    return kColours[cfaPhase & 3][position & 3];
}

bool bayerV3PhaseFromPattern(uint32_t pattern, uint32_t* phase) {
    // Swaps the two hex digits of each byte before the comparison: 0x49494949 becomes 0x94949494,
    // phase 0. An unknown pattern leaves *phase unwritten.
    const uint32_t swapped = ((pattern & 0x0F0F0F0Fu) << 4) | ((pattern & 0xF0F0F0F0u) >> 4);
    switch (swapped) {
        case 0x94949494u: *phase = 0; return true;
        case 0x16161616u: *phase = 1; return true;
        case 0x61616161u: *phase = 2; return true;
        case 0x49494949u: *phase = 3; return true;
        default: return false;
    }
}

bool bayerV3ColourPositions(uint32_t bitmapType, uint32_t positions[3]) {
    // Positions of red, green and blue, which index the noise models and dark noise. Of the two
    // greens, the one at the higher position stands for both.
    static constexpr uint32_t kPositions[4][3] = {{2, 3, 1}, {1, 3, 2}, {3, 2, 0}, {0, 2, 3}};
    if (bitmapType > 3) return false;
    for (uint32_t k = 0; k < 3; ++k) positions[k] = kPositions[bitmapType][k];
    return true;
}

void bayerV3AdjustRecord(reconstructionDataV3_s* record) {
    if (!record) return;
    if (record->smoothingAmount == 0.0f) record->smoothDirections = false;
    uint32_t positions[3];
    if (!bayerV3ColourPositions(record->bitmapType, positions)) return;
    const uint32_t green = positions[1];
    const signalNoiseModel_s& model = record->signalNoiseModels[green];
    const double quadratic =
        record->individualQuadratics ? double(model.c) : double(model.PRNU) * double(model.PRNU);
    // Goes on only for a model without signal-dependent terms, whose noise is the same at all
    // levels.
    if (model.b != 0.0f || quadratic != 0.0) return;
    const double f = record->factors[1];
    const double dark = record->darkNoise[green];
    // The 0.5 rounds: with factor 1 and a = 0, dark noise 0.5 gives 0.75, truncated to 0, and the
    // direction stages go off; dark noise 1 gives 1.5 and they stay.
    const double noise = f * f * std::max(0.0, dark * dark + double(model.a)) + 0.5;
    if (std::isfinite(noise) && std::trunc(noise) == 0.0) {
        record->redBlueHack = 0;
        record->smoothDirections = false;
    }
}

int32_t bayerReconstructionV3(const imageBlockDescriptor_s* block, const reconstructionDataV3_s* record) {
    // The 0 is the fallback result, the same value that a refusal gives.
    return callAtBoundary([&] { return reconstruct(block, record); }, int32_t(0));
}
