/*
 * Turns one RGB16 tile into its noise-reduced RGB by splitting it into a full-size luminance plane
 * and a half-size RGB plane, treating the two apart and gathering them back together. The
 * parameters choose the luminance route: a plain smoothing, a sharpen on two levels, or a pyramid
 * down to eighth size that is rebuilt from the coarsest level up. Planes come from the context's
 * shared pool and go back as soon as their last reader has been launched, so the order of the give
 * calls is part of the algorithm. A failing step hands null or false up to the sequence function,
 * which prints the step's name and stops. The context's input buffer, plane sizes and buffer
 * specifications must be set up before a tile is run.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <utility>

#include "recon/opencl/DemosaicSequence.h"
#include "recon/opencl/NREnvironment.h"

namespace {

// Returns false so that a caller can report a step and leave in one statement.
bool stepFailed(const char* step) {
    std::printf("openCLNoiseReductionTileProc: %s%s\n", "unable to run ", step);
    return false;
}

// roundf(amount x 64) as a 4-byte int; 0 for an amount that is not finite.
int32_t roundedDifference(float amount) {
    // An amount of 1.5 gives 96. A finite amount so large that the product overflows to infinity
    // also ends as 0 below.
    const float v = std::roundf(amount * 64.0f);
    // 2147483520 is the largest float below 2^31, so the cast stays within int range; a bound of
    // 2147483647.0f would round up to 2^31 and overflow it.
    return std::isfinite(v) ? int32_t(std::clamp(v, -2147483520.0f, 2147483520.0f)) : 0;
}

// One launch: inputs then outputs, shape arguments, 4-byte values; the range of buffer argument 0.
class nrStep {
  public:
    nrStep(openCLContext_s* ctx, int32_t kernelID) : ctx_(ctx) { initKernelArgs(&args_, kernelID); }
    // Each call in a chain adds its arguments after the earlier ones, so the order of the calls
    // and of this list must match the kernel's parameter list. The first buffer also fixes the
    // launch range, so swapping buffers changes more than their binding.
    nrStep& buffers(std::initializer_list<_OpenCLSharedBuffer*> list) {
        for (_OpenCLSharedBuffer* b : list) {
            useBuffer(ctx_, b);
            addBufferArg(&args_, b);
        }
        return *this;
    }
    // Pairs of (buffer argument, kind): 0 width, 1 height, 2 row stride in samples.
    nrStep& shapes(std::initializer_list<std::pair<int32_t, int32_t>> list) {
        // The first number is the position in the buffers list, not a kernel argument index: {1,
        // 2} asks for the row stride of the second buffer.
        for (const auto& s : list) addShapeArg(&args_, s.first, s.second);
        return *this;
    }
    template <typename T>
    nrStep& value(T v) {
        // A bool or a double stops the build here, so callers convert first, as smoothVectorField
        // does with its flag.
        static_assert(sizeof(T) == 4, "by-value arguments are 4 bytes");
        addOtherArg(&args_, 4, &v);
        return *this;
    }
    nrStep& binomial() {
        // The distinct products of the row 1 4 6 4 1 with itself: 6x6, 6x4, 4x4, 6x1, 4x1 and 1x1.
        // Over the 5 x 5 window they add up to 36 + 4x24 + 4x16 + 4x6 + 8x4 + 4x1 = 256.
        for (int32_t w : {36, 24, 16, 6, 4, 1}) value(w);
        return *this;
    }
    // Runs and reads each (output, host) pair back where host memory exists.
    bool run(std::initializer_list<std::pair<_OpenCLSharedBuffer*, void*>> readBacks) {
        setKernelArgsWorkSize(&args_, 0);
        if (!setKernelArgsAndRun(ctx_, &args_)) return false;
        // A failed read-back counts as a failed launch, so the runner gives its output back even
        // though the kernel itself ran.
        for (const auto& r : readBacks)
            if (!readBackStepOutput(ctx_, r.first, r.second)) return false;
        return true;
    }

  private:
    openCLContext_s* ctx_;
    openCLKernelArgs_s args_;
};

// The step runners; each reserves its outputs and gives them back (null) when its kernel cannot run.
struct nrRunners {
    openCLNREnvironment_s* env;
    openCLContext_s* ctx;
    bool vector;

    // Mind the id suffixes: with vector set the chosen ids are those without 4, 4D, Q4 or Q16,
    // such as kNRExpandMakeDetails rather than kNRExpandMakeDetails4. Steps that have a single
    // kernel do not go through here.
    int32_t pick(int32_t cpu, int32_t vec) const { return vector ? vec : cpu; }
    // The specification index serves as both pool tag and index into mems, which is why runners
    // often pass the same constant twice. The pointer is null when no host copy is kept.
    void* host(int32_t spec) const { return env->mems[spec]; }
    _OpenCLSharedBuffer* like(const _OpenCLSharedBuffer* of, int32_t spp, int32_t tag) const {
        // A null model gives null, so a failed reservation can be passed on and tested once at the
        // end of a chain. Samples are 2 bytes throughout.
        return of ? findSharedBuffer(ctx, int32_t(of->width), int32_t(of->height), spp, 2, tag) : nullptr;
    }
    _OpenCLSharedBuffer* plane(int32_t level, int32_t spp, int32_t tag) const {
        // Sizes are stored as width and height pairs by level, 0 for full, 1 for half, 2 for
        // quarter and 3 for eighth size; level 2 reads sizes[4] and sizes[5].
        return findSharedBuffer(ctx, ctx->sizes[2 * level], ctx->sizes[2 * level + 1], spp, 2, tag);
    }
    void give(std::initializer_list<_OpenCLSharedBuffer**> slots) const {
        // Null slots are skipped, which lets ranOr be called with an output that was never
        // reserved.
        for (_OpenCLSharedBuffer** s : slots)
            if (*s) returnBuffer(ctx, s);
    }
    // out, or null with out given back when the launch failed.
    _OpenCLSharedBuffer* ranOr(bool ran, _OpenCLSharedBuffer* out) const {
        // out is a copy of the caller's pointer, so after a failure only the returned null may be
        // used, not the pointer passed in.
        if (ran) return out;
        give({&out});
        return nullptr;
    }

    // Makes two planes in one launch and returns the luminance. The gradient plane goes to
    // *gradients, which may be used only when the return value is not null, because the early exit
    // leaves it unwritten.
    _OpenCLSharedBuffer* gaborSmoothedLuminanceAndGradient(_OpenCLSharedBuffer* Y, _OpenCLSharedBuffer** gradients) {
        _OpenCLSharedBuffer* out = like(Y, 1, kNRY);
        _OpenCLSharedBuffer* g = out ? like(Y, 1, kNRGradients) : nullptr;
        if (!g) return ranOr(false, out);
        const bool ran = nrStep(ctx, pick(kNRGaborSmoothedGradient4D, kNRGaborSmoothedGradient1))
                             .buffers({Y, out, g})
                             .shapes({{0, 0}, {0, 1}})
                             .run({{out, host(kNRY)}, {g, host(kNRGradients)}});
        // ranOr looks after the luminance only, so the second output has to be given back here.
        if (!ran) give({&g});
        *gradients = g;
        return ranOr(ran, out);
    }
    // level is that of the output, one coarser than in: reduce(H1, 2, ...) makes the quarter-size
    // plane from the half-size one. Both sizes go to the kernel because the two planes differ.
    _OpenCLSharedBuffer* reduce(_OpenCLSharedBuffer* in, int32_t level, void* hostMemory, int32_t tag) {
        _OpenCLSharedBuffer* out = plane(level, 1, tag);
        return out ? ranOr(nrStep(ctx, pick(kNRReduce, kNRReduce1))
                               .buffers({in, out})
                               .shapes({{0, 0}, {0, 1}, {1, 0}, {1, 1}})
                               .binomial()
                               .run({{out, hostMemory}}),
                           out)
                   : nullptr;
    }
    _OpenCLSharedBuffer* blurGradient(_OpenCLSharedBuffer* in, void* hostMemory, int32_t tag, float threshold,
                                      float width, bool onMean = false) {
        // The kernel receives low and scale but not high; the upper end of the ramp is implied by
        // the scale.
        const nrBlurGradientArgs_s a =
            onMean ? nrBlurGradientMeanArgs(threshold, width) : nrBlurGradientArgs(threshold, width);
        _OpenCLSharedBuffer* out = like(in, 1, tag);
        return out ? ranOr(nrStep(ctx, pick(kNRBlurGradientQ16, kNRBlurGradient1))
                               .buffers({in, out})
                               .shapes({{0, 0}, {0, 1}})
                               .value(a.low)
                               .value(a.scale)
                               .run({{out, hostMemory}}),
                           out)
                   : nullptr;
    }
    // The passes that run replace *current, giving the previous one back; false when a pass failed.
    bool powerBlurRGB(_OpenCLSharedBuffer** current, const noiseTableParams_s& V, void* hostMemory) {
        struct pass_s {
            bool enabled;
            int32_t threshold, cpuKernel, vectorKernel;
        };
        // Order matters, since each pass that runs works on the result of the one before it. The
        // index also selects the output's tag, kNRPowerBlur1 + i.
        const pass_s passes[4] = {{V.pass1Enabled, V.thresh1, kNRPowerBlur1Q4, kNRPowerBlur1Q1},
                                  {V.pass2Enabled, V.thresh2, kNRPowerBlur3Q16, kNRPowerBlur3Q1},
                                  {V.pass3Enabled, V.thresh3, kNRPowerBlur7Q4, kNRPowerBlur7Q1},
                                  {V.pass4Enabled, V.thresh4, kNRPowerBlur14Q4, kNRPowerBlur14Q1}};
        for (int32_t i = 0; i < 4; ++i) {
            const pass_s& p = passes[i];
            // A threshold below 1 switches a pass off even when its flag is set; with every pass
            // off the input plane itself remains the result.
            if (!p.enabled || p.threshold < 1) continue;
            _OpenCLSharedBuffer* out = like(*current, 3, kNRPowerBlur1 + i);
            if (!out) return false;
            nrStep k(ctx, pick(p.cpuKernel, p.vectorKernel));
            k.buffers({*current, out}).shapes({{0, 0}, {0, 1}, {0, 2}}).value(p.threshold);
            // The kernels of the second pass take five more arguments than the others, all
            // despeckle settings, and they must follow the threshold.
            if (i == 1)
                k.value(V.pass2Despeckle)
                    .value(V.pass2DespeckleCountThreshold)
                    .value(V.pass2DespeckleLuminanceThreshold)
                    .value(roundedDifference(V.pass2DespeckleDifferenceAmount))
                    .value(V.pass2DespeckleAverageCloseIn);
            // *current is still the last good plane at this point, so a failure costs only the new
            // output and the caller's pointer stays valid.
            if (!k.run({{out, host(kNRPowerBlur1 + i)}})) {
                give({&out});
                return false;
            }
            // The previous plane is an input of the launch above and can go only now, so each pass
            // needs two half-size RGB planes at the same time.
            give({current});
            *current = out;
        }
        // This read-back comes after the loop because which pass ran last depends on the
        // parameters; the host copy is the final colour plane in each case.
        return readBackStepOutput(ctx, *current, hostMemory);
    }
    // The RGB output: the buffer over host memory when there is one.
    _OpenCLSharedBuffer* outputLike(const _OpenCLSharedBuffer* Y) const {
        if (!Y) return nullptr;
        // With host memory the entry must be the one tagged as output, since that one lies over
        // the memory the caller will read; any fitting entry does otherwise.
        return host(kNRColorOut)
                   ? findSharedBufferWithTag(ctx, int32_t(Y->width), int32_t(Y->height), 3, 2, kNRColorOut)
                   : findSharedBuffer(ctx, int32_t(Y->width), int32_t(Y->height), 3, 2, kNRColorOut);
    }
    // Joins the full-size luminance with the half-size colour plane; iW holds the reciprocals of
    // the luminance weights given to the scatter. Nothing is read back here, because the output is
    // brought to host memory once, at the end of the sequence.
    _OpenCLSharedBuffer* gatherToRGB(_OpenCLSharedBuffer* Y, _OpenCLSharedBuffer* rgb, const float iW[3]) {
        _OpenCLSharedBuffer* out = outputLike(Y);
        return out ? ranOr(nrStep(ctx, pick(kNRGatherQ16, kNRGather1))
                               .buffers({Y, rgb, out})
                               .shapes({{0, 0}, {0, 1}, {0, 2}, {1, 2}, {2, 2}})
                               .value(iW[0])
                               .value(iW[1])
                               .value(iW[2])
                               .run({}),
                           out)
                   : nullptr;
    }
    // coarse must be the reduction of fine. It is listed first, so the launch ranges over the
    // coarse plane while the output takes the size of fine.
    _OpenCLSharedBuffer* expandAndMakeDetails(_OpenCLSharedBuffer* coarse, _OpenCLSharedBuffer* fine,
                                              void* hostMemory, int32_t tag) {
        _OpenCLSharedBuffer* out = like(fine, 1, tag);
        return out ? ranOr(nrStep(ctx, pick(kNRExpandMakeDetails4, kNRExpandMakeDetails))
                               .buffers({coarse, fine, out})
                               .shapes({{0, 0}, {0, 1}, {1, 0}, {1, 1}})
                               .binomial()
                               .run({{out, hostMemory}}),
                           out)
                   : nullptr;
    }
    // Has to run while the detail plane is still held; the result waits in its own plane until
    // addNoiseStep, the last luminance step.
    _OpenCLSharedBuffer* fineGrainNoise(_OpenCLSharedBuffer* detail) {
        _OpenCLSharedBuffer* out = like(detail, 1, kNRFineGrainNoise);
        return out ? ranOr(nrStep(ctx, kNRFineGrainNoiseKernel)
                               .buffers({detail, out})
                               .shapes({{0, 0}, {0, 1}})
                               .run({{out, host(kNRFineGrainNoise)}}),
                           out)
                   : nullptr;
    }
    // The first amount goes to the kernel as its complement and the other two directly. With a =
    // 0.25 the kernel gets 4096 - 1024 = 3072, so a larger a means a smaller argument.
    _OpenCLSharedBuffer* addDetailsThroughMask2(_OpenCLSharedBuffer* coarse, _OpenCLSharedBuffer* detail,
                                                _OpenCLSharedBuffer* mask, float a, float b, float c) {
        _OpenCLSharedBuffer* out = like(detail, 1, kNRNRY);
        return out ? ranOr(nrStep(ctx, pick(kNRExpandAddMask2_4, kNRExpandAddMask2))
                               .buffers({coarse, detail, mask, out})
                               .shapes({{0, 0}, {0, 1}, {1, 0}, {1, 1}})
                               .binomial()
                               .value(4096 - nrQ12(a))
                               .value(nrQ12(b))
                               .value(nrQ12(c))
                               .run({{out, host(kNRNRY)}}),
                           out)
                   : nullptr;
    }
    // Y and noise must have the same size, as only the size of Y is passed. An amount of 0.5
    // arrives as 2048.
    _OpenCLSharedBuffer* addNoiseStep(_OpenCLSharedBuffer* Y, _OpenCLSharedBuffer* noise, float amount) {
        _OpenCLSharedBuffer* out = like(Y, 1, kNRAddedNoiseY);
        return out ? ranOr(nrStep(ctx, kNRAddNoise)
                               .buffers({Y, noise, out})
                               .shapes({{0, 0}, {0, 1}})
                               .value(nrQ12(amount))
                               .run({{out, host(kNRAddedNoiseY)}}),
                           out)
                   : nullptr;
    }
    // Rebuilds a level from the coarser one and its detail without a mask or directions, so it
    // needs neither a vector field nor gradients.
    _OpenCLSharedBuffer* addDetailsWithOverdrive(_OpenCLSharedBuffer* coarse, _OpenCLSharedBuffer* detail,
                                                 void* hostMemory, int32_t tag, float amount) {
        _OpenCLSharedBuffer* out = like(detail, 1, tag);
        return out ? ranOr(nrStep(ctx, pick(kNRExpandOverdrive4, kNRExpandOverdrive))
                               .buffers({coarse, detail, out})
                               .shapes({{0, 0}, {0, 1}, {1, 0}, {1, 1}})
                               .binomial()
                               .value(nrQ12(amount))
                               .run({{out, hostMemory}}),
                           out)
                   : nullptr;
    }
    // The vector field has two samples per pixel; the directions and gradients made from it later
    // have one each.
    _OpenCLSharedBuffer* gaborFiltersToVectorField(_OpenCLSharedBuffer* Y, void* hostMemory, int32_t tag) {
        _OpenCLSharedBuffer* out = like(Y, 2, tag);
        return out ? ranOr(nrStep(ctx, pick(kNRGaborVectorField4D, kNRGaborVectorField1))
                               .buffers({Y, out})
                               .shapes({{0, 0}, {0, 1}})
                               .run({{out, hostMemory}}),
                           out)
                   : nullptr;
    }
    _OpenCLSharedBuffer* smoothVectorField(_OpenCLSharedBuffer* vf, void* hostMemory, int32_t tag) {
        const noiseReductionParams_s& q = env->params;
        float w[4];
        nrVectorSmoothingWeights(q.vectorSmoothingWidth, w);
        // The output cannot share the input's plane, so two vector fields are held until the
        // caller gives the first one back.
        _OpenCLSharedBuffer* out = like(vf, 2, tag);
        return out ? ranOr(nrStep(ctx, kNRSmoothVectorField)
                               .buffers({vf, out})
                               .shapes({{0, 0}, {0, 1}})
                               .value(w[0])
                               .value(w[1])
                               .value(w[2])
                               .value(w[3])
                               .value(int32_t(q.vectorSmoothingFlag ? 1 : 0))
                               .value(q.vectorSmoothingLimit)
                               .run({{out, hostMemory}}),
                           out)
                   : nullptr;
    }
    // Follows the same contract as gaborSmoothedLuminanceAndGradient: directions are returned,
    // gradients go to *gradients, and that pointer counts only when the return value is not null.
    _OpenCLSharedBuffer* directionsAndGradients(_OpenCLSharedBuffer* vf, _OpenCLSharedBuffer** gradients,
                                                void* hostDirections, void* hostGradients, int32_t tagDirections,
                                                int32_t tagGradients) {
        _OpenCLSharedBuffer* dir = like(vf, 1, tagDirections);
        _OpenCLSharedBuffer* g = dir ? like(vf, 1, tagGradients) : nullptr;
        if (!g) return ranOr(false, dir);
        const bool ran = nrStep(ctx, pick(kNRDirectionsGradients4D, kNRDirectionsGradients1))
                             .buffers({vf, dir, g})
                             .shapes({{0, 0}, {0, 1}})
                             .run({{dir, hostDirections}, {g, hostGradients}});
        if (!ran) give({&g});
        *gradients = g;
        return ranOr(ran, dir);
    }
    // The amount is passed as a complement: 0 becomes 4096 and 1 becomes 0. detail is only read,
    // so the unsmoothed plane stays available for the step that adds it back.
    _OpenCLSharedBuffer* smoothDetailsAlongDirections(_OpenCLSharedBuffer* detail, _OpenCLSharedBuffer* dir,
                                                      void* hostMemory, int32_t tag, float amount) {
        _OpenCLSharedBuffer* out = like(detail, 1, tag);
        return out ? ranOr(nrStep(ctx, pick(kNRSmoothDetails4D, kNRSmoothDetails1))
                               .buffers({detail, dir, out})
                               .shapes({{0, 0}, {0, 1}, {0, 2}})
                               .value(4096 - nrQ12(amount))
                               .run({{out, hostMemory}}),
                           out)
                   : nullptr;
    }
    // Takes the detail both as it was and smoothed, so both planes must be held until this launch.
    // As in addDetailsThroughMask2, a is turned into its complement while b and c go directly.
    _OpenCLSharedBuffer* addDetailsThroughMask(_OpenCLSharedBuffer* coarse, _OpenCLSharedBuffer* detail,
                                               _OpenCLSharedBuffer* smoothed, _OpenCLSharedBuffer* mask,
                                               void* hostMemory, int32_t tag, float a, float b, float c) {
        _OpenCLSharedBuffer* out = like(detail, 1, tag);
        return out ? ranOr(nrStep(ctx, kNRExpandAddMask)
                               .buffers({coarse, detail, smoothed, mask, out})
                               .shapes({{0, 0}, {0, 1}, {1, 0}, {1, 1}})
                               .binomial()
                               .value(4096 - nrQ12(a))
                               .value(nrQ12(b))
                               .value(nrQ12(c))
                               .run({{out, hostMemory}}),
                           out)
                   : nullptr;
    }
};

const char* tagName(const openCLContext_s* ctx, int32_t tag) {
    // A specification may have no name, and the %s of the report needs a string that is not null.
    if (tag >= 0 && tag < ctx->nSpecs) return ctx->specs[tag].name ? ctx->specs[tag].name : "";
    if (tag == 1003) return "input buffer";
    return tag == -1 ? "unused" : "unknown";
}

}  // namespace

namespace {

// long is 8 bytes on some platforms, hence the clamp. The top is INT32_MAX - 1 so that
// nrBlurGradientArgs can still form low + 1 without overflow.
int32_t clampedLong(long v) { return int32_t(std::clamp<long>(v, INT32_MIN, INT32_MAX - 1)); }

}  // namespace

// 1.0 becomes 4096 and 0.3 becomes 1229, rounded from 1228.8. A value that is not finite gives 0,
// so a complement such as 4096 - nrQ12(a) is then the full 4096.
int32_t nrQ12(float x) { return std::isfinite(x) ? clampedLong(lrintf(x * 4096.0f)) : 0; }

nrBlurGradientArgs_s nrBlurGradientArgs(float threshold, float width) {
    // The floor keeps the ramp off zero for a threshold of 0. The argument order also matters:
    // with a NaN threshold the comparison inside std::max is false and the first argument, the
    // floor, is returned.
    const float t = std::max(0.00065f, threshold);
    // width is relative to the threshold, so the ramp runs from t - h to t + h. Threshold 0.01 and
    // width 1 give 0.005 to 0.015, hence low 328, high 983 and scale 524288 / 655, rounded to 800.
    const float h = width * t * 0.5f;
    const long lo = lrintf((t - h) * 65535.0f), hi = lrintf((t + h) * 65535.0f);
    nrBlurGradientArgs_s a{};
    // A width above 2 puts the lower end below zero, where it is cut to 0; the ramp is then no
    // longer centred on the threshold.
    a.low = lo < 0 ? 0 : clampedLong(lo);
    a.high = hi >= 65536 ? 65535 : clampedLong(hi);
    // A zero (or negative) width leaves no ramp: the mask steps from low to low + 1.
    if (a.high <= a.low) a.high = a.low + 1;
    // The scale makes (value - low) * scale reach about 2^19 at high. The correction above keeps
    // the span at 1 or more, so there is no division by zero and the scale is at most 524288.
    a.scale = int32_t(lrintf(524288.0f / float(a.high - a.low)));
    return a;
}

nrBlurGradientArgs_s nrBlurGradientMeanArgs(float threshold, float width) {
    nrBlurGradientArgs_s a = nrBlurGradientArgs(threshold, width);
    a.low *= 4;
    a.high *= 4;
    // Recomputed for the wider span so that the product at high stays near 2^19. The example of
    // low 328 and high 983 becomes 1312 and 3932, with scale 524288 / 2620, rounded to 200.
    a.scale = int32_t(lrintf(524288.0f / float(a.high - a.low)));
    return a;
}

void nrVectorSmoothingWeights(float width, float w[4]) {
    // The weights move on straight lines between two filters of seven taps. Width 2 gives 20, 15,
    // 6 and 1 over 64, the binomial row; width 3 gives 1/7 four times, a flat mean. Counting w[0]
    // once and the others twice, the sum stays 1 up to rounding, so a changed slope must be
    // balanced by the others.
    const float p = width - 2.0f;
    w[0] = 0.3125f - 0.169643f * p;
    w[1] = 0.234375f - 0.091518f * p;
    w[2] = 0.09375f + 0.049107f * p;
    w[3] = 0.015625f + 0.127232f * p;
}

bool openCLNoiseReductionTileProc(openCLNREnvironment_s* env) {
    openCLContext_s* ctx = &env->C;
    // The record of used entries is a 64-bit word with one bit per pool entry, so entries from 64
    // on are left out of the check at the end.
    const int32_t poolSize = std::min(ctx->nSharedBuffers, 64);
    // Taken before the first reservation: entries already in use belong to someone else and must
    // still be in use when the tile is done.
    uint64_t persistent = 0;
    for (int32_t i = 0; i < poolSize; ++i)
        if (ctx->sharedBuffers[i].inUse) persistent |= uint64_t(1) << i;

    nrRunners r{env, ctx, nrUseVectorKernels(ctx)};
    const noiseReductionParams_s& q = env->params;
    const float* W = q.luminanceWeights;
    // The gather needs the reciprocals of the weights, so zero, negative, infinite and NaN weights
    // are refused before anything is reserved.
    for (int i = 0; i < 3; ++i)
        if (!std::isfinite(W[i]) || !(W[i] > 0.0f)) return stepFailed("RGBToHSYRGB");

    // The input belongs to the code that prepared the tile; it is read by the scatter and never
    // given back here.
    _OpenCLSharedBuffer* const input = ctx->inputBuffer1;
    // The pool tag is that of the working luminance, but the host copy goes to kNROriginalY,
    // because the smoothed luminance made next claims the kNRY copy.
    _OpenCLSharedBuffer* Y0 = r.like(input, 1, kNRY);
    _OpenCLSharedBuffer* rgb = Y0 ? r.plane(1, 3, kNRHalfRGB) : nullptr;
    if (!rgb || !nrStep(ctx, r.pick(kNRScatterQ16, kNRScatter1))
                     .buffers({input, Y0, rgb})
                     .shapes({{0, 0}, {0, 1}, {0, 2}, {1, 2}, {2, 2}})
                     .value(W[0])
                     .value(W[1])
                     .value(W[2])
                     .run({{Y0, r.host(kNROriginalY)}, {rgb, r.host(kNRHalfRGB)}}))
        return stepFailed("RGBToHSYRGB");
    const float iW[3] = {1.0f / W[0], 1.0f / W[1], 1.0f / W[2]};

    // d and b are derived values, the others are plain parameters. d feeds the steps that use
    // smoothed detail, K the overdrive and masked additions of the coarser levels, s the
    // sharpening and Dt the noise added at the end. A zero in K, d or Dt also selects a shorter
    // route below.
    const float d = lnrDetailAmount(q), b = lnrBlendAmount(q);
    const float K = q.noiseReductionContrastAmount, s = q.noiseReductionSharpnessAmount,
                Dt = q.noiseReductionDetailAmount;
    const bool S = q.noiseReductionSharpnessEnabled;
    // Compared as double with 0.003 below. A threshold held as the float 0.003f widens to about
    // 0.003000000026 and so counts as above the limit; comparing in float would turn that case
    // round.
    const double T0 = q.gradientMask[0].threshold, T1 = q.gradientMask[1].threshold, T2 = q.gradientMask[2].threshold;
    const gradientMask_s* GM = q.gradientMask;
    _OpenCLSharedBuffer* chroma = nullptr;
    _OpenCLSharedBuffer* output = nullptr;
    // The chroma of the gather: the scatter's half-size RGB, power-blurred when colour noise reduction is on.
    auto makeChroma = [&]() {
        // Must run once before a gather, since chroma is null until then. The blur replaces rgb,
        // and afterwards chroma and rgb name the same plane, which is given back once, through
        // chroma.
        if (q.colorNoiseReductionEnabled && !r.powerBlurRGB(&rgb, env->V, r.host(kNRHalfRGBNR)))
            return stepFailed("powerBlurRGB");
        chroma = rgb;
        return true;
    };
    // The sharpen gathers (details or not) from H, Y1, a mask and the chroma.
    auto sharpenGather = [&](int32_t cpuKernel, int32_t vectorKernel, bool details, _OpenCLSharedBuffer* H,
                             _OpenCLSharedBuffer* Y1, _OpenCLSharedBuffer* M) {
        output = r.outputLike(Y1);
        if (!output) return false;
        nrStep k(ctx, r.pick(cpuKernel, vectorKernel));
        // H comes first and sets the launch range. The strides asked for are those of Y1, the
        // chroma and the output, at positions 1, 3 and 4.
        k.buffers({H, Y1, M, chroma, output})
            .shapes({{0, 0}, {0, 1}, {1, 0}, {1, 1}, {1, 2}, {3, 2}, {4, 2}})
            .binomial()
            .value(nrQ12(s));
        // The detail variant has one more argument, and it sits between the sharpness and the
        // three reciprocals; moving it would shift the weights.
        if (details) k.value(nrQ12(b));
        return k.value(iW[0]).value(iW[1]).value(iW[2]).run({});
    };

    if (!q.luminanceNoiseReductionEnabled) {
        if (!S) {
            // Even with luminance noise reduction and sharpening both off, the luminance passes
            // through the Gabor smoothing before it is gathered.
            _OpenCLSharedBuffer* Y1 = r.like(Y0, 1, kNRY);
            if (!Y1 || !nrStep(ctx, r.pick(kNRGaborSmoothed4D, kNRGaborSmoothed1))
                            .buffers({Y0, Y1})
                            .shapes({{0, 0}, {0, 1}})
                            .run({{Y1, r.host(kNRY)}}))
                return stepFailed("GaborFiltersToSmoothedLuminance");
            r.give({&Y0});
            if (!makeChroma()) return false;
            output = r.gatherToRGB(Y1, chroma, iW);
            if (!output) return stepFailed("HSYRGBToRGB");
            r.give({&Y1});
        } else {
            // Sharpening alone needs the smoothed luminance, its half-size reduction and a mask
            // from the gradients. The sharpen kernel gathers to RGB itself, so no separate gather
            // follows.
            _OpenCLSharedBuffer* G = nullptr;
            _OpenCLSharedBuffer* Y1 = r.gaborSmoothedLuminanceAndGradient(Y0, &G);
            if (!Y1) return stepFailed("GaborFiltersToSmoothedLuminanceAndGradient");
            r.give({&Y0});
            _OpenCLSharedBuffer* H = r.reduce(Y1, 1, r.host(kNRHalfSmoothedY), kNRHalfSmoothedY);
            if (!H) return stepFailed("reduce");
            _OpenCLSharedBuffer* M = r.blurGradient(G, r.host(kNRSmoothedGradients), kNRSmoothedGradients,
                                                    GM[0].threshold, GM[0].width);
            if (!M) return stepFailed("BlurGradient");
            r.give({&G});
            if (!makeChroma()) return false;
            if (!sharpenGather(kNRSharpenGather4, kNRSharpenGather1, false, H, Y1, M))
                return stepFailed("expandAndSharpenThroughGradientMaskGather");
            r.give({&Y1, &M, &H});
        }
    } else {
        // Decides which second plane the first launch makes. When true VF is set and G stays null
        // until the full level; when false G is set and VF stays null. Code that reads G early
        // must therefore be on a route where this is false.
        const bool directional = T0 > 0.003 && d > 0.0f;
        _OpenCLSharedBuffer* Y1 = nullptr;
        _OpenCLSharedBuffer* G = nullptr;
        _OpenCLSharedBuffer* VF = nullptr;
        if (directional) {
            Y1 = r.like(Y0, 1, kNRY);
            VF = Y1 ? r.like(Y0, 2, kNRVectorField) : nullptr;
            if (!VF || !nrStep(ctx, r.pick(kNRGaborSmoothedVectorField4D, kNRGaborSmoothedVectorField1))
                            .buffers({Y0, Y1, VF})
                            .shapes({{0, 0}, {0, 1}, {2, 0}})
                            .run({{Y1, r.host(kNRY)}, {VF, r.host(kNRVectorField)}}))
                return stepFailed("GaborFiltersToSmoothedLuminanceAndVectorField");
        } else {
            Y1 = r.gaborSmoothedLuminanceAndGradient(Y0, &G);
            if (!Y1) return stepFailed("GaborFiltersToSmoothedLuminanceAndGradient");
        }
        r.give({&Y0});
        // Stays null when a sharpen gather has already written the output; the block after the
        // branches gathers only when it is set.
        _OpenCLSharedBuffer* Yo = nullptr;

        // With neither contrast nor detail smoothing the quarter and eighth levels are not needed.
        // d is 0 here, so directional is false and G is valid.
        if (K == 0.0f && d == 0.0f) {
            _OpenCLSharedBuffer* M0 = r.blurGradient(G, r.host(kNRSmoothedGradients), kNRSmoothedGradients,
                                                     GM[0].threshold, GM[0].width);
            if (!M0) return stepFailed("BlurGradient");
            r.give({&G});
            _OpenCLSharedBuffer* H = r.reduce(Y1, 1, r.host(kNRHalfSmoothedY), kNRHalfSmoothedY);
            if (!H) return stepFailed("reduce");
            if (Dt == 0.0f) {
                // The sharpen kernel works out the details from H and Y1 itself, so no detail
                // plane is made and Y1 must be held until the gather.
                if (!makeChroma()) return false;
                if (!sharpenGather(kNRSharpenDetailsGather4, kNRSharpenDetailsGather1, true, H, Y1, M0))
                    return stepFailed("expandAndSharpenDetailsThroughGradientMaskGather");
                r.give({&Y1, &H, &M0});
            } else {
                _OpenCLSharedBuffer* D0 = r.expandAndMakeDetails(H, Y1, r.host(kNRDetail), kNRDetail);
                if (!D0) return stepFailed("expandAndMakeDetails");
                r.give({&Y1});
                // The noise is taken from the detail before the masked addition, and D0 stays held
                // because that addition reads it too.
                _OpenCLSharedBuffer* FG = r.fineGrainNoise(D0);
                if (!FG) return stepFailed("fineGrainNoise");
                _OpenCLSharedBuffer* Yn = r.addDetailsThroughMask2(H, D0, M0, q.detailAddAmount[0], s, b);
                if (!Yn) return stepFailed("expandAndAddDetailsThroughGradientMask2");
                r.give({&D0, &H, &M0});
                Yo = r.addNoiseStep(Yn, FG, Dt);
                if (!Yo) return stepFailed("addNoise");
                r.give({&FG, &Yn});
            }
        } else {
            // Builds the pyramid downwards. H1, H2 and H3 are half, quarter and eighth size, while
            // D0, D1 and D2 carry the number of the finer plane, so D1 has the size of H1. Each
            // detail needs both its planes, so none of the H planes may go back before these
            // launches.
            _OpenCLSharedBuffer* H1 = r.reduce(Y1, 1, r.host(kNRHalfY), kNRHalfY);
            if (!H1) return stepFailed("reduce");
            _OpenCLSharedBuffer* D0 = r.expandAndMakeDetails(H1, Y1, r.host(kNRDetail), kNRDetail);
            if (!D0) return stepFailed("expandAndMakeDetails");
            _OpenCLSharedBuffer* H2 = r.reduce(H1, 2, r.host(kNRQuarterY), kNRQuarterY);
            if (!H2) return stepFailed("reduce");
            _OpenCLSharedBuffer* D1 = r.expandAndMakeDetails(H2, H1, r.host(kNRHalfDetail), kNRHalfDetail);
            if (!D1) return stepFailed("expandAndMakeDetails");
            _OpenCLSharedBuffer* H3 = r.reduce(H2, 3, r.host(kNREighthY), kNREighthY);
            if (!H3) return stepFailed("reduce");
            _OpenCLSharedBuffer* D2 = r.expandAndMakeDetails(H3, H2, r.host(kNRQuarterDetail), kNRQuarterDetail);
            if (!D2) return stepFailed("expandAndMakeDetails");
            _OpenCLSharedBuffer* FG = nullptr;
            _OpenCLSharedBuffer* Yn = nullptr;
            _OpenCLSharedBuffer* Rh = nullptr;
            _OpenCLSharedBuffer* M0 = nullptr;

            // A directional level: the vector field of its luminance, directions and gradients, the
            // detail smoothed along the directions and the result added through the gradient mask.
            struct levelTags_s {
                // Each value is both a pool tag and a host memory index. All have the same type,
                // so an initializer in the wrong order still compiles and sends planes to the
                // wrong places.
                int32_t vf, smoothedVf, dir, grad, smoothedDetail, mask, result;
            };
            // Gives back *luminance and the planes it makes on the way, but leaves coarse and
            // detail to the caller. level picks the amounts and the mask settings, 1 for half and
            // 2 for quarter size; the full level has its own code because its vector field already
            // exists.
            auto directionalLevel = [&](_OpenCLSharedBuffer** luminance, _OpenCLSharedBuffer* coarse,
                                        _OpenCLSharedBuffer* detail, const levelTags_s& t, int32_t level,
                                        _OpenCLSharedBuffer** result) {
                _OpenCLSharedBuffer* F = r.gaborFiltersToVectorField(*luminance, r.host(t.vf), t.vf);
                if (!F) return stepFailed("GaborFiltersToVectorField");
                // The vector field is the only thing made from the luminance here; the level is
                // rebuilt from coarse and detail, so the plane can go early.
                r.give({luminance});
                if (q.smoothVectorFields) {
                    _OpenCLSharedBuffer* F2 = r.smoothVectorField(F, r.host(t.smoothedVf), t.smoothedVf);
                    if (!F2) return stepFailed("smoothVectorFieldAlongVectors");
                    r.give({&F});
                    F = F2;
                }
                _OpenCLSharedBuffer* Gl = nullptr;
                _OpenCLSharedBuffer* Dl =
                    r.directionsAndGradients(F, &Gl, r.host(t.dir), r.host(t.grad), t.dir, t.grad);
                if (!Dl) return stepFailed("vectorFieldToDirectionsAndGradients");
                r.give({&F});
                _OpenCLSharedBuffer* SD = r.smoothDetailsAlongDirections(
                    detail, Dl, r.host(t.smoothedDetail), t.smoothedDetail, q.detailSmoothingAmount[level]);
                if (!SD) return stepFailed("smoothDetailsAlongDirections");
                r.give({&Dl});
                _OpenCLSharedBuffer* Ml =
                    r.blurGradient(Gl, r.host(t.mask), t.mask, GM[level].threshold, GM[level].width);
                if (!Ml) return stepFailed("BlurGradient");
                *result = r.addDetailsThroughMask(coarse, detail, SD, Ml, r.host(t.result), t.result,
                                                  q.detailAddAmount[level], K, d);
                if (!*result) return stepFailed("expandAndAddDetailsThroughGradientMask");
                r.give({&Ml, &SD, &Gl});
                return true;
            };

            // The full level without directions: the fine-grain noise, the gradient mask and the half-size
            // result added to the detail through it.
            auto fullLevelThroughMask = [&]() {
                // Tests the same condition as the noise addition after the branches, so FG is set
                // whenever that step reads it.
                if (Dt > 0.0f) {
                    FG = r.fineGrainNoise(D0);
                    if (!FG) return stepFailed("fineGrainNoise");
                }
                r.give({&Y1});
                M0 = r.blurGradient(G, r.host(kNRSmoothedGradients), kNRSmoothedGradients, GM[0].threshold,
                                    GM[0].width);
                if (!M0) return stepFailed("BlurGradient");
                r.give({&G});
                Yn = r.addDetailsThroughMask2(Rh, D0, M0, q.detailAddAmount[0], s, b);
                if (!Yn) return stepFailed("expandAndAddDetailsThroughGradientMask2");
                // D0 is left to the code after the branches, which gives it back for both the
                // masked and the directional route.
                r.give({&Rh, &M0});
                return true;
            };

            if (d != 0.0f) {
                _OpenCLSharedBuffer* Rq = nullptr;
                // Each level decides for itself. With thresholds of 0.002 for quarter and 0.01 for
                // half size, the quarter level is rebuilt with overdrive and the half level along
                // directions. Whichever way is taken, Rq replaces the quarter-size luminance.
                if (T2 <= 0.003) {
                    r.give({&H2});
                    Rq = r.addDetailsWithOverdrive(H3, D2, r.host(kNRQuarterSmoothedY), kNRQuarterSmoothedY, K);
                    if (!Rq) return stepFailed("expandAndAddDetailsWithOverdrive");
                } else if (!directionalLevel(&H2, H3, D2,
                                             {kNRQuarterVectorField, kNRQuarterSmoothedVectorField,
                                              kNRQuarterDirections, kNRQuarterGradients, kNRQuarterSmoothedDetail,
                                              kNRQuarterSmoothedGradients, kNRQuarterSmoothedY},
                                             2, &Rq)) {
                    return false;
                }
                r.give({&H3, &D2});
                // The same choice one level up, with the rebuilt quarter plane Rq as the coarse
                // input in place of H2, so the coarser result carries into this level.
                if (T1 <= 0.003) {
                    r.give({&H1});
                    Rh = r.addDetailsWithOverdrive(Rq, D1, r.host(kNRHalfSmoothedY), kNRHalfSmoothedY, K);
                    if (!Rh) return stepFailed("expandAndAddDetailsWithOverdrive");
                    r.give({&Rq});
                } else {
                    if (!directionalLevel(&H1, Rq, D1,
                                          {kNRHalfVectorField, kNRHalfSmoothedVectorField, kNRHalfDirections,
                                           kNRHalfGradients, kNRHalfSmoothedDetail, kNRHalfSmoothedGradients,
                                           kNRHalfSmoothedY},
                                          1, &Rh))
                        return false;
                    r.give({&Rq});
                }
                r.give({&D1});
                if (!directional) {
                    if (!fullLevelThroughMask()) return false;
                } else {
                    // The vector field was made in the same launch as Y1, and D0 holds the detail,
                    // so the luminance has no reader left.
                    r.give({&Y1});
                    if (q.smoothVectorFields) {
                        _OpenCLSharedBuffer* F2 =
                            r.smoothVectorField(VF, r.host(kNRSmoothedVectorField), kNRSmoothedVectorField);
                        if (!F2) return stepFailed("smoothVectorFieldAlongVectors");
                        r.give({&VF});
                        VF = F2;
                    }
                    // G is null on this route until now; it is filled from the vector field rather
                    // than by the first launch.
                    _OpenCLSharedBuffer* Dir = r.directionsAndGradients(VF, &G, r.host(kNRDirections),
                                                                        r.host(kNRGradients), kNRDirections,
                                                                        kNRGradients);
                    if (!Dir) return stepFailed("vectorFieldToDirectionsAndGradients");
                    r.give({&VF});
                    _OpenCLSharedBuffer* SD = r.smoothDetailsAlongDirections(
                        D0, Dir, r.host(kNRSmoothedDetail), kNRSmoothedDetail, q.detailSmoothingAmount[0]);
                    if (!SD) return stepFailed("smoothDetailsAlongDirections");
                    if (Dt > 0.0f) {
                        // Uses the unsmoothed D0, not SD, so the noise plane has the same source
                        // as on the other routes.
                        FG = r.fineGrainNoise(D0);
                        if (!FG) return stepFailed("fineGrainNoise");
                    }
                    r.give({&Dir});
                    // This mask ramps on the gradients' 1 2 1 mean, the others on four times it: noise of the
                    // level T0 stands for sums well above T0, and the plain ramp would keep (and sharpen) it.
                    M0 = r.blurGradient(G, r.host(kNRSmoothedGradients), kNRSmoothedGradients, GM[0].threshold,
                                        GM[0].width, true);
                    if (!M0) return stepFailed("BlurGradient");
                    // The argument forms differ from the other masked additions: detailAddAmount
                    // goes directly and d as its complement, so the values cannot be copied from
                    // one call to the other.
                    Yn = r.like(D0, 1, kNRNRY);
                    if (!Yn || !nrStep(ctx, kNRExpandAddMask3)
                                    .buffers({Rh, D0, SD, M0, Yn})
                                    .shapes({{0, 0}, {0, 1}, {1, 0}, {1, 1}})
                                    .binomial()
                                    .value(nrQ12(q.detailAddAmount[0]))
                                    .value(nrQ12(s))
                                    .value(4096 - nrQ12(d))
                                    .run({{Yn, r.host(kNRNRY)}}))
                        return stepFailed("expandAndAddDetailsThroughGradientMask3");
                    // M0 and Rh are kept, because the sharpening below reads both; each branch
                    // then gives them back.
                    r.give({&G, &SD});
                    if (S) {
                        _OpenCLSharedBuffer* Ys = r.like(Yn, 1, kNREdgeSharpenedY);
                        if (!Ys || !nrStep(ctx, r.pick(kNRExpandSharpen4, kNRExpandSharpen1))
                                        .buffers({Rh, Yn, M0, Ys})
                                        .shapes({{0, 0}, {0, 1}, {1, 0}, {1, 1}})
                                        .binomial()
                                        .value(nrQ12(s))
                                        .run({{Ys, r.host(kNREdgeSharpenedY)}}))
                            return stepFailed("expandAndSharpenThroughGradientMask");
                        r.give({&Yn, &M0, &Rh});
                        // Yn names the plane that goes on, sharpened or not, so the noise step and
                        // the gather need not know whether sharpening ran.
                        Yn = Ys;
                    } else {
                        r.give({&M0, &Rh});
                    }
                }
            } else {
                // Contrast without detail smoothing: no level needs a vector field, and with the
                // details made H1 and H2 have no reader left. The two overdrive steps rebuild them
                // as Rq and Rh.
                r.give({&H1, &H2});
                _OpenCLSharedBuffer* Rq =
                    r.addDetailsWithOverdrive(H3, D2, r.host(kNRQuarterSmoothedY), kNRQuarterSmoothedY, K);
                if (!Rq) return stepFailed("expandAndAddDetailsWithOverdrive");
                r.give({&H3, &D2});
                Rh = r.addDetailsWithOverdrive(Rq, D1, r.host(kNRHalfSmoothedY), kNRHalfSmoothedY, K);
                if (!Rh) return stepFailed("expandAndAddDetailsWithOverdrive");
                r.give({&Rq, &D1});
                // d is 0, so the first launch made G, which this step needs.
                if (!fullLevelThroughMask()) return false;
            }
            r.give({&D0});
            if (Dt > 0.0f) {
                Yo = r.addNoiseStep(Yn, FG, Dt);
                if (!Yo) return stepFailed("addNoise");
                r.give({&FG, &Yn});
            } else {
                // The plane changes its name, not its holder, and is given back once, through Yo.
                Yo = Yn;
            }
        }
        // Reached with a plane by the routes that end in a luminance; the colour plane is blurred
        // only now, just before its single use.
        if (Yo) {
            if (!makeChroma()) return false;
            output = r.gatherToRGB(Yo, chroma, iW);
            if (!output) return stepFailed("HSYRGBToRGB");
            r.give({&Yo});
        }
    }

    // The launches are queued, so the queue has to be finished before host memory is brought up to
    // date, and the output entry may go back only after that.
    finishQueue(ctx);
    synchroniseHostMemory(ctx, output);
    r.give({&chroma, &output});

    // Compares the pool with the record taken at the start: an entry newly in use was not given
    // back, and one no longer in use was not this function's to return. Differences are printed
    // and do not change the result.
    for (int32_t i = 0; i < poolSize; ++i) {
        const _OpenCLSharedBuffer& buf = ctx->sharedBuffers[i];
        // Entry i is bit i: a record of binary 1001 means that entries 0 and 3 were in use
        // beforehand.
        const bool wasInUse = (persistent >> i) & 1u;
        if (!wasInUse && buf.inUse)
            std::printf("buffer %d (\"%s\" width %d height %d spp %d bps %d) is still in use at end of tile proc\n", i,
                        tagName(ctx, buf.tag), int(buf.width), int(buf.height), buf.samplesPerPixel,
                        buf.bytesPerSample);
        else if (wasInUse && !buf.inUse)
            std::printf("persistent buffer %d (width %d height %d spp %d bps %d) was returned in tile proc\n", i,
                        int(buf.width), int(buf.height), buf.samplesPerPixel, buf.bytesPerSample);
    }
    return true;
}
