// The resampling every lens model shares: the weight table, the switch, the checks of apply, identity
// models, edges, clamping, positions that are not numbers, and the descriptions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/CTelmoraException.h"
#include "lens/tests/LensTestSupport.h"
#include "testing/Expect.h"
#include "platform/basekit/Values.h"

using lenstest::Block;

namespace {

// Sets or unsets TELMORA_LENSCORRECTION for a scope.
struct LensSwitch {
    explicit LensSwitch(const char* value) {
        if (value) setenv("TELMORA_LENSCORRECTION", value, 1);
        else unsetenv("TELMORA_LENSCORRECTION");
    }
    ~LensSwitch() { unsetenv("TELMORA_LENSCORRECTION"); }
};

std::shared_ptr<CImageFilter> barrel() {
    return std::make_shared<CAdobeLensCorrectionFilter>(lensImageSize_s{64, 48}, lensImageSize_s{64, 48},
                                                        std::array<double, 8>{1.02, 0.05, 0, 0, 0, 0, 0.5, 0.5});
}

struct IdentityCase {
    const char* name;
    std::function<std::shared_ptr<CImageFilter>(uint32_t w, uint32_t h)> make;
    bool evenOnly;
};

std::vector<IdentityCase> identityModels() {
    return {
        {"warp kr0 = 1, off centre",
         [](uint32_t, uint32_t) {
             return std::make_shared<CAdobeLensCorrectionFilter>(
                 lensImageSize_s{4000, 3000}, lensImageSize_s{4000, 3000},
                 std::array<double, 8>{1, 0, 0, 0, 0, 0, 0.37, 0.71});
         },
         false},
        {"warp kr0 = 1, centre 0.5",
         [](uint32_t w, uint32_t h) {
             return std::make_shared<CAdobeLensCorrectionFilter>(lensImageSize_s{w, h}, lensImageSize_s{w, h},
                                                                 std::array<double, 8>{1, 0, 0, 0, 0, 0, 0.5, 0.5});
         },
         false},
        {"generic factors 1",
         [](uint32_t w, uint32_t h) {
             return std::make_shared<CGenericLensCorrectionFilter>(lensImageSize_s{w, h}, lensImageSize_s{w, h}, 3,
                                                                   std::vector<double>{0, 0.5, 1},
                                                                   std::vector<double>{1, 1, 1});
         },
         false},
        {"panasonic zeros",
         [](uint32_t w, uint32_t) { return std::make_shared<CPanasonicLensCorrectionFilter>(w, 0.5 * w, 0, 0, 0, 0); },
         true},
        {"canon g0 = 1",
         [](uint32_t w, uint32_t) {
             return std::make_shared<CCanonLensCorrectionFilter>(w, 0.6 * w, std::array<double, 7>{1, 0, 0, 0, 0, 0, 0});
         },
         true},
        {"fuji distortion 0 from ratio 0",
         [](uint32_t w, uint32_t h) {
             return std::make_shared<CFujiLensCorrectionFilter>(lensImageSize_s{w, h}, lensImageSize_s{w, h}, 7, 4,
                                                                std::vector<double>{0, 0.3, 0.7, 1.0},
                                                                std::vector<double>{0, 0, 0, 0});
         },
         false},
    };
}

}  // namespace

TEST(LensKernelTable, RowsAndSums) {
    const lanczos2Row* t = lanczos2KernelTable();
    const struct {
        int row;
        int64_t w[4];
    } rows[] = {{0, {0, 0, 16384, 0}},
                {64, {-293, 3837, 14216, -1375}},
                {128, {-1030, 9260, 9172, -1018}},
                {255, {0, 16384, 0, 0}}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.row);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(t[r.row][k], r.w[k]);
    }
    for (int i = 0; i < 256; ++i) {
        const int64_t sum = t[i][0] + t[i][1] + t[i][2] + t[i][3];
        EXPECT_GE(sum, 16383) << i;
        EXPECT_LE(sum, 16385) << i;
    }
    EXPECT_EQ(lanczos2Weight(0.0), 1.0);
    EXPECT_EQ(lanczos2Weight(2.5), 0.0);
    EXPECT_NEAR(lanczos2Weight(-1.0), 0.0, 1e-15);
}

