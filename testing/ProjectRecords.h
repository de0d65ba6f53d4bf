#pragma once
// The project's own camera records (resources/support/cameras/<key>.cam) read straight from the source
// tree, for sample tests that open files through the records the build ships.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/basekit/PropertyList.h"
#include "support/CCameraPlugin.h"

namespace telmora::testing {

// The record of a key as a camera plug-in; null without one.
inline CCameraPlugin* projectRecord(const std::string& key) {
    const std::filesystem::path path =
        std::filesystem::path(TELMORA_SOURCE_DIR) / "resources" / "support" / "cameras" / (key + ".cam");
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    std::stringstream text;
    text << in.rdbuf();
    const std::string bytes = text.str();
    bk::Ref<bk::Object> root =
        bk::propertyListCreateWithBytes(bytes.data(), bytes.size(), bk::PropertyListMutability::Immutable, nullptr);
    auto* record = bk::as<bk::Dictionary>(root.get());
    if (!record) return nullptr;
    bk::Ref<bk::String> k = bk::String::create(key);
    return CCameraPlugin::create(k.get(), record);
}

}  // namespace telmora::testing
