// Levels and colour of CRawImage: what the base answers from its parser. Camera classes and the DNG raw
// images replace single answers.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "color/CCameraProfile.h"
#include "color/NoiseModels.h"
#include "rawimage/CClientOverrides.h"
#include "rawimage/CRawProperties.h"
#include "rawimage/CRawImage.h"
#include "support/CCameraPlugin.h"
#include "unpack/DarkSamples.h"

namespace {

bool measuresBlackLevels(uint32_t source) { return source >= 1 && source <= 9; }

// r within the samples of data (empty when they do not meet).
geomRect_t clippedTo(const CSensorData& data, const geomRect_t& r) {
    const int64_t x0 = std::max<int64_t>(r.origin.x, 0), y0 = std::max<int64_t>(r.origin.y, 0);
    const int64_t x1 = std::min<int64_t>(int64_t(r.origin.x) + std::max(r.size.width, 0), data.width());
    const int64_t y1 = std::min<int64_t>(int64_t(r.origin.y) + std::max(r.size.height, 0), data.height());
    if (x1 <= x0 || y1 <= y0) return makeGeomRect(0, 0, 0, 0);
    return makeGeomRect(int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0));
}

// The margins a source names: the rows above and below the active area over its columns, the columns
// left and right of it over its rows. Empty margins are left out.
std::vector<geomRect_t> marginRects(const CSensorData& data, const geomRect_t& activeRect, uint32_t source) {
    const geomRect_t a = clippedTo(data, activeRect);
    const int32_t w = int32_t(data.width()), h = int32_t(data.height());
    const int32_t right = a.origin.x + a.size.width, bottom = a.origin.y + a.size.height;
    const geomRect_t top = makeGeomRect(a.origin.x, 0, a.size.width, a.origin.y);
    const geomRect_t below = makeGeomRect(a.origin.x, bottom, a.size.width, h - bottom);
    const geomRect_t left = makeGeomRect(0, a.origin.y, a.origin.x, a.size.height);
    const geomRect_t leftButFirst = makeGeomRect(1, a.origin.y, a.origin.x - 1, a.size.height);
    const geomRect_t beside = makeGeomRect(right, a.origin.y, w - right, a.size.height);
    std::vector<geomRect_t> rects;
    switch (source) {
        case 1: rects = {top}; break;
        case 2: rects = {below}; break;
        case 3: rects = {left}; break;
        case 4: rects = {leftButFirst}; break;
        case 5: rects = {beside}; break;
        case 6: rects = {top, below}; break;
        case 7: rects = {left, beside}; break;
        case 8: rects = {top, below, left, beside}; break;
        default: break;
    }
    std::erase_if(rects, [](const geomRect_t& r) { return r.size.width <= 0 || r.size.height <= 0; });
    return rects;
}

// Keeps the statistics per phase (every phase must have samples) or one level for all phases.
bool keepMeasured(const darkSampleStatistics_s& s, bool perPhase, std::vector<double>& levels,
                  std::vector<double>& noise) {
    if (perPhase) {
        if (std::any_of(s.count.begin(), s.count.end(), [](uint64_t n) { return n == 0; })) return false;
        levels.assign(s.level.begin(), s.level.end());
        noise.assign(s.noise.begin(), s.noise.end());
        return true;
    }
    if (s.pooledCount == 0) return false;
    levels.assign(4, s.pooledLevel);
    noise.assign(4, s.pooledNoise);
    return true;
}

}  // namespace

double CRawImage::whiteLevel() {
    std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
    if (mCachedWhiteLevel < 0.0) mCachedWhiteLevel = double(parser()->whiteLevel());
    return mCachedWhiteLevel;
}

std::vector<double> CRawImage::maxLevels() { return std::vector<double>(4, whiteLevel()); }

uint16_t CRawImage::signalRange() {
    const std::vector<double> black = blackLevels();
    if (black.size() != 4) return 65535;
    const double range = whiteLevel() - *std::max_element(black.begin(), black.end());
    return static_cast<uint16_t>(std::clamp(range, 0.0, 65535.0));
}

// No white-level measurement in the base: the level comes from the file.
uint32_t CRawImage::effectiveWhiteLevelSource() { return 0; }

uint32_t CRawImage::effectiveSensorMaximum() { return sensorMaximum(); }

