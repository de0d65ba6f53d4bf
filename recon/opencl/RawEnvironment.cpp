#include "recon/opencl/RawEnvironment.h"

#include <cstdio>
#include <cstring>

rawSensorKind sensorKindOfBitmapType(int32_t bitmapType) {
    if (bitmapType >= 9 && bitmapType <= 26) return kXTransSensor;
    if (bitmapType >= 27 && bitmapType <= 30) return kEXRCMOSSensor;
    return kBayerSensor;
}

bool setUpOpenCLEnvironment(openCLContext_s*, uint32_t, char*, const char*, int32_t) {
    std::printf("setUpOpenCLEnvironment: not available\n");
    return false;
}

bool compileOpenCLProgram(openCLContext_s*, const char*, bool) { return false; }

bool initRawEnvironment(openCLRawEnvironment_s* env, const reconstructionDataV4_s&, uint32_t, const char*,
                        _noiseTables*) {
    std::memset(static_cast<void*>(env), 0, sizeof *env);
    std::printf("initRawEnvironment: the demosaic environment is not available\n");
    return false;
}

void releaseRawEnvironment(openCLRawEnvironment_s* env) { env->initialized = 0; }

bool processRAWSubTile(openCLRawEnvironment_s*, const openCLBitmap_s*, IRect, IRect*, int32_t, int32_t) {
    std::printf("processRAWSubTile: the demosaic environment is not available\n");
    return false;
}
