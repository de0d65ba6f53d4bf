/*
 * Turns the inputs of the noise-reduction filter and its ISO, trim and despeckle dictionaries into
 * plain numbers for the luminance and chroma stages. fromFilter reads the inputs into one struct,
 * and v8LookUpISO then checks the ISO dictionary and finds the shot's place between two list
 * entries. v8LuminanceParameters and v8ChromaParameters take both results and read each model
 * array at that place through v8ModelValue, so the look-up has to come first and succeed. Missing
 * or unusable numbers mostly become 0 as they are read, which keeps the later arithmetic short.
 * The only shared data are constant tables.
 */
#include "filters/noise/V8Parameters.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/fluxel/FLFilter.h"
#include "platform/fluxel/FLVector.h"

namespace {

float finiteOrZero(double v) {
    // The test follows the narrowing, so a double too large for a float also reads as 0 and not as
    // infinity.
    const float f = static_cast<float>(v);
    return std::isfinite(f) ? f : 0.0f;
}

// min(1, q) where a NaN quotient gives 1.
float minOne(float q) { return q < 1.0f ? q : 1.0f; }

// NaN fails the first comparison and gives 0.
float clampUnit(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

// A number of an array as a float: 0 for anything but a finite number.
float numberAt(const bk::Array* a, size_t i) {
    if (!a || i >= a->count()) return 0.0f;
    const bk::Number* n = a->atAs<bk::Number>(i);
    return n ? finiteOrZero(n->doubleValue()) : 0.0f;
}

// Both prefix tables run in the order of V8Level, finest first, because the level number indexes
// them directly.
constexpr const char* kLevelPrefix[4] = {"F", "H", "Q", "E"};
constexpr const char* kCurvaturePrefix[4] = {"Full", "Half", "Quarter", "Eighth"};
constexpr const char* kLetters[3] = {"a", "b", "c"};

// Joins the parts without a separator: "F", "YM" and "a" give "FYMa", while the curvature arrays
// use the long prefix, as in "FullCMa".
std::string key(const char* prefix, const char* part, const char* letter) {
    return std::string(prefix) + part + letter;
}

// Every model key of the dictionary: 48 luminance and curvature arrays, 24 chroma arrays.
template <typename F>
void forEachModelKey(F f) {
    // v8LookUpISO checks the length of just these keys, so an array newly read by the parameter
    // functions has to be listed here as well; otherwise a short one would quietly read as 0 at
    // high ISOs.
    for (int p = 0; p < 4; ++p)
        for (const char* x : kLetters) {
            f(key(kLevelPrefix[p], "YM", x));
            f(key(kLevelPrefix[p], "YSD", x));
            f(key(kCurvaturePrefix[p], "CM", x));
            f(key(kCurvaturePrefix[p], "CSD", x));
            f(key(kLevelPrefix[p], "CNR", x));
            f(key(kLevelPrefix[p], "CND", x));
        }
}

bool flag(const bk::Dictionary* d, const char* name) {
    const bk::Object* v = d ? d->get(name) : nullptr;
    if (const bk::Boolean* b = bk::as<bk::Boolean>(v)) return b->value();
    if (const bk::Number* n = bk::as<bk::Number>(v)) return n->doubleValue() != 0;  // NaN counts as on
    return false;
}

float number(const bk::Dictionary* d, const char* name) {
    const bk::Number* n = d ? d->getNumber(name) : nullptr;
    return n ? finiteOrZero(n->doubleValue()) : 0.0f;
}

// exp(w0 ln a + w1 ln b) in double precision, stored as a float; 0 when either is 0.
float geometric(float a, float b, float w0, float w1) {
    // The logarithm needs positive arguments; the negated comparisons send NaN to 0 too.
    if (!(a > 0.0f) || !(b > 0.0f)) return 0.0f;
    return static_cast<float>(std::exp(static_cast<double>(w0) * std::log(static_cast<double>(a)) +
                                       static_cast<double>(w1) * std::log(static_cast<double>(b))));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Inputs

V8NoiseInputs_s V8NoiseInputs_s::fromFilter(const FLFilter& f) {
    V8NoiseInputs_s in;
    in.image = bk::retained<bk::Object>(f.imageInput(kFLInputImageKey));
    auto num = [&f](const char* k) { return finiteOrZero(f.numberInput(k)); };
    in.lnrAmount = num("inputLNRAmount");
    in.cnrAmount = num("inputCNRAmount");
    in.sharpenAmount = num("inputSharpenAmount");
    in.sharpenThreshold = num("inputSharpenThreshold");
    in.contrastAmount = num("inputContrastAmount");
    in.detailAmount = num("inputDetailAmount");
    in.moireRadius = num("inputMoireRadius");
    in.moireAmount = num("inputMoireAmount");
    in.representativeNoise = num("inputRepresentativeNoise");
    // Kept unfiltered because scale() maps NaN to 0 and infinity to 1, whereas finiteOrZero would
    // turn infinity into 0.
    in.scaleFactor = static_cast<float>(f.numberInput("inputScaleFactor"));  // NaN handled by scale()
    in.baselineExposure = num("inputBaselineExposure");
    in.highFrequencyFactor = num("inputHighFrequencyFactor");
    // Truncated toward zero and saturating, NaN as 0 (numbers, booleans and numeric strings alike).
    auto integer = [&f](const char* k) {
        const double v = f.numberInput(k);
        if (!(v == v)) return int32_t{0};
        // The clamp precedes the cast because converting an out-of-range double to an integer is
        // undefined in C++.
        return static_cast<int32_t>(std::clamp(std::trunc(v), -2147483648.0, 2147483647.0));
    };
    in.iso = integer("inputISO");
    in.sensorPattern = integer("inputSensorPattern");
    in.showHF = f.numberInput("inputShowHF") != 0;
    if (const FLVector* v = f.vectorInput("inputNeutralFactors"))
        for (size_t i = 0; i < 3; ++i) {
            const float c = static_cast<float>(v->component(i));
            // A replacement of 1 leaves that channel unscaled and keeps the divisions for gr and
            // gb in v8ChromaParameters away from zero.
            in.neutralFactors[i] = (std::isfinite(c) && c > 0.0f) ? c : 1.0f;
        }
    if (const FLVector* v = f.vectorInput("inputLumFactors")) {
        std::array<float, 3> lf{};
        // All three components must be present and finite; a single bad one leaves lumFactors
        // empty instead of half filled.
        bool usable = v->count() >= 3;
        for (size_t i = 0; i < 3; ++i) {
            lf[i] = static_cast<float>(v->component(i));
            usable &= std::isfinite(lf[i]);
        }
        if (usable) in.lumFactors = lf;
    }
    // A value of another type casts to null, which v8LookUpISO then reports as a missing
    // dictionary.
    in.isoDictionary = bk::retained(bk::as<bk::Dictionary>(f.inputValue("inputISODictionary")));
    in.trimParameters = bk::retained(bk::as<bk::Dictionary>(f.inputValue("inputTrimParameters")));
    in.despeckleParameters = bk::retained(bk::as<bk::Dictionary>(f.inputValue("inputDespeckleParameters")));
    in.lowCurvatureThreshold = bk::retained(bk::as<bk::Array>(f.inputValue("inputLowCurvatureThreshold")));
    return in;
}

float V8NoiseInputs_s::scale() const {
    // Written so that NaN fails the first comparison and yields 0, like any negative factor.
    return scaleFactor > 0.0f ? (scaleFactor < 1.0f ? scaleFactor : 1.0f) : 0.0f;
}

float V8NoiseInputs_s::adjustedRNAmount() const { return representativeNoise * scale(); }

// ---------------------------------------------------------------------------------------------------
// ISO look-up

float V8ISOIndex_s::blend(float a, float b) const {
    // A single entry is returned exactly, without passing through the interpolation.
    if (next == index) return a;
    return a + (b - a) * t;
}

// Checks run from the list to the model arrays and stop at the first problem, leaving place empty.
// Only a fully checked dictionary gets a place, so its indices are valid for the list and for each
// model array that exists.
V8ISOLookup_s v8LookUpISO(const bk::Dictionary* d, int32_t iso) {
    V8ISOLookup_s r;
    if (!d) {
        r.problem = "no ISO dictionary";
        return r;
    }
    const bk::Array* list = d->getArray("ISOList");
    if (!list || list->empty()) {
        r.problem = list ? "\"ISOList\" is empty" : "no \"ISOList\" array";
        return r;
    }
    std::vector<int32_t> values;
    for (size_t i = 0; i < list->count(); ++i) {
        const bk::Number* n = list->atAs<bk::Number>(i);
        // A missing or non-numeric entry becomes NaN, fails the range test below and returns, so n
        // is not null where its integer value is taken.
        const double v = n ? n->doubleValue() : std::numeric_limits<double>::quiet_NaN();
        if (!(v >= 1.0 && v <= static_cast<double>(std::numeric_limits<int32_t>::max()))) {
            r.problem = "\"ISOList\" holds an entry that is no positive 32-bit number";
            return r;
        }
        values.push_back(n->int32Value());
        // Equal neighbours are rejected as well, which guarantees a non-zero divisor for the
        // weight t further down.
        if (i > 0 && values[i] <= values[i - 1]) {
            r.problem = "\"ISOList\" is not ascending";
            return r;
        }
    }
    std::string shortKey;
    forEachModelKey([&](const std::string& k) {
        const bk::Array* a = d->getArray(k);
        // An absent array is accepted, since v8ModelValue reads it as 0; only the first short one
        // is remembered for the message.
        if (a && a->count() < values.size() && shortKey.empty()) shortKey = k;
    });
    if (!shortKey.empty()) {
        r.problem = "\"" + shortKey + "\" is shorter than \"ISOList\"";
        return r;
    }
    V8ISOIndex_s place;
    // Starts at the last entry, which stays in force when the ISO lies above the whole list.
    place.index = place.next = values.size() - 1;
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i] == iso) {
            place.index = place.next = i;
            break;
        }
        // The first larger entry closes the interval. With a list of 100, 200, 400 and ISO 300,
        // the loop stops at i = 2 and gives index 1, next 2, t = 100 / 200 = 0.5. An ISO below 100
        // takes entry 0 alone, so nothing is extrapolated.
        if (values[i] > iso) {
            if (i == 0) {
                place.index = place.next = 0;
            } else {
                place.index = i - 1;
                place.next = i;
                // Differences in 64 bits: extreme ISOs do not wrap.
                place.t = static_cast<float>(static_cast<int64_t>(iso) - values[i - 1]) /
                          static_cast<float>(static_cast<int64_t>(values[i]) - values[i - 1]);
            }
            break;
        }
    }
    r.place = place;
    return r;
}

