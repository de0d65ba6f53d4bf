#include "recon/opencl/NoiseTables.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "core/CTelmoraException.h"
#include "platform/basekit/Values.h"
#include "recon/opencl/EnvironmentSetUp.h"
#include "recon/opencl/HostTables.h"
#include "recon/opencl/OpenCLBitmaps.h"

namespace {

const char* const kProgramName = "table_calc";
constexpr int32_t kPoolTag = 1003;

struct noiseKernel_s {
    int32_t width;
    const char* functionName;
    const char* name;
    int32_t CPUonly;
};

const noiseKernel_s kNoiseKernels[kNoiseKernelCount] = {
    {1, "tableCalc", "calculate tables", 0},
    {16, "tableCalcQ16", "calculate tables 16", 1},
    {1, "tableCalcFilter", "calculate tables for RAW filter", 0},
    {16, "tableCalcFilterQ16", "calculate tables for RAW filter 16", 1},
    {1, "recipTable", "calculate reciprocal table", 0},
    {16, "recipTableQ16", "calculate reciprocal table 16", 1},
};

void freeHostTables(void** tables) {
    for (int i = 0; i < kNoiseTableCount; ++i) {
        freeTracked(tables[i]);
        tables[i] = nullptr;
    }
}

// A line and false for a record whose noise model the tables cannot be made of.
bool noiseModelUsable(const reconstructionDataV4_s& record) {
    for (int c = 0; c < 3; ++c) {
        if (!(std::isfinite(record.factors[c]) && record.factors[c] > 0.0f)) {
            std::printf("computeNoiseTables: factor %d (%g) is not a finite positive number\n", c,
                        double(record.factors[c]));
            return false;
        }
    }
    const _noiseVars n = noiseVarsFromReconstructionData(record);
    for (int c = 0; c < 3; ++c) {
        const float values[] = {n.blacklevel4[c], n.darknoise24[c], n.coeffA4[c], n.coeffB4[c], n.coeffC4[c]};
        if (!std::all_of(std::begin(values), std::end(values), [](float v) { return std::isfinite(v); })) {
            std::printf("computeNoiseTables: noise model of colour %d is not finite\n", c);
            return false;
        }
        if (!(n.blacklevel4[c] < record.clipLevels[c])) {
            std::printf("computeNoiseTables: black level %g of colour %d is not below its clip level %g\n",
                        double(n.blacklevel4[c]), c, double(record.clipLevels[c]));
            return false;
        }
    }
    return true;
}

bool launchTableKernel(openCLContext_s* ctx, _tableVars& t, const _noiseVars& n, int32_t kernel) {
    openCLKernelArgs_s args;
    initKernelArgs(&args, kernel);
    for (_OpenCLSharedBuffer* b : {t.redNoisePerceptualBuffer, t.redNoiseBuffer, t.greenNoisePerceptualBuffer,
                                   t.greenNoiseBuffer, t.greenNoisePlainBuffer, t.blueNoisePerceptualBuffer,
                                   t.blueNoiseBuffer, t.perceptualBuffer})
        addBufferArg(&args, b);
    for (const float* v : {n.ifactor4, n.factor4, n.blacklevel4, n.darknoise24, n.coeffA4, n.coeffB4, n.coeffC4})
        addOtherArg(&args, 16, v);
    setKernelArgsWorkSize(&args, 0);
    return setKernelArgsAndRun(ctx, &args);
}

struct readBack_s {
    int index;
    const char* line;  // null: the tableCalc line alone
};

}  // namespace

// The device buffer of each table, by table index.
_OpenCLSharedBuffer** tableBuffer(_tableVars& t, int index) {
    _OpenCLSharedBuffer** buffers[kNoiseTableCount] = {
        &t.redNoisePerceptualBuffer, &t.redNoiseBuffer,      &t.greenNoisePerceptualBuffer, &t.greenNoiseBuffer,
        &t.blueNoisePerceptualBuffer, &t.blueNoiseBuffer,    &t.perceptualBuffer,           &t.greenNoisePlainBuffer,
        &t.reciprocalBuffer,          &t.boostBuffer,        &t.reciprocal2Buffer,          &t.highFrequencyBuffer,
        &t.FujiEXRResampleBuffer,
    };
    return buffers[index];
}

int32_t signalToNoiseThreshold(const uint16_t* p, float ratio) {
    for (int32_t i = 0; i < 65536; ++i)
        if (double(i) > double(float(p[i]) * ratio)) return i;
    return 65535;
}

