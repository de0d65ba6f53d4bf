// The Fujifilm raw-image classes over writer files: the wide-layout test, the decoders by setup, pattern
// codes, white balance and black levels, the level column without colour data, the highlight level, the
// expression values and the level names.

#include <algorithm>
#include <limits>
#include <sstream>

#include "color/CCameraProfile.h"
#include "core/BasekitConversions.h"
#include "core/CTelmoraException.h"
#include "lens/tests/LensTestSupport.h"
#include "support/FactoryRegistry.h"
#include "testing/CameraRecord.h"
#include "platform/sorvex/Sorvex.h"
#include "support/ProcessingLevel.h"
#include "testing/Expect.h"
#include "makers/fuji/tests/FujiTestUtil.h"
#include "tiles/ReconstructionImageProviders.h"
#include "unpack/CFujiSuperCCDUnpackers.h"
#include "unpack/CPacked12SwappedUnpacker.h"
#include "unpack/CPacked12Unpacker.h"
#include "unpack/CPacked14Unpacker.h"
#include "unpack/CUnpackedUnpacker.h"

namespace {

using namespace telmora::rawkit;
using fujitest::raf;

// A Super CCD file: sensor width x height, one bare block of the given bytes, and a second when given.
rafFile_s superCCD(uint32_t width, uint32_t height, size_t bytes, size_t secondBytes = 0) {
    // The byte count is free of the width and height, so a caller chooses the layout with it: at 8
    // x 4, or 32 sites, 64 bytes are 2 a site and test as wide, while 48 bytes are exactly 1.5 and
    // do not. The samples are zero until a caller overwrites the block.
    rafFile_s f = raf(width, height);
    f.model = "FinePix S5Pro";
    f.blocks[0].tiff = false;
    f.blocks[0].data.assign(bytes, 0);
    // With secondBytes at 0 the file keeps one block; an empty second block is not written in its
    // place.
    if (secondBytes) {
        rafBlock_s b;
        b.tiff = false;
        b.data.assign(secondBytes, 0);
        f.blocks.push_back(b);
    }
    return f;
}

// Fixture for files handled by CRawImageFujiBase, the class name it hands to the record fixture. A
// test sets its record first and opens a file after that, since the record decides the class, the
// unpacker setup and the methods.
class FujiSuperCCDTest : public fujitest::FujiRecordTest {
protected:
    FujiSuperCCDTest() : FujiRecordTest("CRawImageFujiBase") {}
    // Writes the file, opens it and narrows the result. The cast gives null both when opening
    // fails and when the record led to another class, so callers assert on the pointer before
    // using it.
    CRawImageFujiBase* openFuji(const rafFile_s& f) { return dynamic_cast<CRawImageFujiBase*>(open(writeRaf(f))); }
};

// Keeps the record fixture's default class instead of naming one, and so covers the Fujifilm
// bodies outside the Super CCD branch.
class FujiBayerTest : public fujitest::FujiRecordTest {};

// The wide vertical threshold follows the ISO speed: 200 / -75 + 34.6667 is 32.0, against a fixed
// 0.5 in the other layout. The rows at 400 and 401 hold the edge of the fringe method, which is
// still 0 at 400 and becomes 2 one step above.
TEST_F(FujiSuperCCDTest, ReconstructionRecordsByISOAndLayout) {
    struct {
        uint16_t iso;
        bool wide;
        float vertical, edge;
        int32_t fringeMethod;
    } cases[] = {
        {200, true, 200.0f / -75.0f + 34.6667f, 0.054f, 0},
        {200, false, 0.5f, 0.004f, 0},
        {400, false, 0.5f, 0.004f, 0},
        {401, false, 0.5f, 0.004f, 2},
    };
    // A new record and a new file are made for each row, because the raw image keeps its
    // reconstruction records once built and would otherwise carry values over from the previous
    // ISO speed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.iso);
        setRecord({{"unpackerSetup", "array(9)"}}, {"2"});
        rafFile_s f = superCCD(8, 4, c.wide ? 64 : 48);
        f.exifExtra->shortValue(tag::ISOSpeedRatings, c.iso);
        CRawImageFujiBase* raw = openFuji(f);
        ASSERT_NE(raw, nullptr);
        // Checked before the thresholds, so that a wrong layout test shows up as such and not as a
        // set of wrong numbers.
        ASSERT_EQ(raw->isWideSampleLayout(), c.wide);
        auto v1 = raw->superCCDReconstructionRecord(0);
        ASSERT_TRUE(v1);
        EXPECT_NEAR(v1->verticalCorrelationThreshold, c.vertical, 1e-4);
        EXPECT_FLOAT_EQ(v1->verticalEdgeThreshold, c.edge);
        EXPECT_EQ(v1->fujiHigh, c.wide ? 16.0f : 0.0f);
        // Built once: another level gives the first record.
        EXPECT_EQ(raw->superCCDReconstructionRecord(1), v1);
        auto v2 = raw->reconstructionRecordV2(0, true);
        ASSERT_TRUE(v2);
        EXPECT_NEAR(v2->verticalCorrelationThreshold, c.vertical, 1e-4);
        EXPECT_EQ(v2->fringeProcessingMethod, c.fringeMethod);
        EXPECT_FLOAT_EQ(v2->fujiHigh, c.wide ? 16.0f : 0.0f);
        EXPECT_FALSE(v2->gradientProcessing);
        // The version-2 record is kept as well: a second request with the same arguments gives
        // back the first one.
        EXPECT_EQ(raw->reconstructionRecordV2(0, true), v2);
        // The factor falls linearly with the ISO speed: 200 gives 8.31 - 0.62 = 7.69 and 400 gives
        // 8.31 - 1.24 = 7.07.
        EXPECT_NEAR(v2->directionNoiseFactor, 8.31 - 0.0031 * c.iso, 1e-5);
        auto legacy = raw->legacyParameterRecord(0, false);
        ASSERT_TRUE(legacy);
        EXPECT_EQ(legacy->fujiHigh, c.wide ? 16.0f : 0.0f);
        EXPECT_EQ(legacy->gmkind, 1);
    }
}

