/*
 * Converts floating-point reconstruction settings, noise facts and lookup tables into the
 * fixed-point constants, limits, table pointers and function pointers that the processing stages
 * read from a shared context. Each set-up function fills the fields of one stage and installs that
 * stage's entry in the stage table, choosing a vector or scalar kernel where both exist. The
 * context's useSIMD, cfaPhase and target are read here, so they must be set beforehand. Tables are
 * stored as pointers, so they have to outlive the stages that use them. Small helpers do the
 * rounding and limiting, so that out-of-range settings saturate instead of wrapping.
 */
#include "recon/v3/BayerV3Setup.h"

#include <algorithm>
#include <cmath>

namespace {

// Levels compared with 16-bit samples: limited to +-2^24, where every comparison is already decided.
int32_t level(double v) { return int32_t(std::clamp(std::round(v), -16777216.0, 16777216.0)); }

// The position of a colour in the cell, and the green beside a position in its row.
uint32_t positionOf(const uint32_t colourOf[4], uint32_t colour) {
    // The first match wins, so for green this finds the earlier of its two positions. A colour
    // absent from the cell gives 0, which looks the same as a match at position 0.
    for (uint32_t k = 0; k < 4; ++k)
        if (colourOf[k] == colour) return k;
    return 0;
}
// Bit 1 is the row and bit 0 the column: the row is kept and the column flipped, so 0 gives 1 and
// 3 gives 2. The result is green only if the given position is red or blue.
uint32_t greenBeside(uint32_t position) { return (position & 2) | (1 - (position & 1)); }

// Directions' thresholds: rounded, and 607 for a negative value or one of 607 or more.
int32_t directionThreshold(double v) {
    const double t = std::round(v);
    // The negated comparison also catches NaN, which would fail a plain t < 0 test and reach the
    // integer cast.
    return (!(t >= 0.0) || t >= 607.0) ? 607 : int32_t(t);
}

// A gain x in single precision halved until it rounds within 16 bits (at most 16 times): gain and shift.
void sixteenBitGain(float x, uint64_t* gain, uint32_t* shift) {
    uint32_t m = 0;
    // The caller passes the gain already multiplied by 65536, so the real gain is gain / 2^shift.
    // A gain of 1.0 arrives as 65536, is halved once to 32768 and leaves shift 15. After 16
    // halvings the shift is 0 and the gain may still exceed 16 bits.
    while (std::roundf(x) > 65535.0f && m < 16) {
        x /= 2.0f;
        ++m;
    }
    *gain = uint64_t(std::clamp(double(std::roundf(x)), 0.0, 4294967295.0));
    *shift = 16 - m;
}

// Turns the five one-sided Gaussian weights into 16-bit fractions of 65536. A weight of 1.0 would
// be 65536 and is held at 65535.
void kernelWeights(uint16_t out[18], float sigma) {
    float w[5];
    bayerV3GaussianKernel(w, sigma);
    uint16_t k[5];
    for (int i = 0; i < 5; ++i) k[i] = uint16_t(std::clamp(std::round(double(w[i]) * 65536.0), 0.0, 65535.0));
    // The nine-entry sequence (centre, outward, back inward) is stored twice, so nine consecutive
    // entries from any offset from 0 to 9 form a rotation of the same kernel.
    static constexpr int kLayout[18] = {0, 1, 2, 3, 4, 4, 3, 2, 1, 0, 1, 2, 3, 4, 4, 3, 2, 1};
    for (int i = 0; i < 18; ++i) out[i] = k[kLayout[i]];
}

// A square-root-domain knee as a linear level.
int32_t linearKnee(uint32_t k) { return k >= 46340 ? 32767 : int32_t((uint64_t(k) * k + 32768) >> 16); }

}  // namespace

// The limits are applied before the cast because converting an out-of-range double to int32_t is
// undefined. Halves round away from zero.
int32_t bayerV3Rounded32(double v) {
    return int32_t(std::clamp(std::round(v), -2147483648.0, 2147483647.0));
}

