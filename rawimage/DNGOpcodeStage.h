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
// and refuses the image (CTelmoraException) otherwise. GainMap, FixVignetteRadial and WarpRectilinear
// are the lens stage's: the chain's own filters, or at the methods without the chain the list given
// with beforeLens (GainMap and FixVignetteRadial, which come before the lens model as in the chain) and
// the lens model of the WarpRectilinear (dngWarpLensFilter). beforeLens gives null at the chain methods.
bk::Ref<RAWDNGOpcodeList> dngOpcodeList3(CRawImage& raw, bool beforeLens = false);
// Runs list on one rendered block of the methods without the filter chain: interleaved RGB of 8 or 16
// bits as the engines render it, the block at rect of the rendered image. The opcodes work on the block's
// linear values. False, with the block unchanged, when it cannot be rendered; CTelmoraException when an
// opcode that must run cannot.
bool applyDngOpcodeList3ToBlock(CRawImage& raw, const RAWDNGOpcodeList& list, uint8_t* pixels, size_t rowBytes,
                                const geomRect_t& rect, uint32_t bitsPerComponent);
// The processor lens model of raw's single WarpRectilinear opcode (1 or 3 planes; of three the middle
// plane's coefficients, as the chain's radial table takes them): its optical centre and unit radius (the
// distance to the image's farthest corner) as the opcode defines them, measured on the rendered crop.
// Null without such an opcode and, at the methods without the chain, when it is not in OpcodeList3 (the
// sensor samples' stage has run it).
std::shared_ptr<CImageFilter> dngWarpLensFilter(CRawImage& raw);
