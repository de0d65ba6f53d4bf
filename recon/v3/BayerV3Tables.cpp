/*
 * Provides the lookup tables of the reconstruction at two lifetimes. One process-wide cache,
 * created on first use, holds the reciprocal and square-root tables and a list of tone tables that
 * calls share by use count; its lock guards the lazy building and the list. A second set lives in
 * one block per call: bayerV3CreateCallTables measures and lays out the block, and the builder
 * functions at the end fill tables handed to them. Their order matters, because the green and
 * sharpening thresholds are computed from noise tables that bayerV3BuildNoiseTables must have
 * filled first.
 */
#include "recon/v3/BayerV3Tables.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "color/COutputToneResponseCurve.h"
#include "core/CObject.h"

namespace {

// Stays null when the allocation or the mutex set-up fails, so users of bayerV3TableCache have to
// expect null.
bayerV3TableCache_s* gTableCache = nullptr;

}  // namespace

void bayerV3InitTableCache() {
    void* block = checkedCalloc(1, sizeof(bayerV3TableCache_s));
    if (!block) return;
    auto* cache = new (block) bayerV3TableCache_s();
    if (pthread_mutex_init(&cache->lock, nullptr) != 0) {
        cache->~bayerV3TableCache_s();
        checkedFree(block);
        return;
    }
    // Set last, so the pointer appears with a constructed cache and a working lock behind it.
    gTableCache = cache;
}

namespace {

// Holds the cache lock for a scope, so early returns release it too. Copying is deleted because a
// copy would unlock the mutex a second time.
class CCacheLock {
public:
    explicit CCacheLock(bayerV3TableCache_s* cache) : mCache(cache) { pthread_mutex_lock(&mCache->lock); }
    ~CCacheLock() { pthread_mutex_unlock(&mCache->lock); }
    CCacheLock(const CCacheLock&) = delete;
    CCacheLock& operator=(const CCacheLock&) = delete;

private:
    bayerV3TableCache_s* mCache;
};

// Fills 32-bit reciprocals and the shifts that go with them. Entry n is 2^32 / n rounded down: the
// division uses 2^32 - 1, which falls one short for powers of two, hence the added 1 (n = 4 gives
// 0x3FFFFFFF + 1 = 0x40000000). For n = 1 the true value would not fit, so it stays 0xFFFFFFFF.
// Entry 0 is 0, so a zero count yields zero instead of a division.
void buildReciprocals(bayerV3TableCache_s* cache) {
    cache->reciprocalEntries[0] = 0;
    cache->shiftEntries[0] = 16;
    for (uint32_t n = 1; n < kV3ReciprocalEntries; ++n) {
        const bool powerOfTwo = n >= 2 && (n & (n - 1)) == 0;
        cache->reciprocalEntries[n] = uint32_t(0xFFFFFFFFu / n) + (powerOfTwo ? 1u : 0u);
        if (n <= 2) {
            cache->shiftEntries[n] = 16;
        } else {
            // The smallest power of two not below n: n = 5 gives 32 - clz(4) = 3 and a shift of
            // 14. The branch above has to catch n = 1, as __builtin_clz(0) is undefined.
            const uint32_t ceilLog2 = 32u - uint32_t(__builtin_clz(n - 1));
            cache->shiftEntries[n] = uint8_t(17u - std::min(17u, ceilLog2));
        }
    }
}

// Entry i is the rounded root of i / 65535, scaled back to 16 bits; i = 1 gives 255.998 and so
// 256. The argument is a running sum, and the cap at 65535 absorbs its drift at the top end.
void buildSquareRoots(bayerV3TableCache_s* cache) {
    double x = 0.0;
    for (uint32_t i = 0; i < kV3SqrtEntries; ++i) {
        cache->sqrtEntries[i] = uint16_t(std::min(65535.0, std::trunc(std::sqrt(x) * 65535.0 + 0.5)));
        x += 1.0 / 65535.0;
    }
}

void buildReciprocals16(bayerV3TableCache_s* cache) {
    // A marker outside the range of the real entries, which run from 65536 at i = 1 downwards.
    cache->reciprocal16Entries[0] = INT32_MIN;
    for (uint32_t i = 1; i < kV3Reciprocal16Entries; ++i) cache->reciprocal16Entries[i] = int32_t(65536u / i);
}

// Compares just the settings that shape the table: the curve is ignored with the boost off, and
// its coefficients are ignored when it is disabled. Without these shortcuts, records differing in
// unused fields would get separate copies of one table. A NaN gamma matches no entry.
bool toneKeyMatches(const bayerV3ToneTableEntry_s& entry, const reconstructionDataV3_s& record) {
    if (!(entry.gamma == record.gamma)) return false;
    if (!record.boostEnabled) return entry.boostEnabled == 0;
    if (entry.boostEnabled == 0) return false;
    if (record.otrc.disabled) return entry.curve.disabled;
    const otrc_s& a = entry.curve;
    const otrc_s& b = record.otrc;
    return !a.disabled && a.s0 == b.s0 && a.y1 == b.y1 && a.s1 == b.s1 && a.y2 == b.y2 && a.s2 == b.s2 &&
           a.y3 == b.y3 && a.s3 == b.s3 && a.s4 == b.s4;
}

// Takes an entry out of the tone list, moving the head when the entry is first. The cache lock
// must be held, as for pushFront.
void unlink(bayerV3TableCache_s* cache, bayerV3ToneTableEntry_s* entry) {
    if (entry->previous) entry->previous->next = entry->next;
    else cache->toneTableCache = entry->next;
    if (entry->next) entry->next->previous = entry->previous;
    entry->previous = entry->next = nullptr;
}

void pushFront(bayerV3TableCache_s* cache, bayerV3ToneTableEntry_s* entry) {
    entry->previous = nullptr;
    entry->next = cache->toneTableCache;
    if (entry->next) entry->next->previous = entry;
    cache->toneTableCache = entry;
}

// Saturating conversion of a truncated, non-negative double: NaN and negatives give 0.
uint32_t truncatedAtMost(double v, double largest) {
    if (!(v > 0.0)) return 0;
    // Tested before the cast, since converting a double beyond the integer's range is undefined.
    if (v >= largest) return uint32_t(largest);
    return uint32_t(v);
}

size_t alignedTableBytes(size_t bytes) { return (bytes + 15) & ~size_t(15); }

}  // namespace

