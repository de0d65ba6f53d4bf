#pragma once
// The table mapping of the generic and Fujifilm models: a destination offset from the block's centre is
// scaled by the factor interpolated at its radius, in units of half the block's diagonal.

#include <cmath>
#include <cstddef>
#include <cstdint>

struct radialTableMapping_s {
    const double* radii = nullptr;    // ascending
    const double* factors = nullptr;  // one per radius
    size_t count = 0;                 // at least 1
    double cx = 0, cy = 0, unit = 0;
    double dy = 0;

    radialTableMapping_s(const double* r, const double* f, size_t n, double width, double height)
        : radii(r), factors(f), count(n), cx(width / 2.0), cy(height / 2.0),
          unit(std::hypot(width / 2.0, height / 2.0)) {}

    // The factor at the normalised radius rn.
    double factorAt(double rn) const {
        size_t lo = 0, hi = count;  // the number of radii <= rn
        while (lo < hi) {
            const size_t mid = lo + (hi - lo) / 2;
            if (radii[mid] <= rn) lo = mid + 1;
            else hi = mid;
        }
        const size_t i = lo < count - 1 ? lo : count - 1;
        const size_t j = i > 0 ? i - 1 : 0;
        double t = (rn - radii[j]) / (radii[i] - radii[j]);
        if (std::isnan(t)) t = 0.0;
        t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
        return t * factors[i] + (1.0 - t) * factors[j];
    }
    void row(double y) { dy = y - cy; }
    void map(int64_t x, double& sx, double& sy) const {
        const double dx = double(x) - cx;
        const double k = factorAt(std::hypot(dx, dy) / unit);
        sx = cx + k * dx;
        sy = cy + k * dy;
    }
};
