// The DMC-LX3 sample through the bundle and the commands: the properties `telmora info` shows against
// exiftool (with IFD0's ISO and the maker note's serial number), the JPEG `telmora thumb` writes, and
// the clean failures of `convert --raw` for the LX3 and the header-only ORF and RW2.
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

const std::string lx3() { return (samplesDir() / "rw2" / "meta-panasonic-dmc-lx3.rw2").string(); }

}  // namespace

TEST(PanasonicCommands, InfoAgreesWithExiftool) {
    TELMORA_REQUIRE_SAMPLES();
    if (!haveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    LoadedPlugin plugin;
    std::string error;
    ASSERT_TRUE(loadBundle(plugin, &error)) << error;
    OpenedFile opened;
    openFile(plugin, lx3(), nullptr, RequestKind::FullImage, 0, &opened, &error);
    ASSERT_TRUE(opened.handle) << error;
    const bk::Dictionary* properties = opened.handle->properties();
    ASSERT_NE(properties, nullptr);
    int compared = 0;
    for (const std::string& problem : compareWithExiftool(properties, exiftoolValues(lx3()), &compared))
        ADD_FAILURE() << problem;
    EXPECT_GE(compared, 20);
    const bk::Dictionary* exif = properties->getDictionary(kSXImagePropertyExifDictionary);
    ASSERT_NE(exif, nullptr);
    const auto* iso = bk::as<bk::Array>(exif->get(kSXImagePropertyExifISOSpeedRatings));
    ASSERT_NE(iso, nullptr);
    EXPECT_EQ(bk::as<bk::Number>(iso->at(0))->int64Value(), 80);
    const bk::Dictionary* aux = properties->getDictionary(kSXImagePropertyExifAuxDictionary);
    ASSERT_NE(aux, nullptr);
    EXPECT_NE(aux->get(kSXImagePropertyExifAuxSerialNumber), nullptr);
}

TEST(PanasonicCommands, ThumbWritesTheJpgFromRaw) {
    TELMORA_REQUIRE_SAMPLES();
    if (!haveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    LoadedPlugin plugin;
    std::string error;
    ASSERT_TRUE(loadBundle(plugin, &error)) << error;
    expectThumbIsExiftoolImage(lx3(), "JpgFromRaw");
}

TEST(PanasonicCommands, FilesWithoutSensorDataFailConvertCleanly) {
    TELMORA_REQUIRE_SAMPLES();
    LoadedPlugin plugin;
    std::string error;
    ASSERT_TRUE(loadBundle(plugin, &error)) << error;
    expectConvertFailsCleanly({fs::path(lx3()), samplesDir() / "header-only" / "filetype-head.rw2",
                               samplesDir() / "header-only" / "filetype-head.orf"});
}
