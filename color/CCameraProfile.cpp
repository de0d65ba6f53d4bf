/*
 * Turns a camera's two-illuminant colour description into one matrix from camera values to output
 * RGB for a given white point. conditionCameraProfile comes first: the later functions rely on the
 * cooler illuminant being in set 1 and on calibrations already being folded in.
 * illuminantBlendWeight then gives the share of set 1, interpolateProfileMatrices mixes the sets
 * by it, and cameraToOutputMatrix inverts and scales the mix. whitePointFromNeutral runs the same
 * interpolation in a loop to go the other way, from a camera neutral to a white point.
 */
#include "color/CCameraProfile.h"

#include <cmath>
#include <utility>

namespace {

// Matrices are kept on a grid of 1/10000, so 0.12346 becomes 0.1235.
constexpr double kMatrixRoundingScale = 10000.0;

CMatrix xyzColumn(CWhitePoint wp)
{
    return CMatrix::columnVector(xyzFromWhitePoint(wp));
}

// Guards the calibration products, because a factor of the wrong shape would make the
// multiplication throw.
bool isSquareOfSize(const CMatrix& m, uint32_t n)
{
    return m.isPresent() && m.rows() == n && m.cols() == n;
}

// a for w >= 1 (or NaN), b for w <= 0, else a*w + b*(1-w).
CMatrix blend(const CMatrix& a, const CMatrix& b, double w)
{
    // NaN needs its own test: it fails both comparisons and would otherwise reach the mix and
    // spread to every element. Returning an end matrix as it is also keeps it exact.
    if (std::isnan(w) || w >= 1.0)
        return a;
    if (w <= 0.0)
        return b;
    return a * w + b * (1.0 - w);
}

} // namespace

uint32_t CCameraProfile::colorChannelCount() const
{
    return colorMatrix2.isPresent() ? colorMatrix2.rows() : colorMatrix1.rows();
}

double lightSourceTemperature(int32_t code)
{
    // Indexed directly by the code, so the filler in slot 0 keeps the offsets right: 17 gives 2850
    // and 21 gives 6500.
    static constexpr double kTemperatures[25] = {
        0,                                  // 0 unknown
        5500, 4200, 2850, 5500, 0, 0, 0, 0, // 1-8
        5500, 6500, 7500,                   // 9-11 fine weather, cloudy, shade
        6400, 5000, 4200, 3450, 0,          // 12-16 fluorescents
        2850, 5500, 6500,                   // 17-19 standard light A, B, C
        5500, 6500, 7500, 5000, 3200,       // 20-24 D55, D65, D75, D50, ISO studio tungsten
    };
    if (code < 1 || code > 24)
        return 0.0;
    return kTemperatures[code];
}

CMatrix normalizeColorMatrix(const CMatrix& colorMatrix)
{
    if (!colorMatrix.isPresent())
        return colorMatrix;
    CMatrix m = colorMatrix;
    // The largest channel response to D50. A peak of 0.5 doubles every element, while 1.005 leaves
    // them to the rounding alone. A zero or negative peak skips the scaling, which would otherwise
    // divide by zero or flip signs.
    const double peak = (m * xyzColumn(whitePointD50())).maxValue();
    if (peak > 0.0 && (peak < 0.99 || peak > 1.01))
        m = m * (1.0 / peak);
    return m.rounded(kMatrixRoundingScale);
}