float v8ModelValue(const bk::Dictionary* d, const char* k, const V8ISOIndex_s& place) {
    const bk::Array* a = d ? d->getArray(k) : nullptr;
    if (!a) return 0.0f;
    // Each of the two elements is cleaned before blending, so a bad neighbour counts as 0 and
    // pulls the result down instead of spoiling it with NaN.
    return place.blend(numberAt(a, place.index), numberAt(a, place.next));
}

// ---------------------------------------------------------------------------------------------------
// Trims and tables

std::array<float, 2> v8TrimPair(const bk::Dictionary* trims, const char* k) {
    const bk::Array* a = trims ? trims->getArray(k) : nullptr;
    std::array<float, 2> p{numberAt(a, 0), numberAt(a, 1)};
    for (float& v : p)
        if (!(v > 0.0f)) v = 0.0f;
    return p;
}

std::array<float, 4> v8GeometricLevels(const std::array<float, 2>& p) {
    // The ends are passed through and the middle levels sit at one and two thirds of the way in
    // logarithms: a pair of 8 and 1 gives about 8, 4, 2, 1.
    return {p[0], geometric(p[0], p[1], 0.666667f, 0.333333f), geometric(p[0], p[1], 0.333333f, 0.666667f), p[1]};
}

// Must stay strictly ascending, as v8NinePointLookup searches it in order and divides by the gaps.
// The two tables below pair with it element by element.
const std::array<float, 9> kV8NinePointAbscissae = {1.0619f, 1.1953f, 1.3487f, 1.4304f, 1.6138f,
                                                    1.8297f, 2.8337f, 3.9856f, 6.1675f};
