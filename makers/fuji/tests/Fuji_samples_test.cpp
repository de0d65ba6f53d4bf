// The S5Pro sample (metadata only, the sensor data stripped) through the project's record: the key, the
// directory values against exiftool's RAF values, the white balance against the camera multipliers
// `dcraw -i -v` prints; and a writer-made S5Pro file in the wide layout, built from the sample's own
// header fields and directory records, decoded like LibRaw's unprocessed_raw -T (one shot each).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "core/CObject.h"
#include "makers/fuji/CRawImageFuji.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "testing/ExiftoolTable.h"
#include "testing/Expect.h"
#include "testing/LibRawOutput.h"
#include "testing/MakerRecordFixture.h"
#include "testing/ProjectRecordSamples.h"
#include "testing/Samples.h"
#include "testing/ScratchDir.h"
#include "testing/Tools.h"
#include "testing/CameraRecord.h"
#include "testing/rawkit/RafWriter.h"

namespace fs = std::filesystem;
using namespace telmora::testing;
using namespace telmora::rawkit;

namespace {

class FujiSamples : public ProjectRecordSamples {
protected:
    FujiSamples() : ProjectRecordSamples(installFujiFamily) {}
};

// A scratch folder, removed with its contents at the end of the scope.
struct scratch_s {
    const std::string dir = makeScratchDir("telmora-fuji");
    ~scratch_s() { removeScratchDir(dir); }
};

void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

fs::path s5pro() { return samplesDir() / "raf" / "meta-fujifilm-s5pro-superccd.raf"; }

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b.at(at)) << 24 | uint32_t(b.at(at + 1)) << 16 | uint32_t(b.at(at + 2)) << 8 | b.at(at + 3);
}

TEST_F(FujiSamples, S5ProDirectoryEqualsExiftoolAndDcraw) {
    TELMORA_REQUIRE_SAMPLES();
    ASSERT_TRUE(haveTool("exiftool")) << "exiftool is not installed";
    ASSERT_TRUE(haveTool("dcraw")) << "dcraw is not installed";
    const fs::path path = s5pro();
    CStreamRef s = CStream::createForPath(path.c_str());
    bk::Ref<bk::MutableDictionary> props = bk::MutableDictionary::create();
    CRawImage* raw = createRawImageFromStream(s, nullptr, CMethodRef(), false, props.get(), nullptr);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(lastKey, "raf.fuji.FinePixS5Pro");
    auto* p = dynamic_cast<CFujiRAFImageParser*>(raw->parser());
    ASSERT_NE(p, nullptr);
    ASSERT_NE(dynamic_cast<CRawImageFujiBase*>(raw), nullptr);

    const std::map<std::string, std::string> exif = exiftoolValues(path.string());
    auto value = [&](const char* tag) {
        auto it = exif.find(tag);
        return it == exif.end() ? std::string("-") : it->second;
    };
    EXPECT_EQ(std::to_string(p->sensorWidth()) + " " + std::to_string(p->sensorHeight()), value("RAF:RawImageFullSize"));
    EXPECT_EQ(std::to_string(p->activeWidth()) + " " + std::to_string(p->activeHeight()), value("RAF:RawImageSize"));
    EXPECT_EQ(p->sensorWidth(), 4352u);
    EXPECT_EQ(p->activeHeight(), 1440u);
    EXPECT_TRUE(p->hasExtendedRawData());
    std::vector<uint32_t> wb;
    ASSERT_TRUE(p->wbRecordArrays.get(CFujiRAFImageParser::kWBLevelsKey, wb));
    EXPECT_EQ(wb, (std::vector<uint32_t>{384, 601, 384, 515}));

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
    EXPECT_NEAR(ours[0] / ours[1], 601.0 / 384.0, 1e-12);
    // The sensor data were stripped: decoding fails cleanly.
    EXPECT_TRUE(openingOrDecodingFails([&] { return raw; }));
}

TEST_F(FujiSamples, WideS5ProDecodesLikeLibRaw) {
    TELMORA_REQUIRE_SAMPLES();
    ASSERT_TRUE(haveTool("unprocessed_raw")) << "unprocessed_raw is not installed";
    const std::vector<uint8_t> sample = fileBytes(s5pro());
    // The sample's header fields and directory records.
    rafFile_s f;
    f.model = "FinePix S5Pro";
    const uint32_t directory = be32(sample, 92);
    const uint32_t count = be32(sample, directory);
    size_t at = directory + 4;
    for (uint32_t i = 0; i < count; ++i) {
        const uint16_t t = uint16_t(sample.at(at) << 8 | sample.at(at + 1));
        const uint16_t n = uint16_t(sample.at(at + 2) << 8 | sample.at(at + 3));
        f.records.push_back({t, std::vector<uint8_t>(sample.begin() + ptrdiff_t(at + 4),
                                                     sample.begin() + ptrdiff_t(at + 4 + n))});
        at += 4 + n;
    }
    const uint32_t w = 4352, h = 1444;
    const std::vector<uint16_t> frame0 = testSamples(w, h, 14, 1, 5), frame1 = testSamples(w, h, 12, 1, 6);
    for (const auto* frame : {&frame0, &frame1}) {
        rafBlock_s b;
        b.tiff = false;
        b.data = packFujiSuperCCD(*frame, f.tiffOrder);
        f.blocks.push_back(b);
    }
    const scratch_s scratch;
    const std::string& dir = scratch.dir;
    ASSERT_FALSE(dir.empty());
    const fs::path file = fs::path(dir) / "s5pro.raf";
    writeFile(file, writeRaf(f));
    CStreamRef s = CStream::createForPath(file.c_str());
    bk::Ref<bk::MutableDictionary> props = bk::MutableDictionary::create();
    CRawImage* raw = createRawImageFromStream(s, nullptr, CMethodRef(), false, props.get(), nullptr);
    ASSERT_NE(raw, nullptr);
    auto* fuji = dynamic_cast<CRawImageFujiBase*>(raw);
    ASSERT_NE(fuji, nullptr);
    EXPECT_TRUE(fuji->isWideSampleLayout());
    const std::vector<uint16_t> ours = decodedSamples(raw);
    ASSERT_EQ(ours.size(), size_t(w) * h * 2);
    for (uint32_t shot = 0; shot < 2; ++shot) {
        SCOPED_TRACE(shot);
        // unprocessed_raw names the TIFF of shot n > 0 "<file>-n.tiff".
        Tiff16 t;
        std::string printed;
        ASSERT_TRUE(capture("cd " + quoted(dir) + " && unprocessed_raw -T -s " + std::to_string(shot) + " s5pro.raf 2>&1",
                            &printed));
        ASSERT_TRUE(readTiff16(fs::path(dir) / (shot ? "s5pro.raf-1.tiff" : "s5pro.raf.tiff"), t)) << printed;
        ASSERT_EQ(t.width, w);
        ASSERT_EQ(t.height, h);
        size_t differ = 0;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) differ += ours[size_t(2 * y + shot) * w + x] != t.samples[size_t(y) * w + x];
        EXPECT_EQ(differ, 0u);
    }
}

