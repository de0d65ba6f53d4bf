#include "recon/opencl/OpenCLSupport.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "core/CTelmoraException.h"
#include "core/PageRecycling.h"
#include "platform/queues/Queue.h"
#include "recon/opencl/ProgramBinaryFormat.h"
#include "recon/opencl/ProgramBuildOptions.h"

namespace {

struct SharedDevice {
    std::once_flag once;
    cl_context context = nullptr;
    cl_device_id device = nullptr;
};

SharedDevice& sharedDevice(bool gpu) {
    static SharedDevice* devices = new SharedDevice[2];
    return devices[gpu ? 1 : 0];
}

std::atomic<bool> gGPUUsesCPUDevice{false};
std::atomic<uint64_t> gProgramBuilds{0};
std::mutex gTraceMutex;
std::vector<openCLLaunchRecord_s>* gTrace = nullptr;

// The first device of the type on the first platform that offers one.
cl_device_id firstDevice(cl_device_type type) {
    cl_uint count = 0;
    if (clGetPlatformIDs(0, nullptr, &count) != CL_SUCCESS || count == 0) return nullptr;
    std::vector<cl_platform_id> platforms(count);
    if (clGetPlatformIDs(count, platforms.data(), nullptr) != CL_SUCCESS) return nullptr;
    for (cl_platform_id p : platforms) {
        cl_device_id device = nullptr;
        if (clGetDeviceIDs(p, type, 1, &device, nullptr) == CL_SUCCESS && device) return device;
    }
    return nullptr;
}

SharedDevice& createdSharedDevice(bool gpu) {
    SharedDevice& d = sharedDevice(gpu);
    std::call_once(d.once, [&d, gpu] {
        d.device = firstDevice(gpu ? CL_DEVICE_TYPE_GPU : CL_DEVICE_TYPE_CPU);
        if (!d.device) return;
        cl_int status = CL_SUCCESS;
        d.context = clCreateContext(nullptr, 1, &d.device, nullptr, nullptr, &status);
        if (status != CL_SUCCESS) d.context = nullptr;
    });
    return d;
}

// Built programs by file name and device; never freed.
struct ProgramCache {
    q::QueueRef queue = q::createSerialQueue("CLProgramCreationQueue");
    std::map<std::pair<std::string, cl_device_id>, cl_program> programs;
};

ProgramCache& programCache() {
    static std::once_flag once;
    static ProgramCache* cache = nullptr;
    std::call_once(once, [] { cache = new ProgramCache(); });
    return *cache;
}

bool readFile(const std::string& path, std::string* bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// The source file of a program file: the path cut after its last ".cl".
std::string sourcePathOf(const std::string& path) {
    const size_t dot = path.rfind(".cl.");
    return dot == std::string::npos ? path : path.substr(0, dot + 3);
}

bool build(cl_program program, cl_device_id device, bool useAutoVectorizer) {
    return clBuildProgram(program, 1, &device, openCLBuildOptions(useAutoVectorizer), nullptr, nullptr) ==
           CL_SUCCESS;
}

void printBuildLog(cl_program program, cl_device_id device) {
    char log[2048] = {0};
    size_t length = 0;
    clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, sizeof log - 1, log, &length);
    log[std::min(length, sizeof log - 1)] = 0;
    std::printf("%s\n", log);
}

// A built program from the file's bytes, else from its source; null with the failure's lines.
cl_program buildOpenCLProgram(openCLContext_s* ctx, cl_context context, int32_t programID, const std::string& path,
                              bool useAutoVectorizer) {
    std::string bytes;
    std::string_view payload;
    if (readFile(path, &bytes) && unpackProgramBinary(bytes, openCLDeviceText(ctx->device_id), &payload)) {
        const size_t length = payload.size();
        const unsigned char* binary = reinterpret_cast<const unsigned char*>(payload.data());
        cl_int binaryStatus = CL_SUCCESS, status = CL_SUCCESS;
        cl_program program =
            clCreateProgramWithBinary(context, 1, &ctx->device_id, &length, &binary, &binaryStatus, &status);
        if (program && status == CL_SUCCESS && binaryStatus == CL_SUCCESS &&
            build(program, ctx->device_id, useAutoVectorizer)) {
            ++gProgramBuilds;
            return program;
        }
        if (program) clReleaseProgram(program);
    }
    std::string source;
    cl_program program = nullptr;
    if (readFile(sourcePathOf(path), &source) && !source.empty()) {
        const char* text = source.c_str();
        const size_t length = source.size();
        cl_int status = CL_SUCCESS;
        program = clCreateProgramWithSource(context, 1, &text, &length, &status);
        if (status != CL_SUCCESS) program = nullptr;
    }
    if (!program) {
        std::printf("Error: Failed to create compute program!\n");
        return nullptr;
    }
    if (!build(program, ctx->device_id, useAutoVectorizer)) {
        const char* name = programID >= 0 && programID < 50 ? ctx->programNames[programID] : nullptr;
        std::printf("Error: Failed to build program executable: %s\n", name ? name : "");
        printBuildLog(program, ctx->device_id);
        clReleaseProgram(program);
        return nullptr;
    }
    ++gProgramBuilds;
    return program;
}

void releaseInvocationEvents(openCLContext_s* ctx) {
    for (openCLKernelInvocation_s& inv : ctx->invocations) {
        if (inv.event) clReleaseEvent(inv.event);
        inv.event = nullptr;
    }
    ctx->nKernelInvocations = 0;
}

bool fitsPool(const _OpenCLSharedBuffer& b) { return !b.inUse && !(b.flags & CL_MEM_USE_HOST_PTR); }

bool sameShape(const _OpenCLSharedBuffer& b, int32_t w, int32_t h, int32_t spp, int32_t bps) {
    return b.width == uint64_t(w) && b.height == uint64_t(h) && b.samplesPerPixel == spp && b.bytesPerSample == bps;
}

uint64_t bytesOf(int32_t w, int32_t h, int32_t spp, int32_t bps) {
    if (w < 0 || h < 0 || spp < 0 || bps < 0) return UINT64_MAX;
    return uint64_t(w) * uint64_t(h) * uint64_t(spp) * uint64_t(bps);
}

_OpenCLSharedBuffer* takeBuffer(_OpenCLSharedBuffer* b, int32_t w, int32_t h, int32_t spp, int32_t bps, int32_t tag) {
    b->width = uint64_t(w);
    b->height = uint64_t(h);
    b->samplesPerPixel = spp;
    b->bytesPerSample = bps;
    b->inUse = true;
    b->tag = tag;
    return b;
}

_OpenCLSharedBuffer* searchPool(openCLContext_s* ctx, int32_t w, int32_t h, int32_t spp, int32_t bps, int32_t tag,
                                bool callerMemoryFirst) {
    for (int32_t i = 0; i < ctx->nSharedBuffers; ++i) {
        _OpenCLSharedBuffer& b = ctx->sharedBuffers[i];
        const bool kindMatches = callerMemoryFirst ? (!b.inUse && (b.flags & CL_MEM_USE_HOST_PTR)) : fitsPool(b);
        if (kindMatches && sameShape(b, w, h, spp, bps)) return takeBuffer(&b, w, h, spp, bps, tag);
    }
    const uint64_t need = bytesOf(w, h, spp, bps);
    for (int32_t i = 0; i < ctx->nSharedBuffers; ++i) {
        _OpenCLSharedBuffer& b = ctx->sharedBuffers[i];
        if (fitsPool(b) && b.size >= need) return takeBuffer(&b, w, h, spp, bps, tag);
    }
    std::printf("insufficient buffers (looking for (%d by %d) %d components %d bytes per sample\n", w, h, spp, bps);
    for (int32_t i = 0; i < ctx->nSharedBuffers; ++i) {
        const _OpenCLSharedBuffer& b = ctx->sharedBuffers[i];
        std::printf("  buffer %d width %d height %d spp %d bps %d inUse %d tag %d\n", i, int(b.width), int(b.height),
                    b.samplesPerPixel, b.bytesPerSample, int(b.inUse), b.tag);
    }
    return nullptr;
}

void traceLaunch(int32_t kernelID, const openCLLaunchGeometry_s& g, const openCLKernelArgs_s* args) {
    std::lock_guard<std::mutex> lock(gTraceMutex);
    if (!gTrace) return;
    openCLLaunchRecord_s r{kernelID, g, {}};
    if (args) {
        for (int32_t i = 0; i < args->nBufferArgs; ++i) r.argumentSizes.push_back(int32_t(sizeof(cl_mem)));
        for (int32_t i = 0; i < args->nShapeArgs; ++i) r.argumentSizes.push_back(4);
        for (int32_t i = 0; i < args->nOtherArgs; ++i) r.argumentSizes.push_back(args->otherArgs[i].size);
    }
    gTrace->push_back(std::move(r));
}

bool launch(openCLContext_s* ctx, int32_t k, int32_t width, int32_t height, const openCLKernelArgs_s* args) {
    if (k < 0 || k >= 100 || !ctx->kernels[k]) {
        std::printf("Error: Failed to execute %s kernel!\n",
                    k >= 0 && k < 100 && ctx->kernelInfoRecords[k].name ? ctx->kernelInfoRecords[k].name : "");
        return false;
    }
    openCLKernelInfo_s& info = ctx->kernelInfoRecords[k];
    const char* name = info.name ? info.name : "";
    size_t wgs = 0;
    const cl_int status = clGetKernelWorkGroupInfo(ctx->kernels[k], ctx->device_id, CL_KERNEL_WORK_GROUP_SIZE,
                                                   sizeof wgs, &wgs, nullptr);
    if (status != CL_SUCCESS) {
        std::printf("Error: Failed to retrieve %s kernel work group info! %d\n", name, status);
        return false;
    }
    info.workGroupSize = int32_t(wgs);
    openCLLaunchGeometry_s g{};
    if (!openCLLaunchGeometry(info, width, height, wgs, &g) ||
        clEnqueueNDRangeKernel(ctx->commands, ctx->kernels[k], g.dimensions, nullptr, g.global, g.local, 0, nullptr,
                               nullptr) != CL_SUCCESS) {
        std::printf("Error: Failed to execute %s kernel!\n", name);
        return false;
    }
    traceLaunch(k, g, args);
    return true;
}

}  // namespace

