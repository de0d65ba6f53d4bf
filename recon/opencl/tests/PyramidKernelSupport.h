#pragma once
// A device context holding the luminance pyramid's program ("Laplacian") with its kernels at their ids, and
// one launch over planes of any shape: inputs written, outputs filled with a marker first, shape and
// by-value arguments in order, the range from buffer argument 0.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "recon/opencl/OpenCLSupport.h"
#include "recon/opencl/tests/ReconstructionKernelSupport.h"

namespace opencltest {

struct pyramidKernel_s {
    int32_t id, width, height;
    const char* functionName;
    int32_t CPUonly;
};

// The rows of the noise reduction's registration table for program 1.
inline const pyramidKernel_s kPyramidKernels[] = {
    {28, 8, 2, "reduce", 1},
    {29, 2, 2, "reduce_1", 0},
    {30, 1, 1, "expandAndMakeDetails", 0},
    {31, 2, 2, "expandAndMakeDetails_4", 1},
    {32, 1, 1, "expandAndAddDetailsThroughGradientMask", 0},
    {33, 1, 1, "expandAndAddDetailsThroughGradientMask2", 0},
    {34, 2, 2, "expandAndAddDetailsThroughGradientMask2_4", 1},
    {35, 1, 1, "expandAndSharpenDetailsThroughGradientMask", 0},
    {36, 2, 2, "expandAndSharpenDetailsThroughGradientMask_4", 1},
    {37, 1, 1, "expandAndAddDetailsThroughGradientMask3", 0},
    {38, 1, 1, "expandAndAddDetailsWithOverdrive", 0},
    {39, 2, 2, "expandAndAddDetailsWithOverdrive_4", 1},
    {40, 2, 2, "expandAndSharpenThroughGradientMask_4", 1},
    {41, 1, 1, "expandAndSharpenThroughGradientMask_1", 0},
    {42, 2, 2, "expandAndSharpenDetailsThroughGradientMaskGather_4", 1},
    {43, 1, 1, "expandAndSharpenDetailsThroughGradientMaskGather", 0},
    {44, 2, 2, "expandAndSharpenThroughGradientMaskGather_4", 1},
    {45, 1, 1, "expandAndSharpenThroughGradientMaskGather_1", 0},
};

// A plane of 16-bit samples (signed planes are stored as their bit patterns).
struct pyramidBuffer_s {
    int32_t width, height, spp;
    std::vector<uint16_t> data;  // empty for an output
};

struct PyramidDevice : FormContext {
    // resources: the bundle's Resources folder.
    PyramidDevice(form f, const std::string& resources) : FormContext(f) {
        if (!ok) return;
        ok = loadProgram(resources, 1, "Laplacian", false);
        for (const pyramidKernel_s& k : kPyramidKernels)
            ok = ok && addKernelAt(k.id, k.width, k.height, k.functionName, 1, k.functionName, k.CPUonly);
    }

    // The outputs' contents, or nothing when the launch failed. shapes: (buffer argument, kind) pairs;
    // values: the by-value arguments' bytes in order.
    std::vector<std::vector<uint16_t>> run(int32_t kernelID, const std::vector<pyramidBuffer_s>& buffers,
                                           const std::vector<std::pair<int32_t, int32_t>>& shapes,
                                           const std::vector<std::vector<uint8_t>>& values) {
        std::vector<std::vector<uint16_t>> outputs;
        resetSharedBufferShapes(ctx);
        for (const pyramidBuffer_s& b : buffers)
            if (!addSharedBufferShape(ctx, 1, b.width, b.height, b.spp, 2, CL_MEM_READ_WRITE, 0)) return outputs;
        if (!allocateBuffersInContext(ctx, 1, nullptr, 0, nullptr, 0)) return outputs;
        std::vector<_OpenCLSharedBuffer*> mems;
        bool good = true;
        for (size_t i = 0; good && i < buffers.size(); ++i) {
            const pyramidBuffer_s& b = buffers[i];
            _OpenCLSharedBuffer* m = findSharedBuffer(ctx, b.width, b.height, b.spp, 2, int32_t(10 + i));
            const size_t n = size_t(b.width) * size_t(b.height) * size_t(b.spp);
            const std::vector<uint16_t> marker(n, 0xA5A5);
            good = m && writeBuffer(ctx, m->buf, b.data.empty() ? marker.data() : b.data.data(), n * 2);
            mems.push_back(m);
        }
        if (good) {
            openCLKernelArgs_s args;
            initKernelArgs(&args, kernelID);
            for (_OpenCLSharedBuffer* m : mems) addBufferArg(&args, m);
            for (const auto& [arg, kind] : shapes) addShapeArg(&args, arg, kind);
            for (const std::vector<uint8_t>& v : values) addOtherArg(&args, int32_t(v.size()), v.data());
            setKernelArgsWorkSize(&args, 0);
            good = setKernelArgsAndRun(ctx, &args);
            finishQueue(ctx);
        }
        for (size_t i = 0; good && i < buffers.size(); ++i) {
            if (!buffers[i].data.empty()) continue;
            std::vector<uint16_t> out(size_t(mems[i]->width) * size_t(mems[i]->height) * size_t(buffers[i].spp));
            good = readBuffer(ctx, mems[i]->buf, out.size() * 2, out.data());
            outputs.push_back(std::move(out));
        }
        releaseSharedBuffers(ctx);
        if (!good) outputs.clear();
        return outputs;
    }
};

template <typename T>
std::vector<uint8_t> bytesOf(T v) {
    std::vector<uint8_t> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

}  // namespace opencltest
