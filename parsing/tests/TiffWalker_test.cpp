#include <gtest/gtest.h>

#include "parsing/CTIFFImageParser.h"
#include "parsing/tests/ParserTestUtil.h"

using namespace telmora::rawkit;
using Parsed = TParsed<CTIFFImageParser>;

namespace {

std::vector<uint8_t> basicFile(ByteOrder order) {
    CTiffFile f(order);
    auto ifd0 = f.addIfd();
    ifd0->ascii(tag::Make, "  Maker Co ").ascii(tag::Model, "Model X").shortValue(tag::Orientation, 6);
    ifd0->longValue(tag::NewSubfileType, 1).longValue(tag::ImageWidth, 640).shortValue(tag::ImageLength, 480);
    auto raw = CIfd::create();
    raw->longValue(tag::NewSubfileType, 0);
    raw->stripImage(8, 4, {16}, 1, 32803, packSamples(testSamples(8, 4, 16), 8, 4, 16, order), 2);
    raw->shorts(tag::CFARepeatPatternDim, {2, 2}).bytes(tag::CFAPattern, {1, 0, 2, 1});
    ifd0->subIFDs({raw});
    auto exif = CIfd::create();
    exif->rationals(tag::ExposureTime, {{1, 250}}).rationals(tag::FNumber, {{28, 10}});
    exif->shorts(tag::ISOSpeedRatings, {400}).srationals(tag::ShutterSpeedValue, {{7, 1}});
    ifd0->exif(exif);
    auto ifd1 = f.addIfd();
    ifd1->longValue(tag::ImageWidth, 160).longValue(tag::ImageLength, 120);
    return f.bytes();
}

}  // namespace

class TiffWalkerOrders : public ::testing::TestWithParam<ByteOrder> {};

TEST_P(TiffWalkerOrders, StoresValuesUnderTheirPaths) {
    CScopedAutoreleasePool pool;
    Parsed p(basicFile(GetParam()));
    p.parse();
    EXPECT_EQ(p->byteOrder(), GetParam() == ByteOrder::little ? 1u : 2u);
    EXPECT_EQ(p->make(), "Maker Co");
    EXPECT_EQ(p->model(), "Model X");
    EXPECT_EQ(p->cameraKey(), "Maker Co.Model X");
    uint32_t v = 0;
    EXPECT_TRUE(p->orientations.get("IFD0", v));
    EXPECT_EQ(v, 6u);
    EXPECT_EQ(p->imageSizeForPath("IFD0"), packPair(640, 480));
    EXPECT_EQ(p->imageSizeForPath("IFD1"), packPair(160, 120));
    EXPECT_EQ(p->imageSizeForPath("IFD0:SUBIFD0"), packPair(8, 4));
    EXPECT_EQ(p->pathOfIFDWithSubfileType(0), "IFD0:SUBIFD0");
    EXPECT_EQ(p->pathOfIFDWithSubfileType(1), "IFD0");
    EXPECT_EQ(p->cfaPatternCode(), 0x61616161u);
    std::vector<uint32_t> strips;
    ASSERT_TRUE(p->stripOffsets.get("IFD0:SUBIFD0", strips));
    EXPECT_EQ(strips.size(), 2u);
    EXPECT_EQ(p->dataByteCount("IFD0:SUBIFD0"), 8u * 4u * 2u);
    EXPECT_FLOAT_EQ(p->exposureTime("IFD0:EXIF", false), 1.0f / 250.0f);
    EXPECT_FLOAT_EQ(p->fNumber("IFD0:EXIF"), 2.8f);
    EXPECT_EQ(p->isoSpeed("IFD0:EXIF"), 400u);
    EXPECT_DOUBLE_EQ(p->shutterSpeedValue("IFD0:EXIF"), 7.0);
}

INSTANTIATE_TEST_SUITE_P(BothOrders, TiffWalkerOrders, ::testing::Values(ByteOrder::little, ByteOrder::big));
