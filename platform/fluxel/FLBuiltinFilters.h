#pragma once
// The framework's built-in filters: "FLColorMatrix", "FLAffineTransform", "FLLanczosScaleTransform",
// "FLCrop".

#include <vector>

#include "platform/fluxel/FLFilter.h"

const std::vector<const FLFilterClass*>& flBuiltinFilterClasses();

// Lanczos (a = 3) resampling by sx horizontally and sy vertically, separable; the extent scales.
FLImageRef flLanczosScaleImage(const FLImageRef& image, double sx, double sy);