// Gradient processing is switched by the record's threshold, with a small tolerance around zero:
// 1e-11 is not zero but still counts as off, while 0.001 turns it on.
TEST_F(FujiSuperCCDTest, GradientProcessingByThreshold) {
    struct {
        const char* threshold;
        bool processing;
    } cases[] = {{"0", false}, {"0.001", true}, {"1e-11", false}};
    for (const auto& c : cases) {
        setRecord({{"unpackerSetup", "array(9)"}, {"gradientThreshold", c.threshold}}, {"2"});
        CRawImageFujiBase* raw = openFuji(superCCD(8, 4, 64));
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->reconstructionRecordV2(0, false)->gradientProcessing, c.processing) << c.threshold;
    }
}

// The limit is strict. 2000 x 1500 sites at 1.5 bytes make 4500000 bytes, which is not wide; one
// byte more is. The scale, the value and the highlight key have to change together with the
// layout.
TEST_F(FujiSuperCCDTest, WideLayoutByBytesPerSite) {
    setRecord({{"unpackerSetup", "array(9)"}}, {"2"});
    struct {
        size_t bytes;
        bool wide;
    } cases[] = {{4500000, false}, {4500001, true}};
    for (const auto& c : cases) {
        CRawImageFujiBase* raw = openFuji(superCCD(2000, 1500, c.bytes));
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->isWideSampleLayout(), c.wide) << c.bytes;
        EXPECT_EQ(raw->wideLayoutScale(), c.wide ? 16.0 : 0.0);
        EXPECT_EQ(raw->wideLayoutValue(), c.wide ? 5.0 : 1.0);
        EXPECT_EQ(bk::as<bk::Boolean>(raw->valueForKey(bk::String::create("fujiHighlightEnabled").get()).get())->value(),
                  c.wide);
    }
}

// Setup 9 selects the S3 unpacker with or without a second block, and setup 8 the S2 unpacker.
// Setup 7 and a record with no setup at all have no Super CCD unpacker and must throw.
TEST_F(FujiSuperCCDTest, DecodersBySetup) {
    struct {
        const char* setup;
        size_t second;
        bool s3, s2, wide;
    } cases[] = {
        {"array(9)", 64, true, false, true}, {"array(9)", 0, true, false, true},  // 16-bit: above 1.5 bytes a site
        {"array(8)", 0, false, true, false}, {"array(7)", 0, false, false, false}, {"", 0, false, false, false},
    };
    for (const auto& c : cases) {
        // The empty text stands for a record that lacks the "unpackerSetup" key, which is a
        // different case from a key holding an empty value.
        if (*c.setup)
            setRecord({{"unpackerSetup", c.setup}}, {"2"});
        else
            setRecord({}, {"2"});
        CRawImageFujiBase* raw = openFuji(superCCD(8, 4, 64, c.second));
        ASSERT_NE(raw, nullptr) << c.setup;
        // Opening succeeds even for a setup without a decoder; the failure comes when the unpacker
        // is created.
        if (!c.s3 && !c.s2) {
            EXPECT_TRUE(throwsTelmora([&] { raw->createUnpacker(); })) << c.setup;
            continue;
        }
        // createUnpacker() has to run before unpacker() is asked for, as it is the step that picks
        // the class from the setup.
        raw->createUnpacker();
        CUnpackerRef u = raw->unpacker();
        auto* s3 = dynamic_cast<CFujiS3Unpacker*>(u.get());
        EXPECT_EQ(s3 != nullptr, c.s3) << c.setup;
        if (s3) {
            EXPECT_EQ(s3->wide(), c.wide);
        }
        if (c.s2) {
            // Both halves are needed: the cast proves the S2 class, and the missing S3 cast proves
            // that the object is not an S3 unpacker that would also pass as S2.
            EXPECT_TRUE(dynamic_cast<CFujiS2Unpacker*>(u.get()) && !s3);
        }
    }
}

