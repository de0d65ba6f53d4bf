// MOS files of the test-side writer: the record tree's keys (back type and planes, neutrals, rotations,
// mosaic, ISO, preview), the names of the backs, the refused compression 99, the nesting limit, and the
// 16-bit and lossless-JPEG data against dcraw 9.28.

#include <gtest/gtest.h>

#include "makers/leaf/CLeafMOS.h"
#include "makers/nikon/tests/NikonTestUtil.h"
#include "parsing/CEmbeddedThumbnail.h"
#include "platform/sorvex/PropertyKeys.h"
#include "testing/DcrawReference.h"
#include "testing/Expect.h"
#include "testing/Tools.h"
#include "testing/ljpeg/LosslessJpegEncoder.h"
#include "testing/rawkit/MosWriter.h"
#include "unpack/CLosslessJpegUnpacker.h"
#include "unpack/CUnpackedUnpacker.h"

namespace {

using namespace telmora::rawkit;

std::vector<uint8_t> rec(const std::string& name, const std::string& value) {
    return mosRecord(name, mosText(value), ByteOrder::big);
}

mosFile_s mos(std::vector<std::vector<uint8_t>> records, uint32_t width = 64, uint32_t height = 8) {
    mosFile_s f;
    f.width = width;
    f.height = height;
    f.rawData = packSamples(testSamples(width, height, 14), width, height, 16, f.order);
    f.tree = mosRecords({mosRecord("CaptProf", mosRecords(records), f.order)});
    return f;
}

class LeafFiles : public nikontest::NikonRecordTest {
protected:
    void SetUp() override {
        NikonRecordTest::SetUp();
        installLeafFamily();
        setRecord("CRawImageLeafBase");
    }
    CLeafMOSImageParser* mosParser(CRawImage* raw) { return dynamic_cast<CLeafMOSImageParser*>(raw->parser()); }
};

TEST_F(LeafFiles, BackNames) {
    struct row_s {
        const char* name;
        std::vector<std::vector<uint8_t>> records;
        const char* make;
        const char* model;
        const char* hostModel;
        const char* key;
    } rows[] = {
        {"not a number", {rec("ShootObj_back_type", "abc")}, "Leaf", "", "-", "mos.leaf.0"},
        {"planes override the back type",
         {rec("ShootObj_back_type", "13"), rec("CaptProf_number_of_planes", "3")}, "Leaf", "Volare", "Volare", "mos.leaf.2"},
        {"one plane keeps it", {rec("ShootObj_back_type", "13"), rec("CaptProf_number_of_planes", "1")}, "Leaf", "Aptus 75",
         "Aptus 75", "mos.leaf.13"},
        {"back 8", {rec("ShootObj_back_type", "8")}, "Leaf", "Valeo 11p", "Valeo 17", "mos.leaf.8"},
        {"back 9", {rec("ShootObj_back_type", "9")}, "Leaf", "Valeo 17", "Valeo 17", "mos.leaf.9"},
        {"DM22", {rec("ShootObj_back_type", "32")}, "Mamiya", "DM22", "-", "mos.leaf.32"},
        {"DM40", {rec("ShootObj_back_type", "35")}, "Mamiya", "DM40", "-", "mos.leaf.35"},
        {"AFi-II 10", {rec("ShootObj_back_type", "27")}, "Leaf", "AFi-II 10", "-", "mos.leaf.27"},
        {"unknown", {rec("ShootObj_back_type", "23")}, "Leaf", "", "-", "mos.leaf.23"},
    };
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.name);
        const std::vector<uint8_t> bytes = writeMos(mos(r.records));
        CRawImage* raw = open(bytes);
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(lastKey, r.key);
        EXPECT_EQ(raw->parser()->make(), r.make);
        EXPECT_EQ(raw->parser()->model(), r.model);
        const bk::Dictionary* tiff = properties->getDictionary(kSXImagePropertyTIFFDictionary);
        ASSERT_NE(tiff, nullptr);
        const bk::String* make = bk::as<bk::String>(tiff->get(kSXImagePropertyTIFFMake));
        ASSERT_NE(make, nullptr);
        EXPECT_EQ(make->utf8(), "Leaf") << "also for Mamiya backs";
        const bk::String* model = bk::as<bk::String>(tiff->get(kSXImagePropertyTIFFModel));
        EXPECT_EQ(model ? model->utf8() : std::string("-"), r.hostModel);
        properties = bk::MutableDictionary::create();
    }
}