bayerV3TableCache_s* bayerV3TableCache() {
    static std::once_flag once;
    std::call_once(once, bayerV3InitTableCache);
    return gTableCache;
}

// Builds the missing tables on demand. The first checks need no lock: each pointer is stored with
// release order after its entries are written, so a thread that loads it with acquire order sees a
// finished table. The 16-bit reciprocals are built when a caller first asks for them.
void bayerV3EnsureCacheTables(bayerV3TableCache_s* cache, bool reciprocal16) {
    const bool haveReciprocals = cache->reciprocalTable.load(std::memory_order_acquire) &&
                                 cache->reciprocalShiftTable.load(std::memory_order_acquire);
    const bool haveRoots = cache->sqrtTable.load(std::memory_order_acquire) != nullptr;
    const bool have16 = !reciprocal16 || cache->reciprocal16Table.load(std::memory_order_acquire);
    if (haveReciprocals && haveRoots && have16) return;
    CCacheLock lock(cache);
    // Checked again because another thread may have built the tables while this one waited for the
    // lock, which also makes relaxed loads enough here.
    if (!cache->reciprocalTable.load(std::memory_order_relaxed) ||
        !cache->reciprocalShiftTable.load(std::memory_order_relaxed)) {
        buildReciprocals(cache);
        cache->reciprocalTable.store(cache->reciprocalEntries, std::memory_order_release);
        cache->reciprocalShiftTable.store(cache->shiftEntries, std::memory_order_release);
    }
    if (!cache->sqrtTable.load(std::memory_order_relaxed)) {
        buildSquareRoots(cache);
        cache->sqrtTable.store(cache->sqrtEntries, std::memory_order_release);
    }
    if (reciprocal16 && !cache->reciprocal16Table.load(std::memory_order_relaxed)) {
        buildReciprocals16(cache);
        cache->reciprocal16Table.store(cache->reciprocal16Entries, std::memory_order_release);
    }
}

