// Tables of the version-2 engine: the process-wide cache and its tone-table list, the per-call block,
// the ISO noise model with its sigma and width tables, and the linearisation tables.

#include "recon/v2/BayerV2Tables.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/CObject.h"

namespace {

bayerV2TableCache_s* gCache = nullptr;
std::once_flag gCacheOnce;

using levelSequence_s = bayerV2LevelSequence_s;

// floor(v) into 0..65535; not-a-number gives 0.
uint16_t clampedEntry(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 65535.0) return 65535;
    return uint16_t(std::floor(v));
}

void buildToneNode(bayerV2TableCache_s* cache, bayerV2ToneTableNode_s* node, const reconstructionDataV2_s& r) {
    bayerV2BuildToneTable(r, node->toneTable);
    node->built = true;
    cache->toneTableBuilds.fetch_add(1, std::memory_order_relaxed);
}

bool sameKey(const bayerV2ToneTableNode_s& n, const reconstructionDataV2_s& r) {
    if (n.gamma != r.gamma || (n.boostEnabled != 0) != r.boostEnabled) return false;
    if (!r.boostEnabled) return true;
    if (r.otrc.disabled || n.otrc.disabled) return r.otrc.disabled == n.otrc.disabled;
    const otrc_s &a = n.otrc, &b = r.otrc;
    return a.s0 == b.s0 && a.y1 == b.y1 && a.s1 == b.s1 && a.y2 == b.y2 && a.s2 == b.s2 && a.y3 == b.y3 &&
           a.s3 == b.s3 && a.s4 == b.s4;
}

void unlink(bayerV2TableCache_s* c, bayerV2ToneTableNode_s* n) {
    if (n->previous) n->previous->next = n->next;
    else c->toneTableList = n->next;
    if (n->next) n->next->previous = n->previous;
    n->previous = n->next = nullptr;
}

void pushFront(bayerV2TableCache_s* c, bayerV2ToneTableNode_s* n) {
    n->previous = nullptr;
    n->next = c->toneTableList;
    if (c->toneTableList) c->toneTableList->previous = n;
    c->toneTableList = n;
}

// x_i of the noise tables: i times the square-root table's level of i (about i^2 / 65535).
struct noiseLevels_s {
    levelSequence_s u;
    uint32_t i = 0;
    double next() {
        const double v = double(i) * u.next();
        ++i;
        return v;
    }
};

// The sigma entries of one colour; false when sigma leaves the range of the tables.
bool buildSigma(uint16_t* S, double f, double A, double B, double g, double k) {
    constexpr double kLargest = 2147483647.0;
    const double F2 = std::max(f, 0.0) * std::max(f, 0.0);
    const double a = A / g, b = k * A + B;
    auto rounded = [&](double x) { return std::floor(g * std::sqrt(std::max(F2, a * x + b)) + 0.5); };
    if (a == 0.0) {
        // No signal-dependent part: the same sigma at every level.
        const double v = rounded(0.0);
        if (!(v >= 0.0 && v <= kLargest)) return false;
        std::fill(S, S + 65536, uint16_t(int64_t(v) & 0xFFFF));
        return true;
    }
    const double S0 = std::floor(std::sqrt(F2) * g + 0.5);
    if (!(S0 >= 0.0 && S0 <= kLargest)) return false;
    const double x0 = (F2 - b) / a;
    noiseLevels_s levels;
    uint32_t i = 0;
    double x = levels.next();
    for (; i < 65536 && x < x0; ++i, x = levels.next()) S[i] = uint16_t(int64_t(S0) & 0xFFFF);
    if (i == 65536) return true;
    const double first = rounded(x);
    if (!(first >= 0.0 && first <= kLargest)) return false;
    int64_t v = int64_t(first);
    auto levelOf = [&](int64_t value) {
        const double s = (double(value & 0xFFFF) + 0.5) / g;
        return (s * s - b) / a;
    };
    double xt = levelOf(v);
    if (xt < x) xt = 65536.0;
    for (; i < 65536; ++i, x = levels.next()) {
        if (x >= xt) {
            ++v;
            xt = levelOf(v);
        }
        S[i] = uint16_t(v & 0xFFFF);
    }
    return true;
}

}  // namespace

// ---- cache ----

bayerV2TableCache_s* bayerV2InitTableCache() {
    std::call_once(gCacheOnce, [] { gCache = new (std::nothrow) bayerV2TableCache_s(); });
    return gCache;
}