TEST_F(LeafFiles, NeutralsGiveTheWhiteBalance) {
    struct row_s {
        const char* text;
        std::vector<uint32_t> stored;
        std::vector<double> wb;
    } rows[] = {
        {"0 100 200 300", {100, 200, 200, 300}, {200.0 * 300, 300.0 * 100, 200.0 * 100}},
        {"1 2 3", {}, {}},
    };
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.text);
        const std::vector<uint8_t> bytes = writeMos(mos({rec("NeutObj_neutrals", r.text)}));
        CRawImage* raw = open(bytes);
        ASSERT_NE(raw, nullptr);
        std::vector<uint32_t> stored;
        raw->parser()->wbRecordArrays.get(CLeafMOSImageParser::kNeutralsKey, stored);
        EXPECT_EQ(stored, r.stored);
        EXPECT_EQ(raw->asShotWhiteBalance(), r.wb);
    }
}

TEST_F(LeafFiles, MosaicAndRotations) {
    struct row_s {
        const char* name;
        const char* mosaic;
        const char* rawRotation;
        const char* angle;
        uint32_t pattern;
        uint32_t orientation;
    } rows[] = {
        {"1 3 2 0 at -90", " 1 3 2 0", "-90", "-90", 0x49494949u, 1},
        {"1 3 2 0 at 0", " 1 3 2 0", "0", "90", 0x94949494u, 6},
        {"1 3 2 0 at 180", " 1 3 2 0", "180", "0", 0x16161616u, 3},
        {"2 0 1 3 at 90", " 2 0 1 3", "90", "0", 0x94949494u, 8},
        {"2 0 1 3 at 0", " 2 0 1 3", "0", "0", 0x49494949u, 0},
        {"another mosaic", " 0 1 2 3", "0", "180", 0, 3},
    };
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.name);
        const std::vector<uint8_t> bytes = writeMos(mos({rec("CaptProf_mosaic_pattern", r.mosaic),
                                                         rec("CaptProf_raw_data_rotation", r.rawRotation),
                                                         rec("ImgProf_rotation_angle", r.angle)}));
        CRawImage* raw = open(bytes);
        ASSERT_NE(raw, nullptr);
        CLeafMOSImageParser* p = mosParser(raw);
        std::vector<uint16_t> dims;
        EXPECT_TRUE(p->cfaRepeatPatternDims.get("IFD0:EXIF", dims));
        EXPECT_EQ(p->cfaPatternCode(), r.pattern ? r.pattern : p->CImageParser::cfaPatternCode());
        EXPECT_EQ(p->orientation, r.orientation);
    }
}

TEST_F(LeafFiles, PreviewCarriesTheExchangedOrientation) {
    const std::vector<uint8_t> jpeg = solidJpeg(160, 120);
    const std::vector<uint8_t> bytes = writeMos(mos({rec("CaptProf_raw_data_rotation", "0"), rec("ImgProf_rotation_angle", "90"),
                                                     mosRecord("JPEG_preview_data", jpeg, ByteOrder::big)}));
    CRawImage* raw = open(bytes);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(mosParser(raw)->orientation, 6);
    auto t = std::dynamic_pointer_cast<CEmbeddedJPEGThumbnail>(raw->parser()->embeddedThumbnail(1000));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->jpegLength, jpeg.size());
    EXPECT_EQ(t->orientation(), 8u);
    const bk::Number* o = bk::as<bk::Number>(properties->get(kSXImagePropertyTIFFOrientation));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->int64Value(), 6);
}

TEST_F(LeafFiles, IsoIndex) {
    struct row_s {
        const char* text;
        uint32_t iso;
    } rows[] = {{"0", 12}, {"4", 200}, {"6", 800}, {"7", 0}, {"x", 0}};
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.text);
        const std::vector<uint8_t> bytes = writeMos(mos({rec("CameraObj_ISO_speed", r.text)}));
        CRawImage* raw = open(bytes);
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->isoSpeed(), r.iso);
    }
}

TEST_F(LeafFiles, ThumbnailWalkStopsOnceItsKeysAreKnown) {
    const std::vector<uint8_t> first = solidJpeg(64, 48), second = solidJpeg(96, 64);
    const mosFile_s f = mos({rec("CaptProf_raw_data_rotation", "0"), rec("ImgProf_rotation_angle", "0"),
                             mosRecord("JPEG_preview_data", first, ByteOrder::big),
                             mosRecord("JPEG_preview_data", second, ByteOrder::big)});
    const std::vector<uint8_t> bytes = writeMos(f);
    for (bool thumbnail : {true, false}) {
        SCOPED_TRACE(thumbnail);
        CStreamRef s = CStream::createForMemory(bytes.data(), safeuint32(uint64_t(bytes.size())));
        auto* p = new CLeafMOSImageParser(s, thumbnail, properties.get(), nullptr);
        p->parse();
        EXPECT_EQ(p->previewLength, thumbnail ? first.size() : second.size());
        p->release();
    }
}

