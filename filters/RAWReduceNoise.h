#pragma once
// Luminance and chroma noise reduction of the chain (process versions 6 and later). The filter holds
// its inputs, publishes their attributes and chooses its pipeline by inputVersion: exactly 8 runs the
// version-8 pipeline (which needs inputISODictionary), any other value the earlier one. Two class
// functions map the host's noise-reduction options (kSXImageSource...NoiseReduction... keys) to amounts
// for a single slider.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "filters/RAWFilter.h"
#include "platform/fluxel/FLVector.h"

// One kernel application of a pre-V8 building block: the kernel, the region rule it names (empty for
// none), the output extent and the number and vector arguments in order.
struct NRStep_s {
    std::string kernel;
    std::string rule;
    FLRect extent;
    std::vector<float> numbers;
};
using NRTrace = std::vector<NRStep_s>;

class RAWReduceNoise final : public RAWFilter {
public:
    using RAWFilter::RAWFilter;
    static const FLFilterClass& filterClass();

    // The inputs in declaration order (inputImage first, inputColorSpace last).
    static constexpr std::string_view kInputKeys[] = {
        "inputImage",
        "inputLNRAmount",
        "inputCNRAmount",
        "inputSharpenAmount",
        "inputSharpenThreshold",
        "inputContrastAmount",
        "inputDetailAmount",
        "inputMoireRadius",
        "inputMoireAmount",
        "inputOpponentColorEnabled",
        "inputNeutralFactors",
        "inputRepresentativeNoise",
        "inputScaleFactor",
        "inputBoostMethod",
        "inputLumFactors",
        "inputBaselineExposure",
        "inputISO",
        "inputSensorPattern",
        "inputISODictionary",
        "inputTrimParameters",
        "inputLowCurvatureThreshold",
        "inputDespeckleParameters",
        "inputHighFrequencyFactor",
        "inputShowHF",
        "inputVersion",
        "inputColorSpace",
    };

    // Version switch. Version 8 without inputISODictionary logs one line and answers the input image.
    // Any other version binds the region rules of the "NR" kernels once per process first.
    FLImageRef outputImage() const override;

    // The two pipelines, each over inputImage with the filter's inputs.
    FLImageRef V8OutputImage() const;
    FLImageRef preV8OutputImage() const;

    // inputRepresentativeNoise times inputScaleFactor clamped to [0, 1] (NaN as 0), in single precision.
    float adjustedRNAmount() const;

    // The host's smart-noise mapping. Statistics: "autoValue" 0.5 and the five option values as found;
    // null when an option is missing. Adjustments for slider value v: "lnramt", "cnramt", "sharpening",
    // "contrast", "detail"; null when the statistics lack "lnramt", "cnramt", "sharpening" or "contrast".
    static bk::Ref<bk::Dictionary> smartNoiseStatistics(const bk::Dictionary* options);
    static bk::Ref<bk::Dictionary> smartNoiseAdjustments(double value, const bk::Dictionary* statistics);

    // Region rules by selector ("grow1_roi:destRect:", "growN_roi:destRect:userInfo:", ...): for a
    // sampler index and destination rectangle, the rectangle of that input the kernel reads. The
    // amount-taking rules read userInfo as a number (absent as 0).
    static bool isRegionRule(const std::string& method);
    static FLRect regionRule(const std::string& method, int index, const FLRect& destination,
                             const bk::Object* userInfo);
    bool respondsToROIMethod(const std::string& method) const override;
    FLRect callROIMethod(const std::string& method, int index, const FLRect& destination,
                         const bk::Object* userInfo) const override;

    // Records each "NR" kernel's region rule on the shared kernel, once per process (concurrent first
    // callers wait for the one binding). Kernels the group lacks are skipped.
    static void bindNRKernelRegionRules();
    // The binding itself over a kernel lookup (by name); answers how many kernels were given a rule.
    static size_t bindRegionRules(const std::function<FLKernel*(const std::string&)>& lookup);
    // How many times bindNRKernelRegionRules has bound so far (0 or 1).
    static int regionRuleBindingCount();

