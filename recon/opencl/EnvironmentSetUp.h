#pragma once
// Lines shared by the environments' set-up: a step's timing, and a failure that gives the context back.

#include "recon/opencl/OpenCLSupport.h"

// With on, prints "%-48s %.6f" with step and the seconds since *start, and restarts the clock.
void printSetUpTiming(bool on, const char* step, double* start);
// The flag word (bit 0 GPU, bit 8 auto-vectorizer) and the kernel directory into ctx, then the context
// itself; on failure failureLine, the context released, false. *start is the set-up's clock with bit 9.
bool initializeEnvironmentContext(openCLContext_s* ctx, uint32_t flags, char* deviceName, const char* kernelDirectory,
                                  const char* failureLine, double* start);
// Prints line, releases ctx and answers false.
bool setUpFailed(openCLContext_s* ctx, const char* line);
