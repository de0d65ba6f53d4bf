#include "frame/MethodList.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/BasekitConversions.h"
#include "core/CObject.h"
#include "frame/CDynamicTracePluginTimer.h"
#include "platform/mw/MW.h"
#include "platform/sys/Probes.h"
#include "rawimage/CRawImage.h"
#include "support/LegacyCameraIdentifiers.h"

namespace {

bk::Array* methodArray(const std::string& identifier) {
    const bool isDng = isDngCameraIdentifier(identifier);
    std::vector<std::string> methods = supportedMethodsForCameraKey(legacyCameraIdentifier(identifier));
    std::reverse(methods.begin(), methods.end());
    if (isDng) {
        auto two = std::find(methods.begin(), methods.end(), "2");
        if (two != methods.end()) methods.insert(two, "2.dng");
    }
    std::vector<bk::Ref<bk::Object>> texts;
    for (const std::string& m : methods) {
        bk::Ref<bk::String> text = bk::String::create(m);
        if (!text) throwTelmoraException();
        texts.push_back(std::move(text));
    }
    bk::Ref<bk::Array> array = bk::Array::create(texts);
    if (!array) throwTelmoraException();
    return array.detach();
}

}  // namespace

bk::Array* TMCopyMethodsArrayForIdentifier(BKStringRef identifier) {
    mw::AutoreleasePool platformPool;
    sys::probePluginEntry();
    bk::Array* result = nullptr;
    {
        CDynamicTracePluginTimer timer;
        try {
            CScopedAutoreleasePool pool;
            result = methodArray(stringFromBKString(identifier));
        } catch (std::exception* e) {
            delete e;
        } catch (...) {
        }
    }
    if (!result) result = bk::Array::create(nullptr, 0).detach();
    return result;
}
