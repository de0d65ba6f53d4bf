// The DMC-LX3 sample through the project's own record: key, active area, white balance and the distortion
// record against exiftool; a writer-made LX3 file from the sample's IFD0 values decoded against dcraw; and
// the clean failure of the files without sensor data.

#include <cmath>
#include <filesystem>
#include <regex>

#include "makers/panasonic/tests/PanasonicTestUtil.h"
#include "testing/DcrawReference.h"
#include "testing/MakerRecordFixture.h"
#include "testing/ProjectRecords.h"
#include "testing/Samples.h"
#include "testing/Tools.h"
#include "testing/rawkit/PanasonicWriter.h"

namespace fs = std::filesystem;
using namespace telmora::testing;
using namespace telmora::rawkit;

namespace {

const char* const kLX3 = "rw2/meta-panasonic-dmc-lx3.rw2";

class PanasonicSamples : public ::testing::Test {
protected:
    void SetUp() override {
        installRawImageCreation();
        installPanasonicFamily();
        setCameraPluginLookup([](const std::string& key) { return projectRecord(key); });
    }
    void TearDown() override { setCameraPluginLookup(nullptr); }
    CRawImage* open(const std::vector<uint8_t>& bytes) {
        kept = bytes;
        stream = CStream::createForMemory(kept.data(), safeuint32(uint64_t(kept.size())));
        return createRawImageFromStream(stream, nullptr, CMethodRef(), false, properties.get(), nullptr);
    }
    bk::AutoreleasePool values;
    CScopedAutoreleasePool pool;
    bk::Ref<bk::MutableDictionary> properties = bk::MutableDictionary::create();
    std::vector<uint8_t> kept;
    CStreamRef stream;
};

// exiftool's value of a tag (-n), or NaN.
double exiftoolNumber(const fs::path& file, const std::string& tag) {
    std::string out;
    capture("exiftool -n -s3 -" + tag + " " + quoted(file.string()), &out);
    return out.empty() ? NAN : std::stod(out);
}

TEST_F(PanasonicSamples, LX3KeyGeometryWhiteBalanceAndDistortion) {
    TELMORA_REQUIRE_SAMPLES();
    const fs::path file = samplesDir() / kLX3;
    CRawImage* raw = open(fileBytes(file));
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->cameraKey(), "rw2.panasonic.DMC-LX3");
    auto* p = dynamic_cast<CLeicaPanasonicRAWImageParser*>(raw->parser());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->activeArea(), (packedRect_s{packPair(8, 6), packPair(3648, 2736)}));
    EXPECT_EQ(raw->effectiveActiveRect(), makeGeomRect(8, 6, 3648, 2736));
    const std::vector<double> wb = raw->asShotWhiteBalance();
    EXPECT_EQ(wb, (std::vector<double>{570, 263, 438}));
    EXPECT_EQ(raw->isoSpeed(), 80u);
    ASSERT_TRUE(p->hasDistortionRecord());
    if (!haveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    // Sensor borders and levels as exiftool reads them.
    EXPECT_EQ(exiftoolNumber(file, "SensorLeftBorder"), 8);
    EXPECT_EQ(exiftoolNumber(file, "SensorRightBorder") - 8, 3648);
    EXPECT_EQ(exiftoolNumber(file, "WBRedLevel"), wb[0]);
    EXPECT_EQ(exiftoolNumber(file, "WBBlueLevel"), wb[2]);
    // exiftool names the record's signed words by position (2, 4, 8, 9, 11) over 32768, and word 5 (G0)
    // as the scale 1 / (1 + G0).
    ASSERT_EQ(p->distortionWords.size(), 16u);
    const auto word = [&](size_t i) { return int16_t(p->distortionWords[i]) / 32768.0; };
    const std::pair<const char*, double> distortion[] = {
        {"DistortionParam02", word(2)},          {"DistortionParam04", p->distortionG4()},
        {"DistortionParam08", p->distortionG2()}, {"DistortionParam09", word(9)},
        {"DistortionParam11", p->distortionG6()}, {"DistortionScale", 1.0 / (1.0 + p->distortionG0())},
    };
    for (const auto& [tag, ours] : distortion) {
        const double theirs = exiftoolNumber(file, tag);
        EXPECT_NEAR(ours, theirs, std::fabs(theirs) * 1e-6) << tag;
    }
}