void bayerV3SetUpDespeckle(bayerV3Context_s& c, const reconstructionDataV3_s& r, const uint32_t colourOf[4]) {
    // B becomes the largest black level, with negative ones counted as 0, and N the largest dark
    // noise. The thresholds below are built from these two, so they are shared by all four
    // positions.
    float B = 0.0f, N = r.darkNoise[0];
    float blacks[4];
    for (uint32_t k = 0; k < 4; ++k) {
        blacks[k] = std::max(r.blackLevels[k], 0.0f);
        B = std::max(B, blacks[k]);
        N = std::max(N, r.darkNoise[k]);
    }
    c.despeckleDarkLevel = level(double(B - 2.0f * N));
    const int32_t T = level(double(r.blackDespeckleNoiseFactor * N + B));
    // Eight times T plus a half step: a sum of eight samples lies below this exactly when its
    // rounded mean is at most T. With T = 100 the limit is 804; a sum of 803 rounds to 100 and 804
    // to 101.
    c.despeckleSumLimit = 8 * int64_t(T) + 4;
    c.despeckleFadeLevel = level(double(B));
    // Keeps the divisor of the slope from being zero. With B = 512 and N = 0 both levels are 512,
    // so the fade starts at 511 and the slope is 65536; with N = 8 and a factor of 4, T is 544 and
    // the slope is 65536 / 32 = 2048.
    if (c.despeckleFadeLevel == T) c.despeckleFadeLevel = T - 1;
    c.despeckleFadeSlope = bayerV3Rounded32(65536.0 / double(int64_t(T) - c.despeckleFadeLevel));
    c.despeckleExtendLevel = level(double(B + N));
    c.despeckleNoiseLimit = 2 * level(double(N));
    // Phases 0, 1, 2 and 3 map to (column, row) offsets (0,0), (1,1), (1,0) and (0,1).
    c.despeckleExtendColumnPhase = (c.cfaPhase == 1 || c.cfaPhase == 2) ? 1 : 0;
    c.despeckleExtendRowPhase = (c.cfaPhase == 1 || c.cfaPhase == 3) ? 1 : 0;
    const bayerV3StageFunction chosen = c.useSIMD ? bayerV3BlackDespeckleSIMD : bayerV3BlackDespeckle;
    c.stages[bayerV3StageIndex(kV3StageBlackDespeckle)].function = chosen;
    // Without black extension, or with no positive black level, the plain kernel installed above
    // stays and the extension fields below are left as they were.
    if (!r.blackLevelExtendEnabled || !(B > 0.0f)) return;
    const uint32_t red = positionOf(colourOf, 0), blue = positionOf(colourOf, 2);
    // Slot order is red, the green in blue's row, the green in red's row, blue. For a cell of red,
    // green, green, blue the positions are 0, 2, 1, 3. The gains below follow the same order, with
    // both greens sharing one factor.
    const uint32_t slots[4] = {red, greenBeside(blue), greenBeside(red), blue};
    for (uint32_t s = 0; s < 4; ++s) c.despeckleExtendBlacks[s] = level(double(blacks[slots[s]]));
    const float gains[4] = {r.factors[0], r.factors[1], r.factors[1], r.factors[2]};
    for (uint32_t s = 0; s < 4; ++s) c.despeckleExtendGains[s] = bayerV3Rounded32(double(gains[s]) * 2048.0);
    // The chosen kernel is kept here because the next line replaces it in the stage table.
    c.despeckleInner = chosen;
    c.stages[bayerV3StageIndex(kV3StageBlackDespeckle)].function = bayerV3BlackDespeckleExtended;
}

void bayerV3SetUpHighlights(bayerV3Context_s& c, const reconstructionDataV3_s& r, const uint32_t colourOf[4]) {
    float black[3] = {0.0f, 0.0f, 0.0f};
    // Levels are summed by colour; green occurs twice in the cell, so its sum is halved into a
    // mean.
    for (uint32_t k = 0; k < 4; ++k) black[colourOf[k]] += std::max(r.blackLevels[k], 0.0f);
    black[1] *= 0.5f;
    // Clip levels within 0..65535: a level above full scale would let a recovered highlight wrap.
    auto clip = [](double v) { return int32_t(std::clamp(std::trunc(v), 0.0, 65535.0)); };
    const int32_t Cr = clip(double(r.factors[0] * (r.clipLevels[0] - black[0])));
    const int32_t Cb = clip(double(r.factors[2] * (r.clipLevels[2] - black[2])));
    const double green = std::trunc(double(r.factors[1] * (r.clipLevels[1] - black[1])));
    // Green may not clip above red or blue. With red at 32000, blue at 24000 and a scaled green of
    // 32000, green is brought down to 24000.
    const int32_t Cg = std::min({clip(std::trunc(double(float(green) * r.HRGreenClip))), Cr, Cb});
    c.highlightClip[0] = Cr, c.highlightClip[1] = Cg, c.highlightClip[2] = Cb;
    // The threshold is just under 80% of the clip level, rounded down: 16000 gives 12796. The
    // product stays within 32 bits because clip levels end at 65535.
    for (int k = 0; k < 3; ++k) c.highlightThreshold[k] = c.highlightClip[k] * 819 / 1024;
    c.stages[bayerV3StageIndex(kV3StageHighlightRecovery)].function = bayerV3HighlightRecovery;
}

