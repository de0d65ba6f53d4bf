// The Olympus ORF parsers over writer files: recognition, the two maker-note headers and their byte
// order, white balance, crop and image area, distortion flag, packing codes and the white level.

#include "core/CTelmoraException.h"
#include "makers/frame/FamilyMatch.h"
#include "makers/olympus/tests/OlympusTestUtil.h"
#include "testing/rawkit/OlympusWriter.h"
#include "unpack/COlympusE300Unpacker.h"
#include "unpack/COlympusE410Unpacker.h"
#include "unpack/CPacked12Unpacker.h"
#include "unpack/CUnpackedUnpacker.h"

namespace {

using namespace telmora::rawkit;
using olympustest::orf;

class OlympusParserTest : public olympustest::OlympusRecordTest {};

TEST_F(OlympusParserTest, HeadersAndRecords) {
    struct {
        std::vector<uint8_t> header;
        bool ro, sr, any, srParser;
    } cases[] = {
        {{0x49, 0x49, 0x52, 0x4F, 0x08, 0, 0, 0}, true, false, true, false},
        {{0x4D, 0x4D, 0x4F, 0x52}, true, false, true, false},
        {{0x49, 0x49, 0x52, 0x53}, false, true, true, true},
        {{0x4D, 0x4D, 0x53, 0x52}, false, false, false, true},
        {{0x49, 0x49, 0x2A, 0x00}, false, false, false, false},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> h = c.header;
        EXPECT_EQ(bool(matchOlympusORFORHeader(h.data(), h.size(), nullptr)), c.ro);
        EXPECT_EQ(bool(matchOlympusORFSRHeader(h.data(), h.size(), nullptr)), c.sr);
        EXPECT_EQ(bool(matchOlympusORFHeader(h.data(), h.size(), nullptr)), c.any);
        h.resize(16, 0);
        CStreamRef s = CStream::createForMemory(h.data(), safeuint32(uint64_t(h.size())));
        EXPECT_EQ(COlympusORFSRImageParser::create(s, nullptr, nullptr, false, nullptr, nullptr) != nullptr, c.srParser);
        EXPECT_EQ(COlympusORFORImageParser::create(s, nullptr, nullptr, false, nullptr, nullptr) != nullptr, c.ro);
        EXPECT_EQ(COlympusORFImageParser::create(s, nullptr, nullptr, false, nullptr, nullptr), nullptr);
    }
}

TEST_F(OlympusParserTest, MakerNoteHeadersAndByteOrder) {
    struct {
        bool oldHeader;
        ByteOrder noteOrder;
        bool corruptMark;
        bool located;
    } cases[] = {
        {false, ByteOrder::little, false, true},
        {false, ByteOrder::big, false, true},  // "MM" in a little-endian file
        {true, ByteOrder::little, false, true},
        {false, ByteOrder::little, true, false},  // "XX"
    };
    for (const auto& c : cases) {
        orfFile_s f = orf();
        f.oldHeader = c.oldHeader;
        f.makerNoteOrder = c.noteOrder;
        f.makerNote->shortValue(olympus::RedBalance, 480).shortValue(olympus::BlueBalance, 390);
        std::vector<uint8_t> bytes = writeOrf(f);
        if (c.corruptMark) {
            const std::string mark("OLYMPUS\0", 8);
            auto at = std::search(bytes.begin(), bytes.end(), mark.begin(), mark.end());
            ASSERT_NE(at, bytes.end());
            at[8] = 'X';
            at[9] = 'X';
        }
        COlympusORFImageParser* p = parse(bytes);
        ASSERT_NE(p, nullptr);
        std::vector<uint32_t> wb;
        EXPECT_EQ(p->wbRecordArrays.get("IFD0:EXIF:MAKERNOTE:redBlueBalance", wb), c.located);
        EXPECT_EQ(p->cameraType, c.located ? "S0012" : "");
        if (c.located) {
            EXPECT_EQ(wb, (std::vector<uint32_t>{480, 256, 390}));
        }
    }
}

TEST_F(OlympusParserTest, ImageProcessingValues) {
    orfFile_s f = orf(4100, 3100);
    f.rawData.assign(16, 0);
    f.imageProcessing->shorts(olympus::WBRBLevels, {430, 380, 256, 256});
    f.imageProcessing->shortValue(olympus::CropLeft, 8).shortValue(olympus::CropTop, 4);
    f.imageProcessing->longValue(olympus::CropWidth, 4000).longValue(olympus::CropHeight, 3000);
    f.imageProcessing->shorts(olympus::ImageArea, {2, 2, 4001, 3001});
    f.imageProcessing->shortValue(olympus::Packing, 16).shortValue(olympus::SecondImage, 1);
    f.imageProcessing->shorts(olympus::IPBlackLevel, {64, 66, 65, 63});
    f.imageProcessing->bytes(olympus::DistortionFlag, {4});
    f.imageProcessing->floats(olympus::DistortionCoefficients, {0.1f, 0.2f, 0.3f, 1.0f});
    f.bitsPerSample = 12;
    COlympusORFImageParser* p = parse(writeOrf(f));
    ASSERT_NE(p, nullptr);
    std::vector<uint32_t> wb;
    ASSERT_TRUE(p->wbRecordArrays.get("IFD0:EXIF:MAKERNOTE:ImageProcessing:WBRedBlueLevels", wb));
    EXPECT_EQ(wb, (std::vector<uint32_t>{430, 256, 380}));
    EXPECT_EQ(p->defaultCrop(), (packedRect_s{packPair(10, 6), packPair(4000, 3000)}));
    EXPECT_EQ((std::vector<uint32_t>{p->areaLeft, p->areaTop, p->areaWidth, p->areaHeight}),
              (std::vector<uint32_t>{2, 2, 4000, 3000}));
    EXPECT_EQ(p->packingCode, 16u);
    EXPECT_TRUE(p->hasSecondaryImage());
    EXPECT_FALSE(p->hasDistortionCoefficients());  // flag 4: bits 0-1 clear
    EXPECT_EQ(p->createLensCorrectionFilter(), nullptr);
    EXPECT_EQ(p->whiteLevel(), 4095u);
    std::vector<double> black;
    EXPECT_TRUE(p->blackLevelArray("IFD0:EXIF:MAKERNOTE:ImageProcessing", black));
    EXPECT_EQ(black, (std::vector<double>{64, 66, 65, 63}));
    // No preview: the zero rectangle.
    const previewRect_s r = p->previewRect();
    EXPECT_EQ(r.width, 0.0);

    f.imageProcessing->shorts(olympus::WBRBLevels, {430, 380});
    f.imageProcessing->bytes(olympus::DistortionFlag, {1});
    p = parse(writeOrf(f));
    ASSERT_TRUE(p->wbRecordArrays.get("IFD0:EXIF:MAKERNOTE:ImageProcessing:WBRedBlueLevels", wb));
    EXPECT_EQ(wb, (std::vector<uint32_t>{430, 256, 380}));
    EXPECT_TRUE(p->hasDistortionCoefficients());
    EXPECT_NE(p->createLensCorrectionFilter(), nullptr);
}

TEST_F(OlympusParserTest, PackingCodeChoosesTheDecoder) {
    enum class Made { none, unpacked, e300, e410, swapped };
    struct {
        uint16_t code;
        bool sr;
        Made made;
    } cases[] = {
        {1, false, Made::unpacked}, {2, false, Made::e300}, {3, false, Made::e410},
        {16, false, Made::swapped}, {16, true, Made::none}, {5, false, Made::none},
    };
    for (const auto& c : cases) {
        orfFile_s f = orf();
        if (c.sr) f.magic = olympus::MagicSR;
        f.imageProcessing->shortValue(olympus::Packing, c.code);
        COlympusORFImageParser* p = parse(writeOrf(f), c.sr);
        ASSERT_NE(p, nullptr);
        std::shared_ptr<CUnpacker> u = p->createUnpacker(packPair(8, 4), {0, packPair(8, 4)});
        switch (c.made) {
            case Made::none:
                EXPECT_EQ(u, nullptr);
                break;
            case Made::unpacked:
                EXPECT_NE(dynamic_cast<CUnpackedUnpacker*>(u.get()), nullptr);
                break;
            case Made::e300:
                EXPECT_NE(dynamic_cast<COlympusE300Unpacker*>(u.get()), nullptr);
                break;
            case Made::e410:
                EXPECT_NE(dynamic_cast<COlympusE410Unpacker*>(u.get()), nullptr);
                break;
            case Made::swapped: {
                auto* packed = dynamic_cast<CPacked12Unpacker*>(u.get());
                ASSERT_NE(packed, nullptr);
                EXPECT_TRUE(packed->wordSwapped());
                break;
            }
        }
    }
}

TEST_F(OlympusParserTest, CameraTypeFromTheEquipmentIFDWins) {
    orfFile_s f = orf();
    f.equipment->ascii(olympus::EquipmentCameraType, "S0040");
    COlympusORFImageParser* p = parse(writeOrf(f));
    EXPECT_EQ(p->cameraKeyParts(), (std::vector<std::string>{"orf", "olympus", "S0040"}));
}

}  // namespace