void bayerV2EnsureCacheTables(bayerV2TableCache_s* c, bool chromaBlur) {
    if (!c->reciprocalTable.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(c->mutex);
        if (!c->reciprocalTable.load(std::memory_order_relaxed)) {
            buildReciprocalTable(c->reciprocalStorage, c->reciprocalShiftStorage);
            c->reciprocalBuilds.fetch_add(1, std::memory_order_relaxed);
            c->reciprocalShiftTable.store(c->reciprocalShiftStorage, std::memory_order_release);
            c->reciprocalTable.store(c->reciprocalStorage, std::memory_order_release);
        }
    }
    if (!c->sqrtTable.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(c->mutex);
        if (!c->sqrtTable.load(std::memory_order_relaxed)) {
            bayerV2BuildSqrtTable(c->sqrtStorage);
            c->sqrtBuilds.fetch_add(1, std::memory_order_relaxed);
            c->sqrtTable.store(c->sqrtStorage, std::memory_order_release);
        }
    }
    if (chromaBlur && !c->chromaBlurReciprocalTable.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(c->mutex);
        if (!c->chromaBlurReciprocalTable.load(std::memory_order_relaxed)) {
            bayerV2BuildChromaBlurReciprocalTable(c->chromaBlurReciprocalStorage);
            c->chromaBlurBuilds.fetch_add(1, std::memory_order_relaxed);
            c->chromaBlurReciprocalTable.store(c->chromaBlurReciprocalStorage, std::memory_order_release);
        }
    }
}

bayerV2ToneTableNode_s* bayerV2AcquireToneTable(bayerV2TableCache_s* c, const reconstructionDataV2_s& r) {
    std::lock_guard<std::mutex> lock(c->mutex);
    bayerV2ToneTableNode_s* match = nullptr;
    bayerV2ToneTableNode_s* idle = nullptr;
    uint32_t count = 0;
    for (bayerV2ToneTableNode_s* n = c->toneTableList; n; n = n->next) {
        ++count;
        if (!match && sameKey(*n, r)) match = n;
        if (n->useCount.load(std::memory_order_acquire) == 0) idle = n;
    }
    if (!match) {
        if (idle && count >= 4) {
            match = idle;
        } else {
            void* memory = checkedMalloc(sizeof(bayerV2ToneTableNode_s));
            if (!memory) return nullptr;
            match = new (memory) bayerV2ToneTableNode_s();
            match->useCount.store(0, std::memory_order_relaxed);
            pushFront(c, match);
        }
        match->gamma = r.gamma;
        match->boostEnabled = r.boostEnabled ? 1 : 0;
        match->otrc = r.otrc;
        match->built = false;
    }
    match->useCount.fetch_add(1, std::memory_order_acq_rel);
    unlink(c, match);
    pushFront(c, match);
    // Built while the mutex is held, so no other call reads a half-built table.
    if (!match->built) buildToneNode(c, match, r);
    return match;
}

void bayerV2ReleaseToneTable(bayerV2ToneTableNode_s* node) {
    if (node) node->useCount.fetch_sub(1, std::memory_order_acq_rel);
}

void resetBayerV2TableCacheForTesting() {
    bayerV2TableCache_s* c = bayerV2InitTableCache();
    if (!c) return;
    std::lock_guard<std::mutex> lock(c->mutex);
    c->reciprocalTable = nullptr;
    c->reciprocalShiftTable = nullptr;
    c->sqrtTable = nullptr;
    c->chromaBlurReciprocalTable = nullptr;
    while (bayerV2ToneTableNode_s* n = c->toneTableList) {
        unlink(c, n);
        n->~bayerV2ToneTableNode_s();
        checkedFree(n);
    }
    c->reciprocalBuilds = 0;
    c->sqrtBuilds = 0;
    c->chromaBlurBuilds = 0;
    c->toneTableBuilds = 0;
}

// ---- table rules ----

int buildReciprocalTable(uint32_t table[kV2ReciprocalEntries], uint8_t shifts[kV2ReciprocalEntries]) {
    table[0] = 0;
    shifts[0] = 0;
    table[1] = 0xFFFFFFFFu;
    shifts[1] = 16;
    // The shift is 17 - ceil(log2 n): it drops by one past each power of two.
    uint32_t power = 2, shift = 16;
    for (uint32_t n = 2; n < kV2ReciprocalEntries; ++n) {
        if (n > power) {
            power <<= 1;
            --shift;
        }
        table[n] = uint32_t((uint64_t(1) << 32) / n);
        shifts[n] = uint8_t(shift);
    }
    return 1;
}

void bayerV2BuildSqrtTable(uint16_t table[65536]) {
    levelSequence_s x;
    for (uint32_t i = 0; i < 65536; ++i) table[i] = uint16_t(std::floor(std::sqrt(x.next()) * 65535.0 + 0.5));
}

void bayerV2BuildChromaBlurReciprocalTable(uint32_t table[kV2ChromaBlurReciprocalEntries]) {
    table[0] = 0x80000000u;
    for (uint32_t n = 1; n < kV2ChromaBlurReciprocalEntries; ++n) table[n] = 65536u / n;
}

