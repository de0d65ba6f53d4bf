// Noise of CRawImage: the representative noise level, the noise settings of the rendering properties, the
// CFA pattern index and the V4 reconstruction record that carries the noise model to the chain.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

#include "color/NoiseModels.h"
#include "rawimage/CRawImage.h"
#include "rawimage/CRawProperties.h"
#include "rawimage/EngineRecordFields.h"
#include "support/CCameraPlugin.h"

namespace {

constexpr uint32_t kHRGreenClipBits = 0x3F663FFFu;  // 0.899414

// 0..3 for the Bayer orders, 9..26 for the X-Trans layouts, -1 for any other code.
int32_t patternIndex(uint32_t pattern) {
    switch (pattern) {
        case 0x49494949: return 0;  // G B / R G
        case 0x61616161: return 1;  // G R / B G
        case 0x16161616: return 2;  // B G / G R
        case 0x94949494: return 3;  // R G / G B
        default: break;
    }
    if (pattern >= 0x81818180u && pattern < 0x81818180u + 18) return int32_t(9 + (pattern - 0x81818180u));
    return -1;
}

// The two green sites of the 2x2 cell (row by row); sites 1 and 2 when the cell has not exactly two.
void greenSites(uint32_t pattern, size_t& first, size_t& second) {
    size_t found[4], n = 0;
    for (size_t site = 0; site < 4; ++site) {
        const uint32_t shift = uint32_t(4 * (site >> 1) + 2 * (site & 1));
        if (((pattern >> shift) & 3) == 1) found[n++] = site;
    }
    first = n == 2 ? found[0] : 1;
    second = n == 2 ? found[1] : 2;
}

// The stages the rendering properties switch (the others stay off), the clip levels, the size and the
// output: camera colours scaled by the factors, so the matrix rows are the identity.
void fillRecordV4Stages(CRawImage& raw, uint32_t level, reconstructionDataV4_s& r) {
    CRawProperties* p = raw.rawProperties();
    r.despeckleBlackNoiseEnabled = p->bden();
    r.blackDespeckleNoiseFactor = 3.0f;
    r.greenSplitEnabled = true;
    r.greenSplitRed = float(p->gscrc());
    r.greenSplitGreen1 = float(p->gscgc());
    r.greenSplitBlue = float(p->gscbc());
    r.greenBayerSplit = int32_t(p->gbs());
    r.HREnabled = p->hren();
    r.HRGreenClip = std::bit_cast<float>(kHRGreenClipBits);
    r.SPEEnabled = raw.speEnabled();
    r.SPEDeadNoiseFactor = 6.0f;
    const geomSize_t full = raw.activeSizeAligned();
    r.fullWidth = int32_t(std::min<int64_t>(full.width, INT32_MAX));
    r.fullHeight = int32_t(std::min<int64_t>(full.height, INT32_MAX));
    r.chromaBlurHighFrequencyThreshold = 0.004f;
    r.highFrequencyNoiseFactor = 5.0f;
    r.noAntiAliasingFilter = !raw.antiAliasingFilterEnabled();
    r.chromaBlurRadius2 = float(raw.chromaBlurRadius2());
    r.chromaBlurEdgeThreshold2 = float(raw.chromaBlurEdgeThreshold2());
    r.cnrAmount = float(raw.colorNoiseReductionAmount());
    r.cnrBias = float(raw.cnrModelBias());
    r.adaptiveNormalizationNoiseFactor = 2.0f;
    r.minimumSignalToNoiseRatio = 2.0f;
    r.maximumSignalToNoiseRatio = 8.0f;
    const std::vector<double> maxima = raw.maxLevels();
    for (size_t i = 0; i < 3 && i < maxima.size(); ++i) r.clipLevels[i] = float(maxima[i]);
    float* rows[3] = {r.RVector, r.GVector, r.BVector};
    for (int i = 0; i < 3; ++i) rows[i][i] = 1.0f;
    r.gamma = float(raw.outputGamma(level));
    r.useGPUEnabled = false;

    // The settings the diagnostic dump shows beside the engine's own.
    r.pattern = raw.cfaPattern();
    r.CACorrectionEnabled = p->cacen();
    r.CACorrectionRedPower = r.CACorrectionBluePower = float(p->cacpo());
    r.CACorrectionRedScale = float(p->cacrs());
    r.CACorrectionBlueScale = float(p->cacbs());
    r.chromaBlurEnabled = raw.chromaBlurEnabled();
    r.chromaBlurRadius = float(p->cbrad());
    r.powerBlurNoiseFactor = float(p->pbnf());
    r.chromaBlurEdgeThreshold = float(raw.chromaBlurEdgeThreshold());
    fillEngineRecordLook(raw, r);
    r.ISO = int32_t(std::min<uint32_t>(raw.isoSpeed(), INT32_MAX));
}

std::vector<double> fourLevels(std::vector<double> levels) {
    levels.resize(4, 0.0);
    return levels;
}

}  // namespace

