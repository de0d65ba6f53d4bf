// The luminance building blocks of the noise reduction before version 8: luminance extraction, the
// pyramid, Gabor gradients and direction fields, directional smoothing, gradient masks, detail
// recombination, fine grain and the gathers back to RGB, each one "NR" kernel.

#include <algorithm>

#include "filters/RAWKernels.h"
#include "filters/RAWReduceNoise.h"
#include "filters/noise/NRBlockSupport.h"
#include "platform/dravik/Dravik.h"

using namespace nrblocks;

namespace {

void recordNumbers(NRStep_s& step, const std::vector<const bk::Object*>& arguments) {
    for (const bk::Object* a : arguments) {
        if (const bk::Number* n = bk::as<bk::Number>(a)) step.numbers.push_back(n->floatValue());
        if (const FLVector* v = flAs<FLVector>(a))
            for (size_t c = 0; c < v->count(); ++c) step.numbers.push_back(static_cast<float>(v->component(c)));
    }
}

bool allPresent(const std::vector<const bk::Object*>& arguments) {
    return std::all_of(arguments.begin(), arguments.end(), [](const bk::Object* a) { return a != nullptr; });
}

}  // namespace

FLImageRef RAWReduceNoise::applyNR(const char* kernel, const FLRect& extent, const char* rule, const bk::Object* userInfo,
                                   const std::vector<const bk::Object*>& arguments, bool alphaOne) const {
    if (mTrace) {
        NRStep_s step{kernel, rule ? rule : "", extent, {}};
        recordNumbers(step, arguments);
        mTrace->push_back(std::move(step));
    }
    FLKernel* k = NRKernels::kernelWithName(kernel);
    if (!k || arguments.empty() || !allPresent(arguments)) return nullptr;
    std::vector<const bk::Object*> further(arguments.begin() + 1, arguments.end());
    return apply(k, flAs<FLImage>(arguments[0]), extent, rule ? rule : "default_roi:destRect:", userInfo, further,
                 dravik::asColorSpace(inputValue("inputColorSpace")), alphaOne);
}

FLImageRef RAWReduceNoise::applyNRColor(const char* kernel, const std::vector<const bk::Object*>& arguments,
                                        bool premultiplied, bool alphaOne) const {
    if (mTrace) {
        NRStep_s step{kernel, "", arguments.empty() ? FLRect::null() : E(flAs<FLImage>(arguments[0])), {}};
        recordNumbers(step, arguments);
        mTrace->push_back(std::move(step));
    }
    FLKernel* k = NRKernels::kernelWithName(kernel);
    if (!k || arguments.empty() || !allPresent(arguments)) return nullptr;
    std::vector<const bk::Object*> further(arguments.begin() + 1, arguments.end());
    return apply(k, flAs<FLImage>(arguments[0]), further, dravik::asColorSpace(inputValue("inputColorSpace")),
                 premultiplied, alphaOne);
}

// ---------------------------------------------------------------------------------------------------
// Parameter computations

void RAWReduceNoise::computeLowThreshold(float& low, float& factor, float threshold, float softness) {
    const float t = std::max(0.00065f, threshold);
    const float h = softness * t * 0.5f;
    low = t - h;
    factor = 1.0f / ((h + t) - low);
}

void RAWReduceNoise::computeScaleA(float& a, float& b, float amount) {
    a = 1.0f - 0.5f * amount;
    b = 0.25f * amount;
}

// ---------------------------------------------------------------------------------------------------
// Luminance extraction and the pyramid

FLImageRef RAWReduceNoise::extractY(const FLImage* image, const FLVector* nf) const {
    return applyNRColor("extractY", {image, nf}, false, true);
}

FLImageRef RAWReduceNoise::extractYOpponentColor(const FLImage* image, const FLVector* nf, const FLVector* lf,
                                                 const FLVector* noiseVector) const {
    return applyNRColor("extractYOpponentColor", {image, nf, lf, noiseVector}, false, false);
}

FLImageRef RAWReduceNoise::reduce(const FLImage* image) const {
    return applyNR("reduce", outset(scaled(E(image), 0.5), 1), kReduce, nullptr, {image}, true);
}

FLImageRef RAWReduceNoise::expandAndMakeDetails(const FLImage* full, const FLImage* half) const {
    const FLRect extent = E(full).unionWith(outset(scaled(E(half), 2), 1));
    return applyNR("expandAndMakeDetails", extent, kExpandS1, nullptr, {full, half}, true);
}

// ---------------------------------------------------------------------------------------------------
// Gradients, vector fields and directions