void bayerV3SetUpStuckPixels(bayerV3Context_s& c, const reconstructionDataV3_s& r, const bayerV3CallTables_s& t,
                             const uint32_t colourOf[4], const uint16_t* sqrtTable) {
    const uint16_t* byColour[3] = {t.redNoiseTable, t.greenNoiseTable, t.blueNoiseTable};
    c.speSqrtTable = sqrtTable;
    // Tables arrive by colour and are stored by cell position, so the stage can index them by
    // position without looking up the colour. Both green positions share one table.
    for (uint32_t k = 0; k < 4; ++k) c.speNoiseTables[k] = byColour[colourOf[k]];
    // The three factors have 12 fractional bits, so 1.0 becomes 4096.
    c.speDeadFactor = bayerV3Rounded32(double(r.SPEDeadNoiseFactor) * 4096.0);
    c.speHotFactor = bayerV3Rounded32(double(r.SPENoiseFactor1) * 4096.0);
    c.speNeighbourFactor = bayerV3Rounded32(double(r.SPENoiseFactor2) * 4096.0);
    c.speRobustThreshold = r.SPERobustThreshold;
    c.speGreenNoiseTable = t.greenNoiseTable;
    c.stages[bayerV3StageIndex(kV3StageStuckPixelElimination)].function =
        r.SPERobust ? (c.useSIMD ? bayerV3StuckPixelElimination3 : bayerV3StuckPixelElimination2)
                    : (c.useSIMD ? bayerV3StuckPixelElimination4 : bayerV3StuckPixelElimination1);
}

bool bayerV3AberrationRuns(const reconstructionDataV3_s& r) { return r.fullWidth > 0 && r.fullHeight > 0; }

namespace {

// Four knots of a piecewise linear curve from radius to displacement, for red and for blue. Slope
// i belongs to the segment that ends at knot i; the first segment starts at radius 0 with
// displacement 0.
struct knots_s {
    float radii[4], red[4], blue[4], redSlopes[4], blueSlopes[4];
};

// Slopes between knots; a segment of zero length has slope 0.
knots_s knotsOf(const reconstructionDataV3_s& r) {
    knots_s k;
    const uint16_t radii[4] = {r.CA1, r.CA2, r.CA3, r.CA4};
    const int16_t red[4] = {r.RG1, r.RG2, r.RG3, r.RG4}, blue[4] = {r.BG1, r.BG2, r.BG3, r.BG4};
    double previousRadius = 0.0, previousRed = 0.0, previousBlue = 0.0;
    for (int i = 0; i < 4; ++i) {
        // Settings are thousandths of a photosite with the sign reversed, and the half converts
        // them to lattice steps of two photosites: 400 becomes -0.2.
        const double radius = radii[i], dr = -0.5 * red[i] / 1000.0, db = -0.5 * blue[i] / 1000.0;
        const double length = radius - previousRadius;
        k.radii[i] = float(radius);
        k.red[i] = float(dr), k.blue[i] = float(db);
        k.redSlopes[i] = length != 0.0 ? float((dr - previousRed) / length) : 0.0f;
        k.blueSlopes[i] = length != 0.0 ? float((db - previousBlue) / length) : 0.0f;
        previousRadius = radius, previousRed = dr, previousBlue = db;
    }
    return k;
}

}  // namespace

