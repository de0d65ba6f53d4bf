#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "color/CWhitePoint.h"
#include "parsing/CAdobeDNGImageParser.h"
#include "parsing/tests/ParserTestUtil.h"
#include "platform/sys/System.h"
#include "testing/ljpeg/DngRawIfd.h"
#include "testing/ljpeg/LosslessJpegEncoder.h"
#include "testing/rawkit/DngWriter.h"
#include "unpack/CDNGLosslessJpegUnpacker.h"
#include "unpack/CDNGUncompressedUnpacker.h"
#include "unpack/CSensorData.h"

using namespace telmora::rawkit;
using Parsed = TParsed<CAdobeDNGImageParser>;

namespace {

struct ParsedDng : Parsed {
    explicit ParsedDng(const dngSpec_s& spec, bool preview = false) : Parsed(makeDng(spec).bytes(), preview) {}
};

}  // namespace

class DngOrders : public ::testing::TestWithParam<ByteOrder> {
protected:
    dngSpec_s spec() {
        dngSpec_s s;
        s.order = GetParam();
        return s;
    }
};

TEST_P(DngOrders, RawIfdGeometryLevelsAndColour) {
    CScopedAutoreleasePool pool;
    dngSpec_s s = spec();
    s.previewSubIFDs = 1;
    s.rawSubIFD = 1;
    s.width = 64;
    s.height = 48;
    s.activeArea = {2, 4, 46, 60};
    s.defaultCropOrigin = {2, 2};
    s.defaultCropSize = {52, 40};
    s.blackLevelRepeatDim = {2, 2};
    s.blackLevel = {256, 257, 258, 259};
    s.whiteLevel = {4000};
    s.analogBalance = {2, 1, 0.5};
    s.asShotNeutral = {0.5, 1, 0.25};
    s.baselineExposure = -0.5;
    s.baselineNoise = 0.8;
    s.noiseProfile = {2e-5, 1e-7};
    s.colorMatrix2 = {0.9, -0.3, -0.1, -0.5, 1.3, 0.2, -0.1, 0.3, 0.7};
    s.forwardMatrix1 = {0.6, 0.3, 0.1, 0.2, 0.7, 0.1, 0.0, 0.1, 0.8};
    s.illuminant2 = 21;
    s.linearizationTable = {0, 4, 8, 16};
    ParsedDng p(s);
    p.parse();
    EXPECT_EQ(p->pathOfIFDWithSubfileType(0), "IFD0:SUBIFD1");
    EXPECT_EQ(p->cameraKey(), "dng.adobe.RawkitCamera");
    EXPECT_TRUE(p->isDNG());
    EXPECT_TRUE(p->canDecode());
    EXPECT_TRUE(p->isSupportedVersion());
    EXPECT_EQ(p->rawSize(), packPair(64, 48));
    EXPECT_EQ(p->activeArea(), (packedRect_s{packPair(4, 2), packPair(56, 44)}));
    EXPECT_EQ(p->cropOrigin(), (packedRect_s{packPair(2, 2), packPair(52, 40)}));
    EXPECT_EQ(p->defaultCrop(), (packedRect_s{packPair(6, 4), packPair(52, 40)}));
    std::vector<double> black;
    ASSERT_TRUE(p->blackLevelArray("IFD0:SUBIFD1", black));
    EXPECT_EQ(black, (std::vector<double>{256, 257, 258, 259}));
    EXPECT_EQ(p->whiteLevel(), 4000u);
    EXPECT_EQ(p->asShotNeutral(), (std::vector<double>{0.5, 1, 0.25}));
    EXPECT_EQ(p->whiteBalanceMultipliers, (std::vector<double>{4, 1, 2}));
    EXPECT_EQ(p->asShotWhiteXY(), (std::pair<double, double>{0, 0}));
    EXPECT_DOUBLE_EQ(p->baselineExposure(), -0.5);
    EXPECT_DOUBLE_EQ(p->baselineNoise(), 0.8);
    EXPECT_EQ(p->noiseProfile(), (std::vector<double>{2e-5, 1e-7}));
    EXPECT_EQ(p->cfaPatternCode(), 0x94949494u);
    EXPECT_EQ(p->compression(), 1u);
    EXPECT_EQ(p->bitsPerSample(), 16u);
    EXPECT_EQ(p->rawDataLength(), 64u * 48u * 2u);
    CCameraProfile profile;
    EXPECT_TRUE(p->colorCalibration(profile));
    EXPECT_TRUE(profile.colorMatrix1.isPresent());
    EXPECT_TRUE(profile.colorMatrix2.isPresent());
    EXPECT_EQ(p->colorMatrix1().values()[0], 0.8);
    EXPECT_EQ(p->calibrationIlluminant1(), 17);
    EXPECT_EQ(p->calibrationIlluminant2(), 21);
    EXPECT_EQ(p->cameraCalibration1().rows(), 3u);
    EXPECT_TRUE(p->forwardMatrix1().isPresent());
    EXPECT_FALSE(p->forwardMatrix2().isPresent());
    std::vector<uint16_t> table;
    ASSERT_TRUE(p->linearizationTables.get("IFD0:SUBIFD1", table));
    EXPECT_EQ(table, (std::vector<uint16_t>{0, 4, 8, 16}));
}