FLImageRef RAWReduceNoise::gaborFiltersToSmoothedLuminanceAndGradient(const FLImage* image, float smoothAmt,
                                                                      float tinyBlurFactor) const {
    Args A;
    const float t = tinyBlurFactor;
    return applyNR("gaborFiltersToSmoothedLuminanceAndGradient", outset(E(image), 3), kGrow2, nullptr,
                   {image, A.num(smoothAmt), A.vec({1 - 4 * t - 0.140625f, t - 0.09375f, -0.0625f, -0.0234375f}),
                    A.vec({-0.015625, -0.00390625, 0, 0})},
                   true);
}

FLImageRef RAWReduceNoise::gaborFiltersToLuminanceAndVectorField(const FLImage* image, float thresh) const {
    Args A;
    return applyNR("gaborFiltersToLuminanceAndVectorField", outset(E(image), 3), kGrow3, nullptr,
                   {image, A.num(thresh)}, true);
}

FLImageRef RAWReduceNoise::gaborFiltersToVectorField(const FLImage* image) const {
    return applyNR("gaborFiltersToVectorField", outset(E(image), 3), kGrow3, nullptr, {image}, true);
}

FLImageRef RAWReduceNoise::smoothVectorFieldAlongVectors(const FLImage* image) const {
    return applyNR("smoothVectorFieldAlongVectors", outset(E(image), 3), kGrow3, nullptr, {image}, true);
}

FLImageRef RAWReduceNoise::vectorFieldToDirectionsAndGradients(const FLImage* image) const {
    return applyNRColor("vectorFieldToDirectionsAndGradients", {image}, false, true);
}

// The kernel follows the direction eight steps each way: it needs eight pixels around.
FLImageRef RAWReduceNoise::directionsToCurvature(const FLImage* image, float threshold) const {
    Args A;
    return applyNR("directionsToCurvature", outset(E(image), 8), kGrow8, nullptr, {image, A.num(threshold)}, false);
}

FLImageRef RAWReduceNoise::mergeHalfSizeCurvature(const FLImage* half, const FLImage* full) const {
    const FLRect extent = outset(scaled(E(half), 2).unionWith(E(full)), 1);
    return applyNR("mergeHalfSizeCurvature", extent, kExpandS1, nullptr, {full, half}, false);
}

// ---------------------------------------------------------------------------------------------------
// Gradient masks and directional smoothing

FLImageRef RAWReduceNoise::blurGradient(const FLImage* image, float lothresh, float factor) const {
    Args A;
    return applyNR("blurGradient", outset(E(image), 1), kGrow1, nullptr, {image, A.num(lothresh), A.num(factor)}, false);
}

FLImageRef RAWReduceNoise::blurGradientPlusCurvature(const FLImage* image, float lothresh, float factor, float cthresh,
                                                     float cfactor) const {
    Args A;
    return applyNR("blurGradientPlusCurvature", outset(E(image), 1), kGrow1, nullptr,
                   {image, A.num(lothresh), A.num(factor), A.num(cthresh), A.num(cfactor)}, false);
}

FLImageRef RAWReduceNoise::smoothDetailsAlongDirections(const FLImage* src, const FLImage* dir, float amount) const {
    Args A;
    float a = 0, b = 0;
    computeScaleA(a, b, amount);
    return applyNR("smoothDetailsAlongDirections", outset(E(src), 2).unionWith(E(dir)), kGrow2S0, nullptr,
                   {src, dir, A.num(a), A.num(b)}, true);
}

FLImageRef RAWReduceNoise::smoothDetailsAlongDirectionsAtScale(const FLImage* src, const FLImage* dir, float scale,
                                                               float thresh, float smooth) const {
    Args A;
    return applyNR("smoothDetailsAlongDirectionsAtScale", outset(E(src), wholeOutset(scale)).unionWith(E(dir)),
                   kGrowNS0, A.num(scale), {src, dir, A.vec({scale, thresh, smooth, 0})}, false);
}

FLImageRef RAWReduceNoise::smoothDetailsAlongDirectionsAtScaleAntiBloom(const FLImage* src, const FLImage* dir,
                                                                        float scale, float thresh, float smooth,
                                                                        float maxContrast) const {
    Args A;
    return applyNR("smoothDetailsAlongDirectionsAtScaleAntiBloom",
                   outset(E(src), wholeOutset(scale)).unionWith(E(dir)), kGrowNS0, A.num(scale),
                   {src, dir, A.vec({scale, thresh, smooth, maxContrast})}, false);
}

