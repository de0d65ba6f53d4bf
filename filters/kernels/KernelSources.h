#pragma once
// The stored kernel texts of the plug-in (made by the build from filters/kernels/*.cl): the eleven
// groups of the kernel library and the three sources of the defringe filter. Each is one zlib stream
// with its deflated and inflated sizes; the natives built from the same text come with it.

#include "platform/fluxel/FLKernelNative.h"

extern const FLStoredKernelSource kKernelSource_default;
extern const FLStoredKernelSource kKernelSource_NR;
extern const FLStoredKernelSource kKernelSource_LC;
extern const FLStoredKernelSource kKernelSource_DM;
extern const FLStoredKernelSource kKernelSource_GM;
extern const FLStoredKernelSource kKernelSource_HM;
extern const FLStoredKernelSource kKernelSource_Boost;
extern const FLStoredKernelSource kKernelSource_GainMap;
extern const FLStoredKernelSource kKernelSource_V8LNR;
extern const FLStoredKernelSource kKernelSource_V8CNR;
extern const FLStoredKernelSource kKernelSource_V8VIEW;
extern const FLStoredKernelSource kKernelSource_deFringe;
extern const FLStoredKernelSource kKernelSource_fringeDirections;
extern const FLStoredKernelSource kKernelSource_fringeEdges;