// The file's levels as the parser reads them; the rendering property "black" when the record says
// "blackReplace" or the file gives none. The black-level offsets are added to either.
std::vector<double> CRawImage::blackLevels() {
    if (blackLevelsMeasured()) {
        std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
        return mMeasuredBlackLevels;
    }
    std::vector<double> levels = parser()->blackLevels(false);
    const bool none = std::all_of(levels.begin(), levels.end(), [](double v) { return v == 0.0; });
    CRawProperties* properties = rawProperties();
    if (none || properties->blackReplace()) {
        const std::vector<uint16_t> black = properties->black();
        levels.assign(black.begin(), black.end());
    }
    const std::vector<double> offsets = blackLevelOffset();
    for (size_t i = 0; i < levels.size() && i < offsets.size(); ++i) levels[i] += offsets[i];
    return levels;
}

bool CRawImage::prepareBlackLevels() {
    std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
    if (mBlackLevelsPrepared) return true;
    mBlackLevelsPrepared = true;
    const uint32_t source = effectiveBlackLevelSource();
    if (!measuresBlackLevels(source)) return true;
    const geomRect_t sampleArea = source == 9 ? v2BlackSampleArea() : makeGeomRect(0, 0, 0, 0);
    // Without a sample area there is nothing to decode for.
    const bool nothingToMeasure = source == 9 && (sampleArea.size.width <= 0 || sampleArea.size.height <= 0);
    if (mUnpackState == 0 && !nothingToMeasure) unpack();
    // Padded samples have their margins mirrored over: only the samples as decoded are measured.
    std::shared_ptr<CSensorData> data = mUnpackState == 1 && mUnpacker ? mUnpacker->unpaddedSensorData() : nullptr;
    bool measured = false;
    if (data && data->samplesPerPixel() == 1 && !nothingToMeasure) {
        if (source == 9) {
            const geomRect_t area = clippedTo(*data, sampleArea);
            measured = area.size.width > 0 && measureBlackLevelInSampleArea(*data, {area});
        } else {
            measured = measureBlackLevelsFromMargins(*data, source);
        }
    }
    if (!measured)
        std::fprintf(stderr, "Black levels of source %u not measured (no dark samples); the file's levels stay\n",
                     source);
    return true;
}

bool CRawImage::blackLevelsMeasured() {
    if (!measuresBlackLevels(effectiveBlackLevelSource())) return false;
    std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
    if (!mBlackLevelsPrepared) {
        try {
            prepareBlackLevels();
        } catch (CTelmoraException* e) {
            // Samples that do not decode give nothing to measure.
            delete e;
        }
    }
    return mMeasuredBlackLevels.size() == 4;
}

bool CRawImage::measureBlackLevelsFromMargins(const CSensorData& data, uint32_t source) {
    const std::vector<geomRect_t> rects = marginRects(data, effectiveActiveRect(), source);
    if (rects.empty()) return false;
    if (measureBlackLevelsPerPhase(data, rects)) return true;
    const geomRect_t a = effectiveActiveRect();
    return keepMeasured(measureDarkSamples(data, rects, a.origin.x, a.origin.y), false, mMeasuredBlackLevels,
                        mMeasuredBlackNoiseLevels);
}

bool CRawImage::measureBlackLevelsPerPhase(const CSensorData& data, const std::vector<geomRect_t>& rects) {
    const geomRect_t a = effectiveActiveRect();
    return keepMeasured(measureDarkSamples(data, rects, a.origin.x, a.origin.y), true, mMeasuredBlackLevels,
                        mMeasuredBlackNoiseLevels);
}

bool CRawImage::measureBlackLevelInSampleArea(const CSensorData& data, const std::vector<geomRect_t>& rects) {
    const geomRect_t a = effectiveActiveRect();
    return keepMeasured(measureDarkSamples(data, rects, a.origin.x, a.origin.y), false, mMeasuredBlackLevels,
                        mMeasuredBlackNoiseLevels);
}

geomRect_t CRawImage::v2BlackSampleArea() {
    std::array<int32_t, 4> r{};
    if (!mCameraPlugin->v2BlackSampleArea(r)) return makeGeomRect(0, 0, 0, 0);
    return makeGeomRect(r[0], r[1], r[2], r[3]);
}

