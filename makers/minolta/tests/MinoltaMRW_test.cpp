// MRW files of the test-side writer: the PRD limits, the white level, the WBG levels, the maker-note
// preview and its orientation, strip offsets of the embedded TIFF, the block walk of incomplete streams
// and the 12-bit sensor data against dcraw 9.28.

#include <gtest/gtest.h>

#include <cstring>

#include "core/CReadSession.h"
#include "makers/minolta/CMinoltaMRW.h"
#include "makers/nikon/tests/NikonTestUtil.h"
#include "parsing/CEmbeddedThumbnail.h"
#include "testing/DcrawReference.h"
#include "testing/Expect.h"
#include "testing/Tools.h"
#include "testing/rawkit/MrwWriter.h"
#include "unpack/CPacked12Unpacker.h"

namespace {

using namespace telmora::rawkit;

mrwFile_s mrw(uint16_t sensorWidth, uint16_t sensorHeight, uint16_t imageWidth, uint16_t imageHeight) {
    mrwFile_s f;
    f.sensorWidth = sensorWidth;
    f.sensorHeight = sensorHeight;
    f.imageWidth = imageWidth;
    f.imageHeight = imageHeight;
    return f;
}

// A parser over bytes that must outlive it, parsed (full request).
struct parsed_s {
    std::vector<uint8_t> bytes;
    CStreamRef stream;
    std::unique_ptr<CMinoltaMRWImageParser, void (*)(CMinoltaMRWImageParser*)> parser{nullptr, nullptr};
};

parsed_s parseMrw(std::vector<uint8_t> bytes, bool thumbnail = false) {
    parsed_s p;
    p.bytes = std::move(bytes);
    p.stream = CStream::createForMemory(p.bytes.data(), safeuint32(uint64_t(p.bytes.size())));
    p.parser = {new CMinoltaMRWImageParser(p.stream, thumbnail, nullptr, nullptr),
                [](CMinoltaMRWImageParser* q) { q->release(); }};
    p.parser->parse();
    return p;
}

TEST(MinoltaMRWParser, SensorGeometryLimits) {
    struct row_s {
        const char* name;
        uint16_t sw, sh, iw, ih;
        bool accepted;
    } rows[] = {
        {"3016 x 2008 over 3008 x 2000", 3016, 2008, 3008, 2000, true},
        {"equal sizes", 3008, 2000, 3008, 2000, true},
        {"width 1000", 1000, 2008, 1000, 2000, false},
        {"width 1002", 1002, 2008, 1000, 2000, true},
        {"odd height 2007", 3016, 2007, 3008, 2000, false},
        {"odd width", 3015, 2008, 3008, 2000, false},
        {"height 10000", 3016, 10000, 3008, 2000, false},
        {"height 9998", 3016, 9998, 3008, 2000, true},
        {"image wider than the sensor", 3016, 2008, 3020, 2000, false},
        {"image taller than the sensor", 3016, 2008, 3008, 2010, false},
    };
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.name);
        const std::vector<uint8_t> bytes = writeMrw(mrw(r.sw, r.sh, r.iw, r.ih));
        if (!r.accepted) {
            EXPECT_TRUE(throwsTelmora([&] { parseMrw(bytes); }));
            continue;
        }
        parsed_s p = parseMrw(bytes);
        EXPECT_EQ(p.parser->rawSize(), packPair(r.sw, r.sh));
        EXPECT_EQ(p.parser->imageWidth, r.iw);
        EXPECT_EQ(p.parser->imageHeight, r.ih);
    }
}

TEST(MinoltaMRWParser, BlocksAndTheirValues) {
    mrwFile_s f = mrw(3016, 2008, 3008, 2000);
    f.extraBlocks.push_back({0x00524946, std::vector<uint8_t>(40, 7)});  // a block that is skipped
    const std::vector<uint8_t> bytes = writeMrw(f);
    parsed_s p = parseMrw(bytes);
    const uint32_t listLength = uint32_t(bytes[4]) << 24 | uint32_t(bytes[5]) << 16 | uint32_t(bytes[6]) << 8 | bytes[7];
    EXPECT_EQ(p.parser->rawDataOffset(), listLength + 8);
    EXPECT_EQ(p.parser->rawDataOffset(), bytes.size()) << "no sensor data written";
    EXPECT_EQ(p.parser->storageMethod, 0x59);
    EXPECT_EQ(p.parser->pixelSize, 12);
    EXPECT_EQ(p.parser->whiteLevel(), 4095u);
    std::vector<uint32_t> wb;
    ASSERT_TRUE(p.parser->wbRecordArrays.get(CMinoltaMRWImageParser::kWhiteBalanceKey, wb));
    EXPECT_EQ(wb, (std::vector<uint32_t>{438, 256, 256, 509}));
    EXPECT_EQ(p.parser->model(), "DiMAGE A2");
    EXPECT_EQ(p.parser->cameraKeyParts(), (std::vector<std::string>{"mrw", "minolta", "DiMAGEA2"}));
}

