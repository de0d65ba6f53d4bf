#include "platform/sys/Bundle.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace {

const std::string kPlugin = std::string(TELMORA_BUILD_DIR) + "/Telmora.bundle/libtelmora.so";

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

TEST(BundleTest, BundlePathIsTheDirectoryOfTheExecutableLocation) {
    struct Case {
        const char* image;
        const char* bundle;
    } cases[] = {
        {"/opt/x/Telmora.bundle/libtelmora.so", "/opt/x/Telmora.bundle"},
        {"/libtelmora.so", ""},  // no directory in front
        {"/opt/x/Telmora.bundle/libtelmora.so.1", ""},
        {"/opt/x/Telmora.bundle/xlibtelmora.so", ""},
        {"/opt/x/tests/test_platform_sys", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(sys::bundlePathForImage(c.image), c.bundle) << c.image;
}

TEST(BundleTest, TestProgramIsNoBundle) {
    EXPECT_NE(sys::ownImagePath().find("test_platform_sys"), std::string::npos) << sys::ownImagePath();
    EXPECT_EQ(sys::pluginBundlePath(), "");
}

TEST(BundleTest, PluginFindsItsBundleFromInsideTheLibrary) {
    if (!exists(kPlugin)) GTEST_SKIP() << "plug-in not built: " << kPlugin;
    void* handle = dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto hook = reinterpret_cast<const char* (*)()>(dlsym(handle, "TelmoraTestHookPluginBundlePath"));
    ASSERT_NE(hook, nullptr);
    char resolved[4096];
    ASSERT_NE(realpath((std::string(TELMORA_BUILD_DIR) + "/Telmora.bundle").c_str(), resolved), nullptr);
    EXPECT_EQ(std::string(hook()), std::string(resolved));
    dlclose(handle);
}

}  // namespace
