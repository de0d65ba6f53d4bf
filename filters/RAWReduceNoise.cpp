#include "filters/RAWReduceNoise.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "filters/RAWKernels.h"
#include "platform/mw/MW.h"
#include "platform/sorvex/Sorvex.h"

namespace {

// ---------------------------------------------------------------------------------------------------
// Region rules

enum class Mapping { none, halfToFull, fullToHalf };

struct RegionRule {
    const char* selector;
    int sampler;  // the one sampler the rule maps; -1: all
    Mapping mapping;
    double outset;
    bool amountFromUserInfo;  // outset by the user info's value instead
    bool addOne;              // widen width and height by 1 instead of outsetting
};

constexpr RegionRule kRules[] = {
    {"default_roi:destRect:", -1, Mapping::none, 0, false, false},
    {"grow1_roi:destRect:", -1, Mapping::none, 1, false, false},
    {"grow2_roi:destRect:", -1, Mapping::none, 2, false, false},
    {"grow3_roi:destRect:", -1, Mapping::none, 3, false, false},
    {"grow4_roi:destRect:", -1, Mapping::none, 4, false, false},
    {"grow8_roi:destRect:", -1, Mapping::none, 8, false, false},
    {"grow2S0_roi:destRect:", 0, Mapping::none, 2, false, false},
    {"growN_roi:destRect:userInfo:", -1, Mapping::none, 0, true, false},
    {"growNS0_roi:destRect:userInfo:", 0, Mapping::none, 0, true, false},
    {"reduce_roi:destRect:", -1, Mapping::halfToFull, 2, false, false},
    {"halfSize_roi:destRect:", -1, Mapping::halfToFull, 0, false, true},
    {"expand_roi:destRect:", -1, Mapping::fullToHalf, 1, false, false},
    {"expandS0_roi:destRect:", 0, Mapping::fullToHalf, 1, false, false},
    {"expandS1_roi:destRect:", 1, Mapping::fullToHalf, 1, false, false},
};

const RegionRule* findRule(const std::string& selector) {
    for (const RegionRule& r : kRules)
        if (selector == r.selector) return &r;
    return nullptr;
}

// Maps between resolutions in single precision on the converted edges.
FLRect mapRect(const FLRect& d, Mapping mapping) {
    const float x = static_cast<float>(d.x), y = static_cast<float>(d.y);
    const float xw = static_cast<float>(d.x + d.width), yh = static_cast<float>(d.y + d.height);
    const float scale = mapping == Mapping::halfToFull ? 2.0f : 0.5f;
    const float x0 = scale * x + 0.5f, y0 = scale * y + 0.5f;
    const float x1 = scale * xw + 0.5f, y1 = scale * yh + 0.5f;
    return FLRect::make(x0, y0, x1 - x0, y1 - y0);
}

float userInfoAmount(const bk::Object* userInfo) {
    if (const bk::Number* n = bk::as<bk::Number>(userInfo)) return n->floatValue();
    return 0.0f;
}

FLRect outset(const FLRect& r, double n) { return n == 0 ? r : r.insetBy(-n, -n); }

FLRect applyRule(const RegionRule& rule, int index, const FLRect& destination, const bk::Object* userInfo) {
    if (rule.sampler >= 0 && index != rule.sampler) return destination;
    FLRect r = rule.mapping == Mapping::none ? destination : mapRect(destination, rule.mapping);
    if (rule.addOne) return FLRect::make(r.x, r.y, r.width + 1, r.height + 1);
    if (rule.amountFromUserInfo) return outset(r, -static_cast<double>(-userInfoAmount(userInfo)));
    return outset(r, rule.outset);
}

// Kernel -> rule of the binding, in binding order.
constexpr std::pair<const char*, const char*> kBindings[] = {
    {"extractHalfSizeRGB", "halfSize_roi:destRect:"},
    {"extractHalfSizeRGBHF", "reduce_roi:destRect:"},  // its measure reads one pixel before the block
    {"highFrequencyIntoAlpha", "grow1_roi:destRect:"},
    {"expandHalfSizeRGB", "expand_roi:destRect:"},
    {"gaborFiltersToSmoothedLuminanceAndGradient", "grow2_roi:destRect:"},
    {"gaborFiltersToLuminanceAndVectorField", "grow3_roi:destRect:"},
    {"gaborFiltersToVectorField", "grow3_roi:destRect:"},
    {"reduce", "reduce_roi:destRect:"},
    {"blurGradient", "grow1_roi:destRect:"},
    {"blurGradientPlusCurvature", "grow1_roi:destRect:"},
    {"expandAndSharpenThroughGradientMaskGather", "expandS1_roi:destRect:"},
    {"expandAndSharpenThroughGradientMaskGatherOpponentColor", "expandS1_roi:destRect:"},
    {"expandAndSharpenDetailsThroughGradientMaskGather", "expandS1_roi:destRect:"},
    {"expandAndSharpenDetailsThroughGradientMaskGatherOpponentColor", "expandS1_roi:destRect:"},
    {"expandAndSharpenThroughGradientMask", "expandS0_roi:destRect:"},
    {"expandAndAddDetailsThroughGradientMask", "expandS0_roi:destRect:"},
    {"expandAndAddDetailsThroughGradientMask2", "expandS1_roi:destRect:"},
    {"expandAndAddDetailsThroughGradientMask3", "expandS0_roi:destRect:"},
    {"expandAndAddDetailsWithOverdrive", "expandS0_roi:destRect:"},
    {"expandAndMakeDetails", "expandS1_roi:destRect:"},
    {"FineGrainNoise", "grow1_roi:destRect:"},
    {"FineGrainNoise2", "grow2_roi:destRect:"},
    {"powerBlur", "growN_roi:destRect:userInfo:"},
    {"powerBlurDespeckle", "growN_roi:destRect:userInfo:"},
    {"powerBlurEarlyOut", "growN_roi:destRect:userInfo:"},
    {"powerBlurEarlyOut2", "growN_roi:destRect:userInfo:"},
    {"powerBlurFS", "grow4_roi:destRect:"},
    {"powerBlurHF", "growN_roi:destRect:userInfo:"},
    {"powerBlurDespeckleHF", "growN_roi:destRect:userInfo:"},
    {"powerBlurEarlyOutHF", "growN_roi:destRect:userInfo:"},
    {"powerBlurEarlyOut2HF", "growN_roi:destRect:userInfo:"},
    {"powerBlurFSHF", "grow4_roi:destRect:"},
    {"powerBlurY", "grow2_roi:destRect:"},
    {"smoothVectorFieldAlongVectors", "grow3_roi:destRect:"},
    {"smoothDetailsAlongDirections", "grow2S0_roi:destRect:"},
    {"smoothDetailsAlongDirectionsAtScale", "growNS0_roi:destRect:userInfo:"},
    {"smoothDetailsAlongDirectionsAtScaleWithSharpen", "growNS0_roi:destRect:userInfo:"},
    {"smoothDetailsAlongDirectionsAtScaleWithSharpenAntiBloom", "growNS0_roi:destRect:userInfo:"},
    {"directionsToCurvature", "grow8_roi:destRect:"},  // eight steps along the direction
    {"mergeHalfSizeCurvature", "expandS1_roi:destRect:"},
};

std::once_flag gBindOnce;
std::atomic<int> gBindings{0};

// ---------------------------------------------------------------------------------------------------
// Smart noise

// A number, a boolean or a numeric string as a double; empty for anything else.
std::optional<double> readDouble(const bk::Object* value) {
    if (const bk::Number* n = bk::as<bk::Number>(value)) return n->doubleValue();
    if (const bk::Boolean* b = bk::as<bk::Boolean>(value)) return b->value() ? 1.0 : 0.0;
    if (const bk::String* s = bk::as<bk::String>(value)) {
        const std::string text = s->c_str();
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        if (end != text.c_str()) return v;
    }
    return std::nullopt;
}

}  // namespace

