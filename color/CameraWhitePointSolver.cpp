/*
 * Finds the white a camera saw from its white-balance multipliers and builds the matrices from
 * camera channels to XYZ or output RGB. solveCameraWhitePoint comes first: it blends the two
 * illuminant matrices until both agree on the white, then inverts the blend. Its matrix and white
 * feed bradfordToOutputSpace, and the two functions at the end combine these steps for their
 * callers. Many intermediate values are deliberately narrowed to float, so regrouping the
 * arithmetic can change the results. Unusable input ends in an exception.
 */
#include "color/CameraWhitePointSolver.h"

#include <cmath>

#include "core/CTelmoraException.h"

namespace {

constexpr double kIlluminantAx = 0.4476, kIlluminantAy = 0.4074;
// Added to the A coordinates these give (0.3127, 0.3290), the chromaticity of D65.
constexpr double kD65MinusAx = -0.1349, kD65MinusAy = -0.0784;
constexpr double kConvergence = 0.0001;
constexpr int kLastPass = 21;

const CMatrix& bradford()
{
    static const CMatrix m(3, 3, 0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296);
    return m;
}

const CMatrix& bradfordInverse()
{
    // The inverse of bradford() rounded to six decimals and held as constants, so a change to one
    // matrix requires a change to the other.
    static const CMatrix m(3, 3, 0.986993, -0.147054, 0.159963, 0.432305, 0.518360, 0.049291, -0.008529,
                           0.040043, 0.968487);
    return m;
}

// XYZ (D50) to the RGB of the Adobe RGB (1998) primaries with the white (0.9642, 1, 0.8249).
const CMatrix& xyzToOutputRGB()
{
    static const CMatrix m(3, 3, 1.8241200836608338, -0.5047290907474185, -0.30802400647292216,
                           -0.9934202385140845, 1.9227279984006056, 0.04258678222939239,
                           0.018370541708089775, -0.16166895456946692, 1.3867812024289732);
    return m;
}

bool isPositive(double v)
{
    return std::isfinite(v) && v > 0.0;
}

// Distance of the camera white under m from illuminant A, in units of the A to D65 step per coordinate.
double blendWeight(const CMatrix& m, const std::vector<float>& neutral)
{
    // m takes XYZ to camera channels, so its inverse applied to the response 1/N yields the XYZ of
    // the white. The weight is an unsigned distance, 0 at illuminant A and not capped at 1.
    const CMatrix inv = m.inverse();
    if (!inv.isPresent())
        throwTelmoraException();
    float xyz[3];
    for (uint32_t i = 0; i < 3; ++i) {
        double sum = 0.0;
        for (uint32_t j = 0; j < inv.cols(); ++j)
            sum += inv[i][j] / double(neutral[j]);
        xyz[i] = float(sum);
    }
    const float s = xyz[0] + xyz[1] + xyz[2];
    // A white without positive luminance sum has no chromaticity.
    if (!isPositive(s))
        throwTelmoraException();
    const float x = xyz[0] / s, y = xyz[1] / s;
    const double u = (double(x) - kIlluminantAx) / kD65MinusAx;
    const double v = (double(y) - kIlluminantAy) / kD65MinusAy;
    return std::sqrt(u * u + v * v);
}

} // namespace

CMatrix invert3x3(const CMatrix& m)
{
    if (m.rows() != 3 || m.cols() != 3)
        throwTelmoraException();
    const double a00 = m[0][0], a01 = m[0][1], a02 = m[0][2];
    const double a10 = m[1][0], a11 = m[1][1], a12 = m[1][2];
    const double a20 = m[2][0], a21 = m[2][1], a22 = m[2][2];
    const double det = a00 * a11 * a22 + a01 * a12 * a20 + a02 * a10 * a21 - a02 * a11 * a20 - a01 * a10 * a22 -
                       a00 * a12 * a21;
    if (det == 0.0)
        throwTelmoraException();
    // The entries below are the cofactors already transposed, each multiplied by 1/det.
    const double r = 1.0 / det;
    return CMatrix(3, 3,
                   (a11 * a22 - a12 * a21) * r, (a02 * a21 - a01 * a22) * r, (a01 * a12 - a02 * a11) * r,
                   (a12 * a20 - a10 * a22) * r, (a00 * a22 - a02 * a20) * r, (a02 * a10 - a00 * a12) * r,
                   (a10 * a21 - a11 * a20) * r, (a01 * a20 - a00 * a21) * r, (a00 * a11 - a01 * a10) * r);
}

