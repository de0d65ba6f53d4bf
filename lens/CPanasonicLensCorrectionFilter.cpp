#include "lens/CPanasonicLensCorrectionFilter.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/CTelmoraException.h"

extern "C" void dgels_(const char* trans, const int* m, const int* n, const int* nrhs, double* a, const int* lda,
                       double* b, const int* ldb, double* work, const int* lwork, int* info);

void fitCubicLeastSquares(const double* s, const double* values, size_t first, size_t count, double result[4]) {
    if (count < 1 || count > 1999) throwTelmoraException();
    // Fewer samples than unknowns leave the fit as it was, as a failed solve does.
    if (count < 4) return;
    for (size_t i = first; i < first + count; ++i)
        if (!std::isfinite(s[i]) || !std::isfinite(values[i])) return;
    const int m = int(count), n = 4, nrhs = 1, ldb = std::max(m, 4);
    std::vector<double> a(size_t(m) * 4), b(size_t(ldb), 0.0);
    for (int i = 0; i < m; ++i) {
        const double x = s[first + size_t(i)];
        a[size_t(i)] = x * x * x;
        a[size_t(m + i)] = x * x;
        a[size_t(2 * m + i)] = x;
        a[size_t(3 * m + i)] = 1.0;
        b[size_t(i)] = values[first + size_t(i)];
    }
    int info = 0, lwork = -1;
    double optimum = 0;
    dgels_("N", &m, &n, &nrhs, a.data(), &m, b.data(), &ldb, &optimum, &lwork, &info);
    if (info != 0) return;
    lwork = std::max(1, int(std::ceil(optimum)));
    std::vector<double> work(static_cast<size_t>(lwork), 0.0);
    dgels_("N", &m, &n, &nrhs, a.data(), &m, b.data(), &ldb, work.data(), &lwork, &info);
    if (info != 0) return;
    std::copy(b.begin(), b.begin() + 4, result);
}

namespace {

// The offsets and the squared radius shared by both polynomial models; k(s) gives the factor.
template <typename Factor>
struct polynomialMapping_s {
    Factor factor;
    double halfWidth, halfHeight;  // w / 2, h / 2
    int64_t centreX, centreY;      // trunc(w / 2), trunc(h / 2)
    double reference2;             // R^2
    int64_t dy = 0, dy2 = 0;

    void row(double y) {
        dy = int64_t(y) - centreY;
        dy2 = dy * dy;
    }
    void map(int64_t x, double& sx, double& sy) const {
        const int64_t dx = x - centreX;
        const double s = double(dx * dx + dy2) / reference2;
        const double k = std::min(factor(s), 1.0);
        sx = halfWidth + k * double(dx);
        sy = halfHeight + k * double(dy);
    }
};

// R in pixels for the block's width, or 0 when the reference gives none.
double referenceRadius(uint32_t blockWidth, double width, double dcPix) {
    const double r = double(blockWidth) / width * dcPix;
    return r > 0.0 && std::isfinite(r) ? r : 0.0;
}

template <typename Factor>
polynomialMapping_s<Factor> makeMapping(Factor factor, lensImageSize_s size, double reference) {
    return polynomialMapping_s<Factor>{factor, double(size.width) / 2.0, double(size.height) / 2.0,
                                       int64_t(size.width / 2), int64_t(size.height / 2), reference * reference};
}

}  // namespace

// Panasonic

CPanasonicLensCorrectionFilter::CPanasonicLensCorrectionFilter(double width, double dcPix, double g0, double g2,
                                                               double g4, double g6)
    : mWidth(width), mDCPix(dcPix), mG0(g0), mG2(g2), mG4(g4), mG6(g6) {}

double CPanasonicLensCorrectionFilter::scaledDCPix() const { return double(mImageSize.width) / mWidth * mDCPix; }

void CPanasonicLensCorrectionFilter::setImageSize(const lensImageSize_s* size) {
    if (size) mImageSize = *size;
    buildInverseFit();
}

double CPanasonicLensCorrectionFilter::forward(double r) const {
    const double r2 = r * r;
    return r * (1.0 + mG2 * r2 + mG4 * r2 * r2 + mG6 * r2 * r2 * r2) / (1.0 + mG0);
}

void CPanasonicLensCorrectionFilter::inverseSamples(double s[100], double c[100]) const {
    constexpr int n = 100;
    double a[n];
    for (int i = 0; i < n; ++i) a[i] = forward(double(i) / 99.0);
    double rmax = 1.0;
    for (int i = 0; i < n; ++i) {
        if (a[i] - 1.0 > 1.0) {
            rmax = double(i) / 99.0;
            break;
        }
    }
    const double step = rmax / 99.0;
    for (int i = 0; i < n; ++i) a[i] = forward(double(i) * step);
    for (int i = 0; i < n; ++i) {
        const double u = double(i) * (1.0 / 99.0);
        // The first sample at or beyond u; beyond the last sample the last two extrapolate.
        int j = 1;
        while (j < n - 1 && !(u <= a[j])) ++j;
        const double denominator = a[j] - a[j - 1];
        const double fraction = denominator != 0.0 ? (u - a[j - 1]) / denominator : 0.0;
        const double g = (double(j - 1) + fraction) * step;
        c[i] = i == 0 ? 1.0 : g / u;
        s[i] = u * u;
    }
}

