#include "recon/opencl/NREnvironment.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/SafeInt.h"
#include "platform/basekit/Values.h"
#include "recon/opencl/EnvironmentSetUp.h"

const char* const kNRProgramNames[kNRProgramCount] = {
    "ScatterGather", "Laplacian", "power_blur_NR_V2", "Gabor", "GaborAV", "Gabor-5X5-8-W4", "Detail", "RandomTile",
};

const rawKernelInfo_s kNRKernels[kNRKernelCount] = {
    {"RGB16ScatterToYAndHalfSizeRGB", "Scatter RGB -> Y+HRGB", 0, 4, 4, 1},
    {"RGB16ScatterToYAndHalfSizeRGB_1", "Scatter RGB -> Y+HRGB 1", 0, 2, 2, 0},
    {"PowerBlur_Diamond_1_Q4", "PB Diamond 1 Q4", 2, 2, 2, 1},
    {"PowerBlur_Diamond_1_Q1", "PB Diamond 1 Q1", 2, 1, 1, 0},
    {"PowerBlur_Diamond_3_Q16", "PB Diamond 3 Q16", 2, 16, 1, 1},
    {"PowerBlur_Diamond_3_Q1", "PB Diamond 3 Q1", 2, 1, 1, 0},
    {"PowerBlur_Diamond_7_Q4", "PB Diamond 7 Q4", 2, 4, 1, 1},
    {"PowerBlur_Diamond_7_Q1", "PB Diamond 7 Q1", 2, 1, 1, 0},
    {"PowerBlur_Diamond_14_Q4", "PB Diamond 14 Q4", 2, 4, 1, 1},
    {"PowerBlur_Diamond_14_Q1", "PB Diamond 14 Q1", 2, 1, 1, 0},
    {"SmoothVectorFieldAlongVectors2", "Smooth VF along VF 2", 4, 1, 1, 0},
    {"YAndHalfSizeRGBGatherToRGB16", "Gather Y+HRGB -> RGB", 0, 4, 4, 1},
    {"YAndHalfSizeRGBGatherToRGB_1", "Gather Y+HRGB -> RGB 1", 0, 2, 2, 0},
    {"GaborFiltersToVectorField_4D", "Gabor F -> VF 4D", 5, 4, 4, 1},
    {"GaborFiltersToVectorField_1_4D", "Gabor F -> VF 1 4D", 5, 1, 1, 0},
    {"GaborFiltersToSmoothedLuminance_4D", "Gabor F -> SmoothedLum 4D", 5, 4, 4, 1},
    {"GaborFiltersToSmoothedLuminance_1_4D", "Gabor F -> SmoothedLum 1 4D", 5, 1, 1, 0},
    {"GaborFiltersToSmoothedLuminanceAndGradient_4D", "Gabor F -> SmoothedLum+Grad 4D", 5, 4, 4, 1},
    {"GaborFiltersToSmoothedLuminanceAndGradient_1_4D", "Gabor F -> SmoothedLum+Grad 1 4D", 5, 1, 1, 0},
    {"GaborFiltersToSmoothedLuminanceAndVectorField_4D", "Gabor F -> SmoothedLum+VF 4D", 5, 4, 4, 1},
    {"GaborFiltersToSmoothedLuminanceAndVectorField_1_4D", "Gabor F -> SmoothedLum+VF 1 4D", 5, 1, 1, 0},
    {"BlurGradient_1", "Blur Grad 1", 5, 1, 1, 0},
    {"BlurGradient_Q16", "Blur Grad 16", 5, 4, 4, 1},
    {"FineGrainNoise", "Fine Grain Noise", 5, 1, 1, 0},
    {"VectorFieldToDirectionsAndGradients_4D", "VF -> Dir+Grad 4D", 3, 4, 4, 1},
    {"VectorFieldToDirectionsAndGradients_1_4D", "VF -> Dir+Grad 1 4D", 3, 1, 1, 0},
    {"SmoothDetailsAlongDirections_4D", "Smooth Details Along Dir 4D", 3, 4, 4, 1},
    {"SmoothDetailsAlongDirections_1_4D", "Smooth Details Along Dir 1 4D", 3, 1, 1, 0},
    {"reduce", "Reduce", 1, 8, 2, 1},
    {"reduce_1", "Reduce 1", 1, 2, 2, 0},
    {"expandAndMakeDetails", "Expand+Make Details", 1, 1, 1, 0},
    {"expandAndMakeDetails_4", "Expand+Make Details 4", 1, 2, 2, 1},
    {"expandAndAddDetailsThroughGradientMask", "Expand+Add Details (Grad Mask)", 1, 1, 1, 0},
    {"expandAndAddDetailsThroughGradientMask2", "Expand+Add Details (Grad Mask)2", 1, 1, 1, 0},
    {"expandAndAddDetailsThroughGradientMask2_4", "Expand+Add Details (Grad Mask)2 4", 1, 2, 2, 1},
    {"expandAndSharpenDetailsThroughGradientMask", "Expand+Sharpen Details (Grad Mask)", 1, 1, 1, 0},
    {"expandAndSharpenDetailsThroughGradientMask_4", "Expand+Sharpen Details (Grad Mask) 4", 1, 2, 2, 1},
    {"expandAndAddDetailsThroughGradientMask3", "Expand+Add Details (Grad Mask)3", 1, 1, 1, 0},
    {"expandAndAddDetailsWithOverdrive", "Expand+Add Details w/Overdrive", 1, 1, 1, 0},
    {"expandAndAddDetailsWithOverdrive_4", "Expand+Add Details w/Overdrive 4", 1, 2, 2, 1},
    {"expandAndSharpenThroughGradientMask_4", "Expand+Sharpen (Grad Mask) 4", 1, 2, 2, 1},
    {"expandAndSharpenThroughGradientMask_1", "Expand+Sharpen (Grad Mask) 1", 1, 1, 1, 0},
    {"expandAndSharpenDetailsThroughGradientMaskGather_4", "Expand+Sharpen Details(Grad Mask)+Gather 4", 1, 2, 2, 1},
    {"expandAndSharpenDetailsThroughGradientMaskGather", "Expand+Sharpen Details(Grad Mask)+Gather 1", 1, 1, 1, 0},
    {"expandAndSharpenThroughGradientMaskGather_4", "Expand+Sharpen (Grad Mask)+Gather 4", 1, 2, 2, 1},
    {"expandAndSharpenThroughGradientMaskGather_1", "Expand+Sharpen (Grad Mask)+Gather 1", 1, 1, 1, 0},
    {"addNoiseStep", "Add Noise", 6, 1, 1, 0},
    {"setRandomTile1", "Set Random Tile 1", 7, 1, 1, 0},
    {"setRandomTile2", "Set Random Tile 2", 7, 1, 1, 0},
    {"setRandomTile3", "Set Random Tile 3", 7, 1, 1, 0},
    {"setRandomTile4", "Set Random Tile 4", 7, 1, 1, 0},
};