std::vector<double> CRawImage::measuredBlackNoise() {
    if (!blackLevelsMeasured()) return {};
    std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
    return mMeasuredBlackNoiseLevels;
}

namespace {

// The record's matrices for illuminants A and D65 as a profile, conditioned with the analog balance;
// false when they do not fit the camera's channels.
bool recordProfile(CRawImage& raw, const std::vector<double>& analogBalance, CCameraProfile& profile) {
    const CMatrix warm = raw.rawProperties()->m1(), cool = raw.rawProperties()->m2();
    const uint32_t channels = raw.channelCount();
    if (warm.rows() != channels || warm.cols() != 3 || cool.rows() != channels || cool.cols() != 3) return false;
    profile.calibrationIlluminant1 = 17;
    profile.calibrationIlluminant2 = 21;
    profile.colorMatrix1 = warm;
    profile.colorMatrix2 = cool;
    conditionCameraProfile(profile, analogBalance);
    return true;
}

}  // namespace

CCameraProfile CRawImage::cameraProfile() {
    CCameraProfile profile;
    parser()->colorCalibration(profile);
    if (profile.colorMatrix1.isPresent() || profile.colorMatrix2.isPresent()) return profile;
    // From method 2 on, a maker file without a profile of its own converts through its record's matrices
    // for illuminants A and D65, as the oldest methods do. Samples stored balanced and the Super CCD
    // layouts (their own scaled matrices) keep their paths.
    if (isDNG() || isFujiRawImage() || methodVersion() < 2 || premulIsAnalogBalance()) return profile;
    recordProfile(*this, {}, profile);
    return profile;
}

CCameraProfile CRawImage::renderFilterProfile() {
    CCameraProfile profile = cameraProfile();
    if (profile.colorMatrix1.isPresent() || profile.colorMatrix2.isPresent()) return profile;
    if (isDNG() || isFujiRawImage() || methodVersion() < 2 || !premulIsAnalogBalance()) return profile;
    // The engines hand the filters the stored samples, whose neutral under the as-shot white is (1, 1, 1):
    // the camera's balance is the profile's analog balance.
    const std::vector<double> balance = whiteBalanceMultipliers();
    if (balance.size() != channelCount() ||
        !std::all_of(balance.begin(), balance.end(), [](double v) { return std::isfinite(v) && v > 0; }))
        return profile;
    CCameraProfile made;
    return recordProfile(*this, balance, made) ? made : profile;
}

std::vector<double> CRawImage::asShotNeutral() {
    std::vector<double> neutral;
    if (clientOverrides()->neutral(neutral)) return neutral;
    neutral = rawProperties()->premul();
    if (!neutral.empty()) return neutral;
    neutral = parser()->asShotNeutral();
    if (!neutral.empty()) return neutral;
    // The camera's as-shot multipliers as a neutral: relative to green for three channels, to the smallest
    // multiplier for four. One value per camera channel, also without as-shot levels.
    const size_t channels = channelCount() == 4 ? 4 : 3;
    const std::vector<double> m = asShotWhiteBalance();
    const bool usable =
        m.size() == channels && std::all_of(m.begin(), m.end(), [](double v) { return std::isfinite(v) && v > 0; });
    if (usable && channels == 3) return {m[1] / m[0], 1.0, m[1] / m[2]};
    if (usable) {
        const double least = *std::min_element(m.begin(), m.end());
        return {least / m[0], least / m[1], least / m[2], least / m[3]};
    }
    return std::vector<double>(channels, 1.0);
}

double CRawImage::dngBaselineExposure() { return parser()->baselineExposure(); }

CNoiseModel* CRawImage::blackNoiseModel() { return nullptr; }

CNoiseModel* CRawImage::noiseModel() {
    if (CNoiseModel* model = blackNoiseModel()) return model;
    return CNoiseModel::create();
}

CSignalNoiseModel* CRawImage::signalNoiseModel() { return CSignalNoiseModel::create(nullptr); }

double CRawImage::shadowBoostDb() { return isDngMethod() ? 5.0 : rawProperties()->shdb(); }
CMatrix CRawImage::cameraColorMatrix() { return rawProperties()->mc(); }
bool CRawImage::premulIsAnalogBalance() { return rawProperties()->ab(); }
