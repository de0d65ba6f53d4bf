// The records of the half-size engine and of the method-0 engine, from the raw image's levels, colour and
// rendering properties; the oldest methods' camera matrices and output gamma.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "color/COutputToneResponseCurve.h"
#include "rawimage/CClientOverrides.h"
#include "rawimage/CRawImage.h"
#include "rawimage/CRawProperties.h"

namespace {

constexpr uint32_t kRGGB = 0x94949494u;

bool isBayerCode(uint32_t p) { return p == 0x94949494u || p == 0x49494949u || p == 0x61616161u || p == 0x16161616u; }

uint16_t roundedLevel(double v) {
    if (!std::isfinite(v) || v < 1.0) return 0;
    return uint16_t(std::min(std::round(v), 65535.0));
}

// Four per-site values (missing ones 0).
std::vector<double> fourValues(std::vector<double> v) {
    v.resize(4, 0.0);
    return v;
}

// The colour (0 red, 1 green, 2 blue) of site k of the 2x2 cell, in raster order.
int siteColour(uint32_t pattern, int k) { return int((pattern >> (4 * (k >> 1) + 2 * (k & 1))) & 3); }

// Per colour from the per-site levels of a Bayer code (green the rounded mean of its two sites); the
// first three values otherwise.
void colourBlacks(uint32_t pattern, const std::vector<double>& levels, float out[3]) {
    const std::vector<double> blacks = fourValues(levels);
    if (isBayerCode(pattern)) {
        double green = 0;
        for (int k = 0; k < 4; ++k) {
            const int colour = siteColour(pattern, k);
            if (colour == 1) green += blacks[size_t(k)] / 2;
            else out[colour] = float(blacks[size_t(k)]);
        }
        out[1] = float(std::round(green));
    } else {
        for (int i = 0; i < 3; ++i) out[i] = float(blacks[size_t(i)]);
    }
}

// The 3 x 5 processing matrix of a level; entries the matrix does not have are 0.
void copyMatrix(const CMatrix& m, uint32_t columns, float* out, uint32_t stride) {
    if (m.rows() < 3 || m.cols() < 3) throwTelmoraException();
    for (uint32_t r = 0; r < 3; ++r)
        for (uint32_t c = 0; c < columns; ++c) out[r * stride + c] = c < m.cols() ? float(m[r][c]) : 0.0f;
}

// The half-size hue pull of an amount of the hue-magnet range: 1/1024 steps, off below 0.001.
int16_t hueStep(double amount) { return int16_t(std::lround(std::clamp(amount, -0.2, 0.2) * 1024.0)); }

// The record a raw image keeps for one level: the kept one, or a new one from build (kept when asked).
template <typename R, typename Build>
std::shared_ptr<const R> keptRecord(std::recursive_mutex& mutex, std::shared_ptr<const R>& kept, uint32_t& keptLevel,
                                    uint32_t level, bool keep, Build build) {
    if (keep) {
        std::lock_guard<std::recursive_mutex> guard(mutex);
        if (kept && keptLevel == level) return kept;
    }
    auto record = std::make_shared<R>();
    std::memset(record.get(), 0, sizeof(R));
    build(*record);
    if (!keep) return record;
    std::lock_guard<std::recursive_mutex> guard(mutex);
    if (!(kept && keptLevel == level)) {
        kept = record;
        keptLevel = level;
    }
    return kept;
}

// The fields the method-0 and method-1 records share: pattern, colour, tone, scales and clip levels.
template <typename R>
void fillColourFields(CRawImage& raw, uint32_t level, R& r) {
    r.pattern = raw.cfaPattern() != 0 ? raw.cfaPattern() : kRGGB;
    const std::vector<double> factors = raw.cameraToRGBMatrix();
    if (factors.size() < 3) throwTelmoraException();
    for (int i = 0; i < 3; ++i) r.factors[i] = float(factors[size_t(i)]);
    copyMatrix(raw.processingColorMatrix(level), 3, &r.colorMatrix[0][0], 4);
    colourBlacks(r.pattern, raw.blackLevels(), r.blacks);
    r.boostEnabled = raw.boostEnabled(level);
    r.otrc = raw.outputToneCurve(level, false)->otrc();
    r.gamma = float(raw.outputGamma(level));
    r.xScale = float(raw.xScale());
    r.yScale = float(raw.yScale());
    const std::vector<double> maxima = raw.maxLevels();
    if (maxima.size() < 3) throwTelmoraException();
    for (int i = 0; i < 3; ++i) r.clipLevels[i] = float(maxima[size_t(i)]);
}

}  // namespace