namespace {

struct specRow_s {
    const char* name;
    int32_t plane;  // 0 full, 1 half, 2 quarter, 3 eighth, 4 a table
    int32_t samples, bytes, entries;
};

const specRow_s kSpecRows[kNRSpecCount] = {
    {"full-size color NR", 0, 3, 2, 0},
    {"full-size Original Y", 0, 1, 2, 0},
    {"full-size Y", 0, 1, 2, 0},
    {"full-size detail", 0, 1, 2, 0},
    {"full-size fine grain noise", 0, 1, 2, 0},
    {"full-size smoothed detail", 0, 1, 2, 0},
    {"half-size Y", 1, 1, 2, 0},
    {"half-size RGB", 1, 3, 2, 0},
    {"half-size smoothed Y", 1, 1, 2, 0},
    {"half-size detail", 1, 1, 2, 0},
    {"half-size smoothed detail", 1, 1, 2, 0},
    {"half-size RGB NR", 1, 3, 2, 0},
    {"quarter-size Y", 2, 1, 2, 0},
    {"quarter-size smoothed Y", 2, 1, 2, 0},
    {"quarter-size detail", 2, 1, 2, 0},
    {"quarter-size smoothed detail", 2, 1, 2, 0},
    {"eighth-size Y", 3, 1, 2, 0},
    {"full-size vector field", 0, 2, 2, 0},
    {"full-size smoothed vector field", 0, 2, 2, 0},
    {"full-size directions", 0, 1, 2, 0},
    {"full-size gradients", 0, 1, 2, 0},
    {"full-size smoothed gradients", 0, 1, 2, 0},
    {"half-size vector field", 1, 2, 2, 0},
    {"half-size smoothed vector field", 1, 2, 2, 0},
    {"half-size directions", 1, 1, 2, 0},
    {"half-size gradients", 1, 1, 2, 0},
    {"half-size smoothed gradients", 1, 1, 2, 0},
    {"quarter-size vector field", 2, 2, 2, 0},
    {"quarter-size smoothed vector field", 2, 2, 2, 0},
    {"quarter-size directions", 2, 1, 2, 0},
    {"quarter-size gradients", 2, 1, 2, 0},
    {"quarter-size smoothed gradients", 2, 1, 2, 0},
    {"full-size NR Y", 0, 1, 2, 0},
    {"full-size edge-sharpened Y", 0, 1, 2, 0},
    {"full-size added-noise Y", 0, 1, 2, 0},
    {"half-size RGB PB 1-pass result", 1, 3, 2, 0},
    {"half-size RGB PB 3-pass result", 1, 3, 2, 0},
    {"half-size RGB PB 7-pass result", 1, 3, 2, 0},
    {"half-size RGB PB 14-pass result", 1, 3, 2, 0},
    {"red noise perceptual table", 4, 1, 2, 65536},
    {"red noise table", 4, 1, 2, 65536},
    {"green noise perceptual table", 4, 1, 2, 65536},
    {"green noise table", 4, 1, 2, 65536},
    {"blue noise perceptual table", 4, 1, 2, 65536},
    {"blue noise table", 4, 1, 2, 65536},
    {"perceptual table", 4, 1, 4, 65536},
    {"green noise variance table", 4, 1, 4, 65536},
    {"reciprocal table", 4, 1, 2, 66000},
    {"boost table", 4, 1, 2, 65536},
    {"reciprocal 2 table", 4, 1, 4, 100},
    {"high frequency table", 4, 1, 4, 65536},
};

int32_t roundUpTo(int32_t v, int32_t m) { return ((safeint32(v) + (m - 1)) / m * m).value(); }

void freeNRHostBuffers(openCLNREnvironment_s* env) {
    for (uint16_t*& m : env->mems) {
        freeTracked(m);
        m = nullptr;
    }
}

// The parameter copy: amounts, thresholds and widths that are not finite count as 0.
noiseReductionParams_s finiteParams(const noiseReductionParams_s& in) {
    noiseReductionParams_s p = in;
    auto finite = [](float& v) {
        if (!std::isfinite(v)) v = 0.0f;
    };
    finite(p.luminanceNoiseReductionAmount);
    finite(p.vectorSmoothingWidth);
    finite(p.vectorSmoothingLimit);
    for (int i = 0; i < 3; ++i) {
        finite(p.detailSmoothingAmount[i]);
        finite(p.gradientMask[i].threshold);
        finite(p.gradientMask[i].width);
        finite(p.detailAddAmount[i]);
    }
    finite(p.noiseReductionContrastAmount);
    finite(p.noiseReductionSharpnessAmount);
    finite(p.noiseReductionDetailAmount);
    finite(p.colorNoiseReductionAmount);
    return p;
}

}  // namespace