cl_context sharedOpenCLContext(openCLContext_s* ctx) {
    // A context keeps the device it was initialised on, whatever the switch says later.
    if (ctx->device_id)
        for (bool gpu : {false, true})
            if (createdSharedDevice(gpu).device == ctx->device_id) return createdSharedDevice(gpu).context;
    const bool gpu = ctx->GPU && !gGPUUsesCPUDevice.load();
    SharedDevice& d = createdSharedDevice(gpu);
    ctx->device_id = d.device;
    return d.context;
}

bool initializeContext(openCLContext_s* ctx, uint32_t, char* deviceName) {
    ctx->initialized = 0;
    releaseInvocationEvents(ctx);
    ctx->contextProvidedExternally = true;
    ctx->inputAndOutputBuffersProvidedExternally = false;
    ctx->device_id = nullptr;
    cl_context context = sharedOpenCLContext(ctx);
    cl_int status = CL_INVALID_CONTEXT;
    ctx->commands = context ? clCreateCommandQueue(context, ctx->device_id, CL_QUEUE_PROFILING_ENABLE, &status)
                            : nullptr;
    if (!ctx->commands || status != CL_SUCCESS) {
        if (ctx->commands) clReleaseCommandQueue(ctx->commands);
        ctx->commands = nullptr;
        std::printf("Error: Failed to create a command commands!\n");
        return false;
    }
    ctx->contextProvidedExternally = false;
    char name[256] = {0}, version[256] = {0};
    size_t length = 0;
    if (clGetDeviceInfo(ctx->device_id, CL_DEVICE_NAME, sizeof name - 1, name, &length) == CL_SUCCESS)
        name[std::min(length, sizeof name - 1)] = 0;
    if (clGetDeviceInfo(ctx->device_id, CL_DEVICE_VERSION, sizeof version - 1, version, &length) == CL_SUCCESS)
        version[std::min(length, sizeof version - 1)] = 0;
    if (deviceName) std::snprintf(deviceName, 256, "%s %s", version, name);
    ctx->nProgramIDs = ctx->nKernelIDs = ctx->nSharedBufferShapes = 0;
    std::fill(std::begin(ctx->timeTotals), std::end(ctx->timeTotals), 0.0);
    std::fill(std::begin(ctx->externalTimeTotals), std::end(ctx->externalTimeTotals), 0.0);
    ctx->initialized = 1;
    return true;
}