TEST_P(DngOrders, UncompressedSamplesDecodeToWhatWasWritten) {
    struct Case {
        uint32_t bits;
        uint32_t tileWidth, tileLength;  // 0 strips
        uint32_t rowsPerStrip;
        bool linearRaw;
    };
    // 40 x 20 pixels: every tile size leaves partial tiles at the right and bottom edges; at 12 and 14
    // bits the tile rows of 13 and 10 pixels end inside a byte.
    const Case cases[] = {{8, 0, 0, 0, false},   {12, 0, 0, 5, false},  {14, 0, 0, 0, false},  {16, 0, 0, 3, false},
                          {8, 16, 16, 0, false}, {12, 16, 16, 0, false}, {12, 13, 7, 0, false}, {14, 10, 8, 0, false},
                          {16, 16, 16, 0, false}, {16, 24, 8, 0, false}, {14, 13, 7, 0, true},  {16, 16, 16, 0, true}};
    for (const Case& c : cases) {
        CScopedAutoreleasePool pool;
        dngSpec_s s = spec();
        s.width = 40;
        s.height = 20;
        s.bits = c.bits;
        s.tileWidth = c.tileWidth;
        s.tileLength = c.tileLength;
        s.rowsPerStrip = c.rowsPerStrip;
        s.linearRaw = c.linearRaw;
        const uint32_t spp = c.linearRaw ? 3 : 1;
        s.samples = testSamples(s.width, s.height, s.bits, spp, c.bits + c.tileWidth);
        ParsedDng p(s);
        p.parse();
        auto unpacker = p->createUnpacker(p->rawSize(), p->activeArea());
        const std::string what = std::to_string(c.bits) + " bits, tiles " + std::to_string(c.tileWidth) + "x" +
                                 std::to_string(c.tileLength) + (c.linearRaw ? ", linear" : "");
        ASSERT_TRUE(std::dynamic_pointer_cast<CDNGUncompressedUnpacker>(unpacker)) << what;
        auto data = unpacker->unpaddedSensorData();
        ASSERT_TRUE(data);
        ASSERT_EQ(data->width(), s.width);
        ASSERT_EQ(data->height(), s.height);
        bool same = true;
        for (uint32_t y = 0; y < s.height && same; ++y)
            for (uint32_t x = 0; x < s.width * spp; ++x)
                if (data->row(y)[x] != s.samples[size_t(y) * s.width * spp + x]) {
                    ADD_FAILURE() << what << ", sample (" << x << ", " << y << ")";
                    same = false;
                    break;
                }
    }
}

// The raw IFD is SUBIFD1, after a reduced-resolution SubIFD: its levels and deltas answer for the image.
TEST_P(DngOrders, BlackLevelsOfARawIfdAfterAReducedSubIfd) {
    {
        CScopedAutoreleasePool pool;
        dngSpec_s s = spec();
        s.previewSubIFDs = 1;
        s.rawSubIFD = 1;
        s.blackLevelRepeatDim = {2, 2};
        s.blackLevel = {256, 257, 258, 259};
        for (uint32_t x = 0; x < s.width; ++x) s.blackLevelDeltaH.push_back(x % 2 ? 3 : 1);
        for (uint32_t y = 0; y < s.height; ++y) s.blackLevelDeltaV.push_back(y % 2 ? 4 : 2);
        ParsedDng p(s);
        p.parse();
        const std::string raw = p->pathOfIFDWithSubfileType(0);
        ASSERT_EQ(raw, "IFD0:SUBIFD1");
        std::vector<double> v;
        ASSERT_TRUE(p->blackLevelArray(raw, v));
        EXPECT_EQ(v, (std::vector<double>{256, 257, 258, 259}));
        ASSERT_TRUE(p->blackLevelArray(raw + ":DeltaH", v));
        EXPECT_EQ(v, (std::vector<double>{1, 3, 1, 3}));
        EXPECT_EQ(p->rawBlackLevels(false), (std::vector<double>{259, 262, 263, 266}));
        // round(257.5) + round(2) + floor(3)
        EXPECT_EQ(p->rawBlackLevels(true), (std::vector<double>(4, 263)));
    }
    {
        // LinearRaw: the linearised unpacker keeps the raw IFD's levels.
        CScopedAutoreleasePool pool;
        dngSpec_s s = spec();
        s.previewSubIFDs = 1;
        s.rawSubIFD = 1;
        s.linearRaw = true;
        s.blackLevel = {100, 200, 300};
        ParsedDng p(s);
        p.parse();
        auto u = std::dynamic_pointer_cast<CDNGUncompressedLinearizedUnpacker>(
            p->createUnpacker(p->rawSize(), p->activeArea()));
        ASSERT_TRUE(u);
        EXPECT_EQ(u->blackLevels(), (std::array<double, 4>{100, 200, 300, 0}));
    }
}