bool RAWReduceNoise::isRegionRule(const std::string& method) { return findRule(method) != nullptr; }

FLRect RAWReduceNoise::regionRule(const std::string& method, int index, const FLRect& destination,
                                  const bk::Object* userInfo) {
    const RegionRule* rule = findRule(method);
    return rule ? applyRule(*rule, index, destination, userInfo) : destination;
}

bool RAWReduceNoise::respondsToROIMethod(const std::string& method) const { return isRegionRule(method); }

FLRect RAWReduceNoise::callROIMethod(const std::string& method, int index, const FLRect& destination,
                                     const bk::Object* userInfo) const {
    return regionRule(method, index, destination, userInfo);
}

size_t RAWReduceNoise::bindRegionRules(const std::function<FLKernel*(const std::string&)>& lookup) {
    size_t bound = 0;
    for (const auto& [kernelName, rule] : kBindings) {
        FLKernel* kernel = lookup ? lookup(kernelName) : nullptr;
        if (!kernel) continue;
        kernel->setROISelector(rule);
        ++bound;
    }
    return bound;
}

void RAWReduceNoise::bindNRKernelRegionRules() {
    std::call_once(gBindOnce, [] {
        bindRegionRules([](const std::string& name) { return NRKernels::kernelWithName(name); });
        gBindings.fetch_add(1);
    });
}

int RAWReduceNoise::regionRuleBindingCount() { return gBindings.load(); }

// ---------------------------------------------------------------------------------------------------
// Version switch

FLImageRef RAWReduceNoise::outputImage() const {
    if (integerInput("inputVersion") == 8) {
        if (hasValue("inputISODictionary")) return V8OutputImage();
        // Without its tuning the version-8 pipeline cannot run: the image goes on unreduced.
        mw::log("V8 Noise Reduction requested, but no ISO Dictionary present.");
        return bk::retained(imageInput(kFLInputImageKey));
    }
    bindNRKernelRegionRules();
    return preV8OutputImage();
}

float RAWReduceNoise::adjustedRNAmount() const {
    float scale = static_cast<float>(numberInput("inputScaleFactor"));
    if (!(scale == scale)) scale = 0.0f;
    scale = std::fmin(std::fmax(scale, 0.0f), 1.0f);
    return static_cast<float>(numberInput("inputRepresentativeNoise")) * scale;
}