void finishQueue(openCLContext_s* ctx) {
    if (ctx->commands) clFinish(ctx->commands);
}

bool addProgramName(openCLContext_s* ctx, const char* name) {
    if (ctx->nProgramIDs >= 50) {
        std::printf("Error: maximum number of program files exceeded!\n");
        return false;
    }
    ctx->programNames[ctx->nProgramIDs++] = name;
    return true;
}

cl_program loadOpenCLProgram(openCLContext_s* ctx, int32_t programID, const char* path, size_t pathLength,
                             bool useAutoVectorizer) {
    const std::string fullPath(path, pathLength);
    const size_t slash = fullPath.rfind('/');
    const std::string key = slash == std::string::npos ? fullPath : fullPath.substr(slash + 1);
    cl_context context = sharedOpenCLContext(ctx);
    ProgramCache& cache = programCache();
    cl_program program = nullptr;
    cache.queue->sync([&] {
        auto it = cache.programs.find({key, ctx->device_id});
        if (it != cache.programs.end()) {
            program = it->second;
            return;
        }
        if (!context) {
            std::printf("Error: Failed to create compute program!\n");
            return;
        }
        // The reference from creation is the cache's, for the life of the process.
        program = buildOpenCLProgram(ctx, context, programID, fullPath, useAutoVectorizer);
        if (program) cache.programs[{key, ctx->device_id}] = program;
    });
    if (program) clRetainProgram(program);
    return program;
}