uint32_t CRawImage::cfaPatternIndex() {
    const int32_t index = patternIndex(cfaPattern());
    if (index < 0) throwTelmoraException();
    return uint32_t(index);
}

bool CRawImage::isV4Faux() {
    const int32_t version = methodVersion();
    if (version != 5 && version != 6) return false;
    if (rawProperties()->processAllV4()) return false;
    const int32_t index = patternIndex(cfaPattern());
    if (index >= 9 && index <= 26) return false;
    if (parser()->model() == "X10") return false;
    if (std::getenv("TELMORA_DONT_USE_V4FAUX")) return false;
    return noiseLevel() < 0.5;
}

// The record's "blackLevelSource"; without one the levels come from the file (0).
uint32_t CRawImage::effectiveBlackLevelSource() {
    uint32_t source = 0;
    return mCameraPlugin->blackLevelSource(source) ? source : 0;
}

bool CRawImage::hasNoiseCharacterization() {
    CRawProperties* p = rawProperties();
    if (!p->valueForKey("isoab") && !p->valueForKey("cnat")) return false;
    return noiseCharacterization() != nullptr;
}

double CRawImage::whiteLevelForRN() { return whiteLevel() * rawProperties()->whiteRN(); }

double CRawImage::noiseLevel(double* signalComponent, double* darkComponent) {
    if (isDNG() && isLinearRaw() && methodVersion() < 8) return 1.0;
    const std::vector<double> black = fourLevels(blackLevels());
    size_t g0 = 1, g1 = 2;
    greenSites(cfaPattern(), g0, g1);
    const double blackLevel = (black[g0] + black[g1]) / 2.0;
    const double range = whiteLevelForRN() - blackLevel;
    if (!(range > 0.0)) {
        if (signalComponent) *signalComponent = 0.0;
        if (darkComponent) *darkComponent = 0.0;
        return 0.0;
    }

    const uint32_t iso = isoSpeed();
    signalNoiseModel_s models[4]{};
    bool individualQuadratics = false;
    signalNoiseModel()->signalNoiseModels(iso, models, &individualQuadratics);
    const signalNoiseModel_s& m = models[g0];
    const double c = individualQuadratics ? double(m.c) : double(m.PRNU) * double(m.PRNU);
    auto signalVariance = [&](double s) { return double(m.a) + (double(m.b) + c * s) * s; };

    double dark = 0.0;
    if (CNoiseModel* model = blackNoiseModel()) {
        const std::vector<double> channels = model->channelNoise(iso, exposureTime());
        dark = channels.size() == 4 ? channels[g0] : model->noise(iso, exposureTime());
    }
    const double total = dark * dark + signalVariance(blackLevel + 0.15 * range);
    if (signalComponent) *signalComponent = std::sqrt(std::max(0.0, signalVariance(blackLevel + 0.18 * range))) / range;
    if (darkComponent) *darkComponent = dark / range;
    return 100.0 * std::sqrt(std::max(0.0, total)) / range;
}

double CRawImage::exposureAdjustedNoiseLevel() { return noiseLevel() * std::exp2(dngBaselineExposure()); }

// Percent noise over ISO: the first polynomial for kind 0, the second otherwise.
double CRawImage::measuredNoiseLevel() {
    CRawProperties* p = rawProperties();
    const double x = isoSpeed();
    if (p->neknd() == 0) return p->nek1() + (p->nek2() + p->nek3() * x) * x;
    return p->nek4() + (p->nek5() + p->nek6() * x) * x;
}

// Where the measured noise lies between the transition's two ends, 0 to 1.
double CRawImage::noiseEstimate() {
    CRawProperties* p = rawProperties();
    const double lo = p->notmn(), hi = p->notmx();
    if (!(hi > lo)) return measuredNoiseLevel() >= hi ? 1.0 : 0.0;
    return std::clamp((measuredNoiseLevel() - lo) / (hi - lo), 0.0, 1.0);
}

bool CRawImage::speEnabled() { return rawProperties()->speen(); }
double CRawImage::speThreshold() { return rawProperties()->speth(); }

bool CRawImage::isFujiRawImage() { return false; }

