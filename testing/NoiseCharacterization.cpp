#include "testing/NoiseCharacterization.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace telmora::testing {

namespace {

constexpr uint32_t kBlock = 16;        // block side in samples of one phase
constexpr uint32_t kBins = 64;         // signal levels over the range above black
constexpr size_t kMinimumBlocks = 16;  // blocks a level needs

struct blockStat_s {
    double mean, variance;
};

struct level_s {
    double signal, variance, weight;
};

// Mean of the lowest quarter of sample variances over d degrees of freedom, as a fraction of the true
// variance: the normal approximation of the chi-square spread.
double lowestQuarterBias(double dof) { return 1.0 - 1.2711 * std::sqrt(2.0 / dof); }

// Weighted least squares of var over x with `terms` powers (2: v0 + g x; 3: + k x^2).
bool fit(const std::vector<level_s>& levels, int terms, double out[3]) {
    double m[3][4] = {};
    for (const level_s& l : levels) {
        const double p[3] = {1.0, l.signal, l.signal * l.signal};
        for (int i = 0; i < terms; ++i) {
            for (int j = 0; j < terms; ++j) m[i][j] += l.weight * p[i] * p[j];
            m[i][3] += l.weight * p[i] * l.variance;
        }
    }
    for (int c = 0; c < terms; ++c) {
        int pivot = c;
        for (int r = c + 1; r < terms; ++r)
            if (std::fabs(m[r][c]) > std::fabs(m[pivot][c])) pivot = r;
        if (!(std::fabs(m[pivot][c]) > 0.0)) return false;
        for (int k = 0; k < 4; ++k) std::swap(m[c][k], m[pivot][k]);
        for (int r = 0; r < terms; ++r) {
            if (r == c) continue;
            const double f = m[r][c] / m[c][c];
            for (int k = c; k < 4; ++k) m[r][k] -= f * m[c][k];
        }
    }
    for (int i = 0; i < 3; ++i) out[i] = i < terms ? m[i][3] / m[i][i] : 0.0;
    return std::isfinite(out[0]) && std::isfinite(out[1]) && std::isfinite(out[2]);
}

}  // namespace

