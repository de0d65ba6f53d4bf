// The records of the version-3 engine: method 3, and methods 4 and 5 when they run on it. Both are made by
// one builder from the raw image's levels, colour, signal noise model and rendering properties; the
// faux record is the one the rendering properties of methods 4 and 5 give (their per-method keys apply).
//
// The engine's own tuning (the stuck-pixel factors, the direction and detail factors and the like) has
// no rendering property; a camera's "rawProperties" may set each under the field's name, with the usual
// per-method variants, else the defaults below hold. The engine's adjustments (direction smoothing and
// guided colour off for a noise-free green) are made here, once, on the record the callers keep.

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "color/NoiseModels.h"
#include "color/COutputToneResponseCurve.h"
#include "core/CTelmoraException.h"
#include "platform/basekit/Values.h"
#include "rawimage/CRawImage.h"
#include "rawimage/CRawProperties.h"
#include "rawimage/EngineRecordFields.h"
#include "rawimage/NoiseModelCheck.h"
#include "recon/v3/BayerReconstructionV3.h"

namespace {

constexpr uint32_t kRGGB = 0x94949494u;
// One unit below 921/1024, as for method 2.
constexpr uint32_t kHRGreenClipBits = 0x3F663FFFu;

float tuning(CRawProperties* p, const char* key, float fallback) {
    bk::Ref<bk::Object> v = p->valueForKey(key);
    bk::Number* n = bk::as<bk::Number>(v.get());
    return n ? float(n->doubleValue()) : fallback;
}

int32_t tuning(CRawProperties* p, const char* key, int32_t fallback) {
    bk::Ref<bk::Object> v = p->valueForKey(key);
    bk::Number* n = bk::as<bk::Number>(v.get());
    return n ? n->int32Value() : fallback;
}

bool tuning(CRawProperties* p, const char* key, bool fallback) {
    bk::Ref<bk::Object> v = p->valueForKey(key);
    bk::Boolean* b = bk::as<bk::Boolean>(v.get());
    return b ? b->value() : fallback;
}

}  // namespace