std::shared_ptr<const reconstructionDataV4_s> CRawImage::reconstructionRecordV4(uint32_t level, bool keep) {
    if (keep) {
        std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
        if (mKeptRecordV4 && mKeptRecordV4Level == level) return mKeptRecordV4;
    }
    auto record = std::make_shared<reconstructionDataV4_s>();
    *record = reconstructionDataV4_s{};
    record->bitmapType = patternIndex(cfaPattern());

    const CMatrix levels = colorMatrixForWhiteBalance();
    for (uint32_t i = 0; i < 3; ++i) {
        const double l = levels[i][0];
        record->factors[i] = l > 0.0 ? float(65535.0 / l) : 1.0f;
    }
    record->xScale = float(xScale());
    record->yScale = float(yScale());
    fillRecordV4Stages(*this, level, *record);
    // Above level 0 the filter chain converts the colours from the camera's values times the level factor,
    // as it does for the other engines: the output weights undo the gains' white balance.
    if (methodVersion() >= 2 && level > 0) {
        const double k = kalvoFactor(level);
        float* rows[3] = {record->RVector, record->GVector, record->BVector};
        for (uint32_t i = 0; i < 3; ++i) rows[i][i] = float(k / double(record->factors[i]));
    }

    const std::vector<double> black = blackLevels();
    float blacks[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < 4 && i < black.size(); ++i) blacks[i] = float(black[i]);
    adjustChannelFactors(blacks);
    std::copy(blacks, blacks + 4, record->blackLevels);

    const uint32_t iso = isoSpeed();
    if (CNoiseModel* model = blackNoiseModel()) {
        const std::vector<double> dark = model->channelNoise(iso, exposureTime());
        for (size_t i = 0; i < 4 && i < dark.size(); ++i) record->darkNoise[i] = float(dark[i]);
    }
    bool individualQuadratics = false;
    signalNoiseModel()->signalNoiseModels(iso, record->signalNoiseModels, &individualQuadratics);
    record->individualQuadratics = individualQuadratics;

    if (!keep) return record;
    std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
    // A record kept meanwhile by another thread stands.
    if (mKeptRecordV4 && mKeptRecordV4Level == level) return mKeptRecordV4;
    mKeptRecordV4 = record;
    mKeptRecordV4Level = level;
    return record;
}

std::shared_ptr<const reconstructionDataV4_s> CRawImage::keepRecordV4WithUnitScales(uint32_t level) {
    std::shared_ptr<const reconstructionDataV4_s> kept = reconstructionRecordV4(level, true);
    if (kept->xScale == 1.0f && kept->yScale == 1.0f) return kept;
    auto unit = std::make_shared<reconstructionDataV4_s>(*kept);
    unit->xScale = 1.0f;
    unit->yScale = 1.0f;
    std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
    if (mKeptRecordV4 == kept) mKeptRecordV4 = unit;
    return unit;
}

noiseReductionParams_s CRawImage::noiseReductionParamsV4(const reconstructionDataV4_s& record, uint32_t) {
    noiseReductionParams_s s{};
    s.bitmapType = record.bitmapType;
    const double luminance = luminanceNoiseReductionAmount(), color = colorNoiseReductionAmount();
    const double sharpness = noiseReductionSharpnessAmount(), contrast = noiseReductionContrastAmount();
    const double detail = noiseReductionDetailAmount();
    s.luminanceNoiseReductionEnabled = luminance > 0 || contrast > 0 || detail > 0;
    s.colorNoiseReductionEnabled = color != 0;
    s.luminanceNoiseReductionAmount = float(luminance);
    s.smoothVectorFields = true;
    s.vectorSmoothingFlag = true;
    s.vectorSmoothingWidth = 0.368f;
    s.vectorSmoothingLimit = 0.1f;
    const float n = float(noiseLevel());
    setLuminanceRampsForNoiseLevel(&s, n);
    s.noiseReductionContrastAmount = float(contrast);
    s.noiseReductionSharpnessEnabled = sharpness != 0;
    s.noiseReductionSharpnessAmount = float(sharpness);
    s.noiseReductionDetailAmount = float(detail);
    // Luminance of the white-balanced colour: the engine hands a raw white over as 65535 times the channel's
    // output weight, so a white's luminance is 65535 and no neutral below it clips.
    static constexpr double kLuma[3] = {0.2126, 0.7152, 0.0722};
    const float* rows[3] = {record.RVector, record.GVector, record.BVector};
    for (size_t i = 0; i < 3; ++i) {
        const double white = double(rows[i][i]);
        s.luminanceWeights[i] = white > 0.0 && std::isfinite(white) ? float(kLuma[i] / white) : 0.0f;
    }
    s.useGPUEnabled = false;
    s.noiseLevel = n;
    s.colorNoiseReductionAmount = float(color);
    s.cnrModelRadius = float(cnrModelRadius());
    s.cnrModelNoiseFactor = float(cnrModelNoiseFactor());
    s.cnrModelBias = float(cnrModelBias());
    setStandardChromaPasses(&s);
    return s;
}

std::shared_ptr<const reconstructionRecordV4_s> CRawImage::reconstructionRecordV4WithNoiseReduction(uint32_t level,
                                                                                                     bool keep) {
    const std::shared_ptr<const reconstructionDataV4_s> data = reconstructionRecordV4(level, keep);
    if (!data) return nullptr;
    auto record = std::make_shared<reconstructionRecordV4_s>();
    record->data = *data;
    record->noiseReduction = noiseReductionParamsV4(*data, level);
    return record;
}
