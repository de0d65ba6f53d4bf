// SRW files of the test-side writer: the key array that offsets the white point and black levels, its
// faults, the decoders by compression and by the record's settings, and the layouts of real bodies against
// dcraw 9.28.

#include <gtest/gtest.h>



#include "core/CTelmoraException.h"
#include "testing/Expect.h"
#include "makers/frame/FamilyMatch.h"
#include "makers/nikon/tests/NikonTestUtil.h"
#include "makers/samsung/CSamsungSRW.h"
#include "testing/DcrawReference.h"
#include "testing/Tools.h"
#include "testing/rawkit/SamsungWriter.h"
#include "unpack/CPacked12SwappedUnpacker.h"
#include "unpack/CPacked12Unpacker.h"
#include "unpack/CUnpackedUnpacker.h"

namespace {

using namespace telmora::rawkit;

const std::vector<uint32_t> kKey = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110};

std::vector<uint16_t> valuesBelow(uint32_t bits, uint32_t w, uint32_t h) {
    std::vector<uint16_t> v(size_t(w) * h);
    uint32_t state = 7;
    for (size_t i = 0; i < v.size(); ++i) {
        state = state * 1103515245u + 12345u;
        v[i] = uint16_t(((i % w) * 19 + (i / w) * 5 + (state >> 22)) % (1u << bits));
    }
    return v;
}

srwFile_s srw(uint32_t w, uint32_t h, uint16_t compression, std::vector<uint16_t>* expected = nullptr) {
    srwFile_s f;
    f.width = w;
    f.height = h;
    f.compression = compression;
    const std::vector<uint16_t> samples = valuesBelow(12, w, h);
    f.rawData = compression == 32769 ? packSamples(samples, w, h, 16, ByteOrder::little)
                                     : packSamples(samples, w, h, 12, f.order);
    f.makerNote->longs(samsung::KeyArray, kKey);
    f.makerNote->longs(samsung::WhitePoint, {1050, 1060, 1070, 1080});
    f.makerNote->slongs(samsung::BlackLevel, {138, 5, 158, 168});
    if (expected) *expected = samples;
    return f;
}

class SamsungFiles : public nikontest::NikonRecordTest {
protected:
    void SetUp() override {
        NikonRecordTest::SetUp();
        installSamsungFamily();
        setRecord("CRawImageSamsungSRWBase",
                  {{"whiteBalancePath", "'IFD0:EXIF:MAKERNOTE:WhitePointDecrypted'"}, {"blackLevelSource", "10"}});
    }
};

TEST_F(SamsungFiles, KeyArrayRemovedFromTheLevels) {
    const std::vector<uint8_t> bytes = writeSrw(srw(32, 4, 32770));
    CRawImage* raw = open(bytes);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(lastKey, "srw.samsung.NX100");
    std::vector<uint32_t> stored, plain;
    ASSERT_TRUE(raw->parser()->wbRecordArrays.get("IFD0:EXIF:MAKERNOTE:WhitePoint", stored));
    ASSERT_TRUE(raw->parser()->wbRecordArrays.get("IFD0:EXIF:MAKERNOTE:WhitePointDecrypted", plain));
    EXPECT_EQ(stored, (std::vector<uint32_t>{1050, 1060, 1070, 1080}));
    EXPECT_EQ(plain, (std::vector<uint32_t>{1000, 1000, 1000, 1000})) << "key elements 4 to 7";
    // Key elements 0 to 3; 5 - 20 is below 0.
    EXPECT_EQ(raw->blackLevelOffset(), (std::vector<double>{128, 0, 128, 128}));
    const std::vector<double> wb = raw->asShotWhiteBalance();
    ASSERT_EQ(wb.size(), 3u);
    EXPECT_DOUBLE_EQ(wb[0], wb[1]);
}

TEST_F(SamsungFiles, LevelsWithoutTheKeyFailTheFullParse) {
    srwFile_s f = srw(32, 4, 32770);
    f.makerNote->remove(samsung::KeyArray);
    const std::vector<uint8_t> bytes = writeSrw(f);
    CStreamRef s = CStream::createForMemory(bytes.data(), safeuint32(uint64_t(bytes.size())));
    CSamsungSRWImageParser full(s, false, nullptr, nullptr);
    EXPECT_TRUE(throwsTelmora([&] { full.parse(); }));
    CSamsungSRWImageParser thumbnail(s, true, nullptr, nullptr);
    EXPECT_NO_THROW(thumbnail.parse());
}