    // Records every kernel application of the building blocks below (null: none).
    void setTrace(NRTrace* trace) { mTrace = trace; }

    // ---- Parameter computations of the building blocks
    // The gradient masks' ramp from 0 at T' - h to 1 at T' + h, T' = max(0.00065, threshold),
    // h = softness T' / 2: low = T' - h, factor = 1 / (2h).
    static void computeLowThreshold(float& low, float& factor, float threshold, float softness);
    // A = 1 - amount / 2, B = amount / 4.
    static void computeScaleA(float& a, float& b, float amount);
    // The band (lo, hi) of the high-frequency measure for the noise amount a: of the half-size extraction
    // (extraction) or of highFrequencyIntoAlpha.
    static void highFrequencyBand(float a, bool extraction, float& lo, float& hi);

    // ---- Luminance building blocks ("NR" kernels). Each answers a new image, null when an image
    // argument is null or its kernel is missing. Vectors: neutral factors nf, luminance factors lf.
    FLImageRef extractY(const FLImage* image, const FLVector* nf) const;
    FLImageRef extractYOpponentColor(const FLImage* image, const FLVector* nf, const FLVector* lf,
                                     const FLVector* noiseVector) const;
    FLImageRef reduce(const FLImage* image) const;
    FLImageRef expandAndMakeDetails(const FLImage* full, const FLImage* half) const;
    FLImageRef gaborFiltersToSmoothedLuminanceAndGradient(const FLImage* image, float smoothAmt, float tinyBlurFactor) const;
    FLImageRef gaborFiltersToLuminanceAndVectorField(const FLImage* image, float thresh) const;
    FLImageRef gaborFiltersToVectorField(const FLImage* image) const;
    FLImageRef smoothVectorFieldAlongVectors(const FLImage* image) const;
    FLImageRef vectorFieldToDirectionsAndGradients(const FLImage* image) const;
    FLImageRef directionsToCurvature(const FLImage* image, float threshold) const;
    FLImageRef mergeHalfSizeCurvature(const FLImage* half, const FLImage* full) const;
    FLImageRef blurGradient(const FLImage* image, float lothresh, float factor) const;
    FLImageRef blurGradientPlusCurvature(const FLImage* image, float lothresh, float factor, float cthresh,
                                         float cfactor) const;
    FLImageRef smoothDetailsAlongDirections(const FLImage* src, const FLImage* dir, float amount) const;
    FLImageRef smoothDetailsAlongDirectionsAtScale(const FLImage* src, const FLImage* dir, float scale, float thresh,
                                                   float smooth) const;
    FLImageRef smoothDetailsAlongDirectionsAtScaleAntiBloom(const FLImage* src, const FLImage* dir, float scale,
                                                            float thresh, float smooth, float maxContrast) const;
    FLImageRef smoothDetailsAlongDirectionsAtScaleWithSharpen(const FLImage* src, const FLImage* dir, float scale,
                                                              float thresh, float smooth, float sharp, float pscale,
                                                              float coringThreshold) const;
    FLImageRef smoothDetailsAlongDirectionsAtScaleWithSharpenAntiBloom(const FLImage* src, const FLImage* dir,
                                                                       float scale, float thresh, float smooth,
                                                                       float sharp, float pscale, float coringThreshold,
                                                                       float maxContrast) const;
    FLImageRef expandAndSharpenThroughGradientMask(const FLImage* hsy, const FLImage* full, float sharpen) const;
    FLImageRef expandAndAddDetailsWithOverdrive(const FLImage* hsy, const FLImage* diff, float contrast) const;
    FLImageRef expandAndAddDetailsThroughGradientMask(const FLImage* hsy, const FLImage* diff, const FLImage* sdiff,
                                                      const FLImage* grad, float amount, float contrastOverdrive,
                                                      float interpolant) const;
    FLImageRef expandAndAddDetailsThroughGradientMask2(const FLImage* grad, const FLImage* hsy, const FLImage* diff,
                                                       float soften, float sharpen) const;
    FLImageRef expandAndAddDetailsThroughGradientMask3(const FLImage* hsy, const FLImage* diff, const FLImage* sdiff,
                                                       const FLImage* grad, float amount, float sharpen,
                                                       float interpolant) const;
    FLImageRef compositeThroughGradientMask(const FLImage* soft, const FLImage* full, const FLImage* grad) const;
    FLImageRef fineGrainNoise(const FLImage* image) const;
    FLImageRef fineGrainNoise2(const FLImage* image, float tinyBlurFactor) const;
    // The image itself when noise is null or amount < 0.001.
    FLImageRef addNoise(const FLImage* image, const FLImage* noise, float amount) const;
    // The gathers back to RGB over the crop rectangle (inputs read at the crop's origin plus the pixel).
    FLImageRef YAndRGBGather(const FLImage* src, const FLImage* cnr, const FLVector* kalvoFactors, const FLRect& crop,
                             const FLVector* lumFactors) const;
    FLImageRef YAndRGBGatherOpponentColor(const FLImage* src, const FLImage* cnr, const FLImage* originalY,
                                          const FLVector* kalvoFactors, const FLRect& crop, const FLVector* lf) const;
    FLImageRef expandAndSharpenThroughGradientMaskGather(const FLImage* src, const FLImage* hsy, const FLImage* cnr,
                                                         float sharpen, float floor, const FLVector* kalvoFactors,
                                                         const FLRect& crop, const FLVector* lumFactors) const;
    FLImageRef expandAndSharpenThroughGradientMaskGatherOpponentColor(const FLImage* src, const FLImage* hsy,
                                                                      const FLImage* cnr, const FLImage* originalY,
                                                                      float sharpen, float floor,
                                                                      const FLVector* kalvoFactors, const FLRect& crop,
                                                                      const FLVector* lf) const;
    FLImageRef expandAndSharpenDetailsThroughGradientMaskGather(const FLImage* src, const FLImage* hsy,
                                                                const FLImage* cnr, float sharpen, float soften,
                                                                float floor, const FLVector* kalvoFactors,
                                                                const FLRect& crop, const FLVector* lumFactors) const;
    FLImageRef expandAndSharpenDetailsThroughGradientMaskGatherOpponentColor(
        const FLImage* src, const FLImage* hsy, const FLImage* cnr, const FLImage* originalY, float sharpen, float soften,
        float floor, const FLVector* kalvoFactors, const FLRect& crop, const FLVector* lf) const;

