#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "color/BuiltInColorSpaces.h"
#include "core/CStream.h"
#include "parsing/CAdobeDNGImageParser.h"
#include "platform/basekit/Collections.h"
#include "platform/sorvex/Sorvex.h"
#include "platform/sys/System.h"
#include "rawimage/CClientOverrides.h"
#include "rawimage/CRawImagePluginBase.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "testing/CameraRecord.h"
#include "testing/Expect.h"
#include "testing/HostApplications.h"
#include "testing/rawkit/DngWriter.h"

using namespace telmora::rawkit;
using telmora::testing::cameraRecord;

namespace {

using Methods = std::vector<std::string>;

// Camera records by key for one test; "unsupported" and the generic DNG record are always there.
class RawImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every road, so the DNG rules show whole; DngFormsNeedTheirRoadsInTheBuild injects its own.
        const Methods roads = {"0", "1", "2", "3", "4", "5", "6", "7", "8"};
        setMethodRoadsForTesting(&roads);
        records["unsupported"] = cameraRecord({"2"}, "CRawImageUnsupported");
        records["dng.adobe.generic"] = cameraRecord({});
        setCameraPluginLookup([this](const std::string& key) -> CCameraPlugin* {
            auto it = records.find(key);
            if (it == records.end()) return nullptr;
            bk::Ref<bk::String> k = bk::String::create(key);
            return CCameraPlugin::create(k.get(), it->second.get());
        });
    }
    void TearDown() override {
        setMethodRoadsForTesting(nullptr);
        setCameraPluginLookup(nullptr);
        sys::setHostApplication(std::nullopt);
        currentThreadMethod().reset();
    }

    // Parses the DNG and makes its raw image.
    CRawImage* open(const dngSpec_s& spec, const CMethodRef& method = nullptr) {
        files.push_back(makeDng(spec).bytes());
        CStreamRef stream = CStream::createForMemory(files.back().data(), safeuint32(uint64_t(files.back().size())));
        CAdobeDNGImageParser* parser = createDNGParser(stream, false, nullptr, nullptr);
        parser->parse();
        lastParser = parser;
        return createRawImageForParser(parser, method);
    }

    static dngSpec_s camera(const char* model = "Rawkit Camera") {
        dngSpec_s s;
        s.uniqueCameraModel = std::string(model);
        return s;
    }

    CScopedAutoreleasePool pool;
    bk::AutoreleasePool bkPool;
    std::map<std::string, bk::Ref<bk::Dictionary>> records;
    std::vector<std::vector<uint8_t>> files;
    CImageParser* lastParser = nullptr;
    const std::string key = "dng.adobe.RawkitCamera";
};

CMethodRef methodOf(const char* text) { return std::make_shared<CMethod>(text, CMethodRef()); }


TEST_F(RawImageTest, SupportedMethodsPerDngVersionAndRecord) {
    struct Case {
        Methods recorded;
        dngVersion_t backward;
        bool linear;
        Methods offered;
    } cases[] = {
        {{"2"}, {1, 4, 0, 0}, false, {"7.dng", "6.dng", "2"}},  // version not acceptable
        {{"2"}, {1, 1, 0, 0}, false, {"2", "2.dng"}},
        {{}, {1, 1, 0, 0}, false, {"7.dng", "6.dng", "2.dng"}},
        {{"7", "6", "2"}, {1, 1, 0, 0}, false, {"7", "7.dng", "6", "6.dng", "2", "2.dng"}},
        // Linear data a camera class does not take go to the generic record, and get no "2.dng".
        {{"2"}, {1, 1, 0, 0}, true, {"7.dng", "6.dng"}},
        {{"1", "0"}, {1, 1, 0, 0}, false, {"1", "0"}},
    };
    for (const Case& c : cases) {
        records[key] = cameraRecord(c.recorded);
        dngSpec_s s = camera();
        s.backwardVersion = c.backward;
        s.linearRaw = c.linear;
        CRawImage* raw = open(s);
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->supportedMethods(), c.offered) << c.recorded.size() << " " << int(c.backward[1]);
        EXPECT_EQ(raw->cameraKey(), c.linear ? "dng.adobe.generic" : key);
    }
}

