#pragma once
// The weights every kernel of the luminance pyramid ("Laplacian") takes, as six 4-byte ints after its shape
// arguments: the distinct products of the binomial 1 4 6 4 1, largest first. Per axis the reduction weighs
// offsets 0, 1, 2 by 6, 4, 1 (/ 16); the expansion weighs coarse offsets 0, 1 by 6, 1 (/ 8) at an even fine
// position and 0, +1 by 4, 4 at an odd one.
//   [0] 36 = 6 x 6   [1] 24 = 6 x 4   [2] 16 = 4 x 4   [3] 6 = 6 x 1   [4] 4 = 4 x 1   [5] 1 = 1 x 1

#include <array>
#include <cstdint>

inline constexpr std::array<int32_t, 6> kPyramidBinomialWeights = {36, 24, 16, 6, 4, 1};