TEST(LensSwitch, OnlyTheOneCharacterZeroTurnsItOff) {
    const Block original = lenstest::sinusoids(64, 48, 16);
    const struct {
        const char* value;
        bool runs;
    } cases[] = {{nullptr, true}, {"0", false}, {"00", true}, {"x", true}, {"", true}, {"1", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? std::string("\"") + c.value + "\"" : std::string("unset"));
        LensSwitch guard(c.value);
        EXPECT_EQ(isLensCorrectionEnabled(), c.runs);
        Block b = original;
        b.apply(*barrel());
        EXPECT_EQ(b.bytes != original.bytes, c.runs);
        // A depth of 12 throws only while the correction runs.
        Block deep = original;
        deep.bits = 12;
        EXPECT_EQ(throwsTelmora([&] { deep.apply(*barrel()); }), c.runs);
        EXPECT_EQ(deep.bytes, original.bytes);
    }
}

TEST(LensApply, BadInputThrowsAndLeavesBlockAndFields) {
    const Block original = lenstest::sinusoids(16, 8, 16);
    const struct {
        const char* name;
        size_t bits;
        size_t rowBytes;
        uint32_t height;
    } cases[] = {{"depth 12", 12, 96, 8},
                 {"depth 0", 0, 96, 8},
                 {"depth 24", 24, 96, 8},
                 {"rows shorter than the pixels", 16, 95, 8},
                 {"odd row bytes at 16 bits", 16, 97, 8},
                 {"a block above 4 GiB", 16, 96, 0x2AAAAAAB}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Block b = original;
        auto model = barrel();
        const lensImageSize_s size{16, c.height};
        EXPECT_TRUE(throwsTelmora([&] { model->apply(b.data(), c.rowBytes, &size, c.bits); }));
        EXPECT_EQ(b.bytes, original.bytes);
        EXPECT_EQ(model->imageSize(), (lensImageSize_s{0, 0}));
        EXPECT_EQ(model->bitsPerSample(), 0u);
    }
}

TEST(LensApply, IdentityModelsKeepTheBlockByteForByte) {
    const struct {
        uint32_t w, h, bits;
        size_t pad;
    } blocks[] = {{64, 48, 8, 0}, {64, 48, 16, 0}, {30, 22, 16, 6}, {65, 47, 8, 3}, {3, 3, 16, 0}, {2, 2, 8, 0},
                  {700, 500, 16, 2}};  // above 1 MiB: copied in chunks
    for (const IdentityCase& model : identityModels())
        for (const auto& s : blocks) {
            if (model.evenOnly && (s.w % 2 || s.h % 2)) continue;
            SCOPED_TRACE(std::string(model.name) + " " + std::to_string(s.w) + "x" + std::to_string(s.h) + "@" +
                         std::to_string(s.bits));
            Block b(s.w, s.h, s.bits, s.pad);
            const Block source = lenstest::sinusoids(s.w, s.h, s.bits);
            for (uint32_t y = 0; y < s.h; ++y)
                for (uint32_t x = 0; x < s.w; ++x)
                    for (int c = 0; c < 3; ++c) b.set(x, y, c, source.get(x, y, c));
            const Block original = b;
            auto m = model.make(s.w, s.h);
            b.apply(*m);
            EXPECT_EQ(b.bytes, original.bytes);
            EXPECT_EQ(m->imageSize(), (lensImageSize_s{s.w, s.h}));
            EXPECT_EQ(m->rowBytes(), original.rowBytes);
        }
}

TEST(LensApply, BlocksWithoutFourPartsStayUnchanged) {
    // One pixel high or wide: the split row or column is 0.
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{40, 1}, {1, 40}, {1, 1}, {0, 0}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        Block b = lenstest::sinusoids(w, h, 16);
        const Block original = b;
        b.apply(*barrel());
        EXPECT_EQ(b.bytes, original.bytes);
    }
}

