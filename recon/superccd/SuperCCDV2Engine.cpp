// The version-2 Super CCD engine's frame: the record and descriptor checks, the context with its stage
// records, the process and per-call tables, the stage margins, the tiles and the run over the work queues,
// the resampling of a scaled intermediate image into the block.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "core/CObject.h"
#include "core/ParallelFor.h"
#include "platform/sys/System.h"
#include "recon/superccd/SuperCCDReconstructionV2.h"
#include "recon/superccd/SuperCCDResample.h"
#include "recon/superccd/SuperCCDV2Context.h"
#include "recon/v2/BayerV2Driver.h"

// These 16-entry maps cover a 4 x 4 layout cell row by row, so an entry is read as 4 * row +
// column. Codes 0 to 2 index factors and blacks. The SR map is the RHBH map with each 6 replaced
// by 3 plus a colour; the stuck pixel stage's noise array follows that order, with entries 3 to 5
// built from hilitefactors.
const uint8_t kSuperCCDLayoutMapHBHR[16] = {6, 2, 6, 0, 1, 6, 1, 6, 6, 0, 6, 2, 1, 6, 1, 6};
const uint8_t kSuperCCDLayoutMapRHBH[16] = {0, 6, 2, 6, 6, 1, 6, 1, 2, 6, 0, 6, 6, 1, 6, 1};
const uint8_t kSuperCCDLayoutMapSR[16] = {0, 3, 2, 5, 4, 1, 4, 1, 2, 5, 0, 3, 4, 1, 4, 1};

// The black despeckle, stuck pixel and aberration parameters use this map. It differs from
// superCCDColourMap at type 8: here that type gets the SR map, while the colour map gives it RHBH.
// Exchanging the two would change which codes the type 8 stages see.
const uint8_t* superCCDFullMap(int32_t t) {
    if (t == 5 || t == 7) return kSuperCCDLayoutMapRHBH;
    if (t == 6 || t == 8) return kSuperCCDLayoutMapSR;
    return kSuperCCDLayoutMapHBHR;
}
const uint8_t* superCCDColourMap(int32_t t) {
    if (t == 5 || t == 7 || t == 8) return kSuperCCDLayoutMapRHBH;
    if (t == 6) return kSuperCCDLayoutMapSR;
    return kSuperCCDLayoutMapHBHR;
}
const uint8_t* superCCDPrimaryMap(int32_t t) {
    return t == 5 || t == 7 || t == 8 ? kSuperCCDLayoutMapRHBH : kSuperCCDLayoutMapHBHR;
}

// The table is indexed by stage number, so its order must follow the stage enumeration. A 0 entry
// means the stage has no switch: superCCDV2ComputeMargins counts its margin and assignRoutines
// gives it its routine whatever the flags hold.
uint32_t superCCDV2StageFlag(uint32_t stage) {
    static constexpr uint32_t kFlags[kSCStageCount] = {
        kSuperCCDStageBlackDespeckle, kSuperCCDStageLinearizeSR, kSuperCCDStageLinearize,
        kSuperCCDStageHighlightRecovery, kSuperCCDStageStuckPixelElimination, kSuperCCDStageChromaticAberration,
        0, kSuperCCDStageFringeDetection, 0, 0, 0, kSuperCCDStageFringeCorrection, kSuperCCDStageChromaBlur, 0,
        kSuperCCDStageGreenDespeckle, kSuperCCDStageDirectionGreenFill, kSuperCCDStageExtendedHighlights,
        kSuperCCDStageNoiseReduction, kSuperCCDStageSharpen, 0, 0};
    return stage < kSCStageCount ? kFlags[stage] : 0;
}