// The DNG forms of a version are offered only when the build has its road.
TEST_F(RawImageTest, DngFormsNeedTheirRoadsInTheBuild) {
    struct Case {
        Methods roads, recorded;
        dngVersion_t backward;
        bool linear;
        Methods offered;
    } cases[] = {
        {{"0", "1", "2", "8"}, {"8"}, {1, 1, 0, 0}, false, {"8", "2.dng"}},
        {{"0", "1", "2", "8"}, {"8"}, {1, 1, 0, 0}, true, {"8"}},
        {{"0", "1", "2", "8"}, {"8"}, {1, 4, 0, 0}, false, {"8"}},
        {{"0", "1", "2", "8"}, {}, {1, 1, 0, 0}, false, {"2.dng"}},
        {{"6", "8"}, {"8"}, {1, 1, 0, 0}, false, {"8", "6.dng"}},
        {{"7"}, {"2"}, {1, 4, 0, 0}, false, {"7.dng", "2"}},
        {{}, {"2"}, {1, 1, 0, 0}, false, {"2"}},
    };
    for (const Case& c : cases) {
        setMethodRoadsForTesting(&c.roads);
        records[key] = cameraRecord(c.recorded);
        records["dng.adobe.generic"] = cameraRecord(c.recorded);
        dngSpec_s s = camera();
        s.backwardVersion = c.backward;
        s.linearRaw = c.linear;
        CRawImage* raw = open(s);
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->supportedMethods(), c.offered) << c.roads.size() << " " << c.recorded.size() << " "
                                                      << int(c.backward[1]) << " " << c.linear;
    }
}

TEST_F(RawImageTest, PhotoApplicationsAreNotOfferedNewerDngMethods) {
    records[key] = cameraRecord({"2"});
    dngSpec_s s = camera();
    s.backwardVersion = dngVersion_t{1, 4, 0, 0};
    const std::string appA = telmora::testing::testHostApplications().applicationA[0];
    telmora::testing::ScopedHostApplication host(appA, "3.5.1");
    CRawImage* raw = open(s);
    EXPECT_EQ(raw->supportedMethods(), Methods({"2"}));
    host.setVersion(appA, "3.5.2");
    EXPECT_EQ(raw->supportedMethods(), Methods({"6.dng", "2"}));
}

TEST_F(RawImageTest, RecordChoosesTheClassAndUnknownCamerasGetTheGenericRecord) {
    records[key] = cameraRecord({"2"}, "CRawImageCalibratedAdobeDNG");
    CRawImage* calibrated = open(camera());
    ASSERT_NE(dynamic_cast<CRawImageCalibratedAdobeDNG*>(calibrated), nullptr);
    EXPECT_EQ(calibrated->cameraKey(), key);
    EXPECT_EQ(calibrated->make(), "Rawkit");  // the camera's own, not the generic class's texts
    EXPECT_EQ(calibrated->model(), "Rawkit Model");

    CRawImage* generic = open(camera("Other Camera"));
    ASSERT_NE(dynamic_cast<CRawImageAdobeDNG*>(generic), nullptr);
    EXPECT_EQ(generic->cameraKey(), "dng.adobe.generic");
    EXPECT_EQ(generic->make(), "Adobe");
    EXPECT_EQ(generic->model(), "DNG");
    EXPECT_TRUE(generic->isSupported());
}

TEST_F(RawImageTest, UnknownXTransDngIsUnsupported) {
    dngSpec_s s = camera("Other Camera");
    const std::string layout = "GBGGRGRGRBGBGBGGRGGRGGBGBGBRGRGRGGBG";
    s.cfaPattern.clear();
    for (char c : layout) s.cfaPattern.push_back(c == 'R' ? 0 : c == 'G' ? 1 : 2);
    s.cfaRepeat = {6, 6};
    s.width = 24;
    s.height = 12;
    CRawImage* raw = open(s);
    ASSERT_NE(raw, nullptr);
    EXPECT_FALSE(raw->isSupported());
    EXPECT_EQ(raw->cameraKey(), "unsupported");
}

TEST_F(RawImageTest, NothingOfferedGivesTheUnsupportedImageThatStillAnswers) {
    records[key] = cameraRecord({});
    dngSpec_s s = camera();
    s.backwardVersion = dngVersion_t{1, 4, 0, 0};
    s.bits = 14;
    // Neither newer DNG method is offered to this host, and the version rules out "2.dng".
    telmora::testing::ScopedHostApplication host(telmora::testing::testHostApplications().applicationB, "1.0");
    CRawImage* raw = open(s);
    ASSERT_NE(dynamic_cast<CRawImageUnsupported*>(raw), nullptr);
    EXPECT_FALSE(raw->isSupported());
    EXPECT_EQ(raw->cameraKey(), "unsupported");
    ASSERT_NE(lastParser->supportEntry, nullptr);
    EXPECT_EQ(lastParser->supportEntry->cameraKey()->utf8(), "unsupported");
    EXPECT_EQ(raw->make(), "Rawkit");
    EXPECT_EQ(raw->model(), "Rawkit Model");
    EXPECT_EQ(raw->bitsPerSample(), 14u);
    EXPECT_EQ(raw->supportedMethods(), Methods({"2"}));
}

