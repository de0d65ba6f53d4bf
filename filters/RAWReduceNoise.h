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

#include "filters/RAWFilter.h"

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
};
