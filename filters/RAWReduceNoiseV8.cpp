// The version 8 road of the noise-reduction filter: the filter's inputs, read once, drive the graph of
// filters/noise/V8NoiseReduction.

#include "filters/RAWReduceNoise.h"
#include "filters/noise/V8NoiseReduction.h"

FLImageRef RAWReduceNoise::V8OutputImage() const {
    return RAWV8NoiseReduction(V8NoiseInputs_s::fromFilter(*this)).V8OutputImage();
}