CMatrix solveCameraWhitePoint(const cameraColorInputs_s& in, CWhitePoint* white)
{
    const uint32_t c = in.channelCount;
    // Surplus neutral values are accepted and ignored; only the first c are read.
    if ((c != 3 && c != 4) || c > in.asShotNeutral.size())
        throwTelmoraException();
    std::vector<float> n(c);
    for (uint32_t j = 0; j < c; ++j) {
        n[j] = float(in.asShotNeutral[j]);
        // The camera's response to white is 1/N: a multiplier must be a positive number.
        if (!isPositive(n[j]))
            throwTelmoraException();
    }
    CMatrix m1 = in.m1, m2 = in.m2;
    if (m1.rows() != c || m1.cols() != 3 || m2.rows() != c || m2.cols() != 3)
        throwTelmoraException();
    m1.roundToFloat();
    m2.roundToFloat();

    double w1 = 0.0, w2 = 0.0;
    // Each pass estimates the white once under each matrix and moves both matrices to the blend
    // that their own weight asks for. Once w1 and w2 agree, both matrices describe the same
    // illuminant. The pass limit ends the loop for input that does not settle.
    for (int pass = 1;; ++pass) {
        w1 = blendWeight(m1, n);
        w2 = blendWeight(m2, n);
        // Both blends must be computed from the old m1 and m2 before either is replaced; otherwise
        // the second would mix in the result of the first.
        CMatrix next1 = m1 * (1.0 - w1) + m2 * w1;
        CMatrix next2 = m1 * (1.0 - w2) + m2 * w2;
        m1 = std::move(next1);
        m2 = std::move(next2);
        if (pass >= kLastPass || std::fabs(w1 - w2) <= kConvergence)
            break;
    }
    // The weights may still differ slightly, or more after the last pass, so their mean makes the
    // final blend.
    const double w = (w1 + w2) / 2.0;
    const CMatrix m = m1 * (1.0 - w) + m2 * w;
    const CMatrix cameraToXYZ = c == 3 ? invert3x3(m) : m.inverse();

    // The default white level 65535 gives s of about 2, which halves the matrix.
    const float s = float(in.whiteLevel * (1.0 / 32768.0));
    if (!isPositive(s))
        throwTelmoraException();
    float f[3][4] = {};
    for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t j = 0; j < c; ++j)
            f[i][j] = float(cameraToXYZ[i][j]) / s;
    // Method 0 is halved here and multiplied by 2.55 after the white is known, 1.275 in all. The
    // common factor cancels out of the chromaticity.
    if (in.methodVersion == 0)
        for (auto& row : f)
            for (float& v : row)
                v *= 0.5f;

    // The white sums every channel's column over its neutral, the fourth included.
    float xyz[3];
    for (uint32_t i = 0; i < 3; ++i) {
        float sum = 0.0f;
        for (uint32_t j = 0; j < c; ++j)
            sum += f[i][j] / n[j];
        xyz[i] = sum;
    }
    const float total = xyz[0] + xyz[1] + xyz[2];
    // A positive Y also ensures the positive y that bradfordToOutputSpace demands of the white.
    if (!isPositive(total) || !isPositive(xyz[1]))
        throwTelmoraException();
    if (white)
        *white = {double(xyz[0] / total), double(xyz[1] / total)};

    if (in.methodVersion == 0)
        for (auto& row : f)
            for (uint32_t j = 0; j < c; ++j)
                row[j] = float(double(row[j]) * 2.55);
    // Makes the matrix accept channels already multiplied by the neutral, so that equal channels
    // map to the white. It must follow the sum above, which divides by n itself and would
    // otherwise do so twice.
    if (in.premulIsAnalogBalance)
        for (auto& row : f)
            for (uint32_t j = 0; j < c; ++j)
                row[j] /= n[j];

    CMatrix result(3, c);
    for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t j = 0; j < c; ++j)
            result[i][j] = double(f[i][j]);
    return result;
}

