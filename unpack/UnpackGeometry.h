#pragma once
// Integer geometry of sensor sizes and rectangles (signed 32-bit members), and the unsigned sensor size
// the unpackers are made with.

#include <cstdint>

#if __has_include("core/Geometry.h")
#include "core/Geometry.h"
#else
struct geomPoint_t {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const geomPoint_t&) const = default;
};
struct geomSize_t {
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const geomSize_t&) const = default;
};
struct geomRect_t {
    geomPoint_t origin;
    geomSize_t size;
    bool operator==(const geomRect_t&) const = default;
};
#endif

// Width and height of the stored sensor image, in pixels.
struct unpackSize_s {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const unpackSize_s&) const = default;
};

inline geomRect_t makeGeomRect(int32_t x, int32_t y, int32_t width, int32_t height) {
    return geomRect_t{geomPoint_t{x, y}, geomSize_t{width, height}};
}
