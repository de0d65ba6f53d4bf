#pragma once
// Plain C++ forms of the X-Trans programs FujiXTransGeneral and FujiXTransReconstruction, for comparing
// the device's results and for timing them. Planes are w x h samples of the padded sub-tile (pattern as
// kXTransSubTileColours, w and h at least 6); RGB planes are interleaved.

#include <cstdint>
#include <vector>

namespace xtransref {

using plane = std::vector<uint16_t>;

plane blackSubtractAndPremultiply(const plane& in, int w, int h, const int32_t black[36], const int32_t gain[36]);
plane stuckPixelElimination(const plane& in, int w, int h, int32_t hot, int32_t dead, int32_t noticeability);
plane greenDespeckle(const plane& in, int w, int h, int32_t noise);
// maxima: red, green, blue.
plane highlightRecovery(const plane& in, int w, int h, const int32_t maxima[3], int32_t maxValue);
void redBluePlanar(const plane& in, int w, int h, plane* red, plane* blue);
plane chromaticAberration(const plane& in, const plane& red, const plane& blue, int w, int h, int32_t row,
                          int32_t col, int32_t centreX, int32_t centreY, int32_t points, float inverseDistance,
                          const float lateral[16], const float redTable[16], const float blueTable[16]);

plane directions(const plane& in, int w, int h, float noiseFactor, int32_t blackBlue, int32_t blackGreen,
                 int32_t blackRed, int32_t redGain, int32_t blueGain, int32_t highFrequency);
plane miniGreen(const plane& in, int w, int h);
plane gradient(const plane& miniGreen, int w, int h);
plane greenReconstruction(const plane& mosaic, const plane& directions, const plane& gradient, int w, int h);
plane greenRange(const plane& green, int w, int h);
plane postGreenDirections(const plane& green, int w, int h);
plane directionProcessing(const plane& directions, int w, int h);
plane greenSmoothing(const plane& green, const plane& range, const plane& directions, int w, int h, int32_t threshold,
                     int32_t sharpening, int32_t adjuster);
plane redBlueReconstruction(const plane& mosaic, const plane& green, int w, int h, int32_t defringe,
                            const int32_t weights[3], int32_t rangeLimit);
plane defringe(const plane& rgb, const plane& range, int w, int h, int32_t threshold, const int32_t weights[3]);

}  // namespace xtransref
