// The Panasonic raw-image class over writer files: the decoder of each setup (the compressed layout's round
// trip and its truncated blocks), white balance, black levels, the active origin, ISO and the lens data.

#include "core/CTelmoraException.h"
#include "testing/Expect.h"
#include "makers/panasonic/tests/PanasonicTestUtil.h"
#include "platform/sorvex/Sorvex.h"
#include "rawimage/ReconstructionRecordV3.h"
#include "testing/rawkit/PanasonicWriter.h"
#include "unpack/CPanasonicUnpacker.h"
#include "unpack/CUnpackedLE16Shift4Unpacker.h"

namespace {

using namespace telmora::rawkit;

// A smooth, noisy test image of 12-bit samples from 16 up.
std::vector<uint16_t> scene(uint32_t width, uint32_t height) {
    std::vector<uint16_t> s(size_t(width) * height);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) s[size_t(y) * width + x] = uint16_t(200 + (x * 7 + y * 3) % 300 + (x & 1) * 40);
    return s;
}

rw2File_s compressed(uint16_t width, uint16_t height, std::vector<uint16_t>* decoded) {
    rw2File_s f;
    f.width = width;
    f.height = height;
    f.rawData = encodePanasonic12(scene(width, height), width, height, decoded);
    return f;
}

class PanasonicRawImageTest : public panasonictest::PanasonicRecordTest {};

TEST_F(PanasonicRawImageTest, CompressedLayoutRoundTrip) {
    setRecord({{"unpackerSetup", "array(1)"}});
    for (auto [w, h] : {std::pair<uint16_t, uint16_t>{28, 4}, {70, 40}, {1456, 24}}) {
        std::vector<uint16_t> decoded;
        CRawImage* raw = open(writeRw2(compressed(w, h, &decoded)));
        ASSERT_NE(raw, nullptr);
        ASSERT_NE(dynamic_cast<CPanasonicUnpacker*>(raw->unpacker().get()), nullptr);
        EXPECT_EQ(samples(raw), decoded) << w << "x" << h;
        // The coder keeps most samples exact: a coder or decoder fault would not.
        const std::vector<uint16_t> wanted = scene(w, h);
        size_t exact = 0;
        for (size_t i = 0; i < wanted.size(); ++i) exact += wanted[i] == decoded[i];
        EXPECT_GT(exact, wanted.size() / 2);
    }
}

TEST_F(PanasonicRawImageTest, TruncatedBlocksAndCorruptSamplesThrow) {
    setRecord({{"unpackerSetup", "array(1)"}});
    std::vector<uint16_t> decoded;
    rw2File_s f = compressed(1456, 24, &decoded);  // more than one block
    ASSERT_GT(f.rawData.size(), size_t(0x4000));
    f.rawData.resize(f.rawData.size() - 100);
    CRawImage* raw = open(writeRw2(f));
    ASSERT_NE(raw, nullptr);
    EXPECT_TRUE(throwsTelmora([&] { raw->unpaddedSensorData(); }));
}

TEST_F(PanasonicRawImageTest, SetupChoosesTheDecoder) {
    enum class Made { none, compressed, shifted, repaired };
    struct {
        const char* setup;
        Made made;
    } cases[] = {
        {"array(1)", Made::compressed}, {"array(2)", Made::shifted}, {"array(3)", Made::repaired},
        {"array(13)", Made::none},      {"array(5)", Made::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setup);
        setRecord({{"unpackerSetup", c.setup}});
        rw2File_s f;
        f.width = 28;
        f.height = 2;
        f.cfa = 2;
        f.rawData.assign(0x4000, 0);
        CRawImage* raw = open(writeRw2(f));
        ASSERT_NE(raw, nullptr);
        CUnpacker* u = raw->unpacker().get();
        switch (c.made) {
            case Made::none:
                EXPECT_EQ(u, nullptr);
                break;
            case Made::compressed:
                EXPECT_NE(dynamic_cast<CPanasonicUnpacker*>(u), nullptr);
                break;
            case Made::shifted:
                EXPECT_NE(dynamic_cast<CUnpackedLE16Shift4Unpacker*>(u), nullptr);
                EXPECT_EQ(dynamic_cast<CUnpackedLE16Shift4Remove0Unpacker*>(u), nullptr);
                break;
            case Made::repaired: {
                auto* r = dynamic_cast<CUnpackedLE16Shift4Remove0Unpacker*>(u);
                ASSERT_NE(r, nullptr);
                EXPECT_EQ(r->cfaPattern(), 0x61616161u);
                break;
            }
        }
    }
    setRecord({});
    rw2File_s f;
    f.width = 28;
    f.height = 2;
    f.rawData.assign(0x4000, 0);
    CRawImage* raw = open(writeRw2(f));
    ASSERT_NE(raw, nullptr);
    EXPECT_TRUE(throwsTelmora([&] { raw->unpacker(); }));
}

