// Writer-made Canon files decoded here and by dcraw (-D -4: the raw values of the visible area): ours,
// the whole sensor of the camera's record, must hold dcraw's image as an exact window.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/CObject.h"
#include "makers/canon/tests/CanonTestUtil.h"
#include "testing/LibRawOutput.h"
#include "testing/Tools.h"
#include "testing/rawkit/CiffWriter.h"
#include "testing/rawkit/Cr2Writer.h"

namespace {

namespace fs = std::filesystem;
using telmora::testing::Tiff16;

// dcraw's raw values of a file, or false when it cannot decode it.
bool dcrawOutput(const std::vector<uint8_t>& file, const char* name, Tiff16& out, std::string& printed) {
    const fs::path dir = fs::path(::testing::TempDir()) / ("telmora-dcraw-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path in = dir / name, tiff = dir / "out.tiff";
    {
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }
    const bool ran = telmora::testing::capture("dcraw -D -4 -T -c " + telmora::testing::quoted(in.string()) + " > " +
                                                   telmora::testing::quoted(tiff.string()) + " 2> " +
                                                   telmora::testing::quoted((dir / "err").string()) + "; cat " +
                                                   telmora::testing::quoted((dir / "err").string()),
                                               &printed);
    const bool ok = ran && telmora::testing::readTiff16(tiff, out);
    fs::remove_all(dir);
    return ok;
}

// Where dcraw's image lies in ours, or (-1, -1); both hold the same samples per pixel.
std::pair<int, int> windowOf(const CSensorData& ours, const Tiff16& theirs) {
    const uint32_t n = theirs.channels;
    for (uint32_t top = 0; top + theirs.height <= ours.height(); ++top)
        for (uint32_t left = 0; left + theirs.width <= ours.width(); ++left) {
            bool same = true;
            for (uint32_t y = 0; same && y < theirs.height; ++y)
                for (uint32_t i = 0; same && i < theirs.width * n; ++i)
                    same = ours.row(top + y)[left * n + i] == theirs.samples[size_t(y) * theirs.width * n + i];
            if (same) return {int(left), int(top)};
        }
    return {-1, -1};
}

std::vector<uint16_t> mosaic(uint32_t w, uint32_t h, uint32_t bits) {
    std::vector<uint16_t> s(size_t(w) * h);
    const uint32_t top = (1u << bits) - 1;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            s[size_t(y) * w + x] = uint16_t((top / 8 + (x * 7 + y * 3) % (top / 2) + ((x ^ y) & 1) * 40 + (x * y) % 17) & top);
    return s;
}

// Records made in memory, by camera key, for cameras the build has none for.
using recordList_t = std::vector<std::pair<std::string, bk::Ref<bk::Dictionary>>>;

void compare(const std::vector<uint8_t>& file, const char* name, uint32_t samplesPerPixel = 1,
             const recordList_t& extra = {}) {
    Tiff16 theirs;
    std::string printed;
    ASSERT_TRUE(dcrawOutput(file, name, theirs, printed)) << printed;
    ASSERT_EQ(theirs.channels, samplesPerPixel);
    canon_test::CRecords records;
    for (const auto& [key, record] : extra) records.records[key] = record;
    CScopedAutoreleasePool pool;
    CRawImage* raw = records.open(file);
    ASSERT_NE(raw, nullptr);
    auto ours = raw->unpaddedSensorData();
    ASSERT_EQ(ours->samplesPerPixel(), samplesPerPixel);
    ASSERT_GE(ours->width(), theirs.width);
    ASSERT_GE(ours->height(), theirs.height);
    const auto at = windowOf(*ours, theirs);
    EXPECT_NE(at.first, -1) << "dcraw's " << theirs.width << "x" << theirs.height << " is no window of our "
                            << ours->width() << "x" << ours->height();
}

TEST(CanonDcraw, CIFFWithTableSetTwo) {
    if (!telmora::testing::haveTool("dcraw")) GTEST_SKIP() << "dcraw is not installed";
    telmora::rawkit::crwCamera_s c;
    c.model = "Canon PowerShot G2";
    c.cameraId = 0x1100000;
    c.sensorWidth = 2376;
    c.sensorHeight = 1728;
    c.cropLeft = 12;
    c.cropTop = 6;
    c.cropRight = 2323;
    c.cropBottom = 1725;
    c.decoderTable = 2;
    c.samples = mosaic(c.sensorWidth, c.sensorHeight, 10);
    c.jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
    // dcraw reads ahead of the heaps at the file's end; real files are megabytes longer than their raw data.
    c.padTo = 4 << 20;
    compare(telmora::rawkit::crwFile(c), "g2.crw");
}

TEST(CanonDcraw, SlicedCR2) {
    if (!telmora::testing::haveTool("dcraw")) GTEST_SKIP() << "dcraw is not installed";
    telmora::rawkit::cr2Camera_s c;
    c.model = "Canon EOS 350D DIGITAL";
    c.modelId = 0x80000189;
    c.sensorWidth = 3516;
    c.sensorHeight = 2328;
    c.cropLeft = 42;
    c.cropTop = 14;
    c.cropRight = 3515;
    c.cropBottom = 2327;
    c.samples = mosaic(c.sensorWidth, c.sensorHeight, 12);
    c.slices = {1, 1728, 1788};
    c.colorBalance = std::vector<uint16_t>(60, 1024);
    compare(telmora::rawkit::cr2File(c), "350d.cr2");
}

// The TIF raw of an EOS-1D: big-endian, the raw data's position in the maker note.
TEST(CanonDcraw, TIFRaw) {
    if (!telmora::testing::haveTool("dcraw")) GTEST_SKIP() << "dcraw is not installed";
    telmora::rawkit::canonTifCamera_s c;
    c.model = "Canon EOS-1D";
    c.modelId = 0x80000001;
    c.sensorWidth = 2496;
    c.sensorHeight = 1662;
    c.cropLeft = 46;
    c.cropTop = 10;
    c.cropRight = 2489;
    c.cropBottom = 1657;
    c.samples = mosaic(c.sensorWidth, c.sensorHeight, 12);
    const std::string key = "tif.canon.2147483649";
    // The TIF parser gives no geometry: the record does.
    bk::Ref<bk::Dictionary> record = telmora::testing::cameraRecord(
        {"0"}, "CRawImageCanonTIFBase", nullptr, canon_test::rawPlugin({{"sensorSize", "2496, 1662"}, {"activeRect", "0, 0, 2496, 1662"}}).get());
    compare(telmora::rawkit::canonTifFile(c), "1d.tif", 1, {{key, record}});
}

}  // namespace
