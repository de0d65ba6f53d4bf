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
    const SXRect r = SXRect::make(10, 10, -4, -2);
    expectRect(r.standardized(), 6, 8, 4, 2);
    EXPECT_DOUBLE_EQ(r.minX(), 6);
    EXPECT_DOUBLE_EQ(r.maxY(), 10);
    EXPECT_DOUBLE_EQ(r.width(), 4);
    expectRect(SXRectInset(r, -1, -1), 5, 7, 6, 4);
    EXPECT_TRUE(SXRectInset(SXRect::make(0, 0, 2, 2), 2, 0).isNull());
    expectRect(SXRect::null().unionWith(SXRect::make(1, 2, 3, 4)), 1, 2, 3, 4);
    expectRect(SXRect::make(0, 0, 1, 1).unionWith(SXRect::make(2, 3, 1, 1)), 0, 0, 3, 4);
    EXPECT_TRUE(SXRect::make(0, 0, 1, 1).intersection(SXRect::make(2, 2, 1, 1)).isNull());
    EXPECT_FALSE(SXRect::make(0, 0, 1, 1).intersects(SXRect::make(2, 2, 1, 1)));
    expectRect(SXRect::make(0, 0, 4, 4).intersection(SXRect::make(2, 1, 4, 4)), 2, 1, 2, 3);
    expectRect(SXRect::infinite().intersection(SXRect::make(2, 1, 4, 4)), 2, 1, 4, 4);
    EXPECT_TRUE(SXRect::infinite().unionWith(SXRect::make(2, 1, 4, 4)).isInfinite());
    EXPECT_TRUE(SXRectInset(SXRect::infinite(), 5, 5).isInfinite());
    expectRect(SXRectIntegral(SXRect::make(18.5, 38.5, 64, 84)), 18, 38, 65, 85);
    expectRect(SXRect::make(1, 2, 3, 4).offsetBy(-1, 0.5), 0, 2.5, 3, 4);
    EXPECT_TRUE(SXRect::make(0, 0, 10, 10).contains(SXRect::make(2, 2, 3, 3)));
    EXPECT_FALSE(SXRect::make(0, 0, 10, 10).contains(SXRect::make(8, 2, 3, 3)));
    EXPECT_TRUE(SXRect::make(0, 0, 10, 10).contains(dravik::Point{9.5, 0}));
    EXPECT_FALSE(SXRect::make(0, 0, 10, 10).contains(dravik::Point{10, 0}));
    EXPECT_TRUE(SXRect::make(0, 0, 0, 5).isEmpty());
    EXPECT_FALSE(SXRect::infinite().isEmpty());
    EXPECT_TRUE(SXRect::make(6, 8, 4, 2).equals(r));
    EXPECT_TRUE(SXRect::null().equals(SXRect::null().offsetBy(1, 1)));

    bk::Ref<bk::Dictionary> dict = bk::adopt(SXRectCreateDictionaryRepresentation(SXRect::make(1, 2, 3, 4.5)));
    SXRect back{};
    ASSERT_TRUE(dravik::rectFromDictionary(dict.get(), &back));
    expectRect(back, 1, 2, 3, 4.5);
    EXPECT_FALSE(dravik::rectFromDictionary(nullptr, &back));
}

TEST(Affine, ThenAppliesThisFirst)
{
    const dravik::Affine t = dravik::Affine::translation(1, 2).then(dravik::Affine::scaling(2, 3));
    const dravik::Point p = t.apply({1, 1});
    EXPECT_DOUBLE_EQ(p.x, 4);
    EXPECT_DOUBLE_EQ(p.y, 9);
    dravik::Affine inverse;
    ASSERT_TRUE(t.inverse(&inverse));
    const dravik::Point q = inverse.apply(p);
    EXPECT_DOUBLE_EQ(q.x, 1);
    EXPECT_DOUBLE_EQ(q.y, 1);
    expectRect(SXRect::make(0, 0, 2, 2).applying(dravik::Affine::scaling(-1, 0.5)), -2, 0, 2, 1);
    const dravik::Affine singular = dravik::Affine::scaling(0, 1);
    EXPECT_FALSE(singular.inverse(&inverse));
    EXPECT_TRUE(dravik::Affine{}.isIdentity());
    EXPECT_FALSE(t.isIdentity());
}

struct SpaceHolder {
    SXColorSpaceRef space;
    explicit SpaceHolder(SXColorSpaceRef s) : space(s) {}
    ~SpaceHolder() { bk::release(space); }
};