// Reverses, in place, the u32 array of the given values (in the file's byte order) wherever it lies.
void reverseArrayInFile(std::vector<uint8_t>& file, const std::vector<uint32_t>& values, ByteOrder order) {
    std::vector<uint8_t> pattern;
    for (uint32_t v : values)
        for (int b = 0; b < 4; ++b)
            pattern.push_back(uint8_t(v >> (order == ByteOrder::little ? 8 * b : 24 - 8 * b)));
    auto at = std::search(file.begin(), file.end(), pattern.begin(), pattern.end());
    ASSERT_NE(at, file.end());
    for (size_t i = 0, n = values.size(); i < n / 2; ++i)
        std::swap_ranges(at + long(4 * i), at + long(4 * i + 4), at + long(4 * (n - 1 - i)));
}

// Strips apart from each other, or stored bottom first: each is read from its own offset and byte count.
TEST_P(DngOrders, StripsAreReadFromTheirOwnOffsets) {
    enum class Layout { gaps, reversed };
    for (uint32_t bits : {16u, 12u, 8u})
        for (Layout layout : {Layout::gaps, Layout::reversed}) {
            CScopedAutoreleasePool pool;
            dngSpec_s s = spec();
            s.width = 40;
            s.height = 23;  // five strips of 5 rows, the last of 3
            s.bits = bits;
            s.rowsPerStrip = 5;
            s.samples = testSamples(s.width, s.height, bits, 1, bits);
            CTiffFile file = makeDng(s);
            IfdPtr raw = rawIfdOf(file, s);
            const uint32_t rowBytes = (s.width * bits + 7) / 8;
            std::vector<std::vector<uint8_t>> strips =
                splitStrips(packSamples(s.samples, s.width, s.height, bits, s.order), rowBytes, s.rowsPerStrip);
            ASSERT_EQ(strips.size(), 5u);
            std::vector<uint32_t> counts;
            for (const auto& strip : strips) counts.push_back(uint32_t(strip.size()));
            std::vector<uint8_t> bytes;
            if (layout == Layout::gaps) {
                // 16 bytes of something else after every strip.
                for (auto& strip : strips) strip.insert(strip.end(), 16, 0xEE);
                raw->dataBlocks(tag::StripOffsets, 0, strips).longs(tag::StripByteCounts, counts);
                bytes = file.bytes();
            } else {
                // The strips bottom first; then both arrays are turned round so each entry names its strip.
                std::reverse(strips.begin(), strips.end());
                std::reverse(counts.begin(), counts.end());
                raw->dataBlocks(tag::StripOffsets, tag::StripByteCounts, strips);
                bytes = file.bytes();
                auto written = telmora::ljpeg::readDngRawIfd(bytes);
                ASSERT_TRUE(written);
                reverseArrayInFile(bytes, written->stripOffsets, s.order);
                reverseArrayInFile(bytes, written->stripByteCounts, s.order);
            }
            const std::string what = std::to_string(bits) + " bits, " + (layout == Layout::gaps ? "gaps" : "reversed");
            Parsed p(bytes);
            p.parse();
            auto data = p->createUnpacker(p->rawSize(), p->activeArea())->unpaddedSensorData();
            std::vector<uint16_t> got;
            for (uint32_t y = 0; y < s.height; ++y) got.insert(got.end(), data->row(y), data->row(y) + s.width);
            EXPECT_EQ(got, s.samples) << what;
        }
}

// Lossless-JPEG data in strips: one JPEG per strip of RowsPerStrip rows, the last one shorter, stored in
// any order; each strip fills its own rows.
TEST(DngParser, LosslessJpegStripsFillTheirOwnRows) {
    for (bool reversed : {false, true}) {
        CScopedAutoreleasePool pool;
        dngSpec_s s;
        s.width = 24;
        s.height = 23;  // strips of 10, 10 and 3 rows
        s.bits = 14;
        s.compression = 7;
        s.rowsPerStrip = 10;
        s.samples = testSamples(s.width, s.height, 14, 1, 5);
        CTiffFile file = makeDng(s);
        std::vector<std::vector<uint8_t>> strips;
        for (uint32_t top = 0; top < s.height; top += s.rowsPerStrip) {
            const uint32_t rows = std::min(s.rowsPerStrip, s.height - top);
            telmora::ljpeg::EncodeOptions o;
            o.width = s.width;
            o.height = rows;
            o.precision = 14;
            strips.push_back(telmora::ljpeg::encodeLosslessJpeg(
                std::vector<uint16_t>(s.samples.begin() + long(top) * s.width,
                                      s.samples.begin() + long(top + rows) * s.width),
                o));
        }
        if (reversed) std::reverse(strips.begin(), strips.end());
        rawIfdOf(file, s)->dataBlocks(tag::StripOffsets, tag::StripByteCounts, strips);
        std::vector<uint8_t> bytes = file.bytes();
        if (reversed) {
            auto written = telmora::ljpeg::readDngRawIfd(bytes);
            ASSERT_TRUE(written);
            reverseArrayInFile(bytes, written->stripOffsets, s.order);
            reverseArrayInFile(bytes, written->stripByteCounts, s.order);
        }
        Parsed p(bytes);
        p.parse();
        auto u = p->createUnpacker(p->rawSize(), p->activeArea());
        ASSERT_TRUE(std::dynamic_pointer_cast<CDNGLosslessJpegUnpacker>(u));
        auto data = u->unpaddedSensorData();
        ASSERT_TRUE(data);
        std::vector<uint16_t> got;
        for (uint32_t y = 0; y < s.height; ++y) got.insert(got.end(), data->row(y), data->row(y) + s.width);
        EXPECT_EQ(got, s.samples) << (reversed ? "reversed" : "in order");
    }
}