bool addKernel(openCLContext_s* ctx, int32_t width, int32_t height, const char* name, int32_t programID,
               const char* functionName, int32_t CPUonly) {
    if (ctx->nKernelIDs < 0 || ctx->nKernelIDs >= 100) {
        std::printf("Error: maximum number of kernels exceeded!\n");
        return false;
    }
    openCLKernelInfo_s& info = ctx->kernelInfoRecords[ctx->nKernelIDs++];
    const int32_t workGroupSize = info.workGroupSize;
    info = openCLKernelInfo_s{width, height, name, programID, functionName, workGroupSize, CPUonly};
    return true;
}

bool openCLKernelApplies(const openCLContext_s* ctx, int32_t k) {
    return k >= 0 && k < 100 && !(ctx->GPU && ctx->kernelInfoRecords[k].CPUonly);
}

bool createOpenCLKernels(openCLContext_s* ctx, int32_t k) {
    if (k < 0 || k >= 100) return false;
    ctx->kernels[k] = nullptr;
    if (!openCLKernelApplies(ctx, k)) return false;
    const openCLKernelInfo_s& info = ctx->kernelInfoRecords[k];
    cl_program program = info.programID >= 0 && info.programID < 50 ? ctx->programs[info.programID] : nullptr;
    ctx->kernels[k] = program && info.functionName ? createKernel(program, info.functionName) : nullptr;
    if (!ctx->kernels[k]) {
        std::printf("  ...program index %d program %p kernel index %d\n", info.programID, static_cast<void*>(program), k);
        return false;
    }
    return true;
}

cl_kernel createKernel(cl_program program, const char* functionName) {
    cl_int status = CL_SUCCESS;
    cl_kernel kernel = clCreateKernel(program, functionName, &status);
    if (!kernel || status != CL_SUCCESS) {
        std::printf("Error: Failed to create kernel %s (error %d)!\n", functionName, status);
        if (kernel) clReleaseKernel(kernel);
        return nullptr;
    }
    return kernel;
}

size_t kernelWorkGroupSize(openCLContext_s* ctx, openCLKernelArgs_s* args) {
    size_t size = 0;
    const int32_t k = args->kernelIndex;
    cl_kernel kernel = k >= 0 && k < 100 ? ctx->kernels[k] : nullptr;
    args->error |= clGetKernelWorkGroupInfo(kernel, ctx->device_id, CL_KERNEL_WORK_GROUP_SIZE, sizeof size, &size,
                                           nullptr);
    return size;
}

void resetSharedBufferShapes(openCLContext_s* ctx) { ctx->nSharedBufferShapes = 0; }

bool addSharedBufferShape(openCLContext_s* ctx, int32_t nBuffers, int32_t width, int32_t height,
                          int32_t samplesPerPixel, int32_t bytesPerSample, uint64_t flags, int32_t inputSpecifier) {
    if (ctx->nSharedBufferShapes >= 20) {
        std::printf("Error: maximum number of shapes of shared buffers exceeded!\n");
        return false;
    }
    ctx->sharedBufferShapes[ctx->nSharedBufferShapes++] =
        openCLSharedBufferShape_s{nBuffers, width, height, samplesPerPixel, bytesPerSample, flags, inputSpecifier, 0};
    return true;
}

