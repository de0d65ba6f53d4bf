/*
 * Converts white points between chromaticity, XYZ and temperature with tint, and builds the matrix
 * that adapts one white to another. Both temperature functions work in CIE 1960 (u, v): they pick
 * two neighbouring rows of the isotemperature table, blend them with a weight f that belongs to
 * the lower row, and measure tint along the blended line direction. The adaptation first turns
 * both whites into XYZ with Y = 1, then scales in the cone space of the Bradford matrix.
 */
#include "color/CWhitePoint.h"

#include <cmath>

namespace {

// Robertson's isotemperature lines: reciprocal temperature (mired), CIE 1960 (u, v) of the Planckian
// point and the slope of the line (Wyszecki & Stiles, table 1(3.11); row 19 keeps u = 0.24702).
struct IsoTemperature {
    double mired, u, v, t;
};

constexpr IsoTemperature kIsoTemperatures[31] = {
    {0, 0.18006, 0.26352, -0.24341},   {10, 0.18066, 0.26589, -0.25479},  {20, 0.18133, 0.26846, -0.26876},
    {30, 0.18208, 0.27119, -0.28539},  {40, 0.18293, 0.27407, -0.30470},  {50, 0.18388, 0.27709, -0.32675},
    {60, 0.18494, 0.28021, -0.35156},  {70, 0.18611, 0.28342, -0.37915},  {80, 0.18740, 0.28668, -0.40955},
    {90, 0.18880, 0.28997, -0.44278},  {100, 0.19032, 0.29326, -0.47888}, {125, 0.19462, 0.30141, -0.58204},
    {150, 0.19962, 0.30921, -0.70471}, {175, 0.20525, 0.31647, -0.84901}, {200, 0.21142, 0.32312, -1.0182},
    {225, 0.21807, 0.32909, -1.2168},  {250, 0.22511, 0.33439, -1.4512},  {275, 0.23247, 0.33904, -1.7298},
    {300, 0.24010, 0.34308, -2.0637},  {325, 0.24702, 0.34655, -2.4681},  {350, 0.25591, 0.34951, -2.9641},
    {375, 0.26400, 0.35200, -3.5814},  {400, 0.27218, 0.35407, -4.3633},  {425, 0.28039, 0.35577, -5.3762},
    {450, 0.28863, 0.35714, -6.7262},  {475, 0.29685, 0.35823, -8.5955},  {500, 0.30505, 0.35907, -11.324},
    {525, 0.31320, 0.35968, -15.628},  {550, 0.32129, 0.36011, -23.325},  {575, 0.32931, 0.36038, -40.770},
    {600, 0.33724, 0.36051, -116.45},
};
constexpr int kLastIsoRow = 30;
// Tint counts 1/3000 steps of (u, v) distance with the sign reversed: a white 0.01 along the line
// towards larger u has tint -30. The reverse function divides by the same 3000, so the two must
// change together.
constexpr double kTintScale = -3000.0;

const CMatrix& bradfordConeMatrix()
{
    static const CMatrix mb(3, 3,
        0.8951, 0.2664, -0.1614,
        -0.7502, 1.7135, 0.0367,
        0.0389, -0.0685, 1.0296);
    return mb;
}

double clampCoordinate(double c)
{
    // NaN compares false with everything, so it needs its own test; it lands on the lower bound.
    if (std::isnan(c) || c < 0.01)
        return 0.01;
    return c > 0.99 ? 0.99 : c;
}

} // namespace

CWhitePoint whitePointD50() { return {0.3457, 0.3585}; }
CWhitePoint whitePointD55() { return {0.3324, 0.3474}; }
CWhitePoint whitePointD65() { return {0.312727, 0.329023}; }
CWhitePoint whitePointA() { return {0.447573, 0.40744}; }

CWhitePoint whitePointFromXYZ(const std::vector<double>& xyz)
{
    if (xyz.size() != 3)
        return whitePointD50();
    const double s = (xyz[1] + xyz[0]) + xyz[2];
    // The negated form also sends a NaN sum to D50.
    if (!(s > 0.0))
        return whitePointD50();
    return {xyz[0] / s, xyz[1] / s};
}

std::vector<double> whitePointVector(CWhitePoint wp)
{
    return {wp.x, wp.y};
}

std::vector<double> xyzFromWhitePoint(CWhitePoint wp)
{
    double x = clampCoordinate(wp.x);
    double y = clampCoordinate(wp.y);
    // Each coordinate may be in range while the sum is not. For (0.9, 0.6), f = 0.66 gives (0.594,
    // 0.396), which leaves 0.01 for z, so Z stays positive.
    if (x + y > 0.99) {
        const double f = 0.99 / (x + y);
        x *= f;
        y *= f;
    }
    return {x / y, 1.0, (1.0 - x - y) / y};
}

