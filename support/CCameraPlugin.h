#pragma once
// One camera's support record: the raw-image class to build, the supported methods, the record's
// version, and one typed getter per "rawPlugin" key (the key table is support/SupportKeys.def). Every
// getter evaluates the key's expression afresh for the method in force: false when the key is absent
// (out untouched), true with out written, CTelmoraException when the value breaks the getter's kind.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "color/CMatrix.h"
#include "core/CObject.h"
#include "platform/basekit/Collections.h"
#include "platform/basekit/Values.h"
#include "support/Expression.h"
#include "support/SupportModels.h"

enum class SupportValueKind : uint8_t {
    Double,
    Bool,
    UInt32,
    Int32,
    UInt16,
    Code,
    ByteOrder,
    Code16,
    Code16Short,
    String,
    DoubleList,
    Int32List,
    UInt16List,
    Int32Pair,
    Int32Rect,
    Matrix,
    ToneCurve,
    BlackNoiseModel,
    BlackLevelModel,
    SignalNoiseModel,
};

template <SupportValueKind K>
struct TSupportKindType;
#define SUPPORT_KIND_TYPE(kind, ...)                  \
    template <>                                       \
    struct TSupportKindType<SupportValueKind::kind> { \
        using type_t = __VA_ARGS__;                   \
    };
SUPPORT_KIND_TYPE(Double, double)
SUPPORT_KIND_TYPE(Bool, bool)
SUPPORT_KIND_TYPE(UInt32, uint32_t)
SUPPORT_KIND_TYPE(Int32, int32_t)
SUPPORT_KIND_TYPE(UInt16, uint16_t)
SUPPORT_KIND_TYPE(Code, uint32_t)
SUPPORT_KIND_TYPE(ByteOrder, int64_t)
SUPPORT_KIND_TYPE(Code16, uint32_t)
SUPPORT_KIND_TYPE(Code16Short, uint16_t)
SUPPORT_KIND_TYPE(String, std::string)
SUPPORT_KIND_TYPE(DoubleList, std::vector<double>)
SUPPORT_KIND_TYPE(Int32List, std::vector<int32_t>)
SUPPORT_KIND_TYPE(UInt16List, std::vector<uint16_t>)
SUPPORT_KIND_TYPE(Int32Pair, std::array<int32_t, 2>)
SUPPORT_KIND_TYPE(Int32Rect, std::array<int32_t, 4>)
SUPPORT_KIND_TYPE(Matrix, CMatrix)
SUPPORT_KIND_TYPE(ToneCurve, toneCurvePoints_s)
SUPPORT_KIND_TYPE(BlackNoiseModel, blackNoiseModelData_s)
SUPPORT_KIND_TYPE(BlackLevelModel, blackLevelModelData_s)
SUPPORT_KIND_TYPE(SignalNoiseModel, signalNoiseModelData_s)
#undef SUPPORT_KIND_TYPE

template <SupportValueKind K>
using TSupportKind = typename TSupportKindType<K>::type_t;

// One row of the key table.
struct supportKeyInfo_s {
    const char* name;
    SupportValueKind kind;
    bool takesInherited;
};

class CCameraPlugin final : public CObject {
public:
    // Autoreleased; either argument may be null.
    static CCameraPlugin* create(const bk::String* cameraKey, const bk::Dictionary* record);

    // The 216 keys of the getters, in table order.
    static const std::vector<supportKeyInfo_s>& keyTable();

    bk::String* cameraKey() const { return mCameraKey.get(); }
    bk::Dictionary* supportRecord() const { return mRecord.get(); }

    // "rawImageClass" / "className", or null. Throws without a record.
    bk::String* rawImageClassName() const;
    // "version" / "minTelmoraVersion", or null. Throws without a record.
    bk::String* minTelmoraVersion() const;
    // The plug-in's version is at least minTelmoraVersion. Throws when either is missing.
    bool isSupportedByThisVersion() const;
    // The "rawProperties" dictionary, or null when absent or not a dictionary. Throws without a record.
    bk::Dictionary* rawPropertiesDictionary() const;
    // The record's methods after the preliminary and host filters, in the record's order.
    std::vector<std::string> supportedMethods() const;

    // Installed by the raw image that uses the record; answers the expressions' variables.
    void setVariableResolver(VariableResolver resolver);

    // The evaluator of key for the method in force (per-method dictionaries from the method number down,
    // then the top level of "rawPlugin"), autoreleased; null when the record has no entry.
    CEvaluator* evaluatorForKey(const bk::String* subKey, const bk::String* key,
                                InheritedValueSource inherited) const;
    CEvaluator* evaluatorForKey(const char* subKey, const char* key, InheritedValueSource inherited) const;
    // The evaluated value of any key (null for a value that is not a string); false when absent.
    bool evaluatedValueForKey(const bk::String* subKey, const bk::String* key, bk::Ref<bk::Object>& out) const;
    bool evaluatedValueForKey(const char* subKey, const char* key, bk::Ref<bk::Object>& out) const;

#define SUPPORT_KEY(name, kind) \
    bool name(TSupportKind<SupportValueKind::kind>& out, const InheritedValueSource& inherited = nullptr) const;
#define SUPPORT_KEY_PLAIN(name, kind) bool name(TSupportKind<SupportValueKind::kind>& out) const;
#include "support/SupportKeys.def"
#undef SUPPORT_KEY
#undef SUPPORT_KEY_PLAIN

    // The getter of a kind for any key name (what every named getter calls).
    template <SupportValueKind K>
    bool readValue(const char* key, const InheritedValueSource& inherited, TSupportKind<K>& out) const;

private:
    CCameraPlugin() = default;
    ~CCameraPlugin() override = default;

    bk::Dictionary* rawPluginDictionary() const;
    void requireRecord() const;

    bk::Ref<bk::String> mCameraKey;
    bk::Ref<bk::Dictionary> mRecord;
    VariableResolver mResolver;
};