TEST_F(RawImageTest, MethodNumberIsMinusOneWhenNoMethodResolves) {
    records["unsupported"] = cameraRecord({}, "CRawImageUnsupported");
    records[key] = cameraRecord({});
    dngSpec_s s = camera();
    s.backwardVersion = dngVersion_t{1, 4, 0, 0};
    telmora::testing::ScopedHostApplication host(telmora::testing::testHostApplications().applicationB, "1.0");
    CRawImage* raw = open(s);
    ASSERT_NE(dynamic_cast<CRawImageUnsupported*>(raw), nullptr);
    EXPECT_TRUE(raw->supportedMethods().empty());
    EXPECT_TRUE(throwsTelmora([&] { raw->method(); }));
    bk::Ref<bk::Object> number = raw->valueForKey(bk::String::create("methodNumber").get());
    EXPECT_EQ(bk::as<bk::Number>(number.get())->int32Value(), -1);
    EXPECT_EQ(raw->make(), "Rawkit");
}

TEST_F(RawImageTest, DngMethodFormsChooseTheGenericImage) {
    records[key] = cameraRecord({"7", "6", "2"});
    dngSpec_s s = camera();
    s.backwardVersion = dngVersion_t{1, 1, 0, 0};
    struct Case {
        const char* method;
        bool generic;
    } cases[] = {{"6.dng", true}, {"7.dng", true}, {"2.dng", false}, {"6", false}, {"", false}};
    for (const Case& c : cases) {
        CRawImage* raw = open(s, methodOf(c.method));
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->cameraKey(), c.generic ? "dng.adobe.generic" : key) << c.method;
        // The generic image keeps the camera's offer.
        EXPECT_EQ(raw->supportedMethods(), Methods({"7", "7.dng", "6", "6.dng", "2", "2.dng"})) << c.method;
    }
}

TEST_F(RawImageTest, GenericDngIsNeverMadeAgain) {
    records["dng.adobe.generic"] = cameraRecord({"2"});
    dngSpec_s s = camera("generic");
    s.backwardVersion = dngVersion_t{1, 1, 0, 0};
    CRawImage* raw = open(s, methodOf("6.dng"));
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->cameraKey(), "dng.adobe.generic");
    EXPECT_EQ(raw->make(), "Adobe");
}

TEST_F(RawImageTest, LinearDngNeedsOneOrThreeSamplesWhenAMethodIsGiven) {
    records[key] = cameraRecord({"2"});
    dngSpec_s s = camera();
    s.linearRaw = true;
    CTiffFile file = makeDng(s);
    rawIfdOf(file, s)->shortValue(277, 4);  // SamplesPerPixel
    files.push_back(file.bytes());
    CStreamRef stream = CStream::createForMemory(files.back().data(), safeuint32(uint64_t(files.back().size())));
    CAdobeDNGImageParser* parser = createDNGParser(stream, false, nullptr, nullptr);
    parser->parse();
    EXPECT_NE(createRawImageForParser(parser, nullptr), nullptr);
    EXPECT_TRUE(throwsTelmora([&] { createRawImageForParser(parser, methodOf("2")); }));
}

TEST_F(RawImageTest, MethodResolution) {
    records[key] = cameraRecord({"7", "6", "2"});
    dngSpec_s s = camera();
    s.backwardVersion = dngVersion_t{1, 1, 0, 0};

    CRawImage* best = open(s);
    EXPECT_EQ(best->method()->text(), "7");
    EXPECT_EQ(best->methodVersion(), 8);

    CRawImage* dng = open(s);
    dng->setRequestedMethod(methodOf("6.dng"));
    EXPECT_EQ(dng->method()->text(), "6.dng");  // the requested one, not the list's "6"
    EXPECT_EQ(dng->methodVersion(), 7);
    dng->setRequestedMethod(methodOf("2"));
    EXPECT_EQ(dng->method()->text(), "6.dng");  // resolved once

    CRawImage* missing = open(s);
    missing->setRequestedMethod(methodOf("5"));
    EXPECT_TRUE(throwsTelmora([&] { missing->method(); }));
    EXPECT_TRUE(throwsTelmora([&] { missing->method(); }));  // nothing cached
}