void conditionCameraProfile(CCameraProfile& profile, const std::vector<double>& analogBalance)
{
    const uint32_t n = profile.colorChannelCount();
    // With fewer than two channels the profile stays exactly as it was, calibrations included.
    if (n < 2)
        return;

    double t1 = lightSourceTemperature(profile.calibrationIlluminant1);
    double t2 = lightSourceTemperature(profile.calibrationIlluminant2);

    CMatrix c1 = normalizeColorMatrix(profile.colorMatrix1);
    CMatrix c2 = normalizeColorMatrix(profile.colorMatrix2);
    CMatrix r1 = profile.reductionMatrix1.rounded(kMatrixRoundingScale);
    CMatrix r2 = profile.reductionMatrix2.rounded(kMatrixRoundingScale);
    const CMatrix k1 = profile.cameraCalibration1.rounded(kMatrixRoundingScale);
    const CMatrix k2 = profile.cameraCalibration2.rounded(kMatrixRoundingScale);
    CMatrix f1 = profile.forwardMatrix1.rounded(kMatrixRoundingScale);
    CMatrix f2 = profile.forwardMatrix2.rounded(kMatrixRoundingScale);

    // The calibration goes on the left, since it acts on camera values that the colour matrix has
    // produced. It must be applied before the copy into set 2 below, so that a collapsed profile
    // carries it in both sets.
    if (isSquareOfSize(k1, n))
        c1 = k1 * c1;

    // Without two distinct known temperatures there is nothing to interpolate, so set 1 serves for
    // both and any blend weight gives the same colour matrix. The equal local temperatures keep
    // the swap below from running; the illuminant codes in the profile do not change.
    if (!c2.isPresent() || t1 == t2 || t1 <= 0.0 || t2 <= 0.0) {
        c2 = c1;
        r2 = r1;
        t1 = t2 = 5000.0;
    } else if (isSquareOfSize(k2, n)) {
        c2 = k2 * c2;
    }

    // Forward matrices start from camera values, so the calibration is undone on their right-hand
    // side. When only one calibration exists, it serves both matrices, provided both have matching
    // columns.
    if (k1.isPresent() && k2.isPresent()) {
        if (k1.cols() == f1.cols())
            f1 = f1 * k1.inverse();
        if (k2.cols() == f2.cols())
            f2 = f2 * k2.inverse();
    } else if (k1.isPresent() || k2.isPresent()) {
        const CMatrix& k = k1.isPresent() ? k1 : k2;
        if (k.cols() == f1.cols() && k.cols() == f2.cols()) {
            const CMatrix kInverse = k.inverse();
            f1 = f1 * kInverse;
            f2 = f2 * kInverse;
        }
    }

    // Multiplies row i of both sets by gain i, after calibration and collapse so that each set
    // receives it once. A balance of any other length is ignored.
    if (analogBalance.size() == n) {
        c1 = c1.scaleRows(analogBalance);
        c2 = c2.scaleRows(analogBalance);
    }

    // illuminantBlendWeight needs the cooler set first. Codes 21 and 17 (6500 K and 2850 K) become
    // 17 and 21, the order that interpolateProfileMatrices also tests for.
    if (t1 > t2) {
        std::swap(profile.calibrationIlluminant1, profile.calibrationIlluminant2);
        std::swap(c1, c2);
        std::swap(r1, r2);
        std::swap(f1, f2);
    }
    profile.colorMatrix1 = std::move(c1);
    profile.colorMatrix2 = std::move(c2);
    profile.reductionMatrix1 = std::move(r1);
    profile.reductionMatrix2 = std::move(r2);
    profile.forwardMatrix1 = std::move(f1);
    profile.forwardMatrix2 = std::move(f2);
    // The calibrations now live inside the colour matrices, so they are cleared to prevent a
    // second application. The analog balance leaves no such mark, so a profile should be
    // conditioned only once.
    profile.cameraCalibration1 = CMatrix();
    profile.cameraCalibration2 = CMatrix();
}

double illuminantBlendWeight(const CCameraProfile& profile, CWhitePoint wp)
{
    double t = 0.0, tint = 0.0;
    temperatureAndTintFromWhitePoint(wp, t, tint);
    const double t1 = lightSourceTemperature(profile.calibrationIlluminant1);
    const double t2 = lightSourceTemperature(profile.calibrationIlluminant2);
    if (t <= t1)
        return 1.0;
    if (t >= t2)
        return 0.0;
    // Here t lies strictly between t1 and t2, so the divisor is not zero. For 2850 K and 6500 K, a
    // white point of 4000 K gives about 0.49, where a scale linear in kelvin would give 0.68.
    return (1.0 / t - 1.0 / t2) / (1.0 / t1 - 1.0 / t2);
}