// Gives the largest red or blue displacement in photosites. A piecewise linear curve peaks at a
// knot or at an end of its range, so the four knots and the image corner are enough to test.
double bayerV3KnotReach(const reconstructionDataV3_s& r) {
    const knots_s k = knotsOf(r);
    // Half the image diagonal, the largest distance from the centre: about 3606 for 6000 by 4000.
    const float corner = std::sqrt(float(r.fullWidth) * 0.5f * float(r.fullWidth) * 0.5f +
                                   float(r.fullHeight) * 0.5f * float(r.fullHeight) * 0.5f);
    const float at[5] = {k.radii[0], k.radii[1], k.radii[2], k.radii[3], corner};
    double largest = 0.0;
    for (float radius : at) {
        const double red = std::fabs(double(bayerV3KnotDisplacement(radius, k.radii, k.red, k.redSlopes)));
        const double blue = std::fabs(double(bayerV3KnotDisplacement(radius, k.radii, k.blue, k.blueSlopes)));
        // Infinite and NaN results are skipped, so the reach stays finite for the margin computed
        // from it.
        if (std::isfinite(red)) largest = std::max(largest, red);
        if (std::isfinite(blue)) largest = std::max(largest, blue);
    }
    return 2.0 * largest;  // lattice steps are two photosites
}

void bayerV3SetUpAberration(bayerV3Context_s& c, const reconstructionDataV3_s& r, const uint32_t colourOf[4]) {
    c.caFullWidth = r.fullWidth;
    c.caFullHeight = r.fullHeight;
    for (uint32_t k = 0; k < 4; ++k) c.caSiteColours[k] = uint8_t(colourOf[k]);
    bayerV3StageFunction& function = c.stages[bayerV3StageIndex(kV3StageChromaticAberration)].function;
    if (r.ChAber_SW != 0) {
        const knots_s k = knotsOf(r);
        for (int i = 0; i < 4; ++i) {
            c.caKnotRadii[i] = k.radii[i];
            c.caRedKnotValues[i] = k.red[i], c.caBlueKnotValues[i] = k.blue[i];
            c.caRedKnotSlopes[i] = k.redSlopes[i], c.caBlueKnotSlopes[i] = k.blueSlopes[i];
        }
        const double reach = std::min(std::trunc(bayerV3KnotReach(r) + 0.5), double(kV3KnotMarginLimit));
        // An odd margin is raised by one to cover whole two-photosite steps. A reach of 2.6 rounds
        // to 3 and becomes 4, which allows displacements up to 4 * 0.5 + 0.25 = 2.25 lattice
        // steps. An odd margin limit would be exceeded by one here.
        c.caMargin = uint64_t(reach) + (uint64_t(reach) & 1);
        c.caDisplacementLimit = float(c.caMargin) * 0.5f + 0.25f;
        function = c.useSIMD ? bayerV3CorrectPanasonicChromaticAberrationSIMD : bayerV3CorrectPanasonicChromaticAberration;
        // The knot correction replaces the radial one, so the power, scale and vignette fields
        // below are not written on this path.
        return;
    }
    c.caEnabled = r.CACorrectionEnabled ? 1 : 0;
    c.caRedPower = r.CACorrectionRedPower, c.caBluePower = r.CACorrectionBluePower;
    c.caRedScale = r.CACorrectionRedScale, c.caBlueScale = r.CACorrectionBlueScale;
    c.vignetteEnabled = r.vignetteCorrectionEnabled ? 1 : 0;
    c.vignettePower = r.vignetteCorrectionPower, c.vignetteAmount = r.vignetteCorrectionAmount;
    c.caMargin = kV3RadialMargin;
    // Installed whatever the two enable flags say; they travel in the context, and there is no
    // vector choice here.
    function = bayerV3CorrectChromaticAberrationAndVignette;
}

void bayerV3ChromaBlurRadii(const reconstructionDataV3_s& r, int32_t* rmin, int32_t* rmax) {
    auto whole = [](float v) {
        return int32_t(std::clamp(double(std::floor(v)), 0.0, double(kV3ChromaBlurRadiusLimit)));
    };
    *rmin = whole(r.chromaBlurRadius);
    *rmax = std::max(whole(r.chromaBlurRadius2), *rmin);
}