bool isUnsetIRect(IRect r) {
    return r.minrow == kUnsetIRectCoordinate || r.maxrow == kUnsetIRectCoordinate ||
           r.mincol == kUnsetIRectCoordinate || r.maxcol == kUnsetIRectCoordinate;
}

float lnrDetailAmount(const noiseReductionParams_s& p) {
    return p.luminanceNoiseReductionAmount < 0.5f ? 0.0f : 2.0f * (p.luminanceNoiseReductionAmount - 0.5f);
}

float lnrBlendAmount(const noiseReductionParams_s& p) {
    return p.luminanceNoiseReductionAmount < 0.5f ? 2.0f * p.luminanceNoiseReductionAmount : 1.0f;
}

bool nrUseVectorKernels(const openCLContext_s* ctx) { return ctx->GPU || ctx->useAutoVectorizer; }

void recordNRTaskTime(openCLContext_s* ctx, int32_t id, const char* name, double start, double end) {
    recordTaskTime(ctx, id, name, start, end);
}

bool compileNROpenCLProgram(openCLContext_s* ctx, const char* name, bool useAutoVectorizer) {
    const int32_t id = ctx->nProgramIDs;
    const char* arch = ctx->GPU ? "gpu" : ctx->CPU32 ? "cpu32" : "cpu";
    char path[1024];
    const int length = std::snprintf(path, sizeof path, "%s/OpenCL/%s.cl.%s.bin", ctx->kernelDirectory, name, arch);
    if (length < 0 || size_t(length) >= sizeof path || id < 0 || id >= 50) return false;
    if (!addProgramName(ctx, name)) return false;
    ctx->programs[id] = loadOpenCLProgram(ctx, id, path, size_t(length), useAutoVectorizer);
    return ctx->programs[id] != nullptr;
}

bool setUpNROpenCLEnvironment(openCLContext_s* ctx, uint32_t flags, char* deviceName, const char* kernelDirectory) {
    const bool timing = flags & 512;
    double start = 0.0;
    if (!initializeEnvironmentContext(ctx, flags, deviceName, kernelDirectory,
                                      "setUpNROpenCLEnvironment: initializeContext failed", &start))
        return false;
    printSetUpTiming(timing, "initialize (NR) context", &start);
    for (int32_t p = 0; p < kNRProgramCount; ++p) {
        const char* name = kNRProgramNames[p];
        const bool alwaysVectorized = p == 4 || p == 6;
        if (!compileNROpenCLProgram(ctx, name, alwaysVectorized || ctx->useAutoVectorizer))
            return setUpFailed(ctx, "setUpNROpenCLEnvironment: compileNROpenCLPrograms failed");
    }
    printSetUpTiming(timing, "compile (NR) programs", &start);
    for (int32_t k = 0; k < kNRKernelCount; ++k) {
        const rawKernelInfo_s& r = kNRKernels[k];
        if (!addKernel(ctx, r.width, r.height, r.name, r.programID, r.functionName, r.CPUonly))
            return setUpFailed(ctx, "setUpNROpenCLEnvironment: createNROpenCLKernels failed");
    }
    for (int32_t k = 0; k < kNRKernelCount; ++k) {
        ctx->kernels[k] = nullptr;
        if (!createOpenCLKernels(ctx, k) && openCLKernelApplies(ctx, k))
            return setUpFailed(ctx, "setUpNROpenCLEnvironment: createNROpenCLKernels failed");
    }
    printSetUpTiming(timing, "create (NR) compute kernels", &start);
    return true;
}