const std::array<float, 9> kV8MaskCurvatureFactors = {7, 8, 10, 11, 11, 10, 7, 4, 3.5f};
const std::array<float, 9> kV8DirectionalSharpening = {0.381f, 0.368f, 0.355f, 0.355f, 0.278f,
                                                       0.163f, 0.24f,  0.3f,   0.333f};

// Interpolates linearly between abscissae and holds the end values outside them. For rn = 2.3317,
// halfway between 1.8297 and 2.8337, the mask curvature table gives (10 + 7) / 2 = 8.5.
float v8NinePointLookup(const std::array<float, 9>& v, float rn) {
    const auto& x = kV8NinePointAbscissae;
    if (!(rn >= x[0])) return v[0];  // NaN too
    for (size_t i = 1; i < x.size(); ++i)
        if (x[i] > rn) return v[i - 1] + (v[i] - v[i - 1]) * ((rn - x[i - 1]) / (x[i] - x[i - 1]));
    return v[8];
}

// ---------------------------------------------------------------------------------------------------
// Luminance

float V8LevelParameters_s::maskWeight() const {
    // The weight rises from 0 at b = 0.00003 to 1 at b = 0.00007, so b = 0.00005 lands midway
    // between blendLo and blendHi.
    const float w = clampUnit((yModel[1] - 0.00003f) / 0.00004f);
    return blendLo + (blendHi - blendLo) * w;
}

