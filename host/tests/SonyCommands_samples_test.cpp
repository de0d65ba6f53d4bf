// The Sony samples through the bundle and the commands: the properties `telmora info` shows against
// exiftool (the maker note's lens identity and picture-style modes among them), the previews `telmora
// thumb` writes, and `telmora convert --raw` failing cleanly on the three truncated files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/Commands.h"
#include "host/tests/LoadBundle.h"
#include "platform/sorvex/PropertyKeys.h"
#include "testing/ExiftoolTable.h"
#include "testing/Samples.h"
#include "testing/Tools.h"

namespace fs = std::filesystem;
using namespace telmora::host;
using namespace telmora::testing;

namespace {

std::string arw(const char* name) { return (samplesDir() / "arw" / name).string(); }

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string exiftoolText(const std::string& file, const char* tag, bool numeric) {
    std::string out;
    capture(std::string("exiftool -s -s -s ") + (numeric ? "-n " : "") + "-" + tag + " " + quoted(file) + " 2>/dev/null",
            &out);
    return out.substr(0, out.find_last_not_of("\n ") + 1);
}

const char* const kFiles[] = {"trunc-sony-dslr-a330.arw", "trunc-sony-slt-a55.arw", "trunc-sony-zv-e10.arw"};

}  // namespace

TEST(SonyCommands, InfoAgreesWithExiftool) {
    TELMORA_REQUIRE_SAMPLES();
    if (!haveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    LoadedPlugin plugin;
    std::string error;
    ASSERT_TRUE(loadBundle(plugin, &error)) << error;
    for (const char* file : kFiles) {
        SCOPED_TRACE(file);
        OpenedFile opened;
        openFile(plugin, arw(file), nullptr, RequestKind::FullImage, 0, &opened, &error);
        ASSERT_TRUE(opened.handle) << error;
        const bk::Dictionary* properties = opened.handle->properties();
        ASSERT_NE(properties, nullptr);
        int compared = 0;
        for (const std::string& problem : compareWithExiftool(properties, exiftoolValues(arw(file)), &compared))
            ADD_FAILURE() << problem;
        EXPECT_GE(compared, 20);

        const bk::Dictionary* aux = properties->getDictionary(kSXImagePropertyExifAuxDictionary);
        ASSERT_NE(aux, nullptr);
        const auto* lensID = bk::as<bk::Number>(aux->get(kSXImagePropertyExifAuxLensID));
        ASSERT_NE(lensID, nullptr);
        EXPECT_EQ(std::to_string(lensID->int64Value()), exiftoolText(arw(file), "Sony:LensType", true));
        const bk::Dictionary* style = properties->getDictionary("{PictureStyle}");
        ASSERT_NE(style, nullptr);
        for (const char* mode : {"SceneMode", "ColorMode"}) {
            SCOPED_TRACE(mode);
            const bk::Array* entry = style->getArray(mode);
            ASSERT_NE(entry, nullptr);
            ASSERT_EQ(entry->count(), 3u);
            EXPECT_EQ(std::to_string(entry->atAs<bk::Number>(1)->int64Value()),
                      exiftoolText(arw(file), (std::string("Sony:") + mode).c_str(), true));
            EXPECT_EQ(entry->atAs<bk::String>(0)->utf8(), exiftoolText(arw(file), (std::string("Sony:") + mode).c_str(), false));
        }
    }
}

TEST(SonyCommands, ThumbWritesThePreviews) {
    TELMORA_REQUIRE_SAMPLES();
    if (!haveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    LoadedPlugin plugin;
    std::string error;
    ASSERT_TRUE(loadBundle(plugin, &error)) << error;
    const std::string dir = ::testing::TempDir() + "/telmora_sony_thumb_" + std::to_string(getpid());
    fs::create_directories(dir);
    // The A55's preview, byte for byte; the A330's and ZV-E10's previews lie past their ends, so their
    // thumbnails come out.
    struct {
        const char* file;
        const char* tag;
    } cases[] = {{"trunc-sony-slt-a55.arw", "PreviewImage"},
                 {"trunc-sony-dslr-a330.arw", "ThumbnailImage"},
                 {"trunc-sony-zv-e10.arw", "ThumbnailImage"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string jpeg = dir + "/out.jpg";
        ASSERT_EQ(runCommand("thumb", {arw(c.file), "-o", jpeg, "--size", "5000", "--overwrite"}), 0);
        std::string theirs;
        ASSERT_TRUE(capture("exiftool -b -" + std::string(c.tag) + " " + quoted(arw(c.file)) + " 2>/dev/null", &theirs));
        const std::string ours = fileText(jpeg);
        ASSERT_FALSE(theirs.empty());
        EXPECT_EQ(ours.size(), theirs.size());
        EXPECT_TRUE(ours == theirs);
        fs::remove(jpeg);
    }
    fs::remove_all(dir);
}

TEST(SonyCommands, ConvertRawFailsCleanly) {
    TELMORA_REQUIRE_SAMPLES();
    LoadedPlugin plugin;
    std::string error;
    ASSERT_TRUE(loadBundle(plugin, &error)) << error;
    const std::string dir = ::testing::TempDir() + "/telmora_sony_convert_" + std::to_string(getpid());
    fs::create_directories(dir);
    for (const char* file : kFiles) {
        SCOPED_TRACE(file);
        const std::string out = dir + "/out.tif";
        testing::internal::CaptureStderr();
        const int status = runCommand("convert", {"--overwrite", arw(file), "--raw", "-o", out});
        const std::string messages = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 1);
        EXPECT_NE(messages.find(file), std::string::npos) << messages;
        EXPECT_FALSE(fs::exists(out));
    }
    fs::remove_all(dir);
}