TEST(LensApply, OddSizesResampleTheLastRowAndColumn) {
    // A strong barrel: every pixel but the centre moves, the last column and row included.
    Block b = lenstest::sinusoids(33, 25, 16);
    const Block original = b;
    auto model = std::make_shared<CGenericLensCorrectionFilter>(lensImageSize_s{33, 25}, lensImageSize_s{33, 25}, 2,
                                                                std::vector<double>{0, 1}, std::vector<double>{0.8, 0.8});
    b.apply(*model);
    int changedLastColumn = 0, changedLastRow = 0;
    for (uint32_t y = 0; y < 25; ++y) changedLastColumn += b.get(32, y, 0) != original.get(32, y, 0);
    for (uint32_t x = 0; x < 33; ++x) changedLastRow += b.get(x, 24, 0) != original.get(x, 24, 0);
    EXPECT_GT(changedLastColumn, 20);
    EXPECT_GT(changedLastRow, 28);
}

TEST(LensApply, KernelOvershootIsClampedAtBothEnds) {
    // A hard step sampled at a half-pixel shift: Lanczos rings below 0 and above the top.
    for (uint32_t bits : {8u, 16u}) {
        SCOPED_TRACE(bits);
        Block b(40, 8, bits);
        for (uint32_t y = 0; y < 8; ++y)
            for (uint32_t x = 0; x < 40; ++x)
                for (int c = 0; c < 3; ++c) b.set(x, y, c, (x / 2) % 2 ? b.top() : 0);
        // Factor 0.9 around the centre: fractional positions everywhere.
        CGenericLensCorrectionFilter model(lensImageSize_s{40, 8}, lensImageSize_s{40, 8}, 1, {0.0}, {0.9});
        b.apply(model);
        int atZero = 0, atTop = 0;
        for (uint32_t x = 0; x < 40; ++x) {
            atZero += b.get(x, 3, 0) == 0;
            atTop += b.get(x, 3, 0) == b.top();
        }
        EXPECT_GT(atZero, 0);
        EXPECT_GT(atTop, 0);
    }
}

TEST(LensApply, PositionsThatAreNotNumbersTakeTheDestinationPixel) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        std::shared_ptr<CImageFilter> model;
        bool unchanged;  // every position is not a number
    } cases[] = {
        {"warp NaN kr1",
         std::make_shared<CAdobeLensCorrectionFilter>(lensImageSize_s{40, 30}, lensImageSize_s{40, 30},
                                                      std::array<double, 8>{1, nan, 0, 0, 0, 0, 0.5, 0.5}),
         true},
        {"canon NaN g1", std::make_shared<CCanonLensCorrectionFilter>(40, 20, std::array<double, 7>{1, nan, 0, 0, 0, 0, 0}),
         false},  // the centre pixel has s = 0, where the NaN term is NaN as well
        {"generic NaN factors",
         std::make_shared<CGenericLensCorrectionFilter>(lensImageSize_s{40, 30}, lensImageSize_s{40, 30}, 2,
                                                        std::vector<double>{0, 1}, std::vector<double>{nan, nan}),
         true},
        {"warp huge kr0",
         std::make_shared<CAdobeLensCorrectionFilter>(lensImageSize_s{40, 30}, lensImageSize_s{40, 30},
                                                      std::array<double, 8>{1e300, 1e300, 0, 0, 0, 0, 0.5, 0.5}),
         false},
        {"canon very negative factor",
         std::make_shared<CCanonLensCorrectionFilter>(40, 20, std::array<double, 7>{-1e18, 0, 0, 0, 0, 0, 0}), false},
        {"canon infinite factor", std::make_shared<CCanonLensCorrectionFilter>(40, 20, std::array<double, 7>{-inf, 0, 0, 0, 0, 0, 0}),
         false},
        {"panasonic g0 = -1", std::make_shared<CPanasonicLensCorrectionFilter>(40, 20, -1, 0, 0, 0), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t bits : {8u, 16u}) {
            Block b = lenstest::sinusoids(40, 30, bits);
            const Block original = b;
            b.apply(*c.model);
            if (c.unchanged) {
                EXPECT_EQ(b.bytes, original.bytes);
            }
        }
    }
}