TEST_F(RawImageTest, ThreadsCurrentMethodTakesPrecedence) {
    records[key] = cameraRecord({"7", "2"});
    dngSpec_s s = camera();
    s.backwardVersion = dngVersion_t{1, 1, 0, 0};
    CRawImage* raw = open(s);
    EXPECT_EQ(raw->method()->text(), "7");
    currentThreadMethod() = methodOf("2");
    EXPECT_EQ(raw->method()->text(), "2");
    EXPECT_EQ(raw->methodVersion(), 2);
    std::string other;
    std::thread([&] { other = raw->method()->text(); }).join();
    EXPECT_EQ(other, "7");  // another thread sees the image's own method
    currentThreadMethod().reset();
    EXPECT_EQ(raw->method()->text(), "7");
}

TEST_F(RawImageTest, OptionsSetMethodLensFlagsLevelsOverridesAndHint) {
    records[key] = cameraRecord({"8", "2"});
    dngSpec_s s = camera();
    s.backwardVersion = dngVersion_t{1, 1, 0, 0};
    CRawImage* raw = open(s);

    bk::Ref<bk::Number> one = bk::Number::create(int32_t(1)), four = bk::Number::create(int32_t(4)),
                        two = bk::Number::create(int32_t(2)), half = bk::Number::create(0.5);
    bk::Ref<bk::String> level = bk::String::create("1"), method = bk::String::create("8"),
                        hint = bk::String::create("ImportOnly"), lower = bk::String::create("importonly");
    bk::Ref<bk::Dictionary> overrides = bk::Dictionary::create({{"kSXImageSourceSharpenAmount", half.get()}});
    bk::Ref<bk::Dictionary> options = bk::Dictionary::create({
        {kSXImageSourceShouldUseMethodVersion, method.get()},
        {kSXImageSourceDisableVendorLensCACorrection, one.get()},
        {kSXImageSourceDisableVendorLensDistortionCorrection, one.get()},  // bit 2 clear: stays enabled
        {kSXImageSourceDisableVendorLensVignettingCorrection, two.get()},
        {kSXImageSourceShouldExtendRaw, level.get()},
        {kSXImageSourceRawReconstructionOptions, overrides.get()},
        {kSXImageSourceRawPropertiesHint, hint.get()},
        {kSXImageSourceSubsampleFactor, two.get()},
    });
    ASSERT_TRUE(raw->setOptions(options.get()));
    EXPECT_EQ(raw->requestedMethod()->text(), "8");
    EXPECT_EQ(raw->methodVersion(), 9);
    EXPECT_TRUE(raw->vendorLensCADisabled());
    EXPECT_FALSE(raw->vendorLensDistortionDisabled());
    EXPECT_TRUE(raw->vendorLensVignettingDisabled());
    EXPECT_EQ(raw->requestedKalvoLevel(), 1);
    EXPECT_EQ(raw->effectiveKalvoLevel(), 4);  // method version 9 with "3" offered
    EXPECT_TRUE(raw->isImportOnly());
    EXPECT_EQ(raw->subsampleFactor(), 2u);
    double amount = 0;
    EXPECT_TRUE(raw->clientOverrides()->doubleValue("kSXImageSourceSharpenAmount", amount));
    EXPECT_EQ(amount, 0.5);
    EXPECT_FALSE(raw->clientOverrides()->doubleValue("kSXImageSourceNoiseReductionAmount", amount));

    bk::Ref<bk::Dictionary> again = bk::Dictionary::create({{kSXImageSourceDisableVendorLensDistortionCorrection, four.get()},
                                                            {kSXImageSourceRawPropertiesHint, lower.get()}});
    ASSERT_TRUE(raw->setOptions(again.get()));
    EXPECT_TRUE(raw->vendorLensDistortionDisabled());
    EXPECT_FALSE(raw->isImportOnly());  // exact comparison
    EXPECT_EQ(raw->subsampleFactor(), 2u);  // kept without the key
}

TEST_F(RawImageTest, LevelsTheImageDoesNotOfferAreRefused) {
    records[key] = cameraRecord({"2"});
    dngSpec_s s = camera();
    s.backwardVersion = dngVersion_t{1, 1, 0, 0};
    CRawImage* raw = open(s);
    EXPECT_EQ(raw->supportedKalvoLevels(), Methods({"0", "1"}));
    raw->setKalvoLevel(1);
    EXPECT_TRUE(throwsTelmora([&] { raw->setKalvoLevel(3); }));   // "2" needs method version 7
    EXPECT_TRUE(throwsTelmora([&] { raw->setKalvoLevel(7); }));   // no such level
    EXPECT_EQ(raw->requestedKalvoLevel(), 1);
    EXPECT_EQ(raw->effectiveKalvoLevel(), 1);
}

