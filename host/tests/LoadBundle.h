#pragma once
// Loads the plug-in bundle of the build folder the way the tests' host does.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/ImageSource.h"

namespace telmora::host {

// False (with the reason) when the bundle is not built or does not load.
inline bool loadBundle(LoadedPlugin& plugin, std::string* error) {
    const std::filesystem::path bundle = std::filesystem::path(TELMORA_BUILD_DIR) / "Telmora.bundle";
    if (!std::filesystem::exists(bundle / "libtelmora.so")) {
        *error = "no plug-in bundle in the build folder";
        return false;
    }
    setenv("TELMORA_BUNDLE", bundle.c_str(), 1);
    return plugin.load(error);
}

}  // namespace telmora::host