    // ---- Chroma building blocks, boost and debug views
    FLImageRef extractHalfSizeRGB(const FLImage* image, const FLVector* nf) const;
    // With the high-frequency measure in alpha, banded by adjustedRNAmount.
    FLImageRef extractHalfSizeRGBHF(const FLImage* image, const FLVector* nf, float threshold) const;
    FLImageRef highFrequencyIntoAlpha(const FLImage* image, float threshold, const FLVector* nf) const;
    FLImageRef multiplyByNeutralFactors(const FLImage* image, const FLVector* nf) const;
    FLImageRef perceptualToLinear(const FLImage* image) const;
    FLImageRef powerBlur(const FLImage* image, float threshold, float scale) const;
    FLImageRef powerBlurDespeckle(const FLImage* image, float threshold, float scale, int countThreshold,
                                  float luminanceThreshold, float diffAmount) const;
    FLImageRef powerBlurEarlyOut(const FLImage* image, float threshold, float scale) const;
    FLImageRef powerBlurEarlyOut2(const FLImage* image, float threshold, float scale, float neutralThreshold,
                                  float thresholdScale) const;
    FLImageRef powerBlurFS(const FLImage* image, float threshold, const FLVector* nf) const;
    FLImageRef powerBlurHF(const FLImage* image, float threshold, float moireAmount, float scale) const;
    FLImageRef powerBlurDespeckleHF(const FLImage* image, float threshold, float moireAmount, float scale,
                                    int countThreshold, float luminanceThreshold, float diffAmount) const;
    FLImageRef powerBlurEarlyOutHF(const FLImage* image, float threshold, float moireAmount, float scale) const;
    FLImageRef powerBlurEarlyOut2HF(const FLImage* image, float threshold, float moireAmount, float scale,
                                    float neutralThreshold, float thresholdScale) const;
    FLImageRef powerBlurFSHF(const FLImage* image, float threshold, float moireAmount, const FLVector* nf) const;
    FLImageRef expandHalfSizeRGB(const FLImage* image) const;
    FLImageRef powerBlurY(const FLImage* image, float threshold) const;
    // The boost curve and its inverse; the image itself when inputBoostMethod reads 0.
    FLImageRef outputBoost(const FLImage* image) const;
    FLImageRef outputUnboost(const FLImage* image) const;
    // A sampler of the image in inputColorSpace.
    bk::Ref<FLSampler> samplerForImage(const FLImage* image) const;