// A reduced render has already lost its finest levels, so each amount moves to a finer slot by
// log2 of the scale, with the fraction f blending neighbours. At scale 0.5, k = -1 and f = 0 turn
// (8, 4, 2, 1) into (4, 2, 0, 0). A scale of 1 changes nothing, and one of 0 or below, or NaN,
// clears all four.
std::array<float, 4> v8ShiftLevelAmounts(std::array<float, 4> v, float scale) {
    if (!(scale > 0.0f)) return {0, 0, 0, 0};
    const float l = std::log2(scale);
    const float kf = std::floor(l);
    const float f = l - kf;
    // Everything below -3 is treated alike, so limiting to -4 loses nothing.
    const int k = kf < -4.0f ? -4 : static_cast<int>(kf);
    float& vF = v[0];
    float& vH = v[1];
    float& vQ = v[2];
    float& vE = v[3];
    switch (k) {
        case 0:
            break;
        case -1:
            // The references write into v itself, so the assignments must run from fine to coarse:
            // each one reads the next coarser amount before it is overwritten.
            vF = vH + (vF - vH) * f;
            vH = vQ + (vH - vQ) * f;
            vQ = vQ * f;
            vE = 0;
            break;
        case -2:
            vF = vQ + (vH - vQ) * f;
            vH = vQ * f;
            vQ = 0;
            vE = 0;
            break;
        case -3:
            vF = vQ * f;
            vH = vQ = vE = 0;
            break;
        default:
            // Scales under 0.125 have no level left to carry detail.
            if (k < 0) v = {0, 0, 0, 0};
            break;
    }
    return v;
}

