// What the telmora command says when a file the project's writer makes cannot be decoded: the cause in
// its own words, not that the plug-in failed. And `telmora methods` with the keys `telmora cameras` prints.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "host/tests/CommandTest.h"
#include "testing/Tools.h"
#include "testing/rawkit/DngWriter.h"
#include "testing/rawkit/NefWriter.h"

namespace fs = std::filesystem;
using namespace telmora::rawkit;
using telmora::testing::capture;
using telmora::testing::quoted;

namespace {

class CommandErrors : public telmora::host::CommandTest {
protected:
    CommandErrors() : CommandTest("telmora-errors-") {}

    // Runs the command (with environment settings before it) over the bytes written to name (convert
    // writing into the scratch folder); its standard error and output in *messages.
    bool run(const std::string& environment, const std::string& command, const std::vector<uint8_t>& bytes,
             const std::string& name, const std::string& options, std::string* messages) {
        const std::string in = write(bytes, name);
        if (in.empty()) return false;
        const std::string output =
            command == "convert" ? " --overwrite -o " + quoted((dir / "out.tiff").string()) : "";
        return capture(environment + " " + quoted(telmora.string()) + " " + command + " " + quoted(in) + " " +
                           options + output + " 2>&1",
                       messages);
    }
};

dngSpec_s scene() {
    dngSpec_s s;
    s.width = 64;
    s.height = 48;
    return s;
}

std::vector<uint8_t> cutOff(std::vector<uint8_t> bytes, size_t kept) {
    bytes.resize(kept);
    return bytes;
}

// A NEF of an 8 x 4 sensor in 12 bits.
std::vector<uint8_t> nefOf(const std::string& model) {
    nefFile_s f;
    f.model = model;
    f.width = 8;
    f.height = 4;
    f.rawData.assign(size_t(f.width) * f.height * 2, 0);
    return writeNef(f);
}

}  // namespace

TEST_F(CommandErrors, MessagesNameTheCause) {
    dngSpec_s unknownCompression = scene();
    unknownCompression.compression = 12345;
    const std::vector<uint8_t> dng = makeDng(scene()).bytes();
    const std::string noDevice = "OCL_ICD_VENDORS=/nonexistent OCL_ICD_FILENAMES=";
    struct Case {
        const char* what;
        std::string environment;
        const char* command;
        std::vector<uint8_t> bytes;
        const char* name;
        const char* options;
        const char* message;
    } cases[] = {
        {"truncated DNG", "", "convert", cutOff(dng, dng.size() - 2000), "cut.dng", "", "the file is truncated"},
        {"truncated DNG, sensor data", "", "convert", cutOff(dng, dng.size() - 2000), "cut.dng", "--raw",
         "the file is truncated"},
        {"DNG cut inside its IFD", "", "info", cutOff(dng, 40), "head.dng", "", "the file is truncated"},
        {"unknown compression", "", "convert", makeDng(unknownCompression).bytes(), "packed.dng", "",
         "unsupported compression 12345"},
        {"unknown compression, info", "", "info", makeDng(unknownCompression).bytes(), "packed.dng", "",
         "unsupported compression 12345"},
        {"camera without a record", "", "convert", nefOf("NIKON Q9"), "q9.nef", "--raw",
         "no camera record for NIKON CORPORATION NIKON Q9"},
        {"no OpenCL device, method 6", noDevice, "convert", dng, "scene.dng", "--method 6",
         "no OpenCL device for method 6"},
        {"no OpenCL device, method 7", noDevice, "convert", dng, "scene.dng", "--method 7",
         "no OpenCL device for method 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string messages;
        EXPECT_FALSE(run(c.environment, c.command, c.bytes, c.name, c.options, &messages));
        // One line that names the file and the cause.
        EXPECT_NE(messages.find(std::string(c.name) + ": " + c.message), std::string::npos) << messages;
        EXPECT_EQ(messages.find("the plug-in"), std::string::npos) << messages;
    }
}

// The same file whole decodes, with the methods of its record that need no OpenCL device too.
TEST_F(CommandErrors, WholeFilesDecode) {
    const std::vector<uint8_t> dng = makeDng(scene()).bytes();
    for (const char* options : {"", "--raw", "--method 3", "--method 4"}) {
        SCOPED_TRACE(options);
        std::string messages;
        EXPECT_TRUE(run("", "convert", dng, "scene.dng", options, &messages)) << messages;
    }
}

TEST_F(CommandErrors, MethodsTakeTheKeysCamerasPrints) {
    std::string list;
    ASSERT_TRUE(capture(quoted(telmora.string()) + " cameras", &list)) << list;
    std::istringstream lines(list);
    std::string line;
    size_t cameras = 0;
    while (std::getline(lines, line)) {
        SCOPED_TRACE(line);
        const size_t tab = line.find('\t'), second = line.find('\t', tab + 1);
        ASSERT_NE(second, std::string::npos);
        const std::string name = line.substr(0, tab), id = line.substr(tab + 1, second - tab - 1);
        // The methods as `cameras` lists them, newest first; `methods` lists them oldest first.
        std::istringstream listed(line.substr(second + 1));
        std::vector<std::string> expected;
        for (std::string m; listed >> m;) expected.insert(expected.begin(), m);
        for (const std::string& key : {name, id}) {
            std::string methods;
            ASSERT_TRUE(capture(quoted(telmora.string()) + " methods " + quoted(key) + " 2>&1", &methods)) << key;
            std::istringstream got(methods);
            std::vector<std::string> answered;
            for (std::string m; got >> m;) answered.push_back(m);
            EXPECT_EQ(answered, expected) << key;
        }
        ++cameras;
    }
    EXPECT_GT(cameras, 0u);
    std::string unknown;
    EXPECT_FALSE(capture(quoted(telmora.string()) + " methods " + quoted("No Such Camera") + " 2>&1", &unknown));
    EXPECT_NE(unknown.find("no reconstruction methods"), std::string::npos) << unknown;
}