// The result has twice the sensor's rows: even rows come from the first block and odd rows from
// the second. With h = 3 there are 6 rows, and row 3 is row 1 of the second frame.
TEST_F(FujiSuperCCDTest, WideDecoderPutsTheFramesOnAlternateRows) {
    setRecord({{"unpackerSetup", "array(9)"}}, {"2"});
    const uint32_t w = 6, h = 3;
    // The two frames differ in the last argument, so that a decoder reading one block twice, or
    // taking the blocks in the wrong order, cannot pass.
    const std::vector<uint16_t> first = testSamples(w, h, 14, 1, 1), second = testSamples(w, h, 14, 1, 2);
    for (ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
        rafFile_s f = superCCD(w, h, 0);
        // The order is set on the file before the blocks are packed, because the packing below
        // reads it from there; header and samples must agree.
        f.tiffOrder = order;
        f.blocks[0].data = packFujiSuperCCD(first, f.tiffOrder);
        rafBlock_s b;
        b.tiff = false;
        b.data = packFujiSuperCCD(second, f.tiffOrder);
        f.blocks.push_back(b);
        CRawImage* raw = open(writeRaf(f));
        ASSERT_NE(raw, nullptr);
        const std::vector<uint16_t> got = samples(raw);
        // The size is asserted first, as the loop below indexes up to the last of the 2 * h rows.
        ASSERT_EQ(got.size(), size_t(w) * h * 2);
        for (uint32_t y = 0; y < 2 * h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                ASSERT_EQ(got[y * w + x], (y % 2 ? second : first)[(y / 2) * w + x]) << x << "," << y;
    }
}

// Without a "sensorPattern" in the record the method alone moves the code. From method 0 to method
// 2 the two halves of each byte change places, 0x94 becoming 0x49. Neither code has a pattern
// index, which is reported as 0xFFFFFFFF.
TEST_F(FujiSuperCCDTest, PatternByMethod) {
    struct {
        const char* method;
        uint32_t code;
    } cases[] = {{"0", 0x94949494}, {"2", 0x49494949}};
    for (const auto& c : cases) {
        setRecord({{"unpackerSetup", "array(9)"}}, {c.method});
        // Built with raf() directly and not with superCCD(), so the block keeps its default form
        // and only the model name marks the body.
        rafFile_s f = raf();
        f.model = "FinePix S5Pro";
        CRawImage* raw = open(writeRaf(f));
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->cfaPattern(), c.code) << c.method;
        EXPECT_EQ(raw->cfaPatternIndex(), 0xFFFFFFFFu);
    }
}

// The Super CCD codes of the records, exchanged at method 2 or more: 0x77CE77EC gives 0x77EC77CE, index 6
// in the wide layout and 5 in the other; 0xDDB3DD3B gives 0xDD3BDDB3, index 4. Unexchanged at method 0.
TEST_F(FujiSuperCCDTest, PatternIndexOfTheSuperCCDCodes) {
    // The exchange swaps the upper and lower 16 bits, and the index belongs to the exchanged code:
    // the last row has the same pattern and wide layout as the first, but at method 0 it gets no
    // index.
    struct {
        const char* pattern;
        const char* method;
        bool wide;
        uint32_t code, index;
    } cases[] = {
        {"rsp_RHBH_HGHG_BHRH_HGHG", "2", true, 0x77EC77CE, 6},
        {"rsp_RHBH_HGHG_BHRH_HGHG", "2", false, 0x77EC77CE, 5},
        {"rsp_HBHR_GHGH_HRHB_GHGH", "2", true, 0xDD3BDDB3, 4},
        {"rsp_RHBH_HGHG_BHRH_HGHG", "0", true, 0x77CE77EC, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " " + c.method + (c.wide ? " wide" : ""));
        setRecord({{"unpackerSetup", "array(9)"}, {"sensorPattern", c.pattern}}, {c.method});
        CRawImageFujiBase* raw = openFuji(superCCD(8, 4, c.wide ? 64 : 48));
        ASSERT_NE(raw, nullptr);
        // The first two rows share pattern and method and differ in the layout alone, so their
        // indices 6 and 5 mean something only once the layout is confirmed.
        ASSERT_EQ(raw->isWideSampleLayout(), c.wide);
        EXPECT_EQ(raw->cfaPattern(), c.code);
        EXPECT_EQ(raw->cfaPatternIndex(), c.index);
    }
}

