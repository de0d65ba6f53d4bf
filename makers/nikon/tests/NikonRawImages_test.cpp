// The Nikon raw-image classes over writer files and test records: the decoder each compression kind gets
// (with the row alignment of kind 6), the white balance by the record's path, ISO, black levels, the sensor
// maximum, the maker's lens kinds, the record variables, the D100's mislabelled data and the YCbCr raws.

#include "makers/nikon/tests/NikonTestUtil.h"
#include "platform/mw/MW.h"
#include "testing/rawkit/NefWriter.h"
#include "tiles/CSRAWInterpolator.h"
#include "unpack/CNikonCompressedUnpacker.h"
#include "unpack/CNikonNRWUnpacker.h"
#include "unpack/CPacked12SwappedUnpacker.h"
#include "unpack/CPacked12Unpacker.h"
#include "unpack/CUnpackedUnpacker.h"
#include "unpack/CUnpackedYCbCrUnpacker.h"

namespace {

using namespace telmora::rawkit;

nefFile_s nef(uint32_t width = 8, uint32_t height = 4, uint32_t bits = 12) {
    nefFile_s f;
    f.width = width;
    f.height = height;
    f.bitsPerSample = bits;
    f.rawData.assign(size_t(width) * height * 2, 0);
    return f;
}

class NikonRawImageTest : public nikontest::NikonRecordTest {
protected:
    CRawImage* openFile(const nefFile_s& f) {
        bytes = writeNef(f);
        CRawImage* raw = open(bytes);
        EXPECT_NE(raw, nullptr);
        return raw;
    }
    int64_t number(CRawImage* raw, const char* name) {
        bk::Ref<bk::Object> v = raw->valueForKey(bk::String::create(name).get());
        const bk::Number* n = bk::as<bk::Number>(v.get());
        if (n) return n->int64Value();
        return mw::boolValue(v.get()) ? 1 : 0;
    }
    std::vector<uint8_t> bytes;
};

TEST_F(NikonRawImageTest, TheCompressionKindChoosesTheDecoder) {
    enum class Made { none, compressed, packed12, swapped, unpacked, nrw, ycbcr };
    struct {
        const char* what;
        int32_t kind;
        uint32_t bits;
        const char* className;
        bool nrw;
        Made made;
        uint32_t fields;
    } cases[] = {
        {"lossy 1", 1, 12, "CRawImageNikonBase", false, Made::compressed, 0},
        {"lossless", 3, 14, "CRawImageNikonBase", false, Made::compressed, 0},
        {"lossy 2", 4, 12, "CRawImageNikonBase", false, Made::compressed, 0},
        {"uncompressed 12", 2, 12, "CRawImageNikonBase", false, Made::packed12, 1},
        {"uncompressed 12, COOLPIX", 2, 12, "CRawImageNikonCoolpixBase", false, Made::packed12, 2},
        {"uncompressed 14", 2, 14, "CRawImageNikonBase", false, Made::unpacked, 0},
        {"uncompressed 10", 2, 10, "CRawImageNikonBase", false, Made::none, 0},
        {"NRW without 0x93", -1, 12, "CRawImageNikonNRWBase", true, Made::nrw, 0},
        {"kind 6", 6, 12, "CRawImageNikonBase", false, Made::swapped, 1},
        {"kind 7", 7, 12, "CRawImageNikonBase", false, Made::unpacked, 0},
        {"kind 8", 8, 8, "CRawImageNikonRawSBase", false, Made::ycbcr, 0},
        {"kind 9", 9, 12, "CRawImageNikonBase", false, Made::packed12, 1},
        {"kind 10", 10, 14, "CRawImageNikonBase", false, Made::none, 0},
    };
    for (const auto& c : cases) {
        nefFile_s f = nef(8, 4, c.bits);
        if (c.kind >= 0) f.makerNote->shortValue(nikon::NEFCompression, uint16_t(c.kind));
        if (c.nrw) f.makerNote->ascii(nikon::Quality, "NRW");
        f.makerNote->bytes(nikon::CompressionData, std::vector<uint8_t>(16, 0x44), kUndefined);
        setRecord(c.className);
        CRawImage* raw = openFile(f);
        ASSERT_NE(raw, nullptr) << c.what;
        CUnpackerRef u = raw->unpacker();
        CUnpacker* p = u.get();
        switch (c.made) {
            case Made::none: EXPECT_EQ(p, nullptr) << c.what; break;
            case Made::compressed: {
                auto* n = dynamic_cast<CNikonCompressedUnpacker*>(p);
                ASSERT_NE(n, nullptr) << c.what;
                EXPECT_EQ(n->bitsPerSample(), c.bits);
                EXPECT_EQ(n->compressionDataOffset(), dynamic_cast<CNikonImageParser*>(raw->parser())->compressionDataOffset());
                break;
            }
            case Made::packed12: {
                auto* n = dynamic_cast<CPacked12Unpacker*>(p);
                ASSERT_NE(n, nullptr) << c.what;
                EXPECT_EQ(dynamic_cast<CNikonNRWUnpacker*>(p), nullptr);
                EXPECT_EQ(n->fieldCount(), c.fields) << c.what;
                EXPECT_EQ(n->skipBytes(), 0u);
                break;
            }
            case Made::swapped: EXPECT_NE(dynamic_cast<CPacked12SwappedUnpacker*>(p), nullptr) << c.what; break;
            case Made::unpacked: EXPECT_NE(dynamic_cast<CUnpackedUnpacker*>(p), nullptr) << c.what; break;
            case Made::nrw: EXPECT_NE(dynamic_cast<CNikonNRWUnpacker*>(p), nullptr) << c.what; break;
            case Made::ycbcr:
                ASSERT_NE(dynamic_cast<CUnpackedYCbCrUnpacker*>(p), nullptr) << c.what;
                EXPECT_EQ(p->samplesPerPixel(), 3u);
                break;
        }
    }
}

TEST_F(NikonRawImageTest, KindSixPadsRowsToTheRecordsAlignment) {
    struct {
        uint32_t width;
        const char* setup;
        uint32_t skip;
    } cases[] = {
        {4000, "array(16)", 0}, {4001, "array(16)", 15}, {4001, "array(1)", 0}, {4001, "array(0)", 0},
        {4001, "array(24)", 23}, {4002, "array(24)", 21}, {4001, nullptr, 0},
    };
    for (const auto& c : cases) {
        nefFile_s f = nef(c.width, 2);
        f.makerNote->shortValue(nikon::NEFCompression, 6);
        if (c.setup)
            setRecord("CRawImageNikonBase", {{"unpackerSetup", c.setup}});
        else
            setRecord("CRawImageNikonBase");
        CRawImage* raw = openFile(f);
        auto* u = dynamic_cast<CPacked12SwappedUnpacker*>(raw->unpacker().get());
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->skipBytes(), c.skip) << c.width << " " << (c.setup ? c.setup : "none");
    }
}