namespace {

void interpolateWithWeight(const CCameraProfile& profile, double w, CMatrix& colorMatrix,
                           CMatrix& reductionMatrix)
{
    // The outputs are cleared before the profile is read, so they must not refer to the profile's
    // own matrices. A colour matrix stays absent when a weight inside (0, 1) finds only one of the
    // two.
    colorMatrix = CMatrix();
    reductionMatrix = CMatrix();
    const CMatrix& cm1 = profile.colorMatrix1;
    const CMatrix& cm2 = profile.colorMatrix2;
    if (std::isnan(w) || w >= 1.0)
        colorMatrix = cm1;
    else if (w <= 0.0)
        colorMatrix = cm2;
    else if (cm1.isPresent() && cm2.isPresent())
        colorMatrix = cm1 * w + cm2 * (1.0 - w);

    const CMatrix& rm1 = profile.reductionMatrix1;
    const CMatrix& rm2 = profile.reductionMatrix2;
    // Unlike the colour matrices, a lone reduction matrix is used at any weight.
    if (rm1.isPresent() && rm2.isPresent())
        reductionMatrix = blend(rm1, rm2, w);
    else if (rm1.isPresent())
        reductionMatrix = rm1;
    else if (rm2.isPresent())
        reductionMatrix = rm2;
}

} // namespace

void interpolateColorAndReductionMatrices(const CCameraProfile& profile, CWhitePoint wp,
                                          CMatrix& colorMatrix, CMatrix& reductionMatrix)
{
    interpolateWithWeight(profile, illuminantBlendWeight(profile, wp), colorMatrix, reductionMatrix);
}

void interpolateProfileMatrices(CCameraProfile& profile, CWhitePoint wp, CMatrix& colorMatrix,
                                CMatrix& reductionMatrix, CMatrix& forwardMatrix)
{
    const double w = illuminantBlendWeight(profile, wp);
    interpolateWithWeight(profile, w, colorMatrix, reductionMatrix);
    forwardMatrix = CMatrix();
    if (profile.useForwardMatrix == 0)
        return;

    // The forward matrices are derived from the conditioned colour matrices here, not taken from
    // forwardMatrix1 and forwardMatrix2.
    const CMatrix fa = forwardMatrixFromColorMatrix(profile.colorMatrix1, whitePointA());
    const CMatrix fd = forwardMatrixFromColorMatrix(profile.colorMatrix2, whitePointD65());
    if (std::isnan(w) || w >= 1.0)
        forwardMatrix = fa;
    else if (w <= 0.0)
        forwardMatrix = fd;
    else if (fa.isPresent() && fd.isPresent())
        forwardMatrix = fa * w + fd * (1.0 - w);

    // The derivation above assumes illuminants A and D65, which only codes 17 and 21 match.
    // Clearing the flag changes the caller's profile, so later calls also take the colour matrix
    // path.
    const bool standardPair = profile.calibrationIlluminant1 == 17 && profile.calibrationIlluminant2 == 21;
    if (!forwardMatrix.isPresent() || !standardPair)
        profile.useForwardMatrix = 0;
}

CMatrix forwardMatrixFromColorMatrix(const CMatrix& colorMatrix, CWhitePoint wp)
{
    // The camera's response to wp. Scaling the inverse's columns by it makes a balanced (1, 1, 1)
    // stand for that white. The colour matrix must be invertible and have three channels,
    // otherwise the products below throw.
    const CMatrix neutral = colorMatrix * xyzColumn(wp);
    const CMatrix toXYZ = colorMatrix.inverse() * CMatrix::diagonal(neutral.values());
    const CMatrix white = toXYZ * CMatrix::columnVector({1.0, 1.0, 1.0});
    // Brings the white to Y = 1 before adaptation; the same factor is applied to the returned
    // matrix.
    const double s = 1.0 / white[1][0];
    const CMatrix scaledWhite = white * s;
    const CMatrix adapt = bradfordAdaptation(whitePointFromXYZ(scaledWhite.values()), whitePointD50());
    return (adapt * toXYZ) * s;
}

