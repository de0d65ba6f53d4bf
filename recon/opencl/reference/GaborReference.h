#pragma once
// Plain C++ forms of the noise reduction's Gabor, vector-field, direction, gradient-mask and fine-grain
// kernels (programs "Gabor-5X5-8-W4", "Gabor" and "GaborAV"), for comparing the device's results.
// Planes are w x h, rows w samples apart (vector fields: two samples per pixel, x then y); reads outside a
// plane take its nearest pixel. Luminance planes and gradients are 16-bit levels; details and fine-grain
// noise are signed 16-bit levels; vector fields are signed, in half levels; a direction is a unit vector
// with 64 = one pixel, x in the low byte and y in the high byte (two's complement); the gradient mask is
// 0..4096 (Q12).

#include <cstdint>
#include <vector>

// round(sqrt(num / den)), exactly (den > 0).
int64_t gaborRoundedRoot(uint64_t num, uint64_t den);

// The 5 x 5 Gabor gradient across the edge at (x, y), in half levels.
void referenceGaborGradient(const uint16_t* Y, int32_t w, int32_t h, int32_t x, int32_t y, int32_t& gx,
                            int32_t& gy);

// Outputs of one Gabor filter kernel; empty vectors are not made.
struct gaborOutputs_s {
    std::vector<uint16_t> smoothed, gradients;
    std::vector<int16_t> vectorField;
};
gaborOutputs_s referenceGaborFilters(const std::vector<uint16_t>& Y, int32_t w, int32_t h, bool smoothed,
                                     bool gradients, bool vectorField);

// low: the ramp's start in levels; scale: 524288 / (high - low).
std::vector<uint16_t> referenceBlurGradient(const std::vector<uint16_t>& gradients, int32_t w, int32_t h,
                                            int32_t low, int32_t scale);

std::vector<int16_t> referenceFineGrainNoise(const std::vector<int16_t>& detail, int32_t w, int32_t h);

void referenceVectorFieldToDirectionsAndGradients(const std::vector<int16_t>& vf, int32_t w, int32_t h,
                                                  std::vector<uint16_t>& directions,
                                                  std::vector<uint16_t>& gradients);

// keep: 4096 - Q12(amount).
std::vector<int16_t> referenceSmoothDetailsAlongDirections(const std::vector<int16_t>& detail,
                                                           const std::vector<uint16_t>& directions, int32_t w,
                                                           int32_t h, int32_t keep);

std::vector<int16_t> referenceSmoothVectorFieldAlongVectors(const std::vector<int16_t>& vf, int32_t w, int32_t h,
                                                            const float weights[4], int32_t flag, float limit);
