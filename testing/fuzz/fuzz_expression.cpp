// Fuzz target of the expression language and the support-record getters. The input is split at '\n' into
// up to eight lines: line 0 is evaluated on its own, then as the value of one key of every getter kind in
// a record whose keys "k1".."k7" hold the other lines (so "@k1" references, cycles and "inherited" are
// reachable). Only CTelmoraException may leave the evaluator and the getters.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/CObject.h"
#include "core/CTelmoraException.h"
#include "platform/basekit/Basekit.h"
#include "support/CCameraPlugin.h"
#include "support/Expression.h"

namespace {

constexpr size_t kMaxLines = 8;

bk::Ref<bk::Object> variable(const char* name) {
    const std::string n(name);
    if (n == "iso") return bk::Number::create(int32_t(400));
    if (n == "x") return bk::Number::create(2.5);
    if (n == "list") {
        bk::Ref<bk::Number> a = bk::Number::create(int32_t(1));
        bk::Ref<bk::Number> b = bk::Number::create(int32_t(2));
        return bk::Array::create({a.get(), b.get()});
    }
    if (n == "text") return bk::String::create("abc");
    return nullptr;
}

template <SupportValueKind K>
void readKind(CCameraPlugin* plugin, const char* key, const InheritedValueSource& inherited) {
    try {
        TSupportKind<K> out{};
        (void)plugin->readValue<K>(key, inherited, out);
    } catch (CTelmoraException* e) {
        delete e;
    }
}

// The first key of the table with the given kind, or null.
const char* keyOfKind(SupportValueKind kind) {
    for (const supportKeyInfo_s& info : CCameraPlugin::keyTable())
        if (info.kind == kind) return info.name;
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    CScopedAutoreleasePool pool;
    bk::AutoreleasePool valuePool;

    std::vector<std::string> lines(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n' && lines.size() < kMaxLines)
            lines.emplace_back();
        else
            lines.back().push_back(char(data[i]));
    }
    // Text with a zero byte ends there for the C-string entry point.
    const std::string first = lines[0].c_str();
    bk::Ref<bk::Object> plain;
    try {
        plain = evaluateExpression(variable, first.c_str());
    } catch (CTelmoraException* e) {
        delete e;
    }
    // Text that does not parse only prints its error again in every getter.
    if (bk::is<bk::Error>(plain.get())) return 0;

    bk::Ref<bk::String> value = bk::String::create(lines[0]);
    if (!value) return 0;
    bk::Ref<bk::MutableDictionary> rawPlugin = bk::MutableDictionary::create();
    for (size_t i = 1; i < lines.size(); ++i) {
        bk::Ref<bk::String> other = bk::String::create(lines[i]);
        if (other) rawPlugin->setValue("k" + std::to_string(i), other.get());
    }
    static const SupportValueKind kKinds[] = {
        SupportValueKind::Double,      SupportValueKind::Bool,           SupportValueKind::UInt32,
        SupportValueKind::Int32,       SupportValueKind::UInt16,         SupportValueKind::Code,
        SupportValueKind::ByteOrder,   SupportValueKind::Code16,         SupportValueKind::Code16Short,
        SupportValueKind::String,      SupportValueKind::DoubleList,     SupportValueKind::Int32List,
        SupportValueKind::UInt16List,  SupportValueKind::Int32Pair,      SupportValueKind::Int32Rect,
        SupportValueKind::Matrix,      SupportValueKind::ToneCurve,      SupportValueKind::BlackNoiseModel,
        SupportValueKind::BlackLevelModel, SupportValueKind::SignalNoiseModel,
    };
    for (SupportValueKind kind : kKinds)
        if (const char* key = keyOfKind(kind)) rawPlugin->setValue(key, value.get());
    bk::Ref<bk::Dictionary> record = bk::Dictionary::create({{"rawPlugin", rawPlugin.get()}});
    bk::Ref<bk::String> cameraKey = bk::String::create("fuzz.camera");
    CCameraPlugin* plugin = CCameraPlugin::create(cameraKey.get(), record.get());
    plugin->setVariableResolver([](const bk::String* name) { return variable(name->utf8().c_str()); });
    InheritedValueSource inherited = [] { return bk::Ref<bk::Object>(bk::Number::create(int32_t(7))); };

#define READ(kind) \
    if (const char* key = keyOfKind(SupportValueKind::kind)) readKind<SupportValueKind::kind>(plugin, key, inherited);
    READ(Double)
    READ(Bool)
    READ(UInt32)
    READ(Int32)
    READ(UInt16)
    READ(Code)
    READ(ByteOrder)
    READ(Code16)
    READ(Code16Short)
    READ(String)
    READ(DoubleList)
    READ(Int32List)
    READ(UInt16List)
    READ(Int32Pair)
    READ(Int32Rect)
    READ(Matrix)
    READ(ToneCurve)
    READ(BlackNoiseModel)
    READ(BlackLevelModel)
    READ(SignalNoiseModel)
#undef READ
    return 0;
}
