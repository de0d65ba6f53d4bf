// Levels and colour of CRawImage: what the base answers from its parser. Camera classes and the DNG raw
// images replace single answers.

#include <algorithm>
#include <cmath>

#include "color/CCameraProfile.h"
#include "color/NoiseModels.h"
#include "rawimage/CClientOverrides.h"
#include "rawimage/CRawProperties.h"
#include "rawimage/CRawImage.h"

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

// The base measures nothing: the levels are those of the file.
bool CRawImage::prepareBlackLevels() {
    std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
    mBlackLevelsPrepared = true;
    return false;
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