// The legacy record's gamut kind: 1 at processing level index 0 for methods 2 to 6, 0 at level index 1.
TEST_F(FujiSuperCCDTest, GamutKindByLevel) {
    struct {
        uint32_t level;
        int32_t gmkind;
    } cases[] = {{0, 1}, {1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        setRecord({{"unpackerSetup", "array(9)"}}, {"2"});
        CRawImageFujiBase* raw = openFuji(superCCD(8, 4, 64));
        ASSERT_NE(raw, nullptr);
        // Both options are needed: one fixes the method at 2, the other asks for the level by its
        // text. The const_cast drops the const of the level string to fit the dictionary's
        // initialiser.
        bk::Ref<bk::Dictionary> options = bk::Dictionary::create(
            {{kSXImageSourceShouldUseMethodVersion, bk::String::create("2").get()},
             {kSXImageSourceShouldExtendRaw, const_cast<bk::String*>(kalvoLevelString(int(c.level)))}});
        ASSERT_TRUE(raw->setOptions(options.get()));
        // Confirms that the requested level took effect. If it were clamped to 0, the second row
        // would fail on the gamut kind and hide the real cause.
        ASSERT_EQ(raw->effectiveKalvoLevel(), int32_t(c.level));
        auto legacy = raw->legacyParameterRecord(uint32_t(raw->effectiveKalvoLevel()), false);
        ASSERT_TRUE(legacy);
        EXPECT_EQ(legacy->gmkind, c.gmkind);
    }
}

// Method numbers 6 and 7 (method texts "5" and "6"; in-memory records, no engine of the build is needed to
// ask): two processing levels at number 6 and four at number 7; "fujiHybridMode" false until the image
// properties were added at number 7.
TEST_F(FujiSuperCCDTest, LevelsAndHybridModeAtMethodNumbersSixAndSeven) {
    // The method text is one below the method number, so "5" is number 6 and "6" is number 7. The
    // same text goes into the record and into the options, since the record must offer the method
    // that the options ask for.
    struct {
        const char* method;
        std::vector<std::string> levels;
        bool hybrid;
    } cases[] = {{"5", {"0", "1"}, false}, {"6", {"0", "1", "1.5", "2"}, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        setRecord({{"unpackerSetup", "array(9)"}}, {c.method});
        CRawImageFujiBase* raw = openFuji(superCCD(8, 4, 64));
        ASSERT_NE(raw, nullptr);
        bk::Ref<bk::Dictionary> options =
            bk::Dictionary::create({{kSXImageSourceShouldUseMethodVersion, bk::String::create(c.method).get()}});
        ASSERT_TRUE(raw->setOptions(options.get()));
        EXPECT_EQ(raw->supportedKalvoLevels(), c.levels);
        // Reads the key afresh at each call, so the same check can be made before and after the
        // properties are added.
        auto hybrid = [&] {
            return bk::as<bk::Boolean>(raw->valueForKey(bk::String::create("fujiHybridMode").get()).get())->value();
        };
        // Must come before addImageProperties(), which changes the answer at number 7; at number 6
        // the value stays false afterwards.
        EXPECT_FALSE(hybrid());
        bk::Ref<bk::MutableDictionary> properties = bk::MutableDictionary::create();
        raw->addImageProperties(0, properties.get());
        EXPECT_EQ(hybrid(), c.hybrid);
    }
}

// The expected levels are 14 times the input, rounded down to a multiple of 16. 11429 gives 160006
// and so 160000; 11428 gives 159992 and so 159984; 1 gives 14, which drops to 0, and 2 gives 28,
// which drops to 16.
TEST_F(FujiSuperCCDTest, HighlightLevel) {
    struct {
        uint32_t g, level;
    } cases[] = {{11429, 160000}, {11428, 159984}, {1000, 14000}, {0, 0}, {1, 0}, {2, 16}};
    for (const auto& c : cases) EXPECT_EQ(CRawImageFujiBase::highlightLevel(c.g), c.level) << c.g;
}

TEST_F(FujiSuperCCDTest, LevelsWithoutColourDataAndRecordValues) {
    setRecord({{"unpackerSetup", "array(9)"}}, {"2"});
    rafFile_s f = superCCD(8, 4, 64);
    f.exifExtra->shortValue(tag::ISOSpeedRatings, 1600);
    // The four levels are stored green, red, green, blue, as the ratios further down show: 601 /
    // 384 for red and 515 / 384 for blue.
    f.records.push_back(rafShorts(raf::WBLevels, {384, 601, 384, 515}));
    CRawImageFujiBase* raw = openFuji(f);
    ASSERT_NE(raw, nullptr);
    // Without colour data there is no camera-to-output matrix: every channel gets the white level.
    const CMatrix m = raw->colorMatrixForWhiteBalance();
    ASSERT_EQ(m.rows(), 3u);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(m[i][0], raw->whiteLevel());
    // The same line as in the reconstruction records, here at ISO 1600: 8.31 - 0.0031 * 1600 =
    // 3.35.
    EXPECT_NEAR(raw->directionNoiseFactor(), 3.35, 1e-12);
    EXPECT_EQ(raw->directionLowThreshold(), 2.5);
    EXPECT_FALSE(raw->blackLevelExtendEnabled());
    EXPECT_EQ(raw->gradientThreshold(), 0.0);
    EXPECT_EQ(raw->interpolatorMargin(), 16u);
    EXPECT_TRUE(raw->isFujiRawImage());
    const std::vector<double> wb = raw->asShotWhiteBalance();
    ASSERT_EQ(wb.size(), 3u);
    // Compared as ratios to green, which leaves the test independent of how the three factors are
    // scaled.
    EXPECT_DOUBLE_EQ(wb[0] / wb[1], 601.0 / 384.0);
    EXPECT_DOUBLE_EQ(wb[2] / wb[1], 515.0 / 384.0);
    EXPECT_EQ(raw->supportedKalvoLevels(), (std::vector<std::string>{"0", "1"}));
    EXPECT_FALSE(bk::as<bk::Boolean>(raw->valueForKey(bk::String::create("fujiHybridMode").get()).get())->value());
}

// A Super CCD raw image with a camera profile of its own (the RAF parser reads none), so that the level
// column has a camera-to-output matrix to start from, over a dark sensor.
class CProfiledSuperCCDImage : public CRawImageFujiBase {
public:
    using CRawImageFujiBase::CRawImageFujiBase;
    // Fills one calibration matrix with its illuminant. That is enough for cameraToOutputMatrix()
    // to give a 3-row result, where the plain files of the other tests give none.
    CCameraProfile cameraProfile() override {
        CCameraProfile p;
        p.calibrationIlluminant1 = 21;
        p.colorMatrix1 = CMatrix(3, 3, 0.9, -0.3, -0.1, -0.4, 1.2, 0.2, -0.05, 0.15, 0.7);
        return p;
    }
    // A dark sensor: the highlight level stays below the sensor maximum.
    uint16_t sensorStatistics() override { return 0; }
};

class FujiLevelColumnTest : public FujiSuperCCDTest {
protected:
    // The class has to be registered before a test opens a file, since the record refers to it by
    // name. SetUp() runs once per test, but the function-local static registers the factory a
    // single time per process.
    void SetUp() override {
        FujiSuperCCDTest::SetUp();
        static const bool registered = [] {
            registerRawImageFactory("CProfiledSuperCCDImage", new TRawImageRuntimeTypeFactory<CProfiledSuperCCDImage>());
            return true;
        }();
        (void)registered;
    }
    // The raw image of a 8 x 4 S5Pro file (wide or not) under a record whose rendering property "c" is
    // the given value (none when null).
    CRawImageFujiBase* openWith(const bk::Object* c, bool wide) {
        // A null c leaves the key out altogether, so the missing property can be tested apart from
        // one with unusable contents.
        bk::Ref<bk::MutableDictionary> rendering = bk::MutableDictionary::create();
        if (c) rendering->setValue("c", c);
        bk::Ref<bk::MutableDictionary> plugin = bk::MutableDictionary::create();
        plugin->setValue("unpackerSetup", bk::String::create("array(9)"));
        // Assigns the record itself instead of calling setRecord(), because it needs its own class
        // name and a rendering dictionary. It must be in place before openFuji() at the end.
        record = telmora::testing::cameraRecord({"2"}, "CProfiledSuperCCDImage", rendering.get(), plugin.get());
        rafFile_s f = superCCD(8, 4, wide ? 64 : 48);
        // Gives the file an as-shot white balance, from which the white point used by the level
        // column can follow.
        f.records.push_back(rafShorts(raf::WBLevels, {384, 601, 384, 515}));
        return openFuji(f);
    }
};

// The scale is used when it has at least three entries and the values are positive numbers; a
// fourth entry is ignored. A missing list, two entries, or a zero, negative or NaN value falls
// back to 1, 1, 1 as a whole, not entry by entry.
TEST_F(FujiLevelColumnTest, CameraToXYZIsTheDiagonalOfTheRecordScale) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct {
        std::vector<double> c;
        bool present;
        std::vector<double> expected;
    } cases[] = {
        {{}, false, {1, 1, 1}},
        {{1.1, 1.0, 1.2}, true, {1.1, 1.0, 1.2}},
        {{1.1, 1.0, 1.2, 0.9}, true, {1.1, 1.0, 1.2}},
        {{1.1, 1.0}, true, {1, 1, 1}},
        {{1.1, 0.0, 1.2}, true, {1, 1, 1}},
        {{1.1, -1.0, 1.2}, true, {1, 1, 1}},
        {{1.1, nan, 1.2}, true, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.c.size());
        bk::Ref<bk::Array> list = arrayFromDoubleVector(c.c);
        // The empty list of the first row is not passed on; null is given, so that row tests the
        // absent key.
        CRawImageFujiBase* raw = openWith(c.present ? list.get() : nullptr, false);
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->cameraToXYZMatrix(), c.expected);
    }
}

