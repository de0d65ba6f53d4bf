#pragma once
// The OpcodeList3 opcodes that work on camera RGB after demosaic, as one filter of the chain: warps,
// bad-pixel fixes and sample maps in list order, each a node of half-float RGBA (TrimBounds only narrow
// the image the later ones see). The opcodes work in the list's coordinates (the active area's, rows top
// down). A chain point (X, Y) (y up) is the list point
//     u = offset.x + (X - origin.x) / scale.x,   v = offset.y + (origin.y - Y) / scale.y
// with offset from the opcode list, scale = inputScale (chain pixels per active-area pixel) and origin =
// inputOrigin (where the active area's top-left corner lies in the chain: after a crop at (x, y) of an
// active area of scaled height H, (-x, H - y)).
//
// Inputs: inputImage; inputDNGOpcodes (RAWDNGOpcodeList); inputScale (FLVector (sx, sy), default (1, 1));
// inputOrigin (FLVector (x, y); unset: the input extent's top-left corner). Without opcodes to apply the
// input passes through; an infinite input or an unusable scale is logged and passes through. An opcode
// that cannot run is skipped when optional and otherwise refuses the render: both are logged, and a
// refused render has no output image.

#include <vector>

#include "filters/RAWFilter.h"
#include "unpack/opcodes/COpcodes.h"

// An opcode list as a filter input: the opcodes in list order, the list's image at its start (bounds in
// list coordinates; three planes, no mosaic) and the list coordinates of the active area's top-left corner.
class RAWDNGOpcodeList final : public FLObject {
public:
    static bk::Ref<RAWDNGOpcodeList> create(std::vector<COpcodeRef> opcodes, const opcodeImage_s& image,
                                            double offsetX = 0, double offsetY = 0);
    const std::vector<COpcodeRef>& opcodes() const { return mOpcodes; }
    const opcodeImage_s& image() const { return mImage; }
    double offsetX() const { return mOffsetX; }
    double offsetY() const { return mOffsetY; }
    // Whether it holds an opcode the filter applies (any but TrimBounds).
    bool needsFilter() const;
    std::string description() const override;

private:
    RAWDNGOpcodeList() = default;
    std::vector<COpcodeRef> mOpcodes;
    opcodeImage_s mImage;
    double mOffsetX = 0, mOffsetY = 0;
};

class RAWDNGOpcodeList3 final : public RAWFilter {
public:
    using RAWFilter::RAWFilter;
    // The class, registered by name on the first call.
    static const FLFilterClass& filterClass();
    FLImageRef outputImage() const override;
};
