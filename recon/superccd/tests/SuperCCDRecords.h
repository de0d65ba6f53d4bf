#pragma once
// The Super CCD part of the engines' test kit: mosaics of every version-2 layout (bitmapType 4 to 8) made
// from a scene in linear light by the inverse of the engine's linearisation, with second photodiodes that
// see 1/16 of the scene and keep it past the primaries' clip; a record that passes the engine's checks with
// its optional stages off; a block descriptor over a mosaic.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "rawimage/ReconstructionRecordV2.h"
#include "recon/superccd/SuperCCDV2Context.h"
#include "testing/engines/EngineKit.h"
#include "tiles/CInterpolator.h"

namespace superccd_test {

constexpr float kBlack = 512.0f, kWhite = 16383.0f;
// Linear full scale 32767 at the raw white.
constexpr float kFactor = 32767.0f / (kWhite - kBlack);

struct superCCDMosaic_s {
    uint32_t width = 0, height = 0;
    int32_t bitmapType = 5;
    std::vector<uint16_t> raw;
    telmora::engines::image_s scene;  // linear, 1 = the primaries' clip
    uint16_t at(uint32_t x, uint32_t y) const { return raw[size_t(y) * width + x]; }
};

// How raw values are made: black, the primaries' clip and the linear units of one raw unit.
struct rawScale_s {
    float black = kBlack, white = kWhite, factor = kFactor;
};

// The raw value of a linear level (0..32767 at a scene value of 1) on a site of class k: the inverse of the
// linearisation; second photodiodes see 1/16 of it and do not clip at the primaries' white.
inline uint16_t rawOf(double linear, uint8_t k, const rawScale_s& s = {}) {
    if (k == kSuperCCDHole) return 0;
    const bool second = k >= 3;
    const double v = s.black + (second ? linear / 16.0 : linear) / s.factor;
    return uint16_t(std::lround(std::clamp(v, 0.0, second ? 65535.0 : double(s.white))));
}

// A mosaic of the scene (values may exceed 1: primaries clip at white, second photodiodes do not).
inline superCCDMosaic_s mosaicOf(const telmora::engines::image_s& scene, int32_t bitmapType, const rawScale_s& s = {}) {
    superCCDMosaic_s m;
    m.width = scene.width;
    m.height = scene.height;
    m.bitmapType = bitmapType;
    m.scene = scene;
    m.raw.assign(size_t(m.width) * m.height, 0);
    const uint8_t* map = superCCDFullMap(bitmapType);
    for (uint32_t y = 0; y < m.height; ++y)
        for (uint32_t x = 0; x < m.width; ++x) {
            const uint8_t k = superCCDClass(map, y, x);
            const uint32_t c = k == kSuperCCDHole ? 0 : k % 3;
            m.raw[size_t(y) * m.width + x] = rawOf(double(scene.at(x, y, c)) * 32767.0, k, s);
        }
    return m;
}

// A flat scene of three linear levels (0..32767).
inline telmora::engines::image_s flatScene(uint32_t width, uint32_t height, const float level[3]) {
    telmora::engines::image_s s(width, height, 3);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) s.at(x, y, c) = level[c] / 32767.0f;
    return s;
}

inline superCCDMosaic_s makeSuperCCDMosaic(int32_t bitmapType, uint32_t width, uint32_t height, uint32_t seed,
                                           telmora::engines::sceneKind kind = telmora::engines::sceneKind::zonePlate) {
    (void)seed;
    return mosaicOf(telmora::engines::makeScene(kind, width, height), bitmapType);
}

// A record the engine accepts, optional stages off, unit colour (diagonal 65536 / 65535: 4096 in Q12), gamma 1.
inline reconstructionDataV2_s gatePassingRecord(int32_t bitmapType) {
    reconstructionDataV2_s r{};
    r.bitmapType = bitmapType;
    r.halfSizeHack = true;
    const uint32_t fraction = 0x3F2AAAB0u;
    std::memcpy(&r.halfSizeImageGreenFraction, &fraction, 4);
    r.adaptiveNormalizationMethod = 1;
    r.highFrequencySignalType = 0;
    r.gradientSignalType = 2;
    r.fringeProcessingMethod = 0;
    r.correlationOldStyle = 0;
    r.correlationHack = true;
    r.interpolationType = 0;
    r.shadowDesaturateAmount = 0.0f;
    r.chromaScaleMethod = 1;
    for (int c = 0; c < 3; ++c) {
        r.factors[c] = kFactor;
        r.hilitefactors[c] = kFactor;
        r.blacks[c] = kBlack;
        r.clipLevels[c] = kWhite;
    }
    r.blacks[3] = kBlack;
    const float unit = 65536.0f / 65535.0f;
    r.RVector[0] = r.GVector[1] = r.BVector[2] = unit;
    r.gamma = 1.0f;
    r.otrc.disabled = true;
    r.xScale = r.yScale = 1.0f;
    r.noiseEstimate = 0.1f;
    r.noiseACCoefficient = 0.0f;
    r.noiseADCoefficient = 1.0f;
    r.noiseBDCoefficient = 4.0f;
    r.ISO = 100;
    r.minimumSignalToNoiseRatio = 2.0f;
    r.maximumSignalToNoiseRatio = 8.0f;
    r.extendHighlightsThreshold = 0.9f;
    r.HRGreenClip = 0.9f;
    r.normalizeOffsetFraction = 0.2f;
    r.directionNoiseFactor = 1.0f;
    r.directionLowThreshold = 1.2f;
    r.highFrequencyNoiseFactor = 1.0f;
    r.chromaBlurHighFrequencyThreshold = 0.01f;
    r.fringeProcessingNoiseFactor = 2.0f;
    r.fringeProcessingThreshold1 = 0.1f;
    r.fullWidth = 4096;
    r.fullHeight = 4096;
    return r;
}