// 14-bit samples packed most significant bit first, each 32-bit word of the packed bytes stored reversed.
std::vector<uint8_t> fuji14(const std::vector<uint16_t>& s, uint32_t w, uint32_t h) {
    std::vector<uint8_t> b = packSamples(s, w, h, 14, ByteOrder::big);
    for (size_t i = 0; i + 3 < b.size(); i += 4) std::swap(b[i], b[i + 3]), std::swap(b[i + 1], b[i + 2]);
    return b;
}

TEST_F(FujiSamples, WriterFilesDecodeLikeLibRaw) {
    ASSERT_TRUE(haveTool("unprocessed_raw") && haveTool("raw-identify")) << "LibRaw's tools are not installed";
    enum class Layout { unpacked, packed14, superCCD };
    struct {
        const char* model;
        const char* record;  // the class and setup of the record
        const char* className;
        uint32_t width, height, cfa;
        Layout layout;
        bool tiffBlock;
        const char* loader;  // raw-identify -u -f
    } cases[] = {
        {"X-T1", "array(4)", "CRawImageFujiBayerBase", 1200, 800, 130, Layout::unpacked, true, "unpacked_load_raw()"},
        {"X-A1", "array(6)", "CRawImageFujiBayerBase", 1200, 800, 0, Layout::packed14, true, "fuji_14bit_load_raw()"},
        // LibRaw keeps the S2Pro's fixed 2880 x 2144 frame.
        {"FinePix S2Pro", "array(8)", "CRawImageFujiBase", 2880, 2144, 0, Layout::superCCD, false, "unpacked_load_raw()"},
    };
    const scratch_s scratch;
    const std::string& dir = scratch.dir;
    ASSERT_FALSE(dir.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        const std::vector<uint16_t> wanted = testSamples(c.width, c.height, c.layout == Layout::unpacked ? 14 : 12, 1, 7);
        rafFile_s f;
        f.model = c.model;
        f.records.push_back(rafShorts(raf::SensorSize, {uint16_t(c.height), uint16_t(c.width)}));
        f.records.push_back(rafShorts(raf::ActiveSize, {uint16_t(c.height), uint16_t(c.width)}));
        rafBlock_s b;
        b.tiff = c.tiffBlock;
        b.data = c.layout == Layout::packed14 ? fuji14(wanted, c.width, c.height)
                                              : packSamples(wanted, c.width, c.height, 16, ByteOrder::little);
        b.fuji->longValue(raf::CFACode, c.cfa).longValue(raf::Width, c.width).longValue(raf::Height, c.height);
        b.fuji->longValue(raf::Bits, c.layout == Layout::packed14 ? 14 : 16);
        f.blocks.push_back(b);
        const fs::path file = fs::path(dir) / "f.raf";
        writeFile(file, writeRaf(f));
        std::string identified;
        capture("raw-identify -u -f " + quoted(file.string()) + " 2>&1", &identified);
        EXPECT_NE(identified.find(c.loader), std::string::npos) << identified;
        Tiff16 t;
        ASSERT_TRUE(libRawOutput(file, "unprocessed_raw -T", t));
        ASSERT_EQ(t.width, c.width);
        ASSERT_EQ(t.height, c.height);

        bk::Ref<bk::MutableDictionary> rawPlugin = bk::MutableDictionary::create();
        rawPlugin->setValue("unpackerSetup", bk::String::create(c.record));
        bk::Ref<bk::Dictionary> record = cameraRecord({"2"}, c.className, nullptr, rawPlugin.get());
        setCameraPluginLookup([&](const std::string& key) -> CCameraPlugin* {
            bk::Ref<bk::String> k = bk::String::create(key);
            return CCameraPlugin::create(k.get(), record.get());
        });
        CStreamRef s = CStream::createForPath(file.c_str());
        bk::Ref<bk::MutableDictionary> props = bk::MutableDictionary::create();
        CRawImage* raw = createRawImageFromStream(s, nullptr, CMethodRef(), false, props.get(), nullptr);
        ASSERT_NE(raw, nullptr);
        const std::vector<uint16_t> ours = decodedSamples(raw);
        ASSERT_EQ(ours.size(), t.samples.size());
        size_t differ = 0;
        for (size_t i = 0; i < ours.size(); ++i) differ += ours[i] != t.samples[i];
        EXPECT_EQ(differ, 0u);
        EXPECT_EQ(ours, wanted);
    }
}

}  // namespace
