#pragma once
// What the build step generates for each kernel group: the stored text (one zlib stream with its two
// sizes) and the native code of its kernels, one row function per kernel (and its lane forms),
// registered under the hash of the text it was built from.

#include <cstddef>
#include <cstdint>

#include "platform/fluxel/FLKernelLanguage.h"

// Arguments of one row of one kernel application.
struct FLKernelRowCall {
    size_t n;
    int64_t x, y;                              // first pixel of the row
    const float* const* samples;               // colour kernels: one RGBA row per __sample parameter
    const flk::FLKernelSamplerData* samplers;  // general kernels: one per sampler parameter
    const float* values;                       // four per parameter: float and vector values
    float* out;                                // n RGBA pixels
};
using FLNativeRowFunction = void (*)(const FLKernelRowCall& call);

struct FLNativeKernel {
    const char* name;
    const char* signature;  // FLKernelDeclaration::signature()
    FLNativeRowFunction row;
    // The lane forms of row, giving its bytes: portable (one lane), SSE2, AVX2; null where the kernel
    // has none (or the build has no such target).
    FLNativeRowFunction lanes[3];
};

// The row function a kernel runs at the active vector target: its lane form there, else the scalar one.
// At the portable target the scalar form runs.
FLNativeRowFunction flNativeRowForActiveTarget(const FLNativeKernel& kernel);

struct FLNativeKernelGroup {
    const char* group;
    uint64_t textHash;  // flKernelTextHash of the text
    size_t textLength;
    const FLNativeKernel* kernels;
    size_t count;
};

// A stored kernel source: the deflated text and its sizes, and the natives built from it.
struct FLStoredKernelSource {
    const char* group;
    const uint8_t* deflated;
    size_t deflatedSize;
    size_t inflatedSize;
    const FLNativeKernelGroup* natives;
};

// Makes a group's natives known to the run-time compiler (generated code calls it at start-up).
bool flRegisterNativeKernelGroup(const FLNativeKernelGroup* group);
