#pragma once
// The V3 engine's lookup tables: the process-wide cache of constant tables (reciprocals, shift counts,
// square roots) with its list of output tone tables shared between calls, the per-call block of the tables
// that depend on the record, and the builder of a colour's noise tables.

#include <atomic>
#include <cstdint>

#include <pthread.h>

#include "rawimage/ReconstructionRecordV3.h"

constexpr uint32_t kV3ReciprocalEntries = 66000;
constexpr uint32_t kV3ReciprocalShiftEntries = 66000;
constexpr uint32_t kV3SqrtEntries = 65536;
constexpr uint32_t kV3Reciprocal16Entries = 16384;

struct bayerV3ToneTableEntry_s {
    bayerV3ToneTableEntry_s* previous;
    bayerV3ToneTableEntry_s* next;
    std::atomic<uint32_t> users;
    float gamma;
    uint8_t boostEnabled;
    otrc_s curve;
    uint16_t table[65536];  // entry 65535 is 0 until the table is built
};

struct bayerV3TableCache_s {
    pthread_mutex_t lock;  // guards building the tables and the tone-table list
    std::atomic<uint32_t*> reciprocalTable;
    std::atomic<uint8_t*> reciprocalShiftTable;
    std::atomic<uint16_t*> sqrtTable;
    std::atomic<int32_t*> reciprocal16Table;
    bayerV3ToneTableEntry_s* toneTableCache;  // most recently used first
    uint32_t reciprocalEntries[kV3ReciprocalEntries];
    uint8_t shiftEntries[kV3ReciprocalShiftEntries];
    uint16_t sqrtEntries[kV3SqrtEntries];
    int32_t reciprocal16Entries[kV3Reciprocal16Entries];
};

// Makes the process-wide cache; run once, by the first call of bayerV3TableCache.
void bayerV3InitTableCache();
// The process-wide cache, made on first use; null when it could not be made.
bayerV3TableCache_s* bayerV3TableCache();
// Builds the constant tables still missing (the 16-bit reciprocals only when asked).
void bayerV3EnsureCacheTables(bayerV3TableCache_s* cache, bool reciprocal16);

// Takes the tone entry for the record's gamma, boost flag and curve (reused, recycled or new) with its
// table built; null when there is no memory and no idle entry. Give it back with bayerV3ReleaseToneTable.
bayerV3ToneTableEntry_s* bayerV3AcquireToneTable(bayerV3TableCache_s* cache, const reconstructionDataV3_s& record);
void bayerV3ReleaseToneTable(bayerV3ToneTableEntry_s* entry);
// The tone value of 16-bit linear input i.
uint16_t bayerV3ToneValue(const reconstructionDataV3_s& record, uint32_t i);
// Tests: entries in the list, and dropping the idle ones.
uint32_t bayerV3ToneTableCountForTesting(bayerV3TableCache_s* cache);
void bayerV3DropIdleToneTablesForTesting(bayerV3TableCache_s* cache);

// What a call needs besides the constant tables; the block holds them packed behind its header.
struct bayerV3CallTableRequest_s {
    bool greenSplitRamps = false;
    bool sharpenLimit = false;
    bool colourNoise = false;  // red, green and blue square-root-domain noise
    bool sharpenThreshold = false;
    bool directionNoise = false;
    uint32_t shadowEntries = 0;  // L + 1, or 0
};

struct bayerV3CallTables_s {
    pthread_mutex_t lock;
    const uint16_t* toneTable;
    int16_t* greenSplitRampRed;
    int16_t* greenSplitRampGreen;
    int16_t* greenSplitRampBlue;
    uint16_t* linearizeTables[4];  // by CFA position; positions with equal black and gain share one
    uint16_t* sharpenLimitTable;
    uint16_t* linearNoiseTable;
    uint16_t* redNoiseTable;
    uint16_t* greenNoiseTable;
    uint16_t* blueNoiseTable;
    uint16_t* sharpenThresholdTable;
    int32_t* directionNoiseTable;
    uint16_t* shadowDesaturateTable;
    uint16_t* greenThresholdTable;
};

// Allocates the call's block with every requested table (contents unset), the linearization tables shared
// as the record's blacks and gains allow; null when it cannot be made. colourOf gives the colour of each
// CFA position.
bayerV3CallTables_s* bayerV3CreateCallTables(const reconstructionDataV3_s& record, const uint32_t colourOf[4],
                                             const bayerV3CallTableRequest_s& request);
void bayerV3DestroyCallTables(bayerV3CallTables_s* tables);

// The noise tables of one colour at CFA position `position`, with white-balance factor `scale`; every
// non-null output is written. Knees that are not requested stay as they are.
void bayerV3BuildNoiseTables(const reconstructionDataV3_s* record, uint32_t position, uint16_t* outLinearNoise,
                             uint16_t* outRootNoise, int32_t* outVariance, uint32_t* outKneeLow,
                             uint32_t* outKneeHigh, uint32_t* outMaxNoise, double scale);

// Table contents built by the driver.
void bayerV3BuildLinearizeTable(uint16_t* table, float blackLevel, float factor);
void bayerV3BuildGreenSplitRamp(int16_t* table, float slope);
// Sharpening: the detail gain (gain, shift) of v(i) = min((i x gain) >> shift, 65535), linear up to 0.75 of
// the absolute limit and then approaching it; entries are kept to 0..65535.
void bayerV3BuildSharpenLimitTable(uint16_t* table, uint64_t gain, uint32_t shift, float absoluteLimit);
// T(i) = min((n(i) x round(4096 f) + 2048) >> 12, 32767), at least 0; table may be rootNoise itself.
void bayerV3BuildSharpenThresholdTable(uint16_t* table, const uint16_t* rootNoise, float noiseFactor);
// t(i) = min(65535, (round(16384 f) x n(i) + 8192) >> 14), n(i) the green spread at linear level i.
void bayerV3BuildGreenThresholdTable(uint16_t* table, const uint16_t* linearNoise, const uint16_t* sqrtTable,
                                     float noiseFactor);
