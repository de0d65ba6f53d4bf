// The records the build packs: the archive opens, every record is listed, and the telmora command
// prints the generic DNG camera.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "platform/sys/Log.h"
#include "support/CTelmoraSupport.h"
#include "support/LegacyCameraIdentifiers.h"
#include "support/tests/SupportTestUtil.h"
#include "support/tests/ZipWriter.h"
#include "testing/ScratchDir.h"
#include "testing/Tools.h"

namespace {

// A string literal from the build. The bundle, the command and the packer are looked up below it.
const std::string kBuild = TELMORA_BUILD_DIR;

// The support object is shared and outlives a test, so the fixture points it at the built bundle
// before the test and detaches it afterwards. A test that needs the packed records must use this
// fixture.
struct BuiltRecordsTest : ::testing::Test {
    // Both pools are members, so they exist before SetUp runs and drain after TearDown. Objects
    // autoreleased during a test stay valid for its whole body.
    CScopedAutoreleasePool pool;
    bk::AutoreleasePool bkPool;
    void SetUp() override {
        // Swallows log output during the test; TearDown passes null to take this sink out again.
        sys::setLogSink([](sys::LogLevel, const std::string&, const std::string&) {});
        // The flag is true because a bundle is a directory; the plain record file read further
        // down passes false.
        bk::Ref<bk::URL> url = bk::URL::createWithFileSystemPath(kBuild + "/TelmoraSupport.bundle", true);
        CTelmoraSupport::shared()->setBundle(std::make_shared<CTelmoraSupportBundle>(url.get()));
    }
    void TearDown() override {
        // The bundle is detached before the log sink is removed, so anything logged while
        // detaching is still swallowed.
        CTelmoraSupport::shared()->setBundle(nullptr);
        sys::setLogSink(nullptr);
    }
};

TEST_F(BuiltRecordsTest, GenericDngRecordIsPacked) {
    // A record is looked up by its key. The assertions on the pointer and on the class name end
    // the test early, because both are dereferenced in the lines that follow.
    CCameraPlugin* generic = CTelmoraSupport::shared()->cameraPluginForKey(bk::str("dng.adobe.generic").get());
    ASSERT_NE(generic, nullptr);
    ASSERT_NE(generic->rawImageClassName(), nullptr);
    EXPECT_EQ(generic->rawImageClassName()->utf8(), "CRawImageAdobeDNG");
    EXPECT_TRUE(generic->isSupportedByThisVersion());
    // The filter chain at V8 renders it, with the opcodes that feed the chain switched on; the device
    // methods, the V3 engine's, method 3 and the oldest processor methods are offered beside it.
    EXPECT_EQ(generic->supportedMethods(), (std::vector<std::string>{"8", "7", "6", "5", "4", "3", "1", "0"}));
    // Answers methodNumber with 9. The numbering counts v2.1 as method 3, which shifts later
    // versions up by one: v3 is 4, v4 is 5, and v8 is 9. Any other variable resolves to null.
    generic->setVariableResolver([](const bk::String* name) -> bk::Ref<bk::Object> {
        if (*name == "methodNumber") return bk::Number::create(int32_t(9));
        return nullptr;
    });
    // An inherited-value source that has nothing to give, so a flag that comes out true has its
    // value from the record itself.
    auto absent = [] { return bk::Ref<bk::Object>(); };
    // Both start false, so the checks below also show that the getters wrote to them.
    bool gainMaps = false, lensCorrection = false;
    EXPECT_TRUE(generic->applyGainMap(gainMaps, absent));
    EXPECT_TRUE(generic->applyLensCorrection(lensCorrection, absent));
    EXPECT_TRUE(gainMaps);
    EXPECT_TRUE(lensCorrection);
    // The noise reduction's generic tuning at V8: dictionaries and arrays the filter reads.
    bk::Ref<bk::Object> iso, trim, despeckle, low;
    // The four lookups name the filter first and the key second. They are assertions because the
    // objects they fill are cast and read afterwards.
    ASSERT_TRUE(generic->evaluatedValueForKey("RAWReduceNoise", "ISODictionary", iso));
    ASSERT_TRUE(generic->evaluatedValueForKey("RAWReduceNoise", "TrimParameters", trim));
    ASSERT_TRUE(generic->evaluatedValueForKey("RAWReduceNoise", "DespeckleParameters", despeckle));
    ASSERT_TRUE(generic->evaluatedValueForKey("RAWReduceNoise", "LowCurvatureThreshold", low));
    // The cast gives null for a value of another type, so it is checked before the dictionary is
    // used.
    auto* isoDictionary = bk::as<bk::Dictionary>(iso.get());
    ASSERT_NE(isoDictionary, nullptr);
    ASSERT_NE(isoDictionary->getArray("ISOList"), nullptr);
    EXPECT_EQ(isoDictionary->getArray("ISOList")->count(), 8u);
    // These arrays must have the same eight elements as ISOList, so that an index found in the ISO
    // list is valid in them too. The key is added to the message because the loop would not show
    // which array failed.
    for (const char* key : {"FYMa", "EYSDb", "FullCMa", "EighthCSDb", "FCNRa", "ECNDb"}) {
        ASSERT_NE(isoDictionary->getArray(key), nullptr) << key;
        EXPECT_EQ(isoDictionary->getArray(key)->count(), 8u) << key;
    }
    ASSERT_NE(bk::as<bk::Dictionary>(trim.get()), nullptr);
    EXPECT_NE(bk::as<bk::Dictionary>(trim.get())->getArray("color"), nullptr);
    ASSERT_NE(bk::as<bk::Dictionary>(despeckle.get()), nullptr);
    // Checks that the entry exists; its value is left open here.
    EXPECT_NE(bk::as<bk::Dictionary>(despeckle.get())->get("enabled"), nullptr);
    ASSERT_NE(bk::as<bk::Array>(low.get()), nullptr);
    EXPECT_EQ(bk::as<bk::Array>(low.get())->count(), 4u);
    // The plug-in came from the shared support object, so the resolver of this test is taken off
    // instead of being left on an object that later code may be handed.
    generic->setVariableResolver(nullptr);

    // The Create function hands back a reference the caller owns. Adopting it lets the Ref release
    // it without an additional retain.
    bk::Ref<bk::Dictionary> list = bk::adopt(CreateListOfSupportedCamerasAndVersions(0));
    ASSERT_TRUE(list);
    // The text form puts strings in single quotes. Searching with the quotes matches the whole
    // name and not a part of a longer one.
    EXPECT_NE(describeValue(list->get("keyArray")).find("'Generic DNG'"), std::string::npos);
}

// Reads the installed property list straight from disk and builds a plug-in from it, without going
// through the shared support object. The record pointer belongs to root, which therefore has to
// stay in scope until the last check.
TEST_F(BuiltRecordsTest, UnsupportedRecordIsInstalled) {
    bk::Ref<bk::URL> url = bk::URL::createWithFileSystemPath(kBuild + "/Telmora.bundle/Resources/unsupported.camera", false);
    bk::Ref<bk::Object> root = bk::propertyListCreateWithFile(url.get(), bk::PropertyListMutability::Immutable, nullptr);
    bk::Dictionary* record = bk::as<bk::Dictionary>(root.get());
    ASSERT_NE(record, nullptr);
    CCameraPlugin* plugin = CCameraPlugin::create(bk::str("unsupported").get(), record);
    EXPECT_EQ(plugin->supportedMethods(), (std::vector<std::string>{"2"}));
    EXPECT_TRUE(plugin->isSupportedByThisVersion());
}

// Runs the built command as a separate process, so it needs neither the fixture nor the shared
// support object.
TEST(TelmoraCommandTest, CamerasListsTheGenericDngCamera) {
    const std::string tool = kBuild + "/telmora";
    struct stat st;
    // A build without the command skips the test and does not fail it.
    if (stat(tool.c_str(), &st) != 0) GTEST_SKIP() << "telmora command not built";
    for (const char* args : {" cameras", " cameras --versions"}) {
        std::string out;
        // Standard error is folded into the captured text, so a failure message shows the
        // command's own diagnostics.
        EXPECT_TRUE(telmora::testing::capture(tool + args + " 2>&1", &out)) << out;
        EXPECT_NE(out.find("Generic DNG"), std::string::npos) << args << ": " << out;
    }
}

// The cameras of the sample files: each record is packed under the key its parser builds, offers the
// processor methods of the build that reconstruct its mosaic (with measured noise models, methods 8 and 3
// first), and is what the legacy identifiers of the camera stand for.
struct sampleCamera_s {
    // Has to equal the packed record's key exactly, since it is used both for the lookup and as
    // the expected result for the identifiers.
    const char* key;
    // Compared with the command's output, where a tab must follow it.
    const char* name;
    // May be empty, as for the Nikon D7100; the identifier loop then checks nothing for that row.
    std::vector<const char*> identifiers;  // legacy identifiers that stand for the key
    // In the record's order, newest first. A row that gives no list gets this default, so the EOS
    // 350D is expected to offer 2, 1 and 0.
    std::vector<std::string> methods = {"2", "1", "0"};
};

// Two tests walk this table: one compares it with the packed records, the other with the printed
// list. A new row must hold in both.
const sampleCamera_s kSampleCameras[] = {
    {"crw.canon.18087936.2224.1456", "Canon EOS D30", {"Canon EOS D30", "TMID_CanonEOSD30"}, {"8", "3", "2", "1", "0"}},
    // Four colours: the version-2 engine reconstructs three-colour mosaics only.
    {"crw.canon.67371008.2144.1560", "Canon PowerShot G1", {}, {"1", "0"}},
    {"crw.canon.17825792.2376.1728", "Canon PowerShot G2", {}, {"8", "3", "2", "1", "0"}},
    {"crw.canon.17891328.2376.1728", "Canon PowerShot S40", {}, {"8", "3", "2", "1", "0"}},
    {"crw.canon.2147484016.3152.2068", "Canon EOS DIGITAL REBEL",
     {"Canon EOS DIGITAL REBEL", "Canon EOS 300D DIGITAL", "Canon EOS Kiss Digital", "TMID_CanonEOS300D"}},
    {"cr2.canon.2147484041.3516.2328", "Canon EOS 350D DIGITAL", {"Canon EOS 350D DIGITAL", "TMID_CanonEOS350D"}},
    {"cr2.canon.2147484181.5712.3774", "Canon EOS-1Ds Mark III", {"Canon EOS-1Ds Mark III", "TMID_CanonEOS1DsMarkIII"}},
    {"cr2.canon.41025536.3744.2784", "Canon PowerShot S90", {"TMID_CanonPowerShotS90"}},
    {"nef.nikon.D1", "Nikon D1", {"Nikon D1", "TMID_NikonD1"}, {"8", "3", "2", "1", "0"}},
    {"nef.nikon.D70", "Nikon D70", {"Nikon D70", "TMID_NikonD70"}},
    {"nef.nikon.D7100", "Nikon D7100", {}},
    {"arw.sony.264", "Sony DSLR-A330", {"TMID_SonyDSLRA330"}},
    {"arw.sony.281", "Sony SLT-A55V", {"TMID_SonyDSLRSLTA55"}},
    {"arw.sony.382", "Sony ZV-E10", {}},
    {"rw2.panasonic.DMC-LX3", "Panasonic DMC-LX3", {"TMID_PanasonicDMCLX3"}},
    {"mrw.minolta.DiMAGEA2", "Konica Minolta DiMAGE A2", {"Konica Minolta DiMAGE A2", "TMID_MinoltaDiMAGEA2"}},
};

TEST_F(BuiltRecordsTest, SampleCamerasArePackedWithTheBuildsMethods) {
    for (const sampleCamera_s& c : kSampleCameras) {
        // Adds the key to any failure message inside the loop, since the checks themselves do not
        // name the camera.
        SCOPED_TRACE(c.key);
        CCameraPlugin* plugin = CTelmoraSupport::shared()->cameraPluginForKey(bk::str(c.key).get());
        // A missing record ends the whole test here, so the rows after it are not checked in that
        // run.
        ASSERT_NE(plugin, nullptr);
        EXPECT_TRUE(plugin->isSupportedByThisVersion());
        // Vector equality also compares the order, so the same methods listed in another order
        // would fail.
        EXPECT_EQ(plugin->supportedMethods(), c.methods);
        // Several identifiers may lead to one key: the four of the EOS DIGITAL REBEL row all give
        // crw.canon.2147483648-style numbering with that row's own model and size.
        for (const char* identifier : c.identifiers) EXPECT_EQ(legacyCameraIdentifier(identifier), c.key) << identifier;
    }
    // DNG files of the 350D are keyed by the model the sample DNG names.
    EXPECT_EQ(legacyCameraIdentifier("Canon EOS 350D DIGITAL dng"), "dng.adobe.CanonEOS350D");
}

TEST(TelmoraCommandTest, CamerasListsEverySampleCameraWithItsMethods) {
    const std::string tool = kBuild + "/telmora";
    struct stat st;
    if (stat(tool.c_str(), &st) != 0) GTEST_SKIP() << "telmora command not built";
    std::string out;
    ASSERT_TRUE(telmora::testing::capture(tool + " cameras 2>&1", &out)) << out;
    for (const sampleCamera_s& c : kSampleCameras) {
        // The tab ends the name, so Nikon D1 is not found in a line for a longer name such as
        // Nikon D1X.
        const size_t at = out.find(std::string(c.name) + "\t");
        ASSERT_NE(at, std::string::npos) << c.name << ": " << out;
        // Cuts from the name to the end of its line. If no newline follows, the length is larger
        // than what is left and substr stops at the end of the text.
        const std::string line = out.substr(at, out.find('\n', at) - at);
        std::string methods;
        // Joins with single spaces and none in front: 8, 3, 2 becomes "8 3 2".
        for (const std::string& m : c.methods) methods += (methods.empty() ? "" : " ") + m;
        // The methods are the last column, so the text after the last tab is compared. A tab is
        // sure to be there, because the search above matched one.
        EXPECT_EQ(line.substr(line.rfind('\t') + 1), methods) << line;
    }
    EXPECT_NE(out.find("Generic DNG"), std::string::npos) << out;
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
        {"CRawImageNoSuchClass", false},
    };
    // Each round overwrites the same record and output paths, so one scratch directory serves all
    // cases.
    for (const auto& c : cases) {
        const std::string record = dir + "/maker.model.cam";
        writeFile(record, plistText(std::string("<key>rawImageClass</key><dict><key>className</key><string>") +
                                    c.className + "</string></dict>"));
        std::string err;
        // The command is one string for the shell, hence the quoting of the paths. The result of
        // capture is taken as the packer's verdict, and its messages land in err.
        const bool packed = telmora::testing::capture(
            telmora::testing::quoted(packer) + " " + telmora::testing::quoted(dir + "/out.assets") + " --methods= " +
                telmora::testing::quoted(record) + " 2>&1",
            &err);
        EXPECT_EQ(packed, c.packed) << c.className << ": " << err;
        if (!c.packed) {
            // A refusal must give the path of the record and, in double quotes, the class name, so
            // that the faulty file can be found from the message.
            EXPECT_NE(err.find(record), std::string::npos) << err;
            EXPECT_NE(err.find(std::string("\"") + c.className + "\""), std::string::npos) << err;
        }
    }
    // The loop uses expectations and not assertions, so a failed case still reaches this clean-up.
    telmora::testing::removeScratchDir(dir);
}

