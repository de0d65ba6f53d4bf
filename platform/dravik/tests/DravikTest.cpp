#include "platform/dravik/Dravik.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "platform/basekit/Collections.h"
#include "platform/sys/Log.h"

namespace {

const double kD50[3] = {0.9642, 1.0, 0.8249};

void expectRect(SXRect r, double x, double y, double w, double h)
{
    EXPECT_DOUBLE_EQ(r.origin.x, x);
    EXPECT_DOUBLE_EQ(r.origin.y, y);
    EXPECT_DOUBLE_EQ(r.size.width, w);
    EXPECT_DOUBLE_EQ(r.size.height, h);
}

TEST(SXRect, Operations)
{
    expectRect(SXRectStandardize(SXRectMake(10, 10, -4, -2)), 6, 8, 4, 2);
    expectRect(SXRectInset(SXRectMake(10, 10, -4, -2), -1, -1), 5, 7, 6, 4);
    EXPECT_TRUE(SXRectIsNull(SXRectInset(SXRectMake(0, 0, 2, 2), 2, 0)));
    expectRect(SXRectUnion(SXRectNull, SXRectMake(1, 2, 3, 4)), 1, 2, 3, 4);
    expectRect(SXRectUnion(SXRectMake(0, 0, 1, 1), SXRectMake(2, 3, 1, 1)), 0, 0, 3, 4);
    EXPECT_TRUE(SXRectIsNull(SXRectIntersection(SXRectMake(0, 0, 1, 1), SXRectMake(2, 2, 1, 1))));
    expectRect(SXRectIntersection(SXRectMake(0, 0, 4, 4), SXRectMake(2, 1, 4, 4)), 2, 1, 2, 3);
    expectRect(SXRectIntersection(SXRectInfinite, SXRectMake(2, 1, 4, 4)), 2, 1, 4, 4);
    EXPECT_TRUE(SXRectIsInfinite(SXRectUnion(SXRectInfinite, SXRectMake(2, 1, 4, 4))));
    EXPECT_TRUE(SXRectIsInfinite(SXRectInset(SXRectInfinite, 5, 5)));
    expectRect(SXRectIntegral(SXRectMake(18.5, 38.5, 64, 84)), 18, 38, 65, 85);
    EXPECT_TRUE(SXRectContainsRect(SXRectMake(0, 0, 10, 10), SXRectMake(2, 2, 3, 3)));
    EXPECT_FALSE(SXRectContainsRect(SXRectMake(0, 0, 10, 10), SXRectMake(8, 2, 3, 3)));
    EXPECT_TRUE(SXRectIsEmpty(SXRectMake(0, 0, 0, 5)));
    EXPECT_FALSE(SXRectIsEmpty(SXRectInfinite));

    bk::Ref<bk::Dictionary> dict = bk::adopt(SXRectCreateDictionaryRepresentation(SXRectMake(1, 2, 3, 4.5)));
    SXRect back{};
    ASSERT_TRUE(SXRectMakeWithDictionaryRepresentation(dict.get(), &back));
    expectRect(back, 1, 2, 3, 4.5);
    EXPECT_FALSE(SXRectMakeWithDictionaryRepresentation(nullptr, &back));
}

TEST(SXAffineTransform, ConcatAppliesTheFirstFirst)
{
    const SXAffineTransform t = SXAffineTransformConcat(SXAffineTransformMakeTranslation(1, 2),
                                                        SXAffineTransformMakeScale(2, 3));
    const SXPoint p = SXPointApplyAffineTransform({1, 1}, t);
    EXPECT_DOUBLE_EQ(p.x, 4);
    EXPECT_DOUBLE_EQ(p.y, 9);
    const SXPoint q = SXPointApplyAffineTransform(p, SXAffineTransformInvert(t));
    EXPECT_DOUBLE_EQ(q.x, 1);
    EXPECT_DOUBLE_EQ(q.y, 1);
    const SXAffineTransform s = SXAffineTransformScale(SXAffineTransformMakeTranslation(1, 2), 2, 3);
    const SXPoint r = SXPointApplyAffineTransform({1, 1}, s); // scale first, then translate
    EXPECT_DOUBLE_EQ(r.x, 3);
    EXPECT_DOUBLE_EQ(r.y, 5);
    expectRect(SXRectApplyAffineTransform(SXRectMake(0, 0, 2, 2), SXAffineTransformMakeScale(-1, 0.5)), -2, 0, 2, 1);
    const SXAffineTransform singular = SXAffineTransformMakeScale(0, 1);
    EXPECT_TRUE(SXAffineTransformEqualToTransform(SXAffineTransformInvert(singular), singular));
    EXPECT_TRUE(SXAffineTransformIsIdentity(SXAffineTransformIdentity));
}

struct SpaceHolder {
    SXColorSpaceRef space;
    explicit SpaceHolder(SXColorSpaceRef s) : space(s) {}
    ~SpaceHolder() { SXColorSpaceRelease(space); }
};

TEST(SXColorSpace, AdobeRGB1998ByName)
{
    SpaceHolder s(SXColorSpaceCreateWithName(kSXColorSpaceAdobeRGB1998));
    ASSERT_NE(s.space, nullptr);
    EXPECT_EQ(SXColorSpaceGetModel(s.space), kSXColorSpaceModelRGB);
    EXPECT_EQ(SXColorSpaceGetNumberOfComponents(s.space), 3u);
    EXPECT_STREQ(SXColorSpaceGetName(s.space), kSXColorSpaceAdobeRGB1998);
    EXPECT_FALSE(SXColorSpaceIsLinear(s.space));
    double m[9];
    ASSERT_TRUE(SXColorSpaceGetRGBToXYZMatrix(s.space, m));
    const double expected[9] = {0.6097, 0.2053, 0.1492, 0.3111, 0.6257, 0.0632, 0.0195, 0.0609, 0.7446};
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(m[i], expected[i], 2e-4) << i;
    EXPECT_NEAR(SXColorSpaceDecodeComponent(s.space, 0, 0.5f), std::pow(0.5, 563.0 / 256.0), 1e-4);
    EXPECT_NEAR(SXColorSpaceEncodeComponent(s.space, 1, SXColorSpaceDecodeComponent(s.space, 1, 0.3f)), 0.3f, 1e-4);
    EXPECT_EQ(SXColorSpaceCreateWithName("no such space"), nullptr);
}

TEST(SXColorSpace, ICCDataRoundTripAndRefusal)
{
    SpaceHolder srgb(SXColorSpaceCreateWithName(kSXColorSpaceSRGB));
    ASSERT_NE(srgb.space, nullptr);
    bk::Ref<bk::Data> icc = bk::adopt(SXColorSpaceCopyICCData(srgb.space));
    ASSERT_TRUE(icc);
    SpaceHolder copy(SXColorSpaceCreateWithICCProfile(icc.get()));
    ASSERT_NE(copy.space, nullptr);
    EXPECT_TRUE(SXColorSpaceEqualToColorSpace(srgb.space, copy.space));
    EXPECT_NEAR(SXColorSpaceDecodeComponent(copy.space, 2, 0.5f), 0.214, 1e-3);

    SpaceHolder adobe(SXColorSpaceCreateWithName(kSXColorSpaceAdobeRGB1998));
    EXPECT_FALSE(SXColorSpaceEqualToColorSpace(srgb.space, adobe.space));

    std::vector<uint8_t> bytes(icc->bytes(), icc->bytes() + icc->length());
    EXPECT_EQ(SXColorSpaceCreateWithICCBytes(bytes.data(), 100), nullptr);
    std::vector<uint8_t> garbage(bytes.size(), 0x5A);
    EXPECT_EQ(SXColorSpaceCreateWithICCBytes(garbage.data(), garbage.size()), nullptr);
    std::vector<uint8_t> badTagTable = bytes;
    badTagTable[128] = 0x7F; // tag count far beyond the data
    EXPECT_EQ(SXColorSpaceCreateWithICCBytes(badTagTable.data(), badTagTable.size()), nullptr);
    EXPECT_EQ(SXColorSpaceCreateWithICCProfile(nullptr), nullptr);
}

TEST(SXColorSpace, EngineErrorsReachTheSystemLog)
{
    std::vector<std::string> messages;
    sys::setLogSink([&](sys::LogLevel, const std::string& category, const std::string& message) {
        if (category == "dravik")
            messages.push_back(message);
    });
    std::vector<uint8_t> garbage(256, 0x5A);
    EXPECT_EQ(SXColorSpaceCreateWithICCBytes(garbage.data(), garbage.size()), nullptr);
    sys::setLogSink(nullptr);
    ASSERT_FALSE(messages.empty());
    EXPECT_NE(messages[0].find("colour engine error"), std::string::npos) << messages[0];
}

TEST(SXColorSpace, CalibratedSpacesAndUnclampedTransforms)
{
    SpaceHolder gray(SXColorSpaceCreateCalibratedGray(kD50, nullptr, 1.0));
    ASSERT_NE(gray.space, nullptr);
    EXPECT_EQ(SXColorSpaceGetNumberOfComponents(gray.space), 1u);
    EXPECT_TRUE(SXColorSpaceIsLinear(gray.space));

    const double gamma[3] = {1, 1, 1};
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    SpaceHolder xyz(SXColorSpaceCreateCalibratedRGB(kD50, nullptr, gamma, identity));
    ASSERT_NE(xyz.space, nullptr);
    EXPECT_TRUE(SXColorSpaceIsLinear(xyz.space));
    double m[9];
    ASSERT_TRUE(SXColorSpaceGetRGBToXYZMatrix(xyz.space, m));
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(m[i], identity[i], 1e-4);

    SpaceHolder adobe(SXColorSpaceCreateWithName(kSXColorSpaceAdobeRGB1998));
    SXColorTransformRef t = SXColorTransformCreate(adobe.space, xyz.space, kSXRenderingIntentDefault);
    ASSERT_NE(t, nullptr);
    const float in[6] = {1, 0, 0, 1, 1, 1};
    float out[6];
    ASSERT_TRUE(SXColorTransformConvertFloat(t, in, out, 2));
    EXPECT_NEAR(out[0], 0.6097, 2e-4);
    EXPECT_NEAR(out[1], 0.3111, 2e-4);
    EXPECT_NEAR(out[3], 0.9642, 2e-4);
    EXPECT_NEAR(out[5], 0.8249, 2e-4);
    SXColorTransformRelease(t);

    // Out-of-gamut values survive a float transform between linear spaces.
    SXColorTransformRef back = SXColorTransformCreate(xyz.space, gray.space, kSXRenderingIntentDefault);
    ASSERT_NE(back, nullptr);
    const float bright[3] = {1.5f * 0.9642f, 1.5f, 1.5f * 0.8249f};
    float y = 0;
    ASSERT_TRUE(SXColorTransformConvertFloat(back, bright, &y, 1));
    EXPECT_NEAR(y, 1.5, 1e-3);
    SXColorTransformRelease(back);

    const double negativeWhite[3] = {-1, 1, 1};
    EXPECT_EQ(SXColorSpaceCreateCalibratedGray(negativeWhite, nullptr, 1.0), nullptr);
    EXPECT_EQ(SXColorSpaceCreateCalibratedGray(kD50, nullptr, 0.0), nullptr);
    EXPECT_EQ(SXColorTransformCreate(nullptr, xyz.space, kSXRenderingIntentDefault), nullptr);
}

TEST(SXColorSpace, IsABasekitObject)
{
    SpaceHolder s(SXColorSpaceCreateWithName(kSXColorSpaceSRGB));
    const bk::Object* object = s.space;
    EXPECT_EQ(SXColorSpaceFromObject(object), s.space);
    bk::Ref<bk::Number> n = bk::Number::create(1.0);
    EXPECT_EQ(SXColorSpaceFromObject(n.get()), nullptr);
    EXPECT_EQ(SXColorSpaceRetain(s.space), s.space);
    EXPECT_EQ(s.space->retainCount(), 2u);
    SXColorSpaceRelease(s.space);
}

int gReleased = 0;

TEST(SXImage, GeometryIsCheckedAgainstTheProvider)
{
    SpaceHolder gray(SXColorSpaceCreateCalibratedGray(kD50, nullptr, 1.0));
    std::vector<uint16_t> pixels(10 * 4);
    gReleased = 0;
    SXDataProviderRef provider = SXDataProviderCreateWithData(
        &gReleased, pixels.data(), pixels.size() * 2, [](void* info, const void*, size_t) { ++*static_cast<int*>(info); });
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(SXDataProviderGetSize(provider), 80u);

    SXImageRef image = SXImageCreate(10, 4, 16, 16, 20, gray.space, kSXBitmapByteOrder16Little, provider, nullptr,
                                     false, kSXRenderingIntentDefault);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(SXImageGetWidth(image), 10u);
    EXPECT_EQ(SXImageGetColorSpace(image), gray.space);
    EXPECT_EQ(SXImageGetDataProvider(image), provider);

    struct Case {
        size_t w, h, bpc, bpp, bpr;
    };
    for (const Case& c : {Case{10, 5, 16, 16, 20}, Case{11, 4, 16, 16, 20}, Case{10, 4, 16, 8, 20},
                          Case{0, 4, 16, 16, 20}, Case{10, 4, 12, 16, 20}, Case{10, SIZE_MAX, 16, 16, 20}})
        EXPECT_EQ(SXImageCreate(c.w, c.h, c.bpc, c.bpp, c.bpr, gray.space, 0, provider, nullptr, false,
                                kSXRenderingIntentDefault),
                  nullptr)
            << c.w << "x" << c.h;

    SXDataProviderRelease(provider);
    EXPECT_EQ(gReleased, 0);
    SXImageRelease(image);
    EXPECT_EQ(gReleased, 1);
}

} // namespace
