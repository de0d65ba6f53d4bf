#pragma once
// The numbers of the version 8 noise reduction: the per-camera ISO, trim and despeckle dictionaries read
// at the shot's ISO, and everything the luminance and chroma stages derive from them and from the
// filter's inputs. Pure functions of their inputs; nothing here throws.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/basekit/Collections.h"
#include "platform/basekit/Values.h"

class FLFilter;
class FLVector;

// The filter inputs the version 8 path reads, taken from the noise-reduction filter once per output
// image. Numbers that are absent or not finite read as 0.
struct V8NoiseInputs_s {
    bk::Ref<bk::Object> image;  // the FLImage inputImage, or null
    float lnrAmount = 0, cnrAmount = 0, sharpenAmount = 0, sharpenThreshold = 0, contrastAmount = 0, detailAmount = 0;
    float moireRadius = 0, moireAmount = 0, representativeNoise = 0, scaleFactor = 0, baselineExposure = 0;
    float highFrequencyFactor = 0;
    int32_t iso = 0;
    int32_t sensorPattern = 0;
    bool showHF = false;
    std::array<float, 3> neutralFactors{1, 1, 1};  // components <= 0 or not finite read as 1
    std::optional<std::array<float, 3>> lumFactors;  // absent when the input is missing or not finite
    bk::Ref<bk::Dictionary> isoDictionary, trimParameters, despeckleParameters;
    bk::Ref<bk::Array> lowCurvatureThreshold;

    static V8NoiseInputs_s fromFilter(const FLFilter& filter);
    // inputScaleFactor clamped to [0, 1].
    float scale() const;
    // inputRepresentativeNoise times the clamped scale.
    float adjustedRNAmount() const;
};

// Where the shot's ISO falls in "ISOList": one entry alone (t = 0, next = index) or between index and
// index + 1 with weight t.
struct V8ISOIndex_s {
    size_t index = 0;
    size_t next = 0;
    float t = 0;
    // v[index] alone, else v[index] + (v[next] - v[index]) t in single precision.
    float blend(float a, float b) const;
};

// Checks the ISO dictionary once per output image. Empty answer: usable, with the ISO's place; else the
// reason it cannot be used ("ISOList" absent, empty, not ascending, not all positive 32-bit integers, or
// a model array shorter than it).
struct V8ISOLookup_s {
    std::optional<V8ISOIndex_s> place;
    std::string problem;
};
V8ISOLookup_s v8LookUpISO(const bk::Dictionary* isoDictionary, int32_t iso);

// A model array of the ISO dictionary at the ISO's place; a missing array, a non-array, or an element
// that is no finite number reads as 0.
float v8ModelValue(const bk::Dictionary* isoDictionary, const char* key, const V8ISOIndex_s& place);

// The two elements of a trim pair; a missing pair or element, or one <= 0 or not finite, reads as 0.
std::array<float, 2> v8TrimPair(const bk::Dictionary* trims, const char* key);
// Geometric spread of a trim pair over the four levels F, H, Q, E (0 at the middle levels when either
// end is 0).
std::array<float, 4> v8GeometricLevels(const std::array<float, 2>& pair);
// Value of a nine-point table at rn.
float v8NinePointLookup(const std::array<float, 9>& values, float rn);
extern const std::array<float, 9> kV8NinePointAbscissae;
extern const std::array<float, 9> kV8MaskCurvatureFactors;
extern const std::array<float, 9> kV8DirectionalSharpening;

// Levels of the luminance pyramid, finest first.
enum V8Level { kV8Full = 0, kV8Half = 1, kV8Quarter = 2, kV8Eighth = 3 };

struct V8LevelParameters_s {
    std::array<float, 3> yModel{};  // a, b, c after the noise trim, the scale and the sharpen threshold
    std::array<float, 3> curvatureModel{};
    float noise = 0, smoothing = 0;
    float detailAmount = 0;  // v_P after the level shift
    float outmaskAmount = 0, outmaskAttenuation = 0;
    float blendHi = 0, blendLo = 0;  // hi_P, lo_P (half, quarter, eighth)
    // lo + (hi - lo) w with w from the level's b coefficient.
    float maskWeight() const;
    // The level runs its directional stages (b > 0.00001).
    bool directional() const { return yModel[1] > 0.00001f; }
};

struct V8LuminanceParameters_s {
    std::array<V8LevelParameters_s, 4> level;
    float scale = 0;
    float e = 1;                         // 2^baseline exposure
    float k = 0.81f;                     // overshoot unit
    float shadowLo = 0, shadowHi = 0;    // lo, hi of the shadow ramp
    float r0 = 0, rs = 0;                // ramp offset and scale
    float rn = 0, sk = 0, rd = 0;        // representative noise, smoothing strength, rn 0.02054
    float cfactor = 0, sharpening = 0;   // nine-point tables
    float passFloor = 0, passGain = 0;   // 0.75 rd, 2 / rd
    float lnrAmount = 0;                 // L
    float detail = 0;                    // d = detail amount times scale
    std::array<float, 4> lowCurvature{};  // inputLowCurvatureThreshold elements 0..3
};
// Everything the luminance pipeline needs; place is the ISO's place in a checked dictionary.
V8LuminanceParameters_s v8LuminanceParameters(const V8NoiseInputs_s& in, const V8ISOIndex_s& place);

// The level shift of reduced renders applied to (v_F, v_H, v_Q, v_E).
std::array<float, 4> v8ShiftLevelAmounts(std::array<float, 4> v, float scale);

struct V8ChromaParameters_s {
    std::array<std::array<float, 3>, 4> coefficients{};  // (a, b, c) of F, H, Q, E, times the amount
    int activeScales = 0;                               // N
    float moireAmount = 0;                              // mA
    float moireRadius = 0;                              // R
    std::array<float, 3> neutral{1, 1, 1};
    float gr = 1, gb = 1;
};
V8ChromaParameters_s v8ChromaParameters(const V8NoiseInputs_s& in, const V8ISOIndex_s& place);

// The speckle suppressors of the despeckle dictionary as the despeckle pass takes them (four vectors of
// four), with t in the fourth vector.
std::array<std::array<float, 4>, 4> v8SpeckleVectors(const bk::Dictionary* despeckle, float t);
// "enabled" of the despeckle dictionary.
bool v8DespeckleEnabled(const bk::Dictionary* despeckle);