namespace {

// round(v) held in 32 bits; not a number gives 0.
int32_t roundI32(double v) {
    // Comparing a value with itself fails for not a number, which std::clamp would let through to
    // the integer cast.
    if (!(v == v)) return 0;
    v = std::round(v);
    // The clamp comes before the cast because converting a double outside the 32-bit range is
    // undefined. Halves go away from zero, so 2.5 gives 3 and -2.5 gives -3.
    return int32_t(std::clamp(v, -2147483648.0, 2147483647.0));
}
int32_t roundfI32(float v) { return roundI32(double(std::roundf(v))); }
int32_t truncI32(double v) {
    if (!(v == v)) return 0;
    return int32_t(std::clamp(std::trunc(v), -2147483648.0, 2147483647.0));
}
// Rounds up to a multiple of 4 and takes a negative value as 0: 5 gives 8, 8 stays 8 and -3 gives
// 0.
uint64_t round4(int64_t v) { return uint64_t(std::max<int64_t>(v, 0) + 3) & ~uint64_t(3); }
// Rounds the quotient up, so 513 over 512 gives 2. The divisor must not be 0.
uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// The default limit is 2 to the 20th. Scale factors of 65536 can still push an accepted value past
// 32 bits, which is why the fixed-point conversions go through roundI32 and its clamp.
bool finiteWithin(float v, float limit = 1048576.0f) { return std::isfinite(v) && std::fabs(v) <= limit; }
bool positive(float v) { return std::isfinite(v) && v > 0.0f && v <= 1048576.0f; }

constexpr uint32_t kGreenFractionBits = 0x3F2AAAB0u;

// The pointer is published once, under gCacheMutex, and later calls share it. The acquire load
// pairs with the release store, so a thread that sees the pointer also sees the constructed cache.
std::atomic<superCCDV2TableCache_s*> gCache{nullptr};
std::mutex gCacheMutex;

// Fills a table of 2 / n with double-checked locking: the first load is the cheap path, and the
// second, under the lock, stops two threads from both building it.
void ensureFloatReciprocals(superCCDV2TableCache_s* c) {
    if (c->reciprocalFloatTable.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(c->shared.mutex);
    if (c->reciprocalFloatTable.load(std::memory_order_relaxed)) return;
    float* T = c->reciprocalFloatStorage;
    // Entry 0 has no reciprocal and takes the value of entry 1, which keeps an infinity out of the
    // table.
    T[0] = T[1] = 2.0f;
    for (uint32_t n = 3; n < kSuperCCDFloatReciprocals; n += 2) T[n] = 2.0f / float(n);
    // Even entries come from the entry at half the index, so the odd ones must be filled first and
    // n must rise. T[6] is T[3] * 0.5, or 1/3, and T[4] uses the T[2] written one step before.
    // Halving a float is exact here, so nothing is lost against a direct division.
    for (uint32_t n = 2; n < kSuperCCDFloatReciprocals; n += 2) T[n] = T[n / 2] * 0.5f;
    c->reciprocalFloatBuilds.fetch_add(1, std::memory_order_relaxed);
    // The release store comes last, so a reader that finds the pointer set finds the whole table
    // filled.
    c->reciprocalFloatTable.store(T, std::memory_order_release);
}

using levels_s = bayerV2LevelSequence_s;

// Truncates into 16 bits. The negated test sends not a number to 0 along with zero and negatives.
// A caller that wants rounding adds 0.5 first, as the level table does and the root table does
// not.
uint16_t entry16(double v) {
    if (!(v > 0.0)) return 0;
    return v >= 65535.0 ? 65535 : uint16_t(v);
}

// A model value at the ISO: linear for type 0, else quadratic.
double modelValue(int32_t type, float C, float D, float E, double iso) {
    return type == 0 ? double(C) * iso + double(D) : double(C) * iso * iso + double(D) * iso + double(E);
}

// The pin can only lower the ISO, and 0 means no pin. ISO 1600 with a pin of 800 gives 800; with a
// pin of 3200 it stays 1600.
double noiseISO(const reconstructionDataV2_s& p) {
    int32_t iso = p.ISO;
    if (p.noiseISOPin != 0 && p.noiseISOPin < iso) iso = p.noiseISOPin;
    return double(iso);
}

}  // namespace

superCCDV2TableCache_s* superCCDV2InitTableCache() {
    // Made once; a call that could not make it leaves the next call to try again.
    if (superCCDV2TableCache_s* c = gCache.load(std::memory_order_acquire)) return c;
    std::lock_guard<std::mutex> lock(gCacheMutex);
    // Another thread may have made the cache while this one waited for the lock, so the pointer is
    // read again before allocating.
    if (superCCDV2TableCache_s* c = gCache.load(std::memory_order_relaxed)) return c;
    void* memory = checkedCalloc(1, sizeof(superCCDV2TableCache_s));
    if (!memory) return nullptr;
    // Zeroed memory alone is not an object: the mutex and the atomics inside must be constructed
    // before the pointer is published.
    superCCDV2TableCache_s* c = new (memory) superCCDV2TableCache_s();
    gCache.store(c, std::memory_order_release);
    return c;
}

// Builds the noise tables of one channel and finds two signal-to-noise crossings. The variance is
// s * v + c, which equals a * (v / f + k) + b: the linear noise model at the level v had before
// the factor f and the black k were applied. The factor f must not be 0. Either table may be null;
// the crossings are still worked out.
uint32_t superCCDV2BuildNoiseTables(const reconstructionDataV2_s* params, uint16_t* levelTable, uint16_t* rootTable,
                                    uint32_t* minLevel, uint32_t* maxLevel, double floor, double a, double b,
                                    double f, double k) {
    const double n = std::max(floor, 0.0);
    const double s = a / f, c = k * a + b;
    const double R = 65535.0 * std::sqrt(f / 65535.0);
    uint32_t lo = 65535, hi = 65535;
    bool haveLo = false, haveHi = false;
    levels_s x;
    for (uint32_t q = 0; q < 65536; ++q) {
        // next() steps a running sequence, so it must be called exactly once for each q, in rising
        // order. Skipping a q would shift the entries after it.
        const double v = double(q) * x.next();
        // The floor bounds the deviation from below, and also keeps a negative model variance away
        // from the square root.
        const double sigma = std::sqrt(std::max(n * n, s * v + c));
        if (levelTable) levelTable[q] = entry16(f * sigma + 0.5);
        // Measures how wide a band of one deviation, centred on v / f, becomes after the square
        // root. The lower edge is held at 0, since near black sigma / 2 can exceed the level.
        const uint16_t root = entry16(R * (std::sqrt(v / f + sigma / 2.0) - std::sqrt(std::max(0.0, v / f - sigma / 2.0))));
        if (rootTable) rootTable[q] = root;
        // The first q above ratio * root is kept, and later ones are ignored even if the test
        // fails again. With a ratio of 10 and a root of 500, q must exceed 5000. A level that is
        // not reached stays at 65535.
        if (!haveLo && float(q) > params->minimumSignalToNoiseRatio * float(root)) lo = q, haveLo = true;
        if (!haveHi && float(q) > params->maximumSignalToNoiseRatio * float(root)) hi = q, haveHi = true;
    }
    if (minLevel) *minLevel = lo;
    if (maxLevel) *maxLevel = hi;
    return hi;
}

// Builds a root noise table with the same band formula, but with two noise models joined at split:
// a1 and b1 below it, a2 and b2 from split itself upward. There is no level table and no crossing
// search. A null table is left alone.
void superCCDV2BuildNoiseTable(uint32_t split, uint16_t* table, double floor, double a1, double b1, double a2,
                               double b2, double f, double k) {
    if (!table) return;
    const double n = std::max(floor, 0.0);
    const double R = 65535.0 * std::sqrt(f / 65535.0);
    levels_s x;
    for (uint32_t q = 0; q < 65536; ++q) {
        const double v = double(q) * x.next();
        const double a = q < split ? a1 : a2, b = q < split ? b1 : b2;
        const double sigma = std::sqrt(std::max(n * n, (a / f) * v + k * a + b));
        table[q] = entry16(R * (std::sqrt(v / f + sigma / 2.0) - std::sqrt(std::max(0.0, v / f - sigma / 2.0))));
    }
}

// Works in two modes. With null storage it returns how many different tables are needed and leaves
// out untouched; createTables sizes its block that way. With storage it fills that many tables of
// 65536 entries and points out at them. Both calls must get the same parameters, or the fill could
// run past the block.
uint32_t superCCDV2LinearizeTables(const reconstructionDataV2_s& p, uint16_t* storage, const uint16_t* out[16]) {
    const bool dual = p.bitmapType == 6 || p.bitmapType == 8;
    const uint32_t members = dual ? 6 : 16;
    int64_t blacks[16];
    double scales[16];
    const uint8_t* map = p.bitmapType == 4 ? kSuperCCDLayoutMapHBHR : kSuperCCDLayoutMapRHBH;
    for (uint32_t m = 0; m < members; ++m) {
        if (dual) {
            const uint32_t c = m / 2;
            blacks[m] = roundfI32(p.blacks[c]);
            // Types 6 and 8 have two members per colour: the even one uses the factor, the odd one
            // the highlight factor times 16. Scales carry 13 fraction bits, so a factor of 1.0
            // gives 8192 and a highlight factor of 1.0 gives 131072.
            scales[m] = m % 2 ? double(roundI32(double(p.hilitefactors[c]) * 16.0 * 8192.0))
                              : double(roundI32(double(p.factors[c]) * 8192.0));
        } else {
            const uint8_t c = (p.bitmapType >= 4 && p.bitmapType <= 8) ? map[m] : kSuperCCDHole;
            // A position without a colour gets black 0 and scale 0, which makes its table zero
            // throughout: the running sum below stays at 0.5 and truncates to 0.
            blacks[m] = c < 3 ? roundfI32(p.blacks[c]) : 0;
            scales[m] = c < 3 ? double(p.factors[c]) : 0.0;
        }
    }
    uint32_t index[16], count = 0;
    for (uint32_t m = 0; m < members; ++m) {
        // Members with equal black and scale share a table. Pairs A, B, A, C give the indices 0,
        // 1, 0, 2 and a count of 3. An index still equal to count means that no earlier member
        // matched.
        index[m] = count;
        for (uint32_t e = 0; e < m; ++e)
            if (blacks[e] == blacks[m] && scales[e] == scales[m]) {
                index[m] = index[e];
                break;
            }
        if (index[m] == count) ++count;
    }
    if (!storage) return count;
    for (uint32_t m = 0; m < members; ++m) {
        uint16_t* t = storage + size_t(index[m]) * 65536;
        out[m] = t;
        bool first = true;
        // A shared table is filled by the first member that uses it; later members just take the
        // pointer.
        for (uint32_t e = 0; e < m; ++e) first &= index[e] != index[m];
        if (!first) continue;
        const int64_t k = blacks[m];
        // With a black level above every 16-bit input, no sample can rise over it, so the table is
        // zero.
        if (k >= 65536) {
            std::fill(t, t + 65536, uint16_t(0));
            continue;
        }
        if (dual) {
            // Adding 4096 before the shift by 13 rounds to nearest. With black 512 and scale 8192,
            // input 1512 gives (4096 + 1000 * 8192) >> 13 = 1000. Results stop at 32767.
            const int64_t S = int64_t(scales[m]);
            for (int64_t v = 0; v < 65536; ++v)
                t[v] = v < k ? 0 : uint16_t(std::clamp<int64_t>((4096 + (v - k) * S) >> 13, 0, 32767));
        } else {
            // The sum starts at 0.5 so that truncation rounds. With black 100 and scale 2, inputs
            // 100, 101 and 102 give 0, 2 and 4. Once the sum has passed 32767 the latch holds the
            // remaining entries there. The value is built by repeated addition, so replacing it
            // with a product could change low bits.
            double a = 0.5;
            bool past = false;
            for (int64_t v = 0; v < 65536; ++v) {
                if (v < k) {
                    t[v] = 0;
                    continue;
                }
                if (!past && a > 32767.0) past = true;
                t[v] = past ? 32767 : uint16_t(std::max(int64_t(a), int64_t(0)));
                a += scales[m];
            }
        }
    }
    // For types 6 and 8 the six pointers repeat over the other slots, so out[6] equals out[0] and
    // the caller can copy 16 pointers for either kind.
    for (uint32_t m = members; m < 16; ++m) out[m] = out[m % members];
    return count;
}

// Turns the settings into stage flags; margins, tiling and routines are all decided from the
// result. Exactly one linearize flag is set. Type 6 may despeckle green but has no green fill,
// while the other types have the fill. Highlight recovery is dropped for types 6 and 8, which get
// the extended highlights stage instead.
uint32_t superCCDV2Flags(const reconstructionDataV2_s& p) {
    const int32_t t = p.bitmapType;
    const bool dual = t == 6 || t == 8;
    uint32_t f = 0;
    if (p.despeckleBlackNoiseEnabled) f |= kSuperCCDStageBlackDespeckle;
    f |= dual ? kSuperCCDStageLinearizeSR : kSuperCCDStageLinearize;
    if (p.HREnabled && (t == 4 || t == 5 || t == 7)) f |= kSuperCCDStageHighlightRecovery;
    if (p.SPEEnabled) f |= kSuperCCDStageStuckPixelElimination;
    if (p.CACorrectionEnabled || p.vignetteCorrectionEnabled) f |= kSuperCCDStageChromaticAberration;
    // Detection and correction are switched as a pair.
    if (p.fringeProcessingEnabled != 0) f |= kSuperCCDStageFringeDetection | kSuperCCDStageFringeCorrection;
    if (p.chromaBlurEnabled) f |= kSuperCCDStageChromaBlur;
    if (t == 6 && p.greenDespeckleEnabled) f |= kSuperCCDStageGreenDespeckle;
    if (t != 6) f |= kSuperCCDStageDirectionGreenFill;
    if (dual) f |= kSuperCCDStageExtendedHighlights;
    if (p.NREnabled) f |= kSuperCCDStageNoiseReduction;
    if (p.sharpenEdgesEnabled) f |= kSuperCCDStageSharpen;
    return f;
}

// Works backward from the output to the first stage. C holds the margin needed so far; a stage
// that is on widens it by its own reach, and records it rounded up to 4. C itself stays unrounded
// until the gradient stage. Type 5 without options starts at 2, 3, 2, 3; the green fill makes it
// 4, 5, 4, 5, recorded as 4, 8, 4, 8, and correlation makes it 8, 9, 8, 9.
void superCCDV2ComputeMargins(const reconstructionDataV2_s& p, uint32_t flags, superCCDV2StageRecord_s* st,
                              superCCDV2Margins_s& tile) {
    struct quad_s {
        int64_t t, b, l, r;
    };
    auto add = [](quad_s q, int64_t v) { return quad_s{q.t + v, q.b + v, q.l + v, q.r + v}; };
    auto set = [&](uint32_t stage, quad_s q) {
        st[stage].marginTop = round4(q.t);
        st[stage].marginBottom = round4(q.b);
        st[stage].marginLeft = round4(q.l);
        st[stage].marginRight = round4(q.r);
    };
    auto all = [](int64_t v) { return quad_s{v, v, v, v}; };
    auto even = [](int64_t v) { return (v + 1) & ~int64_t(1); };
    auto on = [&](uint32_t flag) { return (flags & flag) != 0; };
    for (uint32_t s = 0; s < kSCStageCount; ++s) st[s].marginTop = st[s].marginBottom = st[s].marginLeft = st[s].marginRight = 0;

    // Type 4 needs its wider side on the left, the other types on the right, so the left and right
    // starting margins are swapped.
    quad_s C = p.bitmapType == 4 ? quad_s{2, 3, 3, 2} : quad_s{2, 3, 2, 3};
    const bool blur = on(kSuperCCDStageChromaBlur);
    int64_t P = 0;
    if (blur) {
        const double r1 = std::isfinite(p.chromaBlurRadius) ? std::floor(double(p.chromaBlurRadius)) : 0.0;
        const double r2 = std::isfinite(p.chromaBlurRadius2) ? std::floor(double(p.chromaBlurRadius2)) : 0.0;
        // P is the chroma blur's reach on each side. Radii 4 and 6 with three passes give 2 * 6 +
        // 2 + 4 = 18. Without the blur P stays 0 and the maxima below ignore it.
        P = 2 * int64_t(std::clamp(std::max(r1, r2), 0.0, 4096.0)) + 2 + (p.powerBlurThreePass ? 4 : 0);
    }
    const uint64_t four = 4;
    set(kSCStageOutput, all(4));
    set(kSCStageReconstructRGB, all(4));
    (void)four;
    if (on(kSuperCCDStageSharpen)) {
        set(kSCStageSharpen, all(12));
        C = add(C, 8);
    }
    if (on(kSuperCCDStageNoiseReduction)) {
        C = add(C, 5);
        set(kSCStageNoiseReduction, C);
    }
    if (on(kSuperCCDStageExtendedHighlights)) {
        C = add(C, 2);
        set(kSCStageExtendedHighlights, C);
    }
    if (on(kSuperCCDStageDirectionGreenFill)) {
        C = add(C, 2);
        set(kSCStageGreenFill, C);
    }
    if (on(kSuperCCDStageGreenDespeckle)) {
        C = add(C, 2);
        set(kSCStageGreenDespeckle, C);
    }
    C = add(C, 4);
    set(kSCStageCorrelation, C);
    if (blur) set(kSCStageChromaBlur, all(P));
    const int64_t f = blur ? std::max<int64_t>(P, 2) : 2;
    if (on(kSuperCCDStageFringeCorrection)) set(kSCStageFringeCorrection, all(f + 4));
    // h grows with the blur's reach, and is 5 without a blur or with P at 2. That gives a high
    // frequency margin of 4 * (5 / 4) + 4 = 8.
    const int64_t h = blur && P > 2 ? P + 3 : 5;
    set(kSCStageHighFrequency, all(4 * (h / 4) + 4));
    // From here the margin must serve both the correlation chain in C and the blur's reach P, so
    // the larger is taken on each side. Left and right are made even first: 9 becomes 10.
    const quad_s D{std::max(C.t, P), std::max(C.b, P), even(std::max(C.l, P)), even(std::max(C.r, P))};
    set(kSCStageDirections, add(D, 3));
    set(kSCStageNormalize, add(D, 4));
    const quad_s D4 = add(D, 4);
    C = {std::max(D4.t, 4 * (h / 4) + 1), std::max(D4.b, h | 3), std::max(D4.l, h | 3), std::max(D4.r, h | 3)};
    if (on(kSuperCCDStageFringeDetection)) {
        C = {std::max(C.t, f + 1), std::max(C.b, f + 1), std::max(C.l, f + 1), std::max(C.r, f + 1)};
        set(kSCStageFringeDetection, all(f + 1));
    }
    // C itself is rounded here, not just the record, so the stages before the gradient grow from
    // multiples of 4.
    C = {int64_t(round4(C.t + 4)), int64_t(round4(C.b + 4)), int64_t(round4(C.l + 4)), int64_t(round4(C.r + 4))};
    set(kSCStageGradient, C);
    if (on(kSuperCCDStageChromaticAberration)) set(kSCStageChromaticAberration, C);
    if (on(kSuperCCDStageStuckPixelElimination)) {
        C = add(C, 4);
        set(kSCStageStuckPixels, C);
    }
    if (on(kSuperCCDStageHighlightRecovery)) {
        set(kSCStageHighlightRecovery, quad_s{C.t + 6, C.b + 6, C.l + 3, C.r + 3});
        C = add(C, 2);
    }
    // Plain linearizing takes over C unchanged, while the SR form widens it unevenly, by 3 on the
    // left and 1 on the right.
    if (on(kSuperCCDStageLinearize)) set(kSCStageLinearize, C);
    if (on(kSuperCCDStageLinearizeSR)) {
        C = {C.t + 2, C.b + 2, C.l + 3, C.r + 1};
        set(kSCStageLinearizeSR, C);
    }
    if (on(kSuperCCDStageBlackDespeckle)) {
        C = add(C, 4);
        set(kSCStageBlackDespeckle, C);
    }
    // This has to follow the SR linearize margin set above. superCCDV2Flags sets both flags
    // together for types 6 and 8, so that margin is filled in whenever this stage is on.
    if (on(kSuperCCDStageExtendedHighlights)) st[kSCStageExtendedHighlights].marginLeft = st[kSCStageLinearizeSR].marginLeft;

    tile = {0, 0, 0, 0};
    // The tile margin is the largest one among the running stages from black despeckle to
    // normalize. Switched stages that are off are skipped; those with a 0 flag count.
    for (uint32_t s = kSCStageBlackDespeckle; s <= kSCStageNormalize; ++s) {
        const uint32_t flag = superCCDV2StageFlag(s);
        if (flag && !on(flag)) continue;
        tile.top = std::max(tile.top, st[s].marginTop);
        tile.bottom = std::max(tile.bottom, st[s].marginBottom);
        tile.left = std::max(tile.left, st[s].marginLeft);
        tile.right = std::max(tile.right, st[s].marginRight);
    }
}

// Chooses between overlapping tiles and one whole-block pass, for a nonzero W and H and p
// processors. It starts from tiles of about 512 x 256, evens out the count for p, then weighs the
// extra pixels that the overlaps cost.
superCCDV2Tiling_s superCCDV2ChooseTiles(uint64_t W, uint64_t H, uint64_t p, bool singleCPU, uint32_t flags,
                                         const superCCDV2Margins_s& m) {
    superCCDV2Tiling_s t{};
    p = std::max<uint64_t>(p, 1);
    uint64_t columns = ceilDiv(W, 512), rows = ceilDiv(H, 256);
    // A count that p does not divide leaves processors idle at the end, so rows and then columns
    // are made even. With 2500 x 1200 and p = 4, 5 x 5 tiles become 6 x 5, and as 30 is still not
    // a multiple of 4, 6 x 6.
    if (columns * rows > p && (columns * rows) % p != 0) {
        rows += rows & 1;
        if ((columns * rows) % p != 0) columns += columns & 1;
    }
    t.tileWidth = ((W / columns) + 63) & ~uint64_t(63);
    t.tileHeight = ((H / rows) + 3) & ~uint64_t(3);
    t.tileWidth = std::max<uint64_t>(t.tileWidth, 64);
    t.tileHeight = std::max<uint64_t>(t.tileHeight, 4);
    // Rounding the tile size up can lower the number of tiles needed, so the counts are taken
    // again from the final size.
    t.columns = ceilDiv(W, t.tileWidth);
    t.rows = ceilDiv(H, t.tileHeight);
    using u128 = unsigned __int128;
    // E is the number of pixels processed more than once. With 2500 x 1200, 6 x 6 tiles and
    // margins adding up to 36 each way, it is (36 * 5 + 1200) * (36 * 5 + 2500) - 3000000 =
    // 698400. Margins are capped at the block's size.
    const u128 E = u128(std::min(m.top + m.bottom, H) * (t.rows - 1) + H) *
                       u128(std::min(m.left + m.right, W) * (t.columns - 1) + W) -
                   u128(W) * H;
    // Aberration or vignette correction forces the whole block. On one processor tiles are dropped
    // once the overlap passes half the block; otherwise once E shared among p - 1 processors
    // passes the whole block. The p == 1 test must come first, as the last line divides by p - 1.
    if (flags & kSuperCCDStageChromaticAberration) t.wholeBlock = true;
    else if (p == 1 || singleCPU) t.wholeBlock = 2 * E > u128(W) * H;
    else t.wholeBlock = E / (p - 1) > u128(W) * H;
    if (t.wholeBlock) {
        t.tileWidth = t.tileHeight = 0;
        t.columns = t.rows = 1;
    }
    return t;
}

// runFrame calls this before it allocates or computes anything, and later code relies on it:
// factors are divided by without another test, and the row sizes and origin are used as given.
// Whoever adds a parameter that divides or becomes fixed point needs to add its check here.
bool superCCDV2Accepts(const imageBlockDescriptor_s* d, const reconstructionDataV2_s* p) {
    if (!d || !p) return false;
    // The values this engine implements.
    uint32_t fraction;
    std::memcpy(&fraction, &p->halfSizeImageGreenFraction, 4);
    // The green fraction is compared by its bits, without a tolerance, so a neighbouring float
    // value is refused.
    if (!p->halfSizeHack || fraction != kGreenFractionBits || p->adaptiveNormalizationMethod != 1 ||
        p->highFrequencySignalType != 0 || p->gradientSignalType != 2 ||
        (p->fringeProcessingMethod != 0 && p->fringeProcessingMethod != 2) || p->correlationOldStyle != 0 ||
        !p->correlationHack || p->interpolationType != 0 || p->shadowDesaturateAmount != 0.0f ||
        p->chromaScaleMethod != 1)
        return false;
    if (p->bitmapType < 4 || p->bitmapType > 8) return false;
    // The block: 16-bit output inside the active area, its origin on the layout's 4 x 4 period.
    if (d->bitsPerComponent != 16 || !d->rawBase || !d->pixels) return false;
    if (d->activeWidth < 8 || d->activeHeight < 8 || d->width <= 0 || d->height <= 0 || d->x < 2 || d->y < 2) return false;
    if (d->activeWidth > (int64_t(1) << 20) || d->activeHeight > (int64_t(1) << 20)) return false;
    if ((d->x & 3) != 0 || (d->y & 3) != 0) return false;
    // At least two columns must remain to the right of the block. With an active width of 4000 and
    // x = 4, a width of 3994 passes and 3995 does not. Rows follow the same rule.
    if (uint64_t(d->x) + uint64_t(d->width) >= uint64_t(d->activeWidth) - 1) return false;
    if (uint64_t(d->y) + uint64_t(d->height) >= uint64_t(d->activeHeight) - 1) return false;
    // Raw rows hold 2 bytes per sample and must have an even length, since samples are read as
    // 16-bit values. Output rows need 6 bytes per pixel, for three 16-bit components.
    if (d->rawRowBytes < uint64_t(d->activeWidth) * 2 || (d->rawRowBytes & 1) != 0) return false;
    if (d->rowBytes < uint64_t(d->width) * 6) return false;
    // Values that become fixed point or divide.
    if (!positive(p->gamma)) return false;
    for (int c = 0; c < 3; ++c)
        if (!positive(p->factors[c]) || !finiteWithin(p->clipLevels[c]) || !finiteWithin(p->hilitefactors[c])) return false;
    for (int c = 0; c < 4; ++c)
        if (!finiteWithin(p->blacks[c])) return false;
    if ((p->bitmapType == 6 || p->bitmapType == 8))
        for (int c = 0; c < 3; ++c)
            if (!positive(p->hilitefactors[c])) return false;
    // Stuck pixel elimination builds noise tables that divide by the highlight factors, so they
    // must be above 0 for every type when it is on.
    if (p->SPEEnabled)
        for (int c = 0; c < 3; ++c)
            if (!positive(p->hilitefactors[c])) return false;
    const float values[] = {p->noiseEstimate, p->blackDespeckleNoiseFactor, p->extendHighlightsThreshold, p->HRGreenClip,
                            p->CACorrectionRedPower, p->CACorrectionBluePower, p->CACorrectionRedScale,
                            p->CACorrectionBlueScale, p->vignetteCorrectionPower, p->vignetteCorrectionAmount,
                            p->chromaBlurHighFrequencyThreshold, p->highFrequencyNoiseFactor,
                            p->fringeProcessingThreshold1, p->fringeProcessingNoiseFactor, p->normalizeOffsetFraction,
                            p->directionNoiseFactor, p->directionLowThreshold, p->minimumSignalToNoiseRatio,
                            p->maximumSignalToNoiseRatio, p->breakpointFraction, p->chromaBlurRadius,
                            p->chromaBlurRadius2, p->chromaBlurEdgeThreshold, p->chromaBlurEdgeThreshold2,
                            p->powerBlurNoiseFactor, p->gradientThreshold, p->verticalCorrelationThreshold,
                            p->horizontalCorrelationThreshold, p->diagonalCorrelationThreshold,
                            p->greenDespeckleThreshold, p->NRNoiseFactor, p->sharpenRadius, p->sharpenIntensity,
                            p->sharpenAbsoluteLimit, p->sharpenEdgeIntensity, p->sharpenEdgeMaskSoftness,
                            p->sharpenNoiseFactor, p->chromaScaleDetailFactor, p->maximumDetailDifference,
                            p->bias[0], p->bias[1], p->bias[2], p->RVector[0], p->RVector[1], p->RVector[2],
                            p->GVector[0], p->GVector[1], p->GVector[2], p->BVector[0], p->BVector[1], p->BVector[2]};
    for (float v : values)
        if (!finiteWithin(v)) return false;
    if (p->sharpenEdgesEnabled && !positive(p->sharpenRadius)) return false;
    // Type 6 ignores the scales, so they are not checked for it. runFrame repeats this same
    // condition to pick the scaled path, and the two must stay equal.
    const bool scaled = p->bitmapType != 6 && (p->xScale != 1.0f || p->yScale != 1.0f);
    if (scaled && (!positive(p->xScale) || !positive(p->yScale))) return false;
    if ((p->CACorrectionEnabled || p->vignetteCorrectionEnabled) && (p->fullWidth <= 0 || p->fullHeight <= 0)) return false;
    return true;
}

namespace {

// The parameters and per-call tables of the stages from the chroma blur on.
void deriveFinalStageParams(superCCDV2Context_s& c, const reconstructionDataV2_s& p, const uint16_t* sqrtTable) {
    superCCDV2Tables_s& T = *c.tables;
    superCCDV2TableCache_s& cache = *c.tableCache;
    const int32_t t = p.bitmapType;

    superCCDV2PowerBlurParams_s& b = c.powerBlur;
    b.sqrtTable = sqrtTable;
    for (int j = 0; j < 3; ++j) b.noise[j] = T.noiseTable[j];
    uint64_t S = 0;
    for (int j = 0; j < 3; ++j) S += uint64_t(T.noiseTable[j][65535]) * T.noiseTable[j][65535];
    uint32_t F = 0, k = 0;
    // Shift held at 0 or more, the scale at the 32-bit bound.
    bayerV2ChromaBlurNoiseScale(p.powerBlurNoiseFactor, S, F, k);
    b.noiseScale = F;
    b.noiseShift = k;
    const int64_t e1 = roundI32(double(p.chromaBlurEdgeThreshold) * 65536.0);
    const int64_t e2 = roundI32(double(p.chromaBlurEdgeThreshold2) * 65536.0);
    b.edgeFloor = e1 * e1;
    // This is the difference of the squared thresholds over 128, rounded. With e1 = 100 and e2 =
    // 300 it is (64 - 10000 + 90000) >> 7 = 625.
    b.edgeSlope = (64 - b.edgeFloor + e2 * e2) >> 7;
    const double r1 = std::clamp(std::floor(double(p.chromaBlurRadius)), 0.0, 4096.0);
    const double r2 = std::clamp(std::floor(double(p.chromaBlurRadius2)), 0.0, 4096.0);
    b.radius = uint32_t(r1);
    // The second radius is held at or above the first.
    b.radius2 = uint32_t(std::max(r1, r2));
    b.threePass = p.powerBlurThreePass ? 1 : 0;
    // The setting goes to the main pass when there is one pass and to the pre-pass when there are
    // three, so at most one of the two flags is set.
    b.noAAFilter = p.noAntiAliasingFilter && !p.powerBlurThreePass ? 1 : 0;
    b.prePassNoAAFilter = p.noAntiAliasingFilter && p.powerBlurThreePass ? 1 : 0;
    b.divisionTable = cache.shared.chromaBlurReciprocalTable.load(std::memory_order_acquire);
    b.gradientLimit = p.gradientProcessing ? roundI32(double(p.gradientThreshold) * 65536.0) : INT64_MAX;
    b.directionMask = t == 4 ? 0x50 : 0x05;
    b.layout4 = t == 4 ? 1 : 0;
    b.lineKernel = !c.useSSE2 ? superCCDV2PowerBlurKernel
                   : b.radius <= 4 ? superCCDV2PowerBlurKernelSSE2Small
                                   : superCCDV2PowerBlurKernelSSE2;

    superCCDV2CorrelationParams_s& q = c.correlation;
    q.firstColumn = t == 4 ? 5 : 4;
    // Horizontal sets bit 0, diagonal bits 1 and 3, vertical bit 2, and type 6 adds bit 4.
    q.classMask = (p.horizontalCorrelationEnabled ? 1u : 0u) | (p.diagonalCorrelationEnabled ? 0xAu : 0u) |
                  (p.verticalCorrelationEnabled ? 4u : 0u) | (t == 6 ? 0x10u : 0u);
    q.secondClass = p.verticalCorrelationEnabled ? 2 : 255;
    q.verticalThreshold = t == 6 ? roundI32(double(p.verticalCorrelationThreshold) * 65535.0) : 0;
    q.horizontalTolerance = t == 6 ? roundI32(double(p.horizontalCorrelationThreshold) * 65536.0) : 0;
    q.diagonalTolerance = t == 6 ? roundI32(double(p.diagonalCorrelationThreshold) * 65536.0) : 0;

    superCCDV2GreenParams_s& g = c.green;
    g.sqrtTable = sqrtTable;
    g.despeckleTolerance = roundI32(double(p.greenDespeckleThreshold) * 1024.0);
    g.fillPhase = t == 4 ? 0 : 1;
    g.smoothingType = p.extendedHighlightSmoothingType;

    superCCDV2NoiseReductionParams_s& n = c.noiseReduction;
    n.sqrtTable = sqrtTable;
    n.reciprocals[0] = 0;
    // Rounded division of 16384 by j: 3 gives 5461 and 7 gives 2341. Entry 0 is set to 0 apart
    // from the loop, as it has no quotient.
    for (int32_t j = 1; j < 50; ++j) n.reciprocals[j] = (16384 + j / 2) / j;
    n.thresholds = T.noiseReductionThresholds;
    if (T.noiseReductionThresholds) {
        const int64_t f = roundI32(double(p.NRNoiseFactor) * 65536.0);
        for (uint32_t i = 0; i < 65536; ++i) {
            // v is the green root noise times the factor, and the threshold is 25 / 32 of its
            // square, rounded. Noise 64 with factor 1.0 gives 3200. At the largest factor v nears
            // 2 to the 31st and 25 * v * v no longer fits 64 bits, hence the 128-bit type and the
            // final cap.
            const __int128 v = (__int128(T.rootNoiseTable[1][i]) * f + 32768) >> 16;
            const __int128 e = (v * v * 25 + 16) >> 5;
            T.noiseReductionThresholds[i] = int32_t(std::min<__int128>(e, INT32_MAX));
        }
    }

    bayerV2SharpenParams_s& sh = c.sharpen;
    sh = bayerV2SharpenParams_s{};
    sh.sqrtTable = sqrtTable;
    // A null limit table means sharpening is off; the parameters then keep their reset values
    // apart from the square-root table.
    if (T.sharpenLimitTable) {
        bayerV2BuildSharpenLimitTable(p.sharpenIntensity, p.sharpenAbsoluteLimit, T.sharpenLimitTable);
        const int64_t N = roundI32(double(p.sharpenNoiseFactor) * 4096.0);
        for (uint32_t i = 0; i < 65536; ++i)
            T.sharpenNoiseTable[i] = uint16_t(std::clamp<int64_t>((int64_t(T.rootNoiseTable[1][i]) * N + 2048) >> 12, 0, 65535));
        sh.noiseTable = T.sharpenNoiseTable;
        sh.limitTable = T.sharpenLimitTable;
        bayerV2SharpenGain(p.sharpenEdgeIntensity, sh.edgeGain, sh.edgeShift);
        sh.noMask = p.sharpenEdgeMaskSoftness <= 0.0f ? 1 : 0;
        sh.vector = c.useSSE2;
        bayerV2SharpenTaps(p.sharpenRadius, sh.kernel);
        if (!sh.noMask) bayerV2SharpenTaps(p.sharpenEdgeMaskSoftness, sh.maskKernel);
    }

    superCCDV2ColourParams_s& col = c.colour;
    col.sqrtTable = sqrtTable;
    col.layout4 = t == 4 ? 1 : 0;
    // The level is held at 1 or more because the next line divides by it.
    col.detailLimitLevel = std::max<int64_t>(c.greenMax, 1);
    col.detailLimitReciprocal = 65536 / col.detailLimitLevel;

    superCCDV2OutputParams_s& o = c.output;
    const float* vectors[3] = {p.RVector, p.GVector, p.BVector};
    o.diagonal = true;
    o.wide = false;
    for (int r = 0; r < 3; ++r)
        for (int j = 0; j < 3; ++j) {
            // A coefficient of 1.0 becomes 65535 >> 4 = 4095. Values outside 16 bits set wide,
            // which assignRoutines uses to choose the output converter: 8.0 gives 32767 and still
            // fits, 8.1 does not.
            o.m[r][j] = int64_t(truncI32(std::round(double(vectors[r][j]) * 65535.0))) >> 4;
            if (r != j && o.m[r][j] != 0) o.diagonal = false;
            if (o.m[r][j] < -32768 || o.m[r][j] > 32767) o.wide = true;
        }
    for (int r = 0; r < 3; ++r) {
        o.offset[r] = p.biasOff == 0 ? roundfI32(p.bias[r]) : 0;
        // An offset also clears diagonal, so the converters chosen for a diagonal matrix run with
        // zero offsets.
        if (o.offset[r] != 0) o.diagonal = false;
    }
    o.chroma = p.chromaBlurEnabled;
    o.toneTable = T.toneTable;
    o.reciprocal = cache.shared.reciprocalTable.load(std::memory_order_acquire);
    o.shift = cache.shared.reciprocalShiftTable.load(std::memory_order_acquire);
    o.sqrtTable = sqrtTable;
    const uint32_t levels[2][2] = {{c.redMin, c.redMax}, {c.greenMin, c.greenMax}};
    for (int j = 0; j < 2; ++j) {
        // The limits were found as square-root levels; squaring and dividing by 65536 makes them
        // linear. Level 4096 gives 256.
        o.lo[j] = (int64_t(levels[j][0]) * levels[j][0] + 32768) >> 16;
        o.hi[j] = (int64_t(levels[j][1]) * levels[j][1] + 32768) >> 16;
        // A ramp whose top is not above its foot is a step.
        const int64_t span = std::clamp<int64_t>(o.hi[j] - o.lo[j], 0, kV2ReciprocalEntries - 1);
        o.ramp[j] = span > 0 ? int64_t(o.reciprocal[span] >> o.shift[span]) : 0;
        o.rampShift[j] = span > 0 ? 16 - o.shift[span] : 0;
    }
    o.detailFactor = roundI32(double(p.chromaScaleDetailFactor) * 4096.0);
    o.detailLimit = std::max<int64_t>(roundI32(double(p.maximumDetailDifference) * 4096.0), 0);
    o.layout4 = t == 4 ? 1 : 0;
}

// The stage parameters that this build's stages read.
void deriveStageParams(superCCDV2Context_s& c, const reconstructionDataV2_s& p) {
    superCCDV2Tables_s& T = *c.tables;
    superCCDV2TableCache_s& cache = *c.tableCache;
    const uint16_t* sqrtTable = cache.shared.sqrtTable.load(std::memory_order_acquire);
    const float maxFactor = std::max({p.factors[0], p.factors[1], p.factors[2]});
    // The estimate is a percentage of 32768, divided by the largest factor to get back to the
    // scale before the gain: 1 percent with a factor of 2 gives 163.84. buildNoiseTables repeats
    // this expression for its floor.
    const float n = float((double(p.noiseEstimate) / 100.0 * 32768.0) / double(maxFactor));
    const float B = std::max({p.blacks[0], p.blacks[1], p.blacks[2]});
    const uint8_t* fullMap = superCCDFullMap(p.bitmapType);

    superCCDV2DespeckleParams_s& d = c.despeckle;
    const int32_t hi = roundfI32(p.blackDespeckleNoiseFactor * n + B);
    const int32_t b = roundfI32(B);
    // When noise adds nothing to black, the low level drops by one so the ramp still has a width
    // of 1. Otherwise the ramp is 65536 over the distance: 640 against 512 gives 512.
    const int32_t lo = b == hi ? hi - 1 : b;
    d.despeckleLimit = int32_t(std::clamp<int64_t>(8 * int64_t(hi) + 4, INT32_MIN, INT32_MAX));
    d.despeckleLow = lo;
    d.blackExtendLevel = p.blackLevelExtendEnabled ? roundfI32(B + n) : 0;
    d.despeckleRamp = hi > lo ? roundI32(65536.0 / double(int64_t(hi) - lo)) : 0;
    d.despeckleTolerance = int32_t(std::clamp<int64_t>(2 * int64_t(roundfI32(n)), INT32_MIN, INT32_MAX));
    d.despeckleFirstColumn = fullMap[0] <= 2 ? 4 : 5;

    const uint16_t* byPhase[16] = {};
    // Fills the tables that createTables counted with the same parameters. The SR stage takes the
    // first six pointers, the plain linearize stage all 16.
    superCCDV2LinearizeTables(p, T.linearizeTables[0], byPhase);
    superCCDV2LinearizeSRParams_s& s = c.linearizeSR;
    for (int m = 0; m < 6; ++m) s.tables[m] = byPhase[m];
    for (int k = 0; k < 16; ++k) c.linearize[k] = byPhase[k];
    for (int k = 0; k < 3; ++k) {
        s.linearizeBlack[k] = roundfI32(p.blacks[k]);
        s.linearizeScale[k] = roundI32(double(p.factors[k]) * 8192.0);
    }
    s.extendThreshold = roundfI32(p.extendHighlightsThreshold * p.clipLevels[0]);
    // With clip level 16000 and threshold 0.75, extending starts at 12000 and the ramp is 2 to the
    // 25th over 4000, about 8389. If the threshold reaches the clip level there is no room for a
    // ramp, so full weight is set and the division is skipped.
    const int64_t den = int64_t(roundfI32(p.clipLevels[0])) - s.extendThreshold;
    s.extendFullWeight = den <= 0;
    s.extendRamp = den > 0 ? roundI32(33554432.0 / double(den)) : 0;

    superCCDV2HighlightParams_s& h = c.highlight;
    h.cR = truncI32(double(p.factors[0] * (p.clipLevels[0] - p.blacks[0])));
    h.cB = truncI32(double(p.factors[2] * (p.clipLevels[2] - p.blacks[2])));
    const int32_t g = truncI32(double(p.factors[1] * (p.clipLevels[1] - p.blacks[1])));
    // Green's level is capped by those of red and blue. The three values below are 819 / 1024,
    // about 80 percent, of each: 10000 gives 7998.
    h.cG = std::min({truncI32(double(float(g) * p.HRGreenClip)), h.cR, h.cB});
    h.tR = int32_t((int64_t(h.cR) * 819) / 1024);
    h.tG = int32_t((int64_t(h.cG) * 819) / 1024);
    h.tB = int32_t((int64_t(h.cB) * 819) / 1024);

    superCCDV2StuckPixelParams_s& sp = c.stuck;
    sp.sqrtTable = sqrtTable;
    sp.map = fullMap;
    for (int k = 0; k < 3; ++k) {
        // The order matches the codes of the full map: 0 to 2 find the root noise tables, 3 to 5
        // the tables built with the highlight factors.
        sp.noise[k] = T.rootNoiseTable[k];
        sp.noise[k + 3] = T.speNoiseTable[k];
    }

    superCCDV2AberrationParams_s& a = c.aberration;
    a.CACorrectionEnabled = p.CACorrectionEnabled ? 1 : 0;
    a.redPower = p.CACorrectionRedPower;
    a.bluePower = p.CACorrectionBluePower;
    a.redScale = p.CACorrectionRedScale;
    a.blueScale = p.CACorrectionBlueScale;
    a.vignetteCorrectionEnabled = p.vignetteCorrectionEnabled ? 1 : 0;
    a.vignettePower = p.vignetteCorrectionPower;
    a.vignetteAmount = p.vignetteCorrectionAmount;
    a.fullWidth = p.fullWidth;
    a.fullHeight = p.fullHeight;
    a.map = fullMap;
    if (p.bitmapType == 4) a.primaryOffset = 1, a.secondOffset = 0, a.parity = 2;
    else a.primaryOffset = 0, a.secondOffset = 1, a.parity = 0;

    const uint32_t k = p.bitmapType == 4 ? 1 : 0;
    c.gradient = {sqrtTable, k};

    superCCDV2FringeParams_s& fr = c.fringe;
    fr.nf = roundI32(double(p.fringeProcessingNoiseFactor) * 4096.0);
    fr.t1 = std::min(roundI32(double(p.fringeProcessingThreshold1) * 65535.0), 32767);
    fr.sqrtTable = sqrtTable;
    for (int j = 0; j < 3; ++j) {
        fr.noise[j] = T.noiseTable[j];
        fr.rootNoise[j] = T.rootNoiseTable[j];
    }
    fr.method = p.fringeProcessingMethod;
    fr.reciprocal[0] = 0;
    for (int j = 1; j < 25; ++j) fr.reciprocal[j] = roundI32(32768.0 / j);
    fr.k = k;

    const uint8_t* colourMap = superCCDColourMap(p.bitmapType);
    superCCDV2NormalizeParams_s& nm = c.normalize;
    nm.f = roundI32(double(p.normalizeOffsetFraction) * 65536.0);
    // Finds the first coloured column from column 2 of layout row 2, then its channel. The HBHR
    // map has 6 at column 2, so column 3 and channel 2 are taken; the RHBH and SR maps give column
    // 2 and channel 0.
    nm.c0 = colourMap[4 * 2 + 2] == kSuperCCDHole ? 3 : 2;
    nm.firstChannel = colourMap[4 * 2 + nm.c0] == 2 ? 2 : 0;
    nm.cellStep = p.bitmapType == 4 ? 1 : -1;

    superCCDV2DirectionParams_s& dr = c.direction;
    dr.lowThreshold = p.directionLowThreshold;
    dr.nf = roundI32(double(p.directionNoiseFactor) * 65536.0);
    for (int j = 0; j < 3; ++j) dr.noise[j] = T.noiseTable[j];
    dr.sqrtTable = sqrtTable;
    dr.map = colourMap;
    dr.reciprocalFloat = cache.reciprocalFloatTable.load(std::memory_order_acquire);
    dr.layout4 = p.bitmapType == 4;

    superCCDV2HighFrequencyParams_s& hf = c.highFrequency;
    hf.reciprocal = cache.shared.reciprocalTable.load(std::memory_order_acquire);
    hf.greenNoise = T.noiseTable[1];
    hf.sqrtTable = sqrtTable;
    hf.nf = roundI32(double(p.highFrequencyNoiseFactor) * 4096.0);
    const int64_t Th = std::clamp<int64_t>(roundI32(double(p.chromaBlurHighFrequencyThreshold) * 65535.0), -65535, 65535);
    // The shift brings 6 * Th * Th down to 12 bits so it can index the reciprocal table. A
    // threshold of 0.01 gives Th = 655 and 2574150, which needs a shift of 10; adding 512 first
    // gives index 2514. The min keeps the index inside the table if rounding carries it up.
    hf.V0 = uint64_t(6 * Th * Th);
    uint32_t sh = 0;
    for (uint64_t v = hf.V0; v > 4095; v >>= 1) ++sh;
    hf.s0 = sh;
    hf.r0 = sh ? uint64_t(1) << (sh - 1) : 0;
    hf.R0 = (uint64_t(hf.reciprocal[std::min<uint64_t>((hf.V0 + hf.r0) >> sh, kV2ReciprocalEntries - 1)]) + 1024) >> 11;
    hf.k = k;

    deriveFinalStageParams(c, p, sqrtTable);
}

// The per-call tables in one zeroed block.
superCCDV2Tables_s* createTables(const reconstructionDataV2_s& p) {
    constexpr uint64_t kTable = 65536 * 2;
    const uint16_t* unused[16];
    const uint32_t linear = superCCDV2LinearizeTables(p, nullptr, unused);
    const bool root = p.SPEEnabled || p.fringeProcessingEnabled != 0 || p.NREnabled || p.sharpenEdgesEnabled;
    // This count must match the tables handed out below. Four linearize tables with noise
    // reduction alone switched on make 4 + 3 + 3 + 2 = 12 tables, or 1572864 bytes.
    const uint64_t count = linear + 3 + (root ? 3 : 0) + (p.SPEEnabled ? 3 : 0) + (p.sharpenEdgesEnabled ? 2 : 0) +
                           (p.NREnabled ? 2 : 0);
    const uint64_t bytes = ((sizeof(superCCDV2Tables_s) + 15) & ~uint64_t(15)) + count * kTable;
    void* block = checkedCalloc(1, size_t(bytes));
    if (!block) return nullptr;
    auto* t = static_cast<superCCDV2Tables_s*>(block);
    t->block = block;
    uint16_t* next = reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(block) + ((sizeof(superCCDV2Tables_s) + 15) & ~uint64_t(15)));
    auto take = [&] {
        uint16_t* table = next;
        next += 65536;
        return table;
    };
    t->linearizeTables[0] = next;
    t->linearizeCount = linear;
    next += size_t(linear) * 65536;
    for (int c = 0; c < 3; ++c) t->noiseTable[c] = take();
    if (root)
        for (int c = 0; c < 3; ++c) t->rootNoiseTable[c] = take();
    if (p.SPEEnabled)
        for (int c = 0; c < 3; ++c) t->speNoiseTable[c] = take();
    if (p.sharpenEdgesEnabled) {
        t->sharpenNoiseTable = take();
        t->sharpenLimitTable = take();
    }
    if (p.NREnabled) {
        // The thresholds are 32-bit, so their 65536 entries fill two 16-bit tables; the second
        // take() claims the other half.
        t->noiseReductionThresholds = reinterpret_cast<int32_t*>(take());
        take();
    }
    return t;
}

// Evaluates the noise model at the ISO and fills the tables of each colour. Red and green also
// leave their signal-to-noise limits in the context for the output and colour parameters; blue
// passes null as its limits are not kept.
void buildNoiseTables(superCCDV2Context_s& c, const reconstructionDataV2_s& p) {
    superCCDV2Tables_s& T = *c.tables;
    const double iso = noiseISO(p);
    const double a = modelValue(p.noiseARegressionType, p.noiseACCoefficient, p.noiseADCoefficient, p.noiseAECoefficient, iso);
    const double b = modelValue(p.noiseBRegressionType, p.noiseBCCoefficient, p.noiseBDCoefficient, p.noiseBECoefficient, iso);
    const float maxFactor = std::max({p.factors[0], p.factors[1], p.factors[2]});
    const double n = double(float((double(p.noiseEstimate) / 100.0 * 32768.0) / double(maxFactor)));
    superCCDV2BuildNoiseTables(&p, T.noiseTable[0], T.rootNoiseTable[0], &c.redMin, &c.redMax, n, a, b, p.factors[0], p.blacks[0]);
    superCCDV2BuildNoiseTables(&p, T.noiseTable[1], T.rootNoiseTable[1], &c.greenMin, &c.greenMax, n, a, b, p.factors[1],
                               p.blacks[1]);
    superCCDV2BuildNoiseTables(&p, T.noiseTable[2], T.rootNoiseTable[2], nullptr, nullptr, n, a, b, p.factors[2], p.blacks[2]);
    if (!p.SPEEnabled) return;
    const double aH = modelValue(p.noiseAHRegressionType, p.noiseAHCCoefficient, p.noiseAHDCoefficient, p.noiseAHECoefficient, iso);
    const double bH = modelValue(p.noiseBHRegressionType, p.noiseBHCCoefficient, p.noiseBHDCoefficient, p.noiseBHECoefficient, iso);
    const double aH2 =
        modelValue(p.noiseAH2RegressionType, p.noiseAH2CCoefficient, p.noiseAH2DCoefficient, p.noiseAH2ECoefficient, iso);
    const double bH2 =
        modelValue(p.noiseBH2RegressionType, p.noiseBH2CCoefficient, p.noiseBH2DCoefficient, p.noiseBH2ECoefficient, iso);
    // The split index held inside the square-root table.
    const double at = std::round(iso * double(p.breakpointFraction));
    // The self-comparison turns not a number into index 0. The looked-up value is a square-root
    // level, the same scale as the q that superCCDV2BuildNoiseTable compares with split, so the
    // raw breakpoint cannot be passed directly.
    const uint32_t index = at == at ? uint32_t(std::clamp(at, 0.0, 65535.0)) : 0;
    const uint32_t split = c.tableCache->shared.sqrtTable.load(std::memory_order_acquire)[index];
    for (int k = 0; k < 3; ++k)
        superCCDV2BuildNoiseTable(split, T.speNoiseTable[k], n, aH, bH, aH2, bH2, p.hilitefactors[k], p.blacks[k]);
}

// Picks each stage's routine by type, vector unit and output matrix, so the flags and the output
// parameters must be derived first. A stage that is switched off gets a null routine.
void assignRoutines(superCCDV2Context_s& c) {
    const int32_t t = c.bitmapType;
    superCCDV2StageRoutine r[kSCStageCount] = {};
    r[kSCStageBlackDespeckle] = superCCDV2BlackDespeckle;
    r[kSCStageLinearizeSR] = superCCDV2LinearizeSR;
    r[kSCStageLinearize] = superCCDV2Linearize;
    r[kSCStageHighlightRecovery] = t == 4 ? superCCDV2HighlightRecovery4 : superCCDV2HighlightRecovery;
    r[kSCStageStuckPixels] = superCCDV2StuckPixelElimination;
    r[kSCStageChromaticAberration] = superCCDV2CorrectChromaticAberrationAndVignette;
    r[kSCStageGradient] = superCCDV2InterpolateByGradient;
    r[kSCStageFringeDetection] = superCCDV2DetectFringes;
    r[kSCStageNormalize] = t == 6 ? superCCDV2NormalizeSR : superCCDV2Normalize;
    r[kSCStageDirections] = superCCDV2ClassifyDirections;
    r[kSCStageHighFrequency] = superCCDV2HighFrequencySignal;
    r[kSCStageFringeCorrection] = superCCDV2CorrectFringes;
    r[kSCStageChromaBlur] = superCCDV2PowerBlur;
    r[kSCStageCorrelation] = t == 6 ? superCCDV2InterpolateByCorrelationSR : superCCDV2InterpolateByCorrelation;
    r[kSCStageGreenDespeckle] = superCCDV2GreenDespeckle;
    r[kSCStageGreenFill] = superCCDV2FillGreenFromDirections;
    r[kSCStageExtendedHighlights] = superCCDV2SmoothExtendedHighlights;
    r[kSCStageNoiseReduction] = superCCDV2NoiseReduction;
    r[kSCStageSharpen] = superCCDV2SharpenEdges;
    r[kSCStageReconstructRGB] = c.useSSE2 ? superCCDV2ReconstructRGBSSE2 : superCCDV2ReconstructRGB;
    const bool blur = (c.stageFlags & kSuperCCDStageChromaBlur) != 0;
    // With the vector unit, the narrow converters need a diagonal matrix whose coefficients fit 16
    // bits; the plain converters look at the diagonal alone.
    const bool narrow = c.output.diagonal && !c.output.wide;
    if (c.useSSE2)
        r[kSCStageOutput] = blur ? (narrow ? superCCDV2ConvertOutput8 : superCCDV2ConvertOutput7)
                                 : (narrow ? superCCDV2ConvertOutput6 : superCCDV2ConvertOutput5);
    else
        r[kSCStageOutput] = blur ? (c.output.diagonal ? superCCDV2ConvertOutput1 : superCCDV2ConvertOutput2)
                                 : (c.output.diagonal ? superCCDV2ConvertOutput3 : superCCDV2ConvertOutput4);
    for (uint32_t s = 0; s < kSCStageCount; ++s) {
        const uint32_t flag = superCCDV2StageFlag(s);
        c.stages[s].routine = (flag == 0 || (c.stageFlags & flag)) ? r[s] : nullptr;
    }
}

// One call: everything it holds is released on every way out.
struct call_s {
    superCCDV2Context_s c{};
    uint8_t* intermediate = nullptr;
    std::atomic<bool> failed{false};
    // The tone table entry was acquired from the shared cache, so it is released and not freed.
    // The tables struct lies inside the block it points to, and freeing that block ends both.
    ~call_s() {
        checkedFree(intermediate);
        if (c.toneTableEntry) bayerV2ReleaseToneTable(c.toneTableEntry);
        if (c.tables) checkedFree(c.tables->block);
    }
};

// Sets up one frame and runs it, returning 1 on success and 0 when the input is refused or
// something fails. The call object comes right after the checks, so each later return cleans up
// through its destructor.
int32_t runFrame(const imageBlockDescriptor_s* d, const reconstructionDataV2_s* p, uint32_t lastStage,
                 superCCDV2TileCallback callback, void* user) {
    if (!superCCDV2Accepts(d, p)) return 0;
    call_s call;
    superCCDV2Context_s& c = call.c;
    const bool scaled = p->bitmapType != 6 && (p->xScale != 1.0f || p->yScale != 1.0f);
    c.useSSE2 = sys::hasVectorUnit() ? 1 : 0;
    c.sensorWidth = uint64_t(d->activeWidth);
    c.sensorHeight = uint64_t(d->activeHeight);
    c.sensorBase = d->rawBase;
    c.sensorRowBytes = d->rawRowBytes;
    c.originX = uint64_t(d->x);
    c.originY = uint64_t(d->y);
    c.params = p;
    c.bitsPerComponent = int32_t(d->bitsPerComponent);
    c.bitmapType = p->bitmapType;
    c.failed = &call.failed;
    c.lastStage = lastStage;
    c.tileCallback = callback;
    c.tileCallbackUser = user;
    uint64_t intermediateRowBytes = 0;
    if (scaled) {
        // Scaling first reconstructs the active area less the origin on both sides, then resamples
        // it into the block. An active width of 4000 with x = 4 gives an intermediate width of
        // 3992.
        const uint64_t W = c.sensorWidth - 2 * c.originX, H = c.sensorHeight - 2 * c.originY;
        const superCCDResampleWindow_s w = superCCDResampleWindow(W, H, uint64_t(d->width), uint64_t(d->height));
        // The block must fit the resampler's window of the intermediate image.
        if (w.row < 0 || w.column < 0 || uint64_t(w.column) + w.columns > W || uint64_t(d->width) > W ||
            uint64_t(d->height) > H)
            return 0;
        intermediateRowBytes = (W * 6 + 15) & ~uint64_t(15);
        call.intermediate = static_cast<uint8_t*>(checkedCalloc(1, size_t(intermediateRowBytes * H + 16)));
        if (!call.intermediate) return 0;
        c.outputWidth = W;
        c.outputHeight = H;
        // The 16 extra bytes leave room to move the base up to a multiple of 16. The unaligned
        // pointer stays in the call, since that is the one to free.
        c.outputBase = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(call.intermediate) + 15) & ~uintptr_t(15));
        c.outputRowBytes = intermediateRowBytes;
    } else {
        c.outputWidth = uint64_t(d->width);
        c.outputHeight = uint64_t(d->height);
        c.outputBase = d->pixels;
        c.outputRowBytes = d->rowBytes;
    }

    c.tableCache = superCCDV2InitTableCache();
    if (!c.tableCache) return 0;
    // The steps from here to assignRoutines depend on their order: shared tables, per-call tables,
    // tone table, noise tables, flags, parameters, then routines. Each reads what earlier ones
    // left in the context.
    bayerV2EnsureCacheTables(&c.tableCache->shared, p->chromaBlurEnabled);
    ensureFloatReciprocals(c.tableCache);
    c.tables = createTables(*p);
    if (!c.tables) return 0;
    c.toneTableEntry = bayerV2AcquireToneTable(&c.tableCache->shared, *p);
    if (!c.toneTableEntry) return 0;
    c.tables->toneTable = c.toneTableEntry->toneTable;
    buildNoiseTables(c, *p);

    c.stageFlags = superCCDV2Flags(*p);
    deriveStageParams(c, *p);
    assignRoutines(c);
    superCCDV2Margins_s tile{};
    superCCDV2ComputeMargins(*p, c.stageFlags, c.stages, tile);
    const superCCDV2Tiling_s tiling =
        superCCDV2ChooseTiles(c.outputWidth, c.outputHeight, availableCPUCount(), isSingleCPU(), c.stageFlags, tile);
    c.wholeBlock = tiling.wholeBlock ? 1 : 0;
    c.tileWidth = tiling.tileWidth;
    c.tileHeight = tiling.tileHeight;
    c.tileMarginTop = tile.top;
    c.tileMarginBottom = tile.bottom;
    c.tileMarginLeft = tile.left;
    c.tileMarginRight = tile.right;
    // Without tiles the computed margins are replaced by the full sensor size.
    if (c.wholeBlock)
        for (superCCDV2StageRecord_s& s : c.stages) {
            s.marginTop = s.marginBottom = c.sensorHeight;
            s.marginLeft = s.marginRight = c.sensorWidth;
        }
    const uint64_t tiles = tiling.columns * tiling.rows;
    // The parallel-for takes a 32-bit count, so a larger number of tiles is refused before the
    // cast.
    if (tiles > uint64_t(INT32_MAX)) return 0;
    // A last stage past the end returns success after the setup, with no tile run and the block's
    // pixels not written.
    if (lastStage >= kSCStageCount) return 1;
    // The parallel-for throws when its task array cannot be had.
    const bool ran = callAtBoundary(
        [&] {
            parallelFor(superCCDV2ReconstructTile, int32_t(tiles), &c, superCCDV2CreateWorkspace,
                        superCCDV2DestroyWorkspace);
            return true;
        },
        false);
    if (!ran) return 0;
    // The context carries a pointer to this flag, so it is read after the parallel-for has
    // returned and before anything is resampled.
    if (call.failed.load()) return 0;
    if (scaled && superCCDResample16(c.outputWidth, c.outputHeight, reinterpret_cast<const uint16_t*>(c.outputBase),
                                     c.outputRowBytes, uint64_t(d->width), uint64_t(d->height),
                                     reinterpret_cast<uint16_t*>(d->pixels), d->rowBytes) != 1)
        return 0;
    return 1;
}

}  // namespace

// Runs the frame with the final stage as the last one and no tile callback. The result is 1 on
// success and 0 on refusal or failure.
int32_t superCCDReconstructionV2(const imageBlockDescriptor_s* descriptor, const reconstructionDataV2_s* params) {
    return runFrame(descriptor, params, kSCStageCount - 1, nullptr, nullptr);
}

// The same run, but the caller chooses the last stage and may receive a callback with its own user
// pointer. The same checks and return values apply.
int32_t superCCDReconstructionV2Stages(const imageBlockDescriptor_s* descriptor, const reconstructionDataV2_s* params,
                                       uint32_t lastStage, superCCDV2TileCallback callback, void* user) {
    return runFrame(descriptor, params, lastStage, callback, user);
}