bool initNREnvironment(openCLNREnvironment_s* env, const noiseReductionParams_s& params, uint32_t flags,
                       char* deviceName, const char* kernelDirectory, _noiseTables* noiseTables,
                       bool alwaysExtractAndPad) {
    if (env->initialized) releaseNREnvironment(env);
    std::memset(static_cast<void*>(env), 0, sizeof *env);
    env->lastAllocateBuffersWidth = env->lastAllocateBuffersHeight = env->lastAllocateBuffersShow = -1;
    env->showTiming = (flags & 512) ? 1 : 0;
    if (!setUpNROpenCLEnvironment(&env->C, flags, deviceName, kernelDirectory)) return false;
    env->params = finiteParams(params);
    env->nt = noiseTables;
    env->initialized = 1;
    env->alwaysExtractAndPad = alwaysExtractAndPad;
    return true;
}

void releaseNREnvironment(openCLNREnvironment_s* env) {
    if (env->initialized) freeNRHostBuffers(env);
    releaseOpenCLContext(&env->C);
    env->initialized = 0;
}

// ---- rectangles ----

IRect alignIRect(IRect r, int32_t columnStep, int32_t rowStep, int32_t mode, int32_t border) {
    if (isUnsetIRect(r)) std::printf("IRect is uninitialized\n");
    if (columnStep < 1 || rowStep < 1) return r;
    auto up = [](int64_t lo, int64_t hi, int64_t step) {
        const int64_t v = hi - lo - 1 + step;
        return lo + v - v % step;
    };
    int64_t minrow = r.minrow, mincol = r.mincol;
    int64_t maxrow = up(r.minrow, r.maxrow, rowStep), maxcol = up(r.mincol, r.maxcol, columnStep);
    if (mode == 1) {
        minrow /= 2;
        mincol /= 2;
        maxrow = (maxrow + 1) / 2;
        maxcol = (maxcol + 1) / 2;
    } else if (mode == 2) {
        minrow *= 2;
        mincol *= 2;
        maxrow *= 2;
        maxcol *= 2;
    }
    auto clamp32 = [](int64_t v) { return int32_t(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v); };
    return IRect{clamp32(minrow - border), clamp32(maxrow + border), clamp32(mincol - border), clamp32(maxcol + border)};
}

IRect unionIRectsChecked(IRect a, IRect b) {
    if (isUnsetIRect(a)) std::printf("IRect 1 is uninitialized\n");
    if (isUnsetIRect(b)) std::printf("IRect 2 is uninitialized\n");
    return unionIRect(a, b);
}

namespace {

// The backward walk: each step widens the rectangles of what it reads by what it must produce.
class nrPlanner {
  public:
    explicit nrPlanner(nrTilePlan_s* plan) : plan_(plan) {
        for (IRect& r : plan_->specs) r = kUnsetIRect;
        plan_->unsetMet = false;
    }
    IRect at(int32_t spec) {
        const IRect r = plan_->specs[spec];
        if (isUnsetIRect(r)) plan_->unsetMet = true;
        return r;
    }
    void need(int32_t spec, IRect r) {
        IRect& s = plan_->specs[spec];
        s = isUnsetIRect(s) ? r : unionIRectsChecked(s, r);
    }
    // alignIRect of a rectangle the walk set before.
    IRect aligned(int32_t spec, int32_t step, int32_t mode, int32_t border) {
        return alignIRect(at(spec), step, step, mode, border);
    }
    IRect both(int32_t a, int32_t b) {
        const IRect ra = at(a), rb = at(b);
        return unionIRect(ra, rb);
    }

  private:
    nrTilePlan_s* plan_;
};

struct levelSpecs_s {
    int32_t luminance, detail, smoothedDetail, result, vectorField, smoothedVectorField, directions, gradients,
        mask;
};

const levelSpecs_s kHalfLevel{kNRHalfY,        kNRHalfDetail,           kNRHalfSmoothedDetail, kNRHalfSmoothedY,
                              kNRHalfVectorField, kNRHalfSmoothedVectorField, kNRHalfDirections, kNRHalfGradients,
                              kNRHalfSmoothedGradients};
const levelSpecs_s kQuarterLevel{kNRQuarterY,        kNRQuarterDetail,           kNRQuarterSmoothedDetail,
                                 kNRQuarterSmoothedY, kNRQuarterVectorField, kNRQuarterSmoothedVectorField,
                                 kNRQuarterDirections, kNRQuarterGradients,        kNRQuarterSmoothedGradients};

}  // namespace