TEST_F(SamsungFiles, DecodersByCompressionAndRecord) {
    struct row_s {
        const char* name;
        uint16_t compression;
        const char* setup;  // null: none
        const char* decoder;
        uint32_t detail;  // significant bits or fields
    };
    const row_s rows[] = {
        {"32769", 32769, nullptr, "unpacked", 16},
        {"32770", 32770, nullptr, "packed", 0},
        {"[4, 12]", 32769, "array(4, 12)", "unpacked", 12},
        {"[5, 2, 0]", 32770, "array(5, 2, 0)", "swapped", 2},
        {"[4]", 32769, "array(4)", "throws", 0},
        {"[5, 1]", 32770, "array(5, 1)", "throws", 0},
        {"[5, -1, 0]", 32770, "array(5, -1, 0)", "throws", 0},
        {"compression 7", 7, nullptr, "throws", 0},
    };
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::pair<std::string, std::string>> plugin = {{"blackLevelSource", "10"}};
        if (r.setup) plugin.push_back({"unpackerSetup", r.setup});
        setRecord("CRawImageSamsungSRWBase", plugin);
        const std::vector<uint8_t> bytes = writeSrw(srw(32, 4, r.compression));
        CRawImage* raw = open(bytes);
        ASSERT_NE(raw, nullptr);
        if (std::string(r.decoder) == "throws") {
            EXPECT_TRUE(throwsTelmora([&] { raw->unpacker(); }));
            continue;
        }
        CUnpackerRef u = raw->unpacker();
        ASSERT_NE(u, nullptr);
        if (std::string(r.decoder) == "unpacked") {
            auto* p = dynamic_cast<CUnpackedUnpacker*>(u.get());
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->significantBits(), r.detail);
        } else if (std::string(r.decoder) == "swapped") {
            auto* p = dynamic_cast<CPacked12SwappedUnpacker*>(u.get());
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->fieldCount(), r.detail);
            EXPECT_EQ(p->skipBytes(), 0u);
        } else {
            EXPECT_NE(dynamic_cast<CPacked12Unpacker*>(u.get()), nullptr);
        }
    }
}

TEST_F(SamsungFiles, UnpackedDataAreLittleEndianInEitherFileOrder) {
    std::vector<uint16_t> expected;
    srwFile_s f = srw(32, 4, 32769, &expected);
    f.order = ByteOrder::big;
    const std::vector<uint8_t> bytes = writeSrw(f);
    CRawImage* raw = open(bytes);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(samples(raw), expected);
}

TEST(SamsungMatch, TypeIdentifier) {
    const uint8_t header[4] = {'I', 'I', 42, 0};
    bk::Ref<bk::String> samsung = bk::String::create("com.samsung.raw-image");
    bk::Ref<bk::String> other = bk::String::create("com.pentax.raw-image");
    EXPECT_TRUE(matchSamsungSRWHeader(header, 4, samsung.get()));
    EXPECT_FALSE(matchSamsungSRWHeader(header, 4, other.get()));
}

struct bodyCase_s {
    const char* name;
    const char* model;
    uint16_t compression;
    const char* loader;
    uint32_t droppedBits;
};

class SamsungIndependentDecoders : public SamsungFiles, public ::testing::WithParamInterface<bodyCase_s> {};

TEST_P(SamsungIndependentDecoders, SamplesEqualDcraw) {
    const bodyCase_s& c = GetParam();
    if (!telmora::testing::haveTool("dcraw") || !telmora::testing::haveTool("raw-identify"))
        GTEST_SKIP() << "dcraw or raw-identify is not installed";
    const uint32_t w = 640, h = 48;
    std::vector<uint16_t> expected;
    srwFile_s f = srw(w, h, c.compression, &expected);
    f.model = c.model;
    if (c.compression == 32769) f.bitsPerSample = 16;
    const std::vector<uint8_t> bytes = writeSrw(f);
    CRawImage* raw = open(bytes);
    ASSERT_NE(raw, nullptr);
    uint32_t width = 0, height = 0;
    const std::vector<uint16_t> ours = samples(raw, &width, &height);
    EXPECT_EQ(ours, expected);

    telmora::testing::dcrawOutput_s dcraw;
    ASSERT_TRUE(telmora::testing::dcrawReference(bytes, "samsung", dcraw)) << "dcraw wrote no image";
    EXPECT_EQ(dcraw.loader, c.loader);
    ASSERT_LE(dcraw.frame.width, width);
    ASSERT_LE(dcraw.frame.height, height);
    // For 32769 dcraw (and LibRaw) drop each sample's lowest bit; this decoder keeps all 16 bits.
    EXPECT_EQ(telmora::testing::differencesFromDcraw(dcraw.frame, ours, width, height, c.droppedBits), 0u);
}

INSTANTIATE_TEST_SUITE_P(Bodies, SamsungIndependentDecoders,
                         ::testing::Values(bodyCase_s{"NX10Unpacked", "NX10", 32769, "unpacked_load_raw()", 1},
                                           bodyCase_s{"NX100Packed", "NX100", 32770, "packed_load_raw()", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