frameNoise_s characterizeNoise(const rawFrame_s& frame, std::vector<double> blacks, double white) {
    const uint64_t right = uint64_t(frame.left) + frame.activeWidth, bottom = uint64_t(frame.top) + frame.activeHeight;
    if (frame.samples.size() != uint64_t(frame.width) * frame.height || right > frame.width || bottom > frame.height ||
        frame.activeWidth < 2 * kBlock || frame.activeHeight < 2 * kBlock)
        throw std::invalid_argument("the active area does not fit the frame");
    if (!blacks.empty() && blacks.size() != 4) throw std::invalid_argument("four black levels, or none");
    auto at = [&](uint64_t x, uint64_t y) { return double(frame.samples[y * frame.width + x]); };

    frameNoise_s out;
    // The masked border, phases counted on from the active area's corner.
    const uint64_t maskedRight = uint64_t(frame.maskedLeft) + frame.maskedWidth;
    const uint64_t maskedBottom = uint64_t(frame.maskedTop) + frame.maskedHeight;
    if (maskedRight > frame.width || maskedBottom > frame.height) throw std::invalid_argument("the masked border does not fit the frame");
    double sum[4] = {}, squares[4] = {};
    uint64_t count[4] = {};
    for (uint64_t y = frame.maskedTop; y < maskedBottom; ++y)
        for (uint64_t x = frame.maskedLeft; x < maskedRight; ++x) {
            const size_t p = size_t(((y ^ frame.top) & 1) * 2 + ((x ^ frame.left) & 1));
            const double v = at(x, y);
            sum[p] += v;
            squares[p] += v * v;
            ++count[p];
        }
    double allSum = 0, allSquares = 0;
    for (size_t p = 0; p < 4; ++p) {
        allSum += sum[p];
        allSquares += squares[p];
        out.maskedSamples += count[p];
        if (count[p] < 2) continue;
        const double mean = sum[p] / double(count[p]);
        out.phases[p].maskedMean = mean;
        out.phases[p].maskedSigma = std::sqrt(std::max(0.0, squares[p] / double(count[p]) - mean * mean));
    }
    out.hasMaskedBorder = count[0] >= 2 && count[1] >= 2 && count[2] >= 2 && count[3] >= 2;
    if (out.maskedSamples > 1) {
        const double n = double(out.maskedSamples);
        out.maskedMean = allSum / n;
        out.maskedSigma = std::sqrt(std::max(0.0, allSquares / n - out.maskedMean * out.maskedMean));
    }
    if (blacks.empty()) {
        if (!out.hasMaskedBorder) throw std::invalid_argument("no black levels and no masked border");
        for (size_t p = 0; p < 4; ++p) blacks.push_back(out.phases[p].maskedMean);
    }

    // Blocks of each phase: the mean, and half the variance of horizontal neighbour differences (which a
    // gentle gradient leaves alone).
    const uint32_t planeWidth = frame.activeWidth / 2, planeHeight = frame.activeHeight / 2;
    // Neighbour differences share samples (correlation -1/2), which widens the spread of their variance by 3/2.
    const double dof = double(kBlock * (kBlock - 1) - 1) / 1.5;
    for (size_t p = 0; p < 4; ++p) {
        phaseNoise_s& phase = out.phases[p];
        phase.black = blacks[p];
        const double range = white - phase.black;
        if (!(range > 0.0)) throw std::invalid_argument("the white level is not above black");
        const uint64_t px = frame.left + (p & 1), py = frame.top + (p >> 1);
        std::vector<std::vector<blockStat_s>> bins(kBins);
        for (uint32_t by = 0; by + kBlock <= planeHeight; by += kBlock)
            for (uint32_t bx = 0; bx + kBlock <= planeWidth; bx += kBlock) {
                double s = 0, ds = 0, dss = 0;
                bool clipped = false;
                for (uint32_t j = 0; j < kBlock; ++j) {
                    const uint64_t y = py + 2 * uint64_t(by + j);
                    double previous = 0;
                    for (uint32_t i = 0; i < kBlock; ++i) {
                        const double v = at(px + 2 * uint64_t(bx + i), y);
                        if (v >= white || v <= 0.0) clipped = true;
                        s += v;
                        if (i > 0) {
                            const double d = v - previous;
                            ds += d;
                            dss += d * d;
                        }
                        previous = v;
                    }
                }
                if (clipped) continue;
                const double n = double(kBlock * (kBlock - 1));
                const double variance = (dss - ds * ds / n) / (n - 1) / 2.0;
                const double signal = s / double(kBlock * kBlock) - phase.black;
                if (!(signal >= 0.0)) continue;
                const size_t bin = std::min<size_t>(kBins - 1, size_t(signal / range * kBins));
                bins[bin].push_back({signal, variance});
            }
        std::vector<level_s> levels;
        for (std::vector<blockStat_s>& bin : bins) {
            if (bin.size() < kMinimumBlocks) continue;
            std::sort(bin.begin(), bin.end(), [](const blockStat_s& a, const blockStat_s& b) { return a.variance < b.variance; });
            const size_t quarter = bin.size() / 4;
            double signal = 0, variance = 0;
            for (size_t i = 0; i < quarter; ++i) {
                signal += bin[i].mean;
                variance += bin[i].variance;
            }
            variance = variance / double(quarter) / lowestQuarterBias(dof);
            if (!(variance > 0.0)) continue;
            levels.push_back({signal / double(quarter), variance, double(quarter) / (variance * variance)});
        }
        if (levels.size() < 2) throw std::invalid_argument("too few flat areas to fit the signal noise");
        // The quadratic term stays where it adds a tenth or more to the slope at the highest level.
        double c[3] = {};
        double highest = 0;
        for (const level_s& l : levels) highest = std::max(highest, l.signal);
        if (levels.size() < 3 || !fit(levels, 3, c) || c[2] < 0.0 || c[2] * highest < 0.1 * c[1])
            if (!fit(levels, 2, c)) throw std::invalid_argument("the signal noise cannot be fitted");
        phase.intercept = c[0];
        phase.gain = c[1];
        phase.quadratic = c[2];
        for (const level_s& l : levels) phase.levels.push_back({l.signal, l.variance});
    }
    return out;
}

}  // namespace telmora::testing