// A strip JPEG that stops short of the image's rows is refused.
TEST(DngParser, LosslessJpegStripShortOfItsRowsIsRefused) {
    CScopedAutoreleasePool pool;
    dngSpec_s s;
    s.width = 16;
    s.height = 20;
    s.bits = 12;
    s.compression = 7;
    s.rowsPerStrip = 10;
    s.samples = testSamples(s.width, s.height, 12, 1, 3);
    CTiffFile file = makeDng(s);
    std::vector<std::vector<uint8_t>> strips;
    for (uint32_t rows : {10u, 6u}) {
        telmora::ljpeg::EncodeOptions o;
        o.width = s.width;
        o.height = rows;
        o.precision = 12;
        strips.push_back(telmora::ljpeg::encodeLosslessJpeg(
            std::vector<uint16_t>(s.samples.begin(), s.samples.begin() + long(rows) * s.width), o));
    }
    rawIfdOf(file, s)->dataBlocks(tag::StripOffsets, tag::StripByteCounts, strips);
    Parsed p(file.bytes());
    p.parse();
    EXPECT_TRUE(throwsTelmora([&] { (void)p->createUnpacker(p->rawSize(), p->activeArea())->unpaddedSensorData(); }));
}

INSTANTIATE_TEST_SUITE_P(BothOrders, DngOrders, ::testing::Values(ByteOrder::little, ByteOrder::big));

// More strips than the rows per strip make, or fewer byte counts than offsets: refused.
TEST(DngParser, StripsThatDoNotFitTheirRowsAreRefused) {
    struct Case {
        const char* what;
        uint32_t rowsPerStrip;  // written instead of the real 5
        bool dropLastCount;
    } cases[] = {{"rows per strip of one strip", 23, false},
                 {"rows per strip of more strips", 2, false},
                 {"a byte count missing", 5, true}};
    for (const Case& c : cases) {
        CScopedAutoreleasePool pool;
        dngSpec_s s;
        s.width = 40;
        s.height = 23;
        s.rowsPerStrip = 5;
        CTiffFile file = makeDng(s);
        IfdPtr raw = rawIfdOf(file, s);
        raw->longValue(tag::RowsPerStrip, c.rowsPerStrip);
        if (c.dropLastCount) {
            std::vector<uint32_t> counts(4, 40 * 5 * 2);
            raw->longs(tag::StripByteCounts, counts);
        }
        Parsed p(file.bytes());
        p.parse();
        EXPECT_TRUE(throwsTelmora([&] {
            auto u = p->createUnpacker(p->rawSize(), p->activeArea());
            if (u) u->unpaddedSensorData();
        })) << c.what;
    }
}

// Without a SamplesPerPixel tag the TIFF default of one sample holds: the levels are the tags'.
TEST(DngParser, LevelsWithoutSamplesPerPixel) {
    for (bool withTag : {true, false}) {
        CScopedAutoreleasePool pool;
        dngSpec_s s;
        s.blackLevelRepeatDim = {1, 2};
        s.blackLevel = {100, 104};
        s.whiteLevel = {4000};
        CTiffFile file = makeDng(s);
        if (!withTag) rawIfdOf(file, s)->remove(tag::SamplesPerPixel);
        Parsed p(file.bytes());
        p.parse();
        EXPECT_EQ(p->rawBlackLevels(false), (std::vector<double>{100, 104, 100, 104})) << withTag;
        EXPECT_EQ(p->whiteLevel(), 4000u) << withTag;
        EXPECT_EQ(p->samplesPerPixel(), 1u) << withTag;
    }
}

// A rational with a zero denominator in a tag that has a DNG default gives that default, never a
// non-finite value.
TEST(DngParser, ZeroDenominatorsTakeTheTagsDefault) {
    CScopedAutoreleasePool pool;
    dngSpec_s s;
    s.rawSubIFD = -1;
    s.analogBalance = {2, 1, 0.5};
    s.activeArea = {0, 0, 12, 16};
    CTiffFile file = makeDng(s);
    IfdPtr ifd0 = file.ifd(0);
    ifd0->srationals(tag::BaselineExposure, {SRational{0, 0}});
    ifd0->rationals(tag::BaselineNoise, {Rational{0, 0}});
    ifd0->rationals(tag::AnalogBalance, {Rational{2, 1}, Rational{3, 0}, Rational{1, 2}});
    ifd0->shorts(tag::BlackLevelRepeatDim, {1, 2});
    ifd0->rationals(tag::BlackLevel, {Rational{64, 1}, Rational{65, 0}});
    ifd0->srationals(tag::BlackLevelDeltaH, std::vector<SRational>(16, SRational{1, 0}));
    ifd0->rationals(tag::DefaultCropSize, {Rational{12, 0}, Rational{8, 1}});
    Parsed p(file.bytes());
    p.parse();
    EXPECT_EQ(p->baselineExposure(), 0.0);
    EXPECT_EQ(p->baselineNoise(), 1.0);
    EXPECT_EQ(p->analogBalance(), (std::vector<double>{2, 1, 0.5}));
    EXPECT_EQ(p->rawBlackLevels(false), (std::vector<double>{64, 0, 64, 0}));
    EXPECT_FALSE(p->hasDefaultCropSize());
    EXPECT_EQ(p->defaultCrop().size, packPair(16, 12));
}

