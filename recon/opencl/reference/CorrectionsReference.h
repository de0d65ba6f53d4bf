#pragma once
// Plain C++ forms of the Bayer correction kernels, for comparing the device's results. Planes are w x h
// samples of 16 bits, rows w apart, with red at (0, 0): position p = 2 (y mod 2) + (x mod 2) is 0 red,
// 1 the green of the red rows, 2 the green of the blue rows, 3 blue.

#include <cstdint>

struct despeckleThresholds_s {
    int32_t high, black, twiceDark, recip, low;
};

// Black despeckle of one photosite at (x, y).
uint16_t referenceDespecklePixel(const uint16_t* in, int32_t w, int32_t h, int32_t x, int32_t y,
                                 const despeckleThresholds_s& t);
// Black subtraction and gain of one value (gain in Q12).
uint16_t referenceSubtractPremulValue(uint16_t v, int32_t black, int32_t gain);

void referenceBlackDespeckle(const uint16_t* in, uint16_t* out, int32_t w, int32_t h,
                             const despeckleThresholds_s& t);
// black and gain by position.
void referenceBlackSubtractAndPremultiply(const uint16_t* in, uint16_t* out, int32_t w, int32_t h,
                                          const int32_t black[4], const int32_t gain[4]);
void referenceBlackDespeckleSubtractPremul(const uint16_t* in, uint16_t* out, int32_t w, int32_t h,
                                           const despeckleThresholds_s& t, const int32_t black[4],
                                           const int32_t gain[4]);

// clip, split (Q14) by position, splitAmount the equalisation limit in 16.16.
void referenceGreenSplit(const uint16_t* in, uint16_t* out, int32_t w, int32_t h, const int32_t clip[4],
                         const int32_t split[4], int32_t splitAmount);

// noiseWidth[p]: the perceptual noise table (65536 entries) of position p's colour; factors in Q12.
void referenceStuckPixelElimination(const uint16_t* in, uint16_t* out, int32_t w, int32_t h,
                                    const uint16_t* const noiseWidth[4], int32_t hotNoiseFactor,
                                    int32_t deadNoiseFactor, int32_t deadNoticeability);

struct generalDespeckleArgs_s {
    int32_t noiseFactor, signalToNoiseThreshold, doEarlyOut, earlyOutFactor;  // factors in Q12
    int32_t doRed, doGreen, doBlue, taperMethod, closeThreshold;
};
// method 0 "despeckle", 1 "despeckle2"; perceptual is table 6 (linear level to square-root level).
void referenceGeneralDespeckle(const uint16_t* in, uint16_t* out, int32_t w, int32_t h,
                               const uint16_t* const noiseWidth[4], const uint16_t* perceptual,
                               const generalDespeckleArgs_s& a, int method);

struct highlightArgs_s {
    uint16_t red8, green8, blue8, maxValue;
    int32_t maxima[4], eights[4];
    int32_t redBlueMax, redBlue8;
};
int32_t referenceRecoverHighlight(int32_t r, int32_t g, int32_t b, const highlightArgs_s& a, int which);
void referenceHighlightRecovery(const uint16_t* in, uint16_t* out, int32_t w, int32_t h, const highlightArgs_s& a);

struct chromaticAberrationArgs_s {
    float redRadius[8], redScale[8], redSlope[8], blueRadius[8], blueScale[8], blueSlope[8];
    float centre[2];
};
void referenceChromaticAberration(const uint16_t* in, uint16_t* out, int32_t w, int32_t h,
                                  const chromaticAberrationArgs_s& a);
