/*
 * Shared first steps of an environment's set-up: the caller's clock is set, the flag word unpacked
 * into the context and the context created; a failure prints the caller's line and releases the
 * context.
 */
#include "recon/opencl/EnvironmentSetUp.h"

#include <cstdio>

#include "platform/basekit/Values.h"

void printSetUpTiming(bool on, const char* step, double* start) {
    if (!on) return;
    const double now = bk::currentTime();
    std::printf("%-48s %.6f\n", step, now - *start);
    *start = now;
}

bool initializeEnvironmentContext(openCLContext_s* ctx, uint32_t flags, char* deviceName, const char* kernelDirectory,
                                  const char* failureLine, double* start) {
    *start = (flags & 512) ? bk::currentTime() : 0.0;
    ctx->GPU = flags & 1;
    ctx->CPU32 = false;
    ctx->useAutoVectorizer = flags & 256;
    // A null directory becomes an empty string; a path longer than the field is cut but still
    // terminated.
    std::snprintf(ctx->kernelDirectory, sizeof ctx->kernelDirectory, "%s", kernelDirectory ? kernelDirectory : "");
    if (!initializeContext(ctx, flags, deviceName)) return setUpFailed(ctx, failureLine);
    return true;
}

bool setUpFailed(openCLContext_s* ctx, const char* line) {
    std::printf("%s\n", line);
    releaseOpenCLContext(ctx);
    return false;
}
