// The driver of the version-2 engine: checks of the block and the record, the read-only context with its
// fixed-point parameters and tables, the stages a record turns on, their margins, the tiles run in
// parallel, and the 4:3 / 2:3 aspect resampling.

#include "recon/v2/BayerV2Driver.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

#include "core/CObject.h"
#include "core/CTelmoraException.h"
#include "core/ParallelFor.h"
#include "platform/sys/System.h"
#include "recon/v2/BayerReconstructionV2.h"
#include "recon/v2/BayerV2Tables.h"

namespace {

using i64 = int64_t;
using u64 = uint64_t;

// Atomic because the setter may run on one thread while prepare reads it on another. A call reads
// it once, in prepare, so a change has no effect on a call whose tiles were already laid out.
std::atomic<bool> gForceSingleTile{false};

// Floats the engine turns into fixed point stay within this magnitude, so no product leaves 64 bits.
constexpr double kLargestValue = 1048576.0;
// The clip level the engine accepts highlight recovery with: one unit below 921/1024.
const float kHRGreenClip = std::bit_cast<float>(0x3F663FFFu);

// The next even number, or v itself when it is even: 7 gives 8 and 8 stays 8. Margins and tile
// heights go through it so that rectangle edges keep to the two-by-two colour pattern.
uint64_t roundUp2(uint64_t v) { return (v + 1) & ~uint64_t(1); }
uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// The largest chroma-blur radius: its window of 2r + 1 stays inside the reciprocal table.
constexpr uint32_t kLargestBlurRadius = (kV2ChromaBlurReciprocalEntries - 1) / 2;

// The finite test comes first, so NaN and the infinities are refused along with values beyond the
// limit. The limit itself is accepted, on either side of zero.
bool usable(float v, double largest = kLargestValue) { return std::isfinite(v) && std::fabs(double(v)) <= largest; }

// The step-5 parameter set the engine was built for.
bool acceptedParameters(const reconstructionDataV2_s& r, const bayerV2Context_s& c) {
    // The factor must be exactly 3 because setStages writes 3.0 into the upper black limit instead
    // of reading it from the record.
    if (r.despeckleBlackNoiseEnabled && (r.blackDespeckleNoiseFactor != 3.0f || !r.blackLevelExtendEnabled)) return false;
    // This flag only has to be present; whether the stage runs is decided in bayerV2StageSwitches
    // from the split values, and zeros there leave it out.
    if (!r.greenSplitEnabled) return false;
    if (r.HREnabled && r.HRGreenClip != kHRGreenClip) return false;
    if (r.SPEEnabled && r.SPERobust) return false;
    if (r.halfSizeMethod != 0 || r.adaptiveNormalizationMethod != 0 || r.adaptiveNormalizationHard != 0) return false;
    if (r.chromaBlurEnabled) {
        // All four comparisons are strict, so with chroma blur the region must leave sensor
        // photosites free on each side. A block that covers the whole image is refused.
        const bool inside = c.originX > 0 && c.originY > 0 && c.originX + c.regionWidth < c.imageWidth &&
                            c.originY + c.regionHeight < c.imageHeight;
        if (!inside || r.chromaScaleMethod != 0 || r.chromaScaleHard) return false;
    }
    return true;
}

// Values the fixed point is made from: finite, in span, gains positive.
bool usableValues(const reconstructionDataV2_s& r) {
    // A shadow width of 0 passes this check; shadowOf deals with the infinite slope that follows
    // from it.
    for (float v : {r.noiseEstimate, r.greenSplitRed, r.greenSplitGreen1, r.greenSplitBlue,
                    r.adaptiveNormalizationNoiseFactor, r.chromaBlurHighFrequencyThreshold, r.shadowDesaturatePoint,
                    r.shadowDesaturateWidth, r.shadowDesaturateAmount, r.gamma, r.noiseACCoefficient,
                    r.noiseADCoefficient, r.noiseAECoefficient, r.noiseBCCoefficient, r.noiseBDCoefficient,
                    r.noiseBECoefficient})
        if (!usable(v)) return false;
    if (!(r.gamma > 0.0f)) return false;
    for (int i = 0; i < 3; ++i) {
        if (!usable(r.factors[i]) || !(r.factors[i] > 0.0f)) return false;
        if (!usable(r.bias[i]) || !usable(r.clipLevels[i])) return false;
        // A coefficient v becomes round(v x 65535) in 32 bits.
        for (float v : {r.RVector[i], r.GVector[i], r.BVector[i]})
            if (!usable(v, 32767.0)) return false;
    }
    for (float v : r.blacks)
        if (!usable(v)) return false;
    // The optional stages' values, where the stage runs.
    if (r.CACorrectionEnabled || r.vignetteCorrectionEnabled) {
        // The radial corrections are about the centre of a picture of positive size.
        if (r.fullWidth <= 0 || r.fullHeight <= 0) return false;
        for (float v : {r.CACorrectionRedPower, r.CACorrectionBluePower, r.CACorrectionRedScale,
                        r.CACorrectionBlueScale, r.vignetteCorrectionPower, r.vignetteCorrectionAmount})
            if (!usable(v)) return false;
    }
    if (r.chromaBlurEnabled) {
        for (float v : {r.powerBlurNoiseFactor, r.chromaBlurEdgeThreshold, r.chromaBlurEdgeThreshold2})
            if (!usable(v)) return false;
        // A window of 2r + 1 candidates stays inside the reciprocal table.
        for (float v : {r.chromaBlurRadius, r.chromaBlurRadius2})
            if (!(v < float(kLargestBlurRadius + 1))) return false;
    }
    if (r.NREnabled && !usable(r.NRNoiseFactor)) return false;
    if (r.sharpenEdgesEnabled) {
        for (float v : {r.sharpenRadius, r.sharpenIntensity, r.sharpenAbsoluteLimit, r.sharpenEdgeIntensity,
                        r.sharpenEdgeMaskSoftness, r.sharpenNoiseFactor})
            if (!usable(v)) return false;
        // Only the sharpening radius must be positive. A mask softness of 0 or less is legal and
        // means no mask, see setStages.
        if (!(r.sharpenRadius > 0.0f)) return false;
    }
    if (r.boostEnabled)
        for (float v : {r.otrc.s0, r.otrc.y1, r.otrc.s1, r.otrc.y2, r.otrc.s2, r.otrc.y3, r.otrc.s3, r.otrc.s4})
            if (!usable(v)) return false;
    return true;
}

// Shadow desaturation: threshold, slope and amount.
struct shadow_s {
    // T is the level where desaturation ends (65536 = 1.0), S the rise of the weight per unit of
    // level with 16384 as the full weight, and A the amount with 65536 = 1.0.
    i64 T, S, A;
};
// The band is centred on the desaturation point and one width wide, and T is its upper end. A
// point of 0.25 with a width of 0.25 gives T = 24576 and S = 65536, so the weight grows from 0 at
// level 24576 to full at level 8192.
shadow_s shadowOf(const reconstructionDataV2_s& r) {
    shadow_s s;
    s.T = i64(std::round((double(r.shadowDesaturatePoint) + 0.5 * double(r.shadowDesaturateWidth)) * 65536.0));
    s.A = i64(std::round(double(r.shadowDesaturateAmount) * 65536.0));
    const double slope = std::round(16384.0 / double(r.shadowDesaturateWidth));
    // A width of 0 makes the slope infinite, which the clamp brings into 32-bit range before the
    // conversion to an integer; NaN has to be caught apart because a clamp lets it through.
    s.S = std::isnan(slope) ? 0 : i64(std::clamp(slope, -2147483648.0, 2147483647.0));
    // T = 0 is the one off state: buildTables then asks for no weight table and the output
    // parameters carry a threshold of 0.
    if (s.A <= 0 || s.T <= 0) s.T = 0;
    return s;
}

}  // namespace

