#pragma once
// Shared pieces of the OpenCL tests: the program folder of the build, a record with a plausible noise
// model, and the skip when no OpenCL platform offers a CPU device.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "core/PageRecycling.h"
#include "recon/opencl/NoiseTables.h"
#include "recon/opencl/OpenCLSupport.h"
#include "recon/opencl/reference/NoiseTablesReference.h"

#define SKIP_WITHOUT_OPENCL()                                                        \
    do {                                                                             \
        if (!openCLDeviceAvailable(CL_DEVICE_TYPE_CPU))                              \
            GTEST_SKIP() << "no OpenCL platform offers a CPU device";                \
    } while (0)

namespace opencltest {

inline std::string kernelDirectory() { return TELMORA_BUILD_DIR "/Telmora.bundle/Resources"; }

// Zeroed records of the size of the library's.
template <typename T>
std::unique_ptr<T, void (*)(T*)> zeroed() {
    T* p = static_cast<T*>(std::calloc(1, sizeof(T)));
    return std::unique_ptr<T, void (*)(T*)>(p, [](T* q) { std::free(q); });
}

inline reconstructionDataV4_s noisyRecord() { return referenceNoiseRecord(); }

// Counts the live page-allocator blocks of the OpenCL library over a scope.
inline size_t settledLiveHostBuffers() {
    FEVirtualMemory::waitForPendingWork();
    return FEVirtualMemory::liveBlockCount(FEVirtualMemory::kTagOpenCLHostBuffer);
}

// The live host buffers once they reach the count wanted (within 10 s): the device frees a released
// buffer's memory through its destructor callback, which may come later on a loaded machine.
template <typename Wanted>
size_t liveHostBuffersOnceSettled(Wanted&& wanted) {
    size_t n = settledLiveHostBuffers();
    for (int i = 0; i < 1000 && !wanted(n); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = settledLiveHostBuffers();
    }
    return n;
}
inline size_t liveHostBuffersSettledAt(size_t expected) {
    return liveHostBuffersOnceSettled([&](size_t n) { return n == expected; });
}
inline size_t liveHostBuffersSettledAtMost(size_t limit) {
    return liveHostBuffersOnceSettled([&](size_t n) { return n <= limit; });
}

}  // namespace opencltest
