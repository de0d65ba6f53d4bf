#pragma once
// The version 8 noise reduction of one rendered raw image: chroma noise reduction at up to four scales
// and luminance noise reduction in a five-level pyramid, built as a lazy image graph of the "V8CNR" and
// "V8LNR" kernels. The noise-reduction filter hands over its inputs; nothing is rendered here.

#include <string>
#include <vector>

#include "filters/noise/V8Parameters.h"
#include "platform/fluxel/FLImage.h"
#include "platform/fluxel/FLKernel.h"

// One kernel application of a graph: the kernel's name and its number and vector arguments in order.
struct V8Step_s {
    std::string kernel;
    std::vector<float> numbers;
};
using V8Trace = std::vector<V8Step_s>;

class RAWV8NoiseReduction {
public:
    explicit RAWV8NoiseReduction(V8NoiseInputs_s inputs, V8Trace* trace = nullptr);

    // The denoised image over the input's extent; the chroma stage's image (uncropped) when showHF is
    // set. An unusable ISO dictionary, missing luminance factors or an input without a bounded extent:
    // one log line and the input image itself.
    FLImageRef V8OutputImage();

    // The chroma stage on image: its colour noise blurred away, scaled by the neutral factors. E1 is the
    // crop of the high-frequency view; E0 has no effect. Needs a checked ISO dictionary (checkDictionary).
    FLImageRef outputCNR(const FLImage* image, const FLRect& E0, const FLRect& E1);

    // The pixel at the extent's origin is a green photosite of the 2x2 pattern (RGGB for unknown codes).
    static bool isBayerGreenAlignedforImage(const FLImage* image, int32_t pattern);
    // The image cropped to rect through the framework's crop filter.
    static FLImageRef imageCroppedTo(const FLImage* image, const FLRect& rect);

    float adjustedRNAmount() const { return mIn.adjustedRNAmount(); }
    // Looks up the shot's ISO once; false (with the reason in problem) when the dictionary is unusable.
    bool checkDictionary(std::string& problem);

private:
    FLImageRef apply(FLKernel* kernel, const char* name, const FLRect& extent, const FLKernelROICallback& roi,
                     const std::vector<const bk::Object*>& args);
    FLImageRef lnr(const char* name, const FLRect& extent, const FLKernelROICallback& roi,
                   const std::vector<const bk::Object*>& args);
    FLImageRef cnr(const char* name, const FLRect& extent, const FLKernelROICallback& roi,
                   const std::vector<const bk::Object*>& args);
    // The smoothing passes of a level on d with the mask g.
    FLImageRef smoothingPasses(FLImageRef d, const FLImageRef& g, int passes, float t, bool antiBloom);
    FLImageRef luminance(const FLImageRef& src, const FLImageRef& chroma);

    V8NoiseInputs_s mIn;
    V8Trace* mTrace;
    V8ISOIndex_s mPlace;
    bool mChecked = false;
    V8LuminanceParameters_s mLum;
};

// Debug view of the high-frequency alpha: (v.X a, v.Y a, v.Z a, 1) cropped to rect, sampled nearest and
// scaled by 2.
FLImageRef makeHighFrequencyView(const FLImage* image, const float v[3], const FLRect& rect);