TEST_F(PanasonicSamples, WriterLX3DecodesLikeDcraw) {
    if (!haveTool("dcraw") || !haveTool("raw-identify")) GTEST_SKIP() << "dcraw or raw-identify is not installed";
    rw2File_s f = lx3Rw2File();
    f.iso = 80;
    f.wbLevels = {570, 263, 438};
    f.ob = {0, 0, 0};
    std::vector<uint16_t> wanted = testSamples(f.width, f.height, 12, 1, 9), decoded;
    for (uint16_t& s : wanted) s = uint16_t(std::max<uint16_t>(s, 16));
    f.rawData = encodePanasonic12(wanted, f.width, f.height, &decoded);
    const std::vector<uint8_t> bytes = writeRw2(f);
    CRawImage* raw = open(bytes);
    ASSERT_NE(raw, nullptr);
    const std::vector<uint16_t> ours = decodedSamples(raw);
    EXPECT_EQ(ours, decoded);
    dcrawOutput_s dcraw;
    ASSERT_TRUE(dcrawReference(bytes, "lx3", dcraw));
    EXPECT_EQ(dcraw.loader, "panasonic_load_raw()");
    ASSERT_GT(dcraw.frame.width, 3000u);
    EXPECT_EQ(differencesFromDcraw(dcraw.frame, ours, f.width, f.height), 0u);
}

// 16-bit little-endian containers with 12-bit samples in their high bits: dcraw keeps the containers as
// stored, the shifting setups give the samples, so dcraw's frame shifted right by 4 is ours.
TEST_F(PanasonicSamples, WriterShiftedSetupsDecodeLikeDcraw) {
    if (!haveTool("dcraw") || !haveTool("raw-identify")) GTEST_SKIP() << "dcraw or raw-identify is not installed";
    const std::pair<const char*, const char*> cases[] = {{"DMC-FZ30", "array(2)"}, {"DMC-FZ8", "array(3)"}};
    for (const auto& [model, setup] : cases) {
        SCOPED_TRACE(model);
        bk::Ref<bk::MutableDictionary> plugin = bk::MutableDictionary::create();
        plugin->setValue("unpackerSetup", bk::String::create(setup));
        bk::Ref<bk::Dictionary> record =
            telmora::testing::cameraRecord({"0"}, "CRawImageLeicaPanasonicBase", nullptr, plugin.get());
        setCameraPluginLookup([&](const std::string& key) -> CCameraPlugin* {
            bk::Ref<bk::String> k = bk::String::create(key);
            return CCameraPlugin::create(k.get(), record.get());
        });
        rw2File_s f;
        f.version = "0200";
        f.model = model;
        f.width = 640;
        f.height = 480;
        f.rawOffsetTag = false;
        f.ifd0Extra->shortValue(tag::Compression, 1).shortValue(tag::BitsPerSample, 16);
        std::vector<uint16_t> wanted = testSamples(f.width, f.height, 12, 1, 6);
        for (uint16_t& v : wanted) v = uint16_t(std::max<uint16_t>(v, 1));  // no dead sites to repair
        std::vector<uint16_t> stored(wanted.size());
        for (size_t i = 0; i < wanted.size(); ++i) stored[i] = uint16_t(wanted[i] << 4);
        f.rawData = packSamples(stored, f.width, f.height, 16, ByteOrder::little);
        const std::vector<uint8_t> bytes = writeRw2(f);
        CRawImage* raw = open(bytes);
        ASSERT_NE(raw, nullptr);
        const std::vector<uint16_t> ours = decodedSamples(raw);
        EXPECT_EQ(ours, wanted);
        dcrawOutput_s dcraw;
        ASSERT_TRUE(dcrawReference(bytes, std::string("rw2-") + model, dcraw));
        EXPECT_EQ(dcraw.loader, "unpacked_load_raw()");
        ASSERT_EQ(dcraw.frame.samples.size(), size_t(f.width) * f.height);
        size_t differences = 0;
        for (size_t i = 0; i < wanted.size(); ++i) differences += (dcraw.frame.samples[i] >> 4) != ours[i];
        EXPECT_EQ(differences, 0u);
    }
}

TEST_F(PanasonicSamples, FilesWithoutSensorDataFailCleanly) {
    TELMORA_REQUIRE_SAMPLES();
    for (const char* name : {kLX3, "header-only/filetype-head.rw2"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = fileBytes(samplesDir() / name);
        EXPECT_TRUE(openingOrDecodingFails([&] { return open(bytes); }));
    }
}

}  // namespace