// A tile count is bounded by the file that holds the tiles, not by a fixed number.
TEST(DngParser, TileCountsFollowTheFile) {
    CScopedAutoreleasePool pool;
    {
        // 96 x 96 pixels in 2 x 2 tiles: 2304 tiles.
        dngSpec_s s;
        s.width = 96;
        s.height = 96;
        s.tileWidth = s.tileLength = 2;
        s.samples = testSamples(s.width, s.height, 16);
        ParsedDng p(s);
        p.parse();
        auto data = p->createUnpacker(p->rawSize(), p->activeArea())->unpaddedSensorData();
        std::vector<uint16_t> got;
        for (uint32_t y = 0; y < s.height; ++y) got.insert(got.end(), data->row(y), data->row(y) + s.width);
        EXPECT_EQ(got, s.samples);
    }
    {
        // More tile offsets than the file has bytes: refused before they are read.
        dngSpec_s s;
        s.tileWidth = s.tileLength = 8;
        CTiffFile file = makeDng(s);
        std::vector<uint8_t> bytes = file.bytes();
        rawIfdOf(file, s)->remove(tag::TileByteCounts).addRaw(tag::TileByteCounts, kLong, uint32_t(bytes.size() + 1), 8);
        Parsed p(file.bytes());
        EXPECT_TRUE(throwsTelmora([&] { p.parse(); }));
    }
}

TEST(DngParser, RecognisedOnlyWithVersionAndModel) {
    CScopedAutoreleasePool pool;
    for (bool withModel : {false, true}) {
        dngSpec_s s;
        if (!withModel) s.uniqueCameraModel.reset();
        auto bytes = makeDng(s).bytes();
        CStreamRef stream = CStream::createForMemory(bytes.data(), safeuint32(uint64_t(bytes.size())));
        CImageParser* slot = nullptr;
        CAdobeDNGImageParser* p = isDNGFile(stream, bytes.data(), slot, false, nullptr, nullptr);
        EXPECT_EQ(p != nullptr, withModel);
        uint64_t factorySlot = 0;
        EXPECT_EQ(CAdobeDNGImageParser::create(stream, nullptr, &factorySlot, false, nullptr, nullptr) != nullptr,
                  withModel);
        EXPECT_NE(factorySlot, 0u);  // the identification parser is kept for the next recognizer
    }
}

TEST(DngParser, Versions) {
    struct Case {
        const char* build;
        dngVersion_t version;
        std::optional<dngVersion_t> backward;
        bool parses;
        bool supported;
    };
    const Case cases[] = {
        {"14", {1, 4, 0, 0}, dngVersion_t{1, 4, 0, 0}, true, false},
        {"13", {1, 4, 0, 0}, dngVersion_t{1, 4, 0, 0}, false, false},
        {"99", {1, 5, 0, 0}, dngVersion_t{1, 5, 0, 0}, false, false},
        {"99", {1, 2, 0, 0}, dngVersion_t{1, 2, 0, 0}, true, false},
        {"99", {1, 3, 0, 0}, std::nullopt, true, false},
        {"99", {1, 1, 0, 0}, std::nullopt, true, true},
        {"99", {1, 4, 0, 0}, dngVersion_t{1, 1, 0, 0}, true, true},
    };
    for (const Case& c : cases) {
        BuildMajor build(c.build);
        CScopedAutoreleasePool pool;
        dngSpec_s s;
        s.version = c.version;
        s.backwardVersion = c.backward;
        ParsedDng p(s);
        bool threw = throwsTelmora([&] { p.parse(); });
        EXPECT_EQ(!threw, c.parses) << "build " << c.build << " version " << int(c.version[1]);
        if (!threw) {
            EXPECT_EQ(p->isSupportedVersion(), c.supported) << "version " << int(c.version[1]);
        }
    }
}

TEST(DngParser, BlackLevelsAndDeltas) {
    CScopedAutoreleasePool pool;
    {
        dngSpec_s s;
        s.blackLevel = {64};
        ParsedDng p(s);
        p.parse();
        EXPECT_EQ(p->blackLevels(false), (std::vector<double>(4, 64)));
    }
    {
        dngSpec_s s;
        s.blackLevel = {64};
        s.blackLevelRepeatDim = {2, 2};
        ParsedDng p(s);
        p.parse();
        EXPECT_EQ(p->blackLevels(false), (std::vector<double>(4, 0)));  // one value for four sites: ignored
    }
    {
        dngSpec_s s;
        s.rawSubIFD = -1;
        s.blackLevelDeltaV = {1, 2, 3, 4};
        s.blackLevelDeltaH = {1, 2, 3, 4};
        ParsedDng p(s);
        p.parse();
        std::vector<double> v;
        ASSERT_TRUE(p->blackLevelArray("IFD0:DeltaV", v));
        EXPECT_EQ(v, (std::vector<double>{2, 2, 3, 3}));
        ASSERT_TRUE(p->blackLevelArray("IFD0:DeltaH", v));
        EXPECT_EQ(v, (std::vector<double>{2, 3, 2, 3}));
    }
    {
        // A delta with one value leaves the odd class empty: its mean is 0, never NaN.
        dngSpec_s s;
        s.rawSubIFD = -1;
        s.blackLevelDeltaH = {5};
        ParsedDng p(s);
        p.parse();
        std::vector<double> v;
        ASSERT_TRUE(p->blackLevelArray("IFD0:DeltaH", v));
        EXPECT_EQ(v, (std::vector<double>{5, 0, 5, 0}));
        for (double b : p->blackLevels(true)) EXPECT_TRUE(std::isfinite(b));
    }
}

