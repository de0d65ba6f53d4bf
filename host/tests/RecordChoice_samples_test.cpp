#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "host/Commands.h"
#include "host/ImageSource.h"
#include "host/tests/LoadBundle.h"
#include "testing/Samples.h"

using namespace telmora::host;
namespace fs = std::filesystem;

namespace {

std::string chosen(const LoadedPlugin& plugin, const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> header(plugin.headerLength());
    in.read(reinterpret_cast<char*>(header.data()), static_cast<std::streamsize>(header.size()));
    const imagePluginRecord_s* r =
        chooseRecord(plugin.records(), pathExtension(file.string()), header.data(), static_cast<size_t>(in.gcount()));
    return r ? recordTypeIdentifier(r) : "";
}

}  // namespace

// Each sample goes to the record of its format, or (while that format's match function cannot tell
// yet) to none; never to another format's record.
TEST(RecordChoice, EverySampleGoesToItsFormat) {
    TELMORA_REQUIRE_SAMPLES();
    LoadedPlugin plugin;
    std::string error;
    if (!loadBundle(plugin, &error)) GTEST_SKIP() << error;
    ASSERT_EQ(plugin.records().size(), 27u);
    // Formats whose match functions need no maker parser: the record must be chosen.
    const std::map<std::string, std::string> exact = {
        {"dng", "com.adobe.raw-image"}, {"gpr", "com.adobe.raw-image"}, {"arw", "com.sony.arw-raw-image"}};
    const std::map<std::string, std::string> own = {
        {"cr2", "com.canon.cr2-raw-image"}, {"crw", "com.canon.crw-raw-image"}, {"nef", "com.nikon.raw-image"},
        {"raf", "com.fuji.raw-image"},      {"mrw", "com.konicaminolta.raw-image"}, {"rw2", "com.panasonic.rw2-raw-image"},
        {"iiq", "com.phaseone.raw-image"},  {"orf", "com.olympus.raw-image"},  {"kdc", "com.kodak.raw-image"}};
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(telmora::testing::samplesDir())) {
        if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
        const std::string name = entry.path().filename().string();
        const std::string ext = pathExtension(name);
        const std::string got = chosen(plugin, entry.path());
        SCOPED_TRACE(entry.path().string() + " -> " + (got.empty() ? "none" : got));
        ++files;
        if (name.starts_with("misnamed-") || ext == "cr3" || ext == "x3f" || ext == "eip") {
            EXPECT_EQ(got, "");  // no record reads these
        } else if (exact.count(ext)) {
            EXPECT_EQ(got, exact.at(ext));
        } else if (own.count(ext)) {
            if (!got.empty() && ext == "orf") {
                EXPECT_TRUE(got.starts_with("com.olympus."));
            } else if (!got.empty()) {
                EXPECT_EQ(got, own.at(ext));
            }
        } else if (ext == "raw") {
            EXPECT_TRUE(got.empty() || got == "com.panasonic.raw-image" || got == "com.leica.raw-image");
        }
    }
    EXPECT_GT(files, 40);
}

TEST(RecordChoice, BadFilesGiveErrorsAndTheBatchGoesOn) {
    TELMORA_REQUIRE_SAMPLES();
    LoadedPlugin plugin;
    std::string error;
    if (!loadBundle(plugin, &error)) GTEST_SKIP() << error;
    const std::string dir = ::testing::TempDir() + "/telmora_bad_" + std::to_string(getpid());
    fs::create_directories(dir);
    const std::string empty = dir + "/empty.dng", text = dir + "/notes.dng", missing = dir + "/missing.dng";
    std::ofstream(empty).close();
    std::ofstream(text) << "not a raw file at all, just text that is long enough to be read as a header";
    const std::string good = (telmora::testing::samplesDir() / "dng/uncompressed-cfa14-magiclantern-canon-550d.dng").string();
    for (const std::string& f : {empty, text, missing}) {
        OpenedFile opened;
        std::string why;
        EXPECT_FALSE(openFile(plugin, f, nullptr, RequestKind::FullImage, 0, &opened, &why)) << f;
        EXPECT_FALSE(why.empty());
    }
    // One command over all of them: a non-zero status, and every file is tried.
    testing::internal::CaptureStderr();
    int status = runCommand("info", {empty, text, missing, good});
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    for (const std::string& f : {empty, text, missing}) EXPECT_NE(messages.find(f), std::string::npos) << messages;
    fs::remove_all(dir);
}