FLImageRef RAWReduceNoise::smoothDetailsAlongDirectionsAtScaleWithSharpen(const FLImage* src, const FLImage* dir,
                                                                          float scale, float thresh, float smooth,
                                                                          float sharp, float pscale,
                                                                          float coringThreshold) const {
    Args A;
    const float reach = 2 * scale;
    return applyNR("smoothDetailsAlongDirectionsAtScaleWithSharpen",
                   outset(E(src), wholeOutset(reach)).unionWith(E(dir)), kGrowNS0, A.num(reach),
                   {src, dir, A.vec({scale, thresh, smooth, sharp}),
                    A.vec({pscale, 0.75f * coringThreshold, 2 / coringThreshold})},
                   false);
}

FLImageRef RAWReduceNoise::smoothDetailsAlongDirectionsAtScaleWithSharpenAntiBloom(
    const FLImage* src, const FLImage* dir, float scale, float thresh, float smooth, float sharp, float pscale,
    float coringThreshold, float maxContrast) const {
    Args A;
    const float reach = 2 * scale;
    return applyNR("smoothDetailsAlongDirectionsAtScaleWithSharpenAntiBloom",
                   outset(E(src), wholeOutset(reach)).unionWith(E(dir)), kGrowNS0, A.num(reach),
                   {src, dir, A.vec({scale, thresh, smooth, sharp}),
                    A.vec({pscale, 0.75f * coringThreshold, 2 / coringThreshold, maxContrast})},
                   false);
}

// ---------------------------------------------------------------------------------------------------
// Recombination through gradient masks

FLImageRef RAWReduceNoise::expandAndSharpenThroughGradientMask(const FLImage* hsy, const FLImage* full,
                                                               float sharpen) const {
    Args A;
    return applyNR("expandAndSharpenThroughGradientMask", outset(scaled(E(hsy), 2).unionWith(E(full)), 1), kExpandS0,
                   nullptr, {hsy, full, A.num(sharpen)}, true);
}

FLImageRef RAWReduceNoise::expandAndAddDetailsWithOverdrive(const FLImage* hsy, const FLImage* diff,
                                                            float contrast) const {
    Args A;
    return applyNR("expandAndAddDetailsWithOverdrive", outset(scaled(E(hsy), 2), 1).unionWith(E(diff)), kExpandS0,
                   nullptr, {hsy, diff, A.num(contrast)}, true);
}

FLImageRef RAWReduceNoise::expandAndAddDetailsThroughGradientMask(const FLImage* hsy, const FLImage* diff,
                                                                  const FLImage* sdiff, const FLImage* grad,
                                                                  float amount, float contrastOverdrive,
                                                                  float interpolant) const {
    Args A;
    const FLRect extent = unionOf({outset(scaled(E(hsy), 2), 1), E(grad), E(sdiff), E(diff)});
    return applyNR("expandAndAddDetailsThroughGradientMask", extent, kExpandS0, nullptr,
                   {hsy, diff, sdiff, grad, A.vec({amount, contrastOverdrive, interpolant, 0})}, true);
}

FLImageRef RAWReduceNoise::expandAndAddDetailsThroughGradientMask2(const FLImage* grad, const FLImage* hsy,
                                                                   const FLImage* diff, float soften,
                                                                   float sharpen) const {
    Args A;
    const FLRect extent = unionOf({outset(scaled(E(hsy), 2), 1), E(grad), E(diff)});
    return applyNR("expandAndAddDetailsThroughGradientMask2", extent, kExpandS1, nullptr,
                   {grad, hsy, diff, A.num(soften), A.num(sharpen)}, true);
}

FLImageRef RAWReduceNoise::expandAndAddDetailsThroughGradientMask3(const FLImage* hsy, const FLImage* diff,
                                                                   const FLImage* sdiff, const FLImage* grad,
                                                                   float amount, float sharpen,
                                                                   float interpolant) const {
    Args A;
    const FLRect extent = unionOf({outset(scaled(E(hsy), 2), 1), E(grad), E(sdiff), E(diff)});
    return applyNR("expandAndAddDetailsThroughGradientMask3", extent, kExpandS0, nullptr,
                   {hsy, diff, sdiff, grad, A.vec({amount, sharpen, interpolant, 0})}, true);
}

FLImageRef RAWReduceNoise::compositeThroughGradientMask(const FLImage* soft, const FLImage* full,
                                                        const FLImage* grad) const {
    return applyNR("compositeThroughGradientMask", unionOf({E(soft), E(full), E(grad)}), nullptr, nullptr,
                   {soft, full, grad}, true);
}

// ---------------------------------------------------------------------------------------------------
// Fine grain