nrTilePlan_s planNRTile(const openCLNREnvironment_s* env, IRect rect) {
    nrTilePlan_s plan{};
    nrPlanner p(&plan);
    const noiseReductionParams_s& q = env->params;
    const bool vectorKernels = nrUseVectorKernels(&env->C);
    const int32_t s = vectorKernels ? 1 : 4;
    const int32_t a = vectorKernels ? 2 : 4;
    const float d = lnrDetailAmount(q);
    const double T0 = q.gradientMask[0].threshold, T1 = q.gradientMask[1].threshold, T2 = q.gradientMask[2].threshold;
    // The detail amount: any value other than 0 without the pyramid, above 0 with it.
    const bool Dt = q.noiseReductionDetailAmount != 0.0f;
    const bool fineGrain = q.noiseReductionDetailAmount > 0.0f;

    const IRect finalRect = alignIRect(rect, a, a, 0, 0);
    p.need(kNRAddedNoiseY, finalRect);
    p.need(kNRHalfRGBNR, alignIRect(finalRect, a, a, 1, 1));

    // Gabor filters from Y0 to outputs a and b.
    auto gaborFromOriginal = [&](int32_t out1, int32_t out2) {
        p.need(kNROriginalY, alignIRect(p.both(out1, out2), 4, 4, 0, 2));
    };
    auto reduceNeeds = [&](int32_t finer, int32_t coarser) { p.need(finer, p.aligned(coarser, 1, 2, 2)); };
    auto makeDetailNeeds = [&](int32_t detail, int32_t coarser, int32_t finer) {
        p.need(coarser, alignIRect(p.at(detail), 2, 2, 1, 1));
        p.need(finer, alignIRect(p.at(detail), 2, 2, 0, 0));
    };
    auto maskNeeds = [&](int32_t mask, int32_t gradients) { p.need(gradients, p.aligned(mask, 1, 0, 1)); };
    // Directions and gradients from a vector field, its smoothing and the Gabor step that made it.
    auto directionalNeeds = [&](const levelSpecs_s& L) {
        p.need(L.smoothedVectorField, alignIRect(p.both(L.directions, L.gradients), s, s, 0, 0));
        p.need(L.vectorField, q.smoothVectorFields ? p.aligned(L.smoothedVectorField, 1, 0, 3)
                                                   : p.at(L.smoothedVectorField));
    };
    auto smoothDetailNeeds = [&](int32_t smoothed, int32_t detail, int32_t directions) {
        p.need(detail, p.aligned(smoothed, 4, 0, 2));
        p.need(directions, p.aligned(smoothed, 4, 0, 0));
    };

    const bool lumOn = q.luminanceNoiseReductionEnabled;
    const bool pyramid = lumOn && (q.noiseReductionContrastAmount != 0.0f || d != 0.0f);
    if (!lumOn && !q.noiseReductionSharpnessEnabled) {
        p.need(kNRY, finalRect);
        p.need(kNROriginalY, p.aligned(kNRY, 4, 0, 2));
    } else if (!pyramid && (!lumOn || !Dt)) {
        // Sharpen (details) and gather from H, Y1 and the mask.
        p.need(kNRY, finalRect);
        p.need(kNRSmoothedGradients, finalRect);
        p.need(kNRHalfSmoothedY, alignIRect(finalRect, 1, 1, 1, 1));
        maskNeeds(kNRSmoothedGradients, kNRGradients);
        reduceNeeds(kNRY, kNRHalfSmoothedY);
        gaborFromOriginal(kNRY, kNRGradients);
    } else if (!pyramid) {
        p.need(kNRNRY, finalRect);
        p.need(kNRFineGrainNoise, finalRect);
        p.need(kNRDetail, finalRect);
        p.need(kNRSmoothedGradients, finalRect);
        p.need(kNRHalfSmoothedY, alignIRect(finalRect, 1, 1, 1, 1));
        p.need(kNRDetail, p.aligned(kNRFineGrainNoise, 1, 0, 1));
        maskNeeds(kNRSmoothedGradients, kNRGradients);
        makeDetailNeeds(kNRDetail, kNRHalfSmoothedY, kNRY);
        reduceNeeds(kNRY, kNRHalfSmoothedY);
        gaborFromOriginal(kNRY, kNRGradients);
    } else {
        const bool fullDirectional = d != 0.0f && T0 > 0.003;
        const int32_t a2 = fullDirectional ? 2 : 1;
        // Full level: Yn (and the sharpened Yn) at the final rectangle.
        p.need(kNRNRY, finalRect);
        if (fineGrain) p.need(kNRFineGrainNoise, finalRect);
        const bool sharpen = fullDirectional && q.noiseReductionSharpnessEnabled;
        if (sharpen) {
            p.need(kNREdgeSharpenedY, finalRect);
            p.need(kNRNRY, alignIRect(finalRect, a2, a2, 0, 0));
            p.need(kNRSmoothedGradients, alignIRect(finalRect, a2, a2, 0, 0));
            p.need(kNRHalfSmoothedY, alignIRect(finalRect, a2, a2, 1, 1));
        }
        const IRect yn = p.at(kNRNRY);
        p.need(kNRDetail, alignIRect(yn, a2, a2, 0, 0));
        p.need(kNRSmoothedGradients, alignIRect(yn, a2, a2, 0, 0));
        p.need(kNRHalfSmoothedY, alignIRect(yn, a2, a2, 1, 1));
        if (fullDirectional) p.need(kNRSmoothedDetail, alignIRect(yn, a2, a2, 0, 0));
        if (fineGrain) p.need(kNRDetail, p.aligned(kNRFineGrainNoise, 1, 0, 1));
        if (fullDirectional) {
            p.need(kNRGradients, p.aligned(kNRSmoothedGradients, 1, 0, 1));
            smoothDetailNeeds(kNRSmoothedDetail, kNRDetail, kNRDirections);
            directionalNeeds(levelSpecs_s{kNRY, kNRDetail, kNRSmoothedDetail, kNRHalfSmoothedY, kNRVectorField,
                                          kNRSmoothedVectorField, kNRDirections, kNRGradients, kNRSmoothedGradients});
        } else {
            maskNeeds(kNRSmoothedGradients, kNRGradients);
        }
        // Half and quarter levels: the result of each from the next coarser one.
        auto level = [&](const levelSpecs_s& L, int32_t coarserResult, double threshold) {
            const IRect out = p.at(L.result);
            p.need(L.detail, alignIRect(out, 1, 1, 0, 0));
            p.need(coarserResult, alignIRect(out, 1, 1, 1, 1));
            if (d == 0.0f || threshold <= 0.003) return;
            p.need(L.smoothedDetail, alignIRect(out, 1, 1, 0, 0));
            p.need(L.mask, alignIRect(out, 1, 1, 0, 0));
            maskNeeds(L.mask, L.gradients);
            smoothDetailNeeds(L.smoothedDetail, L.detail, L.directions);
            directionalNeeds(L);
            p.need(L.luminance, p.aligned(L.vectorField, s, 0, 2));
        };
        level(kHalfLevel, kNRQuarterSmoothedY, T1);
        level(kQuarterLevel, kNREighthY, T2);
        // The pyramid, coarsest first.
        makeDetailNeeds(kNRQuarterDetail, kNREighthY, kNRQuarterY);
        reduceNeeds(kNRQuarterY, kNREighthY);
        makeDetailNeeds(kNRHalfDetail, kNRQuarterY, kNRHalfY);
        reduceNeeds(kNRHalfY, kNRQuarterY);
        makeDetailNeeds(kNRDetail, kNRHalfY, kNRY);
        reduceNeeds(kNRY, kNRHalfY);
        gaborFromOriginal(kNRY, fullDirectional ? kNRVectorField : kNRGradients);
    }

    // The chroma: the power-blur passes backwards from the gather's rectangle.
    IRect chroma = p.at(kNRHalfRGBNR);
    if (q.colorNoiseReductionEnabled) {
        const noiseTableParams_s& v = env->nt ? env->nt->V : env->V;
        struct pass_s {
            int32_t threshold, columnStep, rowStep, border;
        };
        const pass_s passes[4] = {{v.thresh4, 4, 1, 28}, {v.thresh3, 4, 1, 14}, {v.thresh2, 16, 1, 6},
                                  {v.thresh1, 2, 2, 2}};
        for (const pass_s& pass : passes)
            if (pass.threshold >= 1) chroma = alignIRect(chroma, pass.columnStep, pass.rowStep, 0, pass.border);
    }
    p.need(kNRHalfRGB, chroma);
    plan.tile = unionIRectsChecked(p.aligned(kNROriginalY, 4, 0, 1), p.aligned(kNRHalfRGB, 2, 2, 0));
    return plan;
}

