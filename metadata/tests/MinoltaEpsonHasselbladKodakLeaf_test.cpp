// The metadata of Konica Minolta, Epson, Hasselblad, Kodak and Leaf files made with the test writers:
// the TIFF inside an MRW, the Minolta camera settings, AF points, lens and preview; the "EPSON" note; the
// Hasselblad private block; Kodak's Exif tags in IFD0; the Leaf record tree and its depth limit.

#include <gtest/gtest.h>

#include <cstring>

#include "metadata/makers/CMetadataParserEpson.h"
#include "metadata/makers/CMetadataParserLeaf.h"
#include "metadata/makers/CMetadataParserMinolta.h"
#include "metadata/makers/CMetadataParserNikon.h"
#include "metadata/tests/MetadataTestUtil.h"
#include "parsing/CEmbeddedThumbnail.h"
#include "testing/rawkit/ErfWriter.h"
#include "testing/rawkit/MrwWriter.h"

namespace {

using namespace telmora::metadatatest;
using namespace telmora::rawkit;

mrwFile_s mrw(const char* model = "DiMAGE A2") {
    mrwFile_s f;
    f.sensorWidth = 3016, f.sensorHeight = 2008, f.imageWidth = 3008, f.imageHeight = 2000;
    f.model = model;
    return f;
}

// The camera-settings record with the orientation word and the AF point.
std::vector<uint8_t> cameraSettings(uint16_t orientationWord, uint16_t afPoint) {
    std::vector<uint8_t> r(142, 0);
    r[140] = uint8_t(orientationWord >> 8), r[141] = uint8_t(orientationWord);
    r[32] = uint8_t(afPoint >> 8), r[33] = uint8_t(afPoint);
    return r;
}

// The parser of a whole-file parse, kept for its previews; the caller holds the pools.
CMetadataParser* parsed(MemoryFile& file, bk::MutableDictionary* props) {
    CMetadataParser* p = createMetadataParser(file.stream, props, nullptr, false);
    if (p) p->parse();
    return p;
}

TEST(MinoltaMetadata, TiffAt48Or140) {
    struct row_s {
        const char* name;
        uint32_t extraBlock;  // bytes of a block written before PRD; 0: none
    } rows[] = {{"MM at 48", 0}, {"at 140", 84}};
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.name);
        mrwFile_s f = mrw();
        if (r.extraBlock) f.extraBlocks.push_back({0x00524946, std::vector<uint8_t>(r.extraBlock, 0)});
        bk::Ref<bk::MutableDictionary> props = parseProperties(writeMrw(f));
        EXPECT_EQ(valueText(props.get(), kSXImagePropertyTIFFDictionary, kSXImagePropertyTIFFModel), "DiMAGE A2");
    }
}

TEST(MinoltaMetadata, CameraSettingsOrientation) {
    struct row_s {
        uint16_t word;
        const char* orientation;
    } rows[] = {{'R', "8"}, {'L', "6"}, {'X', "1"}};
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.word);
        mrwFile_s f = mrw();
        f.makerNote->bytes(minolta::CameraSettings, cameraSettings(r.word, 0), kUndefined);
        bk::Ref<bk::MutableDictionary> props = parseProperties(writeMrw(f));
        EXPECT_EQ(valueText(props.get(), kSXImagePropertyTIFFDictionary, kSXImagePropertyTIFFOrientation), r.orientation);
        EXPECT_EQ(valueText(props.get(), nullptr, kSXImagePropertyOrientation), r.orientation);
    }
    mrwFile_s f = mrw();
    std::vector<uint8_t> block(162, 0);
    block[161] = 'R';
    f.makerNote->bytes(minolta::OrientationBlock, block, kUndefined);
    bk::Ref<bk::MutableDictionary> props = parseProperties(writeMrw(f));
    EXPECT_EQ(valueText(props.get(), nullptr, kSXImagePropertyOrientation), "8");
}

