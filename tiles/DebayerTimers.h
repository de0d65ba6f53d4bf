#pragma once
// Stack objects that fire the reconstruction trace probes: the entry probe (with a pixel count) when
// made, the exit probe when destroyed.

#include <cstdint>

#include "platform/sys/Probes.h"

class CDynamicTraceDebayerTimer {
public:
    explicit CDynamicTraceDebayerTimer(uint64_t pixels) { sys::probeDebayerEntry(pixels); }
    ~CDynamicTraceDebayerTimer() { sys::probeDebayerExit(); }
    CDynamicTraceDebayerTimer(const CDynamicTraceDebayerTimer&) = delete;
    CDynamicTraceDebayerTimer& operator=(const CDynamicTraceDebayerTimer&) = delete;
};

class CDynamicTraceDebayerHalfTimer {
public:
    explicit CDynamicTraceDebayerHalfTimer(uint64_t pixels) { sys::probeDebayerHalfEntry(pixels); }
    ~CDynamicTraceDebayerHalfTimer() { sys::probeDebayerHalfExit(); }
    CDynamicTraceDebayerHalfTimer(const CDynamicTraceDebayerHalfTimer&) = delete;
    CDynamicTraceDebayerHalfTimer& operator=(const CDynamicTraceDebayerHalfTimer&) = delete;
};
