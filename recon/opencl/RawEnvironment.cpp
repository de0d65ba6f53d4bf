#include "recon/opencl/RawEnvironment.h"

#include <cstdio>
#include <cstring>

#include "platform/basekit/Values.h"
#include "recon/opencl/EnvironmentSetUp.h"
#include "recon/opencl/RawKernels.h"

const char* const kRawProgramNames[kRawProgramCount] = {
    "black_despeckle",
    "green_split",
    "black_subtract_and_premul",
    "stuck_pixel_elimination",
    "GeneralDespeckle",
    "highlight_recovery",
    "panasonic_chromatic_aberration",
    "half_size_image",
    "high_frequency",
    "half_size_perceptual",
    "power_blur",
    "AdaptiveNormalization2_GPU",
    "adaptive_normalizationGPU",
    "RedBlueReconstruction2_GPU",
    "RandomTile",
    "FujiXTransGeneral",
    "FujiXTransReconstruction",
    "FujiEXRCMOSGeneral",
    "FujiEXRCMOSReconstruction",
    "FujiEXRResample",
};

const rawKernelInfo_s kRawKernels[kRawKernelCount] = {
    {"blackDespeckle", "black despeckle", 0, 1, 1, 0},
    {"blackDespeckleFL", "black despeckleFL", 0, 1, 1, 0},
    {"blackDespeckleQ8", "black despeckle 8", 0, 4, 2, 1},
    {"blackDespeckleSubtractPremul_1", "black despeckle subtract premul 1", 0, 2, 2, 0},
    {"blackDespeckleSubtractPremul_1FL", "black despeckle subtract premul 1FL", 0, 2, 2, 0},
    {"blackDespeckleSubtractPremulQ8", "black despeckle subtract premul 8", 0, 4, 2, 1},
    {"greenSplitCorrection", "green Bayer split", 1, 2, 2, 0},
    {"blackSubtractAndPremultiply", "black subtract and premul", 2, 2, 2, 0},
    {"blackSubtractAndPremultiplyQ8", "black subtract and premul 8", 2, 8, 8, 1},
    {"stuckPixelElimination", "stuck pixel elimination", 3, 8, 2, 1},
    {"stuckPixelGPU", "stuck pixel GPU", 3, 2, 2, 0},
    {"despeckle", "despeckle", 4, 2, 2, 0},
    {"despeckle2", "despeckle2", 4, 2, 2, 0},
    {"highlightRecovery", "highlight recovery", 5, 16, 2, 1},
    {"highlightRecovery_1", "highlight recovery 1", 5, 2, 2, 0},
    {"panasonicChromaticAberration", "Panasonic chromatic aberration", 6, 4, 4, 0},
    {"halfSizeImage", "half-size image", 7, 2, 2, 0},
    {"halfSizeImage_1", "half-size image 1", 7, 2, 2, 0},
    {"highFrequency", "high frequency", 8, 2, 2, 0},
    {"highFrequencyQ4", "high frequency 4", 8, 4, 4, 1},
    {"halfSizePerceptual", "half-size perceptual", 9, 1, 1, 0},
    {"halfSizePerceptualQ4", "half-size perceptual 4", 9, 4, 4, 1},
    {"PowerBlurHorizontal", "power blur horizontal", 10, 1, 1, 0},
    {"PowerBlurHorizontalQ4", "power blur horizontal 4", 10, 1, 4, 1},
    {"PowerBlurVertical", "power blur vertical", 10, 1, 1, 0},
    {"PowerBlurVerticalQ4", "power blur vertical 4", 10, 4, 1, 1},
    {"PowerBlur3X3", "power blur 3X3", 10, 1, 1, 0},
    {"PowerBlur3X3Q4", "power blur 3X3 4", 10, 2, 2, 1},
    {"adaptiveNormalization_GPU", "adaptive normalization", 11, 8, 2, 1},
    {"adaptiveNormalization_GPU_1", "adaptive normalization 1", 11, 2, 1, 0},
    {"adaptiveNormalization", "adaptive normalization moire", 12, 2, 1, 0},
    {"adaptiveNormalizationSimple", "adaptive normalization simple", 11, 2, 1, 0},
    {"redBlueReconstruction_RGB", "red blue reconstruction RGB", 13, 2, 2, 0},
    {"redBlueReconstruction_RGB_moire", "red blue reconstruction RGB Moire", 13, 2, 2, 0},
    {"redBlueReconstruction_RGB_FL", "red blue reconstruction RGB FL", 13, 2, 2, 0},
    {"demosaic", "demosaic", 13, 2, 2, 0},
    {"monochromeNoise", "monochrome noise", 13, 4, 4, 0},
    {"setRandomTile1", "Set Random Tile 1", 14, 1, 1, 0},
    {"setRandomTile2", "Set Random Tile 2", 14, 1, 1, 0},
    {"setRandomTile3", "Set Random Tile 3", 14, 1, 1, 0},
    {"setRandomTile4", "Set Random Tile 4", 14, 1, 1, 0},

    {"fujiXTransBlackSubtractAndPremultiply", "Fuji X-Trans black subtract and premul", 15, 6, 6, 1},
    {"fujiStuckPixelElimination", "Fuji stuck pixel elimination", 15, 6, 6, 1},
    {"fujiXTransGreenDespeckle", "fuji X-Trans green despeckle", 15, 3, 3, 0},
    {"highlightRecovery_FujiXTrans", "Fuji X-Trans highlight recovery", 15, 6, 6, 0},
    {"fujiXTransCACorrection", "Fuji X-Trans chromatic aberration", 15, 6, 6, 0},
    {"fujiXTransRedBlueReconstruction", "Fuji X-Trans red blue reconstruction", 16, 6, 6, 0},
    {"defringeXTrans", "Fuji defringe X-Trans", 16, 1, 1, 0},
    {"minmaxGXTrans", "Fuji X-Trans green minmax range", 16, 3, 3, 0},
    {"fujiXTransDirections", "Fuji X-Trans directions", 16, 3, 3, 0},
    {"fujiMiniGreenReconstruction", "Fuji mini green reconstruction", 16, 3, 3, 0},
    {"fujiXTransGradient", "Fuji X-Trans gradient", 16, 3, 3, 0},
    {"fujiXTransDirectionsPostGreenReconstruction", "Fuji X-Trans directions post green reconstruction", 16, 4, 4,
     0},
    {"fujiXTransDirectionProcessing", "Fuji X-Trans direction processing", 16, 1, 1, 0},
    {"fujiXTransGreenReconstruction", "Fuji X-Trans green reconstruction", 16, 3, 3, 0},
    {"fujiXTransGreenSmoothing", "Fuji X-Trans green smoothing", 16, 4, 4, 0},
    {"fujiXTransMakeRedBluePlanar2", "Fuji X-Trans red blue planar 2", 15, 6, 6, 0},

    {"fujiEXRCMOSBlackSubtractAndPremultiply", "Fuji EXR CMOS black subtract and premul", 17, 2, 4, 1},
    {"fujiEXRCMOSGreenDespeckle2", "fuji EXR CMOS green despeckle", 17, 2, 4, 0},
    {"highlightRecovery_FujiEXRCMOS", "Fuji EXR CMOS highlight recovery", 17, 2, 4, 0},
    {"fujiEXRCMOSCACorrection", "Fuji EXR CMOS chromatic aberration", 17, 2, 4, 0},
    {"fujiEXRCMOSRedBlueReconstruction", "Fuji EXR CMOS red blue reconstruction", 18, 2, 4, 0},
    {"defringeEXRCMOS", "Fuji defringe EXR CMOS", 18, 1, 1, 0},
    {"smoothEXRCMOS", "Fuji smooth EXR CMOS", 18, 1, 1, 0},
    {"minmaxGEXRCMOS", "Fuji EXR CMOS green minmax range", 18, 2, 4, 0},
    {"minmaxGEXRCMOS2", "Fuji EXR CMOS green minmax range 2", 18, 2, 4, 0},
    {"fujiEXRCMOSDirections2", "Fuji EXR CMOS directions 2", 18, 2, 4, 0},
    {"fujiEXRCMOSGradient", "Fuji EXR CMOS gradient", 18, 2, 4, 0},
    {"fujiEXRCMOSDirectionsPostGreenReconstruction", "Fuji EXR CMOS directions post green reconstruction", 18, 2, 4,
     0},
    {"fujiEXRCMOSDirectionProcessing", "Fuji EXR CMOS direction processing", 18, 2, 4, 0},
    {"fujiEXRCMOSGreenReconstruction", "Fuji EXR CMOS green reconstruction", 18, 2, 4, 0},
    {"fujiEXRCMOSGreenSmoothing", "Fuji EXR CMOS green smoothing", 18, 4, 4, 0},
    {"fujiEXRCMOSMakeRedBluePlanar2", "Fuji EXR CMOS red blue planar 2", 17, 2, 4, 0},
    {"FujiEXRCMOSResample", "Fuji EXR CMOS resample", 19, 1, 1, 0},
    {"FujiEXRCMOSResample2", "Fuji EXR CMOS resample 2", 19, 1, 1, 0},
};

