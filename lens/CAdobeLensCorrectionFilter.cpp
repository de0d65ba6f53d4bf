#include "lens/CAdobeLensCorrectionFilter.h"

#include <cmath>
#include <vector>

CAdobeLensCorrectionFilter::CAdobeLensCorrectionFilter(lensImageSize_s fullImageSize,
                                                       lensImageSize_s croppedImageSize,
                                                       const std::array<double, 8>& c)
    : mFullImageSize(fullImageSize), mCroppedImageSize(croppedImageSize), mKr0(c[0]), mKr1(c[1]), mKr2(c[2]),
      mKr3(c[3]), mKt0(c[4]), mKt1(c[5]), mCxhat(c[6]), mCyhat(c[7]) {}

void CAdobeLensCorrectionFilter::splitPoint(double& cx, double& cy) const {
    cx = mCxhat * double(mImageSize.width);
    cy = mCyhat * double(mImageSize.height);
}

double CAdobeLensCorrectionFilter::unitRadius(uint32_t blockWidth) const {
    // The squares in double, so that no size overflows them.
    const double W = mFullImageSize.width, H = mFullImageSize.height;
    double rmax = std::sqrt(W * W / 4.0 + H * H / 4.0);
    if (mCroppedImageSize.width >= 3) {
        uint32_t c = mCroppedImageSize.width;
        do {
            c /= 2;
            if (c < blockWidth) break;
            rmax /= 2.0;
        } while (c > 2);
    }
    return rmax > 0.0 && std::isfinite(rmax) ? rmax : 0.0;
}

namespace {

struct adobeMapping_s {
    double kr0, kr1, kr2, kr3, kt0, kt1;
    double cx, cy, rmax;
    std::vector<double> columns;  // (x - cx) / rmax of every column
    double dy = 0, dy2 = 0, twoDy2 = 0;

    adobeMapping_s(const double* k, double centreX, double centreY, double unit, uint32_t width)
        : kr0(k[0]), kr1(k[1]), kr2(k[2]), kr3(k[3]), kt0(k[4]), kt1(k[5]), cx(centreX), cy(centreY), rmax(unit),
          columns(width) {
        for (uint32_t x = 0; x < width; ++x) columns[x] = (double(x) - cx) / rmax;
    }
    void row(double y) {
        dy = (y - cy) / rmax;
        dy2 = dy * dy;
        twoDy2 = 2.0 * dy2;
    }
    void map(int64_t x, double& sx, double& sy) const {
        const double dx = columns[size_t(x)];
        const double dx2 = dx * dx;
        const double r2 = dx2 + dy2;
        const double f = kr0 + kr1 * r2 + kr2 * r2 * r2 + kr3 * r2 * r2 * r2;
        const double dxdy2 = 2.0 * dx * dy;
        sx = cx + rmax * (dx * f + kt0 * dxdy2 + kt1 * (r2 + 2.0 * dx2));
        sy = cy + rmax * (dy * f + kt1 * dxdy2 + kt0 * (r2 + twoDy2));
    }
};

}  // namespace

template <typename Sample>
void CAdobeLensCorrectionFilter::resample(uint32_t part) {
    const double rmax = unitRadius(mImageSize.width);
    if (rmax == 0.0) return;  // no reference size: the block stays as it is
    double cx, cy;
    splitPoint(cx, cy);
    const double k[6] = {mKr0, mKr1, mKr2, mKr3, mKt0, mKt1};
    adobeMapping_s mapping(k, cx, cy, rmax, mImageSize.width);
    resamplePart<Sample>(part, mapping, true);
}

void CAdobeLensCorrectionFilter::resampleQuadrant8(uint32_t part) { resample<uint8_t>(part); }
void CAdobeLensCorrectionFilter::resampleQuadrant16(uint32_t part) { resample<uint16_t>(part); }

void CAdobeLensCorrectionFilter::describe(bk::MutableDictionary* dictionary) {
    bk::AutoreleasePool pool;
    lensdescribe::setSize(dictionary, "mFullImageSize", mFullImageSize);
    lensdescribe::setSize(dictionary, "mCroppedImageSize", mCroppedImageSize);
    const std::pair<const char*, double> fields[] = {{"mKr0", mKr0}, {"mKr1", mKr1}, {"mKr2", mKr2},
                                                     {"mKr3", mKr3}, {"mKt0", mKt0}, {"mKt1", mKt1},
                                                     {"mCxhat", mCxhat}, {"mCyhat", mCyhat}};
    for (const auto& [key, value] : fields) lensdescribe::setDouble(dictionary, key, value);
    describeImageFields(dictionary);
}