    // Debug renderers: their kernels are not in the group "NR", so each answers null.
    FLImageRef viewY(const FLImage* image, const FLVector* kalvoFactors, const FLRect& crop) const;
    FLImageRef viewBlend(const FLImage* image, const FLVector* kalvoFactors, const FLRect& crop) const;
    FLImageRef viewD(const FLImage* image, float factor, const FLRect& crop) const;
    FLImageRef viewTG(const FLImage* image, float lothresh, float factor, const FLRect& crop) const;
    FLImageRef viewVF(const FLImage* image, const FLRect& crop) const;
    FLImageRef viewG(const FLImage* image, float scale, const FLRect& crop) const;
    FLImageRef viewDIR(const FLImage* image, bool do360, const FLRect& crop) const;
    FLImageRef viewC(const FLImage* image, const FLRect& crop) const;
    FLImageRef viewGDIR(const FLImage* image, bool do360, const FLRect& crop) const;
    FLImageRef viewTGDIR(const FLImage* image, float lothresh, float factor, bool do360, const FLRect& crop) const;
    FLImageRef viewRGB(const FLImage* image, const FLVector* kalvoFactors, const FLRect& crop) const;
    FLImageRef viewHue(const FLImage* image, const FLVector* kalvoFactors, const FLRect& crop) const;

    // ---- The pipeline before version 8
    // The chroma stage: colour noise blurred away at full size, scaled by the neutral factors. extent is
    // not used; debugProduct, when given, is set to false.
    FLImageRef outputCNR(const FLImage* image, const FLRect& extent, bool* debugProduct) const;
    // Kernel loaders of a host bundle's resources: there are none here, so no kernels.
    static std::vector<bk::Ref<FLKernel>> kernelArrayWithResourceName(const std::string& name);
    // The first kernel of that name; null (with a line on standard output) when there is none.
    static FLKernel* kernelWithName(const std::string& name, const std::vector<bk::Ref<FLKernel>>& kernels);

private:
    // The luminance pipeline of the mode on Y, gathered with the chroma image cnr.
    FLImageRef luminancePipeline(const struct NRPreV8Parameters_s& p, bool opponent, float r, const FLImage* Y,
                                 const FLImage* cnr, const FLRect& E) const;
    // The smoothing passes of a directional level (three anti-bloom or four sharpening passes).
    FLImageRef smoothingPasses(const FLImage* d, const FLImage* dirs, const struct NRPreV8Parameters_s& p, float r,
                               float w, bool antiBloom) const;

    // Applies the "NR" kernel through the general apply operation in inputColorSpace, naming rule.
    FLImageRef applyNR(const char* kernel, const FLRect& extent, const char* rule, const bk::Object* userInfo,
                       const std::vector<const bk::Object*>& arguments, bool alphaOne) const;
    // The same for a colour kernel over its first image's extent.
    FLImageRef applyNRColor(const char* kernel, const std::vector<const bk::Object*>& arguments, bool premultiplied,
                            bool alphaOne) const;

    NRTrace* mTrace = nullptr;
};
