#pragma once
// Scratch folders of tests below /tmp.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace telmora::testing {

// A new empty folder /tmp/<prefix>-XXXXXX; empty when it cannot be made.
inline std::string makeScratchDir(const std::string& prefix) {
    std::string templ = "/tmp/" + prefix + "-XXXXXX";
    return mkdtemp(templ.data()) ? templ : std::string();
}

// Removes the folder and everything in it; nothing for an empty path.
inline void removeScratchDir(const std::string& dir) {
    if (dir.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace telmora::testing
