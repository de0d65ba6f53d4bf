#pragma once
// The reconstruction of four-colour mosaics (methods 0 and 1): each channel's plane rebuilt by integer
// four-tap interpolation along rows and then down columns, in bands of 16 sensor rows, mixed to RGB by a
// 3 x 5 matrix (gains folded into its first four columns) and passed through a tone table.

#include <cstdint>

#include "color/COutputToneResponseCurve.h"

struct fourChannelInput_s {
    uint8_t* pixels;  // output: three components of bitsPerComponent bits per pixel
    uint32_t width;
    uint32_t height;
    uint64_t rowBytes;
    uint32_t bitsPerComponent;  // 8 or 16
    const uint16_t* raw;        // the sensor samples; output pixel (x, y) is sample (x + 8, y + 8)
    uint32_t rawWidth;
    uint32_t rawHeight;
    uint64_t rawStride;  // samples per sensor row
    uint32_t cfaPattern;  // two bits a colour, two columns a row, eight rows
    uint16_t blackLevels[4];
    float gains[4];
    float matrix[3][5];
    otrc_s curve;
    bool methodFlag;  // method 1: the curve's newer form
    float gamma;
};

// Fills every row of the block. CTelmoraException for a depth other than 8 or 16, rows too short, a
// block (with its 8-sample margins) outside the sensor samples, or memory that cannot be had; nothing
// is written then.
void fourChannelReconstruction(const fourChannelInput_s& in);

// Whether the curve is left out: gamma 1 with every slope 1, for 8-bit output or with the method flag.
bool fourChannelCurveDisabled(const otrc_s& curve, float gamma, uint32_t bitsPerComponent, bool methodFlag);
