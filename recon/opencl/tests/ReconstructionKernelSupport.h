#pragma once
// A device context holding the reconstruction programs of the Bayer paths and their kernels at their ids,
// a buffer pool for one tile size, the noise tables of a plausible camera, and a builder for launches (for
// the tests and the benchmarks).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "recon/opencl/HostTables.h"
#include "recon/opencl/NoiseTableLayout.h"
#include "recon/opencl/reference/ReconstructionReference.h"
#include "recon/opencl/OpenCLSupport.h"
#include "recon/opencl/reference/NoiseTablesReference.h"

namespace opencltest {

// Device against reference: the number of samples that differ by more than the tolerance, and the first.
template <typename T>
::testing::AssertionResult equalWithin(const std::vector<T>& device, const std::vector<T>& reference, int tolerance) {
    if (device.size() != reference.size())
        return ::testing::AssertionFailure() << "sizes " << device.size() << " and " << reference.size();
    size_t bad = 0, first = 0;
    for (size_t i = 0; i < device.size(); ++i)
        if (std::abs(int64_t(device[i]) - int64_t(reference[i])) > tolerance && bad++ == 0) first = i;
    if (bad == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << bad << " of " << device.size() << " samples differ, first at " << first
                                         << ": device " << int64_t(device[first]) << ", reference "
                                         << int64_t(reference[first]);
}

struct reconstructionKernel_s {
    int32_t id, width, height;
    const char* name;
    int32_t programID;
    const char* functionName;
    int32_t CPUonly;
};

// The rows of the registration table for the reconstruction programs (ids 16-36, programs 7-13).
inline const reconstructionKernel_s kReconstructionKernels[] = {
    {16, 2, 2, "half-size image", 7, "halfSizeImage", 0},
    {17, 2, 2, "half-size image 1", 7, "halfSizeImage_1", 0},
    {18, 2, 2, "high frequency", 8, "highFrequency", 0},
    {19, 4, 4, "high frequency 4", 8, "highFrequencyQ4", 1},
    {20, 1, 1, "half-size perceptual", 9, "halfSizePerceptual", 0},
    {21, 4, 4, "half-size perceptual 4", 9, "halfSizePerceptualQ4", 1},
    {22, 1, 1, "power blur horizontal", 10, "PowerBlurHorizontal", 0},
    {23, 1, 4, "power blur horizontal 4", 10, "PowerBlurHorizontalQ4", 1},
    {24, 1, 1, "power blur vertical", 10, "PowerBlurVertical", 0},
    {25, 4, 1, "power blur vertical 4", 10, "PowerBlurVerticalQ4", 1},
    {26, 1, 1, "power blur 3X3", 10, "PowerBlur3X3", 0},
    {27, 2, 2, "power blur 3X3 4", 10, "PowerBlur3X3Q4", 1},
    {28, 8, 2, "adaptive normalization", 11, "adaptiveNormalization_GPU", 1},
    {29, 2, 1, "adaptive normalization 1", 11, "adaptiveNormalization_GPU_1", 0},
    {30, 2, 1, "adaptive normalization moire", 12, "adaptiveNormalization", 0},
    {31, 2, 1, "adaptive normalization simple", 11, "adaptiveNormalizationSimple", 0},
    {32, 2, 2, "red blue reconstruction RGB", 13, "redBlueReconstruction_RGB", 0},
    {33, 2, 2, "red blue reconstruction RGB Moire", 13, "redBlueReconstruction_RGB_moire", 0},
    {34, 2, 2, "red blue reconstruction RGB FL", 13, "redBlueReconstruction_RGB_FL", 0},
    {35, 2, 2, "demosaic", 13, "demosaic", 0},
    {36, 4, 4, "monochrome noise", 13, "monochromeNoise", 0},
};

inline const char* const kReconstructionPrograms[] = {
    "half_size_image", "high_frequency", "half_size_perceptual", "power_blur",
    "AdaptiveNormalization2_GPU", "adaptive_normalizationGPU", "RedBlueReconstruction2_GPU"};

// The noise tables of referenceNoiseRecord, made on the host.
struct hostNoiseTables_s {
    hostNoiseTables_s() : u16(7, std::vector<uint16_t>(65536)), variance(65536), hf(65536), recip2(100) {
        void* t[8];
        for (int i = 0; i < 7; ++i) t[i] = u16[i].data();
        t[7] = variance.data();
        const reconstructionDataV4_s record = referenceNoiseRecord();
        computeReferenceNoiseTables(noiseVarsFromReconstructionData(record), t);
        computeHighFrequencyTable(record, u16[kGreenNoiseTable].data(), hf.data());
        computeReciprocal2Table(recip2.data());
    }
    reconstructionTables_s view() const {
        return {u16[kGreenNoiseTable].data(),
                u16[kPerceptualTable].data(),
                {u16[kRedNoisePerceptualTable].data(), u16[kGreenNoisePerceptualTable].data(),
                 u16[kBlueNoisePerceptualTable].data()},
                recip2.data(),
                hf.data()};
    }
    std::vector<std::vector<uint16_t>> u16;
    std::vector<uint32_t> variance;
    std::vector<float> hf;
    std::vector<int32_t> recip2;
};

inline const hostNoiseTables_s& hostNoiseTables() {
    static const hostNoiseTables_s t;
    return t;
}

// The kernel's form: the CPU device as it is, with the auto-vectorizer, or the GPU paths on the CPU device.
enum class form { cpu, cpuAutoVectorizer, gpu };
inline const char* formName(form f) { return f == form::cpu ? "CPU" : f == form::gpu ? "GPU paths" : "CPU, auto-vectorizer"; }

// Initialises a zeroed context for the form.
inline bool initializeFormContext(openCLContext_s* ctx, form f) {
    ctx->GPU = f == form::gpu;
    ctx->useAutoVectorizer = f == form::cpuAutoVectorizer;
    setOpenCLGPUUsesCPUDevice(ctx->GPU);
    char name[256];
    const bool ok = initializeContext(ctx, 0, name);
    setOpenCLGPUUsesCPUDevice(false);
    return ok;
}

// A context of the form that owns its programs and kernels, and reads and gives back pool entries; the
// kernel test kits build on it.
struct FormContext {
    explicit FormContext(form f) : ctx(static_cast<openCLContext_s*>(std::calloc(1, sizeof(openCLContext_s)))) {
        ok = initializeFormContext(ctx, f);
    }
    ~FormContext() {
        releaseOpenCLContext(ctx);
        std::free(ctx);
    }
    FormContext(const FormContext&) = delete;
    FormContext& operator=(const FormContext&) = delete;

    // The program's binary for this form from resources (the bundle's Resources folder), at id.
    bool loadProgram(const std::string& resources, int32_t id, const char* name, bool autoVectorized) {
        const std::string path = resources + "/OpenCL/" + name + ".cl." + (ctx->GPU ? "gpu" : "cpu") + ".bin";
        ctx->nProgramIDs = id;
        return addProgramName(ctx, name) &&
               (ctx->programs[id] = loadOpenCLProgram(ctx, id, path.c_str(), path.size(),
                                                      autoVectorized || ctx->useAutoVectorizer)) != nullptr;
    }
    // The kernel at id; one the form does not offer (CPU-only kernels on the GPU paths) is left out.
    bool addKernelAt(int32_t id, int32_t width, int32_t height, const char* name, int32_t programID,
                     const char* functionName, int32_t CPUonly) {
        ctx->nKernelIDs = id;
        return addKernel(ctx, width, height, name, programID, functionName, CPUonly) &&
               (createOpenCLKernels(ctx, id) || !openCLKernelApplies(ctx, id));
    }
    bool has(int32_t id) const { return ctx->kernels[id] != nullptr; }

    template <typename T = uint16_t>
    std::vector<T> read(_OpenCLSharedBuffer* b) {
        std::vector<T> out(size_t(b->width * b->height) * size_t(b->samplesPerPixel));
        finishQueue(ctx);
        if (!readBuffer(ctx, b->buf, out.size() * sizeof(T), out.data())) out.clear();
        return out;
    }
    void giveBack(_OpenCLSharedBuffer* b) { returnBuffer(ctx, &b); }

    openCLContext_s* ctx;
    bool ok = false;
};

struct ReconstructionDevice : FormContext {
    ReconstructionDevice(form f, int32_t width, int32_t height, const std::string& kernelDirectory)
        : FormContext(f), w(width), h(height) {
        if (!ok) return;
        int32_t id = 7;
        for (const char* p : kReconstructionPrograms) ok = ok && loadProgram(kernelDirectory, id++, p, false);
        for (const reconstructionKernel_s& k : kReconstructionKernels)
            ok = ok && addKernelAt(k.id, k.width, k.height, k.name, k.programID, k.functionName, k.CPUonly);
        const int32_t hw = w / 2, hh = h / 2;
        ok = ok && addSharedBufferShape(ctx, 6, w, h, 1, 2, CL_MEM_READ_WRITE, 0) &&
             addSharedBufferShape(ctx, 3, w, h, 3, 2, CL_MEM_READ_WRITE, 0) &&
             addSharedBufferShape(ctx, 6, hw, hh, 3, 2, CL_MEM_READ_WRITE, 0) &&
             addSharedBufferShape(ctx, 2, hw, hh, 1, 2, CL_MEM_READ_WRITE, 0) &&
             addSharedBufferShape(ctx, 7, 65536, 1, 1, 2, CL_MEM_READ_WRITE, 0) &&
             addSharedBufferShape(ctx, 1, 65536, 1, 1, 4, CL_MEM_READ_WRITE, 0) &&
             addSharedBufferShape(ctx, 1, 100, 1, 1, 4, CL_MEM_READ_WRITE, 0) &&
             allocateBuffersInContext(ctx, 1, nullptr, 0, nullptr, 0);
        if (!ok) return;
        const hostNoiseTables_s& t = hostNoiseTables();
        for (int i = 0; i < 7; ++i) tables[i] = upload(t.u16[i].data(), 65536, 1, 1, 2);
        highFrequency = upload(t.hf.data(), 65536, 1, 1, 4);
        reciprocal2 = upload(t.recip2.data(), 100, 1, 1, 4);
    }

    // A pool entry of the shape, reserved; with data, written first.
    _OpenCLSharedBuffer* take(int32_t width, int32_t height, int32_t spp, int32_t bps) {
        return findSharedBuffer(ctx, width, height, spp, bps, ++tag);
    }
    _OpenCLSharedBuffer* upload(const void* data, int32_t width, int32_t height, int32_t spp, int32_t bps) {
        _OpenCLSharedBuffer* b = take(width, height, spp, bps);
        if (!b || !writeBuffer(ctx, b->buf, data, size_t(width) * size_t(height) * size_t(spp * bps)))
            return nullptr;
        return b;
    }
    int32_t w, h;
    int32_t tag = 100;
    _OpenCLSharedBuffer* tables[7] = {};
    _OpenCLSharedBuffer* highFrequency = nullptr;
    _OpenCLSharedBuffer* reciprocal2 = nullptr;
};

// One launch: buffers, shapes and by-value arguments in order, then the range buffer.
struct Launch {
    explicit Launch(int32_t kernelID) { initKernelArgs(&args, kernelID); }
    Launch& buffer(_OpenCLSharedBuffer* b) {
        addBufferArg(&args, b);
        return *this;
    }
    Launch& shape(int32_t bufferArg, int32_t kind) {
        addShapeArg(&args, bufferArg, kind);
        return *this;
    }
    template <typename T>
    Launch& value(T v) {
        addOtherArg(&args, int32_t(sizeof v), &v);
        return *this;
    }
    Launch& local(int32_t bytes) {
        addOtherArg(&args, bytes, nullptr);
        return *this;
    }
    bool run(openCLContext_s* ctx, int32_t rangeBuffer) {
        setKernelArgsWorkSize(&args, rangeBuffer);
        return setKernelArgsAndRun(ctx, &args);
    }
    bool run(ReconstructionDevice& d, int32_t rangeBuffer) { return run(d.ctx, rangeBuffer); }
    openCLKernelArgs_s args;
};

// A mosaic of 8 x 8 blocks, each flat at a random level with a little noise or wholly random, so that the
// kernels meet flat, noisy and contrasty neighbourhoods.
inline std::vector<uint16_t> randomMosaic(int32_t width, int32_t height, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint16_t> m(size_t(width) * size_t(height));
    std::vector<int32_t> level((size_t(width) / 8 + 1) * (size_t(height) / 8 + 1)), spread(level.size());
    for (size_t i = 0; i < level.size(); ++i) {
        level[i] = int32_t(rng() % 65536);
        const uint32_t kind = rng() % 3;
        spread[i] = kind == 0 ? 0 : kind == 1 ? 40 : 65536;
    }
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const size_t b = size_t(y / 8) * (size_t(width) / 8 + 1) + size_t(x / 8);
            int32_t v = spread[b] == 65536 ? int32_t(rng() % 65536)
                                           : level[b] + (spread[b] ? int32_t(rng() % 81) - 40 : 0);
            m[size_t(y) * size_t(width) + size_t(x)] = uint16_t(std::clamp(v, 0, 65535));
        }
    return m;
}

}  // namespace opencltest
