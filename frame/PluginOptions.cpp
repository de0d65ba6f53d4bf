#include "frame/PluginOptions.h"

#include <algorithm>
#include <cmath>

#include "core/CObject.h"
#include "core/DictionaryValues.h"
#include "frame/CDynamicTracePluginTimer.h"
#include "support/CMethod.h"
#include "support/ProcessingLevel.h"

namespace {

bool nearlyEqual(double x, double y) {
    return std::fabs(x - y) / std::max({0.001, std::fabs(x), std::fabs(y)}) < 1e-7;
}

bool presentInOnlyOne(const bk::Dictionary* a, const bk::Dictionary* b, const char* key) {
    return dictionaryHasKey(a, key) != dictionaryHasKey(b, key);
}

bool fullSizeFlag(const bk::Dictionary* options) {
    if (dictionaryHasKey(options, kSXImageSourceShouldUseRawDataForFullSize))
        return dictionaryBoolValue(options, kSXImageSourceShouldUseRawDataForFullSize);
    if (dictionaryHasKey(options, kSXImageSourceShouldUseRawDataForFulleSize))
        return dictionaryBoolValue(options, kSXImageSourceShouldUseRawDataForFulleSize);
    return 0;
}

// As the raw image rounds its subsample factor: 8, 4, 2 or 0.
uint32_t roundedSubsampleFactor(int32_t factor) {
    if (factor > 7) return 8;
    if (factor > 3) return 4;
    if (factor > 1) return 2;
    return 0;
}

CMethodRef methodOf(const bk::Dictionary* options) {
    const bk::Object* value = options ? options->get(kSXImageSourceShouldUseMethodVersion) : nullptr;
    if (bk::is<bk::String>(value)) return CMethod::makeSharedFromMWString(value, nullptr);
    return CMethod::makeSharedFromNumber(value, nullptr);
}

const bk::Object* valueOf(const bk::Dictionary* options, const char* key) {
    return options ? options->get(key) : nullptr;
}

enum class Kind { boolean, number, array };

struct ReconstructionOption {
    const char* const* key;
    Kind kind;
};

const ReconstructionOption kReconstructionOptions[] = {
    {&kSXImageSourceSharpenEnabled, Kind::boolean},
    {&kSXImageSourceSharpenIntensity, Kind::number},
    {&kSXImageSourceSharpenEdgeIntensity, Kind::number},
    {&kSXImageSourceSharpenAbsoluteLimit, Kind::number},
    {&kSXImageSourceChromaBlurEnabled, Kind::boolean},
    {&kSXImageSourceChromaBlurRadius, Kind::number},
    {&kSXImageSourceChromaBlurMoireAmount, Kind::number},
    {&kSXImageSourceChromaBlurMoireSize, Kind::number},
    {&kSXImageSourceBoostAmount, Kind::number},
    {&kSXImageSourceNoiseTransitionEnabled, Kind::boolean},
    {&kSXImageSourceNeutral, Kind::array},
    {&kSXImageSourceNoiseReductionAmount, Kind::number},
    {&kSXImageSourceLuminanceNoiseReductionAmount, Kind::number},
    {&kSXImageSourceColorNoiseReductionAmount, Kind::number},
    {&kSXImageSourceFullSizeColorNoiseReductionEnabled, Kind::boolean},
    {&kSXImageSourceNoiseReductionSharpnessAmount, Kind::number},
    {&kSXImageSourceNoiseReductionSharpnessThreshold, Kind::number},
    {&kSXImageSourceNoiseReductionContrastAmount, Kind::number},
    {&kSXImageSourceNoiseReductionDetailAmount, Kind::number},
    {&kSXImageSourceUseGPUEnabled, Kind::boolean},
    {&kSXImageSourceDisableVendorLensDistortionCorrection, Kind::number},
    {&kSXImageSourceDisableVendorLensCACorrection, Kind::number},
    {&kSXImageSourceDisableVendorLensVignettingCorrection, Kind::number},
};

bool compareOptions(const bk::Dictionary* a, const bk::Dictionary* b) {
    if (a == b) return true;
    if (fullSizeFlag(a) != fullSizeFlag(b)) return false;
    if (!compareBoolOption(a, b, kSXImageSourceAltMode, true)) return false;
    if (!compareBoolOption(a, b, kSXImageSourceRawReconstructionDefaults, true)) return false;
    if (kalvoLevelFromValue(valueOf(a, kSXImageSourceShouldExtendRaw)) !=
        kalvoLevelFromValue(valueOf(b, kSXImageSourceShouldExtendRaw)))
        return false;
    if (dictionaryInt32Value(a, kSXImageSourceDisableVendorLensDistortionCorrection) !=
        dictionaryInt32Value(b, kSXImageSourceDisableVendorLensDistortionCorrection))
        return false;
    if (roundedSubsampleFactor(dictionaryInt32Value(a, kSXImageSourceSubsampleFactor)) !=
        roundedSubsampleFactor(dictionaryInt32Value(b, kSXImageSourceSubsampleFactor)))
        return false;
    if (methodOf(a)->compare(methodOf(b)) != 0) return false;

    const bk::Dictionary* ra = dictionaryDictionaryValue(a, kSXImageSourceRawReconstructionOptions);
    const bk::Dictionary* rb = dictionaryDictionaryValue(b, kSXImageSourceRawReconstructionOptions);
    if (ra == rb) return true;
    if ((!ra || ra->empty()) && (!rb || rb->empty())) return true;
    for (const ReconstructionOption& option : kReconstructionOptions) {
        bool same = false;
        switch (option.kind) {
            case Kind::boolean:
                same = compareBoolOption(ra, rb, *option.key, false);
                break;
            case Kind::number:
                same = compareNumberOption(ra, rb, *option.key);
                break;
            case Kind::array:
                same = compareArrayOption(ra, rb, *option.key);
                break;
        }
        if (!same) return false;
    }
    return true;
}

}  // namespace