// Expresses the squared noise factor as multiplier / 2^shift, keeping as many fraction bits as let
// the multiplier times the sum of squared references fit in 32 bits. For a factor of 2 and three
// references of 1000, the sum is 3000000 and the largest multiplier 1431, so 4096 with shift 10
// drops to 1024 with shift 8.
void bayerV3ChromaBlurNoiseScale(float noiseFactor, const uint32_t reference[3], uint32_t* multiplier,
                                 uint32_t* shift) {
    const float q = noiseFactor * noiseFactor;
    float scale = 1024.0f;
    uint32_t k = 10;
    auto roundedM = [&] { return uint32_t(std::clamp(double(std::roundf(q * scale)), 0.0, 4294967295.0)); };
    uint32_t M = roundedM();
    uint32_t A = 0;
    for (int i = 0; i < 3; ++i) A += reference[i] * reference[i];
    const uint32_t largest = 0xFFFFFFFFu / (A ? A : 1u);
    // The signed test fails only when A is 1: any 32-bit multiplier fits then and no reduction is
    // needed. A sum of 0 is also skipped.
    if (A != 0 && int32_t(largest) >= 0) {
        // The shift stops at 0; a larger factor then saturates the colour-noise term.
        while (M > largest && k > 0) {
            scale *= 0.5f;
            --k;
            // The multiplier is rounded afresh from the scaled square, not halved, so rounding
            // errors do not build up.
            M = roundedM();
        }
    }
    *multiplier = M;
    *shift = k;
}

void bayerV3SetUpChromaBlur(bayerV3Context_s& c, const reconstructionDataV3_s& r, const bayerV3CallTables_s& t,
                            const bayerV3TableCache_s& cache, const bayerV3NoiseFacts_s& noise) {
    bayerV3ChromaBlurRadii(r, &c.chromaBlurMinRadius, &c.chromaBlurMaxRadius);
    // The acquire load makes the table's contents visible along with its pointer, provided it was
    // published with a release store.
    c.chromaBlurSqrtTable = cache.sqrtTable.load(std::memory_order_acquire);
    c.chromaBlurNoiseTables[0] = t.redNoiseTable;
    c.chromaBlurNoiseTables[1] = t.greenNoiseTable;
    c.chromaBlurNoiseTables[2] = t.blueNoiseTable;
    // The reference of each channel is its largest linear spread, as the noise-table builder reports it.
    bayerV3ChromaBlurNoiseScale(r.powerBlurNoiseFactor, noise.maxNoise, &c.chromaBlurNoiseMultiplier,
                                &c.chromaBlurNoiseShift);
    // Edge levels are limited to 2^20: their squares already exceed every colour distance, and the
    // thresholds built from them (and three times those) stay within 64 bits.
    auto edge = [](float v) {
        return int64_t(std::clamp<int32_t>(bayerV3Rounded32(double(v) * 65536.0), -1048576, 1048576));
    };
    const int64_t e = edge(r.chromaBlurEdgeThreshold);
    const int64_t e2 = edge(r.chromaBlurEdgeThreshold2);
    c.chromaBlurEdgeLevel = e * e;
    // The slope is the difference of the squared levels over 128, rounded, so 128 steps lead from
    // the first to about the second. Levels 655 and 1311 give 10076. It is negative when the
    // second threshold is the smaller in magnitude.
    c.chromaBlurEdgeSlope = (e2 * e2 - e * e + 64) >> 7;
    c.powerBlurEarlyOut = r.powerBlurEarlyOut ? 1 : 0;
    c.chromaBlurReciprocals = cache.reciprocal16Table.load(std::memory_order_acquire);
    const bayerV3StageFunction kernel = c.useSIMD ? bayerV3PowerBlurKernelSIMD : bayerV3PowerBlurKernel;
    // With the pre-pass, the main kernel moves to the second slot and isolated filling is
    // requested from the pre-pass instead of the kernel. Otherwise the second slot is null and the
    // kernel runs first.
    if (r.powerBlurThreePass) {
        c.chromaBlurFirstPass = bayerV3PowerBlurPrePass;
        c.chromaBlurSecondPass = kernel;
        c.chromaBlurFillIsolated = 0;
        c.chromaBlurPrePassFillIsolated = r.noAntiAliasingFilter ? 4 : 0;
    } else {
        c.chromaBlurFirstPass = kernel;
        c.chromaBlurSecondPass = nullptr;
        c.chromaBlurFillIsolated = r.noAntiAliasingFilter ? 1 : 0;
    }
    c.stages[bayerV3StageIndex(kV3StageChromaBlur)].function = bayerV3PowerBlur;
}

