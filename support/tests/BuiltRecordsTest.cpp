// The records the build packs: the archive opens, every record is listed, and the telmora command
// prints the generic DNG camera.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "platform/sys/Log.h"
#include "support/CTelmoraSupport.h"
#include "support/tests/SupportTestUtil.h"
#include "support/tests/ZipWriter.h"
#include "testing/ScratchDir.h"
#include "testing/Tools.h"

namespace {

const std::string kBuild = TELMORA_BUILD_DIR;

struct BuiltRecordsTest : ::testing::Test {
    CScopedAutoreleasePool pool;
    bk::AutoreleasePool bkPool;
    void SetUp() override {
        sys::setLogSink([](sys::LogLevel, const std::string&, const std::string&) {});
        bk::Ref<bk::URL> url = bk::URL::createWithFileSystemPath(kBuild + "/TelmoraSupport.bundle", true);
        CTelmoraSupport::shared()->setBundle(std::make_shared<CTelmoraSupportBundle>(url.get()));
    }
    void TearDown() override {
        CTelmoraSupport::shared()->setBundle(nullptr);
        sys::setLogSink(nullptr);
    }
};

TEST_F(BuiltRecordsTest, GenericDngRecordIsPacked) {
    CCameraPlugin* generic = CTelmoraSupport::shared()->cameraPluginForKey(bk::str("dng.adobe.generic").get());
    ASSERT_NE(generic, nullptr);
    ASSERT_NE(generic->rawImageClassName(), nullptr);
    EXPECT_EQ(generic->rawImageClassName()->utf8(), "CRawImageAdobeDNG");
    EXPECT_TRUE(generic->isSupportedByThisVersion());
    // The filter chain at V8 renders it, with the opcodes that feed the chain switched on; method 3 and
    // the oldest processor methods are offered beside it.
    EXPECT_EQ(generic->supportedMethods(), (std::vector<std::string>{"8", "3", "1", "0"}));
    generic->setVariableResolver([](const bk::String* name) -> bk::Ref<bk::Object> {
        if (*name == "methodNumber") return bk::Number::create(int32_t(9));
        return nullptr;
    });
    auto absent = [] { return bk::Ref<bk::Object>(); };
    bool gainMaps = false, lensCorrection = false;
    EXPECT_TRUE(generic->applyGainMap(gainMaps, absent));
    EXPECT_TRUE(generic->applyLensCorrection(lensCorrection, absent));
    EXPECT_TRUE(gainMaps);
    EXPECT_TRUE(lensCorrection);
    // The noise reduction's generic tuning at V8: dictionaries and arrays the filter reads.
    bk::Ref<bk::Object> iso, trim, despeckle, low;
    ASSERT_TRUE(generic->evaluatedValueForKey("RAWReduceNoise", "ISODictionary", iso));
    ASSERT_TRUE(generic->evaluatedValueForKey("RAWReduceNoise", "TrimParameters", trim));
    ASSERT_TRUE(generic->evaluatedValueForKey("RAWReduceNoise", "DespeckleParameters", despeckle));
    ASSERT_TRUE(generic->evaluatedValueForKey("RAWReduceNoise", "LowCurvatureThreshold", low));
    auto* isoDictionary = bk::as<bk::Dictionary>(iso.get());
    ASSERT_NE(isoDictionary, nullptr);
    ASSERT_NE(isoDictionary->getArray("ISOList"), nullptr);
    EXPECT_EQ(isoDictionary->getArray("ISOList")->count(), 8u);
    for (const char* key : {"FYMa", "EYSDb", "FullCMa", "EighthCSDb", "FCNRa", "ECNDb"}) {
        ASSERT_NE(isoDictionary->getArray(key), nullptr) << key;
        EXPECT_EQ(isoDictionary->getArray(key)->count(), 8u) << key;
    }
    ASSERT_NE(bk::as<bk::Dictionary>(trim.get()), nullptr);
    EXPECT_NE(bk::as<bk::Dictionary>(trim.get())->getArray("color"), nullptr);
    ASSERT_NE(bk::as<bk::Dictionary>(despeckle.get()), nullptr);
    EXPECT_NE(bk::as<bk::Dictionary>(despeckle.get())->get("enabled"), nullptr);
    ASSERT_NE(bk::as<bk::Array>(low.get()), nullptr);
    EXPECT_EQ(bk::as<bk::Array>(low.get())->count(), 4u);
    generic->setVariableResolver(nullptr);

    bk::Ref<bk::Dictionary> list = bk::adopt(CreateListOfSupportedCamerasAndVersions(0));
    ASSERT_TRUE(list);
    EXPECT_NE(describeValue(list->get("keyArray")).find("'Generic DNG'"), std::string::npos);
}

TEST_F(BuiltRecordsTest, UnsupportedRecordIsInstalled) {
    bk::Ref<bk::URL> url = bk::URL::createWithFileSystemPath(kBuild + "/Telmora.bundle/Resources/unsupported.camera", false);
    bk::Ref<bk::Object> root = bk::propertyListCreateWithFile(url.get(), bk::PropertyListMutability::Immutable, nullptr);
    bk::Dictionary* record = bk::as<bk::Dictionary>(root.get());
    ASSERT_NE(record, nullptr);
    CCameraPlugin* plugin = CCameraPlugin::create(bk::str("unsupported").get(), record);
    EXPECT_EQ(plugin->supportedMethods(), (std::vector<std::string>{"2"}));
    EXPECT_TRUE(plugin->isSupportedByThisVersion());
}

TEST(TelmoraCommandTest, CamerasListsTheGenericDngCamera) {
    const std::string tool = kBuild + "/telmora";
    struct stat st;
    if (stat(tool.c_str(), &st) != 0) GTEST_SKIP() << "telmora command not built";
    for (const char* args : {" cameras", " cameras --versions"}) {
        std::string out;
        EXPECT_TRUE(telmora::testing::capture(tool + args + " 2>&1", &out)) << out;
        EXPECT_NE(out.find("Generic DNG"), std::string::npos) << args << ": " << out;
    }
}

// The packer refuses a record whose raw-image class no factory of the build serves, naming both.
TEST(PackAssetsTest, RecordClassNeedsAFactory) {
    const std::string packer = kBuild + "/telmora_pack_assets";
    struct stat st;
    if (stat(packer.c_str(), &st) != 0) GTEST_SKIP() << "packer not built";
    const std::string dir = telmora::testing::makeScratchDir("telmora-pack");
    ASSERT_FALSE(dir.empty());
    const struct {
        const char* className;
        bool packed;
    } cases[] = {
        {"CRawImageAdobeDNG", true},
        {"CRawImageNikonBase", true},
        {"CRawImagePhaseOneBase", false},  // in the registration table, but its factory is not built
        {"CRawImageNoSuchClass", false},
    };
    for (const auto& c : cases) {
        const std::string record = dir + "/maker.model.cam";
        writeFile(record, plistText(std::string("<key>rawImageClass</key><dict><key>className</key><string>") +
                                    c.className + "</string></dict>"));
        std::string err;
        const bool packed = telmora::testing::capture(
            telmora::testing::quoted(packer) + " " + telmora::testing::quoted(dir + "/out.assets") + " --methods= " +
                telmora::testing::quoted(record) + " 2>&1",
            &err);
        EXPECT_EQ(packed, c.packed) << c.className << ": " << err;
        if (!c.packed) {
            EXPECT_NE(err.find(record), std::string::npos) << err;
            EXPECT_NE(err.find(std::string("\"") + c.className + "\""), std::string::npos) << err;
        }
    }
    telmora::testing::removeScratchDir(dir);
}

}  // namespace