uint16_t bayerV3ToneValue(const reconstructionDataV3_s& record, uint32_t i) {
    const float x = float(i) / 65535.0f;
    const float p = evaluateOTRCWithGamma(record.boostEnabled ? &record.otrc : nullptr, x, record.gamma);
    const float scaledValue = 65535.0f * p;
    return uint16_t(truncatedAtMost(double(scaledValue) + 0.5, 65535.0));
}

// Returns the tone table for the record's gamma and curve with its use count raised, or null when
// memory runs out and no entry is idle. Each successful call needs one bayerV3ReleaseToneTable.
bayerV3ToneTableEntry_s* bayerV3AcquireToneTable(bayerV3TableCache_s* cache, const reconstructionDataV3_s& record) {
    CCacheLock lock(cache);
    bayerV3ToneTableEntry_s* found = nullptr;
    bayerV3ToneTableEntry_s* idle = nullptr;
    uint32_t count = 0;
    for (bayerV3ToneTableEntry_s* e = cache->toneTableCache; e; e = e->next) {
        if (toneKeyMatches(*e, record)) {
            found = e;
            break;
        }
        // The list runs from most to least recently acquired, so the last idle entry met is the
        // one unused for longest.
        if (e->users.load() == 0) idle = e;
        ++count;
    }
    if (!found) {
        // With four or more entries an idle one is recycled; below that a new one is allocated, so
        // that recent curves stay available. The list still grows past four while all entries are
        // in use. An idle entry cannot be claimed by another thread meanwhile, since counts are
        // raised under this lock.
        if (idle && count > 3) {
            found = idle;
        } else if (void* block = checkedMalloc(sizeof(bayerV3ToneTableEntry_s))) {
            found = new (block) bayerV3ToneTableEntry_s();
            pushFront(cache, found);
        } else if (idle) {
            found = idle;
        } else {
            return nullptr;
        }
        found->gamma = record.gamma;
        found->boostEnabled = record.boostEnabled ? 1 : 0;
        found->curve = record.otrc;
        // A zero last entry marks the table as unbuilt, which makes a recycled entry drop its old
        // curve in the fill below.
        found->table[65535] = 0;
    }
    found->users.fetch_add(1);
    unlink(cache, found);
    pushFront(cache, found);
    // Built here, under the lock, so a table is built once and never read unfinished.
    if (found->table[65535] == 0) {
        for (uint32_t i = 0; i < 65536; ++i) found->table[i] = bayerV3ToneValue(record, i);
    }
    return found;
}

// Lowers the count without the lock and leaves the entry listed, so a later call with the same
// settings finds its table ready.
void bayerV3ReleaseToneTable(bayerV3ToneTableEntry_s* entry) {
    if (entry) entry->users.fetch_sub(1);
}

uint32_t bayerV3ToneTableCountForTesting(bayerV3TableCache_s* cache) {
    CCacheLock lock(cache);
    uint32_t n = 0;
    for (bayerV3ToneTableEntry_s* e = cache->toneTableCache; e; e = e->next) ++n;
    return n;
}

void bayerV3DropIdleToneTablesForTesting(bayerV3TableCache_s* cache) {
    CCacheLock lock(cache);
    bayerV3ToneTableEntry_s* e = cache->toneTableCache;
    while (e) {
        // Read first, because unlink clears the link and the entry is then freed.
        bayerV3ToneTableEntry_s* next = e->next;
        if (e->users.load() == 0) {
            unlink(cache, e);
            e->~bayerV3ToneTableEntry_s();
            checkedFree(e);
        }
        e = next;
    }
}