bool setUpNoiseOpenCLEnvironment(openCLContext_s* ctx, uint32_t flags, char* deviceName, const char* kernelDirectory) {
    const bool timing = flags & 512;
    double start = 0.0;
    if (!initializeEnvironmentContext(ctx, flags, deviceName, kernelDirectory, "setUpNoiseOpenCLEnvironment: initializeContext failed", &start))
        return false;
    printSetUpTiming(timing, "initialize (Noise) context", &start);

    char path[1024];
    const int length = std::snprintf(path, sizeof path, "%s/OpenCL/%s.cl.%s.bin", ctx->kernelDirectory, kProgramName,
                                     ctx->GPU ? "gpu" : "cpu");
    const int32_t programID = ctx->nProgramIDs;
    if (length < 0 || size_t(length) >= sizeof path || !addProgramName(ctx, kProgramName) ||
        !(ctx->programs[programID] = loadOpenCLProgram(ctx, programID, path, size_t(length), false)))
        return setUpFailed(ctx, "setUpNoiseOpenCLEnvironment: compileOpenCLPrograms failed");
    printSetUpTiming(timing, "compile (Noise) programs", &start);

    ctx->nKernelIDs = 0;
    for (const noiseKernel_s& k : kNoiseKernels)
        if (!addKernel(ctx, k.width, 0, k.name, programID, k.functionName, k.CPUonly))
            return setUpFailed(ctx, "setUpNoiseOpenCLEnvironment: createOpenCLKernels failed");
    for (int32_t id = 0; id < kNoiseKernelCount; ++id)
        if (!createOpenCLKernels(ctx, id) && openCLKernelApplies(ctx, id))
            return setUpFailed(ctx, "setUpNoiseOpenCLEnvironment: createOpenCLKernels failed");
    printSetUpTiming(timing, "create (Noise) compute kernels", &start);
    return true;
}

bool initNoiseEnvironment(openCLNoiseEnvironment_s* env, const reconstructionDataV4_s& record, uint32_t flags,
                          const char* kernelDirectory) {
    // A record initialised before gives back its tables and its queue first.
    if (env->initialized) releaseNoiseEnvironment(env);
    std::memset(static_cast<void*>(env), 0, sizeof *env);
    env->showTiming = (flags & 512) ? 1 : 0;
    if (!setUpNoiseOpenCLEnvironment(&env->C, flags, env->GPUDeviceName, kernelDirectory)) return false;
    env->N = noiseVarsFromReconstructionData(record);
    env->ForRAWFilter = false;
    env->initialized = 1;
    return true;
}

void releaseNoiseEnvironment(openCLNoiseEnvironment_s* env) {
    if (env->initialized) freeHostTables(env->mems);
    releaseOpenCLContext(&env->C);
    env->initialized = 0;
}

