#pragma once
// The lens-distortion, gain-map and vignette inputs of the filter-chain parameters: every camera's lens
// description turned into 51 radial scale factors, an interleaved gain table, five radial vignette
// coefficients and a one-dimensional vignette table.

#include <cstdint>
#include <vector>

#include "platform/basekit/Collections.h"

class CRawImage;

// "inputScales" (51 factors at the radii i / 50) and "inputLDCExecuteFlags".
void addLensDistortionScales(CRawImage& raw, bk::MutableDictionary* parameters);
// "inputGainMapExecute" and, for usable gain maps, their region, size and red, green and blue gains.
void addGainMapInputs(CRawImage& raw, bk::MutableDictionary* parameters);
// "inputVignetteExecute" and the first FixVignetteRadial opcode's coefficients and centre.
void addRadialVignetteInputs(CRawImage& raw, bk::MutableDictionary* parameters);
// "inputVignetteTableExecute" and the maker's vignette table.
void addVignetteTableInputs(CRawImage& raw, bk::MutableDictionary* parameters);

// The answer of a maker family for a lens kind whose description its parser holds.
enum class MakerLensScales {
    absent,  // no lens keys
    off,     // "inputLDCExecuteFlags" 0
    found,   // the 51 scales
};
using MakerLensScalesProvider = MakerLensScales (*)(CRawImage& raw, std::vector<double>& scales);
// The maker's vignette gains; false when it has none for the raw image.
using MakerVignetteTableProvider = bool (*)(CRawImage& raw, std::vector<float>& gains);

// Installed by the maker families for their lens kinds (1, 4, 6, 8, 9, 10) and vignette kinds (1, 2).
// Without one, a maker lens kind turns the correction off (kind 9 adds no key) and a vignette kind adds
// no table.
void provideMakerLensScales(uint32_t kind, MakerLensScalesProvider provider);
void provideMakerVignetteTable(uint32_t kind, MakerVignetteTableProvider provider);