// Allocates the header and the requested tables as one block and sets the pointers into it;
// filling the tables is left to the builders. Returns null on failure.
bayerV3CallTables_s* bayerV3CreateCallTables(const reconstructionDataV3_s& record, const uint32_t colourOf[4],
                                             const bayerV3CallTableRequest_s& request) {
    constexpr size_t kTable16 = 65536 * sizeof(uint16_t);
    // Linearization tables: one per distinct (rounded black, gain) pair of the four positions.
    int32_t owner[4];
    uint32_t distinct = 0;
    float blacks[4];
    for (uint32_t k = 0; k < 4; ++k) {
        // Rounds and caps as bayerV3BuildLinearizeTable does, so positions with equal keys would
        // get identical tables; blacks of 63.8 and 64.2 both count as 64.
        const float b = record.blackLevels[k] < 0.0f ? 0.0f : std::roundf(record.blackLevels[k]);
        blacks[k] = std::min(b, 65535.0f);
        owner[k] = int32_t(k);
        for (uint32_t j = 0; j < k; ++j) {
            // Compares with owners only, so a shared table belongs to an earlier position whose
            // pointer is already set when it is copied below. If positions 1 and 2 agree and the
            // others differ, owner is {0, 1, 1, 3} and three tables are reserved.
            if (owner[j] == int32_t(j) && blacks[j] == blacks[k] &&
                record.factors[colourOf[j]] == record.factors[colourOf[k]]) {
                owner[k] = int32_t(j);
                break;
            }
        }
        if (owner[k] == int32_t(k)) ++distinct;
    }

    // Sizes in the order the tables lie in the block.
    size_t bytes = alignedTableBytes(sizeof(bayerV3CallTables_s));
    // The sizes added from here on must match the slices taken below, condition by condition,
    // because take16 does not check the end of the block.
    const size_t header = bytes;
    if (request.greenSplitRamps) bytes += 3 * kTable16;
    bytes += distinct * kTable16;
    bytes += kTable16;  // green threshold
    if (request.sharpenLimit) bytes += kTable16;
    if (request.shadowEntries) bytes += alignedTableBytes(size_t(request.shadowEntries) * sizeof(uint16_t));
    bytes += kTable16;  // linear noise
    if (request.colourNoise) bytes += 3 * kTable16;
    if (request.sharpenThreshold) bytes += kTable16;
    if (request.directionNoise) bytes += 65536 * sizeof(int32_t);

    auto* block = static_cast<uint8_t*>(checkedCalloc(1, bytes));
    if (!block) return nullptr;
    auto* tables = new (block) bayerV3CallTables_s();
    if (pthread_mutex_init(&tables->lock, nullptr) != 0) {
        checkedFree(block);
        return nullptr;
    }
    uint8_t* next = block + header;
    auto take16 = [&next](size_t entries) {
        auto* t = reinterpret_cast<uint16_t*>(next);
        next += alignedTableBytes(entries * sizeof(uint16_t));
        return t;
    };
    if (request.greenSplitRamps) {
        tables->greenSplitRampRed = reinterpret_cast<int16_t*>(take16(65536));
        tables->greenSplitRampGreen = reinterpret_cast<int16_t*>(take16(65536));
        tables->greenSplitRampBlue = reinterpret_cast<int16_t*>(take16(65536));
    }
    for (uint32_t k = 0; k < 4; ++k)
        tables->linearizeTables[k] = owner[k] == int32_t(k) ? take16(65536) : tables->linearizeTables[owner[k]];
    tables->greenThresholdTable = take16(65536);
    if (request.sharpenLimit) tables->sharpenLimitTable = take16(65536);
    if (request.shadowEntries) tables->shadowDesaturateTable = take16(request.shadowEntries);
    tables->linearNoiseTable = take16(65536);
    if (request.colourNoise) {
        tables->redNoiseTable = take16(65536);
        tables->greenNoiseTable = take16(65536);
        tables->blueNoiseTable = take16(65536);
    }
    if (request.sharpenThreshold) tables->sharpenThresholdTable = take16(65536);
    // Takes the rest of the block without advancing, so this table has to stay last.
    if (request.directionNoise) tables->directionNoiseTable = reinterpret_cast<int32_t*>(next);
    return tables;
}

// The mutex lies inside the block and is destroyed before it. Freeing the block ends every table
// of the call at once.
void bayerV3DestroyCallTables(bayerV3CallTables_s* tables) {
    if (!tables) return;
    pthread_mutex_destroy(&tables->lock);
    checkedFree(tables);
}