bool computeNoiseTables(openCLNoiseEnvironment_s* env, bool boostIsIdentity, _noiseTables* out,
                        const reconstructionDataV4_s& record, const noiseReductionParams_s& params) {
    openCLContext_s* ctx = &env->C;
    _tableVars& t = env->T;
    if (!noiseModelUsable(record)) return false;
    const _noiseVars n = noiseVarsFromReconstructionData(record);
    auto fail = [&](const char* line) {
        freeHostTables(env->mems);
        releaseSharedBuffers(ctx);
        if (line) std::printf("%s\n", line);
        std::printf("computeNoiseTables: tableCalc failed\n");
        return false;
    };
    double start = bk::currentTime();
    for (int i = 0; i < kNoiseTableCount; ++i) {
        const noiseTableShape_s& s = kNoiseTableShapes[i];
        setBufferSpec(&ctx->specs[i], s.entries, 1, 1, s.bytesPerEntry, 1, s.name);
    }
    ctx->nSpecs = kNoiseTableCount;

    for (int i = 0; i < kNoiseTableCount; ++i) {
        env->mems[i] = allocateTrackedBuffer(size_t(ctx->specs[i].size));
        if (!env->mems[i]) {
            freeHostTables(env->mems);
            std::printf("computeNoiseTables: failure to allocate image buffers\n");
            return false;
        }
    }
    double now = bk::currentTime();
    recordTaskTime(ctx, -8, "allocate noise table memory buffers", start, now);
    start = now;

    try {
        resetSharedBufferShapes(ctx);
        const bool declared = addSharedBufferShape(ctx, 8, 65536, 1, 1, 2, CL_MEM_READ_WRITE, 0) &&
                              addSharedBufferShape(ctx, 2, 65536, 1, 1, 4, CL_MEM_READ_WRITE, 0) &&
                              addSharedBufferShape(ctx, 1, 66000, 1, 1, 4, CL_MEM_READ_WRITE, 0) &&
                              addSharedBufferShape(ctx, 1, 100, 1, 1, 4, CL_MEM_READ_WRITE, 0) &&
                              addSharedBufferShape(ctx, 1, 6400, 1, 1, 2, CL_MEM_READ_WRITE, 0);
        if (!declared || !allocateBuffersInContext(ctx, kPoolTag, nullptr, 0, nullptr, 0)) {
            freeHostTables(env->mems);
            releaseSharedBuffers(ctx);
            std::printf("computeNoiseTables: allocateOpenCLBuffers failed\n");
            return false;
        }
    } catch (CTelmoraException*) {
        freeHostTables(env->mems);
        releaseSharedBuffers(ctx);
        throw;
    }
    now = bk::currentTime();
    recordTaskTime(ctx, -5, "create noise table buffers", start, now);
    start = now;

    static const int kTakeOrder[kNoiseTableCount] = {0, 2, 4, 10, 12, 1, 3, 5, 6, 9, 7, 11, 8};
    for (int index : kTakeOrder) {
        const noiseTableShape_s& s = kNoiseTableShapes[index];
        *tableBuffer(t, index) = findSharedBuffer(ctx, s.entries, 1, 1, s.bytesPerEntry, index);
        if (!*tableBuffer(t, index)) return fail(nullptr);
    }

    const int32_t tableKernel = ctx->GPU ? kTableCalcKernel : kTableCalcQ16Kernel;
    if (!launchTableKernel(ctx, t, n, tableKernel)) return fail(nullptr);
    static const readBack_s kReadBacks[] = {
        {0, "Error: failed to read back red noise perceptual buffer"},
        {1, nullptr},
        {2, "Error: failed to read back green noise perceptual buffer"},
        {3, "Error: failed to read back green noise buffer"},
        {4, "Error: failed to read back blue noise perceptual buffer"},
        {5, nullptr},
        {6, "Error: failed to read back perceptual buffer"},
        {7, "Error: failed to read back green noise variance buffer"},
    };
    for (const readBack_s& r : kReadBacks) {
        const _OpenCLSharedBuffer* b = *tableBuffer(t, r.index);
        if (!readBuffer(ctx, b->buf, size_t(ctx->specs[r.index].size), env->mems[r.index])) return fail(r.line);
    }

    int32_t* maxima[3] = {&t.redMaxNoise, &t.greenMaxNoise, &t.blueMaxNoise};
    int32_t* lower[3] = {&t.redSN1, &t.greenSN1, &t.blueSN1};
    int32_t* upper[3] = {&t.redSN2, &t.greenSN2, &t.blueSN2};
    for (int c = 0; c < 3; ++c) {
        const uint16_t* p = static_cast<const uint16_t*>(env->mems[2 * c]);
        *maxima[c] = *std::max_element(p, p + 65536);
        *lower[c] = signalToNoiseThreshold(p, record.minimumSignalToNoiseRatio);
        *upper[c] = signalToNoiseThreshold(p, record.maximumSignalToNoiseRatio);
    }
    t.reciprocal2Table = nullptr;
    t.boostTable = nullptr;
    t.highFrequencyTable = nullptr;
    computeHighFrequencyTable(record, static_cast<const uint16_t*>(env->mems[kGreenNoiseTable]),
                              static_cast<float*>(env->mems[kHighFrequencyTable]));
    now = bk::currentTime();
    recordTaskTime(ctx, tableKernel, ctx->kernelInfoRecords[tableKernel].name, start, now, true);
    start = now;

    const int32_t recipKernel = ctx->GPU || ctx->useAutoVectorizer ? kRecipTableKernel : kRecipTableQ16Kernel;
    openCLKernelArgs_s args;
    initKernelArgs(&args, recipKernel);
    addBufferArg(&args, t.reciprocalBuffer);
    setKernelArgsWorkSize(&args, 0);
    if (!setKernelArgsAndRun(ctx, &args)) return fail(nullptr);
    if (!readBuffer(ctx, t.reciprocalBuffer->buf, size_t(ctx->specs[kReciprocalTable].size),
                    env->mems[kReciprocalTable]))
        return fail("Error: failed to read back reciprocal buffer");
    computeReciprocal2Table(static_cast<int32_t*>(env->mems[kReciprocal2Table]));
    computeBoostTable(record, boostIsIdentity, static_cast<uint16_t*>(env->mems[kBoostTable]));
    computeResampleTable(record, static_cast<int16_t*>(env->mems[kFujiEXRResampleTable]));
    recordTaskTime(ctx, recipKernel, ctx->kernelInfoRecords[recipKernel].name, start, bk::currentTime(), true);

    releaseSharedBuffers(ctx);
    for (int i = 0; i < kNoiseTableCount; ++i) {
        out->tables[i] = env->mems[i];
        env->mems[i] = nullptr;
    }
    out->redMaxNoise = t.redMaxNoise;
    out->greenMaxNoise = t.greenMaxNoise;
    out->blueMaxNoise = t.blueMaxNoise;
    out->redSN1 = t.redSN1;
    out->redSN2 = t.redSN2;
    out->greenSN1 = t.greenSN1;
    out->greenSN2 = t.greenSN2;
    out->blueSN1 = t.blueSN1;
    out->blueSN2 = t.blueSN2;
    out->N = n;
    out->V = fillNoiseTableParameters(record, params);
    return true;
}

void releaseNoiseTables(_noiseTables* tables) { freeHostTables(tables->tables); }