void resetSharedBufferHighWaterMarks(openCLContext_s* ctx) {
    for (int32_t i = 0; i < ctx->nSharedBufferShapes; ++i) ctx->sharedBufferShapes[i].highWaterMark = 0;
}

bool allocateBuffersInContext(openCLContext_s* ctx, int32_t tag, void* inputHost, uint64_t inputRowSamples,
                              void* outputHost, uint64_t outputRowSamples) {
    for (int32_t s = 0; s < ctx->nSharedBufferShapes; ++s) {
        openCLSharedBufferShape_s& shape = ctx->sharedBufferShapes[s];
        for (int32_t n = 0; n < shape.nBuffers; ++n) {
            if (shape.flags & CL_MEM_READ_ONLY) {
                if (inputHost) shape.flags |= CL_MEM_USE_HOST_PTR;
                if (!allocateSharedBuffer(ctx, shape.width, shape.height, shape.samplesPerPixel, shape.bytesPerSample,
                                          shape.flags, inputHost, inputRowSamples))
                    return false;
                _OpenCLSharedBuffer* entry = &ctx->sharedBuffers[ctx->nSharedBuffers - 1];
                switch (shape.inputSpecifier) {
                    case 1: ctx->inputBuffer1 = entry; break;
                    case 2: ctx->inputBuffer2 = entry; break;
                    case 3: ctx->inputBuffer3 = entry; break;
                    default:
                        std::printf("Error: allocateBuffersInContext: illegal input buffer specifier!\n");
                        return false;
                }
                reserveBuffer(ctx, entry, tag);
            } else if (shape.flags & CL_MEM_READ_WRITE) {
                const bool overHost = shape.flags & CL_MEM_USE_HOST_PTR;
                if (!allocateSharedBuffer(ctx, shape.width, shape.height, shape.samplesPerPixel, shape.bytesPerSample,
                                          shape.flags, overHost ? outputHost : nullptr, overHost ? outputRowSamples : 0))
                    return false;
            }
        }
    }
    return true;
}

bool allocateSharedBuffer(openCLContext_s* ctx, int32_t width, int32_t height, int32_t samplesPerPixel,
                          int32_t bytesPerSample, uint64_t flags, void* hostPtr, uint64_t externalRowSamples) {
    if (ctx->nSharedBuffers >= 64) throw new CTelmoraException();
    const uint64_t size = bytesOf(width, height, samplesPerPixel, bytesPerSample);
    cl_mem buf = size == UINT64_MAX ? nullptr : createBuffer(ctx, size, flags, hostPtr);
    if (!buf) return false;
    ctx->sharedBuffers[ctx->nSharedBuffers++] =
        _OpenCLSharedBuffer{size,  uint64_t(width), uint64_t(height), samplesPerPixel, bytesPerSample,
                            externalRowSamples, flags, buf, false, false, 0, -1};
    return true;
}

void CL_CALLBACK releaseHostBufferCallback(cl_mem, void* hostMemory) { FEVirtualMemory::free(hostMemory); }

cl_mem createBuffer(openCLContext_s* ctx, uint64_t size, uint64_t flags, void* hostPtr) {
    cl_context context = sharedOpenCLContext(ctx);
    cl_int status = CL_INVALID_CONTEXT;
    cl_mem mem = nullptr;
    if (context && (flags & CL_MEM_USE_HOST_PTR)) {
        mem = clCreateBuffer(context, flags, size, hostPtr, &status);
    } else if (context) {
        status = CL_OUT_OF_HOST_MEMORY;
        void* pages = FEVirtualMemory::allocate(size, nullptr, FEVirtualMemory::kTagOpenCLHostBuffer);
        if (pages) {
            mem = clCreateBuffer(context, flags | CL_MEM_USE_HOST_PTR, size, pages, &status);
            if (mem && status == CL_SUCCESS) status = clSetMemObjectDestructorCallback(mem, releaseHostBufferCallback, pages);
            if (mem && status != CL_SUCCESS) {
                // Released before the callback could be installed: the pages are still ours.
                clReleaseMemObject(mem);
                mem = nullptr;
            }
            if (!mem) FEVirtualMemory::free(pages);
        }
    }
    if (mem && status != CL_SUCCESS) {
        clReleaseMemObject(mem);
        mem = nullptr;
    }
    if (!mem) std::printf("Error: Failed to allocate buffer! %d\n", status);
    return mem;
}