// Tabulates the noise model of one CFA position, with variance q L^2 + b L + d^2 + a at level L.
// Null outputs are skipped. The scale converts levels to table units and is a divisor, so it must
// not be zero.
void bayerV3BuildNoiseTables(const reconstructionDataV3_s* record, uint32_t position, uint16_t* outLinearNoise,
                             uint16_t* outRootNoise, int32_t* outVariance, uint32_t* outKneeLow,
                             uint32_t* outKneeHigh, uint32_t* outMaxNoise, double scale) {
    const signalNoiseModel_s& model = record->signalNoiseModels[position];
    const double a = model.a;
    const double b = model.b;
    const double q = record->individualQuadratics ? double(model.c) : double(model.PRNU) * double(model.PRNU);
    const double d = record->darkNoise[position];
    const double black = record->blackLevels[position] > 0.0f ? double(record->blackLevels[position]) : 0.0;
    const double s = scale;
    const double constant = d * d + a;
    auto variance = [&](double level) { return q * level * level + b * level + constant; };

    const bool walk = outLinearNoise || outRootNoise || outKneeLow || outKneeHigh || outMaxNoise;
    if (walk) {
        const float lowRatio = record->minimumSignalToNoiseRatio;
        const float highRatio = record->maximumSignalToNoiseRatio;
        uint32_t kneeLow = 65535, kneeHigh = 65535;
        bool foundLow = false, foundHigh = false;
        double sigmaMax = 0.0;
        double x = 0.0;
        // Here i is a square-root value: x is i / 65535, so x * count is the linear value i^2 /
        // 65535. The linear noise table is therefore indexed by root values too.
        for (uint32_t i = 0; i < 65536; ++i) {
            const double count = double(i);
            const double v = variance(x * count / s + black);
            double sigma = sigmaMax;
            // Sigma is kept as a running maximum, so the noise does not fall as the signal rises,
            // and a variance of zero or less reuses the last value.
            if (v > 0.0) sigma = std::max(std::sqrt(v), sigmaMax);
            sigmaMax = sigma;
            if (outLinearNoise) outLinearNoise[i] = uint16_t(truncatedAtMost(sigma * s + 0.5, 32767.0));
            // Carries sigma over to the root scale. With scale 1, i = 1000 and sigma 10, the
            // factor is 65535 / 1000 = 65.535 and the entry 655. Near black that quotient grows
            // without bound, so i itself limits it; at i = 0 this turns an infinite quotient into
            // 0.
            const uint32_t root =
                sigma > 0.0 ? truncatedAtMost(std::min(count, 1.0 / (x / s)) * sigma + 0.5, 32767.0) : 0;
            if (outRootNoise) outRootNoise[i] = uint16_t(root);
            // The knee is the first value exceeding its noise by the given ratio, and stays 65535
            // if there is none.
            if (!foundLow && float(i) > float(root) * lowRatio) {
                kneeLow = i;
                foundLow = true;
            }
            if (!foundHigh && float(i) > float(root) * highRatio) {
                kneeHigh = i;
                foundHigh = true;
            }
            x += 1.0 / 65535.0;
        }
        if (outKneeLow) *outKneeLow = kneeLow;
        if (outKneeHigh) *outKneeHigh = kneeHigh;
        if (outMaxNoise) *outMaxNoise = truncatedAtMost(sigmaMax * s + 0.5, 32767.0);
    }
    if (outVariance) {
        // Unlike the tables above, this one is indexed by linear values and has no running
        // maximum. With scale 2, i = 100 stands for black + 50, and a variance of 9 there is
        // stored as 9 * 2^2 = 36.
        double level = black;
        for (uint32_t i = 0; i < 65536; ++i) {
            const double v = std::max(0.0, variance(level));
            outVariance[i] = int32_t(truncatedAtMost(v * s * s + 0.5, 7075728.0));
            level += 1.0 / s;
        }
    }
}