TEST(DngParser, ColourPlanesAreFixedByTheFirstTag) {
    CScopedAutoreleasePool pool;
    dngSpec_s s;
    s.planes = 4;
    s.writeCfaPlaneColor = true;
    ParsedDng p(s);
    p.parse();
    EXPECT_EQ(p->colorPlaneCount, 4);
    EXPECT_TRUE(p->colorMatrices1.empty());  // nine values do not fit four planes
    EXPECT_TRUE(p->asShotNeutral().empty()); // nor does a neutral of three
}

TEST(DngParser, FourColourPlanes) {
    CScopedAutoreleasePool pool;
    dngSpec_s s;
    s.planes = 4;
    s.writeCfaPlaneColor = true;
    s.colorMatrix1 = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0.5, 0.5, 0};
    s.reductionMatrix1 = {1, 0, 0, 0, 0, 0.5, 0, 0.5, 0, 0, 1, 0};
    s.asShotNeutral = {0.5, 1, 1, 0.8};
    ParsedDng p(s);
    p.parse();
    EXPECT_EQ(p->colorMatrix1().rows(), 4u);
    EXPECT_EQ(p->colorMatrix1().cols(), 3u);
    EXPECT_EQ(p->cameraCalibration1().rows(), 4u);
    EXPECT_EQ(p->asShotNeutral().size(), 4u);
    EXPECT_EQ(p->whiteBalanceMultipliers, (std::vector<double>{1, 1, 1}));  // three multipliers, four planes
    // A reduction matrix maps the planes to three values: 3 x 4; absent, the identity of the planes.
    const CMatrix r = p->reductionMatrix1();
    ASSERT_EQ(r.rows(), 3u);
    ASSERT_EQ(r.cols(), 4u);
    EXPECT_EQ(r[1][1], 0.5);  // the second value averages the two green planes
    EXPECT_EQ(r[1][3], 0.5);
    EXPECT_EQ(p->reductionMatrix2().rows(), 4u);
    CCameraProfile profile;
    EXPECT_FALSE(throwsTelmora([&] { p->colorCalibration(profile); }));
    EXPECT_EQ(profile.reductionMatrix1.cols(), 4u);
}

// A four-plane cell holding each plane once gives each site's plane, two bits a site; anything else has
// no code.
TEST(DngParser, FourPlanePatternCodes) {
    struct Case {
        std::vector<uint8_t> planeColors, pattern;
        uint32_t code;
    };
    const Case cases[] = {
        {{0, 1, 2, 3}, {0, 1, 2, 3}, 0xE4E4E4E4u},
        {{3, 4, 5, 1}, {1, 4, 3, 5}, 0x87878787u},  // cyan, magenta, yellow, green planes; G M over C Y
        {{3, 4, 5, 1}, {1, 4, 3, 6}, 0u},           // a colour that is no plane
        {{3, 4, 5, 1}, {1, 4, 4, 5}, 0u},           // a plane twice, one missing
    };
    for (const Case& c : cases) {
        CScopedAutoreleasePool pool;
        dngSpec_s s;
        s.planes = 4;
        s.writeCfaPlaneColor = true;
        s.cfaPlaneColor = c.planeColors;
        s.cfaPattern = c.pattern;
        s.colorMatrix1 = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0.5, 0.5, 0};
        ParsedDng p(s);
        p.parse();
        EXPECT_EQ(p->cfaPatternCode(), c.code) << int(c.pattern[0]) << int(c.pattern[1]) << int(c.pattern[2])
                                               << int(c.pattern[3]);
    }
}

