// Levels and colour of CRawImage: what the base answers from its parser. Camera classes and the DNG raw
// images replace single answers.

#include <algorithm>
#include <cmath>

#include "rawimage/CClientOverrides.h"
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

uint32_t CRawImage::effectiveSensorMaximum() {
    return static_cast<uint32_t>(std::clamp(std::round(whiteLevel()), 0.0, 65535.0));
}

std::vector<double> CRawImage::blackLevels() { return parser()->blackLevels(false); }

// The base measures nothing: the levels are those of the file.
bool CRawImage::prepareBlackLevels() {
    std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
    mBlackLevelsPrepared = true;
    return false;
}

CCameraProfile CRawImage::cameraProfile() {
    CCameraProfile profile;
    parser()->colorCalibration(profile);
    return profile;
}

std::vector<double> CRawImage::asShotNeutral() {
    std::vector<double> neutral;
    if (clientOverrides()->neutral(neutral)) return neutral;
    neutral = parser()->asShotNeutral();
    if (!neutral.empty()) return neutral;
    return {1.0, 1.0, 1.0};
}

double CRawImage::dngBaselineExposure() { return parser()->baselineExposure(); }
