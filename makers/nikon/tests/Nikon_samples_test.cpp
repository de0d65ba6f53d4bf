// The Nikon samples through the Nikon record's entries with the project's own camera records: camera
// keys, white balance against exiftool, the enciphered colour balance, the inherited active area, the D1's
// sensor data against LibRaw and clean failures of the broken files.

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/CObject.h"
#include "frame/PluginRecords.h"
#include "host/HostPlugin.h"
#include "host/HostSession.h"
#include "makers/nikon/CRawImageNikon.h"
#include "platform/basekit/PropertyList.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "testing/LibRawOutput.h"
#include "testing/ProjectRecords.h"
#include "testing/Samples.h"
#include "testing/Tools.h"

namespace fs = std::filesystem;
using namespace telmora::host;
using namespace telmora::testing;

namespace {

fs::path nef(const char* name) { return samplesDir() / "nef" / name; }


class NikonSamples : public ::testing::Test {
protected:
    void SetUp() override {
        installRawImageCreation();
        setCameraPluginLookup([](const std::string& key) { return projectRecord(key); });
    }
    void TearDown() override { setCameraPluginLookup(nullptr); }

    CRawImage* rawImage(const fs::path& path) {
        CStreamRef s = CStream::createForPath(path.c_str());
        return createRawImageFromStream(s, nullptr, CMethodRef(), false, bk::MutableDictionary::create().get(), nullptr);
    }

    struct Opened {
        std::vector<uint8_t> bytes;
        ReadSessionHolder session;
        std::unique_ptr<HostPluginHandle> handle;
        bool accepted = false;
    };
    // The NEF record's full-image entry over the file, asked for the sensor data as the host asks.
    static Opened open(const fs::path& path) {
        Opened o;
        o.bytes = fileBytes(path);
        o.session = ReadSessionHolder(createMemoryReadSession(o.bytes.data(), o.bytes.size()));
        bk::Ref<bk::Dictionary> options = bk::Dictionary::create({{kSXImageSourceAltMode, bk::Boolean::trueValue()}});
        o.handle = std::make_unique<HostPluginHandle>(o.session.get(), options.get());
        uint32_t count = 0, format = 0;
        const imagePluginRecord_s* record = pluginInfoTable(&count, &format)[7];
        o.accepted = record->initRaw(o.handle->ref(), 0, 0) != 0;
        return o;
    }

    bk::AutoreleasePool values;
    CScopedAutoreleasePool pool;
};

TEST_F(NikonSamples, KeysWhiteBalanceAndActiveArea) {
    TELMORA_REQUIRE_SAMPLES();
    struct {
        const char* file;
        const char* key;
        double red, blue, tolerance;
    } cases[] = {
        // exiftool's WB_RBLevels of the D1 and WB_RGBGLevels of the D70, both from plain records (the
        // remapping parser keeps the levels to about five digits).
        {"nikon-d1-uncompressed.nef", "nef.nikon.D1", 1.9766, 1.2891, 5e-5},
        {"meta-nikon-d70.nef", "nef.nikon.D70", 478.0 / 265, 493.0 / 265, 5e-5},
        // The D7100's enciphered record (version 0218), against WB_RBLevels.
        {"trunc-nikon-d7100-compressed.nef", "nef.nikon.D7100", 2.3867, 1.5977, 0.01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        CRawImage* raw = rawImage(nef(c.file));
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->cameraKey(), c.key);
        const std::vector<double> wb = raw->asShotWhiteBalance();
        ASSERT_EQ(wb.size(), 3u);
        EXPECT_NEAR(wb[0] / wb[1], c.red, c.red * c.tolerance);
        EXPECT_NEAR(wb[2] / wb[1], c.blue, c.blue * c.tolerance);
    }
    CRawImage* d7100 = rawImage(nef("trunc-nikon-d7100-compressed.nef"));
    auto* parser = dynamic_cast<CNikonImageParser*>(d7100->parser());
    ASSERT_NE(parser, nullptr);
    EXPECT_NE(parser->colorBalanceBlock, nullptr);  // the enciphered record, not the alternate path
    EXPECT_EQ(parser->highSpeedCropMode(), 0u);
    EXPECT_EQ(d7100->effectiveActiveRect(), makeGeomRect(0, 0, 6036, 4020));
    EXPECT_EQ(parser->nefCompressionKind(), 3u);
}

TEST_F(NikonSamples, D1SensorDataEqualLibRaw) {
    TELMORA_REQUIRE_SAMPLES();
    if (!haveTool("unprocessed_raw")) GTEST_SKIP() << "unprocessed_raw is not installed";
    Opened o = open(nef("nikon-d1-uncompressed.nef"));
    ASSERT_TRUE(o.accepted);
    HostImage ours;
    std::string error;
    ASSERT_TRUE(consumeWholeImage(*o.handle, 256, &ours, &error)) << error;
    Tiff16 theirs;
    ASSERT_TRUE(libRawOutput(nef("nikon-d1-uncompressed.nef"), "unprocessed_raw -T", theirs));
    ASSERT_EQ(ours.width, theirs.width);
    ASSERT_EQ(ours.height, theirs.height);
    std::vector<uint16_t> samples(ours.pixels.size() / 2);
    std::memcpy(samples.data(), ours.pixels.data(), ours.pixels.size());
    EXPECT_TRUE(samples == theirs.samples);
}

TEST_F(NikonSamples, BrokenFilesFailCleanly) {
    TELMORA_REQUIRE_SAMPLES();
    // The truncated D1, the D7100 whose data lie past its end and the D70 without its data.
    for (const char* file : {"trunc-nikon-d1.nef", "trunc-nikon-d7100-compressed.nef", "meta-nikon-d70.nef"}) {
        SCOPED_TRACE(file);
        Opened o = open(nef(file));
        HostImage image;
        std::string error;
        EXPECT_FALSE(o.accepted && consumeWholeImage(*o.handle, 0, &image, &error));
    }
}

}  // namespace