bool compareBoolOption(const bk::Dictionary* a, const bk::Dictionary* b, const char* key, bool absentIsFalse) {
    if (!absentIsFalse && presentInOnlyOne(a, b, key)) return false;
    return dictionaryBoolValue(a, key) == dictionaryBoolValue(b, key);
}

bool compareNumberOption(const bk::Dictionary* a, const bk::Dictionary* b, const char* key) {
    if (presentInOnlyOne(a, b, key)) return false;
    return nearlyEqual(dictionaryDoubleValue(a, key), dictionaryDoubleValue(b, key));
}

bool compareArrayOption(const bk::Dictionary* a, const bk::Dictionary* b, const char* key) {
    const bk::Array* x = bk::as<bk::Array>(valueOf(a, key));
    const bk::Array* y = bk::as<bk::Array>(valueOf(b, key));
    if (x == y) return true;
    if (!x || !y || x->count() != y->count()) return false;
    for (size_t i = 0; i < x->count(); ++i) {
        const bk::Number* u = bk::as<bk::Number>(x->at(i));
        const bk::Number* v = bk::as<bk::Number>(y->at(i));
        if (!u || !v) throwTelmoraException();
        const double p = u->doubleValue();
        const double q = v->doubleValue();
        if (std::fabs(p - q) / std::max({0.001, std::fabs(p), std::fabs(q)}) > 1e-7) return false;
    }
    return true;
}

SXBool _SXImagePluginCompareOptionsRaw(BKDictionaryRef a, BKDictionaryRef b) {
    sys::probePluginEntry();
    CDynamicTracePluginTimer timer;
    try {
        CScopedAutoreleasePool pool;
        return compareOptions(a, b) ? 1 : 0;
    } catch (std::exception* e) {
        delete e;
    } catch (...) {
    }
    return 0;
}
