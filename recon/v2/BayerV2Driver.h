#pragma once
// The driver of the version-2 engine as its steps: one call's checks, context, tables, stages, margins and
// tiling, then its tiles and the aspect resampling. Exposed for tests.

#include <cstdint>

#include "recon/v2/BayerV2Context.h"
#include "tiles/CInterpolator.h"

// The optional stages that run for a record: its switches, less the stages this build does not have.
struct bayerV2StageSwitches_s {
    bool despeckle = false, greenSplit = false, highlightRecovery = false, stuckPixels = false, aberration = false,
         chromaBlur = false, noiseReduction = false, redBlueNoiseReduction = false, sharpen = false;
};
bayerV2StageSwitches_s bayerV2StageSwitches(const reconstructionDataV2_s& record);

// Every stage's margins from the end of the pipeline backwards, and the buffer margins (those of the first
// stage that runs): top, bottom, left, right.
void bayerV2ComputeMargins(const bayerV2StageSwitches_s& on, const reconstructionDataV2_s& record,
                           bayerV2StageEntry_s stages[kV2StageCount], uint64_t bufferMargins[4]);

// Tiles of about 512 x 256 for a region of W x H in a sensor image of Wi x Hi on P processors; false when
// one tile over the whole image costs less than the overlap (or aberration correction is on).
bool bayerV2ChooseTiles(uint64_t W, uint64_t H, uint32_t P, bool singleCPU, uint64_t Wi, uint64_t Hi,
                        const uint64_t bufferMargins[4], bool aberration, uint64_t& tileWidth, uint64_t& tileHeight);

// The colour phase of a pattern code: 0 G B / R G, 1 G R / B G, 2 B G / G R, 3 R G / G B, -1 otherwise.
int32_t bayerV2PhaseOf(uint32_t pattern);

// The output coefficients of a record: m0..m8 from its vectors, then the offsets.
void bayerV2OutputCoefficients(const reconstructionDataV2_s& record, bayerV2OutputParams_s& out);
// The shadow weights (T + 1 entries) of threshold T, slope S and amount A.
void bayerV2BuildShadowWeights(int32_t T, int64_t S, int64_t A, uint16_t* table);
// One green-split ramp of coefficient s.
void bayerV2BuildGreenSplitRamp(double s, int16_t table[65536]);

// The chroma blur's noise scale F and shift k for the factor p and the sum of the three squared sigmas at
// full scale.
void bayerV2ChromaBlurNoiseScale(float p, uint64_t sigmaSum, uint32_t& F, uint32_t& k);
// The fixed-point form gain / 2^shift of a sharpening intensity (gain at most 65535 where 16 halvings do).
void bayerV2SharpenGain(float value, uint32_t& gain, uint32_t& shift);
// The soft limit of the amplified detail.
void bayerV2BuildSharpenLimitTable(float intensity, float absoluteLimit, uint16_t table[65536]);
// The eighteen 16-bit taps of a sharpening kernel of sigma.
void bayerV2SharpenTaps(float sigma, uint16_t taps[18]);
// Noise-reduction limits from a noise-width table and the factor n (65536 = 1.0).
void bayerV2BuildNoiseReductionLimits(const uint16_t* widths, int64_t n, uint32_t table[65536]);

// One call of the engine. The context lives as long as the call; the destructor releases what the call
// holds (scaled buffer, per-call tables, its use of a tone table).
class CBayerV2Call {
public:
    CBayerV2Call(const imageBlockDescriptor_s* descriptor, const reconstructionDataV2_s* record);
    ~CBayerV2Call();
    CBayerV2Call(const CBayerV2Call&) = delete;
    CBayerV2Call& operator=(const CBayerV2Call&) = delete;

    // Checks, context, tables, stages, margins and tiling; false when the call is refused.
    bool prepare();
    // The tiles and the aspect resampling; false when a tile could not run.
    bool run();

    const bayerV2Context_s& context() const { return mContext; }
    uint32_t tileCount() const;

private:
    bool checkDescriptor();
    bool buildTables(const bayerV2StageSwitches_s& on);
    void setStages(const bayerV2StageSwitches_s& on);
    void resample() const;

    const imageBlockDescriptor_s* mDescriptor;
    const reconstructionDataV2_s* mRecord;
    bayerV2Context_s mContext{};
    std::atomic<bool> mTileFailed{false};
    void* mScaledBuffer = nullptr;
    float mNoiseFactor = 0.0f;
};