// The packer refuses rawPlugin values that are not expressions (strings), at the top level and in the
// per-method and filter dictionaries, and colour matrices that are not whole rows of three numbers.
TEST(PackAssetsTest, RecordValuesMustBeExpressionsAndMatricesRowsOfThree) {
    const std::string packer = kBuild + "/telmora_pack_assets";
    struct stat st;
    if (stat(packer.c_str(), &st) != 0) GTEST_SKIP() << "packer not built";
    const std::string dir = telmora::testing::makeScratchDir("telmora-pack");
    ASSERT_FALSE(dir.empty());
    // Builds a property-list array of n equal numbers. Only the count matters to these cases: 9
    // gives three rows, 12 gives four, and 8 or 4 leave a row unfinished.
    auto reals = [](int n) {
        std::string s = "<array>";
        for (int i = 0; i < n; ++i) s += "<real>0.5</real>";
        return s + "</array>";
    };
    // Properties go into rawProperties and plugin into rawPlugin, so a case can put its value on
    // either side. The matrix rule is tried on number arrays, on expressions, on a key with a
    // method suffix and inside a method's dictionary. An empty array is refused as well, although
    // zero divides by three.
    const struct {
        const char* what;
        std::string properties, plugin;
        bool packed;
        const char* named;  // a text the refusal names
    } cases[] = {
        {"expressions and a 3 x 3 matrix", "<key>m1</key>" + reals(9),
         "<key>sensorMaximum</key><string>4095</string><key>m2</key><string>1, 0, 0, 0, 1, 0, 0, 0, 1</string>",
         true, ""},
        {"four rows of a CMYG matrix", "<key>m2</key>" + reals(12), "", true, ""},
        {"a number", "", "<key>sensorMaximum</key><integer>4095</integer>", false, "sensorMaximum"},
        {"a list", "", "<key>black</key><array><integer>1</integer></array>", false, "black"},
        {"a boolean in a method's dictionary", "",
         "<key>v8</key><dict><key>applyGainMap</key><true/></dict>", false, "applyGainMap"},
        {"a number in a filter's dictionary", "",
         "<key>v8</key><dict><key>RAWReduceNoise</key><dict><key>Amount</key><real>1</real></dict></dict>", false,
         "Amount"},
        {"eight numbers", "<key>m1</key>" + reals(8), "", false, "m1"},
        {"no numbers", "<key>fm2</key><array/>", "", false, "fm2"},
        {"a method's matrix of four", "<key>m2_6</key>" + reals(4), "", false, "m2_6"},
        {"an expression of two numbers", "", "<key>m1</key><string>1, 2</string>", false, "m1"},
        {"a matrix in a method's dictionary", "", "<key>v2</key><dict><key>fm1</key><string>1, 2, 3, 4</string></dict>",
         false, "fm1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string record = dir + "/maker.model.cam";
        // The class name is one the packer accepts, so a refusal here must come from the values
        // under test.
        writeFile(record, plistText("<key>rawImageClass</key><dict><key>className</key><string>CRawImageNikonBase"
                                    "</string></dict><key>rawProperties</key><dict>" +
                                    c.properties + "</dict><key>rawPlugin</key><dict>" + c.plugin + "</dict>"));
        std::string err;
        const bool packed = telmora::testing::capture(
            telmora::testing::quoted(packer) + " " + telmora::testing::quoted(dir + "/out.assets") + " --methods= " +
                telmora::testing::quoted(record) + " 2>&1",
            &err);
        EXPECT_EQ(packed, c.packed) << err;
        if (!c.packed) {
            EXPECT_NE(err.find(record), std::string::npos) << err;
            // For a refused case the message must contain the key at fault, also when that key
            // sits inside a nested dictionary, such as Amount.
            EXPECT_NE(err.find(c.named), std::string::npos) << err;
        }
    }
    telmora::testing::removeScratchDir(dir);
}

}  // namespace