void setBayerV2SingleTileForTesting(bool single) { gForceSingleTile = single; }

// The result is the phase index used by v2SiteColour and by the small per-phase tables in
// setStages, so the numbering must stay the same in all of them. Any other code gives -1, which
// prepare turns into a refusal.
int32_t bayerV2PhaseOf(uint32_t pattern) {
    switch (pattern) {
        case 0x49494949u: return 0;
        case 0x61616161u: return 1;
        case 0x16161616u: return 2;
        case 0x94949494u: return 3;
        default: return -1;
    }
}

// Depends on the record alone. The tables, the stage functions and the margins are all derived
// from this one result, so a stage cannot be switched on without its tables and its margin.
bayerV2StageSwitches_s bayerV2StageSwitches(const reconstructionDataV2_s& r) {
    bayerV2StageSwitches_s on;
    on.despeckle = r.despeckleBlackNoiseEnabled;
    // A camera flagged as unknown uses the single split value; the others use three ramps, and one
    // slope other than zero is enough to run the stage.
    on.greenSplit = r.unknownDNGCamera ? r.greenBayerSplit != 0
                                       : (r.greenSplitRed != 0 || r.greenSplitGreen1 != 0 || r.greenSplitBlue != 0);
    on.highlightRecovery = r.HREnabled;
    on.stuckPixels = r.SPEEnabled;
    // Both corrections share one stage; setStages passes on which of the two is wanted.
    on.aberration = r.CACorrectionEnabled || r.vignetteCorrectionEnabled;
    on.chromaBlur = r.chromaBlurEnabled;
    on.noiseReduction = r.NREnabled;
    on.redBlueNoiseReduction = r.NREnabled && r.redBlueNoiseReductionEnabled;
    on.sharpen = r.sharpenEdgesEnabled;
    return on;
}

// Works backwards from the output, adding up how far each stage reads beyond what the next one
// needs. With only the fixed stages, S = 1, B = 3, H = 5 and the buffer margin is 6. With every
// stage on, three passes and radius 4, the chain is S 8, A 13, B 15, X 25, H 27, E 29, G 30, J 31,
// and the buffer margin is 34.
void bayerV2ComputeMargins(const bayerV2StageSwitches_s& on, const reconstructionDataV2_s& r,
                           bayerV2StageEntry_s stages[kV2StageCount], uint64_t buffer[4]) {
    const uint64_t S = on.sharpen ? 8 : 1;
    const uint64_t A = on.noiseReduction ? S + 5 : S;
    const uint64_t B = A + 2;
    uint64_t X = B;
    if (on.chromaBlur) {
        const uint64_t R = uint64_t(std::max(std::floor(std::max(r.chromaBlurRadius, 0.0f)),
                                             std::floor(std::max(r.chromaBlurRadius2, 0.0f))));
        // Blur radii count half-size pixels, so a radius R reaches 2R photosites, and the 3 x 3
        // pre-pass adds one half-size pixel, or 2. The larger of the two radii is taken because
        // the window grows from one to the other with the detail.
        X = B + (r.powerBlurThreePass ? 2 : 0) + 2 * R;
    }
    // The smallest odd number above X, so that H + 1, the half-size margin, is even: X = 10 gives
    // 11 and X = 11 gives 13.
    const uint64_t H = (X + 1) | 1;
    // Red and blue noise reduction needs at least 11 here. Without sharpening or blur the chain
    // alone reaches just 9 (S 1, A 6, B 8, H 9).
    const uint64_t D = std::max<uint64_t>(H, on.noiseReduction && on.redBlueNoiseReduction ? 11 : 1);
    const uint64_t E = on.stuckPixels ? D + 2 : D;
    const uint64_t G = on.highlightRecovery ? E + 1 : E;
    const uint64_t J = on.greenSplit ? G + 1 : G;
    auto set = [&](uint32_t stage, uint64_t top, uint64_t bottom, uint64_t left, uint64_t right) {
        stages[stage].marginTop = top, stages[stage].marginBottom = bottom;
        stages[stage].marginLeft = left, stages[stage].marginRight = right;
    };
    auto all = [&](uint32_t stage, uint64_t m) { set(stage, m, m, m, m); };
    all(kV2Output, 2);
    all(kV2RGB, 2);
    all(kV2Sharpen, 8);
    all(kV2NoiseReduction, roundUp2(S + 5));
    all(kV2Green, roundUp2(B));
    set(kV2ChromaBlur, (X + 5) & ~uint64_t(1), (X + 1) & ~uint64_t(1), (X + 5) & ~uint64_t(1), (X + 1) & ~uint64_t(1));
    all(kV2HalfSize, H + 1);
    set(kV2HighFrequency, H + 1, H + 3, H + 1, H + 3);
    all(kV2ChromaticAberration, roundUp2(D));
    all(kV2StuckPixelElimination, roundUp2(D + 2));
    set(kV2HighlightRecovery, roundUp2(E + 1), roundUp2(E + 1), roundUp2(E + 2), roundUp2(E + 2));
    all(kV2Linearize, roundUp2(G));
    all(kV2GreenSplit, roundUp2(G + 1));
    all(kV2BlackDespeckle, roundUp2(J + 2));
    // The buffer must hold the widest input, which is that of the first stage to run.
    // Linearisation runs in every call, so it is the fallback.
    const bayerV2StageEntry_s& first =
        stages[on.despeckle ? kV2BlackDespeckle : on.greenSplit ? kV2GreenSplit : kV2Linearize];
    // The order top, bottom, left, right is what bayerV2ChooseTiles expects: it adds entries 0 and
    // 1 for the rows and 2 and 3 for the columns.
    buffer[0] = first.marginTop, buffer[1] = first.marginBottom, buffer[2] = first.marginLeft,
    buffer[3] = first.marginRight;
}