double CRawImage::outputGamma(uint32_t level) { return level == 0 ? 2.2 : 1.0; }

std::vector<double> CRawImage::whiteBalanceMultipliers() {
    std::vector<double> neutral = asShotNeutral();
    std::vector<double> given;
    if (clientOverrides()->neutral(given) || !rawProperties()->premul().empty()) return neutral;
    for (double& v : neutral) v = v > 0 && std::isfinite(v) ? 1.0 / v : 1.0;
    return neutral;
}

CMatrix CRawImage::colorCalibrationValue92() { return rawProperties()->m1(); }
CMatrix CRawImage::colorCalibrationValue93() { return rawProperties()->m2(); }

std::shared_ptr<const legacyParameterRecord_s> CRawImage::legacyParameterRecord(uint32_t level, bool keep) {
    const bool keepable = keep && level < 5;
    if (keepable) {
        std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
        if (mKeptLegacyRecords[level]) return mKeptLegacyRecords[level];
    }
    auto record = std::make_shared<legacyParameterRecord_s>();
    legacyParameterRecord_s& r = *record;
    std::memset(&r, 0, sizeof r);
    r.pattern = cfaPattern();
    const std::vector<double> blacks = fourValues(blackLevels());
    for (int i = 0; i < 4; ++i) r.blacks[i] = roundedLevel(blacks[i]);
    const std::vector<double> maxima = maxLevels();
    if (maxima.size() < 3) throwTelmoraException();
    for (size_t i = 0; i < 3; ++i) r.maxs[i] = roundedLevel(maxima[i]);
    // A fourth channel's white: its own when there is one, else green's.
    r.maxs[3] = maxima.size() > 3 ? roundedLevel(maxima[3]) : r.maxs[1];
    std::vector<double> factors = cameraToRGBMatrix();
    if (factors.size() < 3) throwTelmoraException();
    // From method 2 on the gains are scaled for the newer engines (the largest 32767); the half-size
    // engine takes multipliers, the least amplified channel at 1.
    if (methodVersion() >= 2) {
        const double smallest = std::min({factors[0], factors[1], factors[2]});
        if (!(smallest > 0.0)) throwTelmoraException();
        for (double& f : factors) f /= smallest;
    }
    for (int i = 0; i < 3; ++i) r.factors[i] = float(factors[size_t(i)]);
    r.factors[3] = factors.size() > 3 ? float(factors[3]) : 1.0f;
    copyMatrix(processingColorMatrix(level), 5, &r.matrix[0][0], 5);
    r.otrc = outputToneCurve(level, false)->otrc();
    r.gamma = float(outputGamma(level));
    // Highlights: the rendering property of the highlight kind (0 to 2, the method number by default).
    r.hrkind = int32_t(rawProperties()->hrknd());
    r.fujiHigh = 0.0f;
    // Gamut: mapped only where the output space is reached (level 0), as the Super CCD family does.
    const int32_t version = methodVersion();
    r.gmkind = level == 0 ? (version >= 7 ? 2 : version >= 2 ? 1 : 0) : 0;
    r.hueMagMR_halfSize = hueStep(hueMagMR());
    r.hueMagRY_halfSize = hueStep(hueMagRY());
    r.hueMagYG_halfSize = hueStep(hueMagYG());
    r.hueMagMR_halfSize_enabled = std::fabs(hueMagMR()) >= 0.001 ? 1 : 0;
    if (!keepable) return record;
    std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
    if (!mKeptLegacyRecords[level]) mKeptLegacyRecords[level] = record;
    return mKeptLegacyRecords[level];
}

