// The gains: black-subtracted raw values to the 16-bit linear scale with the white balance. The camera's
// channel gains (cameraToRGBMatrix) are divided by the smallest of them, so the least amplified channel
// keeps unit gain, and all three are multiplied by 65535 / signalRange: a neutral at the as-shot balance
// leaves every channel at the same level, and that channel's clip level reaches full scale. The output
// matrix is the processing colour matrix (black-subtracted raw to output) with each column divided by its
// channel's gain, so it applies to those linear values; each row's diagonal entry is then set so that
// the row's 12-bit coefficients sum to the 12-bit value of the row's sum, which keeps a neutral grey.

#include <algorithm>
#include <cmath>

#include "core/CTelmoraException.h"
#include "rawimage/CRawImage.h"
#include "rawimage/EngineRecordFields.h"

namespace {

// The engine's coefficient of a matrix entry: 12 fraction bits, round(v x 65535) >> 4.
int64_t fixedCoefficient(double v) { return int64_t(std::llround(v * 65535.0)) >> 4; }

// Sets the diagonal entry so that the row's coefficients, as the engine converts them, sum to the
// conversion of the row's sum: a neutral keeps equal channels through the output matrix.
void keepRowSum(float row[3], uint32_t diagonal, double sum) {
    int64_t others = 0;
    for (uint32_t j = 0; j < 3; ++j)
        if (j != diagonal) others += fixedCoefficient(row[j]);
    const int64_t target = fixedCoefficient(sum) - others;
    // The middle of the coefficient's interval, safe from the rounding of the narrowing.
    row[diagonal] = float(double(16 * target + 8) / 65535.0);
}

}  // namespace

void fillEngineRecordColour(CRawImage& raw, uint32_t level, float factors[3], float* rows[3]) {
    const std::vector<double> gains = raw.cameraToRGBMatrix();
    if (gains.size() < 3) throwTelmoraException();
    const double smallest = std::min({gains[0], gains[1], gains[2]});
    const double range = raw.signalRange();
    if (!(smallest > 0.0) || !(range > 0.0)) throwTelmoraException();
    for (size_t i = 0; i < 3; ++i) factors[i] = float(gains[i] / smallest * 65535.0 / range);
    const CMatrix m = raw.processingColorMatrix(level);
    if (m.rows() < 3 || m.cols() < 3) throwTelmoraException();
    for (uint32_t i = 0; i < 3; ++i) {
        double sum = 0;
        for (uint32_t j = 0; j < 3; ++j) {
            rows[i][j] = float(m[i][j] / double(factors[j]));
            sum += double(rows[i][j]);
        }
        keepRowSum(rows[i], i, sum);
    }
}