// Subtracts black and applies the gain, rounding through the starting 0.5. With black 64 and
// factor 2, entries up to 64 are 0, entry 65 is 2 and entry 66 is 4. The loop stops once x passes
// 65535, which keeps the cast in range, and the remainder is filled with white.
void bayerV3BuildLinearizeTable(uint16_t* table, float blackLevel, float factor) {
    const float rounded = blackLevel < 0.0f ? 0.0f : std::roundf(blackLevel);
    const uint32_t black = uint32_t(std::min(rounded, 65535.0f));
    uint32_t i = 0;
    for (; i < black; ++i) table[i] = 0;
    double x = 0.5;
    for (; i < 65536 && x <= 65535.0; ++i) {
        table[i] = uint16_t(x);
        x += double(factor);
    }
    for (; i < 65536; ++i) table[i] = 65535;
}

void bayerV3BuildGreenSplitRamp(int16_t* table, float slope) {
    // Starting half a unit towards the slope's sign makes the truncation round half away from
    // zero: slope -0.5 gives -2.0 at i = 3, stored as -2.
    double sum = slope >= 0.0f ? 0.5 : -0.5;
    for (uint32_t i = 0; i < 65536; ++i) {
        const double v = std::trunc(sum);
        table[i] = int16_t(std::clamp(v, -32768.0, 32767.0));
        sum += double(slope);
    }
}

// Indexed by linear values, so the square-root table translates i before the noise lookup. The
// factor has 14 fractional bits: 1.5 becomes 24576, and noise 100 gives 150. Its clamp keeps the
// 64-bit product from overflowing.
void bayerV3BuildGreenThresholdTable(uint16_t* table, const uint16_t* linearNoise, const uint16_t* sqrtTable,
                                     float noiseFactor) {
    const double f = std::clamp(std::round(16384.0 * double(noiseFactor)), -1e12, 1e12);
    const int64_t factor = int64_t(f);
    for (uint32_t i = 0; i < 65536; ++i) {
        const int64_t t = (factor * int64_t(linearNoise[sqrtTable[i]]) + 8192) >> 14;
        table[i] = uint16_t(std::clamp<int64_t>(t, 0, 65535));
    }
}

// Maps a detail magnitude to its amplified, softly limited value. Up to three quarters of the
// limit L the gain applies unchanged; beyond that a hyperbola bends towards L. For L = 1000, an
// amplified 750 stays 750, 1000 becomes 896 and 65535 becomes 1000. A limit of 0 gives an all-zero
// table.
void bayerV3BuildSharpenLimitTable(uint16_t* table, uint64_t gain, uint32_t shift, float absoluteLimit) {
    const double L = std::clamp(double(std::roundf(absoluteLimit)), -1e12, 1e12);
    const double knee = std::floor(0.75 * L), a = 0.25 * L;
    auto v = [&](uint64_t i) { return std::min<uint64_t>((i * gain) >> shift, 65535); };
    auto curve = [&](double x) {
        const double f = x - std::trunc(std::sqrt((x - 0.75 * L) * (x - 0.75 * L) + a * a) - a + 0.5);
        return uint16_t(std::clamp(f, 0.0, 65535.0));
    };
    uint64_t i = 0;
    for (; i < 65536; ++i) {
        table[i] = uint16_t(v(i));
        if (double(v(i)) >= knee) break;
    }
    // The amplified detail stays below the knee throughout, so the plain gain is the whole table.
    if (i == 65536) return;
    const uint16_t end = curve(65535.0);
    for (uint64_t j = i > 0 ? i - 1 : 0; j < 65536; ++j) {
        const uint16_t f = curve(double(v(j)));
        // The curve does not fall as x grows, so once it reaches its end value the remaining
        // entries are equal.
        if (f == end) {
            std::fill(table + j, table + 65536, f);
            return;
        }
        table[j] = f;
    }
}

// Scales the root noise by a factor with 12 fractional bits: 2.0 becomes 8192, and noise 10 gives
// 20. Entries keep the index of the root noise table, and a negative factor yields 0.
void bayerV3BuildSharpenThresholdTable(uint16_t* table, const uint16_t* rootNoise, float noiseFactor) {
    const int64_t factor = int64_t(std::clamp(std::round(double(noiseFactor) * 4096.0), -2147483648.0, 2147483647.0));
    for (uint32_t i = 0; i < 65536; ++i) {
        const int64_t t = (int64_t(rootNoise[i]) * factor + 2048) >> 12;
        table[i] = uint16_t(std::clamp<int64_t>(t, 0, 32767));
    }
}
