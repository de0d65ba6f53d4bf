#pragma once
// Camera records built in memory for tests that set up their own camera lookup.

#include <string>
#include <vector>

#include "platform/basekit/Collections.h"

namespace telmora::testing {

// A record of the raw-image class offering the given methods; rawProperties and rawPlugin are empty
// unless given.
inline bk::Ref<bk::Dictionary> cameraRecord(const std::vector<std::string>& methods,
                                            const char* className = "CRawImageAdobeDNG",
                                            const bk::Dictionary* rawProperties = nullptr,
                                            const bk::Dictionary* rawPlugin = nullptr) {
    std::vector<bk::Ref<bk::Object>> texts;
    for (const std::string& m : methods) texts.push_back(bk::String::create(m));
    bk::Ref<bk::Array> list = bk::Array::create(texts);
    bk::Ref<bk::String> name = bk::String::create(className), minimum = bk::String::create("1.0.0.0");
    bk::Ref<bk::Dictionary> version = bk::Dictionary::create({{"minTelmoraVersion", minimum.get()}});
    bk::Ref<bk::Dictionary> rawClass =
        bk::Dictionary::create({{"className", name.get()}, {"supportedMethods", list.get()}});
    bk::Ref<bk::Dictionary> empty = bk::Dictionary::create({});
    return bk::Dictionary::create({{"version", version.get()},
                                   {"rawImageClass", rawClass.get()},
                                   {"rawProperties", rawProperties ? rawProperties : empty.get()},
                                   {"rawPlugin", rawPlugin ? rawPlugin : empty.get()}});
}

}  // namespace telmora::testing