void bayerV2BuildToneTable(const reconstructionDataV2_s& r, uint16_t table[65536]) {
    const float G = 1.0f / r.gamma;
    const otrc_s* curve = r.boostEnabled ? &r.otrc : nullptr;
    levelSequence_s x;
    for (uint32_t i = 0; i < 65536; ++i) {
        const float y = evaluateOTRC(curve, float(x.next()));
        const float p = float(std::pow(double(y), double(G)));
        const float v = float(double(p) * 65535.0 + 0.5);
        table[i] = clampedEntry(double(v));
    }
}

// ---- per-call tables ----

bayerV2CallTables_s* bayerV2CreateCallTables(const bayerV2CallTableNeeds_s& needs) {
    constexpr uint64_t kTable16 = 65536 * 2;
    auto aligned = [](uint64_t bytes) { return (bytes + 15) & ~uint64_t(15); };
    uint64_t bytes = 0;
    const uint64_t ramps = bytes;
    if (needs.greenSplitRamps) bytes += 3 * kTable16;
    const uint64_t linear = bytes;
    bytes += uint64_t(needs.linearizationCount) * kTable16;
    const uint64_t sigma = bytes;
    bytes += (needs.sigmaRedBlue ? 3 : 1) * kTable16;
    const uint64_t threshold = bytes;
    bytes += kTable16;
    uint64_t widths[3], limits[3];
    for (uint32_t k = 0; k < 3; ++k) {
        widths[k] = bytes;
        if (needs.widths[k]) bytes += kTable16;
        limits[k] = bytes;
        if (needs.noiseReduction[k]) bytes += 2 * kTable16;
    }
    const uint64_t sharpen = bytes;
    if (needs.sharpen) bytes += 2 * kTable16;
    const uint64_t shadow = bytes;
    bytes += aligned(uint64_t(needs.shadowEntries) * 2);

    auto* t = static_cast<bayerV2CallTables_s*>(checkedCalloc(1, sizeof(bayerV2CallTables_s)));
    if (!t) return nullptr;
    auto* block = static_cast<uint8_t*>(checkedCalloc(1, size_t(bytes)));
    if (!block) {
        checkedFree(t);
        return nullptr;
    }
    t->block = block;
    auto table16 = [&](uint64_t offset, uint32_t k) { return reinterpret_cast<uint16_t*>(block + offset + k * kTable16); };
    if (needs.greenSplitRamps)
        for (uint32_t c = 0; c < 3; ++c) t->greenSplitRamps[c] = reinterpret_cast<int16_t*>(table16(ramps, c));
    t->linearizationCount = needs.linearizationCount;
    for (uint32_t i = 0; i < needs.linearizationCount && i < 4; ++i) t->linearizationTables[i] = table16(linear, i);
    if (needs.sigmaRedBlue) {
        t->sigmaTables[0] = table16(sigma, 1);
        t->sigmaTables[2] = table16(sigma, 2);
    }
    t->sigmaTables[1] = table16(sigma, 0);
    t->greenThresholdTable = table16(threshold, 0);
    for (uint32_t k = 0; k < 3; ++k) {
        if (needs.widths[k]) t->noiseWidthTables[k] = table16(widths[k], 0);
        if (needs.noiseReduction[k]) t->noiseReductionTables[k] = reinterpret_cast<uint32_t*>(table16(limits[k], 0));
    }
    if (needs.sharpen) {
        t->sharpenLimitTable = table16(sharpen, 0);
        t->sharpenNoiseTable = table16(sharpen, 1);
    }
    if (needs.shadowEntries) t->shadowWeightTable = reinterpret_cast<uint16_t*>(block + shadow);
    return t;
}

void bayerV2DestroyCallTables(bayerV2CallTables_s* t) {
    if (!t) return;
    checkedFree(t->block);
    checkedFree(t);
}

// ---- noise model ----

bool bayerV2NoiseModel(const reconstructionDataV2_s& r, bayerV2NoiseModel_s& m) {
    const double largestFactor = std::max({double(r.factors[0]), double(r.factors[1]), double(r.factors[2])});
    m.f = double(float((double(r.noiseEstimate) / 100.0 * 32768.0) / largestFactor));
    const int32_t iso = r.ISO == 0 ? 100 : r.ISO;
    if (!r.cameraV2PlusByTable) {
        double x = iso;
        if (r.noiseISOPin != 0 && r.noiseISOPin < iso) x = r.noiseISOPin;
        auto poly = [x](int32_t type, float c, float d, float e) {
            return type == 0 ? double(c) * x + double(d) : double(c) * x * x + double(d) * x + double(e);
        };
        m.A = poly(r.noiseARegressionType, r.noiseACCoefficient, r.noiseADCoefficient, r.noiseAECoefficient);
        m.B = poly(r.noiseBRegressionType, r.noiseBCCoefficient, r.noiseBDCoefficient, r.noiseBECoefficient);
        return true;
    }
    const float x = float(iso);
    m.A = m.B = 0.0;
    for (int row = 0; row < 50; ++row) {
        const float* e = r.isoab[row];
        if (e[0] == 0.0f) {
            std::printf("illegal ISO A/B table: last ISO too small\n");
            return false;
        }
        if (e[0] == x) {
            m.A = e[1];
            m.B = e[2];
            return true;
        }
        if (e[0] > x) {
            if (row == 0) {
                std::printf("illegal ISO A/B table: first ISO too large\n");
                return false;
            }
            const float* p = r.isoab[row - 1];
            const double t = (double(x) - double(p[0])) / (double(e[0]) - double(p[0]));
            m.A = double(p[1]) + (double(e[1]) - double(p[1])) * t;
            m.B = double(p[2]) + (double(e[2]) - double(p[2])) * t;
            return true;
        }
    }
    return true;
}

