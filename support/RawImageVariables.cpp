#include "support/RawImageVariables.h"

#include <functional>
#include <map>

#include "core/CTelmoraException.h"
#include "platform/basekit/Collections.h"

namespace {

using Value = bk::Ref<bk::Object>;

Value number32(int32_t v) { return Value(bk::Number::create(v)); }
Value number64(int64_t v) { return Value(bk::Number::create(v)); }
Value real(double v) { return Value(bk::Number::create(v)); }
Value boolean(bool v) { return Value::retain(bk::Boolean::of(v)); }
Value text(const std::string& v) { return Value(bk::String::create(v)); }

template <size_t N>
Value numbers(const std::array<int32_t, N>& v) {
    bk::Ref<bk::MutableArray> a = bk::MutableArray::create(N);
    for (int32_t x : v) a->append(bk::Number::create(x).get());
    return Value(std::move(a));
}

// Rounded down to an even number.
int32_t evenDown(int32_t v) { return v - (v & 1); }

using Getter = std::function<Value(CRawImageVariableSource&)>;

const std::map<std::string, Getter>& getters() {
    static const std::map<std::string, Getter> table = {
        {"methodNumber", [](auto& s) { return number32(s.methodVersion()); }},
        {"kalvoMode", [](auto& s) { return number32(static_cast<int32_t>(s.effectiveKalvoLevel())); }},
        {"isV4Faux", [](auto& s) { return boolean(s.methodVersion() >= 5 && s.isV4Faux()); }},
        {"cameraMake", [](auto& s) { return text(s.make()); }},
        {"cameraModel", [](auto& s) { return text(s.model()); }},
        {"isDNGFile", [](auto& s) { return boolean(s.isDNG()); }},
        {"isDNGMethod", [](auto& s) { return boolean(s.isDngMethod()); }},
        {"iso", [](auto& s) { return number64(s.isoSpeed()); }},
        {"whiteLevelSource", [](auto& s) { return number32(s.effectiveWhiteLevelSource()); }},
        {"whiteLevelThresholdMultiplier", [](auto& s) { return real(s.whiteLevelThresholdMultiplier()); }},
        {"aspectScale", [](auto& s) { return numbers(s.aspectScale()); }},
        {"sensorSize", [](auto& s) { return numbers(s.effectiveSensorSize()); }},
        {"evenSensorSize",
         [](auto& s) {
             std::array<int32_t, 2> size = s.effectiveSensorSize();
             for (int32_t& v : size) v = evenDown(v);
             return numbers(size);
         }},
        {"activeRect", [](auto& s) { return numbers(s.effectiveActiveRect()); }},
        {"cropRect", [](auto& s) { return numbers(s.effectiveCropRect()); }},
        {"rawDataSize", [](auto& s) { return number64(static_cast<int64_t>(s.rawDataLength())); }},
        {"longExposureNoiseReductionEnabled", [](auto& s) { return boolean(s.hasSecondaryImage()); }},
        {"focalLength", [](auto& s) { return real(s.focalLength()); }},
        {"exifPixelXDimension", [](auto& s) { return number64(s.exifPixelXDimension()); }},
        {"exifPixelYDimension", [](auto& s) { return number64(s.exifPixelYDimension()); }},
        {"bitsPerSample", [](auto& s) { return number64(s.bitsPerSample()); }},
        {"subsampling", [](auto& s) { return number64(s.subsampleFactor()); }},
        {"whiteLevel", [](auto& s) { return real(s.whiteLevel()); }},
        {"sensorMaximum", [](auto& s) { return number32(s.effectiveSensorMaximum()); }},
        {"rn", [](auto& s) { return real(s.noiseLevel()); }},
        {"rnp", [](auto& s) { return real(s.exposureAdjustedNoiseLevel()); }},
    };
    return table;
}

}  // namespace

bk::Ref<bk::Object> rawImageVariableValue(CRawImageVariableSource& source, const bk::String* name) {
    if (!name) throwTelmoraException();
    if (Value extra = source.additionalVariable(name)) return extra;
    auto found = getters().find(name->utf8());
    if (found == getters().end()) throwTelmoraException();
    return found->second(source);
}

VariableResolver rawImageVariableResolver(CRawImageVariableSource* source) {
    return [source](const bk::String* name) { return rawImageVariableValue(*source, name); };
}
