#pragma once
// A device context holding the noise reduction's Gabor programs ("Gabor", "GaborAV", "Gabor-5X5-8-W4") with
// their kernels at their ids, a buffer pool for planes of one size, and launches over it (for the tests and
// the benchmarks).

#include <cstdlib>
#include <string>
#include <vector>

#include "recon/opencl/OpenCLSupport.h"
#include "recon/opencl/tests/ReconstructionKernelSupport.h"

namespace opencltest {

// The noise reduction's rows for the Gabor programs: id, pixels per work-item, program id, function,
// CPU only.
struct gaborKernel_s {
    int32_t id, width, height, programID;
    const char* function;
    int32_t CPUonly;
};
constexpr gaborKernel_s kGaborKernels[] = {
    {10, 1, 1, 4, "SmoothVectorFieldAlongVectors2", 0},
    {13, 4, 4, 5, "GaborFiltersToVectorField_4D", 1},
    {14, 1, 1, 5, "GaborFiltersToVectorField_1_4D", 0},
    {15, 4, 4, 5, "GaborFiltersToSmoothedLuminance_4D", 1},
    {16, 1, 1, 5, "GaborFiltersToSmoothedLuminance_1_4D", 0},
    {17, 4, 4, 5, "GaborFiltersToSmoothedLuminanceAndGradient_4D", 1},
    {18, 1, 1, 5, "GaborFiltersToSmoothedLuminanceAndGradient_1_4D", 0},
    {19, 4, 4, 5, "GaborFiltersToSmoothedLuminanceAndVectorField_4D", 1},
    {20, 1, 1, 5, "GaborFiltersToSmoothedLuminanceAndVectorField_1_4D", 0},
    {21, 1, 1, 5, "BlurGradient_1", 0},
    {22, 4, 4, 5, "BlurGradient_Q16", 1},
    {23, 1, 1, 5, "FineGrainNoise", 0},
    {24, 4, 4, 3, "VectorFieldToDirectionsAndGradients_4D", 1},
    {25, 1, 1, 3, "VectorFieldToDirectionsAndGradients_1_4D", 0},
    {26, 4, 4, 3, "SmoothDetailsAlongDirections_4D", 1},
    {27, 1, 1, 3, "SmoothDetailsAlongDirections_1_4D", 0},
};

// Programs 3-5 at their ids; "GaborAV" always with the auto-vectorizer.
struct gaborProgram_s {
    int32_t id;
    const char* name;
    bool alwaysAutoVectorizer;
};
constexpr gaborProgram_s kGaborPrograms[] = {{3, "Gabor", false}, {4, "GaborAV", true}, {5, "Gabor-5X5-8-W4", false}};

// A context holding the Gabor programs' kernels at their ids and a pool for planes of one size.
struct GaborDevice : FormContext {
    GaborDevice(form f, int32_t width, int32_t height, const std::string& kernelDirectory)
        : FormContext(f), w(width), h(height) {
        if (!ok) return;
        for (const gaborProgram_s& p : kGaborPrograms)
            ok = ok && loadProgram(kernelDirectory, p.id, p.name, p.alwaysAutoVectorizer);
        for (const gaborKernel_s& k : kGaborKernels)
            ok = ok && addKernelAt(k.id, k.width, k.height, k.function, k.programID, k.function, k.CPUonly);
        ok = ok && addSharedBufferShape(ctx, 4, w, h, 1, 2, CL_MEM_READ_WRITE, 0) &&
             addSharedBufferShape(ctx, 2, w, h, 2, 2, CL_MEM_READ_WRITE, 0) &&
             allocateBuffersInContext(ctx, 1, nullptr, 0, nullptr, 0);
    }

    // Runs a launch over its first buffer.
    bool run(Launch& l) {
        setKernelArgsWorkSize(&l.args, 0);
        return setKernelArgsAndRun(ctx, &l.args);
    }

    template <typename T>
    _OpenCLSharedBuffer* upload(const std::vector<T>& data, int32_t spp) {
        _OpenCLSharedBuffer* b = findSharedBuffer(ctx, w, h, spp, 2, ++tag);
        if (!b || !writeBuffer(ctx, b->buf, data.data(), data.size() * sizeof(T))) return nullptr;
        return b;
    }
    // A plane filled with a pattern that no kernel writes, so that missed pixels show.
    _OpenCLSharedBuffer* output(int32_t spp) {
        return upload(std::vector<uint16_t>(size_t(w) * size_t(h) * size_t(spp), 0xA5A5), spp);
    }
    void releaseAll() {
        for (int32_t i = 0; i < ctx->nSharedBuffers; ++i)
            if (ctx->sharedBuffers[i].inUse) {
                _OpenCLSharedBuffer* b = &ctx->sharedBuffers[i];
                returnBuffer(ctx, &b);
            }
    }

    int32_t w, h;
    int32_t tag = 100;
};

}  // namespace opencltest