// Starts from tiles of about 512 x 256, adjusts their number to the CPU count, then compares the
// cost of the overlapping margins with the gain. W x H is the region, Wi x Hi the whole image. The
// tile sizes are written even when the result is false, and prepare then resets them to 0.
bool bayerV2ChooseTiles(uint64_t W, uint64_t H, uint32_t P, bool singleCPU, uint64_t Wi, uint64_t Hi,
                        const uint64_t m[4], bool aberration, uint64_t& tileWidth, uint64_t& tileHeight) {
    P = std::max<uint32_t>(P, 1);
    uint64_t cols = ceilDiv(W, 512), rows = ceilDiv(H, 256);
    // An uneven share would leave CPUs idle in the last round. A region of 1500 x 700 on 4 CPUs
    // starts with 3 x 3 = 9 tiles; making the rows even gives 12, a multiple of 4, so the columns
    // stay as they are. Rounding to even does not reach a multiple for every CPU count.
    if (cols * rows > P && (cols * rows) % P != 0) {
        rows = roundUp2(rows);
        if ((cols * rows) % P != 0) cols = roundUp2(cols);
    }
    // The quotient is rounded down first, so the real tile count can differ from the plan: 2562
    // rows in 11 parts give a height of 232, which takes 12 tiles. That is why the counts are
    // worked out again below. The lower limits of 2 and 64 keep the sizes from becoming 0.
    tileHeight = std::max<uint64_t>(roundUp2(H / rows), 2);
    tileWidth = std::max<uint64_t>((W / cols + 63) & ~uint64_t(63), 64);
    const unsigned __int128 tc = ceilDiv(W, tileWidth), tr = ceilDiv(H, tileHeight);
    const unsigned __int128 area = (unsigned __int128)Hi * Wi;
    // The extra area is what all tiles process together, margins included, minus the image once.
    // For a 4000 x 3000 image in 8 x 12 tiles with margins of 12 a side it is 3264 x 4168 -
    // 12000000 = 1604352 photosites. The 128-bit type keeps the products from wrapping.
    const unsigned __int128 extra =
        ((unsigned __int128)std::min(m[0] + m[1], Hi) * (tr - 1) + Hi) * ((unsigned __int128)std::min(m[2] + m[3], Wi) * (tc - 1) + Wi) -
        area;
    // One CPU accepts up to half the area as extra work, while several accept the full area per
    // additional CPU. Testing P == 1 first also keeps the division by P - 1 from dividing by zero.
    const bool single = (singleCPU || P == 1) ? 2 * extra > area : extra / (P - 1) > area;
    return !(single || aberration);
}

// Stores the three vectors as the columns of a 3 x 3 matrix, component j of vector i at 3j + i,
// followed by the three offsets. setStages reads the finished coefficients to pick an output
// function, so this must run before that choice.
void bayerV2OutputCoefficients(const reconstructionDataV2_s& r, bayerV2OutputParams_s& out) {
    const float* vectors[3] = {r.RVector, r.GVector, r.BVector};
    out.wideCoefficients = 0;
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) {
            // Rounding happens at 16 bits and the shift then drops four of them towards minus
            // infinity, so 1.0 is stored as 4095. usableValues holds the inputs to 32767, and
            // 32767 x 65535 still fits in 32 bits.
            const int32_t m = int32_t(std::round(double(vectors[i][j]) * 65535.0)) >> 4;
            out.coefficients[3 * j + i] = m;
            // Set when a coefficient no longer fits a signed 16-bit number. Inputs from -8 to 8
            // fit: 8.0 becomes 32767 and -8.0 becomes -32768.
            if (m < -32768 || m > 32767) out.wideCoefficients = 1;
        }
    for (int i = 0; i < 3; ++i) out.coefficients[9 + i] = r.biasOff ? 0 : int32_t(std::round(double(r.bias[i])));
}

// Fills T + 1 entries, so the table must be allocated with that size. Weights fall from A / 4 in
// the deep shadows to 0 at T along a smooth curve.
void bayerV2BuildShadowWeights(int32_t T, int64_t S, int64_t A, uint16_t* table) {
    for (int64_t k = 0; k < T; ++k) {
        const int64_t t = std::clamp<int64_t>((S * (T - k) + 32768) >> 16, 0, 16384);
        // The curve (3 - 2t) t^2 with 16384 as 1.0, where 49152 is the 3. It is level at both
        // ends, so the band has no visible edge; t = 8192 gives 8192, the midpoint.
        const int64_t u = ((((49152 - 2 * t) * t + 8192) >> 14) * t + 8192) >> 14;
        // buildTables refuses A from 262142 on, because 16384 x 262142 + 32768 is exactly 2^32 and
        // the shifted result of 65536 would wrap to 0 in the table.
        table[k] = uint16_t(uint64_t(u * A + 32768) >> 16);
    }
    table[T] = 0;
}

// Entry i is s x i rounded to the nearest integer, halves away from zero: the running sum starts
// half a unit out in the direction of s, and trunc finishes the rounding. With s = -0.25 the
// entries begin 0, 0, -1. Only the low 16 bits are kept, so steep ramps wrap.
void bayerV2BuildGreenSplitRamp(double s, int16_t table[65536]) {
    double x = s < 0 ? -0.5 : 0.5;
    for (uint32_t i = 0; i < 65536; ++i) {
        table[i] = int16_t(uint16_t(int64_t(std::trunc(x)) & 0xFFFF));
        x += s;
    }
}

// Finds F and k with F / 2^k close to p^2, as the noise threshold computes (sum x F) >> k. For p =
// 2 and a sum of 3000000 the limit L is 1431; F goes 4096, 2048, 1024 and stops at k = 8, where
// 1024 / 256 = 4.
void bayerV2ChromaBlurNoiseScale(float p, uint64_t sigmaSum, uint32_t& F, uint32_t& k) {
    // With F at most L, the product of F and the given sum stays within 32 bits. A sum of 0 is
    // replaced by 1 to avoid a division by zero.
    const uint64_t L = 4294967295u / std::max<uint64_t>(sigmaSum, 1);
    const float p2 = p * p;
    auto scaled = [p2](uint32_t shift) { return double(std::round(p2 * float(uint64_t(1) << shift))); };
    k = 10;
    double f = scaled(k);
    if (sigmaSum != 0)
        while (f > double(L) && k > 0) f = scaled(--k);
    // Still too large at k = 0: held at the limit, so the noise term stays within 32 bits.
    F = uint32_t(std::min(f, double(L)));
}

// Expresses value as gain / 2^shift with as many bits as fit in 16. 1.5 starts as 98304, is halved
// once and gives gain 49152 with shift 15. Each step rounds the halved x anew, so rounding errors
// do not add up. Once the shift is down to 0, the gain may exceed 65535.
void bayerV2SharpenGain(float value, uint32_t& gain, uint32_t& shift) {
    float x = std::max(0.0f, value) * 65536.0f;
    shift = 16;
    float v = std::round(x);
    while (v > 65535.0f && shift >= 1) {
        x /= 2.0f;
        --shift;
        v = std::round(x);
    }
    gain = uint32_t(std::min(double(v), 4294967295.0));
}

// Maps a difference j to its amplified value, straight up to three quarters of the limit L and
// then along a hyperbola that approaches L. With L = 1000 and a gain of 1, 750 stays 750, 1000
// becomes 896 and 2000 becomes 975.
void bayerV2BuildSharpenLimitTable(float intensity, float absoluteLimit, uint16_t table[65536]) {
    uint32_t I, Is;
    bayerV2SharpenGain(2.0f * intensity, I, Is);
    const double L = double(std::round(absoluteLimit));
    // The negated test also catches NaN. A limit of 0 or less gives a table of zeros.
    if (!(L > 0)) {
        std::fill(table, table + 65536, uint16_t(0));
        return;
    }
    const i64 knee = i64(std::floor(0.75 * L));
    const double w = L - 0.75 * L;
    auto amplified = [&](uint32_t j) { return i64(std::min<u64>((u64(j) * I) >> Is, 65535)); };
    uint32_t j0 = 65536;
    for (uint32_t j = 0; j < 65536; ++j)
        if (amplified(j) >= knee) {
            j0 = j;
            break;
        }
    // The curve takes over one entry before the knee. If no entry reaches the knee the whole table
    // is straight, and if the first one does the whole table is curved.
    const uint32_t bend = j0 == 65536 ? 65536 : j0 == 0 ? 0 : j0 - 1;
    for (uint32_t j = 0; j < 65536; ++j) {
        const i64 v = amplified(j);
        if (j < bend) {
            table[j] = uint16_t(v);
            continue;
        }
        const double d = double(v) - 0.75 * L;
        // Far beyond the knee the root approaches d, so what remains of v is 0.75 L + w = L.
        const i64 bent = v - i64(std::trunc(std::sqrt(d * d + w * w) - w + 0.5));
        table[j] = uint16_t(std::clamp<i64>(bent, 0, 65535));
    }
}

