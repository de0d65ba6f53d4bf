#pragma once
// The pieces every demosaic kernel sequence is made of: one kernel launch with its argument list, the
// failure line of a step, and the bookkeeping around a sub-tile's pool.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <utility>

#include "recon/opencl/DemosaicSequence.h"

namespace demosaic {

inline int32_t saturate(double v) {
    if (std::isnan(v)) return 0;
    return int32_t(std::clamp(v, double(INT32_MIN), double(INT32_MAX)));
}

// Halves away from zero, in the precision of the argument.
inline int32_t roundSingle(float v) { return saturate(double(std::round(v))); }
inline int32_t roundDouble(double v) { return saturate(std::round(v)); }
inline bool stepFailed(const char* step) {
    std::printf("openCLDemosaicTileProc: %s%s\n", "unable to run ", step);
    return false;
}

inline bool generic(const openCLContext_s* ctx) { return ctx->GPU || ctx->useAutoVectorizer; }

using int4_t = std::array<int32_t, 4>;
using int8_t_ = std::array<int32_t, 8>;
using float4_t = std::array<float, 4>;
using float8_t = std::array<float, 8>;

// One kernel launch of a step: arguments in the order they are added, the range from one buffer
// argument, and the read-back of the output into its host buffer.
class kernelStep {
  public:
    kernelStep(openCLContext_s* ctx, int32_t kernelID) : ctx_(ctx) { initKernelArgs(&args_, kernelID); }

    kernelStep& buffers(std::initializer_list<_OpenCLSharedBuffer*> list) {
        for (_OpenCLSharedBuffer* b : list) addBufferArg(&args_, b);
        return *this;
    }
    // Pairs of (buffer argument, kind): 0 width, 1 height, 2 row stride in samples.
    kernelStep& shapes(std::initializer_list<std::pair<int32_t, int32_t>> list) {
        for (const auto& s : list) addShapeArg(&args_, s.first, s.second);
        return *this;
    }
    template <typename T>
    kernelStep& value(const T& v) {
        addOtherArg(&args_, int32_t(sizeof v), &v);
        return *this;
    }
    kernelStep& values(std::initializer_list<int32_t> list) {
        for (int32_t v : list) value(v);
        return *this;
    }
    // Local memory of perItem bytes per work-item of the work-group, plus extra.
    kernelStep& local(int32_t perItem, int32_t extra) {
        const size_t wg = kernelWorkGroupSize(ctx_, &args_);
        addOtherArg(&args_, int32_t(size_t(perItem) * wg + size_t(extra)), nullptr);
        return *this;
    }
    kernelStep& noiseModel(const _noiseVars& n) {
        for (const float* v : {n.ifactor4, n.blacklevel4, n.darknoise24, n.coeffA4, n.coeffB4, n.coeffC4})
            value(float4_t{v[0], v[1], v[2], v[3]});
        return *this;
    }
    bool run(int32_t rangeArgument, _OpenCLSharedBuffer* output, void* host) {
        setKernelArgsWorkSize(&args_, rangeArgument);
        return setKernelArgsAndRun(ctx_, &args_) && readBackStepOutput(ctx_, output, host);
    }

  private:
    openCLContext_s* ctx_;
    openCLKernelArgs_s args_;
};


// An output of the shape of another buffer, samples per pixel of 2 bytes.
inline _OpenCLSharedBuffer* mosaicLike(openCLContext_s* ctx, const _OpenCLSharedBuffer* of, int32_t samples, int32_t tag) {
    return findSharedBuffer(ctx, int32_t(of->width), int32_t(of->height), samples, 2, tag);
}

}  // namespace demosaic

// The pool entries in use (the first 64), recorded on entry to a sequence.
uint64_t buffersInUse(const openCLContext_s* ctx);
// Waits for the queue, makes the product memory visible to the host and records the wait.
void finishTileQueue(openCLContext_s* ctx);
// One line per entry that was in use on entry and is free now, or the other way round.
void reportTileBuffers(const openCLContext_s* ctx, uint64_t persistent);