TEST_F(RawImageTest, SubsampleFactorIsRoundedDown) {
    records[key] = cameraRecord({"7"});
    CRawImage* raw = open(camera());
    struct Case {
        uint32_t given, stored;
    } cases[] = {{0, 0}, {1, 0}, {2, 2}, {3, 2}, {7, 4}, {8, 8}, {100, 8}, {uint32_t(-1), 8}};
    for (const Case& c : cases) {
        raw->setSubsampleFactor(c.given);
        EXPECT_EQ(raw->subsampleFactor(), c.stored) << c.given;
    }
    raw->setSubsampleFactor(4);
    EXPECT_EQ(raw->subsampleScale(), 0.25);
}

TEST_F(RawImageTest, VariablesOfTheRecordExpressions) {
    records[key] = cameraRecord({"2"});
    dngSpec_s s = camera();
    s.backwardVersion = dngVersion_t{1, 1, 0, 0};
    s.bits = 12;
    CRawImage* raw = open(s);
    auto value = [&](const char* name) { return raw->valueForKey(bk::String::create(name).get()); };
    EXPECT_EQ(bk::as<bk::Number>(value("methodNumber").get())->int32Value(), 2);
    EXPECT_EQ(bk::as<bk::String>(value("cameraMake").get())->utf8(), "Adobe");
    EXPECT_EQ(bk::as<bk::Boolean>(value("isDNGFile").get())->value(), true);
    EXPECT_EQ(bk::as<bk::Number>(value("bitsPerSample").get())->int32Value(), 12);
    bk::Ref<bk::Object> aspectValue = value("aspectScale");
    bk::Array* aspect = bk::as<bk::Array>(aspectValue.get());
    ASSERT_NE(aspect, nullptr);
    EXPECT_EQ(aspect->count(), 2u);
    raw->setSubsampleFactor(2);
    // Each of these variables answers the raw image's own operation.
    const struct {
        const char* name;
        std::string expected;
    } answers[] = {
        {"kalvoMode", std::to_string(raw->effectiveKalvoLevel())},
        {"cameraModel", raw->model()},
        {"isDNGMethod", raw->isDngMethod() ? "true" : "false"},
        {"isV4Faux", "false"},
        {"iso", std::to_string(raw->isoSpeed())},
        {"rawDataSize", std::to_string(raw->rawDataLength())},
        {"longExposureNoiseReductionEnabled", raw->hasSecondaryImage() ? "true" : "false"},
        {"subsampling", "2"},
    };
    for (const auto& a : answers) EXPECT_EQ(bk::describe(value(a.name).get()), a.expected) << a.name;
    for (const char* bad : {"MethodNumber", "Inherited::whiteLevel", "noSuchVariable"})
        EXPECT_TRUE(throwsTelmora([&] { value(bad); })) << bad;
    EXPECT_TRUE(throwsTelmora([&] { raw->valueForKey(nullptr); }));
}

TEST_F(RawImageTest, OutputSpaceFollowsTheMethodVersion) {
    records[key] = cameraRecord({"8", "7", "6", "2"});
    dngSpec_s s = camera();
    s.backwardVersion = dngVersion_t{1, 1, 0, 0};
    struct Case {
        const char* method;
        bool p3;
    } cases[] = {{"2", false}, {"6", false}, {"7", true}, {"8", true}};
    for (const Case& c : cases) {
        CRawImage* raw = open(s);
        raw->setRequestedMethod(methodOf(c.method));
        SXColorSpaceRef expected = c.p3 ? p3D65ColorSpace() : adobeRGB1998ColorSpace();
        ASSERT_NE(expected, nullptr);
        EXPECT_EQ(raw->outputColorSpace(), expected) << c.method;
    }
}

TEST_F(RawImageTest, DefaultAnswersOfTheBase) {
    records[key] = cameraRecord({"2"});
    CRawImage* raw = open(camera());
    EXPECT_TRUE(raw->isSupported());
    EXPECT_FALSE(raw->hasThumbnailCropRect());
    EXPECT_EQ(raw->interpolatorMargin(), 8u);
    EXPECT_EQ(raw->channelCount(), 3u);
    EXPECT_EQ(raw->aspectScale(), (geomPoint_t{1, 1}));
    EXPECT_EQ(raw->patternSize(), (geomSize_t{4, 2}));
    EXPECT_EQ(raw->methodCameraKey(), key);  // "best" is no ".dng" method
    raw->setRequestedMethod(methodOf("2.dng"));
    EXPECT_EQ(raw->methodCameraKey(), "");
}