TEST(MinoltaMetadata, NinePointLayoutOfThreeModels) {
    metadataAFArea_s area{};
    int32_t w = 0, h = 0;
    ASSERT_TRUE(minoltaAFPoint("MAXXUM 7D", 2, &area, &w, &h));
    EXPECT_EQ(area.centreX, 650);
    EXPECT_EQ(area.centreY, 270);
    EXPECT_EQ(w, 3008);
    EXPECT_EQ(h, 2000);
    EXPECT_TRUE(minoltaAFPoint("ALPHA SWEET DIGITAL", 8, &area, nullptr, nullptr));
    EXPECT_TRUE(minoltaAFPoint("ALPHA-7 DIGITAL", 0, &area, nullptr, nullptr));
    EXPECT_FALSE(minoltaAFPoint("MAXXUM 7D", 9, &area, nullptr, nullptr));
    EXPECT_FALSE(minoltaAFPoint("DYNAX 5D", 0, &area, nullptr, nullptr));

    struct row_s {
        const char* model;
        size_t areas;
    } rows[] = {{"MAXXUM 7D", 9}, {"DYNAX 5D", 0}};
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.model);
        bk::AutoreleasePool values;
        CScopedAutoreleasePool pool;
        mrwFile_s f = mrw(r.model);
        f.makerNote->bytes(minolta::CameraSettings, cameraSettings(0, 1), kUndefined);
        MemoryFile file(writeMrw(f));
        bk::Ref<bk::MutableDictionary> props = bk::MutableDictionary::create();
        auto* p = dynamic_cast<CMetadataParserExif*>(parsed(file, props.get()));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->afAreas().size(), r.areas);
        if (r.areas) {
            EXPECT_EQ(p->focusedAFPoints(), (std::vector<uint32_t>{0})) << "point 1 is the centre";
        }
        EXPECT_EQ(valueText(props.get(), kSXImagePropertyExifAuxDictionary, "AFInfo") != "-", r.areas != 0);
    }
}

TEST(MinoltaMetadata, LensNameFromTheList) {
    setLensDictionaryLookup([](const char* key) -> bk::Ref<bk::Dictionary> {
        if (std::string(key) != "minolta") return nullptr;
        bk::Ref<bk::Array> lens = bk::Array::create({bk::String::create("Minolta AF 50mm F1.7").get(), bk::Number::create(50.0).get(),
                                                     bk::Number::create(50.0).get(), bk::Number::create(1.7).get(),
                                                     bk::Number::create(1.7).get()});
        bk::Ref<bk::Array> candidates = bk::Array::create({lens.get()});
        return bk::Dictionary::create({{"25501", candidates.get()}});
    });
    struct row_s {
        uint32_t id;
        const char* model;
    } rows[] = {{25501, "Minolta AF 50mm F1.7"}, {25502, "-"}};
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.id);
        mrwFile_s f = mrw();
        f.makerNote->longValue(268, r.id);
        bk::Ref<bk::MutableDictionary> props = parseProperties(writeMrw(f));
        EXPECT_EQ(valueText(props.get(), kSXImagePropertyExifAuxDictionary, kSXImagePropertyExifAuxLensModel), r.model);
    }
    setLensDictionaryLookup(nullptr);
}

TEST(MinoltaMetadata, PreviewWithLowByteStartMarker) {
    bk::AutoreleasePool values;
    CScopedAutoreleasePool pool;
    mrwFile_s f = mrw();
    std::vector<uint8_t> jpeg = solidJpeg(160, 120);
    jpeg[0] = 0x00;  // 00 D8
    f.makerNote->dataBlocks(minolta::PreviewStart, minolta::PreviewLength, {jpeg});
    f.makerNote->bytes(minolta::CameraSettings, cameraSettings('L', 0), kUndefined);
    MemoryFile file(writeMrw(f));
    bk::Ref<bk::MutableDictionary> props = bk::MutableDictionary::create();
    CMetadataParser* p = parsed(file, props.get());
    ASSERT_NE(p, nullptr);
    auto t = std::dynamic_pointer_cast<CEmbeddedJPEGThumbnail>(p->embeddedImage(1000));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->jpegLength, jpeg.size());
    EXPECT_EQ(t->orientation(), 6u);
    EXPECT_EQ(std::memcmp(file.bytes.data() + t->jpegOffset, jpeg.data(), jpeg.size()), 0);
}

erfFile_s erf() {
    erfFile_s f;
    f.width = 640, f.height = 4;
    f.rawData = std::vector<uint8_t>(1024 * 4, 0);
    f.makerNote->ascii(525, "1.10");
    return f;
}

