#pragma once
// The OpenCL support layer every environment is built on: the shared context of each device kind, the
// process-wide cache of built programs, kernels under fixed ids, a pool of device buffers handed out by
// size, kernel argument lists and launches, and timing totals. Failures print a line on standard output
// and answer false or null; only a full buffer pool throws.

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#ifndef CL_USE_DEPRECATED_OPENCL_1_2_APIS
#define CL_USE_DEPRECATED_OPENCL_1_2_APIS
#endif
#include <CL/cl.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct openCLKernelInfo_s {
    int32_t width;   // pixels per work-item in x; -1: one work-group in all
    int32_t height;  // in y; 0: a one-dimensional range, -1: a range of one row
    const char* name;
    int32_t programID;  // -1 when unregistered
    const char* functionName;
    int32_t workGroupSize;  // found at the last launch
    int32_t CPUonly;        // 1: not created on a GPU context
};

struct openCLSharedBufferShape_s {
    int32_t nBuffers;
    int32_t width, height, samplesPerPixel, bytesPerSample;
    uint64_t flags;          // CL_MEM_READ_ONLY: an input; CL_MEM_READ_WRITE: working or output
    int32_t inputSpecifier;  // 1..3 for an input shape
    int32_t highWaterMark;
};

struct _OpenCLSharedBuffer {
    uint64_t size;  // bytes of the memory object
    uint64_t width;
    uint64_t height;
    int32_t samplesPerPixel;
    int32_t bytesPerSample;
    uint64_t externalRowSamples;  // row stride of caller-supplied memory
    uint64_t flags;
    cl_mem buf;
    bool inUse;
    bool externallyProvided;
    uint8_t externalInput;
    int32_t tag;  // -1 when returned
};

struct openCLKernelInvocation_s {
    int32_t kernelID, width, height;
    cl_event event;
};

struct openCLBufferSpec_s {
    int32_t width, height, samplesPerPixel, bytesPerSample;
    int32_t size;
    int32_t factor;
    const char* name;
};

struct openCLTask_s {
    double start, end, time;
    bool openCL;
    int32_t kernelID;
    char str[128];
};

struct openCLContext_s {
    int32_t initialized;
    bool contextProvidedExternally;
    bool inputAndOutputBuffersProvidedExternally;
    bool GPU;
    bool CPU32;
    bool useAutoVectorizer;
    cl_device_id device_id;
    cl_command_queue commands;
    int32_t nProgramIDs;
    int32_t nKernelIDs;
    int32_t nSharedBufferShapes;
    int32_t nSharedBuffers;
    const char* programNames[50];
    openCLKernelInfo_s kernelInfoRecords[100];
    openCLSharedBufferShape_s sharedBufferShapes[20];
    cl_program programs[50];
    cl_kernel kernels[100];
    int32_t nKernelInvocations;
    openCLKernelInvocation_s invocations[6000];
    _OpenCLSharedBuffer* inputBuffer1;
    _OpenCLSharedBuffer* inputBuffer2;
    _OpenCLSharedBuffer* inputBuffer3;
    _OpenCLSharedBuffer sharedBuffers[64];
    openCLBufferSpec_s specs[100];
    int32_t nSpecs;
    double timeTotals[100];
    double externalTimeTotals[9];
    int32_t sizes[8];
    int32_t ntasks;
    openCLTask_s tasks[200];
    char kernelDirectory[1024];
};

struct openCLBufferArg_s {
    bool isSharedBuffer;
    _OpenCLSharedBuffer* buffer;
    cl_mem mem;
};

struct openCLShapeArg_s {
    int32_t bufferArg;
    int32_t kind;  // 0 width, 1 height, 2 row stride in samples, 3 samples per pixel
};

struct openCLOtherArg_s {
    bool isLocal;
    int32_t size;
    uint8_t value[64];
};

struct openCLKernelArgs_s {
    int32_t kernelIndex;
    int32_t nBufferArgs;
    int32_t nShapeArgs;
    int32_t nOtherArgs;
    int32_t workSizeBuffer;
    int32_t error;  // any non-zero value refuses the launch
    openCLBufferArg_s bufferArgs[10];
    openCLShapeArg_s shapeArgs[10];
    openCLOtherArg_s otherArgs[40];
};

// Context and device.
bool initializeContext(openCLContext_s* ctx, uint32_t flags, char* deviceName);
cl_context sharedOpenCLContext(openCLContext_s* ctx);
void finishQueue(openCLContext_s* ctx);

// Programs and kernels.
bool addProgramName(openCLContext_s* ctx, const char* name);
// The program of the file at path for ctx's device: the file's bytes as a program binary, or, when the
// binary is absent or refused, the source beside it (the path cut after ".cl"). Built once per file name
// and device in the whole process; the caller owns one reference.
cl_program loadOpenCLProgram(openCLContext_s* ctx, int32_t programID, const char* path, size_t pathLength,
                             bool useAutoVectorizer);
bool addKernel(openCLContext_s* ctx, int32_t width, int32_t height, const char* name, int32_t programID,
               const char* functionName, int32_t CPUonly);
// False when no kernel object exists afterwards, also for a CPU-only kernel on a GPU context (see
// openCLKernelApplies).
bool createOpenCLKernels(openCLContext_s* ctx, int32_t kernelID);
bool openCLKernelApplies(const openCLContext_s* ctx, int32_t kernelID);
cl_kernel createKernel(cl_program program, const char* functionName);
size_t kernelWorkGroupSize(openCLContext_s* ctx, openCLKernelArgs_s* args);