TEST_F(RawImageTest, StreamOfADngBecomesItsRawImageAndKeepsItsPosition) {
    records[key] = cameraRecord({"2"});
    dngSpec_s s = camera();
    s.width = 64;
    s.height = 48;
    files.push_back(makeDng(s).bytes());
    CStreamRef stream = CStream::createForMemory(files.back().data(), safeuint32(uint64_t(files.back().size())));
    stream->seek(100, SEEK_SET);
    CRawImage* raw = createRawImageFromStream(stream, nullptr, nullptr, false, nullptr, nullptr);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->cameraKey(), key);
    EXPECT_TRUE(raw->isDNG());
    EXPECT_EQ(stream->tell().value(), 100);
}

TEST_F(RawImageTest, BytesNoRecordTakesGiveNothing) {
    std::vector<uint8_t> zeros(2000, 0);
    CStreamRef stream = CStream::createForMemory(zeros.data(), safeuint32(uint64_t(zeros.size())));
    EXPECT_EQ(createRawImageFromStream(stream, nullptr, nullptr, false, nullptr, nullptr), nullptr);
}

TEST_F(RawImageTest, FileShorterThanTheLongestHeaderThrowsAndKeepsItsPosition) {
    std::vector<uint8_t> bytes = makeDng(camera()).bytes();
    bytes.resize(300);
    CStreamRef stream = CStream::createForMemory(bytes.data(), safeuint32(uint64_t(bytes.size())));
    stream->seek(7, SEEK_SET);
    EXPECT_TRUE(throwsTelmora([&] { createRawImageFromStream(stream, nullptr, nullptr, false, nullptr, nullptr); }));
    EXPECT_EQ(stream->tell().value(), 7);
}

TEST_F(RawImageTest, GivenParserIsUsedWithoutReadingTheStream) {
    records[key] = cameraRecord({"2"});
    files.push_back(makeDng(camera()).bytes());
    CStreamRef file = CStream::createForMemory(files.back().data(), safeuint32(uint64_t(files.back().size())));
    CAdobeDNGImageParser* parser = createDNGParser(file, false, nullptr, nullptr);
    std::vector<uint8_t> tiny(4, 0);
    CStreamRef other = CStream::createForMemory(tiny.data(), safeuint32(uint64_t(tiny.size())));
    CRawImage* raw = createRawImageFromStream(other, parser, nullptr, false, nullptr, nullptr);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->cameraKey(), key);
    EXPECT_EQ(other->tell().value(), 0);
}

std::vector<uint8_t> warpOpcodes(size_t count, size_t planes) {
    std::vector<std::vector<double>> coefficients(planes, {1.0, 0.01, 0.002, 0.0003, 0.0, 0.0});
    std::vector<opcodeRecord_s> list(count, opcodeRecord_s{1, 0x01030000, 0, warpRectilinearParameters(coefficients, 0.5, 0.5)});
    return opcodeList(list);
}

TEST_F(RawImageTest, DngLensAndGainMapKindsComeFromTheOpcodes) {
    struct Case {
        size_t warps, planes;
        bool gainMap;
        uint32_t lensKind, gainKind;
        size_t parameters;
    } cases[] = {
        {1, 3, false, 7, 0, 2 + 3 * 6}, {1, 1, true, 7, 1, 2 + 6}, {2, 3, false, 0, 0, 0},
        {1, 2, false, 0, 0, 0},         {0, 0, true, 0, 1, 0},
    };
    for (const Case& c : cases) {
        dngSpec_s s = camera("Other Camera");  // the generic record: a CRawImageAdobeDNG
        if (c.warps) s.opcodeList3 = warpOpcodes(c.warps, c.planes);
        if (c.gainMap) {
            opcodeArea_t area{0, 0, s.height, s.width, 0, 1, 1, 1};
            s.opcodeList2 = opcodeList({{9, 0x01030000, 0, gainMapParameters(area, 2, 2, 1, 1, 0, 0, {{1, 1, 1, 1}})}});
        }
        CRawImage* raw = open(s);
        ASSERT_NE(dynamic_cast<CRawImageAdobeDNG*>(raw), nullptr);
        EXPECT_EQ(raw->lensCorrectionFilter(), c.lensKind) << c.warps << " " << c.planes;
        EXPECT_EQ(raw->lensCorrectionParameters().size(), c.parameters) << c.warps << " " << c.planes;
        EXPECT_EQ(raw->gainMapFilter(), c.gainKind) << c.gainMap;
    }
}

