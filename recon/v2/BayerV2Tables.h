#pragma once
// Tables of the version-2 engine: the process-wide cache (reciprocals, square roots, chroma-blur
// reciprocals, the tone tables by curve), the per-call tables in one block, the ISO noise model with its
// sigma and width tables, and the linearisation tables.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "rawimage/ReconstructionRecordV2.h"

constexpr uint32_t kV2ReciprocalEntries = 66000;
constexpr uint32_t kV2ChromaBlurReciprocalEntries = 16384;

struct bayerV2ToneTableNode_s {
    bayerV2ToneTableNode_s* previous;
    bayerV2ToneTableNode_s* next;
    std::atomic<uint32_t> useCount;
    float gamma;
    uint8_t boostEnabled;
    otrc_s otrc;
    bool built;  // guarded by the cache's mutex
    uint16_t toneTable[65536];
};

// Never freed. Each table pointer is set once its table is complete.
struct bayerV2TableCache_s {
    std::mutex mutex;
    std::atomic<const uint32_t*> reciprocalTable{nullptr};
    std::atomic<const uint8_t*> reciprocalShiftTable{nullptr};
    std::atomic<const uint16_t*> sqrtTable{nullptr};
    std::atomic<const uint32_t*> chromaBlurReciprocalTable{nullptr};
    bayerV2ToneTableNode_s* toneTableList = nullptr;  // most recently used first; under the mutex
    uint32_t reciprocalStorage[kV2ReciprocalEntries];
    uint8_t reciprocalShiftStorage[kV2ReciprocalEntries];
    uint16_t sqrtStorage[65536];
    uint32_t chromaBlurReciprocalStorage[kV2ChromaBlurReciprocalEntries];
    // How often each table was built, for tests.
    std::atomic<uint32_t> reciprocalBuilds{0}, sqrtBuilds{0}, chromaBlurBuilds{0}, toneTableBuilds{0};
};

// The process's cache, made on first use; null when it could not be made (every call then refuses).
bayerV2TableCache_s* bayerV2InitTableCache();
// The tables a call needs, each built once under the cache's mutex.
void bayerV2EnsureCacheTables(bayerV2TableCache_s* cache, bool chromaBlur);
// A node whose table matches the record's curve, switch and gamma, built before it is handed out, with
// the call's use counted; null when no node could be allocated.
bayerV2ToneTableNode_s* bayerV2AcquireToneTable(bayerV2TableCache_s* cache, const reconstructionDataV2_s& record);
void bayerV2ReleaseToneTable(bayerV2ToneTableNode_s* node);
// Drops every table and tone-table node of the cache and its build counts. Only while no call runs.
void resetBayerV2TableCacheForTesting();

// The level of square-root-domain entry i (about i / 65535), by repeated addition as the tables are built.
struct bayerV2LevelSequence_s {
    double x = 0.0;
    double next() {
        const double v = x;
        x += 1.0 / 65535.0;
        return v;
    }
};

// The table rules, shared with the Super CCD engine.
int buildReciprocalTable(uint32_t table[kV2ReciprocalEntries], uint8_t shifts[kV2ReciprocalEntries]);
void bayerV2BuildSqrtTable(uint16_t table[65536]);
void bayerV2BuildChromaBlurReciprocalTable(uint32_t table[kV2ChromaBlurReciprocalEntries]);
void bayerV2BuildToneTable(const reconstructionDataV2_s& record, uint16_t table[65536]);

// Tables of one call: a header of pointers and one block with exactly the tables the call needs.
struct bayerV2CallTables_s {
    const uint16_t* toneTable;
    int16_t* greenSplitRamps[3];  // red, first-row green, blue
    uint16_t* linearizationTables[4];  // one per distinct (black, gain) pair
    uint16_t* sharpenLimitTable;
    uint16_t* sigmaTables[3];       // red, green, blue
    uint16_t* noiseWidthTables[3];  // red, green, blue
    uint16_t* sharpenNoiseTable;
    uint32_t* noiseReductionTables[3];  // green, red, blue
    uint16_t* shadowWeightTable;
    uint16_t* greenThresholdTable;
    uint32_t linearizationCount;
    void* block;
};

struct bayerV2CallTableNeeds_s {
    bool greenSplitRamps = false;
    uint32_t linearizationCount = 1;
    bool sigmaRedBlue = false;
    uint32_t shadowEntries = 0;  // T + 1, or 0
    bool widths[3] = {false, false, false};           // noise-width tables: red, green, blue
    bool noiseReduction[3] = {false, false, false};   // limit tables: green, red, blue
    bool sharpen = false;                             // limit and noise tables
};

bayerV2CallTables_s* bayerV2CreateCallTables(const bayerV2CallTableNeeds_s& needs);
void bayerV2DestroyCallTables(bayerV2CallTables_s* tables);

// The noise factor f and the coefficients A and B at the record's ISO. False for an invalid ISO table,
// after printing its message.
struct bayerV2NoiseModel_s {
    double f, A, B;
};
bool bayerV2NoiseModel(const reconstructionDataV2_s& record, bayerV2NoiseModel_s& model);

// The sigma (and width) tables of one colour with gain g and black k, and its signal-to-noise indices.
// False when the model's sigma leaves the range the tables can hold.
bool bayerV2BuildNoiseTables(const reconstructionDataV2_s& record, uint16_t* sigma, uint16_t* width, uint32_t* lo,
                             uint32_t* hi, double f, double A, double B, double g, double k);
bool bayerV2BuildNoiseTable(const uint16_t* sqrtTable, uint16_t* sigma, uint16_t* width, double f, double A,
                            double B, double g, double k);

// One linearisation table: entries below black 0, then (i - black) x gain + 0.5 rounded down, 65535 past it.
void bayerV2BuildLinearizationTable(int32_t black, double gain, uint16_t table[65536]);
// Pairs (black, gain) of the four sites; site s receives table index[s]. The count of distinct pairs.
uint32_t bayerV2LinearizationPairs(const int32_t blacks[4], const double gains[4], uint32_t index[4]);

// The black level of each colour (red, green, blue) by the record's bitmap type.
void bayerV2ColourBlacks(const reconstructionDataV2_s& record, double blacks[3]);