TEST_F(NikonRawImageTest, WhiteBalanceByTheRecordsPath) {
    const uint16_t levels[4] = {500, 250, 300, 250};
    nefFile_s f = nef();
    f.makerNote->rationals(nikon::ColorBalance1, {{512, 256}, {384, 256}, {256, 256}, {256, 256}});
    f.makerNote->bytes(nikon::ColorBalance, nikonColorBalanceRecord("0103", levels, f.order), kUndefined);
    struct {
        const char* className;
        std::vector<std::pair<std::string, std::string>> plugin;
        std::vector<double> expected;
    } cases[] = {
        // (a, b, c, d) = (512, 256, 256, 384): (a c, c b, d b).
        {"CRawImageNikonBase",
         {{"whiteBalancePath", "'IFD0:EXIF:MAKERNOTE:ColorBalance1'"}, {"whiteBalanceOrder", "WhiteBalanceOrder_RG1BG2"}},
         {512.0 * 256 / 4, 256.0 * 256 / 4, 384.0 * 256 / 4}},
        // No enciphered record: the alternate path.
        {"CRawImageNikonBase",
         {{"whiteBalancePath", "'encrypted'"},
          {"alternateWhiteBalancePath", "'IFD0:EXIF:MAKERNOTE:ColorBalance:103'"},
          {"whiteBalanceOrder", "WhiteBalanceOrder_RG1BG2"}},
         {500.0 * 250 / 2, 250.0 * 250 / 2, 250.0 * 300 / 2}},
        {"CRawImageNikonBase", {{"whiteBalancePath", "'encrypted'"}}, {}},
        {"CRawImageNikonBase", {{"whiteBalancePath", "'encrypted2'"}}, {}},
    };
    for (const auto& c : cases) {
        setRecord(c.className, c.plugin);
        CRawImage* raw = openFile(f);
        EXPECT_EQ(raw->asShotWhiteBalance(), c.expected) << c.plugin[0].second;
    }
    // COOLPIX NEF: maker tag 0x14, whatever the record says.
    std::vector<uint8_t> block(2560, 0);
    block[1248] = 0x01;
    block[1251] = 0x90;
    nefFile_s coolpix = nef();
    coolpix.makerNote->bytes(nikon::NRWData, block, kUndefined);
    setRecord("CRawImageNikonCoolpixBase", {{"whiteBalancePath", "'IFD0:EXIF:MAKERNOTE:ColorBalance1'"}});
    EXPECT_EQ(openFile(coolpix)->asShotWhiteBalance(), (std::vector<double>{256, 256, 144}));
    // The neutral follows the multipliers.
    setRecord("CRawImageNikonCoolpixBase");
    EXPECT_EQ(openFile(coolpix)->asShotNeutral(), (std::vector<double>{1.0, 1.0, 256.0 / 144}));
}

