#include "platform/sys/Probes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <string>

#include "testing/Tools.h"

namespace {

const std::string kPlugin = std::string(TELMORA_BUILD_DIR) + "/Telmora.bundle/libtelmora.so";
const std::string kCommand = std::string(TELMORA_BUILD_DIR) + "/telmora";
const std::string kSample = std::string(TELMORA_BUILD_DIR) + "/samples/telmora-sample.dng";

// The probes whose sites have callers so far (the reconstruction engines' debayer probes come with them).
const char* const kBuiltProbes[] = {"pluginEntry",   "pluginExit",  "plugin_create", "plugin_destroy",
                                    "allocPurgable", "unpackEntry", "unpackExit"};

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
    for (const char* probe : kBuiltProbes) {
        EXPECT_NE(notes.find(std::string("Provider: Telmora\n    Name: ") + probe + "\n"), std::string::npos)
            << probe;
    }
}

// A tracer (the debugger, stopping at each probe once) sees every built probe fire while the command
// converts the sample's sensor data.
TEST(ProbesTest, ConvertingAFileReachesEveryBuiltProbe) {
#if !__has_include(<sys/sdt.h>)
    GTEST_SKIP() << "built without <sys/sdt.h>";
#endif
    struct stat st;
    if (stat(kCommand.c_str(), &st) != 0 || stat(kSample.c_str(), &st) != 0)
        GTEST_SKIP() << "telmora command or sample not built";
    if (!telmora::testing::haveTool("gdb")) GTEST_SKIP() << "gdb missing (scripts/install-deps installs it)";
    const std::string dir = testing::TempDir() + "/telmora-probes-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // Non-stop: a probe stops only its own thread, so a thread that ends meanwhile cannot fail the resume.
    std::string script =
        "set non-stop on\nset debuginfod enabled off\nset breakpoint pending on\nset pagination off\nset confirm off\n";
    int breakpoint = 0;
    for (const char* probe : kBuiltProbes)
        script += std::string("break -probe-stap Telmora:") + probe + "\ncommands\nsilent\nprintf \"reached " + probe +
                  "\\n\"\ndisable " + std::to_string(++breakpoint) + "\ncontinue\nend\n";
    script += "run\n";
    const std::string scriptPath = dir + "/probes.gdb";
    FILE* f = std::fopen(scriptPath.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(script.c_str(), f);
    std::fclose(f);
    // The leak checker cannot run under a tracer: the traced command goes without it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan ? asan : "") + ":detect_leaks=0";
    std::string out = run("ASAN_OPTIONS=" + telmora::testing::quoted(options) + " gdb -batch -nx -x " +
                          telmora::testing::quoted(scriptPath) + " --args " +
                          telmora::testing::quoted(kCommand) + " convert " + telmora::testing::quoted(kSample) +
                          " --raw -o " + telmora::testing::quoted(dir + "/raw.tiff") + " 2>&1");
    for (const char* probe : kBuiltProbes)
        EXPECT_NE(out.find(std::string("reached ") + probe + "\n"), std::string::npos) << probe << "\n" << out;
    EXPECT_NE(out.find("exited normally"), std::string::npos) << out;
    std::remove((dir + "/raw.tiff").c_str());
    std::remove(scriptPath.c_str());
    rmdir(dir.c_str());
}

}  // namespace