TEST_F(LeafFiles, NestingIsLimited) {
    for (uint32_t levels : {CLeafMOSImageParser::kMaxTreeDepth - 1, CLeafMOSImageParser::kMaxTreeDepth}) {
        SCOPED_TRACE(levels);
        std::vector<uint8_t> tree = rec("ShootObj_back_type", "13");
        for (uint32_t i = 0; i < levels; ++i) tree = mosRecord("Level" + std::to_string(i), tree, ByteOrder::big);
        mosFile_s f = mos({tree});
        const std::vector<uint8_t> bytes = writeMos(f);
        CRawImage* raw = open(bytes);
        ASSERT_NE(raw, nullptr);
        // The tree's own record adds one level.
        EXPECT_EQ(raw->parser()->model(), levels < CLeafMOSImageParser::kMaxTreeDepth ? "Aptus 75" : "");
    }
}

TEST_F(LeafFiles, CompressionNinetyNineIsRefused) {
    mosFile_s f = mos({rec("ShootObj_back_type", "13")});
    f.compression = 99;
    const std::vector<uint8_t> bytes = writeMos(f);
    CStreamRef s = CStream::createForMemory(bytes.data(), safeuint32(uint64_t(bytes.size())));
    auto* p = new CLeafMOSImageParser(s, false, properties.get(), nullptr);
    EXPECT_TRUE(throwsTelmora([&] { p->parse(); }));
    p->release();
    EXPECT_TRUE(throwsTelmora([&] {
        if (!open(bytes)) throwTelmoraException();
    }));
}

TEST_F(LeafFiles, RecogniserNeedsTheTree) {
    mosFile_s f = mos({});
    f.tree.clear();
    const std::vector<uint8_t> bytes = writeMos(f);
    EXPECT_EQ(open(bytes), nullptr);
}

struct mosCase_s {
    const char* name;
    uint16_t compression;
    uint32_t restartRows;
};

class LeafIndependentDecoders : public LeafFiles, public ::testing::WithParamInterface<mosCase_s> {};

TEST_P(LeafIndependentDecoders, SamplesEqualDcraw) {
    const mosCase_s& c = GetParam();
    const uint32_t w = 320, h = 48;
    const std::vector<uint16_t> expected = testSamples(w, h, 14, 1, 5);
    mosFile_s f = mos({rec("ShootObj_back_type", "7"), rec("CaptProf_number_of_planes", "1"),
                       rec("CaptProf_mosaic_pattern", " 1 3 2 0"), rec("CaptProf_raw_data_rotation", "0"),
                       rec("ImgProf_rotation_angle", "0")},
                      w, h);
    f.compression = c.compression;
    if (c.compression == 7) {
        // Two interleaved components of half the width each, as the backs write them.
        telmora::ljpeg::EncodeOptions o;
        o.width = w / 2;
        o.components = 2;
        o.height = h;
        o.precision = 14;
        o.restartRows = c.restartRows;
        f.rawData = telmora::ljpeg::encodeLosslessJpeg(expected, o);
    } else {
        f.rawData = packSamples(expected, w, h, 16, f.order);
    }
    const std::vector<uint8_t> bytes = writeMos(f);
    CRawImage* raw = open(bytes);
    ASSERT_NE(raw, nullptr);
    CUnpackerRef u = raw->unpacker();
    if (c.compression == 7)
        EXPECT_NE(dynamic_cast<CLosslessJpegRestartUnpacker*>(u.get()), nullptr);
    else
        EXPECT_NE(dynamic_cast<CUnpackedUnpacker*>(u.get()), nullptr);
    uint32_t width = 0, height = 0;
    const std::vector<uint16_t> ours = samples(raw, &width, &height);
    EXPECT_EQ(ours, expected);

    const char* loader = c.compression == 7 ? "lossless_jpeg_load_raw()" : "unpacked_load_raw()";
    TELMORA_EXPECT_EQUALS_DCRAW(bytes, "mos", loader, ours, width, height);
}

INSTANTIATE_TEST_SUITE_P(Backs, LeafIndependentDecoders,
                         ::testing::Values(mosCase_s{"Uncompressed", 1, 0}, mosCase_s{"LosslessJpeg", 7, 0},
                                           mosCase_s{"LosslessJpegWithRestarts", 7, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
