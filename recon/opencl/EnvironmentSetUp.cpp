#include "recon/opencl/EnvironmentSetUp.h"

#include <cstdio>

#include "platform/basekit/Values.h"

void printSetUpTiming(bool on, const char* step, double* start) {
    if (!on) return;
    const double now = bk::currentTime();
    std::printf("%-48s %.6f\n", step, now - *start);
    *start = now;
}

bool setUpFailed(openCLContext_s* ctx, const char* line) {
    std::printf("%s\n", line);
    releaseOpenCLContext(ctx);
    return false;
}
