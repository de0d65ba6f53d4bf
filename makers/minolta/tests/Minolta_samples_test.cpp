// The DiMAGE A2 sample (metadata only, the sensor data stripped) through the project's record: the PRD and
// WBG blocks against exiftool's MinoltaRaw values, the white balance against the camera multipliers
// `dcraw -i -v` prints, and a clean failure of the missing sensor data.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "core/CObject.h"
#include "makers/minolta/CMinoltaMRW.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "testing/ExiftoolTable.h"
#include "testing/Expect.h"
#include "testing/ProjectRecordSamples.h"
#include "testing/Samples.h"
#include "testing/Tools.h"

namespace fs = std::filesystem;
using namespace telmora::testing;

namespace {

class MinoltaSamples : public ProjectRecordSamples {
protected:
    MinoltaSamples() : ProjectRecordSamples(installMinoltaFamily) {}
};

TEST_F(MinoltaSamples, DiMAGEA2BlocksEqualExiftoolAndDcraw) {
    TELMORA_REQUIRE_SAMPLES();
    ASSERT_TRUE(haveTool("exiftool")) << "exiftool is not installed";
    ASSERT_TRUE(haveTool("dcraw")) << "dcraw is not installed";
    const fs::path path = samplesDir() / "mrw" / "meta-minolta-dimage-a2.mrw";
    CStreamRef s = CStream::createForPath(path.c_str());
    bk::Ref<bk::MutableDictionary> props = bk::MutableDictionary::create();
    CRawImage* raw = createRawImageFromStream(s, nullptr, CMethodRef(), false, props.get(), nullptr);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(lastKey, "mrw.minolta.DiMAGEA2");
    auto* p = dynamic_cast<CMinoltaMRWImageParser*>(raw->parser());
    ASSERT_NE(p, nullptr);

    const std::map<std::string, std::string> exif = exiftoolValues(path.string());
    auto value = [&](const char* tag) {
        auto it = exif.find(tag);
        return it == exif.end() ? std::string("-") : it->second;
    };
    EXPECT_EQ(std::to_string(p->sensorWidth), value("MinoltaRaw:SensorWidth"));
    EXPECT_EQ(std::to_string(p->sensorHeight), value("MinoltaRaw:SensorHeight"));
    EXPECT_EQ(std::to_string(p->imageWidth), value("MinoltaRaw:ImageWidth"));
    EXPECT_EQ(std::to_string(p->imageHeight), value("MinoltaRaw:ImageHeight"));
    EXPECT_EQ(std::to_string(p->storageMethod), value("MinoltaRaw:StorageMethod"));
    EXPECT_EQ(p->rawSize(), packPair(3272, 2456));
    EXPECT_EQ(p->storageMethod, 89);
    std::vector<uint32_t> wb;
    ASSERT_TRUE(p->wbRecordArrays.get(CMinoltaMRWImageParser::kWhiteBalanceKey, wb));
    ASSERT_EQ(wb.size(), 4u);
    EXPECT_EQ(std::to_string(wb[0]) + " " + std::to_string(wb[1]) + " " + std::to_string(wb[2]) + " " +
                  std::to_string(wb[3]),
              value("MinoltaRaw:WB_RGGBLevels"));
    EXPECT_EQ(wb, (std::vector<uint32_t>{438, 256, 256, 509}));

    // dcraw's camera multipliers are red, green, blue, green.
    std::string out;
    capture("dcraw -i -v " + quoted(path.string()) + " 2>&1", &out);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Camera multipliers: ([0-9.]+) ([0-9.]+) ([0-9.]+)"))) << out;
    const double r = std::stod(m[1]), g = std::stod(m[2]), b = std::stod(m[3]);
    const std::vector<double> ours = raw->asShotWhiteBalance();
    ASSERT_EQ(ours.size(), 3u);
    EXPECT_NEAR(ours[0] / ours[1], r / g, 1e-9);
    EXPECT_NEAR(ours[2] / ours[1], b / g, 1e-9);

    EXPECT_TRUE(throwsTelmora([&] { raw->unpaddedSensorData(); })) << "the sensor data are not in the file";
}

TEST_F(MinoltaSamples, HeaderOnlyFileHasNoImage) {
    TELMORA_REQUIRE_SAMPLES();
    const fs::path path = samplesDir() / "header-only" / "libopenraw-head.mrw";
    CStreamRef s = CStream::createForPath(path.c_str());
    bk::Ref<bk::MutableDictionary> props = bk::MutableDictionary::create();
    EXPECT_TRUE(throwsTelmora([&] {
        CRawImage* raw = createRawImageFromStream(s, nullptr, CMethodRef(), false, props.get(), nullptr);
        if (raw) raw->unpaddedSensorData();
        else throwTelmoraException();
    }));
}

}  // namespace