// Buffer pool.
void resetSharedBufferShapes(openCLContext_s* ctx);
bool addSharedBufferShape(openCLContext_s* ctx, int32_t nBuffers, int32_t width, int32_t height,
                          int32_t samplesPerPixel, int32_t bytesPerSample, uint64_t flags, int32_t inputSpecifier);
void resetSharedBufferHighWaterMarks(openCLContext_s* ctx);
bool allocateBuffersInContext(openCLContext_s* ctx, int32_t tag, void* inputHost, uint64_t inputRowSamples,
                              void* outputHost, uint64_t outputRowSamples);
// Throws CTelmoraException when the pool already holds 64 entries.
bool allocateSharedBuffer(openCLContext_s* ctx, int32_t width, int32_t height, int32_t samplesPerPixel,
                          int32_t bytesPerSample, uint64_t flags, void* hostPtr, uint64_t externalRowSamples);
// Without CL_MEM_USE_HOST_PTR the memory comes from the page allocator and goes back to it when OpenCL
// destroys the object.
cl_mem createBuffer(openCLContext_s* ctx, uint64_t size, uint64_t flags, void* hostPtr);
void CL_CALLBACK releaseHostBufferCallback(cl_mem mem, void* hostMemory);
_OpenCLSharedBuffer* findSharedBuffer(openCLContext_s* ctx, int32_t width, int32_t height, int32_t samplesPerPixel,
                                      int32_t bytesPerSample, int32_t tag);
_OpenCLSharedBuffer* findSharedBufferWithTag(openCLContext_s* ctx, int32_t width, int32_t height,
                                             int32_t samplesPerPixel, int32_t bytesPerSample, int32_t tag);
// False (the entry keeps its owner) for a null entry or one in use.
bool reserveBuffer(openCLContext_s* ctx, _OpenCLSharedBuffer* buffer, int32_t tag);
void useBuffer(openCLContext_s* ctx, _OpenCLSharedBuffer* buffer);
void returnBuffer(openCLContext_s* ctx, _OpenCLSharedBuffer** bufferPointerAddress);
void releaseSharedBuffers(openCLContext_s* ctx);
openCLBufferSpec_s* setBufferSpec(openCLBufferSpec_s* spec, int32_t width, int32_t height, int32_t samplesPerPixel,
                                  int32_t bytesPerSample, int32_t factor, const char* name);

// Blocking transfers at offset 0. A read into the memory a buffer lies over (CL_MEM_USE_HOST_PTR) maps
// and unmaps it instead of copying it onto itself.
bool writeBuffer(openCLContext_s* ctx, cl_mem mem, const void* hostPtr, size_t size);
bool readBuffer(openCLContext_s* ctx, cl_mem mem, size_t size, void* hostPtr);

// Argument lists and launches. An argument that does not fit sets args->error, which refuses the launch.
void initKernelArgs(openCLKernelArgs_s* args, int32_t kernelID);
void addBufferArg(openCLKernelArgs_s* args, _OpenCLSharedBuffer* buffer);
void addShapeArg(openCLKernelArgs_s* args, int32_t bufferArg, int32_t kind);
void addOtherArg(openCLKernelArgs_s* args, int32_t size, const void* valuePtr);
void setKernelArgsWorkSize(openCLKernelArgs_s* args, int32_t bufferArg);
bool setKernelArgsAndRun(openCLContext_s* ctx, openCLKernelArgs_s* args);
bool runKernel(openCLContext_s* ctx, int32_t kernelID, int32_t width, int32_t height);

struct openCLLaunchGeometry_s {
    cl_uint dimensions;
    size_t global[2];
    size_t local[2];
};
// The widest work-group in x a launch uses (a kernel of width -1 excepted): a range one group of the
// device's largest size would cover runs as several groups, which the device's threads share.
constexpr size_t kOpenCLLaunchGroupWidth = 256;
// The range runKernel enqueues for a kernel of info over width x height with work-group size wgs: groups of
// min(wgs, kOpenCLLaunchGroupWidth) x 1 (wgs for width -1) and x rounded up to a whole group; false for
// pixels-per-work-item values it cannot launch (0 or below -1 in x, below -1 in y) or a zero wgs.
bool openCLLaunchGeometry(const openCLKernelInfo_s& info, int32_t width, int32_t height, size_t wgs,
                          openCLLaunchGeometry_s* out);

// Timing and release.
void recordTaskTime(openCLContext_s* ctx, int32_t kernelID, const char* name, double start, double end);
void recordTaskTime(openCLContext_s* ctx, int32_t kernelID, const char* name, double start, double end, bool openCL);
void resetKernelInvocations(openCLContext_s* ctx);
void releaseOpenCLContext(openCLContext_s* ctx);

// Test hooks.
struct openCLLaunchRecord_s {
    int32_t kernelID;
    openCLLaunchGeometry_s geometry;
    std::vector<int32_t> argumentSizes;  // in argument order
};
// While set, every launch enqueued appends its record (any thread).
void setOpenCLLaunchTrace(std::vector<openCLLaunchRecord_s>* trace);
// Programs built (not taken from the cache) since the process started.
uint64_t openCLProgramBuildCount();
// While set, the GPU kind gets the CPU device's shared context, so that the GPU paths run on a CPU device.
void setOpenCLGPUUsesCPUDevice(bool on);
// Whether any platform offers a device of the kind (CL_DEVICE_TYPE_CPU or CL_DEVICE_TYPE_GPU).
bool openCLDeviceAvailable(cl_device_type type);