std::shared_ptr<const reconstructionDataV0_s> CRawImage::reconstructionRecordV0(uint32_t level, bool keep) {
    return keptRecord(mSensorMutex, mKeptRecordV0, mKeptRecordV0Level, level, keep, [&](reconstructionDataV0_s& r) {
        CRawProperties* p = rawProperties();
        fillColourFields(*this, level, r);
        r.HREnabled = p->hren();
        r.SPEEnabled = speEnabled();
        r.SPENoiseFactor = float(speThreshold());
        r.NREnabled = 0;
        r.NRRadius = float(p->nrrad());
        r.NRNoiseFactor = float(p->nrslo());
        r.sharpenEdgesEnabled = sharpenEnabled();
        r.sharpenRadius = float(p->esrad());
        r.sharpenIntensity = float(sharpenIntensity());
        r.sharpenEdgeIntensity = std::pow(10.0f, float(sharpenEdgeIntensity()));
        r.sharpenThreshold = float(p->eseth());
        r.chromaBlurEnabled = chromaBlurEnabled();
        r.chromaBlurRadius = float(chromaBlurRadius());
        r.gradientFactor = std::pow(10.0f, float(p->gresc()));
        r.redCorrectionGain = float(p->scal1());
        r.blueCorrectionGain = float(p->scal2());
    });
}

std::shared_ptr<const reconstructionDataV1_s> CRawImage::reconstructionRecordV1(uint32_t level, bool keep) {
    return keptRecord(mSensorMutex, mKeptRecordV1, mKeptRecordV1Level, level, keep, [&](reconstructionDataV1_s& r) {
        CRawProperties* p = rawProperties();
        fillColourFields(*this, level, r);
        // The kinds are those of method 1 and later; method 0 through this engine keeps the oldest ones.
        const uint32_t kind = methodVersion() != 0 ? 1 : 0;
        r.HREnabled = p->hren();
        r.HRMode = kind;
        r.mosaicSmoothingEnabled = 0;
        r.mosaicSmoothingAmount = 0.0f;
        r.SPEEnabled = speEnabled();
        r.SPENoiseFactor = float(speThreshold());
        r.NREnabled = p->nren();
        r.NRMode = kind;
        r.NRRadius = float(p->nrrad());
        r.NRNoiseFactor = float(p->nrslo());
        r.directionVoteEnabled = 1;
        r.directionVoteMode = kind;
        r.sharpenEdgesEnabled = sharpenEnabled();
        r.sharpenRadius = float(p->esrad());
        r.sharpenIntensity = float(sharpenIntensity());
        r.sharpenEdgeIntensity = std::pow(10.0f, float(sharpenEdgeIntensity()));
        r.sharpenThreshold = float(p->eseth());
        r.sharpenEdgeMaskSoftness = float(p->esmsf());
        r.chromaBlurEnabled = chromaBlurEnabled();
        r.chromaBlurOutputMode = kind;
        r.chromaBlurRadius = float(chromaBlurRadius());
        r.chromaBlurNoiseFactor = float(p->cbnf());
        r.gradientFactor = std::pow(10.0f, float(p->gresc()));
        r.redCorrectionGain = float(p->scal1());
        r.blueCorrectionGain = float(p->scal2());
        r.boostKind = boostKind();
        r.boostTransitionPoint = float(p->btpnt());
        r.boostTransitionWidth = float(p->btwid());
        r.boostLightnessAmount = float(boostLightnessAmount());
        r.boostAmount = float(boostAmount());
        r.shadowDesaturatePoint = float(p->sdpnt());
        r.shadowDesaturateWidth = float(p->sdwid());
        r.shadowDesaturateAmount = float(shadowDesaturateAmount());
    });
}