void bayerV3SetUpDirections(bayerV3Context_s& c, const reconstructionDataV3_s& r, const bayerV3CallTables_s& t) {
    // The factors carry different scales: 128 for edges, 256 for large noise and 1 for corners. An
    // edge factor of 2 gives 256, while 5 would give 640 and becomes 607.
    c.directionEdgeThreshold = directionThreshold(double(r.directionEdgeNoiseFactor) * 128.0);
    c.largeNoiseThreshold = directionThreshold(double(r.largeNoiseFactor) * 256.0);
    c.directionCornerThreshold = directionThreshold(double(r.directionCornerNoiseFactor));
    c.directionNoiseTable = t.directionNoiseTable;
    c.preserveCorners = r.preserveCorners ? 1 : 0;
    c.directionHack = r.directionHack ? 1 : 0;
    c.stages[bayerV3StageIndex(kV3StageDirections)].function = c.useSIMD ? bayerV3ComputeDirectionsSIMD : bayerV3ComputeDirections;
    c.directionDespeckle = r.directionDespeckle ? bayerV3DespeckleDirections : nullptr;
}

void bayerV3SetUpSharpen(bayerV3Context_s& c, const reconstructionDataV3_s& r, bayerV3CallTables_s& t,
                         const uint16_t* sqrtTable) {
    uint64_t detailGain, edgeGain;
    uint32_t detailShift, edgeShift;
    // Negative intensities count as 0. The detail gain is doubled first, so an intensity of 0.5 is
    // a gain of 1.0, stored as 32768 with shift 15.
    sixteenBitGain(std::max(0.0f, 2.0f * r.sharpenIntensity) * 65536.0f, &detailGain, &detailShift);
    sixteenBitGain(std::max(0.0f, r.sharpenEdgeIntensity) * 65536.0f, &edgeGain, &edgeShift);
    c.sharpenEdgeGain = uint32_t(edgeGain);
    c.sharpenEdgeShift = edgeShift;
    c.sharpenWithoutEdgeMask = r.sharpenEdgeMaskSoftness <= 0.0f ? 1 : 0;
    kernelWeights(c.sharpenKernel, r.sharpenRadius);
    // With no softness the mask kernel is not built and keeps its former contents, so it must not
    // be read while sharpenWithoutEdgeMask is set.
    if (!c.sharpenWithoutEdgeMask) kernelWeights(c.sharpenEdgeMaskKernel, r.sharpenEdgeMaskSoftness);
    // Without a green noise table, the threshold table built next is both source and destination.
    // Its spread values must then be written anew before each call, or the builder would start
    // from finished thresholds.
    bayerV3BuildSharpenLimitTable(t.sharpenLimitTable, detailGain, detailShift, r.sharpenAbsoluteLimit);
    // The green square-root-domain spread: its own table, or the threshold table it was written into.
    bayerV3BuildSharpenThresholdTable(t.sharpenThresholdTable, t.greenNoiseTable ? t.greenNoiseTable : t.sharpenThresholdTable,
                                      r.sharpenNoiseFactor);
    c.sqrtTable = sqrtTable;
    c.sharpenThresholdTable = t.sharpenThresholdTable;
    c.sharpenLimitTable = t.sharpenLimitTable;
    // The vector passes sum in 32 bits: for kernels whose nine weights total at most 65537.
    auto total = [](const uint16_t* k) { return uint32_t(k[0]) + 2u * (uint32_t(k[1]) + k[2] + k[3] + k[4]); };
    // 65537 is the exact bound: 65537 * 65535 = 2^32 - 1, so a weighted sum of 16-bit samples just
    // fits. One kernel over the bound sends all five passes to the scalar versions, since they are
    // chosen as a set.
    const bool vector = c.useSIMD && total(c.sharpenKernel) <= 65537 &&
                        (c.sharpenWithoutEdgeMask || total(c.sharpenEdgeMaskKernel) <= 65537);
    const bayerV3SharpenPasses_s passes = vector ? bayerV3SharpenVectorPasses(c.target)
                                                 : bayerV3SharpenPasses_s{bayerV3SharpenFilterPass1, bayerV3SharpenFilterPass2,
                                                                          bayerV3SharpenFilterPass3, bayerV3SharpenFilterPass4,
                                                                          bayerV3SharpenFilterPass5};
    c.sharpenRowPass = passes.row;
    c.sharpenEdgeMaskRowPass = passes.edgeMaskRow;
    c.sharpenBlurColumnPass = passes.blurColumn;
    c.sharpenColumnPass = passes.column;
    c.sharpenEdgeMaskColumnPass = passes.edgeMaskColumn;
    c.stages[bayerV3StageIndex(kV3StageSharpen)].function = bayerV3SharpenEdges;
}