TEST(EpsonMetadata, NoteNeedsItsHeader) {
    for (bool header : {true, false}) {
        SCOPED_TRACE(header);
        erfFile_s f = erf();
        if (!header) f.makerNoteHeader = {'N', 'O', 'T', 'E', 0, 0, 1, 0};
        bk::Ref<bk::MutableDictionary> props = parseProperties(writeErf(f));
        EXPECT_EQ(valueText(props.get(), "{MakerEpson}", "SoftwareRelease"), header ? "1.10" : "-");
        EXPECT_EQ(valueText(props.get(), kSXImagePropertyTIFFDictionary, kSXImagePropertyTIFFModel), "R-D1");
    }
}

TEST(EpsonMetadata, Thumbnail) {
    bk::AutoreleasePool values;
    CScopedAutoreleasePool pool;
    erfFile_s f = erf();
    const std::vector<uint8_t> jpeg = solidJpeg(320, 240);
    f.makerNote->bytes(640, jpeg);
    MemoryFile file(writeErf(f));
    bk::Ref<bk::MutableDictionary> props = bk::MutableDictionary::create();
    CMetadataParser* p = parsed(file, props.get());
    ASSERT_NE(dynamic_cast<CMetadataParserEpson*>(p), nullptr);
    auto t = std::dynamic_pointer_cast<CEmbeddedJPEGThumbnail>(p->embeddedImage(1000));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->jpegLength, jpeg.size());
    EXPECT_EQ(std::memcmp(file.bytes.data() + t->jpegOffset, jpeg.data(), jpeg.size()), 0);
}

// A private block of n bytes: date, rotation, ISO and the three quotients (little-endian halves).
std::vector<uint8_t> hasselbladBlock(uint32_t n, uint16_t rotation, bool bigEndian) {
    std::vector<uint8_t> b(n, 0);
    auto put = [&](size_t at, uint16_t v, bool big) {
        if (at + 2 > b.size()) return;
        b[at] = uint8_t(big ? v >> 8 : v), b[at + 1] = uint8_t(big ? v : v >> 8);
    };
    put(19, 2015, true);
    b[21] = 6, b[22] = 7, b[23] = 8, b[24] = 9, b[25] = 10;
    put(280, rotation, bigEndian);
    put(287, 400, bigEndian);
    put(341, 1, false), put(343, 125, false);
    put(345, 56, false), put(347, 10, false);
    put(349, 80, false), put(351, 1, false);
    return b;
}

TEST(HasselbladMetadata, PrivateBlock) {
    struct row_s {
        const char* name;
        uint32_t n;
        uint16_t rotation;
        const char* orientation;
        bool exposure;
    } rows[] = {
        {"90 degrees", 400, 128, "6", true},
        {"180 degrees", 400, 256, "3", true},
        {"270 degrees", 400, 384, "8", true},
        {"300 bytes", 300, 128, "6", false},
    };
    for (ByteOrder order : {ByteOrder::little, ByteOrder::big})
        for (const row_s& r : rows) {
            SCOPED_TRACE(r.name);
            CTiffFile file(order);
            IfdPtr ifd0 = file.addIfd();
            ifd0->ascii(tag::Model, "X1D");
            ifd0->bytes(46279, hasselbladBlock(r.n, r.rotation, order == ByteOrder::big));
            bk::Ref<bk::MutableDictionary> props = parseProperties(file.bytes());
            EXPECT_EQ(valueText(props.get(), kSXImagePropertyTIFFDictionary, kSXImagePropertyTIFFOrientation), r.orientation);
            EXPECT_EQ(valueText(props.get(), kSXImagePropertyExifDictionary, kSXImagePropertyExifISOSpeedRatings), "[400]");
            EXPECT_EQ(valueText(props.get(), kSXImagePropertyTIFFDictionary, kSXImagePropertyTIFFDateTime),
                      "2015:06:07 08:09:10");
            const std::string exposure = valueText(props.get(), kSXImagePropertyExifDictionary, kSXImagePropertyExifExposureTime);
            const std::string fNumber = valueText(props.get(), kSXImagePropertyExifDictionary, kSXImagePropertyExifFNumber);
            const std::string focal = valueText(props.get(), kSXImagePropertyExifDictionary, kSXImagePropertyExifFocalLength);
            if (r.exposure) {
                EXPECT_EQ(exposure, "0.008");
                EXPECT_EQ(fNumber, "5.6");
                EXPECT_EQ(focal, "80");
            } else {
                EXPECT_EQ(exposure, "-");
                EXPECT_EQ(fNumber, "-");
                EXPECT_EQ(focal, "-");
            }
        }
}