TEST(LensDescribe, KeysInFieldOrderAndDoublesAsText) {
    EXPECT_EQ(lensdescribe::doubleText(0.1), "0x1.999999999999ap-4f\t// 0.1");
    EXPECT_EQ(lensdescribe::doubleText(1.0), "0x1p+0f\t// 1");
    const std::vector<std::string> imageKeys = {"mImageSize.width", "mImageSize.height", "mRowBytes", "mBitsPerSample"};
    auto with = [&](std::vector<std::string> keys) {
        keys.insert(keys.end(), imageKeys.begin(), imageKeys.end());
        return keys;
    };
    const struct {
        const char* name;
        std::shared_ptr<CImageFilter> model;
        std::vector<std::string> keys;
    } cases[] = {
        {"warp", barrel(),
         with({"mFullImageSize.width", "mFullImageSize.height", "mCroppedImageSize.width", "mCroppedImageSize.height",
               "mKr0", "mKr1", "mKr2", "mKr3", "mKt0", "mKt1", "mCxhat", "mCyhat"})},
        {"panasonic", std::make_shared<CPanasonicLensCorrectionFilter>(64, 40, 0.1, 0.2, 0.3, 0.4),
         with({"mWidth", "mDCPix", "mG0", "mG2", "mG4", "mG6"})},
        {"canon", std::make_shared<CCanonLensCorrectionFilter>(64, 40, std::array<double, 7>{1, 0.1, 0, 0, 0, 0, 0}),
         with({"mWidth", "mDCPix", "mG0", "mG1", "mG2", "mG3", "mG4", "mG5", "mG6"})},
        {"generic",
         std::make_shared<CGenericLensCorrectionFilter>(lensImageSize_s{64, 48}, lensImageSize_s{60, 40}, 2,
                                                        std::vector<double>{0, 1}, std::vector<double>{1, 0.1}),
         with({"mFullImageSize.width", "mFullImageSize.height", "mCroppedImageSize.width", "mCroppedImageSize.height",
               "mNumberOfPoints", "mDestinationRadiusTable[0]", "mDestinationRadiusTable[1]", "mCorrectionTable[0]",
               "mCorrectionTable[1]"})},
        {"fuji",
         std::make_shared<CFujiLensCorrectionFilter>(lensImageSize_s{64, 48}, lensImageSize_s{60, 40}, 9, 2,
                                                     std::vector<double>{0, 1}, std::vector<double>{0, -2}),
         with({"mFullImageSize.width", "mFullImageSize.height", "mCroppedImageSize.width", "mCroppedImageSize.height",
               "mDistance", "mNumberOfPairs", "mLensDistortionLengthRatio[0]", "mLensDistortionLengthRatio[1]",
               "mLensDistortionFactor[0]", "mLensDistortionFactor[1]"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Block b = lenstest::sinusoids(64, 48, 8);
        b.apply(*c.model);
        bk::Ref<bk::MutableDictionary> d = bk::MutableDictionary::create();
        c.model->describe(d.get());
        std::vector<std::string> keys;
        for (const void* k : d->keys()) keys.push_back(static_cast<const bk::String*>(k)->utf8());
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(d->getNumber("mImageSize.width")->int64Value(), 64);
        EXPECT_EQ(d->getNumber("mRowBytes")->int64Value(), 64 * 3);
        EXPECT_EQ(d->getNumber("mBitsPerSample")->int64Value(), 8);
    }
    bk::Ref<bk::MutableDictionary> d = bk::MutableDictionary::create();
    CPanasonicLensCorrectionFilter(64, 40, 0.1, 0, 0, 0).describe(d.get());
    EXPECT_EQ(d->getString("mG0")->utf8(), "0x1.999999999999ap-4f\t// 0.1");
    EXPECT_EQ(d->getNumber("mImageSize.width")->int64Value(), 0);
}