V8LuminanceParameters_s v8LuminanceParameters(const V8NoiseInputs_s& in, const V8ISOIndex_s& place) {
    V8LuminanceParameters_s p;
    const bk::Dictionary* iso = in.isoDictionary.get();
    const bk::Dictionary* trims = in.trimParameters.get();
    p.scale = in.scale();
    p.lnrAmount = in.lnrAmount;
    const float L = in.lnrAmount;

    const std::array<float, 4> noise = v8GeometricLevels(v8TrimPair(trims, "noise"));
    const std::array<float, 4> smoothing = v8GeometricLevels(v8TrimPair(trims, "smoothing"));
    const float scale2 = p.scale < 1.0f ? p.scale * p.scale : 1.0f;
    // The threshold input counts in powers of two: 1 doubles the luminance model of all levels and
    // -1 halves it. The clamp keeps the factor finite and above 0.
    const float threshold = std::exp2(std::clamp(in.sharpenThreshold, -32.0f, 32.0f));

    // Out-mask pairs: the amount reduced above L = 0.75.
    std::array<float, 2> om = v8TrimPair(trims, "outmaskDetailAmount");
    // The factor falls linearly from 1 at L = 0.75 through 0.5 at L = 0.875 to 0 at L = 1.
    const double g = L > 0.75f ? 1.0 + static_cast<double>((L - 0.75f) * -4.0f) : 1.0;
    om = {static_cast<float>(om[0] * g), static_cast<float>(om[1] * g)};
    const std::array<float, 4> omAmount = v8GeometricLevels(om);
    const std::array<float, 4> omAtten = v8GeometricLevels(v8TrimPair(trims, "outmaskDetailAttenuation"));

    for (int lv = 0; lv < 4; ++lv) {
        V8LevelParameters_s& P = p.level[lv];
        P.noise = noise[lv];
        P.smoothing = smoothing[lv];
        for (int x = 0; x < 3; ++x) {
            const float m = v8ModelValue(iso, key(kLevelPrefix[lv], "YM", kLetters[x]).c_str(), place);
            const float sd = v8ModelValue(iso, key(kLevelPrefix[lv], "YSD", kLetters[x]).c_str(), place);
            // The noise trim sets how much of the second array is added to the first. A scale of 0
            // zeroes the b coefficient, and directional() then turns false for the level.
            P.yModel[x] = (m + sd * P.noise) * scale2 * threshold;
            const float cm = v8ModelValue(iso, key(kCurvaturePrefix[lv], "CM", kLetters[x]).c_str(), place);
            const float csd = v8ModelValue(iso, key(kCurvaturePrefix[lv], "CSD", kLetters[x]).c_str(), place);
            // Unlike the luminance model, this one takes neither the render scale nor the sharpen
            // threshold.
            P.curvatureModel[x] = cm + csd * P.smoothing;
        }
        P.outmaskAmount = omAmount[lv];
        P.outmaskAttenuation = omAtten[lv];
    }

    // Detail amounts.
    std::array<float, 2> c = v8TrimPair(trims, "contrast");
    for (float& v : c)
        if (v == 0.0f) v = 0.01f;
    // The full level is driven by the sharpen amount, the three coarser ones by the contrast
    // amount. The shift follows, so at reduced scale the contrast amounts move into the full
    // level.
    std::array<float, 4> v = {in.sharpenAmount * p.scale, c[0] * in.contrastAmount,
                              geometric(c[0], c[1], 0.5f, 0.5f) * in.contrastAmount, c[1] * in.contrastAmount};
    v = v8ShiftLevelAmounts(v, p.scale);
    for (int lv = 0; lv < 4; ++lv) p.level[lv].detailAmount = v[lv];

    // Blend limits of the coarse levels.
    p.level[kV8Eighth].blendHi = minOne(L / 0.421875f);
    p.level[kV8Eighth].blendLo = L * 0.421875f;
    p.level[kV8Quarter].blendHi = minOne(L / 0.5625f);
    p.level[kV8Quarter].blendLo = L * 0.5625f;
    p.level[kV8Half].blendHi = minOne(L / 0.75f);
    p.level[kV8Half].blendLo = L * 0.75f;

    // Noise tables.
    p.rn = in.adjustedRNAmount();
    p.cfactor = v8NinePointLookup(kV8MaskCurvatureFactors, p.rn);
    p.sharpening = v8NinePointLookup(kV8DirectionalSharpening, p.rn);
    // The switch point equals the first abscissa of the nine-point tables.
    p.sk = p.rn < 1.0619f ? 0.3f : 1.0f;

    // Exposure constants; the exposure is held within 32 stops so that no constant becomes 0 or infinite.
    p.e = std::exp2(std::clamp(in.baselineExposure, -32.0f, 32.0f));
    p.k = 0.81f / p.e;
    p.shadowLo = 0.00175f / p.e;
    p.shadowHi = 0.014f / p.e;
    // shadowHi / shadowLo is 8 at any exposure, so r0 is about 1/7 and rs is 8/7 of shadowLo, or
    // 0.002 when e = 1.
    p.r0 = 1.0f / (p.shadowHi / p.shadowLo - 1.0f);
    p.rs = (p.r0 + 1.0f) * p.shadowLo;

    // Smoothing passes: rd is floored so that a zero noise level gives a finite contrast gain.
    p.rd = p.rn * 0.02054f;
    p.passFloor = 0.75f * p.rd;
    // Only the divisor is floored, while rd and passFloor keep their true values. With rn = 2, rd
    // is 0.04108 and the gain about 48.7; with rn = 0 the gain stops at two million.
    p.passGain = 2.0f / std::max(p.rd, 1e-6f);

    p.detail = in.detailAmount * p.scale;
    for (size_t i = 0; i < 4; ++i) p.lowCurvature[i] = numberAt(in.lowCurvatureThreshold.get(), i);
    return p;
}

