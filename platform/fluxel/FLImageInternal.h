#pragma once
// Node classes of the image graph, shared by the image operations, the renderer and the kernels.

#include "platform/fluxel/FLImage.h"

struct FLRenderEnv {
    FLColorSpaceRef workingSpace = nullptr;
};

// Largest pixel coordinate a render addresses; infinite extents are bounded by it.
inline constexpr int64_t kFLCoordinateLimit = int64_t(1) << 30;

// Pixels whose centres lie inside rect, bounded by kFLCoordinateLimit.
FLIRect flPixelsOfRect(const FLRect& rect);
// Smallest whole-pixel rect holding rect, bounded by kFLCoordinateLimit.
FLIRect flIntegralRect(const FLRect& rect);

// Per-pixel node over a function.
class FLPixelFunctionImage : public FLImage {
public:
    FLPixelFunctionImage(FLPixelRowFunction fn, std::vector<FLImageRef> inputs, FLFormat format,
                         const FLRect& extent, bool alphaOne, std::string name);
    Kind kind() const override { return Kind::PerPixel; }
    void evalRow(const FLPixelRowArgs& args) const override;

private:
    FLPixelRowFunction mFunction;
};

// General node over a function and a region-of-interest rule.
class FLGeneralFunctionImage : public FLImage {
public:
    FLGeneralFunctionImage(FLGeneralRowFunction fn, std::vector<FLImageRef> inputs, const FLRect& extent,
                           FLROIFunction roi, FLFormat format, bool alphaOne, std::string name);
    Kind kind() const override { return Kind::General; }
    FLRect roiForInput(size_t index, const FLRect& destination) const override;
    void evalGeneralRow(const FLGeneralRowArgs& args) const override;
    bool readsInputsOften() const override { return mReadsOften; }
    void setReadsInputsOften() { mReadsOften = true; }

private:
    FLGeneralRowFunction mFunction;
    FLROIFunction mROI;
    bool mReadsOften = false;
};

// Points mirror at a float RGBA copy (in storage) of the pixels of rect inside from's valid pixels, as
// from reads them; its reads inside the copy equal from's. False (mirror empty) when nothing is left.
bool flMirrorView(const FLInputView& from, const FLIRect& rect, std::vector<float>& storage, FLInputView& mirror);