void bayerV2SharpenTaps(float sigma, uint16_t taps[18]) {
    float k[5];
    bayerV2GaussianKernel(k, sigma);
    uint16_t t[5];
    // A centre tap of 65536 (sigma below about 0.134) is held at 65535; a tap that is not a number (a
    // sigma of 0 or NaN) is 0.
    for (int i = 0; i < 5; ++i) {
        const double v = std::round(double(k[i]) * 65536.0);
        t[i] = std::isnan(v) ? 0 : uint16_t(std::clamp(v, 0.0, 65535.0));
    }
    for (int i = 0; i < 18; ++i) {
        // The offsets run 0 1 2 3 4 -4 -3 -2 -1 and then repeat, so nine taps in a row from any
        // start 0 to 9 hold the whole symmetric kernel, rotated by the start.
        const int offset = (i + 4) % 9 - 4;
        taps[i] = t[std::abs(offset)];
    }
}

// Each limit is 25/32 of the squared, scaled noise width. A width of 100 with n = 131072 (a factor
// of 2) gives w = 200 and a limit of 31250. The square can pass 64 bits for large factors, hence
// the 128-bit type, and results beyond 32 bits are held at the maximum.
void bayerV2BuildNoiseReductionLimits(const uint16_t* widths, int64_t n, uint32_t table[65536]) {
    for (uint32_t i = 0; i < 65536; ++i) {
        const __int128 w = (__int128(widths[i]) * n + 32768) >> 16;
        const unsigned __int128 e = ((unsigned __int128)(w * w) * 25 + 16) >> 5;
        table[i] = e > 4294967295u ? 4294967295u : uint32_t(e);
    }
}

// ---- one call ----

CBayerV2Call::CBayerV2Call(const imageBlockDescriptor_s* d, const reconstructionDataV2_s* r)
    : mDescriptor(d), mRecord(r) {}

// prepare and its helpers return on failure without releasing what they have already obtained;
// this is where it is given back, so a new early return there needs no clean-up of its own.
CBayerV2Call::~CBayerV2Call() {
    checkedFree(mScaledBuffer);
    bayerV2ReleaseToneTable(mContext.toneTableNode);
    bayerV2DestroyCallTables(mContext.callTables);
}

// Valid after prepare. Two zero sizes mean the untiled case; a single zero means that the tile
// spans the region in that direction. Partial tiles at the right and bottom count as whole ones.
uint32_t CBayerV2Call::tileCount() const {
    const bayerV2Context_s& c = mContext;
    if (c.tileWidth == 0 && c.tileHeight == 0) return 1;
    const uint64_t w = c.tileWidth ? c.tileWidth : c.regionWidth, h = c.tileHeight ? c.tileHeight : c.regionHeight;
    return uint32_t(ceilDiv(c.regionWidth, w) * ceilDiv(c.regionHeight, h));
}

// The block, the region it covers (enlarged for a non-square pixel aspect) and where the output goes.
bool CBayerV2Call::checkDescriptor() {
    const imageBlockDescriptor_s& d = *mDescriptor;
    const reconstructionDataV2_s& r = *mRecord;
    bayerV2Context_s& c = mContext;
    if (!d.rawBase || !d.pixels) return false;
    if (d.activeWidth < 8 || d.activeHeight < 8 || (d.activeWidth & 1) || (d.activeHeight & 1)) return false;
    // Samples are 16 bits wide, so an odd row distance would put every other row at an odd
    // address. Dividing the distance, not multiplying the width, cannot overflow.
    if ((d.rawRowBytes & 1) || d.rawRowBytes / 2 < uint64_t(d.activeWidth)) return false;
    // An even origin keeps the block's first photosite on the same colour as the sensor's first,
    // so one phase serves for both.
    if (d.width <= 0 || d.height <= 0 || d.x < 0 || d.y < 0 || (d.x & 1) || (d.y & 1)) return false;
    if (d.rowBytes / 6 < uint64_t(d.width)) return false;
    uint64_t regionBytes;
    if (__builtin_mul_overflow(d.rawRowBytes, uint64_t(d.activeHeight), &regionBytes)) return false;
    if (!std::isfinite(r.xScale) || !std::isfinite(r.yScale) || !(r.xScale > 0) || !(r.yScale > 0)) return false;

    c.imageWidth = uint64_t(d.activeWidth), c.imageHeight = uint64_t(d.activeHeight);
    c.originX = uint64_t(d.x), c.originY = uint64_t(d.y);
    const bool unit = r.xScale == 1.0f && r.yScale == 1.0f;
    if (unit) {
        c.regionWidth = uint64_t(d.width), c.regionHeight = uint64_t(d.height);
        c.outputBase = d.pixels, c.outputRowBytes = d.rowBytes;
    } else {
        // The region is the block divided by the scale: a 300 x 300 block with scales 0.75 and 1.5
        // covers 400 x 200 photosites. The range test below runs on doubles, before the conversion
        // to unsigned.
        const double w = std::floor(double(d.width) / double(r.xScale)), h = std::floor(double(d.height) / double(r.yScale));
        if (!(w >= 1 && w <= double(c.imageWidth) && h >= 1 && h <= double(c.imageHeight))) return false;
        c.regionWidth = uint64_t(w), c.regionHeight = uint64_t(h);
        // Only three block pixels from four region pixels across and three from two down can be resampled.
        const uint64_t bw = uint64_t(d.width), bh = uint64_t(d.height);
        if (bw % 3 || bh % 3 || c.regionWidth % 4 || c.regionHeight % 2 || 3 * c.regionWidth != 4 * bw ||
            3 * c.regionHeight != 2 * bh)
            return false;
    }
    if (c.regionWidth > c.imageWidth - c.originX || c.regionHeight > c.imageHeight - c.originY) return false;
    if (!unit) {
        // The tiles write to an intermediate buffer here, and resample later fills the block from
        // it. Rows are padded to 16 bytes (404 pixels take 2424 bytes, stored as 2432), and 16
        // more bytes leave room to align the start.
        c.outputRowBytes = (6 * c.regionWidth + 15) & ~uint64_t(15);
        uint64_t bytes;
        if (__builtin_mul_overflow(c.outputRowBytes, c.regionHeight, &bytes) || bytes > SIZE_MAX - 16) return false;
        mScaledBuffer = checkedMalloc(size_t(bytes + 16));
        if (!mScaledBuffer) return false;
        // outputBase is the aligned address; mScaledBuffer keeps the one that was allocated, which
        // is the one to free.
        c.outputBase = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(mScaledBuffer) + 15) & ~uintptr_t(15));
    }
    return true;
}

