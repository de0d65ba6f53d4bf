// The test entry's results for DNGs the project's writer makes here, against the files beside this one:
// the generic camera's CFA and linear raw data through `telmora tp` (also on one processor), and CFA data
// of a camera whose record, made in memory, offers "0" to "6", in this process, twice and with 1 and 15
// processors. TELMORA_UPDATE_GOLDEN=1 rewrites the files instead of comparing.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/CObject.h"
#include "core/ParallelFor.h"
#include "diagnostics/TestEntry.h"
#include "host/Commands.h"
#include "rawimage/CRawImage.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "testing/CameraRecord.h"
#include "testing/Tools.h"
#include "testing/rawkit/DngWriter.h"

namespace fs = std::filesystem;
using namespace telmora::rawkit;
using telmora::testing::capture;
using telmora::testing::haveTool;
using telmora::testing::quoted;

namespace {

const fs::path kGolden = fs::path(TELMORA_SOURCE_DIR) / "diagnostics" / "tests" / "golden";

bool updating() {
    const char* v = std::getenv("TELMORA_UPDATE_GOLDEN");
    return v && std::string(v) == "1";
}

std::string readText(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Compares text with the golden file, or rewrites the file on request.
void expectGolden(const std::string& name, const std::string& text) {
    const fs::path path = kGolden / (name + ".json");
    if (updating()) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return;
    }
    ASSERT_TRUE(fs::exists(path)) << path << " is missing (TELMORA_UPDATE_GOLDEN=1 writes it)";
    EXPECT_EQ(text, readText(path)) << name << " differs from " << path;
}

dngSpec_s scene(bool linear, const std::string& camera) {
    dngSpec_s s;
    s.width = 64;
    s.height = 48;
    s.linearRaw = linear;
    s.uniqueCameraModel = camera;
    s.backwardVersion = dngVersion_t{1, 1, 0, 0};
    s.samples = testSamples(s.width, s.height, 16, linear ? 3 : 1);
    return s;
}

class Golden : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override {
        fs::remove_all(dir);
        parallelSettings().cpuCountQuery = nullptr;
        setCameraPluginLookup(nullptr);
        setMethodRoadsForTesting(nullptr);
    }
    std::string write(const dngSpec_s& s, const std::string& name) {
        const std::vector<uint8_t> bytes = makeDng(s).bytes();
        const fs::path path = dir / name;
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path.string();
    }
    const fs::path dir = fs::path(::testing::TempDir()) / ("telmora-golden-" + std::to_string(::getpid()));
};

long gInjectedCPUs = 1;
long injectedCPUs() { return gInjectedCPUs; }

}  // namespace

TEST_F(Golden, GenericCameraThroughTheCommand) {
    const fs::path telmora = fs::path(TELMORA_BUILD_DIR) / "telmora";
    if (!fs::exists(telmora)) GTEST_SKIP() << "the telmora command is not built";
    for (bool linear : {false, true}) {
        const std::string name = linear ? "generic-linear" : "generic-cfa";
        SCOPED_TRACE(name);
        const std::string path = write(scene(linear, "Rawkit Unknown Camera"), name + ".dng");
        std::string out, single;
        ASSERT_TRUE(capture(quoted(telmora.string()) + " tp " + quoted(path) + " 2>/dev/null", &out));
        expectGolden(name, out);
        if (haveTool("taskset")) {
            ASSERT_TRUE(capture("taskset -c 0 " + quoted(telmora.string()) + " tp " + quoted(path) + " 2>/dev/null", &single));
            EXPECT_EQ(single, out) << "on one processor";
        }
    }
}

TEST_F(Golden, CameraRecordOfferingZeroToSix) {
    const std::vector<std::string> roads = {"0", "1", "2", "3", "4", "5", "6", "7", "8"};
    setMethodRoadsForTesting(&roads);
    bk::Ref<bk::Dictionary> record = telmora::testing::cameraRecord({"6", "5", "4", "3", "2", "1", "0"});
    bk::Ref<bk::Dictionary> generic = telmora::testing::cameraRecord({});
    setCameraPluginLookup([&](const std::string& k) -> CCameraPlugin* {
        const bk::Dictionary* r = k == "dng.adobe.RawkitCamera" ? record.get() : k == "dng.adobe.generic" ? generic.get() : nullptr;
        if (!r) return nullptr;
        bk::Ref<bk::String> ks = bk::String::create(k);
        return CCameraPlugin::create(ks.get(), r);
    });
    const std::string path = write(scene(false, "Rawkit Camera"), "record.dng");
    auto run = [&] {
        CScopedAutoreleasePool pool;
        bk::Ref<bk::String> p = bk::String::create(path);
        bk::Ref<bk::Dictionary> arguments = bk::Dictionary::create({{"path", p.get()}});
        bk::Ref<bk::MutableDictionary> result = bk::adopt(TelmoraTP(arguments.get()));
        return telmora::host::jsonText(result.get()) + "\n";
    };
    const std::string first = run();
    expectGolden("record-0-to-6", first);
    EXPECT_EQ(run(), first) << "a second run";
    for (long cpus : {1L, 15L}) {
        gInjectedCPUs = cpus;
        parallelSettings().cpuCountQuery = injectedCPUs;
        EXPECT_EQ(run(), first) << cpus << " processors";
    }
}