// The level column is inverse(T) (1, 1, 1) scaled to 1, times the white level and the largest scale of
// "c"; the wide layout's level factor carries the ratio of the smallest to the largest scale.
TEST_F(FujiLevelColumnTest, LevelColumnFollowsTheRecordScale) {
    lenstest::NumpyReference reference;
    LENS_REQUIRE_NUMPY();
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide);
        bk::Ref<bk::Array> c = arrayFromDoubleVector({1.1, 1.0, 1.2});
        CRawImageFujiBase* raw = openWith(c.get(), wide);
        ASSERT_NE(raw, nullptr);
        ASSERT_EQ(raw->isWideSampleLayout(), wide);
        CCameraProfile profile = raw->cameraProfile();
        // Built from the profile, white point and signal range of the opened image, so that the
        // script starts from the inputs the image itself has.
        const CMatrix T = cameraToOutputMatrix(profile, raw->whitePoint(), CRawImageFujiBase::adobeRGBToXYZD50(),
                                               double(raw->signalRange()));
        ASSERT_EQ(T.rows(), 3u);
        std::string arguments;
        for (uint32_t i = 0; i < 3; ++i)
            for (uint32_t j = 0; j < 3; ++j) arguments += lenstest::number(T[i][j]) + " ";
        // The script gets 13 numbers: the nine matrix entries row by row, the white level and the
        // three scales. The scales are repeated here as text and must be changed together with the
        // array above.
        arguments += lenstest::number(raw->whiteLevel()) + " 1.1 1.0 1.2";
        std::string out;
        reference.run(arguments, "levels", &out, "../../makers/fuji/tests/level_column_reference.py");
        // 6 is the length of the word "levels", so reading starts at the first number after it.
        std::istringstream in(out.substr(out.find("levels") + 6));
        const CMatrix m = raw->colorMatrixForWhiteBalance();
        ASSERT_EQ(m.rows(), 3u);
        double largest = 0;
        for (uint32_t i = 0; i < 3; ++i) {
            double expected = 0;
            in >> expected;
            EXPECT_NEAR(m[i][0], expected, 1e-9 * expected) << i;
            largest = std::max(largest, m[i][0]);
        }
        // The largest level is the white level times the largest scale.
        EXPECT_NEAR(largest, std::lround(raw->whiteLevel()) * 1.2, 1e-9 * largest);
        if (wide) {
            // A second run with the same arguments asks for the factor, which comes back as the
            // return value. For this scale the smallest-to-largest ratio it carries is 1.0 / 1.2,
            // about 0.833.
            const double factor = reference.run(arguments, "wideFactor", nullptr,
                                                "../../makers/fuji/tests/level_column_reference.py");
            EXPECT_NEAR(raw->kalvoFactor(1), factor, 1e-12 * factor);
        }
    }
}