FLImageRef RAWReduceNoise::fineGrainNoise(const FLImage* image) const {
    return applyNR("FineGrainNoise", outset(E(image), 1), kGrow1, nullptr, {image}, true);
}

FLImageRef RAWReduceNoise::fineGrainNoise2(const FLImage* image, float tinyBlurFactor) const {
    Args A;
    const float t = tinyBlurFactor;
    return applyNR("FineGrainNoise2", outset(E(image), 2), kGrow2, nullptr,
                   {image, A.vec({1 - 4 * t - 0.140625f, t - 0.09375f, -0.0625f, -0.0234375f}),
                    A.vec({-0.015625, -0.00390625, 0, 0})},
                   true);
}

FLImageRef RAWReduceNoise::addNoise(const FLImage* image, const FLImage* noise, float amount) const {
    if (!noise || !(amount >= 0.001f)) return bk::retained(const_cast<FLImage*>(image));
    Args A;
    return applyNR("AddNoise", E(image).unionWith(E(noise)), nullptr, nullptr, {image, noise, A.num(amount)}, true);
}

// ---------------------------------------------------------------------------------------------------
// Gathers

FLImageRef RAWReduceNoise::YAndRGBGather(const FLImage* src, const FLImage* cnr, const FLVector* kalvoFactors,
                                         const FLRect& crop, const FLVector* lumFactors) const {
    Args A;
    return applyNR("YAndRGBGather", crop, nullptr, nullptr, {src, cnr, kalvoFactors, A.rect(crop), lumFactors}, false);
}

FLImageRef RAWReduceNoise::YAndRGBGatherOpponentColor(const FLImage* src, const FLImage* cnr, const FLImage* originalY,
                                                      const FLVector* kalvoFactors, const FLRect& crop,
                                                      const FLVector* lf) const {
    Args A;
    return applyNR("YAndRGBGatherOpponentColor", crop, nullptr, nullptr,
                   {src, cnr, originalY, kalvoFactors, A.rect(crop), lf}, false);
}

FLImageRef RAWReduceNoise::expandAndSharpenThroughGradientMaskGather(const FLImage* src, const FLImage* hsy,
                                                                     const FLImage* cnr, float sharpen, float floor,
                                                                     const FLVector* kalvoFactors, const FLRect& crop,
                                                                     const FLVector* lumFactors) const {
    Args A;
    return applyNR("expandAndSharpenThroughGradientMaskGather", crop, kExpandS1, nullptr,
                   {src, hsy, cnr, A.num(sharpen), A.num(floor), kalvoFactors, A.rect(crop), lumFactors}, true);
}

FLImageRef RAWReduceNoise::expandAndSharpenThroughGradientMaskGatherOpponentColor(
    const FLImage* src, const FLImage* hsy, const FLImage* cnr, const FLImage* originalY, float sharpen, float floor,
    const FLVector* kalvoFactors, const FLRect& crop, const FLVector* lf) const {
    Args A;
    return applyNR("expandAndSharpenThroughGradientMaskGatherOpponentColor", crop, kExpandS1, nullptr,
                   {src, hsy, cnr, originalY, A.num(sharpen), A.num(floor), kalvoFactors, A.rect(crop), lf}, true);
}

FLImageRef RAWReduceNoise::expandAndSharpenDetailsThroughGradientMaskGather(const FLImage* src, const FLImage* hsy,
                                                                            const FLImage* cnr, float sharpen,
                                                                            float soften, float floor,
                                                                            const FLVector* kalvoFactors,
                                                                            const FLRect& crop,
                                                                            const FLVector* lumFactors) const {
    Args A;
    return applyNR("expandAndSharpenDetailsThroughGradientMaskGather", crop, kExpandS1, nullptr,
                   {src, hsy, cnr, A.num(sharpen), A.num(soften), A.num(floor), kalvoFactors, A.rect(crop), lumFactors},
                   true);
}

FLImageRef RAWReduceNoise::expandAndSharpenDetailsThroughGradientMaskGatherOpponentColor(
    const FLImage* src, const FLImage* hsy, const FLImage* cnr, const FLImage* originalY, float sharpen, float soften,
    float floor, const FLVector* kalvoFactors, const FLRect& crop, const FLVector* lf) const {
    Args A;
    return applyNR("expandAndSharpenDetailsThroughGradientMaskGatherOpponentColor", crop, kExpandS1, nullptr,
                   {src, hsy, cnr, originalY, A.num(sharpen), A.num(soften), A.num(floor), kalvoFactors, A.rect(crop),
                    lf},
                   true);
}
