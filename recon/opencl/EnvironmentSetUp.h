#pragma once
// Lines shared by the environments' set-up: a step's timing, and a failure that gives the context back.

#include "recon/opencl/OpenCLSupport.h"

// With on, prints "%-48s %.6f" with step and the seconds since *start, and restarts the clock.
void printSetUpTiming(bool on, const char* step, double* start);
// Prints line, releases ctx and answers false.
bool setUpFailed(openCLContext_s* ctx, const char* line);