// The V4 record of a Bayer body takes the file's aberration and lens tables, unless the client turned the
// vendor aberration correction off: then the inherited (empty) Fujifilm fields stay.
TEST_F(FujiBayerTest, V4RecordTakesTheLensTablesUnlessVendorCorrectionIsOff) {
    // The two runs differ in the client's option alone; the file holds both tables each time, so
    // empty fields can come only from the option.
    for (bool vendorOff : {false, true}) {
        SCOPED_TRACE(vendorOff);
        setRecord({{"unpackerSetup", "array(4)"}}, {"5"});
        rafFile_s f = raf(64, 48);
        std::vector<SRational> v;
        // Three groups of three values follow one another in a single table: positions 0.01, 0.02
        // and 0.03, then three zeros, then 0, 0.0002 and 0. The counts of 3 expected below are
        // points, not values.
        for (int32_t i = 0; i < 3; ++i) v.push_back({i + 1, 100});  // CA_LR
        for (int32_t i = 0; i < 3; ++i) v.push_back({0, 1});        // CA_red
        for (int32_t i = 0; i < 3; ++i) v.push_back({i == 1 ? 2 : 0, 10000});
        f.blocks[0].table(raf::ChromaticAberration, 50, v, 3);
        f.blocks[0].table(raf::Distortion, 50, std::vector<SRational>(6, SRational{1, 100}), 3);
        CRawImage* raw = open(writeRaf(f));
        ASSERT_NE(raw, nullptr);
        // The flag is passed as 0 in the other run instead of being left out, which shows that the
        // value counts and not the mere presence of the key.
        bk::Ref<bk::Number> flag = bk::Number::create(int32_t(vendorOff ? 1 : 0));
        bk::Ref<bk::Dictionary> options =
            bk::Dictionary::create({{kSXImageSourceShouldUseMethodVersion, bk::String::create("5").get()},
                                    {kSXImageSourceDisableVendorLensCACorrection, flag.get()}});
        ASSERT_TRUE(raw->setOptions(options.get()));
        ASSERT_EQ(raw->vendorLensCADisabled(), vendorOff);
        auto record = raw->reconstructionRecordV4(0, false);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->fujiCAParameters.FujiCAEnable, vendorOff ? 0 : 1);
        EXPECT_EQ(record->fujiCAParameters.numberOfPoints, vendorOff ? 0 : 3);
        // The option empties the lens parameters too, although its key speaks of the aberration
        // correction.
        EXPECT_EQ(record->fujiLensParameters.numberOfPoints, vendorOff ? 0 : 3);
    }
}

// Setups 5 and 12 need their second argument and throw without it; setups 4 and 6 work alone. A
// negative argument throws for 5, 6 and 12, and so do setup 7 and a missing setup.
TEST_F(FujiBayerTest, DecodersBySetup) {
    enum Kind { unpacked, swapped12, packed14, packed12, none };
    struct {
        const char* setup;
        bool second;
        Kind kind;
        uint32_t value;  // field count, or 1 for word-swapped
    } cases[] = {
        {"array(4)", false, unpacked, 0},   {"array(5, 2)", true, swapped12, 2}, {"array(5)", true, none, 0},
        {"array(5, -1)", false, none, 0},   {"array(6)", false, packed14, 0},    {"array(6, -2)", false, none, 0},
        {"array(12, 0)", false, packed12, 0}, {"array(12, 1)", false, packed12, 1}, {"array(12, -1)", false, none, 0},
        {"array(12)", false, none, 0},      {"array(7)", false, none, 0},        {"", false, none, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setup);
        if (*c.setup)
            setRecord({{"unpackerSetup", c.setup}});
        else
            setRecord({});
        rafFile_s f = raf(8, 4);
        // The second block is a copy of the first. Its contents do not matter here, as the test
        // looks at its offset and decodes nothing.
        if (c.second) f.blocks.push_back(f.blocks[0]);
        CRawImage* raw = open(writeRaf(f));
        ASSERT_NE(raw, nullptr);
        if (c.kind == none) {
            EXPECT_TRUE(throwsTelmora([&] { raw->createUnpacker(); }));
            continue;
        }
        raw->createUnpacker();
        CUnpacker* u = raw->unpacker().get();
        auto* p = dynamic_cast<CFujiRAFImageParser*>(raw->parser());
        ASSERT_NE(p, nullptr);
        switch (c.kind) {
            case unpacked:
                ASSERT_TRUE(dynamic_cast<CUnpackedUnpacker*>(u));
                EXPECT_EQ(dynamic_cast<CUnpackedUnpacker*>(u)->secondBlockOffset(), 0u);
                break;
            case swapped12: {
                auto* s = dynamic_cast<CPacked12SwappedUnpacker*>(u);
                ASSERT_TRUE(s);
                EXPECT_EQ(s->fieldCount(), c.value);
                EXPECT_EQ(s->secondBlockOffset(), p->secondRawDataOffset());
                // Rules out that the comparison above passes with both offsets at 0, the value
                // that stands for no second block in the unpacked case.
                EXPECT_NE(s->secondBlockOffset(), 0u);
                break;
            }
            case packed14:
                EXPECT_TRUE(dynamic_cast<CPacked14Unpacker*>(u));
                break;
            case packed12:
                ASSERT_TRUE(dynamic_cast<CPacked12Unpacker*>(u));
                EXPECT_EQ(dynamic_cast<CPacked12Unpacker*>(u)->wordSwapped(), c.value == 1);
                break;
            // Not reached, as these rows leave the loop earlier; it keeps the switch complete over
            // the enumeration.
            case none:
                break;
        }
    }
}