TEST(MinoltaMRWParser, WhiteLevelFromThePixelSize) {
    for (uint8_t bits : {8, 10, 12, 14, 16}) {
        mrwFile_s f = mrw(3016, 2008, 3008, 2000);
        f.pixelSize = bits;
        parsed_s p = parseMrw(writeMrw(f));
        EXPECT_EQ(p.parser->whiteLevel(), (1u << bits) - 1) << int(bits);
    }
}

TEST(MinoltaMRWParser, BlockListEndingEarlyStopsTheWalk) {
    std::vector<uint8_t> bytes = writeMrw(mrw(3016, 2008, 3008, 2000));
    // The list ends after the PRD block: the TIFF and WBG blocks are sensor data now.
    const uint32_t prdEnd = 8 + 8 + 24;
    bytes[4] = 0, bytes[5] = 0, bytes[6] = uint8_t((prdEnd - 8) >> 8), bytes[7] = uint8_t(prdEnd - 8);
    parsed_s p = parseMrw(bytes);
    EXPECT_EQ(p.parser->rawDataOffset(), prdEnd);
    EXPECT_EQ(p.parser->rawSize(), packPair(3016, 2008));
    EXPECT_FALSE(p.parser->wbRecordArrays.has(CMinoltaMRWImageParser::kWhiteBalanceKey));
    EXPECT_EQ(p.parser->model(), "");
}

TEST(MinoltaMRWParser, OnlyTheFirstTiffBlockIsWalked) {
    mrwFile_s first = mrw(3016, 2008, 3008, 2000);
    first.model = "First";
    mrwFile_s f = mrw(3016, 2008, 3008, 2000);
    f.extraBlocks.push_back({0x00545457, mrwTiff(first)});
    parsed_s p = parseMrw(writeMrw(f));
    EXPECT_EQ(p.parser->model(), "First");
    EXPECT_EQ(p.parser->rawSize(), packPair(3016, 2008)) << "the blocks after it are read";
}

TEST(MinoltaMRWParser, ShortBlockListThrows) {
    std::vector<uint8_t> bytes = writeMrw(mrw(3016, 2008, 3008, 2000));
    bytes.resize(30);  // inside the PRD block
    EXPECT_TRUE(throwsTelmora([&] { parseMrw(bytes); }));
}

// The orientation word of the maker note's camera-settings record (tag 4 at +140, tag 276 at +160).
TEST(MinoltaMRWParser, PreviewOrientationFromTheMakerNote) {
    struct row_s {
        const char* name;
        uint16_t tag;
        uint32_t length, at;
        uint16_t word;
        uint32_t orientation;
    } rows[] = {
        {"settings L", minolta::CameraSettings, 142, 140, 0x4C, 6},
        {"settings R", minolta::CameraSettings, 200, 140, 0x52, 8},
        {"settings other", minolta::CameraSettings, 142, 140, 0x41, 1},
        {"settings too short", minolta::CameraSettings, 141, 139, 0x4C, 0},
        {"block L", minolta::OrientationBlock, 162, 160, 0x4C, 6},
        {"block too short", minolta::OrientationBlock, 161, 159, 0x52, 0},
    };
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.name);
        mrwFile_s f = mrw(3016, 2008, 3008, 2000);
        std::vector<uint8_t> record(r.length, 0);
        record[r.at] = uint8_t(r.word >> 8);
        record[r.at + 1] = uint8_t(r.word);
        f.makerNote->bytes(r.tag, record, kUndefined);
        parsed_s p = parseMrw(writeMrw(f));
        EXPECT_EQ(p.parser->previewOrientation, r.orientation);
    }
}

