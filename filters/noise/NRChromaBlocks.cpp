// The chroma building blocks of the noise reduction before version 8: half-size RGB with the
// high-frequency measure, the edge-preserving power blurs, the expansion back to full size, the
// luminance power blur, the boost curve and its inverse, and the debug renderers.

#include <cmath>

#include "filters/RAWKernels.h"
#include "filters/RAWReduceNoise.h"
#include "filters/noise/NRBlockSupport.h"
#include "platform/dravik/Dravik.h"

using namespace nrblocks;

namespace {

// The region and extent of a power blur reaching 2 x scale.
struct Reach {
    float amount;
    double whole;
    explicit Reach(float scale) : amount(2 * scale), whole(wholeOutset(2 * scale)) {}
};

}  // namespace

void RAWReduceNoise::highFrequencyBand(float a, bool extraction, float& lo, float& hi) {
    if (a > 2) {
        lo = extraction ? 0.2f : 0.04f;
        hi = extraction ? 0.8f : 0.08f;
    } else if (a > 1) {
        lo = 0.004f;
        hi = 0.04f;
    } else {
        lo = extraction ? 0.001f : 0.0f;
        hi = 0.02f;
    }
}

// ---------------------------------------------------------------------------------------------------
// Half-size RGB

FLImageRef RAWReduceNoise::extractHalfSizeRGB(const FLImage* image, const FLVector* nf) const {
    return applyNR("extractHalfSizeRGB", scaled(E(image), 0.5), kHalfSize, nullptr, {image, nf}, true);
}

// The measure reads green one full-size pixel before the block as well: the rule of reduce covers it.
FLImageRef RAWReduceNoise::extractHalfSizeRGBHF(const FLImage* image, const FLVector* nf, float threshold) const {
    Args A;
    float lo = 0, hi = 0;
    highFrequencyBand(adjustedRNAmount(), true, lo, hi);
    return applyNR("extractHalfSizeRGBHF", scaled(E(image), 0.5), kReduce, nullptr,
                   {image, nf, A.vec({threshold, 0.5f * (hi - lo), 1 / (hi - lo), 0})}, false);
}

FLImageRef RAWReduceNoise::highFrequencyIntoAlpha(const FLImage* image, float threshold, const FLVector* nf) const {
    Args A;
    float lo = 0, hi = 0;
    highFrequencyBand(adjustedRNAmount(), false, lo, hi);
    return applyNR("highFrequencyIntoAlpha", outset(E(image), 1), kGrow1, nullptr,
                   {image, A.vec({threshold, 0.5f * (hi - lo), 1 / (hi - lo), 0}), nf}, false);
}

FLImageRef RAWReduceNoise::multiplyByNeutralFactors(const FLImage* image, const FLVector* nf) const {
    return applyNRColor("multiplyByNeutralFactors", {image, nf}, false, false);
}

FLImageRef RAWReduceNoise::perceptualToLinear(const FLImage* image) const {
    return applyNRColor("perceptualToLinear", {image}, false, false);
}

// ---------------------------------------------------------------------------------------------------
// Power blurs

FLImageRef RAWReduceNoise::powerBlur(const FLImage* image, float threshold, float scale) const {
    Args A;
    const Reach r(scale);
    return applyNR("powerBlur", outset(E(image), r.whole), kGrowN, A.num(r.amount),
                   {image, A.vec({threshold, scale, 0, 0})}, true);
}

FLImageRef RAWReduceNoise::powerBlurDespeckle(const FLImage* image, float threshold, float scale, int countThreshold,
                                              float luminanceThreshold, float diffAmount) const {
    Args A;
    const Reach r(scale);
    return applyNR("powerBlurDespeckle", outset(E(image), r.whole), kGrowN, A.num(r.amount),
                   {image, A.vec({threshold, scale, 0, 0}),
                    A.vec({static_cast<double>(static_cast<float>(countThreshold)), luminanceThreshold, diffAmount})},
                   false);
}

FLImageRef RAWReduceNoise::powerBlurEarlyOut(const FLImage* image, float threshold, float scale) const {
    Args A;
    const Reach r(scale);
    return applyNR("powerBlurEarlyOut", outset(E(image), r.whole), kGrowN, A.num(r.amount),
                   {image, A.vec({threshold, scale, 0, 0})}, false);
}

FLImageRef RAWReduceNoise::powerBlurEarlyOut2(const FLImage* image, float threshold, float scale,
                                              float neutralThreshold, float thresholdScale) const {
    Args A;
    const Reach r(scale);
    return applyNR("powerBlurEarlyOut2", outset(E(image), r.whole), kGrowN, A.num(r.amount),
                   {image, A.vec({threshold, scale, thresholdScale, neutralThreshold})}, false);
}

