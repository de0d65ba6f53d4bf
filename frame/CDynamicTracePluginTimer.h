#pragma once
// Marks the end of a host-facing call: its destructor fires the pluginExit probe.

#include "platform/sys/Probes.h"

class CDynamicTracePluginTimer {
public:
    CDynamicTracePluginTimer() = default;
    ~CDynamicTracePluginTimer() { sys::probePluginExit(); }
    CDynamicTracePluginTimer(const CDynamicTracePluginTimer&) = delete;
    CDynamicTracePluginTimer& operator=(const CDynamicTracePluginTimer&) = delete;
};
