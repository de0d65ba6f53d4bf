#pragma once
// The white-balance gains and output matrix that the version-2 and version-3 engines share (both convert
// a matrix entry v to round(v x 65535) >> 4).

#include <cstdint>

class CRawImage;

// factors: black-subtracted raw values to the 16-bit linear scale with the white balance; rows: the
// processing colour matrix applied to those values, each row's diagonal set so that a neutral stays
// neutral. CTelmoraException when the raw image has no usable gains, range or matrix.
void fillEngineRecordColour(CRawImage& raw, uint32_t level, float factors[3], float* rows[3]);
