/*
 * Adapts size_t loops over a std::function to the core's task interface, passing the function's
 * address as the task's user context.
 */
#include "platform/fluxel/FLParallel.h"

#include <cstdint>

#include "core/ParallelFor.h"

namespace {

void runItem(parallelTask_s* task) {
    const auto* fn = static_cast<const std::function<void(size_t)>*>(task->userContext);
    (*fn)(task->index);
}

}  // namespace

size_t flParallelWidth() { return availableCPUCount(); }

void flParallelFor(size_t n, const std::function<void(size_t)>& fn) {
    if (n == 0) return;
    if (n == 1) {
        fn(0);
        return;
    }
    // The core's parallel-for counts in 32 bits; larger splits run in slices.
    constexpr size_t kSlice = size_t(INT32_MAX);
    for (size_t start = 0; start < n; start += kSlice) {
        size_t count = std::min(kSlice, n - start);
        // Adding start turns the slice's index, which begins at 0 again, into the caller's. slice
        // lives in this stack frame and must outlast the tasks that point to it.
        std::function<void(size_t)> slice = [&fn, start](size_t i) { fn(start + i); };
        parallelFor(runItem, static_cast<int32_t>(count), &slice, nullptr, nullptr);
    }
}