bool bayerV2BuildNoiseTables(const reconstructionDataV2_s& r, uint16_t* sigma, uint16_t* width, uint32_t* lo,
                             uint32_t* hi, double f, double A, double B, double g, double k) {
    if (sigma && !buildSigma(sigma, f, A, B, g, k)) return false;
    if (!width && !lo && !hi) return true;
    const double F2 = std::max(f, 0.0) * std::max(f, 0.0);
    const double a = A / g, b = k * A + B;
    const double unit = std::sqrt(g / 65535.0) * 65535.0;
    uint32_t low = 65535, high = 65535;
    bool lowFound = false, highFound = false;
    noiseLevels_s levels;
    for (uint32_t i = 0; i < 65536; ++i) {
        const double x = levels.next();
        const double h = std::sqrt(std::max(F2, a * x + b)) / 2.0;
        const double w = (std::sqrt(x / g + h) - std::sqrt(std::max(0.0, x / g - h))) * unit;
        const uint16_t W = clampedEntry(w);
        if (width) width[i] = W;
        if (!lowFound && double(i) > double(float(W) * r.minimumSignalToNoiseRatio)) low = i, lowFound = true;
        if (!highFound && double(i) > double(float(W) * r.maximumSignalToNoiseRatio)) high = i, highFound = true;
    }
    if (lo) *lo = low;
    if (hi) *hi = high;
    return true;
}

bool bayerV2BuildNoiseTable(const uint16_t* sqrtTable, uint16_t* sigma, uint16_t* width, double f, double A, double B,
                            double g, double k) {
    uint16_t* S = sigma ? sigma : width;
    if (!S) return true;
    if (!buildSigma(S, f, A, B, g, k)) return false;
    if (!width) return true;
    for (uint32_t i = 0; i < 65536; ++i) {
        const uint32_t L = (i * i + ((i * i) >> 16) + 32768) >> 16;
        width[i] = uint16_t(sqrtTable[std::min<uint32_t>(S[i] + L, 65535)] - i);
    }
    return true;
}

// ---- linearisation ----

void bayerV2BuildLinearizationTable(int32_t black, double gain, uint16_t table[65536]) {
    if (black >= 65536) {
        std::memset(table, 0, 65536 * 2);
        return;
    }
    const int32_t start = std::max(black, 0);
    std::memset(table, 0, size_t(start) * 2);
    double x = 0.5 + double(start - black) * gain;
    for (int32_t i = start; i < 65536; ++i) {
        if (x > 65535.0) {
            std::fill(table + i, table + 65536, uint16_t(65535));
            return;
        }
        table[i] = uint16_t(x);
        x += gain;
    }
}

uint32_t bayerV2LinearizationPairs(const int32_t blacks[4], const double gains[4], uint32_t index[4]) {
    uint32_t count = 0;
    bool assigned[4] = {false, false, false, false};
    for (uint32_t s = 0; s < 4; ++s) {
        if (assigned[s]) continue;
        for (uint32_t t = s; t < 4; ++t)
            if (!assigned[t] && blacks[t] == blacks[s] && gains[t] == gains[s]) {
                index[t] = count;
                assigned[t] = true;
            }
        ++count;
    }
    return count;
}

void bayerV2ColourBlacks(const reconstructionDataV2_s& r, double out[3]) {
    const float* b = r.blacks;
    switch (r.bitmapType) {
        case 0: out[0] = b[2], out[1] = (double(b[0]) + b[3]) / 2, out[2] = b[1]; break;
        case 1: out[0] = b[1], out[1] = (double(b[0]) + b[3]) / 2, out[2] = b[2]; break;
        case 2: out[0] = b[3], out[1] = (double(b[1]) + b[2]) / 2, out[2] = b[0]; break;
        case 3: out[0] = b[0], out[1] = (double(b[1]) + b[2]) / 2, out[2] = b[3]; break;
        default: out[0] = out[1] = out[2] = b[0]; break;
    }
}