// ---------------------------------------------------------------------------------------------------
// Chroma

V8ChromaParameters_s v8ChromaParameters(const V8NoiseInputs_s& in, const V8ISOIndex_s& place) {
    V8ChromaParameters_s p;
    const bk::Dictionary* iso = in.isoDictionary.get();
    const bk::Array* colour = in.trimParameters ? in.trimParameters->getArray("color") : nullptr;
    const float trimF = numberAt(colour, 0), trimE = numberAt(colour, 1);
    // Spread linearly, unlike the luminance trims: a pair of 3 and 0 gives about 3, 2, 1, 0, so a
    // zero end does not clear the middle scales. Negative trims are also kept, as v8TrimPair is
    // not involved.
    const std::array<float, 4> trim = {trimF, 0.666667f * trimF + 0.333333f * trimE,
                                       0.333333f * trimF + 0.666667f * trimE, trimE};
    // An amount of 0.5 at full scale leaves the model coefficients unchanged; an amount or scale
    // of 0 clears them, and activeScales stays 0.
    const float A = in.scale() * 2.0f * in.cnrAmount;
    for (int s = 0; s < 4; ++s)
        for (int x = 0; x < 3; ++x) {
            const float r = v8ModelValue(iso, key(kLevelPrefix[s], "CNR", kLetters[x]).c_str(), place);
            const float d = v8ModelValue(iso, key(kLevelPrefix[s], "CND", kLetters[x]).c_str(), place);
            p.coefficients[s][x] = (r + d * trim[s]) * A;
        }
    while (p.activeScales < 4 && p.coefficients[p.activeScales][1] >= 0.00001f) ++p.activeScales;
    p.moireAmount = 0.04f * in.moireAmount;
    // Without an amount the radius is forced to 0, so a leftover radius input has no effect.
    p.moireRadius = p.moireAmount != 0.0f ? in.moireRadius : 0.0f;
    p.neutral = in.neutralFactors;
    p.gr = p.neutral[1] / p.neutral[0];
    p.gb = p.neutral[1] / p.neutral[2];
    return p;
}

bool v8DespeckleEnabled(const bk::Dictionary* d) { return flag(d, "enabled"); }

// The position of each value is the contract with the despeckle pass; switches travel as 1 or 0
// between the thresholds, and unused slots hold 0. A null dictionary gives zeros everywhere except
// t.
std::array<std::array<float, 4>, 4> v8SpeckleVectors(const bk::Dictionary* d, float t) {
    auto f = [d](const char* k) { return flag(d, k) ? 1.0f : 0.0f; };
    auto n = [d](const char* k) { return number(d, k); };
    float count = 0;
    // Read through its integer value, so the count reaches the pass as a whole number.
    if (const bk::Number* c = d ? d->getNumber("NCSCountThreshold") : nullptr) count = static_cast<float>(c->int32Value());
    return {{{0, f("SCSEnabled"), n("SCSLuminanceThreshold"), n("SCSSparkleThreshold")},
             {f("NCSEnabled"), n("NCSSaturationThreshold"), n("NCSRedBluePop"), n("NCSContrastThreshold")},
             {count, f("BCSEnabled"), n("BCSRedPop"), n("BCSBlueness")},
             {n("BCSContrastThreshold"), t, 0, 0}}};
}
