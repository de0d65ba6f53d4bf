#pragma once
// Where a raw image applies its DNG opcode lists. OpcodeList1 and OpcodeList2 run in the sensor-data
// life cycle (CDNGOpcodeProcessor over the decoded samples); OpcodeList3 runs after demosaic as the filter
// RAWDNGOpcodeList3; TrimBounds narrow the crop. A method that renders through the filter chain leaves
// GainMap, FixVignetteRadial and WarpRectilinear to the chain's own filters, and the polynomials that the
// lossy decoder applied are not applied again.

#include "filters/RAWDNGOpcodeList3.h"
#include "rawimage/CRawImage.h"
#include "unpack/opcodes/CDNGOpcodeProcessor.h"

// The opcodes raw's stages leave out.
opcodeSelection_s dngOpcodeSelection(CRawImage& raw);
// What the sensor samples' stage does for raw: empty lists for a raw image that is not a DNG, and only the
// lists and selection when it changes no sample (the levels are then not asked for).
opcodeStage_s dngOpcodeStage(CRawImage& raw);
// crop (in effectiveActiveRect's coordinates) narrowed to the image the TrimBounds of the three lists
// leave; unchanged without any TrimBounds. A TrimBounds that cannot run and is not optional throws.
geomRect_t dngCropWithinTrimBounds(CRawImage& raw, const geomRect_t& crop);
// The RAWDNGOpcodeList3 input of raw: null when its OpcodeList3 holds nothing that filter applies. The
// opcodes are checked against the image they will meet: one that cannot run is left out when optional
// and refuses the image (CTelmoraException) otherwise.
bk::Ref<RAWDNGOpcodeList> dngOpcodeList3(CRawImage& raw);
