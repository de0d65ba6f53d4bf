// What the plug-in shows the process: only its entry points, and it finds the host's services by name.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "platform/sorvex/Sorvex.h"

extern "C" const SXHostServices SXHostServicesTable;

namespace {

namespace fs = std::filesystem;

// The names of the defined dynamic symbols of a library, read with nm.
bool dynamicSymbols(const fs::path& library, std::set<std::string>* names) {
    FILE* pipe = popen(("nm -D --defined-only '" + library.string() + "' 2>/dev/null").c_str(), "r");
    if (!pipe) return false;
    char line[4096];
    while (fgets(line, sizeof line, pipe)) {
        std::istringstream fields(line);
        std::string address, kind, name;
        if (fields >> address >> kind >> name) names->insert(name);
    }
    return pclose(pipe) == 0;
}

bool isEntryPoint(const std::string& name) {
    static const std::set<std::string> entries = {
        "GetRawPluginsInfo",        "_SXImagePluginInitRaw", "_SXImagePluginInitThumbnail",
        "_SXImagePluginCompareOptionsRaw", "CreateListOfSupportedCamerasAndVersions", "ReadMakerNoteProps",
        "TelmoraTP"};
    return entries.count(name) != 0 || name.rfind("TM", 0) == 0;
}

TEST(PluginExports, OnlyTheEntryPoints) {
    const fs::path library = fs::path(TELMORA_BUILD_DIR) / "Telmora.bundle" / "libtelmora.so";
    if (!fs::exists(library)) GTEST_SKIP() << "plug-in not built: " << library;
    std::set<std::string> names;
    ASSERT_TRUE(dynamicSymbols(library, &names)) << "nm could not read " << library;
    for (const std::string& name : names) EXPECT_TRUE(isEntryPoint(name)) << "exported: " << name;
    for (const char* needed : {"GetRawPluginsInfo", "_SXImagePluginInitRaw", "_SXImagePluginInitThumbnail",
                               "_SXImagePluginCompareOptionsRaw", "TMCopyMethodsArrayForIdentifier",
                               "TMCreateFLImageFromBufferAndProperties", "CreateListOfSupportedCamerasAndVersions",
                               "TelmoraTP"})
        EXPECT_EQ(names.count(needed), 1u) << "not exported: " << needed;
}

TEST(PluginExports, ThePluginIsNeverUnloaded) {
    // Its queues keep worker threads until the process ends, so a host's dlclose must leave it mapped.
    const fs::path library = fs::path(TELMORA_BUILD_DIR) / "Telmora.bundle" / "libtelmora.so";
    if (!fs::exists(library)) GTEST_SKIP() << "plug-in not built: " << library;
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    ASSERT_EQ(dlclose(handle), 0);
    void* again = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    EXPECT_NE(again, nullptr);
    if (again) dlclose(again);
}

TEST(PluginExports, ServicesComeFromTheHostProgram) {
    // Nothing set: the layer takes the table this program exports.
    SXSetHostServices(nullptr);
    EXPECT_EQ(SXGetHostServices(), &SXHostServicesTable);
    static const SXHostServices other = {1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    SXSetHostServices(&other);
    EXPECT_EQ(SXGetHostServices(), &other);
    SXSetHostServices(nullptr);
}

}  // namespace