// Both byte orders must decode to the same samples. A row of 16 samples at 14 bits is 28 bytes, or
// 7 whole 32-bit words, so the reversal below leaves no bytes over.
TEST_F(FujiBayerTest, Packed14WordOrderFollowsTheFile) {
    setRecord({{"unpackerSetup", "array(6)"}});
    const uint32_t w = 16, h = 2;
    const std::vector<uint16_t> wanted = testSamples(w, h, 14, 1, 3);
    for (ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
        // Packed big-endian for both runs; the little-endian form is derived from it by turning
        // bytes 0 1 2 3 of a word into 3 2 1 0.
        std::vector<uint8_t> packed = packSamples(wanted, w, h, 14, ByteOrder::big);
        // Little-endian files keep the packed bytes in byte-reversed 32-bit words.
        if (order == ByteOrder::little)
            for (size_t i = 0; i + 3 < packed.size(); i += 4)
                std::swap(packed[i], packed[i + 3]), std::swap(packed[i + 1], packed[i + 2]);
        rafFile_s f = raf(w, h);
        // The block's order has to match the reversal above, since the decoder takes its word
        // order from the file.
        f.blocks[0].order = order;
        f.blocks[0].data = packed;
        CRawImage* raw = open(writeRaf(f));
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(samples(raw), wanted) << (order == ByteOrder::little ? "little" : "big");
    }
}

TEST_F(FujiBayerTest, CompressedDataAreRefused) {
    setRecord({{"unpackerSetup", "array(4)"}});
    rafFile_s f = raf(8, 4);
    // These three leading bytes mark compressed data. The file still opens; the refusal comes from
    // createUnpacker(), with a message on standard error.
    f.blocks[0].data[0] = 0x49;
    f.blocks[0].data[1] = 0x53;
    f.blocks[0].data[2] = 0x01;
    CRawImage* raw = open(writeRaf(f));
    ASSERT_NE(raw, nullptr);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(throwsTelmora([&] { raw->createUnpacker(); }));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("compressed"), std::string::npos);
    // Any other start decodes.
    f.blocks[0].data[2] = 0x02;
    // Written and opened again, because the change was made to the description in memory. Only the
    // third byte differs, so the first two alone do not cause a refusal.
    raw = open(writeRaf(f));
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(samples(raw).size(), 32u);
}

// The last two digits number the phases from 0x80 in groups of six. The left edge moves the phase
// within its group, modulo 6, and the top edge has no effect: 0x87 is phase 7, place 1 of the
// second group, and left 3 moves it to place 4, phase 10 or 0x8A. 0x91 with left 2 wraps from
// place 5 to place 1, giving 0x8D. The two codes without the 0x818181 prefix stay as they are.
TEST_F(FujiBayerTest, XTransPhase) {
    struct {
        uint32_t code;
        int32_t left, top;
        uint32_t realigned;
    } cases[] = {
        {0x81818187, 3, 0, 0x8181818A}, {0x81818187, 0, 0, 0x81818187}, {0x81818187, 6, 0, 0x81818187},
        {0x81818187, 0, 5, 0x81818187}, {0x81818185, 1, 0, 0x81818180}, {0x81818191, 2, 1, 0x8181818D},
        {0x94949494, 3, 1, 0x94949494}, {0x16161616, 1, 0, 0x16161616},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CRawImageFujiBayerBase::realignedXTransCode(c.code, c.left, c.top), c.realigned)
            << std::hex << c.code << " " << c.left;
    // Through the file: code 130 and the active area's left edge 8 (the parser's origin).
    setRecord({{"unpackerSetup", "array(4)"}});
    rafFile_s f = raf(12, 6);
    // 130 is 0x82, the low byte of the code 0x81818182 expected below.
    f.blocks[0].fuji->longValue(raf::CFACode, 130);
    CRawImage* raw = open(writeRaf(f));
    ASSERT_NE(raw, nullptr);
    // With the left edge at 8, place 2 moves to (2 + 8) mod 6 = 4, so the code differs from the
    // stored one and a skipped realignment would be noticed.
    EXPECT_EQ(raw->cfaPattern(), CRawImageFujiBayerBase::realignedXTransCode(0x81818182, raw->effectiveActiveRect().origin.x,
                                                                           raw->effectiveActiveRect().origin.y));
}

TEST_F(FujiBayerTest, WhiteBalanceBlackLevelsAndValues) {
    struct {
        std::vector<uint32_t> black;
        std::vector<double> offset;
    } cases[] = {
        {{1024, 1025, 1026, 1027}, {1024, 1025, 1026, 1027}},
        {{}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        setRecord({{"unpackerSetup", "array(4)"}});
        rafFile_s f = raf();
        // The second row leaves the tag out altogether; four zero offsets are then expected, not
        // an empty list.
        if (!c.black.empty()) f.blocks[0].fuji->longs(raf::BlackLevel, c.black);
        // This tag holds three values, with green first: the ratios below are 512 / 302 for red
        // and 488 / 302 for blue.
        f.blocks[0].fuji->longs(raf::WBLevelsBAC, {302, 512, 488});
        f.makerNote->shortValue(raf::DynamicRangeSetting, 200);
        CRawImage* raw = open(writeRaf(f));
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->blackLevelOffset(), c.offset);
        const std::vector<double> wb = raw->asShotWhiteBalance();
        ASSERT_EQ(wb.size(), 3u);
        EXPECT_DOUBLE_EQ(wb[0] / wb[1], 512.0 / 302.0);
        EXPECT_DOUBLE_EQ(wb[2] / wb[1], 488.0 / 302.0);
        // The reference is kept in a variable because range points into the same object and is
        // used after this statement.
        const bk::Ref<bk::Object> value = raw->valueForKey(bk::String::create("automaticDynamicRange").get());
        auto* range = bk::as<bk::Number>(value.get());
        ASSERT_NE(range, nullptr);
        EXPECT_EQ(range->int32Value(), 200);
        EXPECT_FALSE(
            bk::as<bk::Boolean>(raw->valueForKey(bk::String::create("hasExtendedRawData").get()).get())->value());
    }
}

}  // namespace

