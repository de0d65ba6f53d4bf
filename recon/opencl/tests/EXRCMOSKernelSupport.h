#pragma once
// A device context holding the three EXR CMOS programs and their kernels at their registration ids, a buffer
// pool for one sub-tile size and its destination tile, and the by-value arguments the host's runners pass,
// so that the tests and the benchmarks launch the kernels as the EXR CMOS sequence does.

#include <array>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "recon/opencl/HostTables.h"
#include "recon/opencl/OpenCLSupport.h"
#include "recon/opencl/RawKernels.h"
#include "recon/opencl/reference/EXRCMOSReference.h"

namespace opencltest {

enum class exrForm { cpu, cpuAutoVectorizer, gpu };
inline const char* exrFormName(exrForm f) {
    return f == exrForm::cpu ? "CPU" : f == exrForm::gpu ? "GPU paths" : "CPU, auto-vectorizer";
}

struct EXRDevice {
    // w x h sub-tiles and an ow x oh destination tile.
    EXRDevice(exrForm f, int32_t width, int32_t height, int32_t ow, int32_t oh, const std::string& kernelDirectory)
        : ctx(static_cast<openCLContext_s*>(std::calloc(1, sizeof(openCLContext_s)))), w(width), h(height) {
        ctx->GPU = f == exrForm::gpu;
        ctx->useAutoVectorizer = f == exrForm::cpuAutoVectorizer;
        setOpenCLGPUUsesCPUDevice(ctx->GPU);
        char name[256];
        ok = initializeContext(ctx, 0, name);
        setOpenCLGPUUsesCPUDevice(false);
        if (!ok) return;
        ctx->nProgramIDs = 17;
        for (int32_t p = 17; p < 20; ++p) {
            const std::string path = kernelDirectory + "/OpenCL/" + kRawProgramNames[p] + ".cl." +
                                     (ctx->GPU ? "gpu" : "cpu") + ".bin";
            ok = ok && addProgramName(ctx, kRawProgramNames[p]) &&
                 (ctx->programs[p] = loadOpenCLProgram(ctx, p, path.c_str(), path.size(), ctx->useAutoVectorizer)) !=
                     nullptr;
        }
        for (int32_t id = kFirstEXRCMOSKernel; id < kRawKernelCount; ++id) {
            const rawKernelInfo_s& k = kRawKernels[id];
            ctx->nKernelIDs = id;
            ok = ok && addKernel(ctx, k.width, k.height, k.name, k.programID, k.functionName, k.CPUonly);
            ok = ok && (createOpenCLKernels(ctx, id) || !openCLKernelApplies(ctx, id));
        }
        ok = ok && addSharedBufferShape(ctx, 14, w, h, 1, 2, CL_MEM_READ_WRITE, 0) &&
             addSharedBufferShape(ctx, 4, w, h, 3, 2, CL_MEM_READ_WRITE, 0) &&
             addSharedBufferShape(ctx, 2, ow, oh, 3, 2, CL_MEM_READ_WRITE, 0) &&
             addSharedBufferShape(ctx, 1, kResampleEntries, 1, 1, 2, CL_MEM_READ_WRITE, 0) &&
             allocateBuffersInContext(ctx, 1, nullptr, 0, nullptr, 0);
    }
    ~EXRDevice() {
        releaseOpenCLContext(ctx);
        std::free(ctx);
    }
    EXRDevice(const EXRDevice&) = delete;
    EXRDevice& operator=(const EXRDevice&) = delete;

    // A pool entry of the shape, filled with a pattern that no kernel writes by chance.
    _OpenCLSharedBuffer* take(int32_t width, int32_t height, int32_t spp) {
        _OpenCLSharedBuffer* b = findSharedBuffer(ctx, width, height, spp, 2, ++tag);
        const std::vector<uint16_t> garbage(size_t(width) * size_t(height) * size_t(spp), 0xA5A5);
        if (b && !writeBuffer(ctx, b->buf, garbage.data(), garbage.size() * 2)) return nullptr;
        return b;
    }
    _OpenCLSharedBuffer* upload(const void* data, int32_t width, int32_t height, int32_t spp) {
        _OpenCLSharedBuffer* b = findSharedBuffer(ctx, width, height, spp, 2, ++tag);
        if (!b || !writeBuffer(ctx, b->buf, data, size_t(width) * size_t(height) * size_t(spp) * 2)) return nullptr;
        return b;
    }
    std::vector<uint16_t> read(_OpenCLSharedBuffer* b) {
        std::vector<uint16_t> out(size_t(b->width * b->height) * size_t(b->samplesPerPixel));
        finishQueue(ctx);
        if (!readBuffer(ctx, b->buf, out.size() * 2, out.data())) out.clear();
        return out;
    }
    void giveBack(_OpenCLSharedBuffer* b) { returnBuffer(ctx, &b); }

