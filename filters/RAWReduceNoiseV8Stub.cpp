// Stand-in for the version-8 pipeline until it is built: the input image passes through with the
// unfinished-filter warning. The pipeline's own definition of V8OutputImage replaces this file.

#include "filters/RAWReduceNoise.h"

FLImageRef RAWReduceNoise::V8OutputImage() const { return outputInputImageWithFixmeWarning(*this); }
