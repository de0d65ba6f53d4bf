#pragma once
// A whole mosaic as the device engine's tiled path hands it over: one RGB16 output and a sub-block per tile
// of the device tile size; `run` renders it with a record, false when the engine refuses or throws.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "recon/opencl/ReconstructionV4.h"
#include "tiles/CInterpolator.h"

struct deviceBlock_s {
    deviceBlock_s(const uint16_t* mosaic, int32_t width, int32_t height) : out(size_t(width) * size_t(height) * 3) {
        d.activeWidth = width, d.activeHeight = height;
        d.rawBase = mosaic, d.rawRowBytes = uint64_t(width) * 2;
        d.width = width, d.height = height;
        d.bitsPerComponent = 16;
        d.index = -1;
        const auto [tw, th] = openCLBlockTileSize(d, true);
        for (int64_t y = 0; y < height; y += th)
            for (int64_t x = 0; x < width; x += tw) {
                imageSubBlock_s s{};
                s.index = uint32_t(subs.size());
                s.x = int32_t(x), s.y = int32_t(y);
                s.width = int32_t(std::min<int64_t>(tw, width - x));
                s.height = int32_t(std::min<int64_t>(th, height - y));
                s.rowBytes = uint64_t(width) * 6;
                s.pixels = reinterpret_cast<uint8_t*>(out.data() + (size_t(y) * size_t(width) + size_t(x)) * 3);
                subs.push_back(s);
            }
        d.subBlocks = subs.data();
        d.subBlockCount = uint32_t(subs.size());
    }
    deviceBlock_s(const deviceBlock_s&) = delete;
    deviceBlock_s& operator=(const deviceBlock_s&) = delete;

    bool run(const reconstructionRecordV4_s& r) {
        try {
            return openCLReconstructionV4(&d, &r, 1) == 0;
        } catch (std::exception* e) {
            delete e;
            return false;
        }
    }

    std::vector<uint16_t> out;
    imageBlockDescriptor_s d{};
    std::vector<imageSubBlock_s> subs;
};
