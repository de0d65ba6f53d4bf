// The noise reduction before version 8: the tone boost removed, chroma noise reduction, luminance
// extraction, the luminance pipeline of the mode, the gather back to RGB and the boost again.

#include <cmath>
#include <cstdio>

#include "filters/RAWReduceNoise.h"
#include "filters/noise/NRPreV8Parameters.h"
#include "filters/noise/V8NoiseReduction.h"
#include "platform/mw/MW.h"

namespace {

bk::Ref<FLVector> vector4(const std::array<double, 4>& v) { return FLVector::create({v[0], v[1], v[2], v[3]}); }

FLRect halved(const FLRect& r) { return FLRect::make(r.x * 0.5, r.y * 0.5, r.width * 0.5, r.height * 0.5); }

// Fixed arguments of the despeckle passes.
constexpr float kDespeckleScale = 3.0f;
constexpr int kDespeckleCount = 5;
constexpr float kDespeckleLuminance = 0.0762951f;  // 5000 / 65535
constexpr float kDespeckleDiff = 2.6f;

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Chroma

FLImageRef RAWReduceNoise::outputCNR(const FLImage* image, const FLRect& /*extent*/, bool* debugProduct) const {
    if (debugProduct) *debugProduct = false;
    const NRChromaParameters_s c = nrChromaParameters(NRPreV8Inputs_s::fromFilter(*this));
    bk::Ref<FLVector> nv = vector4(c.nv);
    const float mA = c.moireAmount, R = c.moireRadius;
    if (c.t0 == 0 && R == 0) return multiplyByNeutralFactors(image, nv.get());
    FLImageRef h;
    if (R > 0) {
        if (R <= 2.0f && c.t1 == 0)
            return powerBlurFSHF(highFrequencyIntoAlpha(image, c.t0, nv.get()).get(), c.t0, mA, nv.get());
        h = extractHalfSizeRGBHF(image, nv.get(), c.t0);
        if (numberInput("inputShowHF") != 0) return h;
        h = powerBlurHF(h.get(), c.t0, mA, 1.0f);
        if (R >= 3.0f || c.t1 > 0)
            h = c.t1 > 0 ? powerBlurDespeckleHF(h.get(), c.t1, mA, kDespeckleScale, kDespeckleCount, kDespeckleLuminance,
                                                kDespeckleDiff)
                         : powerBlurHF(h.get(), 0.0f, mA, 3.0f);
        if (c.t2 > 0 || R >= 7.0f) h = powerBlurEarlyOutHF(h.get(), c.t2, mA, 7.0f);
        if (c.t3 > 0 || R >= 14.0f)
            h = c.hi ? powerBlurEarlyOut2HF(h.get(), c.t3, mA, 14.0f, 0.15f, c.ts) : powerBlurEarlyOutHF(h.get(), c.t3, mA, 14.0f);
    } else {
        if (c.t1 == 0) return powerBlurFS(image, c.t0, nv.get());
        h = extractHalfSizeRGB(image, nv.get());
        if (c.t0 > 0) h = powerBlur(h.get(), c.t0, 1.0f);
        if (c.t1 > 0)
            h = powerBlurDespeckle(h.get(), c.t1, kDespeckleScale, kDespeckleCount, kDespeckleLuminance, kDespeckleDiff);
        if (c.t2 > 0) h = powerBlurEarlyOut(h.get(), c.t2, 7.0f);
        if (c.t3 > 0) h = c.hi ? powerBlurEarlyOut2(h.get(), c.t3, 14.0f, 0.15f, c.ts) : powerBlurEarlyOut(h.get(), c.t3, 14.0f);
    }
    return expandHalfSizeRGB(perceptualToLinear(h.get()).get());
}

// ---------------------------------------------------------------------------------------------------
// Luminance

FLImageRef RAWReduceNoise::smoothingPasses(const FLImage* d, const FLImage* dirs, const NRPreV8Parameters_s& p, float r,
                                           float w, bool antiBloom) const {
    struct Pass {
        float scale, thresh, smoothA, smoothB, sharp, pscale;
    };
    // smooth = (smoothA ws + smoothB) w
    static const Pass passes[] = {{1, 0, 1, 0, 1, 1},
                                  {2, 0.25f, 0.66667f, 0.33333f, 0.6f, 2},
                                  {4, 0.5f, 0.33333f, 0.66667f, 0.36f, 3},
                                  {8, 0.75f, 0, 1, 0.216f, 4}};
    const float coring = 0.02054f * r;
    FLImageRef s = bk::retained(const_cast<FLImage*>(d));
    for (int i = 0; i < (antiBloom ? 3 : 4); ++i) {
        const Pass& q = passes[i];
        const float smooth = (q.smoothA * p.ws + q.smoothB) * w, sharp = q.sharp * p.ks;
        s = antiBloom ? smoothDetailsAlongDirectionsAtScaleWithSharpenAntiBloom(s.get(), dirs, q.scale, q.thresh, smooth,
                                                                                 sharp, q.pscale, coring, 0.1f)
                      : smoothDetailsAlongDirectionsAtScaleWithSharpen(s.get(), dirs, q.scale, q.thresh, smooth, sharp,
                                                                       q.pscale, coring);
    }
    return s;
}

FLImageRef RAWReduceNoise::luminancePipeline(const NRPreV8Parameters_s& p, bool opponent, float r, const FLImage* Y,
                                             const FLImage* cnr, const FLRect& E) const {
    bk::Ref<FLVector> iN = vector4(p.kalvo), lv = vector4(p.lv);
    auto gather = [&](const FLImageRef& o) {
        return opponent ? YAndRGBGatherOpponentColor(o.get(), cnr, Y, iN.get(), E, lv.get())
                        : YAndRGBGather(o.get(), cnr, iN.get(), E, lv.get());
    };
    if (p.mode != NRMode::directional) {
        FLImageRef G = gaborFiltersToSmoothedLuminanceAndGradient(Y, 1.0f, 0.0f);
        FLImageRef H = reduce(G.get());
        switch (p.mode) {
            case NRMode::sharpenOnly: {
                FLImageRef B = blurGradient(G.get(), p.lo, p.fac);
                return opponent ? expandAndSharpenThroughGradientMaskGatherOpponentColor(B.get(), H.get(), cnr, Y, p.a0, p.Df,
                                                                                          iN.get(), E, lv.get())
                                : expandAndSharpenThroughGradientMaskGather(B.get(), H.get(), cnr, p.a0, p.Df, iN.get(), E,
                                                                             lv.get());
            }
            case NRMode::soften: {
                FLImageRef B = blurGradient(G.get(), p.lo, p.fac);
                return opponent ? expandAndSharpenDetailsThroughGradientMaskGatherOpponentColor(
                                      B.get(), H.get(), cnr, Y, p.a0, p.soften, p.Df, iN.get(), E, lv.get())
                                : expandAndSharpenDetailsThroughGradientMaskGather(B.get(), H.get(), cnr, p.a0, p.soften,
                                                                                    p.Df, iN.get(), E, lv.get());
            }
            case NRMode::softenAndGrain: {
                FLImageRef B = blurGradient(G.get(), p.lo, p.fac);
                FLImageRef Dt = expandAndMakeDetails(B.get(), H.get());
                FLImageRef N = fineGrainNoise2(Dt.get(), 0.0f);
                FLImageRef O = expandAndAddDetailsThroughGradientMask2(B.get(), H.get(), Dt.get(), p.soften, p.a0);
                return gather(addNoise(O.get(), N.get(), p.Dg));
            }
            default: {  // contrast
                FLImageRef D1 = expandAndMakeDetails(G.get(), H.get());
                FLImageRef H2 = reduce(H.get()), D2 = expandAndMakeDetails(H.get(), H2.get());
                FLImageRef H3 = reduce(H2.get()), D3 = expandAndMakeDetails(H2.get(), H3.get());
                FLImageRef X = expandAndAddDetailsWithOverdrive(H3.get(), D3.get(), p.a2);
                FLImageRef X2 = expandAndAddDetailsWithOverdrive(X.get(), D2.get(), p.a1);
                FLImageRef N = fineGrainNoise2(D1.get(), 0.0f);
                FLImageRef B = blurGradient(G.get(), p.lo, p.fac);
                FLImageRef O = expandAndAddDetailsThroughGradientMask2(B.get(), X2.get(), D1.get(), p.soften, p.a0);
                return gather(addNoise(O.get(), N.get(), p.Dg));
            }
        }
    }

    // Directional mode: smoothing along directions at four levels, from the coarsest up.
    const float T2 = p.T2;
    FLImageRef V = 2.0 * double(T2) > 0.003 ? gaborFiltersToLuminanceAndVectorField(Y, p.tv)
                                            : gaborFiltersToSmoothedLuminanceAndGradient(Y, 1.0f, 0.0f);
    FLImageRef H1 = reduce(V.get()), D1 = expandAndMakeDetails(V.get(), H1.get());
    FLImageRef H2 = reduce(H1.get()), D2 = expandAndMakeDetails(H1.get(), H2.get());
    FLImageRef H3 = reduce(H2.get());
    // One coarse level's smoothing S and mask M of d with the field of level, at threshold t.
    auto coarseLevel = [&](const FLImage* level, const FLImage* d, float t, float rLimit, float cScale, float w,
                           FLImageRef& S, FLImageRef& M) {
        FLImageRef F = gaborFiltersToVectorField(level);
        float lo = 0, fac = 0;
        if (r > rLimit) {
            F = smoothVectorFieldAlongVectors(F.get());
            computeLowThreshold(lo, fac, t, 0.75f);
            FLImageRef Rd = vectorFieldToDirectionsAndGradients(F.get());
            FLImageRef K = directionsToCurvature(Rd.get(), cScale * p.kc);
            M = blurGradientPlusCurvature(K.get(), lo, fac, 0.0f, p.m);
            S = smoothingPasses(d, M.get(), p, r, w, true);
        } else {
            computeLowThreshold(lo, fac, t, 0.75f);
            FLImageRef Rd = vectorFieldToDirectionsAndGradients(F.get());
            S = smoothDetailsAlongDirections(d, Rd.get(), w);
            M = blurGradient(Rd.get(), lo, fac);
        }
    };
    if (T2 / 4 > 0.0025f) {
        FLImageRef S8, M;
        coarseLevel(H3.get(), H3.get(), T2 / 4, 2.5f, 0.03f, p.w8, S8, M);
        H3 = compositeThroughGradientMask(powerBlurY(H3.get(), T2 / 4).get(), S8.get(), M.get());
    }
    FLImageRef D3 = expandAndMakeDetails(H2.get(), H3.get());
    FLImageRef X;
    if (T2 / 2 > 0.003f) {
        FLImageRef S4, M;
        coarseLevel(H2.get(), D3.get(), T2 / 2, 1.7f, 0.1111f, p.w4, S4, M);
        X = expandAndAddDetailsThroughGradientMask(H3.get(), D3.get(), S4.get(), M.get(), 1 - p.w4, p.a2,
                                                   std::fmin(p.over / 0.5625f, 1.0f));
    } else {
        X = expandAndAddDetailsWithOverdrive(H3.get(), D3.get(), p.a2);
    }
    FLImageRef K2, X2;
    if (T2 > 0.003f) {
        FLImageRef F = gaborFiltersToVectorField(H1.get()), S2, M;
        float lo2 = 0, fac2 = 0;
        computeLowThreshold(lo2, fac2, T2, 0.75f);
        if (r > 1.4f) {
            F = smoothVectorFieldAlongVectors(F.get());
            FLImageRef Rd = vectorFieldToDirectionsAndGradients(F.get());
            K2 = directionsToCurvature(Rd.get(), 0.3333f * p.kc);
            M = blurGradientPlusCurvature(K2.get(), lo2, fac2, 0.0f, p.m);
            S2 = smoothingPasses(D2.get(), M.get(), p, r, p.w2, false);
        } else {
            FLImageRef Rd = vectorFieldToDirectionsAndGradients(F.get());
            S2 = smoothDetailsAlongDirections(D2.get(), Rd.get(), p.w2);
            M = blurGradient(Rd.get(), lo2, fac2);
        }
        X2 = expandAndAddDetailsThroughGradientMask(X.get(), D2.get(), S2.get(), M.get(), 1 - p.w2, p.a1,
                                                    std::fmin(p.over / 0.75f, 1.0f));
    } else {
        X2 = expandAndAddDetailsWithOverdrive(X.get(), D2.get(), p.a1);
    }
    float lo1 = 0, fac1 = 0;
    computeLowThreshold(lo1, fac1, 2 * T2, 0.75f);
    FLImageRef O, N;
    if (2 * T2 > 0.003f) {
        FLImageRef Rd = vectorFieldToDirectionsAndGradients(smoothVectorFieldAlongVectors(V.get()).get());
        FLImageRef K = directionsToCurvature(Rd.get(), p.kc);
        if (r > 3.5f && K2) K = mergeHalfSizeCurvature(K2.get(), K.get());
        FLImageRef M = blurGradientPlusCurvature(K.get(), lo1, fac1, 0.0f, p.m);
        FLImageRef S1 = smoothingPasses(D1.get(), M.get(), p, r, p.w1, false);
        if (p.Dg > 0) N = fineGrainNoise2(D1.get(), 0.0f);
        O = expandAndAddDetailsThroughGradientMask3(X2.get(), D1.get(), S1.get(), M.get(), p.w1, p.a0, 1 - p.over);
    } else {
        if (p.Dg > 0) N = fineGrainNoise2(D1.get(), 0.0f);
        O = expandAndAddDetailsThroughGradientMask2(blurGradient(V.get(), lo1, fac1).get(), X2.get(), D1.get(), p.soften,
                                                    p.a0);
    }
    if (p.Dg > 0) O = addNoise(O.get(), N.get(), p.Dg);
    return gather(O);
}

// ---------------------------------------------------------------------------------------------------
// The pipeline

FLImageRef RAWReduceNoise::preV8OutputImage() const {
    FLImage* input = imageInput(kFLInputImageKey);
    if (!input) return nullptr;
    auto passThrough = [input](const char* why) {
        mw::log("Noise reduction: %s; the image is passed through.", why);
        return bk::retained(input);
    };
    const FLRect E = input->extent();
    if (E.isEmpty() || E.isInfinite()) return passThrough("the input image has no bounded extent");
    const NRPreV8Inputs_s in = NRPreV8Inputs_s::fromFilter(*this);
    if (!in.hasLum) return passThrough("no usable luminance factors");
    const NRPreV8Parameters_s p = nrPreV8Parameters(in);

    FLImageRef U = outputUnboost(input->imageByClampingToExtent().get());
    bool debugProduct = false;
    FLImageRef cnr = outputCNR(U.get(), E, &debugProduct);
    if (numberInput("inputShowHF") != 0) {
        const float v[3] = {static_cast<float>(p.kalvo[0]), static_cast<float>(p.kalvo[1]), static_cast<float>(p.kalvo[2])};
        return makeHighFrequencyView(cnr.get(), v, halved(E));
    }
    FLImageRef Y;
    if (in.opponent) {
        bk::Ref<FLVector> nf = FLVector::create({in.neutral[0], in.neutral[1], in.neutral[2], 1});
        Y = extractYOpponentColor(U.get(), nf.get(), vector4(p.lv).get(), vector4(p.noise).get());
    } else {
        Y = extractY(U.get(), vector4(p.nl).get());
    }
    FLImageRef out = luminancePipeline(p, in.opponent, in.r, Y.get(), cnr.get(), E);
    if (!out) return passThrough("the noise-reduction graph could not be built");
    return outputBoost(out.get());
}

// ---------------------------------------------------------------------------------------------------
// Kernel loaders

std::vector<bk::Ref<FLKernel>> RAWReduceNoise::kernelArrayWithResourceName(const std::string& /*name*/) { return {}; }

FLKernel* RAWReduceNoise::kernelWithName(const std::string& name, const std::vector<bk::Ref<FLKernel>>& kernels) {
    for (const bk::Ref<FLKernel>& k : kernels)
        if (k && k->name() == name) return k.get();
    std::printf("kernel %.256s not found\n", name.c_str());
    return nullptr;
}