FLImageRef RAWReduceNoise::powerBlurFS(const FLImage* image, float threshold, const FLVector* nf) const {
    Args A;
    return applyNR("powerBlurFS", outset(E(image), 4), kGrow4, nullptr, {image, A.num(threshold), nf}, false);
}

FLImageRef RAWReduceNoise::powerBlurHF(const FLImage* image, float threshold, float moireAmount, float scale) const {
    Args A;
    const Reach r(scale);
    return applyNR("powerBlurHF", outset(E(image), r.whole), kGrowN, A.num(r.amount),
                   {image, A.vec({threshold, scale, moireAmount, 0})}, false);
}

FLImageRef RAWReduceNoise::powerBlurDespeckleHF(const FLImage* image, float threshold, float moireAmount, float scale,
                                                int countThreshold, float luminanceThreshold, float diffAmount) const {
    Args A;
    const Reach r(scale);
    return applyNR("powerBlurDespeckleHF", outset(E(image), r.whole), kGrowN, A.num(r.amount),
                   {image, A.vec({threshold, scale, moireAmount, 0}),
                    A.vec({static_cast<double>(static_cast<float>(countThreshold)), luminanceThreshold, diffAmount})},
                   false);
}

FLImageRef RAWReduceNoise::powerBlurEarlyOutHF(const FLImage* image, float threshold, float moireAmount,
                                               float scale) const {
    Args A;
    const Reach r(scale);
    return applyNR("powerBlurEarlyOutHF", outset(E(image), r.whole), kGrowN, A.num(r.amount),
                   {image, A.vec({threshold, scale, moireAmount, 0})}, false);
}

FLImageRef RAWReduceNoise::powerBlurEarlyOut2HF(const FLImage* image, float threshold, float moireAmount, float scale,
                                                float neutralThreshold, float thresholdScale) const {
    Args A;
    const Reach r(scale);
    return applyNR("powerBlurEarlyOut2HF", outset(E(image), r.whole), kGrowN, A.num(r.amount),
                   {image, A.vec({threshold, scale, thresholdScale, neutralThreshold}), A.vec({moireAmount, 0, 0, 0})},
                   false);
}

FLImageRef RAWReduceNoise::powerBlurFSHF(const FLImage* image, float threshold, float moireAmount,
                                         const FLVector* nf) const {
    Args A;
    return applyNR("powerBlurFSHF", outset(E(image), 4), kGrow4, nullptr,
                   {image, A.num(threshold), nf, A.vec({moireAmount, 0, 0, 0})}, false);
}

FLImageRef RAWReduceNoise::expandHalfSizeRGB(const FLImage* image) const {
    return applyNR("expandHalfSizeRGB", outset(scaled(E(image), 2), 1), kExpand, nullptr, {image}, false);
}

FLImageRef RAWReduceNoise::powerBlurY(const FLImage* image, float threshold) const {
    Args A;
    return applyNR("powerBlurY", outset(E(image), 2), kGrow2, nullptr, {image, A.num(threshold)}, true);
}

// ---------------------------------------------------------------------------------------------------
// Boost

FLImageRef RAWReduceNoise::outputBoost(const FLImage* image) const {
    if (integerInput("inputBoostMethod") == 0) return bk::retained(const_cast<FLImage*>(image));
    Args A;
    return applyNRColor("boost",
                        {image, A.vec({0.1f, 0.2f, 0.5f, 1.0f}), A.vec({-53.09999f, 16.82000f, 0.7990000f, 0}),
                         A.vec({-12.30000f, 2.620001f, 2.415000f, -0.06039999f}),
                         A.vec({2.648147f, -4.828888f, 3.600777f, -0.1191852f}),
                         A.vec({0.4920002f, -1.720000f, 2.109000f, 0.1189999f}), A.num(0.44f)},
                        true, false);
}

FLImageRef RAWReduceNoise::outputUnboost(const FLImage* image) const {
    if (integerInput("inputBoostMethod") == 0) return bk::retained(const_cast<FLImage*>(image));
    Args A;
    return applyNRColor("inverseBoost",
                        {image, A.vec({0.01069f, 0.04372f, 0.14648f, 0.66747f}), A.num(0.91191f),
                         A.vec({654.581606f, -28.295165f, 1.251564f, 0}),
                         A.vec({68.604451f, -10.125026f, 1.063973f, 0.000645f}),
                         A.vec({5.205532f, -2.304551f, 0.743705f, 0.004997f}),
                         A.vec({0.753765f, -0.493481f, 0.499689f, 0.015873f}),
                         A.vec({6.544023f, -12.734496f, 9.101754f, -1.994019f}),
                         A.vec({232.470687f, -640.049f, 589.582315f, -181.004006f}), A.num(2.2727273f)},
                        true, false);
}