    openCLContext_s* ctx;
    int32_t w, h;
    bool ok = false;
    int32_t tag = 100;
};

// One launch: buffers, the shape values of buffer 0 (and of buffer 1 when asked), by-value arguments in
// order; the range from one buffer.
struct EXRLaunch {
    explicit EXRLaunch(int32_t kernelID) { initKernelArgs(&args, kernelID); }
    EXRLaunch& buffers(std::initializer_list<_OpenCLSharedBuffer*> list) {
        for (_OpenCLSharedBuffer* b : list) addBufferArg(&args, b);
        return *this;
    }
    EXRLaunch& shapes(std::initializer_list<std::array<int32_t, 2>> list) {
        for (const auto& s : list) addShapeArg(&args, s[0], s[1]);
        return *this;
    }
    EXRLaunch& shape0() { return shapes({{0, 0}, {0, 1}}); }
    template <typename T>
    EXRLaunch& value(T v) {
        addOtherArg(&args, int32_t(sizeof v), &v);
        return *this;
    }
    bool run(EXRDevice& d, int32_t rangeBuffer = 0) {
        setKernelArgsWorkSize(&args, rangeBuffer);
        return setKernelArgsAndRun(d.ctx, &args);
    }
    openCLKernelArgs_s args;
};

// The by-value arguments of the resampler in the host's order after the six shape values.
inline EXRLaunch& resampleValues(EXRLaunch& l, const exrResampleArgs_s& a) {
    struct float16_s {
        float v[16];
    };
    float16_s lr{}, ra{};
    for (int i = 0; i < 16; ++i) {
        lr.v[i] = a.lengthRatio[size_t(i)];
        ra.v[i] = a.ratio[size_t(i)];
    }
    return l.value(a.R).value(a.G).value(a.B).value(a.horizontalStep).value(a.verticalStep).value(a.columnOffset)
        .value(a.rowOffset).value(a.firstColumn).value(a.firstRow).value(a.lensCorrection).value(a.centreX)
        .value(a.centreY).value(a.maxDistance).value(a.numberOfPoints).value(lr).value(ra).value(a.scaleLimit);
}

// The arguments of one pass of the EXR CMOS kernels over a sub-tile, in the order the sequence runs them.
struct exrChainSettings_s {
    exrDirectionArgs_s directions{1.0f, 1434, 0, 0, 4096};
    std::array<int32_t, 8> black{}, gain{4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096};
    bool highlightRecovery = false;
    exrHighlightArgs_s highlight{};
    bool despeckle = false;
    int32_t despeckleFactor = 40, despeckleMethod = 1;
    int32_t copyRaw = 1;
    bool greenSmoothing = false;
    exrGreenSmoothingArgs_s smoothing{2000, 1024, 3000, 2048};
    exrRedBlueArgs_s redBlue{3000, 0.33f, 0, 0, 0};
    bool defringe = false;
    bool colourSmoothing = false;
    float colourSharpness = 0.5f;
    exrResampleArgs_s resample{};
};

// Runs the chain on the raw mosaic (uploaded into the pool) into out, the destination tile's RGB16;
// false when a launch fails. Every buffer taken is returned.
inline bool runEXRChain(EXRDevice& d, _OpenCLSharedBuffer* raw, _OpenCLSharedBuffer* bank,
                        const exrChainSettings_s& s, _OpenCLSharedBuffer* out) {
    const int32_t w = d.w, h = d.h;
    auto plane = [&](int32_t spp) { return findSharedBuffer(d.ctx, w, h, spp, 2, ++d.tag); };
    std::vector<_OpenCLSharedBuffer*> taken;
    auto step = [&](int32_t id, std::initializer_list<_OpenCLSharedBuffer*> in, int32_t spp,
                    const std::function<void(EXRLaunch&)>& values) -> _OpenCLSharedBuffer* {
        _OpenCLSharedBuffer* o = plane(spp);
        if (!o) return nullptr;
        taken.push_back(o);
        EXRLaunch l(id);
        l.buffers(in).buffers({o}).shape0();
        values(l);
        return l.run(d) ? o : nullptr;
    };
    auto none = [](EXRLaunch&) {};
    bool good = true;
    auto finish = [&](bool result) {
        for (_OpenCLSharedBuffer* b : taken) returnBuffer(d.ctx, &b);
        return result;
    };
    const exrDirectionArgs_s& da = s.directions;
    _OpenCLSharedBuffer* D0 = step(66, {raw}, 1, [&](EXRLaunch& l) {
        l.value(da.noiseFactor).value(da.noiseScale).value(da.redBlueBlack).value(da.greenBlack).value(da.redBlueGain);
    });
    _OpenCLSharedBuffer* D = D0 ? step(69, {D0}, 1, none) : nullptr;
    _OpenCLSharedBuffer* C = D ? step(57, {raw}, 1, [&](EXRLaunch& l) { l.value(s.black).value(s.gain); }) : nullptr;
    good = C != nullptr;
    if (good && s.highlightRecovery) {
        const exrHighlightArgs_s& a = s.highlight;
        good = (C = step(59, {C}, 1, [&](EXRLaunch& l) {
                    l.value(a.red8).value(a.green8).value(a.blue8).value(a.maxValue).value(a.maxima).value(a.thresholds)
                        .value(a.redBlueMax).value(a.redBlue8);
                })) != nullptr;
    }
    if (good && s.despeckle)
        good = (C = step(58, {C, D}, 1, [&](EXRLaunch& l) { l.value(s.despeckleFactor).value(s.despeckleMethod); })) !=
               nullptr;
    _OpenCLSharedBuffer* GRAD = good ? step(67, {C}, 1, none) : nullptr;
    _OpenCLSharedBuffer* GREEN = GRAD ? step(70, {C, D, GRAD}, 1, [&](EXRLaunch& l) { l.value(s.copyRaw); }) : nullptr;
    _OpenCLSharedBuffer* RANGE = GREEN ? step(65, {GREEN}, 1, none) : nullptr;
    _OpenCLSharedBuffer* DPOST = RANGE ? step(68, {GREEN}, 1, none) : nullptr;
    _OpenCLSharedBuffer* DPROC = DPOST ? step(69, {DPOST}, 1, none) : nullptr;
    if (!DPROC) return finish(false);
    if (s.greenSmoothing) {
        const exrGreenSmoothingArgs_s& a = s.smoothing;
        GREEN = step(71, {GREEN, RANGE, DPROC}, 1, [&](EXRLaunch& l) {
            l.value(a.threshold).value(a.sharpening).value(a.cornerThreshold).value(a.adjuster);
        });
        if (!GREEN) return finish(false);
    }
    const exrRedBlueArgs_s& rb = s.redBlue;
    _OpenCLSharedBuffer* RGB = step(61, {C, GREEN, RANGE, DPROC}, 3, [&](EXRLaunch& l) {
        l.value(int32_t(0)).value(int32_t(0)).value(rb.gradientThreshold).value(rb.chromaShare).value(s.resample.R)
            .value(s.resample.G).value(s.resample.B).value(rb.rangeLimit).value(rb.dumbOnly).value(rb.greenOnly);
    });
    if (RGB && s.defringe) RGB = step(62, {RGB, DPROC, RANGE}, 3, none);
    if (RGB && s.colourSmoothing) RGB = step(63, {RGB, DPROC, RANGE}, 3, [&](EXRLaunch& l) { l.value(s.colourSharpness); });
    if (!RGB) return finish(false);
    EXRLaunch l(74);
    l.buffers({RGB, out, bank}).shapes({{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}});
    resampleValues(l, s.resample);
    const bool ran = l.run(d, 1);
    finishQueue(d.ctx);
    return finish(ran);
}

}  // namespace opencltest