TEST(DngParser, DefaultWhiteBalanceFromTheMatrices) {
    CScopedAutoreleasePool pool;
    const CWhitePoint d55 = whitePointD55();
    {
        // One colour matrix (legal DNG) opens, and the balance comes from it.
        dngSpec_s s;
        s.asShotNeutral.clear();
        s.colorMatrix1 = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        ParsedDng p(s);
        ASSERT_FALSE(throwsTelmora([&] { p.parse(); }));
        ASSERT_EQ(p->whiteBalanceMultipliers.size(), 4u);
        EXPECT_NEAR(p->whiteBalanceMultipliers[0], d55.y / d55.x, 1e-12);
        EXPECT_EQ(p->whiteBalanceMultipliers[1], 1.0);
        EXPECT_NEAR(p->whiteBalanceMultipliers[2], d55.y / (1 - d55.x - d55.y), 1e-12);
        EXPECT_EQ(p->whiteBalanceMultipliers[3], 1.0);
        EXPECT_EQ(p->asShotWhiteXY(), (std::pair<double, double>{d55.x, d55.y}));
    }
    {
        dngSpec_s s;
        s.asShotNeutral.clear();
        s.colorMatrix1 = {2, 0, 0, 0, 1, 0, 0, 0, 1};
        s.colorMatrix2 = {1, 0, 0, 0, 1, 0, 0, 0, 2};
        ParsedDng p(s);
        p.parse();
        ASSERT_EQ(p->whiteBalanceMultipliers.size(), 4u);
        // M = 1.4 X2 - 0.4 X1 = diag(0.6, 1, 2.8) - diag(0.8, 0.4, 0.4) scaled: diag(0.6, 1.0, 2.4).
        const double w = 1.4 - 1.0;
        double X = d55.x * 100 / d55.y, Z = (1 - d55.x - d55.y) * 100 / d55.y;
        double m0 = 1.4 * 1 - w * 2, m1 = 1.4 * 1 - w * 1, m2 = 1.4 * 2 - w * 1;
        EXPECT_NEAR(p->whiteBalanceMultipliers[0], (m1 * 100) / (m0 * X), 1e-9);
        EXPECT_NEAR(p->whiteBalanceMultipliers[2], (m1 * 100) / (m2 * Z), 1e-9);
    }
}

TEST(DngParser, WhitePointAndMultiplierAnswers) {
    CScopedAutoreleasePool pool;
    struct Reader : CTagValueParser<unsigned int> {
        bool readValue(const std::vector<uint32_t>&, unsigned int&) override { return false; }
        bool readValues(const std::vector<uint32_t>&, uint32_t, std::vector<unsigned int>&) override { return false; }
    } reader;
    dngSpec_s s;
    s.asShotNeutral.clear();
    s.asShotWhiteXY = {0.31, 0.33};
    ParsedDng p(s);
    p.parse();
    EXPECT_NEAR(p->asShotWhiteXY().first, 0.31, 1e-9);
    EXPECT_EQ(p->makerArrayAsDoubles("IFD0", reader, 3), (std::vector<double>(3, 1.0)));
    EXPECT_EQ(p->makerArrayAsDoubles("IFD0", reader, 4).size(), 4u);
}

TEST(DngParser, CropWithoutOriginAndBadActiveArea) {
    CScopedAutoreleasePool pool;
    {
        dngSpec_s s;
        s.width = 64;
        s.height = 48;
        s.activeArea = {8, 16, 40, 60};
        s.defaultCropSize = {40, 30};
        s.cropAsRationals = true;
        ParsedDng p(s);
        p.parse();
        EXPECT_EQ(p->defaultCrop(), (packedRect_s{0, packPair(40, 30)}));
        EXPECT_TRUE(p->hasDefaultCropSize());
        EXPECT_FALSE(p->hasDefaultCropOrigin());
    }
    {
        dngSpec_s s;
        s.activeArea = {8, 16, 4, 60};  // bottom above top
        ParsedDng p(s);
        p.parse();
        EXPECT_TRUE(throwsTelmora([&] { p->activeArea(); }));
    }
}

TEST(DngParser, NoiseProfileFromTheRawIfdFirst) {
    CScopedAutoreleasePool pool;
    dngSpec_s s;
    s.noiseProfile = {1, 2};
    s.noiseProfileInRawIfd = true;
    CTiffFile f = makeDng(s);
    f.ifd(0)->doubles(tag::NoiseProfile, {3, 4});
    Parsed p(f.bytes());
    p.parse();
    EXPECT_EQ(p->noiseProfile(), (std::vector<double>{1, 2}));
    // Two values per plane in the raw SubIFD, before IFD0 fixes the plane count.
    dngSpec_s perPlane;
    perPlane.noiseProfile = {1, 2, 3, 4, 5, 6};
    perPlane.noiseProfileInRawIfd = true;
    ParsedDng r(perPlane);
    r.parse();
    EXPECT_EQ(r->noiseProfile().size(), 6u);
    dngSpec_s bad;
    bad.noiseProfile = {1, 2, 3};
    ParsedDng q(bad);
    EXPECT_TRUE(throwsTelmora([&] { q.parse(); }));
}

namespace {
struct FakeCreation : CRawImageCreation {
    std::vector<std::string> asked;
    CCameraPlugin* cameraPluginForKey(const std::string& key) override {
        asked.push_back(key);
        static char h3d, cf;
        if (key == "dng.adobe.HasselbladH3D-39") return reinterpret_cast<CCameraPlugin*>(&h3d);
        if (key == "dng.adobe.HasselbladCF") return reinterpret_cast<CCameraPlugin*>(&cf);
        return nullptr;
    }
    bool isSupportedByThisVersion(CCameraPlugin*) override { return true; }
    void retainEntry(CCameraPlugin*) override {}
    void releaseEntry(CCameraPlugin*) override {}
    CRawImage* createRawImageByClassName(CImageParser*) override { return nullptr; }
    CRawImage* createAdobeDNGRawImage(CImageParser*) override { return nullptr; }
    CRawImage* createUnsupportedRawImage(CImageParser*) override { return nullptr; }
    bool isSupportedAsLinearizedDNG(CRawImage*) override { return false; }
    void autorelease(CRawImage*) override {}
};
}  // namespace

