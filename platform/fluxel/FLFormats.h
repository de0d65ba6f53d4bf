#pragma once
// Row conversions between the pixel formats and four-float RGBA rows. Writing rounds as the format
// implies: halves to nearest even, 8- and 16-bit values clamped to [0, 1] and rounded to nearest.
// Components a format lacks read as 0 (colour) and 1 (alpha).

#include "platform/fluxel/FLTypes.h"

void flReadRow(FLFormat format, const uint8_t* src, size_t pixels, float* rgba);
void flWriteRow(FLFormat format, const float* rgba, size_t pixels, uint8_t* dst);
// rgba becomes what writing it in the format and reading it back gives.
void flRoundTripRow(FLFormat format, float* rgba, size_t pixels);
