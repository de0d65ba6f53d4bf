// The S5Pro sample through the bundle and the commands: the properties `telmora info` shows against
// exiftool (with the lens data and the picture-style settings of the maker note), the JPEG `telmora
// thumb` writes, and the clean failures of `convert --raw` for the S5Pro and the header-only RAFs.
#include <gtest/gtest.h>

#include <filesystem>

#include "host/Commands.h"
#include "host/tests/CommandChecks.h"
#include "host/tests/LoadBundle.h"
#include "platform/sorvex/PropertyKeys.h"
#include "testing/ExiftoolTable.h"
#include "testing/Samples.h"
#include "testing/Tools.h"

namespace fs = std::filesystem;
using namespace telmora::host;
using namespace telmora::testing;

namespace {

const std::string s5pro() { return (samplesDir() / "raf" / "meta-fujifilm-s5pro-superccd.raf").string(); }

// The value element (index 1) of a "{PictureStyle}" entry, or -1.
int64_t styleValue(const bk::Dictionary* properties, const char* key) {
    const bk::Dictionary* style = properties->getDictionary("{PictureStyle}");
    const auto* entry = style ? bk::as<bk::Array>(style->get(key)) : nullptr;
    const auto* n = entry && entry->count() > 1 ? bk::as<bk::Number>(entry->at(1)) : nullptr;
    return n ? n->int64Value() : -1;
}

}  // namespace

TEST(FujiCommands, InfoAgreesWithExiftool) {
    TELMORA_REQUIRE_SAMPLES();
    ASSERT_TRUE(haveTool("exiftool")) << "exiftool is not installed";
    LoadedPlugin plugin;
    std::string error;
    ASSERT_TRUE(loadBundle(plugin, &error)) << error;
    OpenedFile opened;
    openFile(plugin, s5pro(), nullptr, RequestKind::FullImage, 0, &opened, &error);
    ASSERT_TRUE(opened.handle) << error;
    const bk::Dictionary* properties = opened.handle->properties();
    ASSERT_NE(properties, nullptr);
    const std::map<std::string, std::string> exif = exiftoolValues(s5pro());
    int compared = 0;
    for (const std::string& problem : compareWithExiftool(properties, exif, &compared)) ADD_FAILURE() << problem;
    EXPECT_GE(compared, 20);
    const bk::Dictionary* aux = properties->getDictionary(kSXImagePropertyExifAuxDictionary);
    ASSERT_NE(aux, nullptr);
    const auto* lens = bk::as<bk::Array>(aux->get("LensInfo"));
    ASSERT_NE(lens, nullptr);
    ASSERT_EQ(lens->count(), 4u);
    const char* const tags[4] = {"FujiFilm:MinFocalLength", "FujiFilm:MaxFocalLength", "FujiFilm:MaxApertureAtMinFocal",
                                 "FujiFilm:MaxApertureAtMaxFocal"};
    const double expected[4] = {28, 70, 2.8, 2.8};
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(exif.count(tags[i])) << tags[i];
        EXPECT_NEAR(bk::as<bk::Number>(lens->at(i))->doubleValue(), std::stod(exif.at(tags[i])), 1e-6) << tags[i];
        EXPECT_NEAR(bk::as<bk::Number>(lens->at(i))->doubleValue(), expected[i], 1e-6) << tags[i];
    }
    const struct {
        const char* key;
        const char* tag;
    } styles[] = {{"Sharpness", "FujiFilm:Sharpness"}, {"Saturation", "FujiFilm:Saturation"},
                  {"FilmSimulation", "FujiFilm:FilmMode"}};
    for (const auto& s : styles) {
        ASSERT_TRUE(exif.count(s.tag)) << s.tag;
        EXPECT_EQ(std::to_string(styleValue(properties, s.key)), exif.at(s.tag)) << s.key;
    }
}

TEST(FujiCommands, ThumbWritesTheExifThumbnail) {
    TELMORA_REQUIRE_SAMPLES();
    ASSERT_TRUE(haveTool("exiftool")) << "exiftool is not installed";
    LoadedPlugin plugin;
    std::string error;
    ASSERT_TRUE(loadBundle(plugin, &error)) << error;
    // The RAF JPEG was stripped to 8 x 8: the choice is the 160 x 120 Exif thumbnail.
    expectThumbIsExiftoolImage(s5pro(), "ThumbnailImage");
}

TEST(FujiCommands, FilesWithoutSensorDataFailConvertCleanly) {
    TELMORA_REQUIRE_SAMPLES();
    LoadedPlugin plugin;
    std::string error;
    ASSERT_TRUE(loadBundle(plugin, &error)) << error;
    expectConvertFailsCleanly({fs::path(s5pro()), samplesDir() / "header-only" / "filetype-head.raf",
                               samplesDir() / "header-only" / "libopenraw-head.raf"});
}