// Must succeed before run. The steps depend on each other: the geometry feeds the parameter
// checks, the value checks protect the conversions to integers, and the tables must exist before
// setStages copies their addresses.
bool CBayerV2Call::prepare() {
    if (!mDescriptor || !mRecord) return false;
    const imageBlockDescriptor_s& d = *mDescriptor;
    const reconstructionDataV2_s& r = *mRecord;
    bayerV2Context_s& c = mContext;
    c.target = simd::activeTarget();
    c.hasSSE2 = sys::cpuFeatures().sse2 ? 1 : 0;
    if (d.bitsPerComponent != 16) {
        std::printf("bayerReconstructionV2: unknown bit depth %d bits\n", int(d.bitsPerComponent));
        return false;
    }
    // Every stage reads the colours by phase; a pattern that is none of the four Bayer codes is refused.
    c.cfaPhase = bayerV2PhaseOf(r.pattern);
    if (c.cfaPhase < 0) return false;
    if (!checkDescriptor()) return false;
    // acceptedParameters compares the region with the image, so checkDescriptor has to fill both
    // in first.
    if (!acceptedParameters(r, c) || !usableValues(r)) return false;
    c.rawBase = d.rawBase;
    c.rawRowBytes = d.rawRowBytes;
    c.record = mRecord;
    c.bitsPerSample = 16;
    c.singleTile = 0;
    // The context points into this object, so the object must stay in place until the tiles have
    // finished.
    c.tileFailed = &mTileFailed;

    bayerV2TableCache_s* cache = bayerV2InitTableCache();
    if (!cache) return false;
    const bayerV2StageSwitches_s on = bayerV2StageSwitches(r);
    bayerV2EnsureCacheTables(cache, on.chromaBlur);
    c.tableCache = cache;
    if (!buildTables(on)) return false;
    setStages(on);

    uint64_t margins[4];
    // setStages has filled in the functions of the same stage entries; this adds only their
    // margins.
    bayerV2ComputeMargins(on, r, c.stages, margins);
    c.marginTop = margins[0], c.marginBottom = margins[1], c.marginLeft = margins[2], c.marginRight = margins[3];
    const bool tiled = !gForceSingleTile &&
                       bayerV2ChooseTiles(c.regionWidth, c.regionHeight, availableCPUCount(), isSingleCPU(),
                                          c.imageWidth, c.imageHeight, margins, on.aberration, c.tileWidth, c.tileHeight);
    if (!tiled) {
        // One tile whose buffer is the whole sensor image: every stage covers all of it.
        c.singleTile = 1;
        // Zero sizes are what tileCount reads as a single tile. They also discard the sizes that
        // bayerV2ChooseTiles wrote before deciding against tiling.
        c.tileWidth = c.tileHeight = 0;
        for (bayerV2StageEntry_s& s : c.stages) {
            s.marginTop = s.marginBottom = c.imageHeight;
            s.marginLeft = s.marginRight = c.imageWidth;
        }
        c.marginTop = c.marginBottom = c.marginLeft = c.marginRight = 40;
    }
    return true;
}

// First works out which tables this call needs, allocates them in one go, then fills them. Later
// steps rely on earlier ones: the noise widths feed the noise reduction and sharpening tables, and
// the green sigma table feeds the knee and the green thresholds.
bool CBayerV2Call::buildTables(const bayerV2StageSwitches_s& on) {
    const reconstructionDataV2_s& r = *mRecord;
    bayerV2Context_s& c = mContext;
    bayerV2TableCache_s* cache = const_cast<bayerV2TableCache_s*>(c.tableCache);
    const uint16_t* sqrtTable = cache->sqrtTable.load(std::memory_order_acquire);

    // Linearisation: one table per distinct (black, gain) pair of the four sites.
    int32_t blacks[4];
    double gains[4];
    uint32_t tableOf[4];
    for (int s = 0; s < 4; ++s) {
        blacks[s] = int32_t(std::round(r.blacks[s]));
        // Site s is row s >> 1, column s & 1. Black levels are given per site but gains per
        // colour, so the gain is looked up through the phase.
        gains[s] = r.factors[v2SiteColour(c.cfaPhase, s >> 1, s & 1)];
    }
    const shadow_s shadow = shadowOf(r);
    // A band reaching past full scale, or weights beyond 16 bits, describe no desaturation the output can do.
    if (shadow.T > 65536 || shadow.A >= 262142) return false;

    bayerV2CallTableNeeds_s needs;
    needs.greenSplitRamps = on.greenSplit && !r.unknownDNGCamera;
    needs.linearizationCount = bayerV2LinearizationPairs(blacks, gains, tableOf);
    needs.sigmaRedBlue = on.chromaBlur;
    // One entry more than T, because bayerV2BuildShadowWeights also writes the closing zero at
    // index T.
    needs.shadowEntries = shadow.T > 0 ? uint32_t(shadow.T + 1) : 0;
    needs.sharpen = on.sharpen;
    for (int k = 0; k < 3; ++k) needs.widths[k] = on.stuckPixels;
    // Widths are indexed by colour: red 0, green 1, blue 2. Green is also wanted by noise
    // reduction and sharpening, red and blue only by stuck pixels and red-blue noise reduction.
    needs.widths[1] = needs.widths[1] || on.noiseReduction || on.sharpen;
    needs.widths[0] = needs.widths[2] = needs.widths[0] || on.redBlueNoiseReduction;
    needs.noiseReduction[0] = on.noiseReduction;
    needs.noiseReduction[1] = needs.noiseReduction[2] = on.redBlueNoiseReduction;
    c.callTables = bayerV2CreateCallTables(needs);
    if (!c.callTables) return false;
    c.toneTableNode = bayerV2AcquireToneTable(cache, r);
    if (!c.toneTableNode) return false;
    bayerV2CallTables_s& t = *c.callTables;
    // The tone table belongs to the acquired node and is merely borrowed here; the destructor
    // releases the node.
    t.toneTable = c.toneTableNode->toneTable;

    // Noise model and the green (and, for chroma blur, red and blue) noise tables.
    bayerV2NoiseModel_s noise;
    if (!bayerV2NoiseModel(r, noise)) return false;
    // The negated comparison also refuses NaN. The limit keeps the despeckle limits made from this
    // factor within 32 bits.
    if (!(std::fabs(noise.f) <= 16777216.0)) return false;
    mNoiseFactor = float(noise.f);
    double colourBlacks[3];
    bayerV2ColourBlacks(r, colourBlacks);
    const bool fullBuilder = r.chromaScaleHard || r.powerBlurThreePass || r.chromaScaleMethod != 0;
    uint32_t greenHigh = 65535;
    // Colours with neither table allocated are skipped. Just the green pass reports greenHigh,
    // which becomes the knee below.
    for (int colour : {1, 0, 2}) {
        uint16_t* sigma = t.sigmaTables[colour];
        uint16_t* width = t.noiseWidthTables[colour];
        if (!sigma && !width) continue;
        const bool ok = fullBuilder ? bayerV2BuildNoiseTables(r, sigma, width, nullptr, colour == 1 ? &greenHigh : nullptr,
                                                              noise.f, noise.A, noise.B, r.factors[colour],
                                                              colourBlacks[colour])
                                    : bayerV2BuildNoiseTable(sqrtTable, sigma, width, noise.f, noise.A, noise.B,
                                                             r.factors[colour], colourBlacks[colour]);
        if (!ok) return false;
    }
    const uint16_t* sigmaGreen = t.sigmaTables[1];
    int32_t knee = 65535;
    if (fullBuilder) {
        knee = int32_t(greenHigh);
    } else {
        // The knee is the first level more than four times its own noise: with a constant sigma of
        // 100 it would be 401. If there is no such level it stays at 65535.
        for (uint32_t i = 1; i < 65536; ++i)
            if (uint64_t(i) > 4 * uint64_t(sigmaGreen[i])) {
                knee = int32_t(i);
                break;
            }
    }
    // A knee of 0 (no positive signal-to-noise ratio) would divide by zero.
    c.rgb.knee = std::max(knee, 1);
    c.rgb.kneeScale = 65536 / c.rgb.knee;
    c.rgb.sqrtTable = sqrtTable;

    // Green thresholds: a multiple of the green noise at each linear level.
    const i64 a = i64(std::round(double(r.adaptiveNormalizationNoiseFactor) * 16384.0));
    for (uint32_t i = 0; i < 65536; ++i)
        t.greenThresholdTable[i] = uint16_t(std::clamp<i64>((i64(sigmaGreen[sqrtTable[i]]) * a + 8192) >> 14, 0, 65535));
    c.greenThresholdTable = t.greenThresholdTable;

    for (uint32_t i = 0; i < needs.linearizationCount; ++i) {
        // Finds the first site that uses table i. The search has no bound of its own: it relies on
        // each index below linearizationCount appearing in tableOf.
        uint32_t site = 0;
        while (tableOf[site] != i) ++site;
        bayerV2BuildLinearizationTable(blacks[site], gains[site], t.linearizationTables[i]);
    }
    for (int s = 0; s < 4; ++s) c.linearizationTables[s] = t.linearizationTables[tableOf[s]];

    if (needs.greenSplitRamps) {
        bayerV2BuildGreenSplitRamp(r.greenSplitRed, t.greenSplitRamps[0]);
        bayerV2BuildGreenSplitRamp(r.greenSplitGreen1, t.greenSplitRamps[1]);
        bayerV2BuildGreenSplitRamp(r.greenSplitBlue, t.greenSplitRamps[2]);
    }
    if (shadow.T > 0) bayerV2BuildShadowWeights(int32_t(shadow.T), shadow.S, shadow.A, t.shadowWeightTable);
    c.output.shadowThreshold = int32_t(shadow.T);
    c.output.shadowWeightTable = t.shadowWeightTable;

    if (on.noiseReduction) {
        const i64 n = i64(std::round(double(r.NRNoiseFactor) * 65536.0));
        // Green, red, blue limits from the width table of the same colour.
        const int colours[3] = {1, 0, 2};
        for (int k = 0; k < 3; ++k)
            if (t.noiseReductionTables[k]) bayerV2BuildNoiseReductionLimits(t.noiseWidthTables[colours[k]], n, t.noiseReductionTables[k]);
    }
    if (on.sharpen) {
        bayerV2BuildSharpenLimitTable(r.sharpenIntensity, r.sharpenAbsoluteLimit, t.sharpenLimitTable);
        // 4096 stands for 1.0. A factor of 0.5 gives N = 2048 and turns a green width of 100 into
        // 50; negative results become 0.
        const i64 N = i64(std::round(double(r.sharpenNoiseFactor) * 4096.0));
        const uint16_t* amplitude = t.noiseWidthTables[1];
        for (uint32_t i = 0; i < 65536; ++i)
            t.sharpenNoiseTable[i] = uint16_t(std::clamp<i64>((i64(amplitude[i]) * N + 2048) >> 12, 0, 65535));
    }
    return true;
}

