#pragma once
// Runs one kernel of a correction program on a mosaic: a context on the CPU device (or the GPU paths on
// it), the program loaded as an environment loads it, the kernel under id 0, one input and one output
// plane and any 65536-entry tables in the pool, by-value arguments in order.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "recon/opencl/OpenCLSupport.h"
#include "recon/opencl/tests/OpenCLTestSupport.h"

namespace opencltest {

struct kernelSpec_s {
    const char* program;
    const char* function;
    int32_t width, height;  // pixels per work-item
    bool CPUonly;
};

// A by-value argument: its bytes, or a local-memory size (bytes empty).
struct kernelValue_s {
    std::vector<uint8_t> bytes;
    int32_t localBytesPerWorkItem = 0, localBytesExtra = 0;
};

template <typename T>
kernelValue_s value(const T& v) {
    kernelValue_s a;
    a.bytes.resize(sizeof v);
    std::memcpy(a.bytes.data(), &v, sizeof v);
    return a;
}
inline kernelValue_s localMemory(int32_t perWorkItem, int32_t extra) {
    kernelValue_s a;
    a.localBytesPerWorkItem = perWorkItem;
    a.localBytesExtra = extra;
    return a;
}

class CorrectionKernel {
public:
    CorrectionKernel(const kernelSpec_s& spec, bool gpu) : ctx_(zeroed<openCLContext_s>()) {
        setOpenCLGPUUsesCPUDevice(gpu);
        ctx_->GPU = gpu;
        char name[256];
        ok_ = initializeContext(ctx_.get(), 0, name);
        setOpenCLGPUUsesCPUDevice(false);
        if (!ok_) return;
        const std::string path =
            kernelDirectory() + "/OpenCL/" + spec.program + ".cl." + (gpu ? "gpu" : "cpu") + ".bin";
        addProgramName(ctx_.get(), spec.program);
        ctx_->programs[0] = loadOpenCLProgram(ctx_.get(), 0, path.c_str(), path.size(), false);
        ctx_->nKernelIDs = 0;
        ok_ = ctx_->programs[0] && addKernel(ctx_.get(), spec.width, spec.height, spec.function, 0, spec.function,
                                             spec.CPUonly ? 1 : 0);
        created_ = ok_ && createOpenCLKernels(ctx_.get(), 0);
    }
    ~CorrectionKernel() { releaseOpenCLContext(ctx_.get()); }

    bool ready() const { return ok_ && created_; }
    bool created() const { return created_; }

    // Runs the kernel over in (w x h); the result, or empty when the launch failed.
    std::vector<uint16_t> run(const std::vector<uint16_t>& in, int32_t w, int32_t h,
                              const std::vector<const std::vector<uint16_t>*>& tables,
                              const std::vector<kernelValue_s>& values) {
        std::vector<uint16_t> out;
        openCLContext_s* c = ctx_.get();
        resetSharedBufferShapes(c);
        if (!addSharedBufferShape(c, 2, w, h, 1, 2, CL_MEM_READ_WRITE, 0)) return out;
        if (!tables.empty() && !addSharedBufferShape(c, int32_t(tables.size()), 65536, 1, 1, 2, CL_MEM_READ_WRITE, 0))
            return out;
        if (!allocateBuffersInContext(c, 1, nullptr, 0, nullptr, 0)) return out;
        std::vector<_OpenCLSharedBuffer*> buffers;
        buffers.push_back(findSharedBuffer(c, w, h, 1, 2, 0));
        buffers.push_back(findSharedBuffer(c, w, h, 1, 2, 1));
        for (size_t i = 0; i < tables.size(); ++i) buffers.push_back(findSharedBuffer(c, 65536, 1, 1, 2, int32_t(2 + i)));
        bool good = true;
        for (_OpenCLSharedBuffer* b : buffers) good = good && b;
        good = good && writeBuffer(c, buffers[0]->buf, in.data(), in.size() * 2);
        std::vector<uint16_t> garbage(in.size(), 0xA5A5);
        good = good && writeBuffer(c, buffers[1]->buf, garbage.data(), garbage.size() * 2);
        for (size_t i = 0; good && i < tables.size(); ++i)
            good = writeBuffer(c, buffers[2 + i]->buf, tables[i]->data(), 65536 * 2);
        if (good) {
            openCLKernelArgs_s args;
            initKernelArgs(&args, 0);
            addBufferArg(&args, buffers[0]);
            addBufferArg(&args, buffers[1]);
            for (size_t i = 0; i < tables.size(); ++i) addBufferArg(&args, buffers[2 + i]);
            addShapeArg(&args, 0, 0);
            addShapeArg(&args, 0, 1);
            for (const kernelValue_s& v : values)
                if (!v.bytes.empty()) addOtherArg(&args, int32_t(v.bytes.size()), v.bytes.data());
            for (const kernelValue_s& v : values)
                if (v.bytes.empty()) {
                    const size_t wg = kernelWorkGroupSize(c, &args);
                    addOtherArg(&args, int32_t(v.localBytesPerWorkItem * int32_t(wg) + v.localBytesExtra), nullptr);
                }
            setKernelArgsWorkSize(&args, 0);
            if (setKernelArgsAndRun(c, &args)) {
                out.resize(in.size());
                if (!readBuffer(c, buffers[1]->buf, out.size() * 2, out.data())) out.clear();
            }
        }
        releaseSharedBuffers(c);
        return out;
    }

private:
    decltype(zeroed<openCLContext_s>()) ctx_;
    bool ok_ = false;
    bool created_ = false;
};

// A mosaic of w x h with values uniform in [lo, hi], a few photosites far outside their neighbourhood.
inline std::vector<uint16_t> randomMosaic(int32_t w, int32_t h, uint32_t seed, int lo = 0, int hi = 65535) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<uint16_t> m(size_t(w) * size_t(h));
    for (uint16_t& v : m) v = uint16_t(d(rng));
    return m;
}

// A dark mosaic: black about `black`, noise of about `spread`, and some isolated speckles.
inline std::vector<uint16_t> darkMosaic(int32_t w, int32_t h, uint32_t seed, int black, int spread) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, spread);
    std::uniform_int_distribution<int> speck(0, 40);
    std::vector<uint16_t> m(size_t(w) * size_t(h));
    for (uint16_t& v : m) {
        double x = black + noise(rng);
        if (speck(rng) == 0) x += 8 * spread;
        if (speck(rng) == 1) x -= 8 * spread;
        v = uint16_t(std::min(65535.0, std::max(0.0, x)));
    }
    return m;
}

}  // namespace opencltest