TEST(KodakMetadata, ExposureIndexInIFD0IsTheIso) {
    CTiffFile file;
    IfdPtr ifd0 = file.addIfd();
    ifd0->ascii(tag::Make, "Kodak");
    ifd0->ascii(tag::Model, "DCS Pro SLR/n");
    ifd0->rationals(37397, {{200, 1}});
    ifd0->rationals(tag::FNumber, {{8, 1}});
    bk::Ref<bk::MutableDictionary> props = parseProperties(file.bytes());
    EXPECT_EQ(valueText(props.get(), kSXImagePropertyExifDictionary, kSXImagePropertyExifISOSpeedRatings), "[200]");
    EXPECT_EQ(valueText(props.get(), kSXImagePropertyExifDictionary, kSXImagePropertyExifFNumber), "8") << "Exif tags in IFD0";
}

// One record: header and data.
std::vector<uint8_t> record(const std::string& name, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> r(52 + data.size(), 0);
    std::memcpy(r.data(), "STKP", 4);  // the magic read little-endian
    std::memcpy(r.data() + 8, name.data(), std::min<size_t>(name.size(), 31));
    const uint32_t n = uint32_t(data.size());
    std::memcpy(r.data() + 48, &n, 4);
    std::copy(data.begin(), data.end(), r.begin() + 52);
    return r;
}
std::vector<uint8_t> text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

struct leafResult_s {
    bool previewSeen;
    uint32_t previewLength;
    int32_t iso;
};

leafResult_s parseLeaf(const std::vector<uint8_t>& block) {
    bk::AutoreleasePool values;
    CScopedAutoreleasePool pool;
    CTiffFile file;
    IfdPtr ifd0 = file.addIfd();
    ifd0->ascii(tag::Model, "Aptus 75");
    ifd0->bytes(34310, block, kUndefined);
    MemoryFile f(file.bytes());
    bk::Ref<bk::MutableDictionary> props = bk::MutableDictionary::create();
    auto* p = dynamic_cast<CMetadataParserLeaf*>(parsed(f, props.get()));
    if (!p) return {false, 0, -1};
    return {p->previewSeen, p->previewLength, p->iso};
}

TEST(LeafMetadata, RecordTree) {
    const std::vector<uint8_t> jpeg = solidJpeg(64, 48);
    std::vector<uint8_t> nested = record("JPEG_preview_data", jpeg);
    const std::vector<uint8_t> iso = record("CameraObj_ISO_speed", text("4"));
    std::vector<uint8_t> inner = iso;
    inner.insert(inner.end(), nested.begin(), nested.end());
    const std::vector<uint8_t> tree = record("PreviewObj", inner);
    struct row_s {
        const char* name;
        std::vector<uint8_t> block;
        bool preview;
        int32_t iso;
    } rows[] = {
        {"nested preview", tree, true, 200},
        {"52 bytes", std::vector<uint8_t>(tree.begin(), tree.begin() + 52), false, 0},
        {"skipped record", record("ShootObj_save_setup", inner), false, 0},
        {"wrong magic", [&] { auto b = tree; b[0] = 'X'; return b; }(), false, 0},
    };
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.name);
        const leafResult_s got = parseLeaf(r.block);
        EXPECT_EQ(got.previewSeen, r.preview);
        if (r.preview) {
            EXPECT_EQ(got.previewLength, jpeg.size());
        }
        EXPECT_EQ(got.iso, r.iso);
    }
}

TEST(LeafMetadata, NestingIsLimited) {
    // A preview under 16 and under 17 levels of records: the deeper one is not walked.
    for (uint32_t levels : {CMetadataParserLeaf::kMaxRecordDepth, CMetadataParserLeaf::kMaxRecordDepth + 1}) {
        SCOPED_TRACE(levels);
        std::vector<uint8_t> block = record("JPEG_preview_data", solidJpeg(16, 16));
        for (uint32_t i = 0; i < levels; ++i) block = record("Level" + std::to_string(i), block);
        EXPECT_EQ(parseLeaf(block).previewSeen, levels <= CMetadataParserLeaf::kMaxRecordDepth);
    }
}

}  // namespace