std::shared_ptr<reconstructionDataV3_s> CRawImage::makeReconstructionRecordV3(uint32_t level) {
    auto record = std::make_shared<reconstructionDataV3_s>();
    reconstructionDataV3_s& r = *record;
    std::memset(&r, 0, sizeof r);
    CRawProperties* p = rawProperties();
    r.pattern = cfaPattern() != 0 ? cfaPattern() : kRGGB;
    r.bitmapType = UINT32_MAX;  // the engine refuses layouts other than the Bayer orders
    try {
        r.bitmapType = cfaPatternIndex();
    } catch (CTelmoraException* e) {
        delete e;
    }

    fillEngineRecordStages(*this, r);
    r.blackLevelExtendEnabled = true;
    r.blackDespeckleNoiseFactor = tuning(p, "blackDespeckleNoiseFactor", 3.0f);
    r.greenSplitEnabled = true;
    // A DNG whose rendering properties are those of the generic record has no green-split model.
    r.unknownDNGCamera = isDNG() && (cameraKey() == "dng.adobe.generic" || !mRequestedMethod || mRequestedMethod->isDng());
    r.HRGreenClip = std::bit_cast<float>(kHRGreenClipBits);
    r.SPERobust = tuning(p, "SPERobust", false);
    r.SPENoiseFactor1 = tuning(p, "SPENoiseFactor1", 6.0f);
    r.SPENoiseFactor2 = tuning(p, "SPENoiseFactor2", 3.0f);
    r.SPEDeadNoiseFactor = tuning(p, "SPEDeadNoiseFactor", 6.0f);
    r.SPERobustThreshold = tuning(p, "SPERobustThreshold", int32_t(50000));

    r.CACorrectionEnabled = p->cacen();
    r.CACorrectionRedPower = r.CACorrectionBluePower = float(p->cacpo());
    r.CACorrectionRedScale = float(p->cacrs());
    r.CACorrectionBlueScale = float(p->cacbs());

    r.chromaBlurHighFrequencyThreshold = tuning(p, "chromaBlurHighFrequencyThreshold", 0.004f);
    r.highFrequencyNoiseFactor = tuning(p, "highFrequencyNoiseFactor", 5.0f);
    r.powerBlurEarlyOut = tuning(p, "powerBlurEarlyOut", true);

    r.adaptiveNormalizationNoiseFactor = tuning(p, "adaptiveNormalizationNoiseFactor", 2.0f);
    r.directionEdgeNoiseFactor = tuning(p, "directionEdgeNoiseFactor", 2.0f);
    r.largeNoiseFactor = tuning(p, "largeNoiseFactor", 2.0f);
    r.directionCornerNoiseFactor = tuning(p, "directionCornerNoiseFactor", 16.0f);
    r.directionHack = tuning(p, "directionHack", true);
    r.preserveCorners = tuning(p, "preserveCorners", true);
    r.smoothDirections = tuning(p, "smoothDirections", false);
    r.improveContrastAmount = tuning(p, "improveContrastAmount", 0.25f);
    r.directionDespeckle = tuning(p, "directionDespeckle", true);
    r.smoothingAmount = tuning(p, "smoothingAmount", 0.5f);

    r.redBlueHack = tuning(p, "redBlueHack", int32_t(1));
    r.chromaScaleMethod = tuning(p, "chromaScaleMethod", int32_t(2));
    r.chromaScaleHard = tuning(p, "chromaScaleHard", false);
    r.chromaScaleDetailFactor = tuning(p, "chromaScaleDetailFactor", 0.75f);
    r.minimumSignalToNoiseRatio = tuning(p, "minimumSignalToNoiseRatio", 2.0f);
    r.maximumSignalToNoiseRatio = tuning(p, "maximumSignalToNoiseRatio", 8.0f);
    r.maximumDetailDifference = tuning(p, "maximumDetailDifference", 0.5f);

    fillEngineRecordOutput(*this, level, r);
    const uint32_t iso = isoSpeed();

    // Levels and noise by CFA position, as the parameter dictionary gives them.
    const std::vector<double> blacks = blackLevels();
    if (blacks.size() > 4) throwTelmoraException();
    for (size_t i = 0; i < blacks.size(); ++i) {
        r.blackLevels[i] = float(blacks[i]);
        if (!std::isfinite(r.blackLevels[i])) throwTelmoraException();
    }
    adjustChannelFactors(r.blackLevels);
    // The engine needs the dark noise of each channel; a camera without a dark-noise model cannot give it.
    requireCameraNoiseModels(*this, true);
    CNoiseModel* darkModel = blackNoiseModel();
    if (!darkModel) {
        std::printf("reconstructionRecordV3: the record of camera \"%s %s\" (%s) has no dark-noise model "
                    "(\"blackNoiseModel\"), which methods 4 and 5 on the processor engine need\n",
                    make().c_str(), model().c_str(), cameraKey().c_str());
        throwTelmoraException();
    }
    const std::vector<double> dark = darkModel->channelNoise(iso, exposureTime());
    if (dark.size() != 4) throwTelmoraException();
    for (size_t i = 0; i < 4; ++i) {
        r.darkNoise[i] = float(dark[i]);
        if (!std::isfinite(r.darkNoise[i])) throwTelmoraException();
    }
    signalNoiseModel()->signalNoiseModels(iso, r.signalNoiseModels, &r.individualQuadratics);

    bayerV3AdjustRecord(&r);
    return record;
}

std::shared_ptr<const reconstructionDataV3_s> CRawImage::keptRecordV3(bool faux, uint32_t level, bool keep) {
    keptRecordV3_s& kept = faux ? mKeptRecordV3Faux : mKeptRecordV3;
    if (keep) {
        std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
        if (kept.record && kept.level == level) return kept.record;
    }
    std::shared_ptr<const reconstructionDataV3_s> made = makeReconstructionRecordV3(level);
    if (!keep) return made;
    std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
    // A record kept meanwhile by another thread stands.
    if (!(kept.record && kept.level == level)) kept = {made, level};
    return kept.record;
}

std::shared_ptr<const reconstructionDataV3_s> CRawImage::reconstructionRecordV3(uint32_t level, bool keep) {
    return keptRecordV3(false, level, keep);
}

// Methods 4 and 5 on the processor engine; the others have no faux record.
std::shared_ptr<const reconstructionDataV3_s> CRawImage::reconstructionRecordV3Faux(uint32_t level, bool keep) {
    if (!isV4Faux()) throwTelmoraException();
    return keptRecordV3(true, level, keep);
}