// ---------------------------------------------------------------------------------------------------
// Smart noise

bk::Ref<bk::Dictionary> RAWReduceNoise::smartNoiseStatistics(const bk::Dictionary* options) {
    if (!options) return nullptr;
    const std::pair<const char*, const char*> sources[] = {
        {"lnramt", kSXImageSourceLuminanceNoiseReductionAmount},
        {"cnramt", kSXImageSourceColorNoiseReductionAmount},
        {"sharpening", kSXImageSourceNoiseReductionSharpnessAmount},
        {"contrast", kSXImageSourceNoiseReductionContrastAmount},
        {"detail", kSXImageSourceNoiseReductionDetailAmount},
    };
    auto result = bk::MutableDictionary::create();
    result->setValue("autoValue", bk::Number::create(0.5));
    for (const auto& [key, option] : sources) {
        bk::Object* value = options->get(option);
        if (!value) return nullptr;
        result->setValue(key, value);
    }
    return result;
}

bk::Ref<bk::Dictionary> RAWReduceNoise::smartNoiseAdjustments(double value, const bk::Dictionary* statistics) {
    if (!statistics) return nullptr;
    const std::optional<double> luminance = readDouble(statistics->get("lnramt"));
    const std::optional<double> chroma = readDouble(statistics->get("cnramt"));
    bk::Object* sharpening = statistics->get("sharpening");
    bk::Object* contrast = statistics->get("contrast");
    if (!luminance || !chroma || !sharpening || !contrast) return nullptr;

    const double d = value - 0.5;
    double lnr = *luminance + 2.0 * (1.0 - *luminance) * d;
    lnr = lnr > 0.0 ? lnr : 0.0;  // NaN becomes 0 too
    const double cnr = *chroma + 0.35 * d;
    double detail = std::fmax(0.0, lnr - 0.75) * 4.0 * 0.5;
    if (!(detail == detail)) detail = 0.0;

    auto result = bk::MutableDictionary::create();
    result->setValue("lnramt", bk::Number::create(lnr));
    result->setValue("cnramt", bk::Number::create(cnr));
    result->setValue("sharpening", sharpening);
    result->setValue("contrast", contrast);
    result->setValue("detail", bk::Number::create(detail));
    return result;
}

// ---------------------------------------------------------------------------------------------------
// Class

namespace {

RAWInputAttribute floatScalar(float defaultValue, std::optional<double> minimum, std::optional<double> maximum,
                              const char* name, const char* type = kFLAttributeTypeScalar) {
    RAWInputAttribute a = rawScalarAttribute(defaultValue, minimum, maximum, name);
    a.defaultValue = bk::Number::create(defaultValue);
    a.type = type;
    return a;
}

bk::Ref<bk::Dictionary> makeAttributes() {
    mw::AutoreleasePool pool;
    RAWInputAttribute neutral;
    neutral.defaultValue = FLVector::create({1.0, 1.0, 1.0, 1.0});
    neutral.className = "MWArray";
    neutral.type = kFLAttributeTypePosition3;
    neutral.displayName = "inputNeutralFactors";
    return rawAttributeTable(
        {
            {"inputLNRAmount", floatScalar(0.0f, 0.0, 1.0, "inputLNRAmount")},
            {"inputCNRAmount", floatScalar(0.5f, 0.0, 1.0, "inputCNRAmount")},
            {"inputSharpenAmount", floatScalar(0.5f, 0.0, 1.0, "inputSharpenAmount")},
            {"inputSharpenThreshold", floatScalar(0.0f, -2.0, 2.0, "inputSharpenThreshold")},
            {"inputContrastAmount", floatScalar(0.0f, 0.0, 1.0, "inputContrastAmount")},
            {"inputDetailAmount", floatScalar(0.0f, 0.0, 5.0, "inputDetailAmount")},
            {"inputNeutralFactors", neutral},
            {"inputRepresentativeNoise", floatScalar(0.5f, std::nullopt, std::nullopt, "inputRepresentativeNoise")},
            {"inputScaleFactor", floatScalar(1.0f, 0.0, 1.0, "inputScaleFactor")},
            {"inputMoireRadius", floatScalar(3.0f, 0.0, 14.0, "inputMoireRadius", kFLAttributeTypeDistance)},
            {"inputMoireAmount", floatScalar(0.5f, 0.0, 1.0, "inputMoireAmount")},
            {"inputOpponentColorEnabled", rawBooleanAttribute(true, "inputOpponentColorEnabled")},
            {"inputShowHF", rawBooleanAttribute(false, "inputShowHF")},
        },
        false);
}

}  // namespace

const FLFilterClass& RAWReduceNoise::filterClass() {
    static const FLFilterClass c{
        "RAWReduceNoise", [] { return bk::adopt<FLFilter>(new RAWReduceNoise(&filterClass())); },
        std::vector<std::string>(std::begin(kInputKeys), std::end(kInputKeys)), makeAttributes};
    return c;
}