TEST(MinoltaMRWParser, MakerNotePreviewIsAbsoluteAndCarriesItsOrientation) {
    mrwFile_s f = mrw(3016, 2008, 3008, 2000);
    const std::vector<uint8_t> jpeg = solidJpeg(160, 120);
    f.makerNote->dataBlocks(minolta::PreviewStart, minolta::PreviewLength, {jpeg});
    std::vector<uint8_t> settings(142, 0);
    settings[141] = 0x4C;
    f.makerNote->bytes(minolta::CameraSettings, settings, kUndefined);
    const std::vector<uint8_t> bytes = writeMrw(f);
    parsed_s p = parseMrw(bytes);
    ASSERT_EQ(p.parser->previewLength, jpeg.size());
    ASSERT_LE(uint64_t(p.parser->previewOffset) + jpeg.size(), bytes.size());
    EXPECT_EQ(std::memcmp(bytes.data() + p.parser->previewOffset, jpeg.data(), jpeg.size()), 0)
        << "the offset counts from the file's start";
    auto t = std::dynamic_pointer_cast<CEmbeddedJPEGThumbnail>(p.parser->embeddedThumbnail(1000));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->jpegOffset, p.parser->previewOffset);
    EXPECT_EQ(t->orientation(), 6u);
    EXPECT_EQ(t->packedSize(), packPair(160, 120));
}

TEST(MinoltaMRWParser, JPEGStartLooksAtTheLowByteOnly) {
    parsed_s p = parseMrw(writeMrw(mrw(3016, 2008, 3008, 2000)));
    EXPECT_TRUE(p.parser->isJPEGStartMarker(0x12D8));
    EXPECT_TRUE(p.parser->isJPEGStartMarker(0xFFD8));
    EXPECT_FALSE(p.parser->isJPEGStartMarker(0xFFD9));
}

TEST(MinoltaMRWParser, StripOffsetsBecomeAbsoluteAndLargeOnesAreReversed) {
    struct row_s {
        const char* name;
        uint32_t stored;
        bool reversed;
    } rows[] = {{"plain", 8, false}, {"byte-reversed", 0x08000000u, true}};
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.name);
        CTiffFile tiff(ByteOrder::big);
        IfdPtr ifd0 = tiff.addIfd();
        ifd0->ascii(tag::Model, "DiMAGE A2");
        ifd0->longs(tag::StripOffsets, {r.stored});
        ifd0->longs(tag::StripByteCounts, {r.reversed ? 0x10000000u : 16u});
        mrwFile_s f = mrw(3016, 2008, 3008, 2000);
        f.tiff = tiff.bytes();
        const std::vector<uint8_t> out = writeMrw(f);
        // The TTW data start after the header, the PRD block and the TTW block's own header.
        const uint32_t ttw = 8 + 8 + 24 + 8;
        parsed_s p = parseMrw(out);
        std::vector<uint32_t> offsets, counts;
        ASSERT_TRUE(p.parser->stripOffsets.get("IFD0", offsets));
        ASSERT_TRUE(p.parser->stripByteCounts.get("IFD0", counts));
        EXPECT_EQ(offsets, (std::vector<uint32_t>{8 + ttw}));
        EXPECT_EQ(counts, (std::vector<uint32_t>{16}));
    }
}

// A host session whose file is still loading.
class LoadingSession final : public CReadSession {
public:
    explicit LoadingSession(std::vector<uint8_t> bytes) : mBytes(std::move(bytes)) {}
    void retain() override { ++mRefs; }
    void release() override {
        if (--mRefs == 0) delete this;
    }
    bool isFinal() override { return false; }
    std::string filePath() override { return {}; }
    uint64_t size() override { return mBytes.size(); }
    size_t getBytesAtOffset(void* destination, int64_t offset, size_t count) override {
        if (offset < 0 || uint64_t(offset) >= mBytes.size()) return 0;
        const size_t n = std::min<size_t>(count, mBytes.size() - size_t(offset));
        std::memcpy(destination, mBytes.data() + offset, n);
        return n;
    }
    const void* getBytePointer() override { return nullptr; }
    void releaseBytePointer(const void*) override {}
    FILE* createFILE() override { return nullptr; }

private:
    std::vector<uint8_t> mBytes;
    int mRefs = 1;
};