_OpenCLSharedBuffer* findSharedBuffer(openCLContext_s* ctx, int32_t width, int32_t height, int32_t samplesPerPixel,
                                      int32_t bytesPerSample, int32_t tag) {
    return searchPool(ctx, width, height, samplesPerPixel, bytesPerSample, tag, false);
}

_OpenCLSharedBuffer* findSharedBufferWithTag(openCLContext_s* ctx, int32_t width, int32_t height,
                                             int32_t samplesPerPixel, int32_t bytesPerSample, int32_t tag) {
    return searchPool(ctx, width, height, samplesPerPixel, bytesPerSample, tag, true);
}

bool reserveBuffer(openCLContext_s*, _OpenCLSharedBuffer* buffer, int32_t tag) {
    if (!buffer) {
        std::printf("reserveBuffer: buffer is NULL\n");
        return false;
    }
    if (buffer->inUse) {
        std::printf("reserveBuffer: buffer is already in use\n");
        return false;
    }
    buffer->inUse = true;
    buffer->tag = tag;
    return true;
}

void useBuffer(openCLContext_s*, _OpenCLSharedBuffer* buffer) {
    if (!buffer)
        std::printf("useBuffer: buffer is NULL\n");
    else if (!buffer->inUse)
        std::printf("useBuffer: buffer not in use\n");
}

void returnBuffer(openCLContext_s*, _OpenCLSharedBuffer** address) {
    if (!address || !*address) {
        std::printf("returnBuffer: buffer is NULL\n");
        return;
    }
    (*address)->inUse = false;
    (*address)->tag = -1;
    *address = nullptr;
}

void releaseSharedBuffers(openCLContext_s* ctx) {
    for (int32_t i = 0; i < ctx->nSharedBuffers; ++i) {
        if (ctx->sharedBuffers[i].buf) clReleaseMemObject(ctx->sharedBuffers[i].buf);
        ctx->sharedBuffers[i].buf = nullptr;
    }
    ctx->nSharedBuffers = 0;
}

openCLBufferSpec_s* setBufferSpec(openCLBufferSpec_s* spec, int32_t width, int32_t height, int32_t samplesPerPixel,
                                  int32_t bytesPerSample, int32_t factor, const char* name) {
    *spec = openCLBufferSpec_s{width, height, samplesPerPixel, bytesPerSample,
                               width * height * samplesPerPixel * bytesPerSample, factor, name};
    return spec;
}

bool writeBuffer(openCLContext_s* ctx, cl_mem mem, const void* hostPtr, size_t size) {
    return mem && clEnqueueWriteBuffer(ctx->commands, mem, CL_TRUE, 0, size, hostPtr, 0, nullptr, nullptr) == CL_SUCCESS;
}

bool readBuffer(openCLContext_s* ctx, cl_mem mem, size_t size, void* hostPtr) {
    if (!mem) return false;
    // A buffer that lies over hostPtr itself: a blocking map brings the memory up to date without a copy.
    void* over = nullptr;
    size_t bytes = 0;
    if (hostPtr && clGetMemObjectInfo(mem, CL_MEM_HOST_PTR, sizeof over, &over, nullptr) == CL_SUCCESS &&
        over == hostPtr && clGetMemObjectInfo(mem, CL_MEM_SIZE, sizeof bytes, &bytes, nullptr) == CL_SUCCESS &&
        size <= bytes) {
        cl_int status = CL_SUCCESS;
        void* mapped = clEnqueueMapBuffer(ctx->commands, mem, CL_TRUE, CL_MAP_READ, 0, size, 0, nullptr, nullptr, &status);
        if (!mapped || status != CL_SUCCESS) return false;
        if (mapped != hostPtr) std::memcpy(hostPtr, mapped, size);
        const bool unmapped = clEnqueueUnmapMemObject(ctx->commands, mem, mapped, 0, nullptr, nullptr) == CL_SUCCESS;
        return clFinish(ctx->commands) == CL_SUCCESS && unmapped;
    }
    return clEnqueueReadBuffer(ctx->commands, mem, CL_TRUE, 0, size, hostPtr, 0, nullptr, nullptr) == CL_SUCCESS;
}

