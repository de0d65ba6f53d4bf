#include "platform/sys/Probes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testing/Tools.h"

namespace {

const std::string kPlugin = std::string(TELMORA_BUILD_DIR) + "/Telmora.bundle/libtelmora.so";

// The command's standard output, whatever its exit status.
std::string run(const std::string& command) {
    std::string out;
    telmora::testing::capture(command, &out);
    return out;
}

TEST(ProbesTest, FiringWithoutATracerDoesNothing) {
    sys::probePluginEntry();
    sys::probeAllocPurgable(1024);
    sys::probePluginExit();
}

TEST(ProbesTest, PluginCarriesEveryTelmoraProbe) {
#if !__has_include(<sys/sdt.h>)
    GTEST_SKIP() << "built without <sys/sdt.h>";
#endif
    struct stat st;
    if (stat(kPlugin.c_str(), &st) != 0) GTEST_SKIP() << "plug-in not built: " << kPlugin;
    if (!telmora::testing::haveTool("readelf")) GTEST_SKIP() << "readelf missing";
    std::string notes = run("readelf -n " + telmora::testing::quoted(kPlugin));
    for (const char* probe : {"pluginEntry", "pluginExit", "plugin_create", "plugin_destroy", "allocPurgable",
                              "unpackEntry", "unpackExit", "debayerEntry", "debayerExit", "debayerHalfEntry",
                              "debayerHalfExit"}) {
        EXPECT_NE(notes.find(std::string("Provider: Telmora\n    Name: ") + probe + "\n"), std::string::npos)
            << probe;
    }
}

}  // namespace