CMatrix cameraToOutputMatrix(CCameraProfile& profile, CWhitePoint wp, const CMatrix& outputMatrix,
                             double range)
{
    CMatrix cm, reduction, forward;
    interpolateProfileMatrices(profile, wp, cm, reduction, forward);
    if (!cm.isPresent())
        return CMatrix();
    // A range that is not a positive number can only give an infinite or negative matrix.
    if (!std::isfinite(range) || !(range > 0.0))
        return CMatrix();

    const CMatrix xyz50 = xyzColumn(whitePointD50());
    CMatrix cameraToXYZ;
    // Read only after the interpolation, which may have cleared the flag. This path chains D50 to
    // wp to camera, scales the brightest channel of white to 1, and inverts the whole, using the
    // reduction matrix where its shape fits.
    if (profile.useForwardMatrix == 0) {
        CMatrix p = cm * bradfordAdaptation(whitePointD50(), wp);
        const double peak = (p * xyz50).maxValue();
        if (!std::isfinite(peak) || !(peak > 0.0))
            return CMatrix();
        p = p * (1.0 / peak);
        cameraToXYZ = p.leftInverse(reduction);
    } else {
        std::vector<double> neutral = (cm * xyzColumn(wp)).values();
        const double peak = CMatrix::columnVector(neutral).maxValue();
        if (!std::isfinite(peak) || !(peak > 0.0))
            return CMatrix();
        // Dividing by the neutral white-balances the camera: (0.5, 1, 0.8) gives gains of 2, 1 and
        // 1.25. The floor of 0.001 limits a gain to 1000 and keeps the diagonal invertible.
        for (double& c : neutral) {
            c /= peak;
            if (c < 0.001)
                c = 0.001;
            else if (c > 1.0)
                c = 1.0;
        }
        cameraToXYZ = forward * CMatrix::diagonal(neutral).inverse();
    }
    if (!cameraToXYZ.isPresent())
        return CMatrix();

    const CMatrix outputWhite = outputMatrix * CMatrix::columnVector({1.0, 1.0, 1.0});
    std::vector<double> scale(3);
    for (uint32_t i = 0; i < 3; ++i) {
        // Row scales that make output RGB (1, 1, 1) land exactly on D50, the white that
        // cameraToXYZ produces. A zero in outputWhite gives an infinite scale and ends in an empty
        // result.
        scale[i] = xyz50[i][0] / outputWhite[i][0];
        if (!std::isfinite(scale[i]))
            return CMatrix();
    }
    const CMatrix outputInverse = (CMatrix::diagonal(scale) * outputMatrix).inverse();
    if (!outputInverse.isPresent())
        return CMatrix();
    // A neutral whose brightest channel equals range comes out at 65535 in each output channel.
    return (outputInverse * cameraToXYZ) * (65535.0 / range);
}

CWhitePoint whitePointFromNeutral(const CCameraProfile& profile, const std::vector<double>& neutral)
{
    CWhitePoint wp = whitePointD50();
    const CMatrix n = CMatrix::columnVector(neutral);
    if (!n.isPresent())
        return wp;
    // The colour matrix depends on the white point being sought, so each pass interpolates at the
    // current guess and derives a better one, starting from D50.
    for (int pass = 1; pass <= 30; ++pass) {
        CMatrix cm, reduction;
        interpolateColorAndReductionMatrices(profile, wp, cm, reduction);
        if (!cm.isPresent())
            return wp;
        const CMatrix toXYZ = cm.leftInverse(reduction);
        if (!toXYZ.isPresent())
            return wp;
        // The neutral needs one entry per camera channel, or this product throws.
        const CMatrix xyz = toXYZ * n;
        const double s = (xyz[0][0] + xyz[1][0]) + xyz[2][0];
        // XYZ (0.9642, 1, 0.8249) sums to 2.7891 and gives x = 0.3457, y = 0.3585. A sum that is
        // not positive has no usable chromaticity, so the search restarts from D50.
        CWhitePoint next = s > 0.0 ? CWhitePoint{xyz[0][0] / s, xyz[1][0] / s} : whitePointD50();
        if (std::fabs(next.y - wp.y) + std::fabs(next.x - wp.x) < 1e-7)
            return next;
        // Guesses that have not settled by the last pass may be swinging around the solution, so
        // their midpoint is returned.
        if (pass == 30)
            next = {(next.x + wp.x) * 0.5, (next.y + wp.y) * 0.5};
        wp = next;
    }
    return wp;
}