IRect computeNRTileRects(const openCLNREnvironment_s* env, IRect rect) { return planNRTile(env, rect).tile; }

// ---- buffer plan ----

void setNRBufferSpecs(openCLContext_s* ctx, int32_t w, int32_t h) {
    int32_t* sz = ctx->sizes;
    sz[0] = w;
    sz[1] = h;
    sz[2] = roundUpTo(w / 2, 8);
    sz[3] = roundUpTo(h / 2, 8);
    sz[4] = roundUpTo(w / 4, 4);
    sz[5] = roundUpTo(h / 4, 4);
    sz[6] = roundUpTo(w / 8, 2);
    sz[7] = roundUpTo(h / 8, 2);
    for (int32_t i = 0; i < kNRSpecCount; ++i) {
        const specRow_s& r = kSpecRows[i];
        const int32_t width = r.plane == 4 ? r.entries : sz[2 * r.plane];
        const int32_t height = r.plane == 4 ? 1 : sz[2 * r.plane + 1];
        const int32_t factor = r.plane == 4 ? 0 : 1 << r.plane;
        setBufferSpec(&ctx->specs[i], width, height, r.samples, r.bytes, factor, r.name);
    }
    ctx->nSpecs = kNRSpecCount;
}

nrPoolCounts_s nrPoolCounts(const noiseReductionParams_s& q) {
    if (!q.luminanceNoiseReductionEnabled) {
        const int32_t s = q.noiseReductionSharpnessEnabled ? 1 : 0;
        return {2 + s, s, 0, 0, 0};
    }
    const float d = lnrDetailAmount(q);
    if (d == 0.0f && q.noiseReductionContrastAmount == 0.0f)
        return {q.noiseReductionDetailAmount != 0.0f ? 4 : 3, 1, 0, 0, 0};
    if (d == 0.0f) return {4, 2, 2, 1, 0};
    return {6, 5, 5, 1, 2};
}