TEST(SXColorSpace, AdobeRGB1998ByName)
{
    SpaceHolder s(SXColorSpaceCreateWithName(kSXColorSpaceAdobeRGB1998));
    ASSERT_NE(s.space, nullptr);
    EXPECT_EQ(s.space->model(), dravik::ColorModel::RGB);
    EXPECT_EQ(s.space->componentCount(), 3u);
    EXPECT_STREQ(s.space->name(), kSXColorSpaceAdobeRGB1998);
    EXPECT_FALSE(s.space->isLinear());
    double m[9];
    ASSERT_TRUE(s.space->rgbToXYZ(m));
    const double expected[9] = {0.6097, 0.2053, 0.1492, 0.3111, 0.6257, 0.0632, 0.0195, 0.0609, 0.7446};
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(m[i], expected[i], 2e-4) << i;
    EXPECT_NEAR(s.space->decode(0, 0.5f), std::pow(0.5, 563.0 / 256.0), 1e-4);
    EXPECT_NEAR(s.space->encode(1, s.space->decode(1, 0.3f)), 0.3f, 1e-4);
    EXPECT_EQ(SXColorSpaceCreateWithName("no such space"), nullptr);
}

TEST(SXColorSpace, ICCDataRoundTripAndRefusal)
{
    SpaceHolder srgb(SXColorSpaceCreateWithName(kSXColorSpaceSRGB));
    ASSERT_NE(srgb.space, nullptr);
    bk::Ref<bk::Data> icc = srgb.space->iccData();
    ASSERT_TRUE(icc);
    SpaceHolder copy(SXColorSpaceCreateWithICCProfile(icc.get()));
    ASSERT_NE(copy.space, nullptr);
    EXPECT_TRUE(bk::equal(srgb.space, copy.space));
    EXPECT_NEAR(copy.space->decode(2, 0.5f), 0.214, 1e-3);

    SpaceHolder adobe(SXColorSpaceCreateWithName(kSXColorSpaceAdobeRGB1998));
    EXPECT_FALSE(bk::equal(srgb.space, adobe.space));

    std::vector<uint8_t> bytes(icc->bytes(), icc->bytes() + icc->length());
    EXPECT_EQ(dravik::createColorSpaceWithICC(bytes.data(), 100), nullptr);
    std::vector<uint8_t> garbage(bytes.size(), 0x5A);
    EXPECT_EQ(dravik::createColorSpaceWithICC(garbage.data(), garbage.size()), nullptr);
    std::vector<uint8_t> badTagTable = bytes;
    badTagTable[128] = 0x7F; // tag count far beyond the data
    EXPECT_EQ(dravik::createColorSpaceWithICC(badTagTable.data(), badTagTable.size()), nullptr);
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
    EXPECT_EQ(dravik::createColorSpaceWithICC(garbage.data(), garbage.size()), nullptr);
    sys::setLogSink(nullptr);
    ASSERT_FALSE(messages.empty());
    EXPECT_NE(messages[0].find("colour engine error"), std::string::npos) << messages[0];
}

TEST(SXColorSpace, CalibratedSpacesAndUnclampedTransforms)
{
    SpaceHolder gray(SXColorSpaceCreateCalibratedGray(kD50, nullptr, 1.0));
    ASSERT_NE(gray.space, nullptr);
    EXPECT_EQ(gray.space->componentCount(), 1u);
    EXPECT_EQ(gray.space->model(), dravik::ColorModel::Gray);
    EXPECT_TRUE(gray.space->isLinear());

    const double gamma[3] = {1, 1, 1};
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    SpaceHolder xyz(dravik::createCalibratedRGB(kD50, nullptr, gamma, identity));
    ASSERT_NE(xyz.space, nullptr);
    EXPECT_TRUE(xyz.space->isLinear());
    double m[9];
    ASSERT_TRUE(xyz.space->rgbToXYZ(m));
    EXPECT_FALSE(gray.space->rgbToXYZ(m));
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(m[i], identity[i], 1e-4);

    SpaceHolder adobe(SXColorSpaceCreateWithName(kSXColorSpaceAdobeRGB1998));
    bk::Ref<dravik::ColorTransform> t =
        dravik::ColorTransform::create(adobe.space, xyz.space, dravik::RenderingIntent::Default);
    ASSERT_TRUE(t);
    const float in[6] = {1, 0, 0, 1, 1, 1};
    float out[6];
    ASSERT_TRUE(t->convert(in, out, 2));
    EXPECT_NEAR(out[0], 0.6097, 2e-4);
    EXPECT_NEAR(out[1], 0.3111, 2e-4);
    EXPECT_NEAR(out[3], 0.9642, 2e-4);
    EXPECT_NEAR(out[5], 0.8249, 2e-4);

    // Out-of-gamut values survive a float transform between linear spaces.
    bk::Ref<dravik::ColorTransform> back =
        dravik::ColorTransform::create(xyz.space, gray.space, dravik::RenderingIntent::Default);
    ASSERT_TRUE(back);
    const float bright[3] = {1.5f * 0.9642f, 1.5f, 1.5f * 0.8249f};
    float y = 0;
    ASSERT_TRUE(back->convert(bright, &y, 1));
    EXPECT_NEAR(y, 1.5, 1e-3);

    const double negativeWhite[3] = {-1, 1, 1};
    EXPECT_EQ(SXColorSpaceCreateCalibratedGray(negativeWhite, nullptr, 1.0), nullptr);
    EXPECT_EQ(SXColorSpaceCreateCalibratedGray(kD50, nullptr, 0.0), nullptr);
    EXPECT_FALSE(dravik::ColorTransform::create(nullptr, xyz.space, dravik::RenderingIntent::Default));
}

