// Stand-in for the pipeline before version 8 until it is built: the input image passes through with the
// unfinished-filter warning. The pipeline's own definition of preV8OutputImage replaces this file.

#include "filters/RAWReduceNoise.h"

FLImageRef RAWReduceNoise::preV8OutputImage() const { return outputInputImageWithFixmeWarning(*this); }