namespace {

bool allocateNRHostBuffers(openCLNREnvironment_s* env, int32_t w, int32_t h, int32_t show) {
    env->lastAllocateBuffersWidth = w;
    env->lastAllocateBuffersHeight = h;
    env->lastAllocateBuffersShow = show;
    freeNRHostBuffers(env);
    openCLContext_s* ctx = &env->C;
    setNRBufferSpecs(ctx, w, h);
    if (show < 0) return true;
    auto allocate = [&](int32_t i) {
        const openCLBufferSpec_s& s = ctx->specs[i];
        const int64_t bytes = int64_t(s.width) * s.height * s.samplesPerPixel * s.bytesPerSample;
        if (env->mems[i]) return true;
        env->mems[i] = static_cast<uint16_t*>(allocateTrackedBuffer(size_t(bytes > 0 ? bytes : 1)));
        return env->mems[i] != nullptr;
    };
    bool ok = allocate(show);
    if (show == 20 || show == 21) ok = ok && allocate(19);
    if (show == 25 || show == 26) ok = ok && allocate(24);
    if (show == 30 || show == 31) ok = ok && allocate(29);
    if (show == 3) ok = ok && allocate(9) && allocate(14);
    return ok;
}

// The driver's tiles are tightly packed RGB16; anything else is refused before any work.
bool usableSource(const openCLBitmap_s* s) {
    if (!s || !s->data || s->samplesPerPixel != 3 || s->bytesPerSample != 2 || s->width <= 0 || s->height <= 0 ||
        int64_t(s->rowSamples) * 2 != s->rowBytes || s->rowSamples < int64_t(s->width) * 3) {
        std::printf("processSubTile: the source is not an RGB16 bitmap\n");
        return false;
    }
    return true;
}

// Edge replication of whole pixels around the copied part R of the padded tile.
void padByReplication(openCLBitmap_s* b, IRect R) {
    uint16_t* data = reinterpret_cast<uint16_t*>(b->data);
    const size_t stride = size_t(b->rowSamples);
    for (int32_t r = R.minrow; r < R.maxrow; ++r) {
        uint16_t* row = data + size_t(r) * stride;
        for (int32_t c = 0; c < R.mincol; ++c) std::memcpy(row + 3 * c, row + 3 * R.mincol, 6);
        for (int32_t c = R.maxcol; c < b->width; ++c) std::memcpy(row + 3 * c, row + 3 * (R.maxcol - 1), 6);
    }
    const size_t rowBytes = size_t(b->width) * 6;
    for (int32_t r = 0; r < R.minrow; ++r) std::memcpy(data + size_t(r) * stride, data + size_t(R.minrow) * stride, rowBytes);
    for (int32_t r = R.maxrow; r < b->height; ++r)
        std::memcpy(data + size_t(r) * stride, data + size_t(R.maxrow - 1) * stride, rowBytes);
}

}  // namespace

void extractAndPadNR(const openCLBitmap_s* source, IRect P, IRect K, openCLBitmap_s* padded) {
    openCLBitmap_s part{};
    subBitmap(source, &part, K);
    const IRect R = offsetIRect(K, -P.mincol, -P.minrow);
    copyBitmapRect(&part, padded, R);
    padByReplication(padded, R);
}