void initKernelArgs(openCLKernelArgs_s* args, int32_t kernelID) {
    std::memset(args, 0, sizeof *args);
    args->kernelIndex = kernelID;
}

void addBufferArg(openCLKernelArgs_s* args, _OpenCLSharedBuffer* buffer) {
    if (args->nBufferArgs >= 10) {
        std::printf("too many buffer arguments for kernel index %d\n", args->kernelIndex);
        args->error |= CL_INVALID_ARG_INDEX;
        return;
    }
    args->bufferArgs[args->nBufferArgs++] = openCLBufferArg_s{true, buffer, nullptr};
}

void addShapeArg(openCLKernelArgs_s* args, int32_t bufferArg, int32_t kind) {
    if (args->nShapeArgs >= 10) {
        std::printf("too many shape arguments for kernel index %d\n", args->kernelIndex);
        args->error |= CL_INVALID_ARG_INDEX;
        return;
    }
    args->shapeArgs[args->nShapeArgs++] = openCLShapeArg_s{bufferArg, kind};
}

void addOtherArg(openCLKernelArgs_s* args, int32_t size, const void* valuePtr) {
    if (args->nOtherArgs >= 40) {
        std::printf("too many other arguments for kernel index %d\n", args->kernelIndex);
        args->error |= CL_INVALID_ARG_INDEX;
        return;
    }
    openCLOtherArg_s& arg = args->otherArgs[args->nOtherArgs];
    if (valuePtr && (size < 0 || size > 64)) {
        std::printf("other argument %d maximum size exceeded for kernel %d\n", args->nOtherArgs, args->kernelIndex);
        args->error |= CL_INVALID_ARG_SIZE;
        return;
    }
    arg.size = size;
    arg.isLocal = valuePtr == nullptr;
    if (valuePtr) std::memcpy(arg.value, valuePtr, size_t(size));
    ++args->nOtherArgs;
}

void setKernelArgsWorkSize(openCLKernelArgs_s* args, int32_t bufferArg) { args->workSizeBuffer = bufferArg; }

bool setKernelArgsAndRun(openCLContext_s* ctx, openCLKernelArgs_s* args) {
    const int32_t k = args->kernelIndex;
    cl_kernel kernel = k >= 0 && k < 100 ? ctx->kernels[k] : nullptr;
    cl_int status = args->error | (kernel ? CL_SUCCESS : CL_INVALID_KERNEL);
    const bool workSizeKnown = args->workSizeBuffer >= 0 && args->workSizeBuffer < args->nBufferArgs &&
                               args->bufferArgs[args->workSizeBuffer].isSharedBuffer &&
                               args->bufferArgs[args->workSizeBuffer].buffer;
    if (!workSizeKnown) status |= CL_INVALID_ARG_INDEX;
    cl_uint index = 0;
    for (int32_t i = 0; status == CL_SUCCESS && i < args->nBufferArgs; ++i, ++index) {
        const openCLBufferArg_s& b = args->bufferArgs[i];
        cl_mem mem = b.isSharedBuffer ? (b.buffer ? b.buffer->buf : nullptr) : b.mem;
        status |= clSetKernelArg(kernel, index, sizeof mem, &mem);
    }
    for (int32_t i = 0; status == CL_SUCCESS && i < args->nShapeArgs; ++i, ++index) {
        const openCLShapeArg_s& s = args->shapeArgs[i];
        const _OpenCLSharedBuffer* b = s.bufferArg >= 0 && s.bufferArg < args->nBufferArgs
                                           ? args->bufferArgs[s.bufferArg].buffer
                                           : nullptr;
        if (!b || s.kind < 0 || s.kind > 3) {
            status |= CL_INVALID_ARG_VALUE;
            break;
        }
        uint64_t v = s.kind == 0 ? b->width
                   : s.kind == 1 ? b->height
                   : s.kind == 2 ? ((b->flags & CL_MEM_USE_HOST_PTR) ? b->externalRowSamples
                                                                      : uint64_t(b->samplesPerPixel) * b->width)
                                 : uint64_t(b->samplesPerPixel);
        const int32_t low = int32_t(uint32_t(v));
        status |= clSetKernelArg(kernel, index, sizeof low, &low);
    }
    for (int32_t i = 0; status == CL_SUCCESS && i < args->nOtherArgs; ++i, ++index) {
        const openCLOtherArg_s& o = args->otherArgs[i];
        status |= clSetKernelArg(kernel, index, size_t(o.size), o.isLocal ? nullptr : o.value);
    }
    if (status != CL_SUCCESS) {
        std::printf("Error: Failed to set kernel %d arguments index! %d\n", k, status);
        return false;
    }
    const _OpenCLSharedBuffer* range = args->bufferArgs[args->workSizeBuffer].buffer;
    return launch(ctx, k, int32_t(range->width), int32_t(range->height), args);
}

