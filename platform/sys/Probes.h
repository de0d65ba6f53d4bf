#pragma once
// Trace probes of the provider "Telmora" (USDT, listed by `readelf -n` and bpftrace). They cost nothing
// unless a tracer is attached, and are empty where <sys/sdt.h> is missing.
//
// The probe sites live in platform/sys, so every probe exists in the plug-in whether or not its caller is
// linked; callers use these functions.

#include <cstdint>

namespace sys {

void probePluginEntry();
void probePluginExit();
void probePluginCreate(uint32_t isThumbnail);
void probePluginDestroy();
void probeAllocPurgable(uint32_t kilobytes);
void probeUnpackEntry();
void probeUnpackExit();
void probeDebayerEntry(uint64_t pixels = 0);
void probeDebayerExit();
void probeDebayerHalfEntry(uint64_t pixels = 0);
void probeDebayerHalfExit();

}  // namespace sys