namespace {

// Program and kernel ids of each sensor kind, and the lines its set-up failures print.
struct sensorGroup_s {
    int32_t firstProgram, endProgram;
    int32_t firstKernel, endKernel;
    const char* compileFailure;
    const char* createFailure;
};

const sensorGroup_s kSensorGroups[3] = {
    {0, 15, 0, kFirstXTransKernel, "setUpOpenCLEnvironment: compileOpenCLBayerPrograms failed",
     "setUpOpenCLEnvironment: createOpenCLBayerKernels failed"},
    {15, 17, kFirstXTransKernel, kFirstEXRCMOSKernel, "setUpOpenCLEnvironment: compileOpenCLFujiXTransPrograms failed",
     "setUpOpenCLEnvironment: createOpenCLFujiXTransKernels failed"},
    {17, 20, kFirstEXRCMOSKernel, kRawKernelCount, "setUpOpenCLEnvironment: compileOpenCLFujiEXRCMOSPrograms failed",
     "setUpOpenCLEnvironment: createOpenCLFujiEXRCMOSKernels failed"},
};

}  // namespace

rawSensorKind sensorKindOfBitmapType(int32_t bitmapType) {
    if (bitmapType >= 9 && bitmapType <= 26) return kXTransSensor;
    if (bitmapType >= 27 && bitmapType <= 30) return kEXRCMOSSensor;
    return kBayerSensor;
}