TEST(SXColorSpace, IsABasekitObject)
{
    SpaceHolder s(SXColorSpaceCreateWithName(kSXColorSpaceSRGB));
    const bk::Object* object = s.space;
    EXPECT_EQ(dravik::asColorSpace(object), s.space);
    bk::Ref<bk::Number> n = bk::Number::create(1.0);
    EXPECT_EQ(dravik::asColorSpace(n.get()), nullptr);
    EXPECT_EQ(SXColorSpaceRetain(s.space), s.space);
    EXPECT_EQ(s.space->retainCount(), 2u);
    bk::release(s.space);
    EXPECT_EQ(SXColorSpaceRetain(nullptr), nullptr);
}

// A made space's profile bytes must not carry the time they were written: outputs embedding them would
// differ from run to run. Every kind of made space has the fixed date and still reads back as itself.
TEST(SXColorSpace, MadeProfilesCarryAFixedCreationDate)
{
    const double gamma[3] = {2.2, 2.2, 2.2};
    const double primaries[9] = {0.4361, 0.3851, 0.1431, 0.2225, 0.7169, 0.0606, 0.0139, 0.0971, 0.7141};
    const struct {
        const char* kind;
        SXColorSpaceRef (*make)(const double*, const double*);
    } makers[] = {
        {"sRGB", [](const double*, const double*) { return SXColorSpaceCreateWithName(kSXColorSpaceSRGB); }},
        {"Adobe RGB",
         [](const double*, const double*) { return SXColorSpaceCreateWithName(kSXColorSpaceAdobeRGB1998); }},
        {"calibrated gray",
         [](const double* g, const double*) { return SXColorSpaceCreateCalibratedGray(kD50, nullptr, g[0]); }},
        {"calibrated RGB",
         [](const double* g, const double* m) { return dravik::createCalibratedRGB(kD50, nullptr, g, m); }},
    };
    const uint8_t fixedDate[12] = {0x07, 0xE8, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};  // 2024-01-01 00:00:00
    for (const auto& m : makers) {
        SCOPED_TRACE(m.kind);
        SpaceHolder s(m.make(gamma, primaries));
        ASSERT_NE(s.space, nullptr);
        bk::Ref<bk::Data> icc = s.space->iccData();
        ASSERT_TRUE(icc);
        ASSERT_GE(icc->length(), 128u);
        EXPECT_EQ(std::vector<uint8_t>(icc->bytes() + 24, icc->bytes() + 36),
                  std::vector<uint8_t>(fixedDate, fixedDate + 12));
        SpaceHolder again(SXColorSpaceCreateWithICCProfile(icc.get()));
        ASSERT_NE(again.space, nullptr);
        EXPECT_TRUE(bk::equal(s.space, again.space));
    }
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
    EXPECT_EQ(provider->size(), 80u);
    EXPECT_EQ(provider->bytes(), pixels.data());
    EXPECT_EQ(provider->info(), &gReleased);

    const dravik::BitmapLayout little16{dravik::AlphaLayout::None, dravik::ComponentOrder::Little16};
    SXImageRef image = SXImageCreate(10, 4, 16, 16, 20, gray.space, little16, provider, nullptr, false,
                                     dravik::RenderingIntent::Default);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width(), 10u);
    EXPECT_EQ(image->height(), 4u);
    EXPECT_EQ(image->bytesPerRow(), 20u);
    EXPECT_EQ(image->layout(), little16);
    EXPECT_EQ(image->colorSpace(), gray.space);
    EXPECT_EQ(SXImageGetDataProvider(image), provider);
    // An alpha channel needs room in the pixel.
    EXPECT_EQ(SXImageCreate(10, 4, 16, 16, 20, gray.space, {dravik::AlphaLayout::Last}, provider, nullptr, false,
                            dravik::RenderingIntent::Default),
              nullptr);

    struct Case {
        size_t w, h, bpc, bpp, bpr;
    };
    for (const Case& c : {Case{10, 5, 16, 16, 20}, Case{11, 4, 16, 16, 20}, Case{10, 4, 16, 8, 20},
                          Case{0, 4, 16, 16, 20}, Case{10, 4, 12, 16, 20}, Case{10, SIZE_MAX, 16, 16, 20}})
        EXPECT_EQ(SXImageCreate(c.w, c.h, c.bpc, c.bpp, c.bpr, gray.space, {}, provider, nullptr, false,
                                dravik::RenderingIntent::Default),
                  nullptr)
            << c.w << "x" << c.h;

    bk::release(provider);
    EXPECT_EQ(gReleased, 0);
    bk::release(image);
    EXPECT_EQ(gReleased, 1);
}

} // namespace