bk::Ref<FLSampler> RAWReduceNoise::samplerForImage(const FLImage* image) const {
    if (!image) return nullptr;
    const bk::Object* space = inputValue("inputColorSpace");
    bk::Ref<bk::Dictionary> options;
    if (space) options = bk::Dictionary::create({{kFLSamplerColorSpace, space}});
    return FLSampler::samplerWithImage(image, options.get());
}

// ---------------------------------------------------------------------------------------------------
// Debug renderers: the group holds none of their kernels.

namespace {

FLRect atOrigin(const FLRect& crop) { return FLRect::make(0, 0, crop.width, crop.height); }

}  // namespace

FLImageRef RAWReduceNoise::viewY(const FLImage* image, const FLVector* kalvoFactors, const FLRect& crop) const {
    Args A;
    return applyNR("viewY", crop, nullptr, nullptr, {image, kalvoFactors, A.rect(crop)}, false);
}

FLImageRef RAWReduceNoise::viewBlend(const FLImage* image, const FLVector* kalvoFactors, const FLRect& crop) const {
    Args A;
    return applyNR("viewBlend", crop, nullptr, nullptr, {image, kalvoFactors, A.rect(crop)}, false);
}

FLImageRef RAWReduceNoise::viewD(const FLImage* image, float factor, const FLRect& crop) const {
    Args A;
    return applyNR("viewD", crop, nullptr, nullptr, {image, A.num(factor), A.rect(crop)}, false);
}

FLImageRef RAWReduceNoise::viewTG(const FLImage* image, float lothresh, float factor, const FLRect& crop) const {
    Args A;
    return applyNR("viewTG", crop, nullptr, nullptr, {image, A.num(lothresh), A.num(factor), A.rect(crop)}, false);
}

FLImageRef RAWReduceNoise::viewVF(const FLImage* image, const FLRect& crop) const {
    Args A;
    return applyNR("viewVF", crop, nullptr, nullptr, {image, A.rect(crop)}, false);
}

FLImageRef RAWReduceNoise::viewG(const FLImage* image, float scale, const FLRect& crop) const {
    Args A;
    return applyNR("viewG", crop, nullptr, nullptr, {image, A.num(scale), A.rect(crop)}, false);
}

FLImageRef RAWReduceNoise::viewDIR(const FLImage* image, bool do360, const FLRect& crop) const {
    Args A;
    return applyNR(do360 ? "viewDIR360" : "viewDIR180", atOrigin(crop), nullptr, nullptr, {image, A.rect(crop)}, false);
}

FLImageRef RAWReduceNoise::viewC(const FLImage* image, const FLRect& crop) const {
    Args A;
    return applyNR("viewC", atOrigin(crop), nullptr, nullptr, {image, A.rect(crop)}, false);
}

FLImageRef RAWReduceNoise::viewGDIR(const FLImage* image, bool do360, const FLRect& crop) const {
    Args A;
    return applyNR(do360 ? "viewGDIR360" : "viewGDIR180", atOrigin(crop), nullptr, nullptr, {image, A.rect(crop)},
                   false);
}

FLImageRef RAWReduceNoise::viewTGDIR(const FLImage* image, float lothresh, float factor, bool do360,
                                     const FLRect& crop) const {
    Args A;
    return applyNR(do360 ? "viewTGDIR360" : "viewTGDIR180", atOrigin(crop), nullptr, nullptr,
                   {image, A.num(lothresh), A.num(factor), A.rect(crop)}, false);
}

FLImageRef RAWReduceNoise::viewRGB(const FLImage* image, const FLVector* kalvoFactors, const FLRect& crop) const {
    Args A;
    return applyNR("viewRGB", atOrigin(crop), nullptr, nullptr, {image, kalvoFactors, A.rect(crop)}, false);
}

FLImageRef RAWReduceNoise::viewHue(const FLImage* image, const FLVector* kalvoFactors, const FLRect& crop) const {
    Args A;
    return applyNR("viewHue", atOrigin(crop), nullptr, nullptr, {image, kalvoFactors, A.rect(crop)}, false);
}