TEST_F(PanasonicRawImageTest, BlackLevelsByMethod) {
    struct {
        const char* method;
        std::vector<double> expected;
    } cases[] = {
        {"2", {2, 2, 2, 2}},
        {"8", {130, 132, 132, 131}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        setRecord({{"blackLevelOffsetAdjustment", "2.0"}}, {c.method});
        rw2File_s f;
        f.width = 28;
        f.height = 2;
        f.ob = {128, 130, 129};
        f.rawData.assign(0x4000, 0);
        CRawImage* raw = open(writeRw2(f));
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->blackLevelOffset(), c.expected);
    }
}

TEST_F(PanasonicRawImageTest, WhiteBalanceOriginIsoAndCropVariables) {
    struct {
        const char* method;
        int32_t x, y;
    } cases[] = {{"2", 8, 4}, {"8", 9, 5}};
    for (const auto& c : cases) {
        setRecord({}, {c.method});
        rw2File_s f;
        f.width = 28;
        f.height = 12;
        f.left = 9;
        f.top = 5;
        f.right = 27;
        f.bottom = 11;
        f.iso = 200;
        f.wbLevels = {570, 263, 438};
        f.rawData.assign(0x4000, 0);
        CRawImage* raw = open(writeRw2(f));
        ASSERT_NE(raw, nullptr);
        const geomRect_t r = raw->activeRect();
        EXPECT_EQ(r.origin.x, c.x) << c.method;
        EXPECT_EQ(r.origin.y, c.y) << c.method;
        EXPECT_EQ(r.size.width, 18);
        EXPECT_EQ(r.size.height, 6);
        EXPECT_EQ(raw->asShotWhiteBalance(), (std::vector<double>{570, 263, 438}));
        EXPECT_EQ(raw->isoSpeed(), 200u);
        bk::Ref<bk::Object> v = raw->valueForKey(bk::String::create("leicaCropRect").get());
        auto* a = bk::as<bk::Array>(v.get());
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(a->count(), 4u);
        EXPECT_EQ(bk::as<bk::Number>(a->at(0))->int32Value(), 9);
        EXPECT_EQ(bk::as<bk::Number>(a->at(2))->int32Value(), 18);
    }
}

TEST_F(PanasonicRawImageTest, ChromaticAberrationReachesTheRecordAndTheDictionary) {
    std::vector<uint16_t> w(32, 0);
    w[17] = 100, w[16] = 200, w[4] = 300, w[11] = 400, w[12] = uint16_t(-5), w[29] = 7;
    for (bool disabled : {false, true}) {
        SCOPED_TRACE(disabled);
        setRecord({{"unpackerSetup", "array(1)"}}, {"2"});
        rw2File_s f;
        f.width = 280;  // room for the crop the parameter dictionary reads
        f.height = 60;
        f.rawData.assign(0x4000, 0);
        f.chromaticAberration = panasonicChromaticAberrationRecord(w, f.order);
        f.distortion = panasonicDistortionRecord({0, 0, 0, 0, 100, 200, 0, 1, 300, 0, 0, 50, 1800}, f.order);
        CRawImage* raw = open(writeRw2(f));
        ASSERT_NE(raw, nullptr);
        if (disabled) {
            bk::Ref<bk::Dictionary> options =
                bk::Dictionary::create({{kSXImageSourceDisableVendorLensCACorrection, bk::Number::create(int32_t(1)).get()}});
            raw->setOptions(options.get());
        }
        auto* panasonic = dynamic_cast<CRawImageLeicaPanasonicBase*>(raw);
        ASSERT_NE(panasonic, nullptr);
        EXPECT_TRUE(raw->supportsVendorLensCACorrection());
        EXPECT_TRUE(raw->lensCorrectionAvailable());
        EXPECT_TRUE(raw->supportsVendorLensDistortionCorrection());
        EXPECT_NE(raw->createLensCorrectionFilter(), nullptr);
        reconstructionDataV3_s record{};
        panasonic->writeChromaticAberration(record);
        EXPECT_EQ(record.ChAber_SW, disabled ? 0 : 1);
        EXPECT_EQ(record.CA4, disabled ? 0 : 400);
        EXPECT_EQ(record.RG1, disabled ? 0 : -5);
        EXPECT_EQ(record.BG4, disabled ? 0 : 7);
        bk::Ref<bk::MutableDictionary> d = raw->reconstructionParameterDictionary(2);
        ASSERT_TRUE(d);
        auto* ca = bk::as<bk::Dictionary>(d->get("PanasonicChromaticAberration"));
        EXPECT_EQ(ca != nullptr, !disabled);
        if (ca) {
            EXPECT_EQ(ca->getNumber("CA3")->int32Value(), 300);
            EXPECT_EQ(ca->getNumber("RG1")->int32Value(), -5);
        }
    }
}

}  // namespace
