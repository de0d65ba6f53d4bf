// Writer-made ORF files of real bodies decoded by the Olympus classes and by dcraw (the loader
// raw-identify names for each layout, and the frame of dcraw -D -4 -T), and the header-only ORF's clean
// failure.

#include "core/CTelmoraException.h"
#include "makers/olympus/tests/OlympusTestUtil.h"
#include "testing/DcrawReference.h"
#include "testing/Samples.h"
#include "testing/Tools.h"
#include "testing/rawkit/OlympusWriter.h"

using namespace telmora::testing;
using namespace telmora::rawkit;

namespace {

// 12-bit rows packed most significant bit first, each group of four bytes stored in reverse order.
std::vector<uint8_t> wordSwapped12(const std::vector<uint16_t>& s, uint32_t w, uint32_t h) {
    std::vector<uint8_t> b = packSamples(s, w, h, 12, ByteOrder::big);
    for (size_t i = 0; i + 3 < b.size(); i += 4) std::swap(b[i], b[i + 3]), std::swap(b[i + 1], b[i + 2]);
    return b;
}

// The even rows, gap zero bytes, then the odd rows, 12-bit most significant bit first.
std::vector<uint8_t> twoFields12(const std::vector<uint16_t>& s, uint32_t w, uint32_t h, uint32_t gap) {
    std::vector<uint8_t> out;
    for (uint32_t field = 0; field < 2; ++field) {
        for (uint32_t y = field; y < h; y += 2) {
            const std::vector<uint16_t> row(s.begin() + ptrdiff_t(y) * w, s.begin() + ptrdiff_t(y + 1) * w);
            const std::vector<uint8_t> b = packSamples(row, w, 1, 12, ByteOrder::big);
            out.insert(out.end(), b.begin(), b.end());
        }
        if (field == 0) out.insert(out.end(), gap, 0);
    }
    return out;
}

class OlympusIndependent : public olympustest::OlympusRecordTest {};

TEST_F(OlympusIndependent, WriterFilesDecodeLikeDcraw) {
    if (!haveTool("dcraw") || !haveTool("raw-identify")) GTEST_SKIP() << "dcraw or raw-identify is not installed";
    enum class Layout { e410, e300, swapped, fields };
    struct {
        const char* model;
        uint32_t width, height, bits;
        Layout layout;
        uint16_t packing;
        const char* className;
        const char* setup;
        const char* loader;
    } cases[] = {
        {"E-410", 3720, 2800, 16, Layout::e410, 3, "CRawImageOlympusBase", nullptr, "olympus_load_raw()"},
        {"E-300", 3280, 2480, 12, Layout::e300, 2, "CRawImageOlympusBase", nullptr, "packed_load_raw()"},
        {"E-500", 3360, 2504, 12, Layout::swapped, 16, "CRawImageOlympusBase", nullptr, "packed_load_raw()"},
        // The second field starts at the next multiple of 2048 bytes: 640 bytes after the first.
        {"C8080WZ", 3280, 2464, 12, Layout::fields, 0, "CRawImageOlympusCSeriesBase", "array(7, 640)",
         "packed_load_raw()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        const std::vector<uint16_t> wanted = testSamples(c.width, c.height, 12, 1, 4);
        orfFile_s f;
        f.model = c.model;
        f.width = c.width;
        f.height = c.height;
        f.bitsPerSample = c.bits;
        f.cameraType = std::string("S_") + c.model;
        if (c.packing) f.imageProcessing->shortValue(olympus::Packing, c.packing);
        switch (c.layout) {
            case Layout::e410:
                f.rawData = encodeOlympusE410(wanted, c.width, c.height);
                break;
            case Layout::e300:
                f.rawData = packOlympusE300(wanted, c.width, c.height);
                break;
            case Layout::swapped:
                f.rawData = wordSwapped12(wanted, c.width, c.height);
                break;
            case Layout::fields:
                f.ifd0Extra->shortValue(tag::Photometric, 2);
                f.rawData = twoFields12(wanted, c.width, c.height, 640);
                break;
        }
        std::vector<std::pair<std::string, std::string>> plugin = {{"olympusBlackLevelSource", "0"}};
        if (c.setup) plugin.push_back({"unpackerSetup", c.setup});
        setRecord(plugin, {"0"}, c.className);
        const std::vector<uint8_t> bytes = writeOrf(f);
        CRawImage* raw = open(bytes);
        ASSERT_NE(raw, nullptr);
        const std::vector<uint16_t> ours = samples(raw);
        EXPECT_EQ(ours, wanted);
        dcrawOutput_s dcraw;
        ASSERT_TRUE(dcrawReference(bytes, std::string("orf-") + c.model, dcraw));
        EXPECT_EQ(dcraw.loader, c.loader);
        EXPECT_GE(dcraw.frame.width, c.width - 20);
        EXPECT_GE(dcraw.frame.height, c.height);
        EXPECT_EQ(differencesFromDcraw(dcraw.frame, ours, c.width, c.height), 0u);
    }
}

TEST_F(OlympusIndependent, HeaderOnlyFileFailsCleanly) {
    TELMORA_REQUIRE_SAMPLES();
    const std::vector<uint8_t> bytes = fileBytes(samplesDir() / "header-only" / "filetype-head.orf");
    EXPECT_TRUE(openingOrDecodingFails([&] { return open(bytes); }));
}

}  // namespace