void temperatureAndTintFromWhitePoint(CWhitePoint wp, double& temperature, double& tint)
{
    // The usual 4x / (-2x + 12y + 3) and 6y / (-2x + 12y + 3), with both parts of the fractions
    // halved.
    const double denom = (1.5 - wp.x) + 6.0 * wp.y;
    const double u = 2.0 * wp.x / denom;
    const double v = 3.0 * wp.y / denom;

    double prevD = 0.0, prevDu = 0.0, prevDv = 0.0;
    double d = 0.0, du = 0.0, dv = 0.0;
    int i = 1;
    // d is the signed distance of the point from the row's line, and (du, dv) the unit vector
    // along that line. The walk ends at the first row where d is no longer positive, so the point
    // lies between that row and the one before. Starting at 1 guarantees that row i - 1 exists.
    for (;; ++i) {
        const IsoTemperature& row = kIsoTemperatures[i];
        const double len = std::sqrt(1.0 + row.t * row.t);
        du = 1.0 / len;
        dv = row.t / len;
        d = (v - row.v) * du - (u - row.u) * dv;
        if (i == kLastIsoRow || d <= 0.0)
            break;
        prevD = d;
        prevDu = du;
        prevDv = dv;
    }

    const double dPlus = -std::fmin(d, 0.0);
    // At row 1 there is no earlier distance, so row 1 counts alone and the temperature tops out at
    // 1e6 / 10 = 100000 K. Past the last line dPlus is 0, which gives row 30 alone, about 1667 K.
    const double f = i == 1 ? 0.0 : dPlus / (prevD + dPlus);
    const IsoTemperature& lo = kIsoTemperatures[i - 1];
    const IsoTemperature& hi = kIsoTemperatures[i];
    temperature = 1.0e6 / (lo.mired * f + hi.mired * (1.0 - f));

    const double offU = u - (lo.u * f + hi.u * (1.0 - f));
    const double offV = v - (lo.v * f + hi.v * (1.0 - f));
    double dirU = du * (1.0 - f) + prevDu * f;
    double dirV = dv * (1.0 - f) + prevDv * f;
    // A blend of two unit vectors is shorter than 1 and would shrink the tint without this.
    const double dirLen = std::sqrt(dirU * dirU + dirV * dirV);
    dirU /= dirLen;
    dirV /= dirLen;
    tint = (offU * dirU + offV * dirV) * kTintScale;
}

CWhitePoint whitePointFromTemperatureAndTint(double temperature, double tint)
{
    if (!std::isfinite(temperature) || !(temperature > 0.0) || !std::isfinite(tint))
        return whitePointD50();
    const double r = 1.0e6 / temperature;
    const double offset = tint * (-1.0 / 3000.0);

    // For 6500 K, r is about 153.8; the walk stops at the row of 175 mired, and f = (175 - 153.8)
    // / 25, about 0.85, goes to the row of 150. Below about 1667 K the last pair is kept and f
    // turns negative, which extrapolates.
    int i = 1;
    while (i < kLastIsoRow && !(kIsoTemperatures[i].mired > r))
        ++i;
    const IsoTemperature& lo = kIsoTemperatures[i - 1];
    const IsoTemperature& hi = kIsoTemperatures[i];
    const double f = (hi.mired - r) / (hi.mired - lo.mired);

    double u = lo.u * f + hi.u * (1.0 - f);
    double v = lo.v * f + hi.v * (1.0 - f);

    const double loLen = std::sqrt(1.0 + lo.t * lo.t);
    const double hiLen = std::sqrt(1.0 + hi.t * hi.t);
    double dirU = (1.0 / loLen) * f + (1.0 / hiLen) * (1.0 - f);
    double dirV = (lo.t / loLen) * f + (hi.t / hiLen) * (1.0 - f);
    const double dirLen = std::sqrt(dirU * dirU + dirV * dirV);
    dirU /= dirLen;
    dirV /= dirLen;

    u += dirU * offset;
    v += dirV * offset;
    const double denom = (v * -4.0 + u) + 2.0;
    return {1.5 * u / denom, v / denom};
}

CMatrix bradfordAdaptation(CWhitePoint from, CWhitePoint to)
{
    const CMatrix& mb = bradfordConeMatrix();
    const CMatrix rho1 = mb * CMatrix::columnVector(xyzFromWhitePoint(from));
    const CMatrix rho2 = mb * CMatrix::columnVector(xyzFromWhitePoint(to));
    CMatrix a(3, 3);
    for (uint32_t i = 0; i < 3; ++i) {
        double ratio = rho2[i][0] / rho1[i][0];
        // Bounds each cone gain to 0.1 to 10, with NaN taken as 0.1, so extreme whites cannot blow
        // up the matrix.
        if (std::isnan(ratio) || ratio < 0.1)
            ratio = 0.1;
        else if (ratio > 10.0)
            ratio = 10.0;
        a[i][i] = ratio;
    }
    // Applied to a column vector from right to left: into cone space, scale, and back to XYZ.
    return (mb.inverse() * a) * mb;
}

bool isValidWhitePoint(CWhitePoint wp)
{
    return wp.x > 0.0 && wp.y > 0.0 && wp.x + wp.y < 1.0;
}