void bayerV3SetUpChromaScale(bayerV3Context_s& c, const reconstructionDataV3_s& r, const bayerV3TableCache_s& cache,
                             const bayerV3NoiseFacts_s& noise) {
    c.chromaScaleMethod = r.chromaScaleMethod;
    c.chromaScaleHard = r.chromaScaleHard ? 1 : 0;
    c.chromaScaleReciprocalTable = cache.reciprocalTable.load(std::memory_order_acquire);
    c.chromaScaleShiftTable = cache.reciprocalShiftTable.load(std::memory_order_acquire);
    c.chromaScaleSqrtTable = cache.sqrtTable.load(std::memory_order_acquire);
    c.chromaScaleRowKernel = c.useSIMD ? bayerV3ChromaScaleRowsSIMD : bayerV3ChromaScaleRows;
    c.stages[bayerV3StageIndex(kV3StageChromaScale)].function = bayerV3ChromaScale;
    // The knees, slopes and detail limits below are not written when the method is 0 or less and
    // the hard mode is off.
    if (r.chromaScaleMethod <= 0 && !r.chromaScaleHard) return;
    for (int k = 0; k < 3; ++k) {
        c.chromaScaleLow[k] = linearKnee(noise.kneeLow[k]);
        c.chromaScaleHigh[k] = linearKnee(noise.kneeHigh[k]);
    }
    // Green's low knee is lowered to its high one if they cross. Red and blue keep crossed knees,
    // and the clamp below turns their negative width into 0.
    c.chromaScaleLow[1] = std::min(c.chromaScaleLow[1], c.chromaScaleHigh[1]);
    for (int k = 0; k < 3; ++k) {
        const int64_t n = std::clamp<int64_t>(int64_t(c.chromaScaleHigh[k]) - c.chromaScaleLow[k], 0, 65999);
        // The tables are read here, not just stored, so they must already be built on this path,
        // with an entry for width 0.
        const uint32_t s = c.chromaScaleShiftTable[n];
        // Slope / 2^shift equals the table entry / 2^16 apart from the bits dropped. With s = 3
        // the entry is divided by 8 and the shift is 13.
        c.chromaScaleSlope[k] = int32_t(c.chromaScaleReciprocalTable[n] >> s);
        c.chromaScaleShift[k] = 16 - int32_t(s);
    }
    c.chromaScaleDetailGain = bayerV3Rounded32(double(r.chromaScaleDetailFactor) * 4096.0);
    c.chromaScaleDetailLimit = bayerV3Rounded32(double(r.maximumDetailDifference) * 4096.0);
}

void bayerV3SetUpSmoothing(bayerV3Context_s& c, const reconstructionDataV3_s& r) {
    c.improveContrastFactor = bayerV3Rounded32(4096.0 * double(r.improveContrastAmount));
    // Rounded from the setting, not doubled from the factor above: an amount of 0.1 gives 410
    // there and 819 here, not 820.
    c.improveContrastFactorIntermediate = bayerV3Rounded32(8192.0 * double(r.improveContrastAmount));
    c.smoothingFactor = bayerV3Rounded32(16384.0 * double(r.smoothingAmount));
    c.smoothDirectionHack = r.directionHack ? 1 : 0;
    auto narrow = [](int32_t f) { return f >= 0 && f <= 65535; };
    // The narrow kernel is used only if all three factors fit in 16 unsigned bits. A smoothing
    // amount of 4.0 gives 65536 and selects the wide one, as does any factor that rounds below 0.
    const bool vector = c.useSIMD && narrow(c.improveContrastFactor) && narrow(c.improveContrastFactorIntermediate) &&
                        narrow(c.smoothingFactor);
    c.stages[bayerV3StageIndex(kV3StageSmoothDirections)].function =
        vector ? bayerV3SmoothDirectionsNarrow : bayerV3SmoothDirectionsWide;
}
