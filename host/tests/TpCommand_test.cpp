// `telmora tp FILE` over DNGs of the generic camera made by the project's writer: the result as JSON in
// the order the entry wrote it, the filter trees from the host's image source, the same output on every
// run, and the empty result for a file that gives no raw image.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "host/tests/CommandTest.h"
#include "testing/Tools.h"
#include "testing/rawkit/DngWriter.h"

namespace fs = std::filesystem;
using namespace telmora::rawkit;
using telmora::testing::capture;
using telmora::testing::quoted;

namespace {

class TpCommand : public telmora::host::CommandTest {
protected:
    TpCommand() : CommandTest("telmora-tpcmd-") {}

    // Runs the command; its standard output in *out.
    bool tp(const std::string& path, std::string* out) {
        return capture(quoted(telmora.string()) + " tp " + quoted(path) + " 2>/dev/null", out);
    }
};

// A key's place in the output, npos when absent.
size_t at(const std::string& out, const std::string& key) { return out.find("\"" + key + "\": "); }

}  // namespace

TEST_F(TpCommand, GenericCameraDngsAsJsonInRecordOrder) {
    for (bool linear : {false, true}) {
        SCOPED_TRACE(linear ? "linear raw" : "CFA");
        dngSpec_s s;
        s.width = 64;
        s.height = 48;
        s.linearRaw = linear;
        s.uniqueCameraModel = std::string("Rawkit Unknown Camera");
        const std::string path = write(makeDng(s).bytes(), linear ? "linear.dng" : "cfa.dng");
        std::string out, again;
        ASSERT_TRUE(tp(path, &out));
        ASSERT_EQ(out.rfind("{\n  \"reconstruction\": {", 0), 0u) << out.substr(0, 400);
        const size_t reconstruction = at(out, "reconstruction"), metadata = at(out, "metadata"),
                     checksum = at(out, "rawdata_checksum");
        ASSERT_NE(metadata, std::string::npos);
        ASSERT_NE(checksum, std::string::npos);
        EXPECT_LT(reconstruction, metadata);
        EXPECT_LT(metadata, checksum);
        // Rendered through the host's image source: the trees before and after the plug-in's filters.
        EXPECT_NE(at(out, "FluxelInitialTreePre"), std::string::npos) << out.substr(0, 2000);
        EXPECT_NE(at(out, "FluxelInitialTreePost"), std::string::npos);
        EXPECT_EQ(out.find("0x7f"), std::string::npos) << "an address in the output";
        // Nothing in the result depends on the run.
        ASSERT_TRUE(tp(path, &again));
        EXPECT_EQ(out, again);
    }
}

TEST_F(TpCommand, FilesWithoutARawImageGiveTheEmptyResult) {
    for (const std::string& path : {write({}, "empty.dng"), write(std::vector<uint8_t>(300, 'x'), "text.nef")}) {
        std::string out;
        ASSERT_TRUE(tp(path, &out)) << path;
        EXPECT_EQ(out, "{\n  \"reconstruction\": {}\n}\n") << path;
    }
}

// A path that cannot be read is an error, not an empty result.
TEST_F(TpCommand, AMissingPathFails) {
    std::string out;
    EXPECT_FALSE(capture(quoted(telmora.string()) + " tp " + quoted((dir / "missing.dng").string()) + " 2>&1", &out));
    EXPECT_NE(out.find("missing.dng: no such file"), std::string::npos) << out;
}
