// Konica Minolta, Kodak, Kyocera and Phase One samples through the plug-in and the command: the A2's and
// the Credo 40's properties against exiftool, and clean failures of `convert --raw` for files without
// sensor data or of formats no record serves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "host/tests/LoadBundle.h"
#include "testing/ExiftoolTable.h"
#include "testing/Samples.h"
#include "testing/Tools.h"

namespace fs = std::filesystem;
using namespace telmora::host;
using namespace telmora::testing;

// Opens each file through the plug-in without options and turns every mismatch with exiftool into
// its own failure, so one run lists them all.
TEST(MakerFilesCommands, PropertiesAgreeWithExiftool) {
    TELMORA_REQUIRE_SAMPLES();
    ASSERT_TRUE(haveTool("exiftool")) << "exiftool is not installed";
    LoadedPlugin plugin;
    std::string error;
    ASSERT_TRUE(loadBundle(plugin, &error)) << error;
    for (const char* file : {"mrw/meta-minolta-dimage-a2.mrw", "iiq/meta-leaf-credo40.iiq"}) {
        SCOPED_TRACE(file);
        const std::string path = (samplesDir() / file).string();
        // Declared inside the loop, so it is destroyed before the next file is opened and before
        // the plug-in it came from.
        OpenedFile opened;
        openFile(plugin, path, nullptr, RequestKind::FullImage, 0, &opened, &error);
        ASSERT_TRUE(opened.handle) << error;
        int compared = 0;
        for (const std::string& problem : compareWithExiftool(opened.handle->properties(), exiftoolValues(path), &compared))
            ADD_FAILURE() << problem;
        std::printf("%s: %d properties compared with exiftool\n", file, compared);
        // Without this floor, a file with no properties in common with exiftool would report no
        // problems and pass.
        EXPECT_GE(compared, 10);
    }
}

// Two of these files also pass the property test above: readable metadata does not imply that
// --raw succeeds.
TEST(MakerFilesCommands, FilesWithoutImageFailConvertRawWithAMessage) {
    TELMORA_REQUIRE_SAMPLES();
    const fs::path command = fs::path(TELMORA_BUILD_DIR) / "telmora";
    ASSERT_TRUE(fs::exists(command));
    const fs::path out = fs::path(::testing::TempDir()) / ("telmora-makers-raw-" + std::to_string(::getpid()) + ".tiff");
    std::vector<fs::path> files = {"mrw/meta-minolta-dimage-a2.mrw", "header-only/libopenraw-head.mrw",
                                   "raw/kodak-easyshare-c330-headerless-yrgb.raw", "raw/meta-kyocera-contax-n-digital.raw",
                                   "iiq/meta-phaseone-p65plus-captureone.eip", "iiq/meta-leaf-credo40.iiq"};
    // Entries come back with the samples folder in front; they are rebuilt as kdc/name because the
    // loop prepends that folder to every path.
    for (const auto& e : fs::directory_iterator(samplesDir() / "kdc")) files.push_back(fs::path("kdc") / e.path().filename());
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        std::string messages;
        // The bundle is named in the command's own environment since this test never calls
        // loadBundle; 2>&1 brings stderr into the messages searched below.
        EXPECT_FALSE(capture("TELMORA_BUNDLE=" + quoted((fs::path(TELMORA_BUILD_DIR) / "Telmora.bundle").string()) + " " +
                                 quoted(command.string()) + " convert --overwrite --raw " + quoted((samplesDir() / file).string()) +
                                 " -o " + quoted(out.string()) + " 2>&1",
                             &messages));
        // A crash would also exit with failure, so the command's own prefix must appear, and
        // neither the C++ runtime's uncaught-exception text nor a sanitizer report.
        EXPECT_NE(messages.find("telmora: "), std::string::npos) << messages;
        EXPECT_EQ(messages.find("terminate"), std::string::npos) << messages;
        EXPECT_EQ(messages.find("Sanitizer"), std::string::npos) << messages;
    }
    // Removing a path that does not exist is no error, which is the expected case here.
    fs::remove(out);
}