CMatrix bradfordToOutputSpace(bool laterMethod, const CMatrix& correction, CWhitePoint white,
                              const CMatrix& cameraToXYZ)
{
    // Together with the factor inside solveCameraWhitePoint both methods reach the same total:
    // 1.275 * 2.0 = 2.55 for method 0 and 1 * 2.55 for the later one.
    const CMatrix scale = CMatrix::identity(3) * (laterMethod ? 2.55 : 2.0);
    const float x = float(white.x), y = float(white.y);
    if (!isPositive(y) || !std::isfinite(x))
        throwTelmoraException();
    const CMatrix source = CMatrix::columnVector({double(x / y), 1.0, (1.0 - double(x) - double(y)) / double(y)});
    const CMatrix destination = CMatrix::columnVector({0.9642, 1.0, 0.8249});
    const CMatrix rhoS = bradford() * source;
    const CMatrix rhoD = bradford() * destination;
    std::vector<double> d(3);
    for (uint32_t i = 0; i < 3; ++i) {
        d[i] = rhoD[i][0] / rhoS[i][0];
        if (!std::isfinite(d[i]))
            throwTelmoraException();
    }
    const CMatrix adapt = bradfordInverse() * (CMatrix::diagonal(d) * bradford());
    CMatrix corr = correction;
    corr.roundToFloat();
    // Read from right to left: scale, adapt the white to D50, convert to RGB, correct.
    const CMatrix r = corr * (xyzToOutputRGB() * (adapt * scale));

    if (cameraToXYZ.rows() != 3)
        throwTelmoraException();
    CMatrix result(3, cameraToXYZ.cols());
    for (uint32_t i = 0; i < 3; ++i) {
        for (uint32_t j = 0; j < cameraToXYZ.cols(); ++j) {
            double sum = 0.0;
            for (uint32_t k = 0; k < 3; ++k)
                sum += r[i][k] * double(float(cameraToXYZ[k][j]));
            result[i][j] = double(float(sum));
        }
    }
    return result;
}

std::vector<double> outputChannelMultipliers(const cameraColorInputs_s& in)
{
    const std::vector<double> unit = {1.0, 1.0, 1.0};
    // Method 1 with four channels returns before solving, so its inputs are not checked here.
    // Other nonzero method numbers reach the second test below only after the solver has accepted
    // the inputs.
    if (in.channelCount != 3 && in.methodVersion == 1)
        return unit;
    CWhitePoint white{0.0, 0.0};
    const CMatrix m = solveCameraWhitePoint(in, &white);
    CMatrix b = bradfordToOutputSpace(in.methodVersion != 0, in.mc, white, m);
    if (in.channelCount != 3 && in.methodVersion != 0)
        return unit;
    // Drops the fourth camera column, leaving a square matrix that can be inverted.
    if (b.cols() == 4)
        b = b * CMatrix(4, 3, 1.0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0);
    const CMatrix t = invert3x3(b);
    std::vector<double> multipliers(3);
    for (uint32_t i = 0; i < 3; ++i) {
        // A row of the inverse summed is that channel's response to output RGB (1, 1, 1). The
        // multiplier brings it to 0.25: a response of 0.5 gives 0.5, one of 0.125 gives 2.
        const double response = t[i][0] + t[i][1] + t[i][2];
        multipliers[i] = double(float(0.25 / response));
    }
    return multipliers;
}

CMatrix outputSpaceMatrixForExposure(const cameraColorInputs_s& in, uint32_t level,
                                     const std::vector<double>& multipliers)
{
    CWhitePoint white{0.0, 0.0};
    const CMatrix m = solveCameraWhitePoint(in, &white);
    CMatrix result = level == 0 ? bradfordToOutputSpace(in.methodVersion != 0, in.mc, white, m) : m;
    // Dividing the columns compensates for channels multiplied beforehand. With three multipliers
    // and four channels the last column stays as it is.
    for (uint32_t row = 0; row < 3 && row < result.rows(); ++row)
        for (uint32_t j = 0; j < result.cols() && j < multipliers.size(); ++j)
            result[row][j] = result[row][j] / multipliers[j];
    return result;
}