// Copies table addresses and fixed-point parameters into the context and picks a function for each
// active stage. It needs the result of buildTables, including mNoiseFactor.
void CBayerV2Call::setStages(const bayerV2StageSwitches_s& on) {
    const reconstructionDataV2_s& r = *mRecord;
    bayerV2Context_s& c = mContext;
    const bayerV2TableCache_s* cache = c.tableCache;
    const bayerV2CallTables_s& t = *c.callTables;
    const double f = mNoiseFactor;
    uint32_t flags = kV2StageLinearize | kV2StageHalfSize | kV2StageGreen | kV2StageRGB | kV2StageOutput;
    c.stages[kV2Linearize].function = bayerV2Linearize;
    c.stages[kV2HalfSize].function = bayerV2HalfSizeImage;
    c.stages[kV2Green].function = c.hasSSE2 ? bayerV2ReconstructGreenSSE2 : bayerV2ReconstructGreen;
    c.stages[kV2RGB].function = c.hasSSE2 ? bayerV2ReconstructRGBSSE2 : bayerV2ReconstructRGB;

    if (on.despeckle) {
        flags |= kV2StageBlackDespeckle;
        c.stages[kV2BlackDespeckle].function = bayerV2BlackDespeckle;
        bayerV2DespeckleParams_s& p = c.despeckle;
        const float maxBlack = *std::max_element(r.blacks, r.blacks + 4);
        // The fade runs from the highest black level to three noise units above it. With black 256
        // and f = 10, hi is 286, lo 256, sumLimit 2292, liftLevel 266 and fadeScale 2185.
        const i64 hi = i64(std::round(3.0 * f + double(maxBlack)));
        i64 lo = i64(std::round(maxBlack));
        // With very little noise both ends round to the same level; moving lo down by one avoids a
        // division by zero and gives a fadeScale of 65536.
        if (lo == hi) lo = hi - 1;
        p.sumLimit = int32_t(8 * hi + 4);
        p.fadeStart = int32_t(lo);
        p.liftLevel = int32_t(std::round(maxBlack + float(f)));
        p.fadeScale = int32_t(std::round(65536.0 / double(hi - lo)));
        p.deviation = 2 * int32_t(std::round(float(f)));
        p.liftEnabled = maxBlack > 0 ? 1 : 0;
        static const uint32_t kGreenRow[4] = {0, 1, 0, 1}, kGreenColumn[4] = {0, 1, 1, 0};
        const uint32_t a = kGreenRow[c.cfaPhase], b = kGreenColumn[c.cfaPhase];
        p.greenRow = a, p.greenColumn = b;
        // Sites of red, the green beside blue, the green beside red, and blue. In phase 0 (G B / R
        // G) a and b are 0 and the sites are 2, 0, 3, 1.
        const uint32_t sites[4] = {2 * (1 - a) + b, 2 * a + b, 2 * (1 - a) + (1 - b), 2 * a + (1 - b)};
        const float gains[4] = {r.factors[0], r.factors[1], r.factors[1], r.factors[2]};
        for (int k = 0; k < 4; ++k) {
            p.blacks[k] = int64_t(std::round(r.blacks[sites[k]]));
            p.gains[k] = int64_t(std::round(double(gains[k]) * 2048.0));
        }
    }
    if (on.greenSplit) {
        flags |= kV2StageGreenSplit;
        c.stages[kV2GreenSplit].function = r.unknownDNGCamera ? bayerV2GreenSplitDNG : bayerV2GreenSplit;
        bayerV2GreenSplitParams_s& p = c.greenSplit;
        // The split value counts ten-thousandths of the local green level: 500 becomes 3277 of
        // 65536.
        p.limit = r.greenBayerSplit == 0 ? 0 : i64(std::round(double(r.greenBayerSplit) / 10000.0 * 65536.0));
        for (int k = 0; k < 3; ++k) p.ramps[k] = t.greenSplitRamps[k];
        for (int s = 0; s < 4; ++s)
            p.clipLevels[s] = int32_t(std::round(0.9 * double(r.clipLevels[v2SiteColour(c.cfaPhase, s >> 1, s & 1)])));
    }
    if (on.chromaBlur) {
        flags |= kV2StageHighFrequency;
        c.stages[kV2HighFrequency].function = bayerV2HighFrequencyDetail;
    }
    // Filled in for every call, even without the detail stage, since the output and the later
    // stages take their square-root and reciprocal tables from here.
    bayerV2DetailParams_s& dp = c.detail;
    dp.sqrtTable = cache->sqrtTable.load(std::memory_order_acquire);
    dp.sigmaTable = t.sigmaTables[1];
    dp.reciprocalTable = cache->reciprocalTable.load(std::memory_order_acquire);
    const double threshold = std::round(double(r.chromaBlurHighFrequencyThreshold) * 65535.0);
    // The cap is 2^62. The largest accepted threshold would square to a value beyond the 64-bit
    // range, where the conversion is undefined.
    dp.floor = i64(std::min(2.0 * threshold * threshold, 4611686018427387904.0));
    bayerV2DetailNormaliser(dp.floor, dp.floorShift, dp.floorRound, dp.floorScale, dp.reciprocalTable);
    dp.greenOnMainDiagonal = c.cfaPhase <= 1 ? 1 : 0;

    bayerV2OutputParams_s& o = c.output;
    bayerV2OutputCoefficients(r, o);
    o.toneTable = t.toneTable;
    o.reciprocalTable = dp.reciprocalTable;
    o.reciprocalShiftTable = cache->reciprocalShiftTable.load(std::memory_order_acquire);
    const int32_t* m = o.coefficients;
    // True when just the three main gains m[0], m[4] and m[8] can differ from zero, so no channel
    // mixes with another and nothing is added.
    const bool diagonal = !m[1] && !m[2] && !m[3] && !m[5] && !m[6] && !m[7] && !m[9] && !m[10] && !m[11];
    const uint16_t* sqrtTable = dp.sqrtTable;
    if (on.highlightRecovery) {
        flags |= kV2StageHighlightRecovery;
        c.stages[kV2HighlightRecovery].function = bayerV2HighlightRecovery;
        double blacks[3];
        bayerV2ColourBlacks(r, blacks);
        i64 clip[3];
        for (int k = 0; k < 3; ++k) {
            // The sensor clip level is moved to the linear scale, black subtracted and the gain
            // applied, because highlight recovery runs after linearisation.
            const float v = r.factors[k] * (r.clipLevels[k] - float(blacks[k]));
            clip[k] = i64(std::clamp(std::trunc(double(v)), -2147483648.0, 2147483647.0));
        }
        bayerV2HighlightParams_s& p = c.highlight;
        p.clipLevels[0] = int32_t(clip[0]);
        p.clipLevels[2] = int32_t(clip[2]);
        // Green is lowered to 921/1024 and never lies above red or blue. Clips of 60000, 50000 and
        // 70000 give a green level of 44970, and its threshold, computed from the lowered level,
        // is 35967.
        p.clipLevels[1] = int32_t(std::min({(921 * clip[1]) / 1024, clip[0], clip[2]}));
        for (int k = 0; k < 3; ++k) p.thresholds[k] = int32_t((819 * i64(p.clipLevels[k])) / 1024);
    }
    if (on.stuckPixels) {
        flags |= kV2StageStuckPixelElimination;
        c.stages[kV2StuckPixelElimination].function = bayerV2StuckPixelElimination;
        c.stuckPixels.sqrtTable = sqrtTable;
        for (int s = 0; s < 4; ++s) c.stuckPixels.noiseTables[s] = t.noiseWidthTables[v2SiteColour(c.cfaPhase, s >> 1, s & 1)];
    }
    if (on.aberration) {
        flags |= kV2StageChromaticAberration;
        c.stages[kV2ChromaticAberration].function = bayerV2CorrectChromaticAberrationAndVignette;
        bayerV2AberrationParams_s& p = c.aberration;
        p.aberrationEnabled = r.CACorrectionEnabled ? 1 : 0;
        p.powers[0] = r.CACorrectionRedPower, p.powers[1] = r.CACorrectionBluePower;
        p.scales[0] = r.CACorrectionRedScale, p.scales[1] = r.CACorrectionBlueScale;
        p.vignetteEnabled = r.vignetteCorrectionEnabled ? 1 : 0;
        p.vignettePower = r.vignetteCorrectionPower, p.vignetteAmount = r.vignetteCorrectionAmount;
        p.fullSize[0] = r.fullWidth, p.fullSize[1] = r.fullHeight;
    }
    if (on.chromaBlur) {
        flags |= kV2StageChromaBlur;
        c.stages[kV2ChromaBlur].function = bayerV2PowerBlur;
        bayerV2ChromaBlurParams_s& p = c.chromaBlur;
        p.sqrtTable = sqrtTable;
        for (int k = 0; k < 3; ++k) p.sigma[k] = t.sigmaTables[k];
        u64 sum = 0;
        for (int k = 0; k < 3; ++k) sum += u64(p.sigma[k][65535]) * p.sigma[k][65535];
        bayerV2ChromaBlurNoiseScale(r.powerBlurNoiseFactor, sum, p.noiseScale, p.noiseShift);
        // 65536 stands for 1.0. Holding the value to 2^24 keeps its square within 2^48, far inside
        // 64 bits.
        auto edge = [](float v) { return std::clamp<i64>(i64(std::round(double(v) * 65536.0)), -(i64(1) << 24), i64(1) << 24); };
        const i64 e1 = edge(r.chromaBlurEdgeThreshold), e2 = edge(r.chromaBlurEdgeThreshold2);
        p.edgeFloor = e1 * e1;
        // The threshold is h x edgeSlope + edgeFloor with h from 0 to 128, so dividing the
        // difference of the squares by 128 leads from e1^2 without detail to about e2^2 at full
        // detail.
        p.edgeSlope = (e2 * e2 - e1 * e1 + 64) >> 7;
        auto radius = [](float v) { return uint32_t(std::max(std::floor(v), 0.0f)); };
        p.radiusFlat = radius(r.chromaBlurRadius);
        // Never below the flat radius, so this value bounds each window and is enough to choose
        // the kernel. With radii 2 and 6, a detail value of 64 gives a window radius of 4.
        p.radiusDetail = std::max(p.radiusFlat, radius(r.chromaBlurRadius2));
        const bool three = r.powerBlurThreePass;
        p.isolatedMean = !three && r.noAntiAliasingFilter ? 1 : 0;
        // The portable pre-pass only tests this for being nonzero.
        p.prePassIsolatedMean = three && r.noAntiAliasingFilter ? 3 : 0;
        p.exchangedBlueSmoothing = three ? 0 : 1;
        p.reciprocalTable = cache->chromaBlurReciprocalTable.load(std::memory_order_acquire);
        // The vector kernels cover radii up to 4 and up to 8. Larger windows would read past the
        // padding of their planar lines, so they take the portable kernel, as do machines without
        // SSE2.
        const bayerV2StageFunction kernel = !c.hasSSE2 || p.radiusDetail > 8 ? bayerV2PowerBlurKernel
                                            : p.radiusDetail <= 4                ? bayerV2PowerBlurKernelSSE2Small
                                                                                 : bayerV2PowerBlurKernelSSE2;
        // The pre-pass must come before the kernel: it works on square-root values, and the
        // kernel's vertical pass squares them back. Without it the kernel takes the first slot and
        // the empty second slot is skipped.
        p.firstPass = !three ? kernel : c.hasSSE2 ? bayerV2PowerBlurPrePassSSE2 : bayerV2PowerBlurPrePass;
        p.secondPass = three ? kernel : nullptr;
    }
    if (on.noiseReduction) {
        flags |= kV2StageNoiseReduction;
        c.stages[kV2NoiseReduction].function = bayerV2NoiseReduction;
        bayerV2NoiseReductionParams_s& p = c.noiseReduction;
        p.sqrtTable = sqrtTable;
        for (int k = 0; k < 3; ++k) p.limitTables[k] = t.noiseReductionTables[k];
        p.redBlue = on.redBlueNoiseReduction ? 1 : 0;
        static const uint32_t kRedSite[4] = {2, 1, 3, 0};
        p.redSite = kRedSite[c.cfaPhase & 3];
        p.reciprocals[0] = 0;
        // Rounded quotients 16384 / n, so that a mean over n needs no division: n = 7 gives 2341.
        // Entry 0 is set to 0 because it has no quotient.
        for (int32_t n = 1; n < 50; ++n) p.reciprocals[n] = (16384 + n / 2) / n;
    }
    if (on.sharpen) {
        flags |= kV2StageSharpen;
        c.stages[kV2Sharpen].function = bayerV2SharpenEdges;
        bayerV2SharpenParams_s& p = c.sharpen;
        p.sqrtTable = sqrtTable;
        p.noiseTable = t.sharpenNoiseTable;
        p.limitTable = t.sharpenLimitTable;
        bayerV2SharpenGain(r.sharpenEdgeIntensity, p.edgeGain, p.edgeShift);
        p.noMask = r.sharpenEdgeMaskSoftness <= 0.0f ? 1 : 0;
        p.vector = c.hasSSE2;
        p.target = c.target;
        bayerV2SharpenTaps(r.sharpenRadius, p.kernel);
        // Without a mask these taps are not built, so maskKernel may be read only when noMask is
        // 0.
        if (!p.noMask) bayerV2SharpenTaps(r.sharpenEdgeMaskSoftness, p.maskKernel);
    }
    c.stages[kV2Output].function = on.chromaBlur ? (diagonal ? bayerV2ConvertOutput1 : bayerV2ConvertOutput2)
                                                 : (diagonal ? bayerV2ConvertOutput3 : bayerV2ConvertOutput4);
    // The SSE2 forms; gains beyond 16 bits take the matrix form.
    const bool gains = diagonal && !o.wideCoefficients;
    // Replaces the portable choice just made. Here the gains-only form also requires coefficients
    // that fit 16 bits, while the portable diagonal form takes wide ones as well.
    if (c.hasSSE2)
        c.stages[kV2Output].function = on.chromaBlur ? (gains ? bayerV2ConvertOutput8 : bayerV2ConvertOutput7)
                                                     : (gains ? bayerV2ConvertOutput6 : bayerV2ConvertOutput5);
    c.stageFlags = flags;
}

