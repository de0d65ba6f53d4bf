#pragma once
// Work splitting of the renderer: runs fn(i) for i in [0, n) on the worker pool and the calling thread,
// and returns when all have run. Several renders may split work at the same time.

#include <cstddef>
#include <functional>

void flParallelFor(size_t n, const std::function<void(size_t)>& fn);
// Threads that take part in one split (the pool plus the caller).
size_t flParallelWidth();
