#include "filters/noise/V8GenericTuning.h"

#include <string>
#include <vector>

#include "platform/basekit/Values.h"

namespace {

// Factors of the thresholds over the noise variance of the compared quantity (set by measurement on a
// flat field at 0.18 and a step edge, ISO 800):
// - luminance masks: the squared gradient magnitude of noise stays below 0.625 of the threshold;
constexpr double kV8TuningLuminance = 12.0;
// - curvature: the directional sum of noise stays below the threshold;
constexpr double kV8TuningCurvature = 400.0;
// - chroma: a neighbour that differs by noise alone is admitted (squared RGB distance of noise is 1.5
//   variances after the 2x2 extraction mean).
constexpr double kV8TuningChroma = 3.0;
// Luminance weights square-sum to about one half: the variance of Y relative to one channel's.
constexpr double kLumaVariance = 0.5;
// Variance left by each chroma pass for the next (about one eighth: the mean of the admitted
// neighbours and the centre).
constexpr double kChromaPassRatio = 0.125;

constexpr int kISOs[] = {100, 200, 400, 800, 1600, 3200, 6400, 12800};

// The 1D weights of level `level` over full-resolution pixels (index 0 at the level's pixel 0, step
// 2^level between outputs).
std::vector<double> levelWeights(int level) {
    std::vector<double> w = {1.0};
    const double b[5] = {1 / 16.0, 4 / 16.0, 6 / 16.0, 4 / 16.0, 1 / 16.0};
    int step = 1;
    for (int l = 0; l < level; ++l) {
        // Output m of the new level = sum_k b[k] * (previous level at 2m + k - 2).
        std::vector<double> n(w.size() + 4 * static_cast<size_t>(step), 0.0);
        for (int k = 0; k < 5; ++k)
            for (size_t i = 0; i < w.size(); ++i) n[i + static_cast<size_t>(k * step)] += b[k] * w[i];
        w = n;
        step *= 2;
    }
    return w;
}

bk::Ref<bk::Array> numbers(const std::vector<double>& v) {
    std::vector<bk::Ref<bk::Object>> o;
    for (double x : v) o.push_back(bk::Number::create(static_cast<float>(x)));
    return bk::Array::create(o);
}

}  // namespace

double V8NoiseModel_s::variance(int iso, double y) const {
    const double s = iso / 100.0;
    const double read = read100 * s;
    return read * read + gain100 * s * y;
}

double v8LevelVarianceRatio(int level) {
    double sum = 0;
    for (double x : levelWeights(level)) sum += x * x;
    return sum * sum;  // separable
}

V8Tuning_s v8GenericTuning(const V8NoiseModel_s& model) {
    std::vector<std::pair<std::string, bk::Ref<bk::Object>>> entries;
    std::vector<double> isos;
    for (int iso : kISOs) isos.push_back(iso);
    std::vector<bk::Ref<bk::Object>> isoNumbers;
    for (int iso : kISOs) isoNumbers.push_back(bk::Number::create(static_cast<int32_t>(iso)));
    entries.emplace_back("ISOList", bk::Array::create(isoNumbers));

    // A model key pair (mean part, standard-deviation part) for a threshold factor x variance(Y).
    auto addModel = [&](const std::string& mean, const std::string& sd, double factor) {
        for (int letter = 0; letter < 3; ++letter) {
            std::vector<double> v;
            for (int iso : kISOs) {
                const double read2 = model.variance(iso, 0), gain = model.variance(iso, 1) - read2;
                v.push_back(0.5 * factor * (letter == 0 ? read2 : letter == 1 ? gain : 0.0));
            }
            const char* x = letter == 0 ? "a" : letter == 1 ? "b" : "c";
            entries.emplace_back(mean + x, numbers(v));
            entries.emplace_back(sd + x, numbers(v));
        }
    };
    const char* levels[4] = {"F", "H", "Q", "E"};
    const char* names[4] = {"Full", "Half", "Quarter", "Eighth"};
    double chroma = 1.5;
    for (int p = 0; p < 4; ++p) {
        const double rho = kLumaVariance * v8LevelVarianceRatio(p);
        addModel(std::string(levels[p]) + "YM", std::string(levels[p]) + "YSD", kV8TuningLuminance * rho);
        addModel(std::string(names[p]) + "CM", std::string(names[p]) + "CSD", kV8TuningCurvature * rho);
        // Chroma: base coefficients at amount 0.5 (twice the amount is the multiplier), trim slopes half.
        addModel(std::string(levels[p]) + "CNR", std::string(levels[p]) + "CND", kV8TuningChroma * chroma);
        chroma *= kChromaPassRatio;
    }
    std::vector<const bk::Object*> keys, values;
    std::vector<bk::Ref<bk::Object>> keyObjects;
    for (auto& [k, v] : entries) {
        keyObjects.push_back(bk::String::create(k));
        keys.push_back(keyObjects.back().get());
        values.push_back(v.get());
    }
    V8Tuning_s t;
    t.isoDictionary = bk::Dictionary::create(keys.data(), values.data(), keys.size());
    auto pair = [](double a, double b) { return numbers({a, b}); };
    auto p1 = pair(1, 1), p2 = pair(1, 1), p3 = pair(1, 1), p4 = pair(0.02, 0.02), p5 = pair(20, 20), p6 = pair(0, 0);
    t.trimParameters = bk::Dictionary::create({{"noise", p1.get()},
                                               {"smoothing", p2.get()},
                                               {"contrast", p3.get()},
                                               {"outmaskDetailAmount", p4.get()},
                                               {"outmaskDetailAttenuation", p5.get()},
                                               {"color", p6.get()}});
    auto on = bk::Boolean::trueValue(), off = bk::Boolean::falseValue();
    auto n = [](double v) { return bk::Number::create(v); };
    auto lum = n(0.002), sparkle = n(4), sat = n(0.25), pop = n(1.5), contrast = n(0.2), red = n(1.5), blue = n(1.2);
    auto count = bk::Number::create(static_cast<int32_t>(3));
    t.despeckleParameters = bk::Dictionary::create({{"enabled", on},
                                                    {"SCSEnabled", off},
                                                    {"SCSLuminanceThreshold", lum.get()},
                                                    {"SCSSparkleThreshold", sparkle.get()},
                                                    {"NCSEnabled", on},
                                                    {"NCSSaturationThreshold", sat.get()},
                                                    {"NCSRedBluePop", pop.get()},
                                                    {"NCSContrastThreshold", contrast.get()},
                                                    {"NCSCountThreshold", count.get()},
                                                    {"BCSEnabled", off},
                                                    {"BCSRedPop", red.get()},
                                                    {"BCSBlueness", blue.get()},
                                                    {"BCSContrastThreshold", contrast.get()}});
    t.lowCurvatureThreshold = numbers({0, 0, 0, 0});
    return t;
}