// The Super CCD provider runs the version-2 Super CCD engine on the raw image's record (unit scales); a
// record the engine refuses (here: no Super CCD layout for a one-block file's Bayer code) fails the call and
// leaves the rectangle zeroed, wherever the rectangle starts.
TEST_F(FujiSuperCCDTest, ProviderFailsARectangleTheEngineRefuses) {
    // This record has no "sensorPattern", which is what makes the engine refuse; the next test
    // adds one and keeps the file the same.
    setRecord({{"unpackerSetup", "array(8)"}}, {"2"});
    constexpr uint32_t kSide = 96;
    // The active area lies 8 sites in from the sensor's corner.
    rafFile_s f = superCCD(kSide + 16, kSide + 16, size_t(kSide + 16) * (kSide + 16) * 2);
    // Replaces the second record that raf() puts in the list, so this depends on its order. An
    // active side of 96 in a sensor side of 112 leaves 16 sites, 8 on either side.
    f.records[1] = rafShorts(raf::ActiveSize, {uint16_t(kSide), uint16_t(kSide)});
    // Two equal bytes make the same sample in either byte order, so the field is flat whatever
    // order the file uses.
    for (size_t i = 0; i < f.blocks[0].data.size(); ++i) f.blocks[0].data[i] = 0x10;
    CRawImageFujiBase* raw = openFuji(f);
    ASSERT_NE(raw, nullptr);
    FujiSuperCCDReconstructionImageProvider provider(raw, false);
    EXPECT_EQ(provider.reconstructionData().xScale, 1.0f);
    EXPECT_EQ(provider.reconstructionData().yScale, 1.0f);
    for (const size_t origin : {size_t(32), size_t(33), size_t(35)}) {
        SCOPED_TRACE(origin);
        // Prefilled with 0xFFFF so that zeros afterwards prove the provider cleared the rectangle
        // and did not just leave it alone.
        std::vector<uint16_t> pixels(16 * 16 * 4, 0xFFFF);
        // The row stride is 16 pixels of four 16-bit channels, 8 bytes a pixel, or 128 bytes.
        EXPECT_FALSE(provider.provideImageData(pixels.data(), 16 * 8, origin, origin + 2, 16, 16, nullptr));
        EXPECT_EQ(std::count(pixels.begin(), pixels.end(), uint16_t(0)), std::ptrdiff_t(pixels.size()));
    }
}

// Under a record with the Super CCD SR pattern and without shadow desaturation (as the S5Pro's), the
// engine accepts the raw image's record (the dual-photodiode layout, type 6, for two bytes a site) and a
// flat field comes out grey and lit, on and off the 4 x 4 period.
TEST_F(FujiSuperCCDTest, ProviderRendersAFlatFieldUnderASuperCCDRecord) {
    // The pattern is the part that lets the engine find a Super CCD layout. The record is assigned
    // directly because it also needs the rendering property "sdamt".
    bk::Ref<bk::Dictionary> plugin =
        bk::Dictionary::create({{"unpackerSetup", bk::String::create("array(8)").get()},
                                {"sensorPattern", bk::String::create("rsp_RHBH_HGHG_BHRH_HGHG").get()}});
    bk::Ref<bk::Dictionary> properties = bk::Dictionary::create({{"sdamt", bk::Number::create(0.0).get()}});
    record = telmora::testing::cameraRecord({"2"}, "CRawImageFujiBase", properties.get(), plugin.get());
    constexpr uint32_t kSide = 96;
    rafFile_s f = superCCD(kSide + 16, kSide + 16, size_t(kSide + 16) * (kSide + 16) * 2);
    f.records[1] = rafShorts(raf::ActiveSize, {uint16_t(kSide), uint16_t(kSide)});
    for (size_t i = 0; i < f.blocks[0].data.size(); ++i) f.blocks[0].data[i] = 0x10;
    CRawImageFujiBase* raw = openFuji(f);
    ASSERT_NE(raw, nullptr);
    FujiSuperCCDReconstructionImageProvider provider(raw, false);
    // Checked before rendering, since a wrong layout type would otherwise appear only as a failed
    // call.
    EXPECT_EQ(provider.reconstructionData().bitmapType, 6);
    // Columns 32, 33 and 35 lie 0, 1 and 3 sites into the 4-site period, and the rows, two further
    // down, at 2, 3 and 1.
    for (const size_t origin : {size_t(32), size_t(33), size_t(35)}) {
        SCOPED_TRACE(origin);
        // Prefilled with 0 here, the opposite of the refusal test, so that a provider which writes
        // nothing fails the brightness check.
        std::vector<uint16_t> pixels(16 * 16 * 4, 0);
        ASSERT_TRUE(provider.provideImageData(pixels.data(), 16 * 8, origin, origin + 2, 16, 16, nullptr));
        for (size_t p = 0; p < 16 * 16; ++p) {
            // The limit just tells a lit field from a black one; the exact level is left open. The
            // next two checks ask for exactly equal colour channels, so a phase error in the
            // pattern would show as a tint.
            EXPECT_GT(pixels[p * 4], 1000);
            EXPECT_EQ(pixels[p * 4], pixels[p * 4 + 1]);
            EXPECT_EQ(pixels[p * 4], pixels[p * 4 + 2]);
            EXPECT_EQ(pixels[p * 4 + 3], 65535);
        }
    }
}