bool processSubTile(openCLNREnvironment_s* env, const openCLBitmap_s* source, IRect rect, IRect* outRect,
                    int32_t* columnOffset, int32_t* rowMargin, int32_t show) {
    if (!env || !env->initialized) {
        std::printf("processSubTile: the environment is not set up\n");
        return false;
    }
    if (!usableSource(source)) return false;
    if (isEmptyIRect(rect)) {
        std::printf("processSubTile: cannot extract and pad buffer\n");
        return false;
    }
    if (show >= kNRSpecCount) {
        std::printf("allocateNRBuffers: no buffer specification %d\n", show);
        std::printf("processSubTile: allocateNRBuffers failed\n");
        return false;
    }
    openCLContext_s* ctx = &env->C;
    openCLBitmap_s padded{};
    const openCLBitmap_s* tile = source;
    // In place only when the rows are packed: the device buffer lies over the rows as they are.
    const bool inPlace = !env->alwaysExtractAndPad && source->width % 16 == 0 && source->height % 16 == 0 &&
                         source->rowSamples == 3 * source->width;
    if (inPlace && (rect.minrow < 0 || rect.mincol < 0 || rect.maxrow > source->height || rect.maxcol > source->width)) {
        std::printf("extractAndPadNR: raw bitmap is off screen\n");
        std::printf("processSubTile: cannot extract and pad buffer\n");
        return false;
    }
    double start = bk::currentTime();
    if (!inPlace) {
        const nrTilePlan_s plan = planNRTile(env, rect);
        if (plan.unsetMet || isUnsetIRect(plan.tile)) {
            std::printf("processSubTile: the tile plan met an unset rectangle\n");
            return false;
        }
        IRect P = plan.tile;
        const int64_t pw = int64_t(P.maxcol) - P.mincol, ph = int64_t(P.maxrow) - P.minrow;
        if (pw <= 0 || ph <= 0 || pw > INT32_MAX - 16 || ph > INT32_MAX - 16) {
            std::printf("extractAndPadNR: unable to allocate local bitmap\n");
            std::printf("processSubTile: cannot extract and pad buffer\n");
            return false;
        }
        P.maxcol = int32_t(P.mincol + roundUpTo(int32_t(pw), 16));
        P.maxrow = int32_t(P.minrow + roundUpTo(int32_t(ph), 16));
        initBitmap(&padded, P.maxcol - P.mincol, P.maxrow - P.minrow, source->samplesPerPixel, 2,
                   "extractAndPadNR:padBitmap", 100.0f);
        if (!padded.data) {
            std::printf("extractAndPadNR: unable to allocate local bitmap\n");
            std::printf("processSubTile: cannot extract and pad buffer\n");
            return false;
        }
        if (outRect) *outRect = P;
        if (columnOffset) *columnOffset = rect.mincol - P.mincol;
        if (rowMargin) *rowMargin = P.maxrow - rect.maxrow;
        const IRect K = clipIRectToBitmap(P, source);
        if (isEmptyIRect(K)) {
            freeBitmap(&padded);
            std::printf("extractAndPadNR: raw bitmap is off screen\n");
            std::printf("processSubTile: cannot extract and pad buffer\n");
            return false;
        }
        extractAndPadNR(source, P, K, &padded);
        const double now = bk::currentTime();
        recordNRTaskTime(ctx, -1, "pad buffer", start, now);
        start = now;
        tile = &padded;
    }

    const int32_t w = tile->width, h = tile->height;
    auto fail = [&](std::initializer_list<const char*> lines) {
        for (const char* line : lines) std::printf("%s\n", line);
        freeBitmap(&padded);
        return false;
    };
    if (w == env->lastAllocateBuffersWidth && h == env->lastAllocateBuffersHeight &&
        show == env->lastAllocateBuffersShow) {
        resetSharedBufferHighWaterMarks(ctx);
    } else if (!allocateNRHostBuffers(env, w, h, show)) {
        freeNRHostBuffers(env);
        env->lastAllocateBuffersWidth = env->lastAllocateBuffersHeight = env->lastAllocateBuffersShow = -1;
        return fail({"allocateNRBuffers: failure to allocate image buffers", "processSubTile: allocateNRBuffers failed"});
    }
    double now = bk::currentTime();
    recordNRTaskTime(ctx, -8, "allocate memory buffers", start, now);
    start = now;

    const int32_t* sz = ctx->sizes;
    const nrPoolCounts_s n = nrPoolCounts(env->params);
    resetSharedBufferShapes(ctx);
    const uint64_t outputFlags = CL_MEM_READ_WRITE | (env->mems[kNRColorOut] ? CL_MEM_USE_HOST_PTR : 0);
    bool declared = addSharedBufferShape(ctx, 1, w, h, 3, 2, CL_MEM_READ_ONLY, 1) &&
                    addSharedBufferShape(ctx, 1, w, h, 3, 2, outputFlags, 0) &&
                    addSharedBufferShape(ctx, 1, sz[2], sz[3], 3, 2, CL_MEM_READ_WRITE, 0) &&
                    addSharedBufferShape(ctx, n.full, w, h, 1, 2, CL_MEM_READ_WRITE, 0);
    if (declared && n.half) declared = addSharedBufferShape(ctx, n.half, sz[2], sz[3], 1, 2, CL_MEM_READ_WRITE, 0);
    if (declared && n.quarter)
        declared = addSharedBufferShape(ctx, n.quarter, sz[4], sz[5], 1, 2, CL_MEM_READ_WRITE, 0);
    if (declared && n.eighth) declared = addSharedBufferShape(ctx, n.eighth, sz[6], sz[7], 1, 2, CL_MEM_READ_WRITE, 0);
    if (declared && n.vector)
        declared = addSharedBufferShape(ctx, n.vector, w, h, 2, 2, CL_MEM_READ_WRITE, 0) &&
                   addSharedBufferShape(ctx, n.vector, sz[2], sz[3], 2, 2, CL_MEM_READ_WRITE, 0) &&
                   addSharedBufferShape(ctx, n.vector, sz[4], sz[5], 2, 2, CL_MEM_READ_WRITE, 0);
    try {
        if (!declared || !allocateBuffersInContext(ctx, 1003, tile->data, uint64_t(tile->rowSamples),
                                                   env->mems[kNRColorOut], uint64_t(3) * uint64_t(w))) {
            releaseSharedBuffers(ctx);
            return fail({"processNRTile: allocateNROpenCLBuffers failed", "processSubTile: processNRTile failed"});
        }
        now = bk::currentTime();
        recordNRTaskTime(ctx, -5, "create buffers", start, now);
        if (env->nt) {
            env->N = env->nt->N;
            env->V = env->nt->V;
        }
        if (!openCLNoiseReductionTileProc(env)) {
            // Commands still queued may read the padded tile or write the output memory.
            finishQueue(ctx);
            releaseSharedBuffers(ctx);
            return fail({"processSubTile: processNRTile failed"});
        }
    } catch (...) {
        finishQueue(ctx);
        releaseSharedBuffers(ctx);
        freeBitmap(&padded);
        throw;
    }
    releaseSharedBuffers(ctx);
    if (outRect) *outRect = makeIRect(0, 0, rect.maxcol - rect.mincol, rect.maxrow - rect.minrow);
    freeBitmap(&padded);
    return true;
}