void freeRawHostBuffers(openCLRawEnvironment_s* env) {
    for (int32_t i = 0; i < kRawMaxProducts; ++i) {
        freeTracked(env->mems[i]);
        env->mems[i] = nullptr;
    }
}

bool compileOpenCLProgram(openCLContext_s* ctx, const char* programName, bool useAutoVectorizer) {
    const int32_t id = ctx->nProgramIDs;
    const char* arch = ctx->GPU ? "gpu" : ctx->CPU32 ? "cpu32" : "cpu";
    char path[1024];
    const int length = std::snprintf(path, sizeof path, "%s/OpenCL/%s.cl.%s.bin", ctx->kernelDirectory, programName, arch);
    if (length < 0 || size_t(length) >= sizeof path || id < 0 || id >= 50) return false;
    if (!addProgramName(ctx, programName)) return false;
    ctx->programs[id] = loadOpenCLProgram(ctx, id, path, size_t(length), useAutoVectorizer);
    return ctx->programs[id] != nullptr;
}

bool setUpOpenCLEnvironment(openCLContext_s* ctx, uint32_t flags, char* deviceName, const char* kernelDirectory,
                            int32_t bitmapType) {
    const bool timing = flags & 512;
    double start = 0.0;
    if (!initializeEnvironmentContext(ctx, flags, deviceName, kernelDirectory, "setUpOpenCLEnvironment: initializeContext failed", &start))
        return false;
    printSetUpTiming(timing, "initialize (RAW) context", &start);

    const sensorGroup_s& group = kSensorGroups[sensorKindOfBitmapType(bitmapType)];
    for (int32_t p = 0; p < kRawProgramCount; ++p) {
        ctx->programNames[p] = nullptr;
        ctx->programs[p] = nullptr;
    }
    ctx->nProgramIDs = group.firstProgram;
    for (int32_t p = group.firstProgram; p < group.endProgram; ++p)
        if (!compileOpenCLProgram(ctx, kRawProgramNames[p], ctx->useAutoVectorizer))
            return setUpFailed(ctx, group.compileFailure);
    ctx->nProgramIDs = kRawProgramCount;
    printSetUpTiming(timing, "compile (RAW) programs", &start);

    for (int32_t k = 0; k < kRawKernelCount; ++k) {
        openCLKernelInfo_s& info = ctx->kernelInfoRecords[k];
        info = openCLKernelInfo_s{0, 0, nullptr, -1, nullptr, info.workGroupSize, 1};
        ctx->kernels[k] = nullptr;
    }
    ctx->nKernelIDs = group.firstKernel;
    for (int32_t k = group.firstKernel; k < group.endKernel; ++k) {
        const rawKernelInfo_s& r = kRawKernels[k];
        if (!addKernel(ctx, r.width, r.height, r.name, r.programID, r.functionName, r.CPUonly))
            return setUpFailed(ctx, group.createFailure);
    }
    for (int32_t k = group.firstKernel; k < group.endKernel; ++k)
        if (!createOpenCLKernels(ctx, k) && openCLKernelApplies(ctx, k)) return setUpFailed(ctx, group.createFailure);
    ctx->nKernelIDs = kRawKernelCount;
    printSetUpTiming(timing, "create (RAW) compute kernels", &start);
    return true;
}

bool initRawEnvironment(openCLRawEnvironment_s* env, const reconstructionDataV4_s& record, uint32_t flags,
                        const char* kernelDirectory, _noiseTables* noiseTables) {
    // A record initialised before gives back its host buffers and its context first.
    if (env->initialized) releaseRawEnvironment(env);
    std::memset(static_cast<void*>(env), 0, sizeof *env);
    const bool exr = sensorKindOfBitmapType(record.bitmapType) == kEXRCMOSSensor;
    env->nProducts = exr ? 20 : 19;
    env->product = exr ? 19 : 18;
    env->lastAllocateBuffersWidth = env->lastAllocateBuffersHeight = env->lastAllocateBuffersShow = -1;
    env->showTiming = (flags & 512) ? 1 : 0;
    if (!setUpOpenCLEnvironment(&env->C, flags, env->GPUDeviceName, kernelDirectory, record.bitmapType)) return false;
    env->dataV4 = record;
    env->nt = noiseTables;
    env->N = noiseVarsFromReconstructionData(record);
    if (noiseTables) env->V = noiseTables->V;
    env->outputHalf = false;
    env->initialized = 1;
    return true;
}

void releaseRawEnvironment(openCLRawEnvironment_s* env) {
    if (env->initialized) freeRawHostBuffers(env);
    releaseOpenCLContext(&env->C);
    env->initialized = 0;
}