TEST(DngParser, HasselbladRecords) {
    CScopedAutoreleasePool pool;
    FakeCreation fake;
    CRawImageCreation::install(&fake);
    const std::vector<double> h3d = {0.473895, -0.0931854, 0.0294884, -0.482881, 1.222, 0.295195,
                                     -0.102726, 0.234093, 0.708292};
    struct Case {
        uint32_t w, h;
        bool sameMatrix;
        const char* key;
    };
    const Case cases[] = {{7216, 5412, true, "dng.adobe.HasselbladH3D-39"}, {7216, 5412, false, nullptr},
                          {8000, 5412, true, nullptr}};
    for (const Case& c : cases) {
        dngSpec_s s;
        s.make = "Hasselblad";
        s.width = c.w;
        s.height = c.h;
        s.storedData = std::vector<uint8_t>(16);
        s.colorMatrix1 = h3d;
        if (!c.sameMatrix) s.colorMatrix1[4] = 1.3;
        ParsedDng p(s);
        p.parse();
        CCameraPlugin* entry = p->supportEntryForDNGKey(nullptr, nullptr);
        if (c.key) {
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(fake.asked.back(), c.key);
        } else {
            EXPECT_EQ(entry, nullptr);
        }
    }
    CRawImageCreation::install(nullptr);
}

namespace {
// Records how the parser asks for its raw image; records and raw images are tags, never dereferenced.
struct RecordingCreation : CRawImageCreation {
    std::vector<std::string> records;  // keys that have a record
    bool cameraTakesLinear = false;
    std::string made;
    CCameraPlugin* entryFor(const std::string& key) {
        static char storage[8];
        for (size_t i = 0; i < records.size(); ++i)
            if (records[i] == key) return reinterpret_cast<CCameraPlugin*>(&storage[i]);
        return nullptr;
    }
    CCameraPlugin* cameraPluginForKey(const std::string& key) override { return entryFor(key); }
    bool isSupportedByThisVersion(CCameraPlugin*) override { return true; }
    void retainEntry(CCameraPlugin*) override {}
    void releaseEntry(CCameraPlugin*) override {}
    CRawImage* tag(const char* kind) {
        made = kind;
        static char raw;
        return reinterpret_cast<CRawImage*>(&raw);
    }
    CRawImage* createRawImageByClassName(CImageParser*) override { return tag("camera"); }
    CRawImage* createAdobeDNGRawImage(CImageParser*) override { return tag("generic"); }
    CRawImage* createUnsupportedRawImage(CImageParser*) override { return tag("unsupported"); }
    bool isSupportedAsLinearizedDNG(CRawImage*) override { return cameraTakesLinear; }
    void autorelease(CRawImage*) override {}
};
}  // namespace

TEST(DngParser, RawImageChoice) {
    const std::vector<uint8_t> xtrans = {1, 2, 1, 1, 0, 1, 0, 1, 0, 2, 1, 2, 1, 2, 1, 1, 0, 1,
                                         1, 0, 1, 1, 2, 1, 2, 1, 2, 0, 1, 0, 1, 0, 1, 1, 2, 1};
    struct Case {
        const char* name;
        bool xtrans, linear, cameraRecord, genericRecord, cameraTakesLinear;
        const char* made;
    };
    const Case cases[] = {
        {"Bayer with a record", false, false, true, true, false, "camera"},
        {"Bayer without a record", false, false, false, true, false, "generic"},
        {"X-Trans without a record", true, false, false, true, false, "unsupported"},
        {"linear refused, generic exists", false, true, true, true, false, "generic"},
        {"linear refused, no generic", false, true, true, false, false, "camera"},
        {"linear accepted", false, true, true, true, true, "camera"},
    };
    for (const Case& c : cases) {
        CScopedAutoreleasePool pool;
        RecordingCreation creation;
        creation.records = {"unsupported"};
        if (c.cameraRecord) creation.records.push_back("dng.adobe.RawkitCamera");
        if (c.genericRecord) creation.records.push_back("dng.adobe.generic");
        creation.cameraTakesLinear = c.cameraTakesLinear;
        CRawImageCreation::install(&creation);
        dngSpec_s s;
        s.linearRaw = c.linear;
        if (c.xtrans) {
            s.cfaRepeat = {6, 6};
            s.cfaPattern = xtrans;
        }
        ParsedDng p(s);
        p.parse();
        if (c.xtrans) {
            EXPECT_EQ(p->cfaPatternCode() & 0xFFFFFF00u, 0x81818100u);
        }
        EXPECT_NE(p->createRawImage(), nullptr) << c.name;
        EXPECT_EQ(creation.made, c.made) << c.name;
        EXPECT_NE(p->supportEntry, nullptr) << c.name;
        p->setSupportEntry(nullptr);
        CRawImageCreation::install(nullptr);
    }
}
