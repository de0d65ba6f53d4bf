#include "unpack/DarkSamples.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/CTelmoraException.h"

namespace {

using histogram_t = std::vector<uint64_t>;

// The lower median of the n values counted in h.
uint32_t lowerMedian(const histogram_t& h, uint64_t n) {
    const uint64_t rank = (n - 1) / 2;
    uint64_t seen = 0;
    for (uint32_t v = 0; v < h.size(); ++v) {
        seen += h[v];
        if (seen > rank) return v;
    }
    return uint32_t(h.size() - 1);
}

struct robust_s {
    double level = 0, noise = 0;
    uint64_t count = 0;
};

robust_s robustLevel(const histogram_t& h) {
    uint64_t n = 0;
    for (uint64_t c : h) n += c;
    if (n == 0) return {};
    const uint32_t median = lowerMedian(h, n);
    histogram_t deviations(h.size(), 0);
    for (uint32_t v = 0; v < h.size(); ++v)
        if (h[v]) deviations[uint32_t(std::abs(int64_t(v) - int64_t(median)))] += h[v];
    const double spread = std::max(1.0, 1.4826 * lowerMedian(deviations, n));
    const double limit = 4.0 * spread;
    robust_s r;
    double sum = 0;
    for (uint32_t v = 0; v < h.size(); ++v) {
        if (!h[v] || std::fabs(double(v) - double(median)) > limit) continue;
        r.count += h[v];
        sum += double(v) * double(h[v]);
    }
    r.level = sum / double(r.count);
    double squares = 0;
    for (uint32_t v = 0; v < h.size(); ++v) {
        if (!h[v] || std::fabs(double(v) - double(median)) > limit) continue;
        const double d = double(v) - r.level;
        squares += d * d * double(h[v]);
    }
    r.noise = std::sqrt(squares / double(r.count));
    return r;
}

}  // namespace

darkSampleStatistics_s measureDarkSamples(const CSensorData& data, const std::vector<geomRect_t>& rects,
                                          int32_t phaseOriginX, int32_t phaseOriginY) {
    std::array<histogram_t, 4> phases;
    for (histogram_t& h : phases) h.assign(65536, 0);
    const size_t spp = data.samplesPerPixel();
    for (const geomRect_t& r : rects) {
        if (r.origin.x < 0 || r.origin.y < 0 || r.size.width < 0 || r.size.height < 0 ||
            int64_t(r.origin.x) + r.size.width > int64_t(data.width()) ||
            int64_t(r.origin.y) + r.size.height > int64_t(data.height()))
            throwTelmoraException();
        for (int32_t y = r.origin.y; y < r.origin.y + r.size.height; ++y) {
            const uint16_t* row = data.row(uint32_t(y));
            const size_t rowPhase = size_t((int64_t(y) - phaseOriginY) & 1) << 1;
            for (int32_t x = r.origin.x; x < r.origin.x + r.size.width; ++x) {
                const uint16_t v = row[size_t(x) * spp];
                if (v) ++phases[rowPhase | size_t((int64_t(x) - phaseOriginX) & 1)][v];
            }
        }
    }
    darkSampleStatistics_s out;
    histogram_t all(65536, 0);
    for (size_t p = 0; p < 4; ++p) {
        const robust_s r = robustLevel(phases[p]);
        out.level[p] = r.level;
        out.noise[p] = r.noise;
        out.count[p] = r.count;
        for (size_t v = 0; v < all.size(); ++v) all[v] += phases[p][v];
    }
    const robust_s r = robustLevel(all);
    out.pooledLevel = r.level;
    out.pooledNoise = r.noise;
    out.pooledCount = r.count;
    return out;
}
