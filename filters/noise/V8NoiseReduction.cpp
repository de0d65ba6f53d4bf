#include "filters/noise/V8NoiseReduction.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "filters/RAWKernels.h"
#include "filters/noise/NRBlockSupport.h"
#include "platform/fluxel/FLFilter.h"
#include "platform/fluxel/FLVector.h"
#include "platform/mw/MW.h"

namespace {

FLRect grown(const FLRect& r, double n) { return r.insetBy(-n, -n); }

FLRect scaled(const FLRect& r, double f) {
    if (r.isInfinite() || r.isEmpty()) return r;
    return FLRect::make(r.x * f, r.y * f, r.width * f, r.height * f);
}

FLRect extentOf(const FLImageRef& i) { return i ? i->extent() : FLRect::null(); }

FLRect fromCorners(float x0, float y0, float x1, float y1) {
    return FLRect::make(x0, y0, static_cast<double>(x1) - x0, static_cast<double>(y1) - y0);
}

// Rules of the pipeline.
FLKernelROICallback growRule(double n) {
    return [n](int, const FLRect& r, const bk::Object*) { return grown(r, n); };
}

// The needed rect of a half-resolution input.
FLRect halfMapping(const FLRect& r) {
    if (r.isInfinite()) return r;
    return fromCorners(static_cast<float>(std::floor(r.x / 2)) - 0.5f, static_cast<float>(std::floor(r.y / 2)) - 0.5f,
                       static_cast<float>(std::floor(r.maxX() / 2)) + 2.5f,
                       static_cast<float>(std::floor(r.maxY() / 2)) + 2.5f);
}

// The needed rect of a full-resolution input of a half-resolution output (reduce, extraction).
FLRect doubledMapping(const FLRect& r) {
    if (r.isInfinite()) return r;
    auto edge = [](double v) { return 2.0f * static_cast<float>(std::floor(v)) + 0.5f; };
    return grown(fromCorners(edge(r.x), edge(r.y), edge(r.maxX()), edge(r.maxY())), 2);
}

// The needed rect of a half-resolution input of a full-resolution output (chroma expansion).
FLRect halvedMapping(const FLRect& r) {
    if (r.isInfinite()) return r;
    auto edge = [](double v) { return static_cast<float>(std::floor(0.5f * static_cast<float>(v))) + 0.5f; };
    return grown(fromCorners(edge(r.x), edge(r.y), edge(r.maxX()), edge(r.maxY())), 1);
}

// Input 0 at half resolution, the others at the output's.
FLKernelROICallback coarseFirstRule() {
    return [](int i, const FLRect& r, const bk::Object*) { return i == 0 ? halfMapping(r) : r; };
}

// Input `index` as given, the others grown by n.
FLKernelROICallback growAllBut(int index, double n) {
    return [index, n](int i, const FLRect& r, const bk::Object*) { return i == index ? r : grown(r, n); };
}

FLRect unionOf(std::initializer_list<FLRect> rects) {
    FLRect u = FLRect::null();
    for (const FLRect& r : rects) u = u.unionWith(r);
    return u;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

RAWV8NoiseReduction::RAWV8NoiseReduction(V8NoiseInputs_s inputs, V8Trace* trace)
    : mIn(std::move(inputs)), mTrace(trace) {}

bool RAWV8NoiseReduction::checkDictionary(std::string& problem) {
    V8ISOLookup_s look = v8LookUpISO(mIn.isoDictionary.get(), mIn.iso);
    if (!look.place) {
        problem = look.problem;
        return false;
    }
    mPlace = *look.place;
    mChecked = true;
    mLum = v8LuminanceParameters(mIn, mPlace);
    return true;
}

FLImageRef RAWV8NoiseReduction::apply(FLKernel* kernel, const char* name, const FLRect& extent,
                                      const FLKernelROICallback& roi, const std::vector<const bk::Object*>& args) {
    if (mTrace) {
        V8Step_s step{name, {}};
        for (const bk::Object* a : args) {
            if (const bk::Number* n = bk::as<bk::Number>(a)) step.numbers.push_back(n->floatValue());
            if (const FLVector* v = flAs<FLVector>(a))
                for (size_t c = 0; c < v->count(); ++c) step.numbers.push_back(static_cast<float>(v->component(c)));
        }
        mTrace->push_back(std::move(step));
    }
    for (const bk::Object* a : args)
        if (!a) return nullptr;  // an earlier stage failed
    if (!kernel) {
        mw::log("V8 noise reduction: no kernel %s", name);
        return nullptr;
    }
    return kernel->applyWithExtent(extent, roi, args, nullptr, nullptr);
}

FLImageRef RAWV8NoiseReduction::lnr(const char* name, const FLRect& extent, const FLKernelROICallback& roi,
                                    const std::vector<const bk::Object*>& args) {
    return apply(V8LNRKernels::kernelWithName(name), name, extent, roi, args);
}

FLImageRef RAWV8NoiseReduction::cnr(const char* name, const FLRect& extent, const FLKernelROICallback& roi,
                                    const std::vector<const bk::Object*>& args) {
    return apply(V8CNRKernels::kernelWithName(name), name, extent, roi, args);
}

// Argument objects that live as long as the graph's nodes need them (kernel values are copied at
// application, so the objects themselves only need to outlive the call).
using nrblocks::Args;

// ---------------------------------------------------------------------------------------------------
// Chroma

bool RAWV8NoiseReduction::isBayerGreenAlignedforImage(const FLImage* image, int32_t pattern) {
    FLRect r = image ? image->extent().integral() : FLRect::null();
    if (r.isInfinite() || !(std::fabs(r.x) < 1e15) || !(std::fabs(r.y) < 1e15)) r = FLRect::null();
    const int64_t x0 = static_cast<int64_t>(r.x), y0 = static_cast<int64_t>(r.y);
    const uint32_t p = static_cast<uint32_t>(pattern);
    const int64_t g = (p == 0x61616161u || p == 0x49494949u) ? 1 : 0;
    return ((g + x0 + y0) & 1) != 0;
}

FLImageRef RAWV8NoiseReduction::imageCroppedTo(const FLImage* image, const FLRect& rect) {
    if (!image) return nullptr;
    bk::Ref<FLFilter> crop = FLFilter::filterWithName("FLCrop");
    if (!crop) return image->cropped(rect);
    auto r = FLVector::fromRect(rect);
    crop->setValue(image, kFLInputImageKey);
    crop->setValue(r.get(), "inputRectangle");
    return crop->outputImage();
}

FLImageRef makeHighFrequencyView(const FLImage* image, const float v[3], const FLRect& rect) {
    if (!image) return nullptr;
    const float r[4] = {0, 0, 0, v[0]}, g[4] = {0, 0, 0, v[1]}, b[4] = {0, 0, 0, v[2]}, a[4] = {0, 0, 0, 0};
    const float bias[4] = {0, 0, 0, 1};
    FLImageRef view = image->withColorMatrix(r, g, b, a, bias);
    view = RAWV8NoiseReduction::imageCroppedTo(view.get(), rect);
    if (!view) return nullptr;
    return view->imageBySamplingNearest()->transformed(dravik::Affine::scaling(2, 2));
}

FLImageRef RAWV8NoiseReduction::outputCNR(const FLImage* image, const FLRect& /*E0*/, const FLRect& E1) {
    if (!image || !mChecked) return nullptr;
    const V8ChromaParameters_s cp = v8ChromaParameters(mIn, mPlace);
    const int N = cp.activeScales;
    const float R = cp.moireRadius, mA = cp.moireAmount;
    const auto& nf = cp.neutral;
    Args A;
    const bk::Object* nv = A.vec({nf[0], nf[1], nf[2], 1});
    const float gs = isBayerGreenAlignedforImage(flAs<FLImage>(mIn.image), mIn.sensorPattern) ? -1.0f : 1.0f;
    const FLRect E = image->extent();
    auto coeff = [&](int s) { return A.vec({cp.coefficients[s][0], cp.coefficients[s][1], cp.coefficients[s][2], mA}); };

    if (N == 0 && R <= 0) return cnr("multiplyByNeutralFactors", E, nullptr, {image, nv});

    if (N <= 1 && R <= 2.0f) {
        FLImageRef src = bk::retained(const_cast<FLImage*>(image));
        if (R > 0)
            src = cnr("highFrequencyIntoAlpha", E, growRule(1), {image, nv, A.num(mIn.highFrequencyFactor), A.num(gs)});
        return cnr(R > 0 ? "powerBlurLFSHF" : "powerBlurLFS", grown(extentOf(src), 4), growRule(4),
                   {src.get(), A.vec({cp.gr, 1, cp.gb, 0}), coeff(0), nv});
    }

    FLImageRef h = cnr(R > 0 ? "extractHRGBHF" : "extractHRGB", scaled(E, 0.5),
                       [](int, const FLRect& r, const bk::Object*) { return doubledMapping(r); },
                       {image, nv, A.vec({mIn.highFrequencyFactor, gs, 0, 0})});
    if (mIn.showHF) {
        const float inv[3] = {static_cast<float>(1.0 / nf[0]), static_cast<float>(1.0 / nf[1]),
                              static_cast<float>(1.0 / nf[2])};
        return makeHighFrequencyView(h.get(), inv, E1);
    }

    struct Pass {
        float lo, hi, factor, spacing, margin;
    };
    static const Pass kPasses[4] = {{0, 1, 1, 1, 2}, {1, 3, 0.5f, 3, 6}, {3, 7, 0.25f, 7, 14}, {7, 14, 0.142857f, 14, 28}};
    const bool despeckle = v8DespeckleEnabled(mIn.despeckleParameters.get());
    FLImageRef cur = h;
    for (int i = 0; i < 4; ++i) {
        const Pass& p = kPasses[i];
        const bool runs = i == 0 || (i == 1 && (N >= 2 || R >= 1)) || (i == 2 && (N >= 3 || R >= 3)) ||
                          (i == 3 && (N == 4 || R >= 7));
        if (!runs) break;
        const char* suffix = "";
        const char* inner = "";
        float t = 0;
        if (R >= p.hi) {
            suffix = "HF";
        } else if (R > p.lo || (i == 0 && R != 0)) {
            suffix = "HF";
            inner = "i";
            t = std::clamp((R - p.lo) * p.factor, 0.0f, 1.0f);
        }
        const char* base = "powerBlurL";
        if (i == 1 && despeckle) base = "powerBlurDespeckleL";
        if (i == 2) base = "powerBlurEarlyOutL";
        if (i == 3) base = mIn.adjustedRNAmount() > 1.5f ? "powerBlurEarlyOut2L" : "powerBlurEarlyOutL";
        char name[64];
        std::snprintf(name, sizeof name, "%s%s%s", base, suffix, inner);
        std::vector<const bk::Object*> args = {cur.get(), A.vec({cp.gr, 1, cp.gb, p.spacing}), coeff(i)};
        if (i == 1 && despeckle) {
            for (const auto& s : v8SpeckleVectors(mIn.despeckleParameters.get(), t)) args.push_back(A.vec({s[0], s[1], s[2], s[3]}));
        } else if (i == 3 && mIn.adjustedRNAmount() > 1.5f) {
            args.push_back(A.vec({5.0, 0.15, t, 0}));
        } else {
            args.push_back(A.num(t));
        }
        cur = cnr(name, grown(extentOf(cur), p.margin), growRule(p.margin), args);
    }
    return cnr("expandHRGB", scaled(extentOf(cur), 2),
               [](int, const FLRect& r, const bk::Object*) { return halvedMapping(r); }, {cur.get()});
}

// ---------------------------------------------------------------------------------------------------
// Luminance

namespace {

// Overshoot (lo, hi, limit) of each level in units of k, finest first.
constexpr float kOvershoot[4][3] = {{0.004f, 0.012f, 0.008f}, {0.0007f, 0.0021f, 0.0014f}, {0.0005f, 0.0015f, 0.001f},
                                    {0.0003f, 0.0009f, 0.0006f}};

}  // namespace

FLImageRef RAWV8NoiseReduction::smoothingPasses(FLImageRef d, const FLImageRef& g, int passes, float t, bool antiBloom) {
    static const float kStep[4] = {1, 2, 4, 8}, kAcross[4] = {1, 2, 3, 4}, kGrowth[4] = {2, 4, 8, 16};
    static const float kCurve[4] = {0, 0.25f, 0.5f, 0.75f}, kSharp[4] = {1, 0.6f, 0.36f, 0.216f};
    const float sk = mLum.sk, s = mLum.sharpening;
    const float blend[4] = {sk, 0.66667f * sk + 0.33333f, 0.33333f * sk + 0.66667f, 1.0f};
    Args A;
    for (int i = 0; i < passes; ++i) {
        const bk::Object* parms = A.vec({kStep[i], t + kCurve[i] * (1 - t), blend[i], kSharp[i] * s});
        const bk::Object* parms2 = antiBloom ? A.vec({kAcross[i], mLum.passFloor, mLum.passGain, 0.1})
                                             : A.vec({kAcross[i], mLum.passFloor, mLum.passGain});
        const FLRect extent = grown(extentOf(d), kGrowth[i]).unionWith(extentOf(g));
        d = lnr(antiBloom ? "smoothDSharpenAntiBloom" : "smoothDSharpen", extent, growAllBut(1, kGrowth[i]),
                {d.get(), g.get(), parms, parms2});
    }
    return d;
}

FLImageRef RAWV8NoiseReduction::luminance(const FLImageRef& src, const FLImageRef& chroma) {
    const V8LuminanceParameters_s& P = mLum;
    const auto& lf = *mIn.lumFactors;
    const auto& nf = mIn.neutralFactors;
    Args A;
    auto model = [&A](const std::array<float, 3>& m) { return A.vec({m[0], m[1], m[2], 0}); };
    const FLImage* input = flAs<FLImage>(mIn.image);

    // Step 2: luminance and pyramid.
    FLImageRef y0 = lnr("extractY", extentOf(src), nullptr,
                        {src.get(), A.vec({lf[0] * nf[0], lf[1] * nf[1], lf[2] * nf[2], 1})});
    const V8LevelParameters_s& F = P.level[kV8Full];
    const bool pathA = F.directional();
    FLImageRef yF = pathA ? lnr("gaborToYAndVF", extentOf(y0), growRule(3), {y0.get(), A.num(0.5f)})
                          : lnr("gaborToSYAndG", extentOf(y0), growRule(2),
                                {y0.get(), A.num(1.0f), A.vec({0.859375, -0.09375, -0.0625, -0.0234375}),
                                 A.vec({-0.015625, -0.00390625, 0, 0})});
    FLImageRef y[5] = {yF};
    FLImageRef d[4];
    for (int lv = 0; lv < 4; ++lv) {
        y[lv + 1] = lnr("reduce", scaled(extentOf(y[lv]), 0.5),
                        [](int, const FLRect& r, const bk::Object*) { return doubledMapping(r); }, {y[lv].get()});
        d[lv] = lnr("expandAndMakeD", extentOf(y[lv]).unionWith(grown(scaled(extentOf(y[lv + 1]), 2), 1)),
                    [](int i, const FLRect& r, const bk::Object*) { return i == 1 ? halfMapping(r) : r; },
                    {y[lv].get(), y[lv + 1].get()});
    }

    // Step 3: coarse to fine.
    const float erd = P.e * P.rn;
    FLImageRef prev = y[4];
    for (int lv = kV8Eighth; lv >= kV8Half; --lv) {
        const V8LevelParameters_s& L = P.level[lv];
        const FLRect coarse = grown(scaled(extentOf(prev), 2), 1);
        if (!L.directional()) {
            prev = lnr("expandPlusDWithOverdrive", extentOf(d[lv]).unionWith(coarse), coarseFirstRule(),
                       {prev.get(), d[lv].get(), A.num(L.detailAmount)});
            continue;
        }
        FLImageRef vf = lnr("gaborToVF", grown(extentOf(y[lv]), 3), growRule(3), {y[lv].get()});
        vf = lnr("smoothVF", grown(extentOf(vf), 3), growRule(3), {vf.get()});
        FLImageRef gd = lnr("VFToGDIR", extentOf(vf), nullptr, {vf.get()});
        FLImageRef dc = lnr("DIRToC", grown(extentOf(gd), 8), growRule(8), {gd.get(), y[lv].get(), model(L.curvatureModel)});
        FLImageRef g = lnr("annealGAndC", grown(extentOf(dc), 1).unionWith(extentOf(y[lv])), growAllBut(1, 1),
                           {dc.get(), y[lv].get(), model(L.yModel), A.num(P.cfactor)});
        FLImageRef s = d[lv];
        if (lv == kV8Quarter && erd > 2.4f) s = smoothingPasses(s, g, 3, P.lowCurvature[1], true);
        if (lv == kV8Half && erd > 1.7f) s = smoothingPasses(s, g, 4, P.lowCurvature[2], false);
        const float* o = kOvershoot[lv];
        prev = lnr("expandPlusDThruG", unionOf({extentOf(d[lv]), extentOf(s), extentOf(g), coarse}), coarseFirstRule(),
                   {prev.get(), d[lv].get(), s.get(), g.get(), A.vec({0, L.detailAmount, L.blendHi, L.maskWeight()}),
                    A.vec({o[0] * P.k, o[1] * P.k, o[2] * P.k, 0}), A.vec({L.outmaskAmount, L.outmaskAttenuation, 0, 0})});
    }

    // Step 4: the full level.
    const FLRect coarse = grown(scaled(extentOf(prev), 2), 1);
    const float* o = kOvershoot[kV8Full];
    const bk::Object* om = A.vec({F.outmaskAmount, F.outmaskAttenuation, 0, 0});
    FLImageRef rF, gF, fg;
    if (pathA) {
        FLImageRef vf = lnr("smoothVF", grown(extentOf(yF), 3), growRule(3), {yF.get()});
        FLImageRef gd = lnr("VFToGDIR", extentOf(vf), nullptr, {vf.get()});
        FLImageRef dc = lnr("DIRToC", grown(extentOf(gd), 8), growRule(8), {gd.get(), yF.get(), model(F.curvatureModel)});
        gF = lnr("annealGAndC", grown(extentOf(dc), 1).unionWith(extentOf(yF)), growAllBut(1, 1),
                 {dc.get(), yF.get(), model(F.yModel), A.num(P.cfactor)});
        FLImageRef s = smoothingPasses(d[kV8Full], gF, 4, P.lowCurvature[3], false);
        if (P.detail > 0) fg = lnr("FGN", grown(extentOf(d[kV8Full]), 2), growRule(2), {d[kV8Full].get()});
        rF = lnr("expandPlusDThruG3", unionOf({extentOf(d[kV8Full]), extentOf(s), extentOf(gF), coarse}),
                 coarseFirstRule(),
                 {prev.get(), d[kV8Full].get(), s.get(), gF.get(), A.vec({P.rs, F.detailAmount, 1 - P.lnrAmount, 1.0}),
                  A.vec({o[0] * P.k, o[1] * P.k, o[2] * P.k, P.r0}), om});
    } else {
        if (P.detail > 0) fg = lnr("FGN", grown(extentOf(d[kV8Full]), 2), growRule(2), {d[kV8Full].get()});
        gF = lnr("annealG", grown(extentOf(yF), 1), growRule(1), {yF.get(), yF.get(), model(F.yModel)});
        rF = lnr("expandPlusDThruG2", unionOf({extentOf(gF), extentOf(d[kV8Full]), coarse}), coarseFirstRule(),
                 {prev.get(), d[kV8Full].get(), gF.get(), A.vec({F.detailAmount, 1.0, P.rs, P.r0}),
                  A.vec({o[0] * P.k, o[1] * P.k, o[2] * P.k, 0}), om});
    }
    if (P.detail > 0 && P.detail >= 0.001f && fg)
        rF = lnr("addFGN", extentOf(rF).unionWith(extentOf(fg)), nullptr, {rF.get(), fg.get(), gF.get(), A.num(P.detail)});

    // Step 5: gather and crop.
    const bk::Object* inverse = A.vec({1.0 / static_cast<double>(nf[0]), 1.0 / static_cast<double>(nf[1]),
                                       1.0 / static_cast<double>(nf[2]), 1});
    FLImageRef out = lnr("YAndRGBGather", unionOf({extentOf(rF), extentOf(y0), extentOf(chroma)}), nullptr,
                         {rF.get(), y0.get(), chroma.get(), inverse, A.vec({lf[0], lf[1], lf[2]})});
    return out ? imageCroppedTo(out.get(), input->extent()) : nullptr;
}

FLImageRef RAWV8NoiseReduction::V8OutputImage() {
    FLImage* input = flAs<FLImage>(mIn.image);
    if (!input) return nullptr;
    auto passThrough = [input](const std::string& why) {
        mw::log("V8 noise reduction: %s; the image is passed through.", why.c_str());
        return bk::retained(input);
    };
    std::string problem;
    if (!checkDictionary(problem)) return passThrough(problem);
    const FLRect E = input->extent();
    if (E.isEmpty() || E.isInfinite()) return passThrough("the input image has no bounded extent");
    if (!mIn.lumFactors) return passThrough("no usable luminance factors");

    FLImageRef src = input->imageByClampingToExtent();
    FLImageRef chroma = outputCNR(src.get(), E, scaled(E, 0.5));
    if (mIn.showHF) return chroma;
    FLImageRef out = chroma ? luminance(src, chroma) : nullptr;
    if (!out) return passThrough("the noise-reduction graph could not be built");
    return out;
}
