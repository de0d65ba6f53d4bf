#pragma once
// The renderer: pulls a rectangle of an image graph into a bitmap.
//
// A render first resolves the graph below the image (each node once, however many consumers it has),
// propagates regions of interest from the requested rect to every input (the union over all consumers),
// fuses chains of per-pixel nodes that feed only one per-pixel consumer, and then evaluates the nodes in
// topological order, each once, split into sub-tiles over the parallel-for. A node's buffer is freed as
// soon as its last consumer has been evaluated. Per-pixel members of a fused chain keep their storage
// rounding (each is rounded to its format before the next reads it).

#include "platform/fluxel/FLImage.h"
#include "platform/fluxel/FLImageInternal.h"

struct FLRenderTarget {
    void* data = nullptr;
    size_t rowBytes = 0;
    FLIRect bounds;           // y-up; bitmap row 0 is the top row of bounds
    FLFormat format = FLFormat::RGBA8;
    FLColorSpaceRef colorSpace = nullptr;  // output space; null: no matching
};

// Counters of one render (for tests and benchmarks).
struct FLRenderStats {
    size_t nodes = 0;            // distinct nodes with pixels to compute
    size_t materialized = 0;     // nodes given a buffer of their own
    size_t fused = 0;            // per-pixel nodes computed inside a consumer's pass
    size_t peakBufferBytes = 0;  // largest sum of live intermediate buffers
};

// False when a provider or node failed or a buffer was out of reach; the bitmap content is then
// unspecified.
bool flRender(const FLImage* image, const FLRenderTarget& target, const FLRenderEnv& env, FLRenderStats* stats = nullptr);