// Call once, after prepare has succeeded. Returns true only when no exception came out of the
// tiles and none of them reported a missing workspace.
bool CBayerV2Call::run() {
    bayerV2Context_s& c = mContext;
    try {
        parallelFor(bayerV2ReconstructTile, int32_t(tileCount()), &c, bayerV2CreateWorkspace, bayerV2DestroyWorkspace);
    } catch (CTelmoraException* e) {
        // This exception type is thrown as a pointer, so the handler owns it and has to delete it.
        delete e;
        return false;
    } catch (const std::exception&) {
        return false;
    }
    // Read after parallelFor has returned. When a scaled buffer is in use, a failure up to here
    // leaves the caller's pixels unwritten, since resample alone fills them.
    if (mTileFailed.load()) return false;
    if (mScaledBuffer) resample();
    return true;
}

// Four region pixels give three block pixels, two region rows three block rows.
void CBayerV2Call::resample() const {
    const bayerV2Context_s& c = mContext;
    const imageBlockDescriptor_s& d = *mDescriptor;
    // memcpy is used because rowBytes of the block is not required to be even, so a sample may lie
    // at an odd address.
    auto get = [](const uint8_t* p, uint64_t i) {
        uint16_t v;
        std::memcpy(&v, p + 2 * i, 2);
        return uint32_t(v);
    };
    auto put = [](uint8_t* p, uint64_t i, uint32_t v) {
        const uint16_t s = uint16_t(v);
        std::memcpy(p + 2 * i, &s, 2);
    };
    auto resampleRow = [&](const uint8_t* in, uint8_t* out) {
        for (uint64_t k = 0; k < c.regionWidth / 4; ++k)
            for (uint64_t ch = 0; ch < 3; ++ch) {
                const uint64_t i = 12 * k + ch, o = 9 * k + ch;
                const uint32_t p0 = get(in, i), p1 = get(in, i + 3), p2 = get(in, i + 6), p3 = get(in, i + 9);
                // The outer outputs weigh their nearest input three to one and the middle one
                // takes equal parts. Inputs 0, 100, 200, 300 give 25, 150 and 275.
                put(out, o, (3 * p0 + p1 + 2) >> 2);
                put(out, o + 3, (p1 + p2 + 1) >> 1);
                put(out, o + 6, (p2 + 3 * p3 + 2) >> 2);
            }
    };
    const uint64_t samples = uint64_t(d.width) * 3;
    // Region rows 2k and 2k + 1 become block rows 3k and 3k + 2. The row between is the mean of
    // these two finished rows, so both must be written before it.
    for (uint64_t k = 0; k < c.regionHeight / 2; ++k) {
        uint8_t* a = d.pixels + 3 * k * d.rowBytes;
        uint8_t* mid = a + d.rowBytes;
        uint8_t* b = mid + d.rowBytes;
        resampleRow(c.outputBase + 2 * k * c.outputRowBytes, a);
        resampleRow(c.outputBase + (2 * k + 1) * c.outputRowBytes, b);
        for (uint64_t i = 0; i < samples; ++i) put(mid, i, (get(a, i) + get(b, i) + 1) >> 1);
    }
}

// Returns 1 on success and 0 on any refusal or failure. The call object lives just for this
// function, so its tables and buffer are released on each return path.
uint64_t bayerReconstructionV2(const imageBlockDescriptor_s* descriptor, const reconstructionDataV2_s* record) {
    CBayerV2Call call(descriptor, record);
    if (!call.prepare()) return 0;
    return call.run() ? 1 : 0;
}

int32_t bayerReconstructionV2Engine(imageBlockDescriptor_s* descriptor, void* record) {
    // The untyped record must point to a reconstructionDataV2_s; nothing here can check that.
    return int32_t(bayerReconstructionV2(descriptor, static_cast<const reconstructionDataV2_s*>(record)));
}