TEST_F(RawImageTest, CalibratedDngTakesLensKindsFromItsRecord) {
    dngSpec_s s = camera();
    s.opcodeList3 = warpOpcodes(1, 3);

    records[key] = cameraRecord({"2"}, "CRawImageCalibratedAdobeDNG");
    CRawImage* withoutKey = open(s);
    EXPECT_EQ(withoutKey->lensCorrectionFilter(), 0u);  // the opcodes are not used
    EXPECT_TRUE(withoutKey->lensCorrectionParameters().empty());

    bk::Ref<bk::String> inherited = bk::String::create("inherited");
    bk::Ref<bk::Dictionary> plugin =
        bk::Dictionary::create({{"lensCorrectionFilter", inherited.get()}, {"lensCorrectionParameters", inherited.get()}});
    records[key] = cameraRecord({"2"}, "CRawImageCalibratedAdobeDNG", nullptr, plugin.get());
    CRawImage* inheriting = open(s);
    EXPECT_EQ(inheriting->lensCorrectionFilter(), 7u);
    EXPECT_EQ(inheriting->lensCorrectionParameters().size(), 2u + 3 * 6);
}

TEST_F(RawImageTest, RecordExpressionsReadTheRawImage) {
    bk::Ref<bk::String> expression = bk::String::create("methodNumber * 10 + kalvoMode");
    bk::Ref<bk::String> fixed = bk::String::create("3");
    bk::Ref<bk::Dictionary> v2 = bk::Dictionary::create({{"amount", fixed.get()}});
    bk::Ref<bk::Dictionary> plugin = bk::Dictionary::create({{"score", expression.get()}, {"v2", v2.get()}});
    records[key] = cameraRecord({"2"}, "CRawImageAdobeDNG", nullptr, plugin.get());
    dngSpec_s s = camera();
    s.backwardVersion = dngVersion_t{1, 1, 0, 0};
    CRawImage* raw = open(s);
    raw->setKalvoLevel(1);
    bk::Ref<bk::String> score = bk::String::create("score"), amount = bk::String::create("amount"),
                        missing = bk::String::create("missing");
    bk::Ref<bk::Object> value = raw->supportDataValueForKey(nullptr, score.get());
    ASSERT_NE(bk::as<bk::Number>(value.get()), nullptr);
    EXPECT_EQ(bk::as<bk::Number>(value.get())->doubleValue(), 21.0);
    bk::Ref<bk::Object> perMethod = raw->supportDataValueForKey(nullptr, amount.get());
    ASSERT_NE(bk::as<bk::Number>(perMethod.get()), nullptr);
    EXPECT_EQ(bk::as<bk::Number>(perMethod.get())->doubleValue(), 3.0);
    EXPECT_EQ(raw->supportDataValueForKey(nullptr, missing.get()), nullptr);
}

TEST_F(RawImageTest, RecordOutlivingItsRawImageNoLongerReadsIt) {
    bk::Ref<bk::String> expression = bk::String::create("methodNumber");
    bk::Ref<bk::Dictionary> plugin = bk::Dictionary::create({{"score", expression.get()}});
    records[key] = cameraRecord({"2"}, "CRawImageAdobeDNG", nullptr, plugin.get());
    CCameraPlugin* entry = nullptr;
    CImageParser* parser = nullptr;
    {
        CScopedAutoreleasePool inner;
        CRawImage* raw = open(camera());
        parser = raw->parser();
        parser->retain();
        entry = parser->supportEntry;
        entry->retain();
    }  // the raw image is gone
    bk::Ref<bk::Object> out;
    try {
        entry->evaluatedValueForKey("", "score", out);  // must not reach the destroyed raw image
    } catch (CTelmoraException* e) {
        delete e;
    }
    entry->release();
    parser->release();
}

TEST_F(RawImageTest, ParserWithoutRecordMakesNoRawImage) {
    files.push_back(makeDng(camera()).bytes());
    CStreamRef stream = CStream::createForMemory(files.back().data(), safeuint32(uint64_t(files.back().size())));
    CAdobeDNGImageParser* parser = createDNGParser(stream, false, nullptr, nullptr);
    parser->parse();
    EXPECT_TRUE(throwsTelmora([&] { CRawImageAdobeDNG::create(parser); }));
}

TEST_F(RawImageTest, MethodsForACameraKey) {
    records[key] = cameraRecord({"6", "2"});
    EXPECT_EQ(supportedMethodsForCameraKey(key), Methods({"6", "2"}));
    EXPECT_TRUE(supportedMethodsForCameraKey("no.such.camera").empty());
}