bool runKernel(openCLContext_s* ctx, int32_t kernelID, int32_t width, int32_t height) {
    return launch(ctx, kernelID, width, height, nullptr);
}

bool openCLLaunchGeometry(const openCLKernelInfo_s& info, int32_t width, int32_t height, size_t wgs,
                          openCLLaunchGeometry_s* out) {
    if (wgs == 0 || info.width == 0 || info.width < -1 || info.height < -1) return false;
    // A kernel of width -1 works as one group of its full size; the others get groups of at most
    // kOpenCLLaunchGroupWidth, so that a launch splits into many groups for the device's threads.
    const size_t group = info.width == -1 ? wgs : std::min(wgs, kOpenCLLaunchGroupWidth);
    size_t x = group;
    if (info.width != -1) {
        const int64_t n = (int64_t(width) + info.width - 1) / info.width;
        if (n < 0) return false;
        x = (size_t(n) + group - 1) / group * group;
    }
    *out = openCLLaunchGeometry_s{};
    out->global[0] = x;
    out->local[0] = group;
    if (info.height == 0) {
        out->dimensions = 1;
        return true;
    }
    out->dimensions = 2;
    out->local[1] = 1;
    if (info.height == -1) {
        out->global[1] = 1;
        return true;
    }
    const int64_t rows = (int64_t(height) + info.height - 1) / info.height;
    if (rows < 0) return false;
    out->global[1] = size_t(rows);
    return true;
}

void recordTaskTime(openCLContext_s* ctx, int32_t kernelID, const char* name, double start, double end) {
    recordTaskTime(ctx, kernelID, name, start, end, false);
}

void recordTaskTime(openCLContext_s* ctx, int32_t id, const char* name, double start, double end, bool openCL) {
    if (id >= 0 && id < 100)
        ctx->timeTotals[id] += end - start;
    else if (id < 0 && id >= -9)
        ctx->externalTimeTotals[-id - 1] += end - start;
    if (ctx->ntasks < 0 || ctx->ntasks >= 200) return;
    openCLTask_s& task = ctx->tasks[ctx->ntasks++];
    task = openCLTask_s{start, end, end - start, openCL, id, {0}};
    std::snprintf(task.str, sizeof task.str, "%s", name ? name : "");
}

void resetKernelInvocations(openCLContext_s* ctx) {
    releaseInvocationEvents(ctx);
    std::fill(std::begin(ctx->timeTotals), std::end(ctx->timeTotals), 0.0);
    std::fill(std::begin(ctx->externalTimeTotals), std::end(ctx->externalTimeTotals), 0.0);
}

void releaseOpenCLContext(openCLContext_s* ctx) {
    releaseSharedBuffers(ctx);
    for (int32_t k = 0; k < std::min(ctx->nKernelIDs, 100); ++k) {
        if (ctx->kernels[k]) clReleaseKernel(ctx->kernels[k]);
        ctx->kernels[k] = nullptr;
    }
    releaseInvocationEvents(ctx);
    for (int32_t p = 0; p < std::min(ctx->nProgramIDs, 50); ++p) {
        if (ctx->programs[p]) clReleaseProgram(ctx->programs[p]);
        ctx->programs[p] = nullptr;
    }
    if (!ctx->contextProvidedExternally && ctx->commands) clReleaseCommandQueue(ctx->commands);
    ctx->commands = nullptr;
    ctx->initialized = 0;
}

void setOpenCLLaunchTrace(std::vector<openCLLaunchRecord_s>* trace) {
    std::lock_guard<std::mutex> lock(gTraceMutex);
    gTrace = trace;
}

uint64_t openCLProgramBuildCount() { return gProgramBuilds.load(); }

void setOpenCLGPUUsesCPUDevice(bool on) { gGPUUsesCPUDevice = on; }

bool openCLDeviceAvailable(cl_device_type type) { return firstDevice(type) != nullptr; }
