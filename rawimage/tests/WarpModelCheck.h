#pragma once
// How far a raw image's lens model strays from its WarpRectilinear opcode over the rendered crop: a
// block of the crop's size holding a red ramp along the columns and a green ramp along the rows is
// resampled by the model, so each pixel's red and green give its source point, compared with the source
// point the opcode gives the pixel's list coordinates (plane 1, the middle one of three).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "lens/CImageFilter.h"
#include "rawimage/CRawImage.h"
#include "unpack/opcodes/COpcodes.h"

namespace rawimage_test {

struct warpModelCheck_s {
    double worst = 0;    // largest distance between the model's and the opcode's source points
    double largest = 0;  // largest distance the opcode moves a pixel
    double unit = 0;     // pixels per ramp step: the reading's own resolution
    int compared = 0;    // pixels compared
};

inline warpModelCheck_s checkWarpModel(CRawImage& raw, CImageFilter& model, const COpcodeWarp& warp) {
    warpModelCheck_s out;
    const geomRect_t dngActive = raw.activeRect(), active = raw.effectiveActiveRect();
    const geomRect_t crop = raw.alignedCropRectForBlocks();
    const geomSize_t target = raw.targetSize();
    if (target.width != crop.size.width || target.height != crop.size.height) return out;
    const opcodeImage_s image{0, 0, dngActive.size.width, dngActive.size.height, 3, false};
    const opcodeFrame_s frame = warp.frame(image);
    // The list coordinates of the crop's top-left corner.
    const double left = active.origin.x - dngActive.origin.x + crop.origin.x;
    const double top = active.origin.y - dngActive.origin.y + crop.origin.y;

    const size_t w = size_t(target.width), h = size_t(target.height), rowBytes = w * 6;
    const double step = std::floor(60000.0 / double(std::max(w, h)));
    out.unit = 1.0 / step;
    std::vector<uint8_t> block(rowBytes * h);
    auto sample = [&](size_t x, size_t y, size_t c) {
        return reinterpret_cast<uint16_t*>(block.data() + y * rowBytes) + 3 * x + c;
    };
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) {
            *sample(x, y, 0) = uint16_t(2000 + step * double(x));
            *sample(x, y, 1) = uint16_t(2000 + step * double(y));
        }
    const lensImageSize_s size{uint32_t(w), uint32_t(h)};
    model.apply(block.data(), rowBytes, &size, 16);

    const double cx = frame.cx - 0.5 - left, cy = frame.cy - 0.5 - top;
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) {
            double su, sv;
            warp.sourcePoint(double(x) + 0.5 + left, double(y) + 0.5 + top, 1, frame, su, sv);
            const double sx = su - 0.5 - left, sy = sv - 0.5 - top;
            // Away from the block's edges and from the lines where the model's parts meet (each part
            // clamps its sources to itself).
            if (sx < 3 || sy < 3 || sx > double(w) - 4 || sy > double(h) - 4) continue;
            if (std::fabs(double(x) - cx) < 4 || std::fabs(double(y) - cy) < 4) continue;
            const double gx = (*sample(x, y, 0) - 2000.0) / step, gy = (*sample(x, y, 1) - 2000.0) / step;
            out.worst = std::max(out.worst, std::hypot(gx - sx, gy - sy));
            out.largest = std::max(out.largest, std::hypot(sx - double(x), sy - double(y)));
            ++out.compared;
        }
    return out;
}

}  // namespace rawimage_test