// Every stage flag on that the record can set (the layout's own stages included).
inline reconstructionDataV2_s everyStageRecord(int32_t bitmapType) {
    reconstructionDataV2_s r = gatePassingRecord(bitmapType);
    r.despeckleBlackNoiseEnabled = true;
    r.blackLevelExtendEnabled = true;
    r.blackDespeckleNoiseFactor = 3.0f;
    r.HREnabled = true;
    r.SPEEnabled = true;
    r.CACorrectionEnabled = true;
    r.CACorrectionRedScale = 0.5f;
    r.CACorrectionRedPower = 2.0f;
    r.CACorrectionBlueScale = -0.5f;
    r.CACorrectionBluePower = 2.0f;
    r.vignetteCorrectionEnabled = true;
    r.vignetteCorrectionPower = 2.0f;
    r.vignetteCorrectionAmount = 0.1f;
    r.fringeProcessingEnabled = 1;
    r.chromaBlurEnabled = true;
    r.chromaBlurRadius = 3.0f;
    r.chromaBlurRadius2 = 5.0f;
    r.greenDespeckleEnabled = true;
    r.NREnabled = true;
    r.sharpenEdgesEnabled = true;
    r.sharpenRadius = 1.0f;
    return r;
}

// Every optional stage of the layout on with working values for the final stages, the aberration and
// vignetting correction as asked (with it the block is one tile).
inline reconstructionDataV2_s everyStageRecordWith(int32_t bitmapType, bool aberration) {
    reconstructionDataV2_s r = everyStageRecord(bitmapType);
    r.CACorrectionEnabled = r.vignetteCorrectionEnabled = aberration;
    r.powerBlurNoiseFactor = 1.0f;
    r.chromaBlurEdgeThreshold = 0.01f;
    r.chromaBlurEdgeThreshold2 = 0.03f;
    r.noAntiAliasingFilter = true;
    r.gradientProcessing = true;
    r.gradientThreshold = 0.2f;
    r.verticalCorrelationEnabled = r.horizontalCorrelationEnabled = r.diagonalCorrelationEnabled = true;
    r.verticalCorrelationThreshold = 0.01f;
    r.horizontalCorrelationThreshold = 0.05f;
    r.diagonalCorrelationThreshold = 0.05f;
    r.greenDespeckleThreshold = 0.25f;
    r.NRNoiseFactor = 1.0f;
    r.sharpenIntensity = 1.0f;
    r.sharpenAbsoluteLimit = 3000.0f;
    r.sharpenEdgeIntensity = 2.0f;
    r.sharpenEdgeMaskSoftness = 1.0f;
    r.sharpenNoiseFactor = 1.0f;
    r.chromaScaleDetailFactor = 1.0f;
    r.maximumDetailDifference = 0.2f;
    return r;
}

// A block over a mosaic with its own 16-bit RGB buffer.
struct superCCDBlock_s {
    imageBlockDescriptor_s d{};
    std::vector<uint8_t> out;
    superCCDBlock_s(const superCCDMosaic_s& m, int64_t x, int64_t y, int64_t w, int64_t h, uint32_t bits = 16) {
        d.activeWidth = m.width;
        d.activeHeight = m.height;
        d.rawBase = m.raw.data();
        d.rawRowBytes = uint64_t(m.width) * 2;
        d.width = w;
        d.height = h;
        // Room for any block of the active area, so that tests may change the block's size.
        d.rowBytes = uint64_t(m.width) * 6 + 10;
        out.assign(size_t(d.rowBytes * m.height), 0xA5);
        d.pixels = out.data();
        d.x = x;
        d.y = y;
        d.bitsPerComponent = bits;
        d.index = -1;
    }
    bool untouched() const {
        for (uint8_t b : out)
            if (b != 0xA5) return false;
        return true;
    }
};

}  // namespace superccd_test
