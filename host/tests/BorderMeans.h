#pragma once
// The border of a rendered 16-bit RGB image against the image just inside it.

#include <cstdint>
#include <cstring>
#include <vector>

#include "host/HostPlugin.h"

namespace telmora::host {

// One side's outermost row or column and the row or column three in, as the means of one channel.
struct BorderMean {
    const char* side;
    uint32_t channel;
    double outer, inner;
};

inline double lineMean(const HostImage& image, bool column, uint32_t index, uint32_t channel) {
    const uint32_t n = column ? image.height : image.width;
    double sum = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t x = column ? index : i, y = column ? i : index;
        uint16_t v;
        std::memcpy(&v, image.pixels.data() + size_t(y) * image.bytesPerRow() + 6 * size_t(x) + 2 * channel, 2);
        sum += v;
    }
    return sum / n;
}

// The four sides of an image of 16-bit RGB at least 4 x 4, each channel apart.
inline std::vector<BorderMean> borderMeans(const HostImage& image) {
    const struct {
        const char* side;
        bool column;
        uint32_t outer, inner;
    } sides[] = {{"top", false, 0, 3},
                 {"bottom", false, image.height - 1, image.height - 4},
                 {"left", true, 0, 3},
                 {"right", true, image.width - 1, image.width - 4}};
    std::vector<BorderMean> out;
    for (const auto& s : sides)
        for (uint32_t c = 0; c < 3; ++c)
            out.push_back({s.side, c, lineMean(image, s.column, s.outer, c), lineMean(image, s.column, s.inner, c)});
    return out;
}

}  // namespace telmora::host