TEST(MinoltaMRWParser, IncompleteStreamReadsNoBlockForAFullRequest) {
    auto* session = new LoadingSession(writeMrw(mrw(3016, 2008, 3008, 2000)));
    {
        CScopedAutoreleasePool pool;
        bk::AutoreleasePool values;
        CStreamRef s = CStream::createForReadSession(session);
        bk::Ref<bk::MutableDictionary> props = bk::MutableDictionary::create();
        auto* parser = new CMinoltaMRWImageParser(s, false, props.get(), nullptr);
        EXPECT_NO_THROW(parser->parse());
        EXPECT_EQ(parser->rawSize(), 0u);
        EXPECT_EQ(parser->rawDataOffset(), 0u);
        EXPECT_FALSE(parser->wbRecordArrays.has(CMinoltaMRWImageParser::kWhiteBalanceKey));
        auto* thumbnail = new CMinoltaMRWImageParser(s, true, nullptr, nullptr);
        thumbnail->parse();
        EXPECT_EQ(thumbnail->rawSize(), packPair(3016, 2008)) << "a thumbnail request walks the blocks";
        parser->release();
        thumbnail->release();
    }
    session->release();
}

TEST(MinoltaMRWParser, RecogniserNeedsTheSignature) {
    std::vector<uint8_t> bytes = writeMrw(mrw(3016, 2008, 3008, 2000));
    CScopedAutoreleasePool pool;
    CStreamRef s = CStream::createForMemory(bytes.data(), safeuint32(uint64_t(bytes.size())));
    EXPECT_NE(CMinoltaMRWImageParser::create(s, nullptr, nullptr, false, nullptr, nullptr), nullptr);
    bytes[3] = 'O';
    EXPECT_EQ(CMinoltaMRWImageParser::create(s, nullptr, nullptr, false, nullptr, nullptr), nullptr);
}

class MinoltaFiles : public nikontest::NikonRecordTest {
protected:
    void SetUp() override {
        NikonRecordTest::SetUp();
        installMinoltaFamily();
        setRecord("CRawImageMinoltaBase", {{"whiteBalanceOrder", "WhiteBalanceOrder_RG1G2B"}});
    }
};

TEST_F(MinoltaFiles, WhiteBalanceFromTheLevelsByTheRecordOrder) {
    mrwFile_s f = mrw(1024, 1004, 1016, 1000);
    f.samples = testSamples(f.sensorWidth, f.sensorHeight, 12);
    f.wbLevels = {512, 256, 256, 384};
    const std::vector<uint8_t> bytes = writeMrw(f);
    CRawImage* raw = open(bytes);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(lastKey, "mrw.minolta.DiMAGEA2");
    const std::vector<double> wb = raw->asShotWhiteBalance();
    ASSERT_EQ(wb.size(), 3u);
    EXPECT_DOUBLE_EQ(wb[0] / wb[1], 2.0);
    EXPECT_DOUBLE_EQ(wb[2] / wb[1], 1.5);
}

TEST_F(MinoltaFiles, PackedSamplesDecodeAndEqualDcraw) {
    mrwFile_s f = mrw(1024, 1004, 1016, 1000);
    f.samples = testSamples(f.sensorWidth, f.sensorHeight, 12);
    const std::vector<uint8_t> bytes = writeMrw(f);
    CRawImage* raw = open(bytes);
    ASSERT_NE(raw, nullptr);
    CUnpackerRef u = raw->unpacker();
    auto* packed = dynamic_cast<CPacked12Unpacker*>(u.get());
    ASSERT_NE(packed, nullptr);
    EXPECT_FALSE(packed->paddedGroups());
    EXPECT_EQ(packed->skipBytes(), 0u);
    uint32_t width = 0, height = 0;
    const std::vector<uint16_t> ours = samples(raw, &width, &height);
    ASSERT_EQ(width, 1024u);
    ASSERT_EQ(height, 1004u);
    EXPECT_EQ(ours, f.samples);

    TELMORA_EXPECT_EQUALS_DCRAW(bytes, "mrw", "packed_load_raw()", ours, width, height);
}

TEST_F(MinoltaFiles, MissingSensorDataFailCleanly) {
    // The block list ends where the file ends: no byte of sensor data.
    const std::vector<uint8_t> bytes = writeMrw(mrw(1024, 1004, 1016, 1000));
    EXPECT_TRUE(throwsTelmora([&] {
        CRawImage* raw = open(bytes);
        if (raw) raw->unpaddedSensorData();
    }));
    // Sensor data one row short.
    mrwFile_s f = mrw(1024, 1004, 1016, 1000);
    f.samples = testSamples(f.sensorWidth, f.sensorHeight, 12);
    std::vector<uint8_t> shorter = writeMrw(f);
    shorter.resize(shorter.size() - 1536);
    CRawImage* raw = open(shorter);
    ASSERT_NE(raw, nullptr);
    EXPECT_TRUE(throwsTelmora([&] { raw->unpaddedSensorData(); }));
}

}  // namespace