TEST_F(NikonRawImageTest, ISOSpeed) {
    struct {
        const char* what;
        const char* model;
        std::function<void(nefFile_s&)> add;
        uint32_t iso;
    } cases[] = {
        {"maker note first", "NIKON D3", [](nefFile_s& f) {
             f.makerNote->shorts(nikon::ISO, {0, 800});
             f.exif->shortValue(34855, 100);
         }, 800},
        {"then Exif", "NIKON D3", [](nefFile_s& f) { f.exif->shortValue(34855, 100); }, 100},
        {"then the ISO information", "NIKON D3", [](nefFile_s& f) {
             f.makerNote->shorts(nikon::ISO, {2, 800});
             f.makerNote->bytes(nikon::ISOInfo, {0x48, 0, 0, 0}, kUndefined);
         }, 200},
        {"P7000 without any", "COOLPIX P7000", [](nefFile_s&) {}, 6400},
        {"P7100 without any", "COOLPIX P7100", [](nefFile_s&) {}, 6400},
        {"another body without any", "COOLPIX P6000", [](nefFile_s&) {}, 0},
    };
    for (const auto& c : cases) {
        nefFile_s f = nef();
        f.model = c.model;
        c.add(f);
        EXPECT_EQ(openFile(f)->isoSpeed(), c.iso) << c.what;
    }
}

TEST_F(NikonRawImageTest, LevelsFromTheMakerNoteAndTheRecord) {
    nefFile_s f = nef(8, 4, 14);
    f.makerNote->shorts(nikon::BlackLevel, {600, 601, 602, 603});
    setRecord("CRawImageNikonBase", {{"blackLevelSource", "blackLevelFromTag"}, {"sensorMaximum", "inherited - 100"}});
    CRawImage* raw = openFile(f);
    EXPECT_EQ(raw->blackLevelOffset(), (std::vector<double>{600, 601, 602, 603}));
    EXPECT_EQ(raw->sensorMaximum(), 16283);
    EXPECT_EQ(raw->effectiveSensorMaximum(), 16283u);

    // Without maker levels, source 10 takes the record's offsets; other sources too.
    for (const char* source : {"blackLevelFromTag", "blackLevelFixedOffset", "blackLevelFromDNG"}) {
        setRecord("CRawImageNikonBase", {{"blackLevelSource", source}, {"blackLevelOffset", "array(1, 2, 3, 4)"}});
        EXPECT_EQ(openFile(nef(8, 4, 14))->blackLevelOffset(), (std::vector<double>{1, 2, 3, 4})) << source;
    }
    setRecord("CRawImageNikonBase", {{"blackLevelSource", "blackLevelFixedOffset"}});
    raw = openFile(f);
    EXPECT_EQ(raw->blackLevelOffset(), (std::vector<double>{0, 0, 0, 0}));
    EXPECT_EQ(raw->sensorMaximum(), 16383);
}

TEST_F(NikonRawImageTest, RecordVariablesAndExposureAdjustment) {
    nefFile_s f = nef(8, 4, 14);
    f.makerNote->shorts(nikon::HighSpeedCrop, {2, 8, 4, 6, 4, 0, 0});
    f.makerNote->shortValue(nikon::NEFCompression, 4);
    f.makerNote->bytes(nikon::ISOInfo, {0x44, 0, 0, 0}, kUndefined);
    std::vector<uint8_t> multiple(16, 0);
    multiple[4] = 2;
    f.makerNote->bytes(nikon::MultipleExposure, multiple, kUndefined);
    setRecord("CRawImageNikon12Bit14BitBase");
    CRawImage* raw = openFile(f);
    EXPECT_EQ(number(raw, "highSpeedCropMode"), 2);
    EXPECT_EQ(number(raw, "isMultipleExposure"), 1);
    EXPECT_EQ(number(raw, "NEFCompression"), 4);
    EXPECT_EQ(number(raw, "sensorBitDepth"), 14);
    EXPECT_EQ(number(raw, "bitsPerSample"), 14);  // the plug-in base's own
    EXPECT_DOUBLE_EQ(raw->dngBaselineExposureAdjustment(), 0.17);
    setRecord("CRawImageNikonBase");
    EXPECT_DOUBLE_EQ(openFile(f)->dngBaselineExposureAdjustment(), 0.0);
}