TEST_F(RawImageTest, RecordValuesReplaceBaseAnswersPerMethod) {
    bk::Ref<bk::String> four = bk::String::create("4"), pitch = bk::String::create("inherited + 4.5");
    bk::Ref<bk::Dictionary> v2 = bk::Dictionary::create({{"channelCount", four.get()}});
    bk::Ref<bk::Dictionary> plugin = bk::Dictionary::create({{"v2", v2.get()}, {"pixelPitchInMicrons", pitch.get()}});
    records[key] = cameraRecord({"6", "2"}, "CRawImageAdobeDNG", nullptr, plugin.get());
    dngSpec_s s = camera();
    s.backwardVersion = dngVersion_t{1, 1, 0, 0};
    CRawImage* raw = open(s);
    raw->setRequestedMethod(methodOf("2"));
    EXPECT_EQ(raw->channelCount(), 4u);
    EXPECT_EQ(raw->pixelPitchInMicrons(), 4.5);  // the base 0.0 as "inherited"
    currentThreadMethod() = methodOf("6");      // v2 lies below 6 and still applies there
    EXPECT_EQ(raw->channelCount(), 4u);
    currentThreadMethod() = methodOf("0");
    EXPECT_EQ(raw->channelCount(), 3u);  // no entry at or below method 0
    currentThreadMethod().reset();
    EXPECT_EQ(raw->patternSize(), (geomSize_t{4, 2}));  // no record value: the base answer
}

// The record's "sensorPattern" names the mosaic; rsp_FromTagData and rsp_Unknown (and no entry) keep the
// file's code.
TEST_F(RawImageTest, RecordPatternCodeReplacesTheFilesUnlessItDefersToIt) {
    records[key] = cameraRecord({"2"});
    const uint32_t fileCode = open(camera())->cfaPattern();
    const struct {
        const char* expression;  // null: no entry
        uint32_t expected;
    } cases[] = {
        {"rsp_GM_YC", 0xB4B4B4B4u},
        {"rsp_FromTagData", fileCode},
        {"rsp_Unknown", fileCode},
        {nullptr, fileCode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression ? c.expression : "no entry");
        bk::Ref<bk::MutableDictionary> plugin = bk::MutableDictionary::create();
        if (c.expression) plugin->setValue("sensorPattern", bk::String::create(c.expression));
        records[key] = cameraRecord({"2"}, "CRawImageAdobeDNG", nullptr, plugin.get());
        EXPECT_EQ(open(camera())->cfaPattern(), c.expected);
    }
    EXPECT_NE(fileCode, 0xB4B4B4B4u);
}

TEST_F(RawImageTest, LinearDngStaysWithACameraClassThatTakesIt) {
    bk::Ref<bk::String> yes = bk::String::create("1 == 1");
    bk::Ref<bk::Dictionary> plugin = bk::Dictionary::create({{"isSupportedAsLinearizedDNG", yes.get()}});
    records[key] = cameraRecord({"2"}, "CRawImageAdobeDNG", nullptr, plugin.get());
    dngSpec_s s = camera();
    s.linearRaw = true;
    s.backwardVersion = dngVersion_t{1, 4, 0, 0};  // not a supported version, but linearized data are taken
    CRawImage* raw = open(s);
    EXPECT_EQ(raw->cameraKey(), key);
    EXPECT_TRUE(raw->isSupportedAsLinearizedDNG());
    EXPECT_EQ(raw->supportedMethods(), Methods({"2"}));
}

TEST(ClientOverridesTest, AnswersOnlyPresentKeysOfTheirKind) {
    CScopedAutoreleasePool pool;
    bk::Ref<bk::Number> n1 = bk::Number::create(0.25), n2 = bk::Number::create(int32_t(1));
    bk::Ref<bk::String> text = bk::String::create("x");
    bk::Ref<bk::Array> neutral = bk::Array::create({n1.get(), n2.get(), n1.get(), n2.get(), n1.get()});
    bk::Ref<bk::Dictionary> d = bk::Dictionary::create(
        {{"a", n1.get()}, {"b", bk::Boolean::of(true)}, {"t", text.get()}, {kSXImageSourceNeutral, neutral.get()}});
    CClientOverrides* o = CClientOverrides::create(d.get());
    double v = -1;
    bool b = false;
    EXPECT_TRUE(o->doubleValue("a", v));
    EXPECT_EQ(v, 0.25);
    EXPECT_FALSE(o->doubleValue("t", v));
    EXPECT_FALSE(o->doubleValue("missing", v));
    EXPECT_TRUE(o->boolValue("b", b));
    EXPECT_TRUE(b);
    std::vector<double> factors;
    EXPECT_TRUE(o->neutral(factors));
    EXPECT_EQ(factors, (std::vector<double>{0.25, 1, 0.25, 1}));  // at most four
    CClientOverrides* none = CClientOverrides::create(nullptr);
    EXPECT_FALSE(none->boolValue("b", b));
    EXPECT_FALSE(none->neutral(factors));
}

}  // namespace