void CPanasonicLensCorrectionFilter::fitInverse(const double* s, const double* c, size_t n) {
    size_t k = 1;
    while (k < n && !(s[k] >= 0.5)) ++k;
    std::array<double, 4> inner{0, 0, 0, 1}, outer{0, 0, 0, 1};
    if (k >= 5) fitCubicLeastSquares(s, c, 0, k - 1, inner.data());
    if (n + 1 - k >= 4) fitCubicLeastSquares(s, c, k - 1, n + 1 - k, outer.data());
    auto at = [](const std::array<double, 4>& f, double x) { return ((f[0] * x + f[1]) * x + f[2]) * x + f[3]; };
    const double d = at(outer, 0.25) - at(inner, 0.25);
    inner[3] += 0.8 * d;
    outer[3] -= 0.2 * d;
    mInnerFit = inner;
    mOuterFit = outer;
}

void CPanasonicLensCorrectionFilter::buildInverseFit() {
    double s[100], c[100];
    inverseSamples(s, c);
    fitInverse(s, c, 100);
}

template <typename Sample>
void CPanasonicLensCorrectionFilter::resample(uint32_t part) {
    const double reference = referenceRadius(mImageSize.width, mWidth, mDCPix);
    if (reference == 0.0) return;  // no reference radius: the block stays as it is
    const std::array<double, 4> inner = mInnerFit, outer = mOuterFit;
    auto factor = [inner, outer](double s) {
        const std::array<double, 4>& f = s < 0.25 ? inner : outer;
        return ((f[0] * s + f[1]) * s + f[2]) * s + f[3];
    };
    auto mapping = makeMapping(factor, mImageSize, reference);
    resamplePart<Sample>(part, mapping, false);
}

void CPanasonicLensCorrectionFilter::resampleQuadrant8(uint32_t part) { resample<uint8_t>(part); }
void CPanasonicLensCorrectionFilter::resampleQuadrant16(uint32_t part) { resample<uint16_t>(part); }

void CPanasonicLensCorrectionFilter::describe(bk::MutableDictionary* dictionary) {
    bk::AutoreleasePool pool;
    const std::pair<const char*, double> fields[] = {{"mWidth", mWidth}, {"mDCPix", mDCPix}, {"mG0", mG0},
                                                     {"mG2", mG2},       {"mG4", mG4},       {"mG6", mG6}};
    for (const auto& [key, value] : fields) lensdescribe::setDouble(dictionary, key, value);
    describeImageFields(dictionary);
}

// Canon

CCanonLensCorrectionFilter::CCanonLensCorrectionFilter(double width, double dcPix, const std::array<double, 7>& g)
    : mWidth(width), mDCPix(dcPix), mG0(g[0]), mG1(g[1]), mG2(g[2]), mG3(g[3]), mG4(g[4]), mG5(g[5]), mG6(g[6]) {}

template <typename Sample>
void CCanonLensCorrectionFilter::resample(uint32_t part) {
    const double reference = referenceRadius(mImageSize.width, mWidth, mDCPix);
    if (reference == 0.0) return;
    const double g[7] = {mG0, mG1, mG2, mG3, mG4, mG5, mG6};
    auto factor = [g](double s) {
        const double s2 = s * s, s3 = s * s2, s4 = s2 * s2, s5 = s2 * s3, s6 = s3 * s3;
        return g[0] + g[1] * s + g[2] * s2 + g[3] * s3 + g[4] * s4 + g[5] * s5 + g[6] * s6;
    };
    auto mapping = makeMapping(factor, mImageSize, reference);
    resamplePart<Sample>(part, mapping, false);
}

void CCanonLensCorrectionFilter::resampleQuadrant8(uint32_t part) { resample<uint8_t>(part); }
void CCanonLensCorrectionFilter::resampleQuadrant16(uint32_t part) { resample<uint16_t>(part); }

void CCanonLensCorrectionFilter::describe(bk::MutableDictionary* dictionary) {
    bk::AutoreleasePool pool;
    const std::pair<const char*, double> fields[] = {{"mWidth", mWidth}, {"mDCPix", mDCPix}, {"mG0", mG0},
                                                     {"mG1", mG1},       {"mG2", mG2},       {"mG3", mG3},
                                                     {"mG4", mG4},       {"mG5", mG5},       {"mG6", mG6}};
    for (const auto& [key, value] : fields) lensdescribe::setDouble(dictionary, key, value);
    describeImageFields(dictionary);
}
