#include "lens/CFujiLensCorrectionFilter.h"

#include <cmath>

#include "color/Curve.h"
#include "core/CTelmoraException.h"
#include "lens/RadialTableMapping.h"
#include "platform/basekit/Object.h"

namespace {

// A factor that is not a finite number corrects nothing.
double finiteOrOne(double v) { return std::isfinite(v) ? v : 1.0; }

}  // namespace

CFujiLensCorrectionFilter::CFujiLensCorrectionFilter(lensImageSize_s fullImageSize, lensImageSize_s croppedImageSize,
                                                     uint32_t distance, uint32_t numberOfPairs,
                                                     const std::vector<double>& lengthRatios,
                                                     const std::vector<double>& distortionFactors)
    : mFullImageSize(fullImageSize), mCroppedImageSize(croppedImageSize), mDistance(distance),
      mNumberOfPairs(numberOfPairs), mLensDistortionLengthRatio(lengthRatios),
      mLensDistortionFactor(distortionFactors), mGivenRatios(lengthRatios), mGivenPercent(distortionFactors) {
    if (lengthRatios.size() != distortionFactors.size() || lengthRatios.empty()) throwTelmoraException();
    if (lengthRatios.size() < 2 && !(lengthRatios[0] > 0.0)) throwTelmoraException();
}

void CFujiLensCorrectionFilter::startFromGivenPairs(std::vector<double>& ratios, std::vector<double>& percent) const {
    ratios = mGivenRatios;
    percent = mGivenPercent;
    if (ratios[0] > 0.0) {
        ratios.insert(ratios.begin(), 0.0);
        percent.insert(percent.begin(), 0.0);
    }
}

void CFujiLensCorrectionFilter::buildDistortionTable() {
    mUseCurves = false;
    std::vector<double> R, P;
    startFromGivenPairs(R, P);
    const size_t n = P.size();
    std::vector<double> T(n);
    for (size_t i = 0; i < n; ++i) T[i] = R[i] * 100.0 / (P[i] + 100.0);
    double scale;
    if (P[n - 1] > 0.0) {
        scale = R[n - 1] / T[n - 1];
    } else {
        const double W = mFullImageSize.width, H = mFullImageSize.height;
        const double v = (H / 4.0) / std::hypot(H / 4.0, W / 2.0);
        size_t i = 1;  // the first ratio above v, at least the second
        while (i < n - 1 && !(R[i] > v)) ++i;
        const double gap = R[i] - R[i - 1];
        const double t = gap != 0.0 ? (v - R[i - 1]) / gap : 0.0;
        scale = v / (t * T[i] + (1.0 - t) * T[i - 1]);
    }
    if (!std::isfinite(scale) || scale == 0.0) scale = 1.0;
    for (size_t i = 0; i < n; ++i) P[i] = finiteOrOne(T[i] == 0.0 ? 1.0 / scale : R[i] / (T[i] * scale));
    mLensDistortionLengthRatio = std::move(R);
    mLensDistortionFactor = std::move(P);
}

void CFujiLensCorrectionFilter::buildDistortionTableWithCurves() {
    mUseCurves = true;
    bk::AutoreleasePool pool;
    std::vector<double> R, P;
    startFromGivenPairs(R, P);
    const size_t n = P.size();
    const double W = mFullImageSize.width, H = mFullImageSize.height;
    const double Wc = mCroppedImageSize.width, Hc = mCroppedImageSize.height;
    const double D = float(std::hypot(H / 2.0, W / 2.0)), Dc = float(std::hypot(Hc / 2.0, Wc / 2.0));
    std::vector<double> A(n);
    for (size_t i = 0; i < n; ++i) A[i] = 100.0 / (P[i] + 100.0);
    if (P[n - 1] > 0.0) {
        const double last = A[n - 1];
        for (double& a : A) a /= last;
    }
    Curve* c1 = Curve::curveWithCount(int(n), R[0] * D, R[n - 1] * D, A.data());
    Curve* c2 = nullptr;
    Curve* c3 = nullptr;
    if (c1) {
        const Curve::Block f1 = c1->function();
        c2 = Curve::curveWithBlock([f1](double r) { return r < 0.00001 ? r : r * f1(r); }, 0.0, D);
    }
    if (c2) {
        const Curve::Block inverse2 = c2->inverse();
        c3 = Curve::curveWithBlock([inverse2](double r) { return r < 0.00001 ? 1.0 : inverse2(r) / r; }, 0.0, Dc);
    }
    // Sizes or ratios that give no curve correct nothing.
    const Curve::Block f3 = c3 ? c3->function() : Curve::Block([](double) { return 1.0; });
    for (size_t i = 0; i < n; ++i) P[i] = finiteOrOne(f3(R[i] * Dc));
    mLensDistortionLengthRatio = std::move(R);
    mLensDistortionFactor = std::move(P);
}

void CFujiLensCorrectionFilter::prepareBeforeDepthCheck() {
    if (mUseCurves) buildDistortionTableWithCurves();
    else buildDistortionTable();
}

template <typename Sample>
void CFujiLensCorrectionFilter::resample(uint32_t part) {
    radialTableMapping_s mapping(mLensDistortionLengthRatio.data(), mLensDistortionFactor.data(),
                                 mLensDistortionFactor.size(), double(mImageSize.width), double(mImageSize.height));
    resamplePart<Sample>(part, mapping, true);
}

void CFujiLensCorrectionFilter::resampleQuadrant8(uint32_t part) { resample<uint8_t>(part); }
void CFujiLensCorrectionFilter::resampleQuadrant16(uint32_t part) { resample<uint16_t>(part); }

void CFujiLensCorrectionFilter::describe(bk::MutableDictionary* dictionary) {
    bk::AutoreleasePool pool;
    lensdescribe::setSize(dictionary, "mFullImageSize", mFullImageSize);
    lensdescribe::setSize(dictionary, "mCroppedImageSize", mCroppedImageSize);
    lensdescribe::setInt(dictionary, "mDistance", int64_t(mDistance));
    lensdescribe::setInt(dictionary, "mNumberOfPairs", int64_t(mNumberOfPairs));
    lensdescribe::setTable(dictionary, "mLensDistortionLengthRatio[%zu]", mLensDistortionLengthRatio);
    lensdescribe::setTable(dictionary, "mLensDistortionFactor[%zu]", mLensDistortionFactor);
    describeImageFields(dictionary);
}