TEST_F(NikonRawImageTest, TheMakersLensKinds) {
    // Distortion flag 1 with the IFD0 switch on: kind 9; a vignette record of flag 1 with two entries: kind 2.
    const std::vector<uint8_t> block = nikonLensCorrectionBlock("0100");
    for (const auto& [used, distortion, vignette] :
         std::vector<std::tuple<uint8_t, uint32_t, uint32_t>>{{1, 9, 2}, {0, 0, 2}}) {
        nefFile_s f = nef();
        f.ifd0Extra->bytes(51157, block, kUndefined);
        f.ifd0Extra->bytes(51158, {used});
        CRawImage* raw = openFile(f);
        EXPECT_EQ(raw->lensCorrectionFilter(), distortion);
        EXPECT_EQ(raw->supportsVendorLensDistortionCorrection(), distortion == 9);
        EXPECT_EQ(raw->applyVendorLensDistortionCorrection(), distortion == 9);
        EXPECT_EQ(raw->lensVignetteCorrectionFilter(), vignette);
        EXPECT_TRUE(raw->supportsVendorLensVignettingCorrection());
        EXPECT_TRUE(dynamic_cast<CRawImageNikonBase*>(raw)->vignettingCorrectionWanted());
    }
    // Without a block the record's kinds stand.
    setRecord("CRawImageNikonBase", {{"lensCorrectionFilter", "3"}});
    EXPECT_EQ(openFile(nef())->lensCorrectionFilter(), 3u);
}

TEST_F(NikonRawImageTest, D100MislabelledDataArePaddedGroups) {
    // 16 bytes for every ten samples: the file's own Compression of 34713 is wrong.
    for (const int32_t kind : {-1, 2}) {
        nefFile_s f = nef(24, 4);
        f.compression = 34713;
        f.rawData.assign(4 * 16 * 3, 0);
        if (kind >= 0) f.makerNote->shortValue(nikon::NEFCompression, uint16_t(kind));
        setRecord("CRawImageNikonD100");
        CRawImage* raw = openFile(f);
        EXPECT_EQ(raw->compression(), 1u);
        EXPECT_EQ(number(raw, "hasWeirdCompressionMode"), 1);
        auto* u = dynamic_cast<CPacked12Unpacker*>(raw->unpacker().get());
        ASSERT_NE(u, nullptr) << kind;
        EXPECT_TRUE(u->paddedGroups());
    }
    // Another length: the file's word stands and the compressed decoder reads it.
    nefFile_s f = nef(24, 4);
    f.compression = 34713;
    f.rawData.assign(200, 0);
    CRawImage* raw = openFile(f);
    EXPECT_EQ(raw->compression(), 34713u);
    EXPECT_NE(dynamic_cast<CNikonCompressedUnpacker*>(raw->unpacker().get()), nullptr);
}

TEST_F(NikonRawImageTest, SmallRawsKeepOneInterpolator) {
    nefFile_s f = nef(8, 4, 8);
    f.makerNote->shortValue(nikon::NEFCompression, 8);
    f.makerNote->shortValue(nikon::RawImageSize, 3);
    // Method text "5" is version 6, "6" version 7.
    setRecord("CRawImageNikonRawSBase", {}, {"5"});
    CRawImage* raw = openFile(f);
    EXPECT_EQ(lastKey, "nef.nikon.D7100.raws");
    EXPECT_TRUE(raw->isLinearRaw());
    EXPECT_EQ(raw->blackLevels(), (std::vector<double>{0, 0, 0, 0}));
    CInterpolator* first = raw->interpolator();
    EXPECT_NE(dynamic_cast<CSRAWInterpolator*>(first), nullptr);
    EXPECT_EQ(raw->interpolator(), first);
    setRecord("CRawImageNikonRawSBase", {}, {"6"});
    EXPECT_EQ(dynamic_cast<CSRAWInterpolator*>(openFile(f)->interpolator()), nullptr);
}

}  // namespace
