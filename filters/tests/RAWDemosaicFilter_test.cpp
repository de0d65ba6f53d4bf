// The demosaic filter: its derived values and kernel choice as tables, and its kernels over small mosaics
// made in memory (flat fields, noise, hot and cold photosites, tiles, tiny images, crops outside).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "filters/tests/DemosaicTestUtil.h"

using namespace demosaic_test;
using telmora::testing::bayerPatternCode;
using telmora::testing::bayerSite;
using telmora::testing::flatScene;
using telmora::testing::kBayerLayouts;
using telmora::testing::MosaicSpec;
using telmora::testing::mosaicOf;
using telmora::testing::siteChannel;

namespace {

constexpr double kRange = 16383;
const std::vector<double> kBlacks{512, 530, 497, 505};


class DemosaicTest : public ::testing::Test {
protected:
    void SetUp() override {
        mw::setLogSink([this](const std::string& line) { logged.push_back(line); });
    }
    void TearDown() override { mw::setLogSink(nullptr); }
    bool loggedText(const std::string& text) const {
        for (const std::string& l : logged)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    mw::AutoreleasePool pool;
    std::vector<std::string> logged;
};

FLImageRef blankMosaic(uint32_t w, uint32_t h) { return mosaicImage(std::vector<uint16_t>(size_t(w) * h, 0), w, h); }

const FLImage* nodeNamed(const FLImage* image, const std::string& name) {
    std::deque<const FLImage*> queue{image};
    while (!queue.empty()) {
        const FLImage* i = queue.front();
        queue.pop_front();
        if (i->name() == name) return i;
        for (const FLImageRef& in : i->inputs()) queue.push_back(in.get());
    }
    return nullptr;
}

std::vector<double> values(const FLVector* v) {
    std::vector<double> out;
    for (size_t i = 0; v && i < v->count(); ++i) out.push_back(v->component(i));
    return out;
}

DemosaicInputs inputsFor(BayerLayout layout) {
    DemosaicInputs in;
    in.pattern = bayerPatternCode(layout);
    in.blacks = kBlacks;
    in.range = kRange;
    return in;
}

MosaicSpec specFor(BayerLayout layout, double noise = 0) {
    MosaicSpec s;
    s.layout = layout;
    std::copy(kBlacks.begin(), kBlacks.end(), s.blacks.begin());
    s.whiteRange = kRange;
    s.noise = noise;
    return s;
}

// The Bayer kernels and the inputs that reach them.
struct KernelRoad {
    const char* name;
    DemosaicInputs inputs;
    const char* force = nullptr;
    double tolerance;  // of a flat field: output storage precision
};

std::vector<KernelRoad> kernelRoads(BayerLayout layout) {
    std::vector<KernelRoad> roads;
    auto add = [&](const char* name, auto change, const char* force, double tolerance) {
        DemosaicInputs in = inputsFor(layout);
        change(in);
        roads.push_back({name, in, force, tolerance});
    };
    add("deBayerDraft", [](DemosaicInputs& in) { in.draft = 1; }, nullptr, 0.5 / 255 + 1e-6);
    add("deBayerRN", [](DemosaicInputs&) {}, nullptr, 1e-3);
    add("deBayerRN8", [](DemosaicInputs& in) { in.scale = 0.5; }, nullptr, 0.5 / 255 + 1e-6);
    add("deBayerV8", [](DemosaicInputs& in) { in.version = 8, in.factors = {2.1, 1, 1.6}; }, nullptr, 2e-3);
    add("deBayerV9", [](DemosaicInputs& in) { in.factors = {2.1, 1, 1.6}; }, "9", 1e-3);
    return roads;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Derived values

TEST_F(DemosaicTest, KernelChoice) {
    struct Case {
        const char* what;
        std::optional<double> version, despeckle, draft, scale;
        const char* force;
        std::vector<std::string> kernels;  // outermost first
    };
    const Case cases[] = {
        {"V6", 6, {}, {}, {}, nullptr, {"deBayerRN"}},
        {"V6 at scale 0.5", 6, {}, {}, 0.5, nullptr, {"deBayerRN8"}},
        {"V6 at scale 0.6", 6, {}, {}, 0.6, nullptr, {"deBayerRN"}},
        {"V6 with despeckle", 6, 0.5, {}, {}, nullptr, {"deBayerRN", "despeckle"}},
        {"V6 with despeckle 0.01", 6, 0.01, {}, {}, nullptr, {"deBayerRN"}},
        {"no version", {}, {}, {}, {}, nullptr, {"deBayerRN"}},
        {"V8 at despeckle 0", 8, 0.0, {}, {}, nullptr, {"deBayerV8", "despeckleV8"}},
        {"V8 without despeckle", 8, {}, {}, 0.5, nullptr, {"deBayerV8", "despeckleV8"}},
        {"V11 reads as 8", 11, {}, {}, {}, nullptr, {"deBayerV8", "despeckleV8"}},
        {"draft", 6, 0.5, 1, {}, nullptr, {"deBayerDraft"}},
        {"V8 draft", 8, {}, 1, {}, nullptr, {"deBayerDraft", "despeckleV8"}},
        {"forced 9", 6, {}, {}, {}, "9", {"deBayerV9"}},
        {"forced 9 with despeckle", 8, 0.3, {}, {}, "9", {"deBayerV9", "despeckle"}},
        {"forced 5", 8, {}, {}, {}, "5", {"deBayerRN"}},
        {"forced 8", 6, {}, {}, {}, "8", {"deBayerV8", "despeckleV8"}},
        {"forced text is ignored", 6, {}, {}, {}, "nine", {"deBayerRN"}},
    };
    FLImageRef mosaic = blankMosaic(16, 12);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedForceVersion force(c.force);
        DemosaicInputs in;
        in.version = c.version, in.despeckle = c.despeckle, in.draft = c.draft, in.scale = c.scale;
        EXPECT_EQ(kernelNodes(demosaicFilter(mosaic.get(), in)->outputImage().get()), c.kernels);
    }
}

TEST_F(DemosaicTest, BayerPhasesByHeightParity) {
    struct Case {
        uint32_t code;
        double even[2], odd[2];
    };
    const Case cases[] = {{0x16161616, {1, 0}, {1, 1}},
                          {0x61616161, {1, 1}, {1, 0}},
                          {0x94949494, {0, 1}, {0, 0}},
                          {0x49494949, {0, 0}, {0, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        DemosaicInputs in;
        in.pattern = c.code;
        EXPECT_EQ(values(demosaicFilter(blankMosaic(8, 300).get(), in)->phaseForBayer().get()),
                  (std::vector<double>{c.even[0], c.even[1]}));
        EXPECT_EQ(values(demosaicFilter(blankMosaic(8, 301).get(), in)->phaseForBayer().get()),
                  (std::vector<double>{c.odd[0], c.odd[1]}));
    }
}

TEST_F(DemosaicTest, UnknownBayerCodeIsReportedAndRunsWithPhaseZero) {
    DemosaicInputs in;
    in.pattern = 0x58525852;
    auto f = demosaicFilter(blankMosaic(8, 6).get(), in);
    ::testing::internal::CaptureStdout();
    const std::vector<double> phase = values(f->phaseForBayer().get());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "unsupported bayer pattern 1481791570 0x58525852\n");
    EXPECT_EQ(phase, (std::vector<double>{0, 0}));
    ::testing::internal::CaptureStdout();
    FLImageRef out = f->outputImage();
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(out);
    EXPECT_EQ(renderRGBA(out.get(), FLRect::make(0, 0, 8, 6)).size(), 8u * 6 * 4);
}

TEST_F(DemosaicTest, NoMosaicGivesNoImage) {
    EXPECT_FALSE(demosaicFilter(nullptr, DemosaicInputs{})->outputImage());
}

TEST_F(DemosaicTest, CropTurnsToBottomLeftAndSetsTheExtent) {
    DemosaicInputs in;
    in.crop = {10, 20, 100, 50};
    auto f = demosaicFilter(blankMosaic(200, 300).get(), in);
    EXPECT_EQ(values(f->crop().get()), (std::vector<double>{10, 230, 100, 50}));
    EXPECT_EQ(f->outputImage()->extent(), FLRect::make(0, 0, 100, 50));
    in.crop.clear();
    f = demosaicFilter(blankMosaic(200, 300).get(), in);
    EXPECT_EQ(values(f->crop().get()), (std::vector<double>{0, 0, 200, 300}));
    EXPECT_EQ(f->outputImage()->extent(), FLRect::make(0, 0, 200, 300));
}

TEST_F(DemosaicTest, DespeckleV8AmountAndPrevention) {
    auto p = [](double x) { return 20.88619696 * x * x * x - 4.99394315 * x * x - 11.55992994 * x + 5.66767614; };
    struct Case {
        double despeckle, amount, prevention;
    };
    const Case cases[] = {{0, 0, 0}, {0.2, 0.5, 0}, {0.5, 1.25, 0}, {0.8, std::max(1.25, p(0.8)), 1}, {1, p(1), 1},
                          {NAN, p(1), 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.despeckle);
        DemosaicInputs in;
        in.despeckle = c.despeckle;
        auto f = demosaicFilter(blankMosaic(4, 4).get(), in);
        EXPECT_NEAR(f->despeckleV8Amount(), c.amount, 1e-12);
        EXPECT_EQ(f->despeckleV8Prevention(), c.prevention);
    }
    EXPECT_NEAR(p(0.8), 3.91734, 1e-5);
}

TEST_F(DemosaicTest, UnusableRangeIsLoggedAndReadsAsTheUnitRange) {
    struct Case {
        std::optional<double> range;
        double expected;
        bool logs;
    };
    const Case cases[] = {{16383, 65535.0 / 16383, false}, {65535, 1, false}, {{}, 1, true}, {0, 1, true},
                          {-100, 1, true},              {INFINITY, 1, true}, {NAN, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range ? *c.range : -1);
        logged.clear();
        DemosaicInputs in;
        in.range = c.range;
        EXPECT_EQ(demosaicFilter(blankMosaic(4, 4).get(), in)->range(), c.expected);
        EXPECT_EQ(loggedText("inputRange"), c.logs);
    }
    // With no range a white sample stays finite: black 0, white 65535 -> 1.
    DemosaicInputs in;
    in.range.reset();
    const std::vector<float> px =
        renderRGBA(demosaicFilter(mosaicImage(std::vector<uint16_t>(36, 65535), 6, 6).get(), in)->outputImage().get(),
                   FLRect::make(0, 0, 6, 6));
    for (float v : px) EXPECT_EQ(v, 1.0f);
}

TEST_F(DemosaicTest, BlacksNoiseModelAndExposureFactor) {
    DemosaicInputs in;
    in.blacks = {-5, NAN, 65535, 655};
    in.noise = 2.5;
    auto f = demosaicFilter(blankMosaic(4, 4).get(), in);
    EXPECT_EQ(values(f->blacks().get()), (std::vector<double>{0, 0, 1, 655.0 / 65535}));
    EXPECT_EQ(values(f->noiseModel().get()), (std::vector<double>{2.5, 0, 2.5 / 100 * 1.0954451150103321}));
    in.noiseModel = {0.001, 0.02};
    EXPECT_EQ(values(demosaicFilter(blankMosaic(4, 4).get(), in)->noiseModel().get()), (std::vector<double>{2.5, 0.001, 0.02}));
    EXPECT_EQ(values(demosaicFilter(blankMosaic(4, 4).get(), DemosaicInputs{})->noiseModel().get()),
              (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(f->exposureFactor(), 2.0);
    f->setValue(bk::Number::create(1.5).get(), "inputBaselineExposure");
    EXPECT_EQ(f->exposureFactor(), std::exp2(1.5) + 1);
}

TEST_F(DemosaicTest, PublishedRegionRuleFoldsAtTheEdges) {
    auto f = demosaicFilter(blankMosaic(4, 4).get(), DemosaicInputs{});
    auto info = [](double w, double h, double dx, double dy) {
        return bk::Array::create({bk::Number::create(w).get(), bk::Number::create(h).get(), bk::Number::create(dx).get(),
                                  bk::Number::create(dy).get()});
    };
    struct Case {
        FLRect dest;
        double dx, dy;
        FLRect expected;
    };
    const Case cases[] = {
        {FLRect::make(0, 0, 10, 10), 5, 6, FLRect::make(4, 5, 12, 12)},       // inside: moved, grown by 1
        {FLRect::make(0, 0, 10, 10), 0, 0, FLRect::make(0, 0, 11, 11)},       // at the origin: kept inside
        {FLRect::make(90, 70, 10, 10), 0, 0, FLRect::make(89, 69, 11, 11)},   // at the far edges
        {FLRect::make(-20, -20, 5, 5), 0, 0, FLRect::make(0, 0, 2, 2)},       // wholly before: the two folded lines
        {FLRect::make(120, 10, 5, 5), 0, 0, FLRect::make(98, 9, 2, 7)},       // wholly after
        {FLRect::make(-3, 0, 150, 5), 0, 0, FLRect::make(0, 0, 100, 6)},      // wider than the image
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dest.x);
        EXPECT_EQ(f->regionOf(0, c.dest, info(100, 80, c.dx, c.dy).get()), c.expected);
    }
    EXPECT_TRUE(f->respondsToROIMethod("regionOf:destRect:userInfo:"));
}

// ---------------------------------------------------------------------------------------------------
// Kernels

TEST_F(DemosaicTest, FlatFieldStaysFlatInEveryLayoutAndHeightParity) {
    const float colour[3] = {0.42f, 0.3f, 0.17f};
    for (const uint32_t height : {20u, 21u})
        for (const BayerLayout layout : kBayerLayouts) {
            const FLImageRef mosaic =
                mosaicImage(mosaicOf(flatScene(22, height, colour[0], colour[1], colour[2]), specFor(layout)), 22, height);
            for (const KernelRoad& road : kernelRoads(layout)) {
                SCOPED_TRACE(std::string(road.name) + " " + telmora::testing::bayerLayoutName(layout) + " " +
                             std::to_string(height));
                ScopedForceVersion force(road.force);
                const std::vector<float> px =
                    renderRGBA(demosaicFilter(mosaic.get(), road.inputs)->outputImage().get(), FLRect::make(0, 0, 22, height));
                ASSERT_FALSE(px.empty());
                for (size_t i = 0; i < px.size(); i += 4) {
                    for (int c = 0; c < 3; ++c) ASSERT_NEAR(px[i + c], colour[c], road.tolerance) << i / 4;
                    ASSERT_EQ(px[i + 3], 1.0f);
                }
            }
        }
}

TEST_F(DemosaicTest, KnownNoiseLowersTheVarianceOfAFlatField) {
    constexpr uint32_t kSize = 48;
    const FLImageRef mosaic =
        mosaicImage(mosaicOf(flatScene(kSize, kSize, 0.25f, 0.25f, 0.25f), specFor(BayerLayout::RGGB, 0.01)), kSize, kSize);
    auto greenVariance = [&](const DemosaicInputs& in) {
        const RgbImage out = renderRgb(demosaicFilter(mosaic.get(), in)->outputImage().get(), kSize, kSize);
        double sum = 0, sum2 = 0, n = 0;
        for (uint32_t y = 4; y + 4 < kSize; ++y)
            for (uint32_t x = 4; x + 4 < kSize; ++x) {
                const double g = out.at(x, y)[1];
                sum += g, sum2 += g * g, n += 1;
            }
        return sum2 / n - (sum / n) * (sum / n);
    };
    DemosaicInputs rn = inputsFor(BayerLayout::RGGB);
    const double rnBlind = greenVariance(rn);
    rn.noise = 2.0;
    const double rnTold = greenVariance(rn);
    EXPECT_LT(rnTold, 0.8 * rnBlind);
    DemosaicInputs v8 = inputsFor(BayerLayout::RGGB);
    v8.version = 8;
    v8.noiseModel = {0, 0};
    const double v8Blind = greenVariance(v8);
    v8.noiseModel = {0.01, 0.01};
    const double v8Told = greenVariance(v8);
    EXPECT_LT(v8Told, 0.8 * v8Blind);
}

namespace {

// A gentle ramp with one hot and one cold photosite at a site of the given colour.
struct SpeckledMosaic {
    std::vector<uint16_t> samples;
    uint32_t hotX, hotY, coldX, coldY;
};

SpeckledMosaic speckled(int channel, uint32_t w, uint32_t h) {
    telmora::testing::RgbImage scene(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) scene.at(x, y)[c] = 0.3f + 0.0005f * x + 0.0003f * y + 0.05f * c;
    SpeckledMosaic m{mosaicOf(scene, specFor(BayerLayout::RGGB)), 0, 0, 0, 0};
    auto place = [&](uint32_t x0, uint32_t y0, uint16_t value, uint32_t& px, uint32_t& py) {
        for (uint32_t y = y0; y < y0 + 2; ++y)
            for (uint32_t x = x0; x < x0 + 2; ++x)
                if (siteChannel(bayerSite(BayerLayout::RGGB, x, y)) == channel) {
                    m.samples[size_t(y) * w + x] = value;
                    px = x, py = y;
                    return;
                }
    };
    place(8, 8, 16000, m.hotX, m.hotY);
    place(16, 12, 0, m.coldX, m.coldY);
    return m;
}

// The despeckle pass of the filter's graph as 16-bit values, rows top-down.
std::vector<double> despeckled(const FLImage* output, const char* kernel, uint32_t w, uint32_t h) {
    const FLImage* node = nodeNamed(output, kernel);
    if (!node) return {};
    const std::vector<float> px = renderRGBA(node, FLRect::make(0, 0, w, h));
    std::vector<double> out;
    for (size_t i = 0; i < px.size(); i += 4) out.push_back(px[i] * 65535.0);
    return out;
}

}  // namespace

TEST_F(DemosaicTest, BothDespecklePassesRemoveHotAndColdPhotositesOfEachColour) {
    constexpr uint32_t kW = 28, kH = 22;
    struct Road {
        const char* kernel;
        double version, despeckle;
    };
    for (const Road road : {Road{"despeckle", 6, 1.0}, Road{"despeckleV8", 8, 0.3}})
        for (int channel = 0; channel < 3; ++channel) {
            SCOPED_TRACE(std::string(road.kernel) + " channel " + std::to_string(channel));
            const SpeckledMosaic m = speckled(channel, kW, kH);
            DemosaicInputs in = inputsFor(BayerLayout::RGGB);
            in.version = road.version, in.despeckle = road.despeckle;
            const std::vector<double> out =
                despeckled(demosaicFilter(mosaicImage(m.samples, kW, kH).get(), in)->outputImage().get(), road.kernel, kW, kH);
            ASSERT_EQ(out.size(), size_t(kW) * kH);
            // Each ends near its same-colour neighbours: within the widened range the pass allows, which
            // is small beside the 5000 and more by which the speck stood out.
            for (const auto& [x, y] : {std::pair{m.hotX, m.hotY}, std::pair{m.coldX, m.coldY}}) {
                const double expected = 0.5 * (m.samples[size_t(y) * kW + x - 2] + m.samples[size_t(y) * kW + x + 2]);
                EXPECT_NEAR(out[size_t(y) * kW + x], expected, 250) << x << "," << y;
            }
            // Away from them nothing changes beyond half-float rounding.
            EXPECT_NEAR(out[size_t(3) * kW + 20], m.samples[size_t(3) * kW + 20], 4);
        }
}

TEST_F(DemosaicTest, DespeckleV8KeepsA2x2SpotUnlessThePreventionIsOff) {
    constexpr uint32_t kW = 24, kH = 20;
    std::vector<uint16_t> samples = mosaicOf(flatScene(kW, kH, 0.2f, 0.2f, 0.2f), specFor(BayerLayout::RGGB));
    for (uint32_t y = 10; y < 12; ++y)
        for (uint32_t x = 10; x < 12; ++x) samples[size_t(y) * kW + x] = 12000;
    const FLImageRef mosaic = mosaicImage(samples, kW, kH);
    auto spot = [&](double despeckle) {
        DemosaicInputs in = inputsFor(BayerLayout::RGGB);
        in.version = 8, in.despeckle = despeckle;
        const std::vector<double> out = despeckled(demosaicFilter(mosaic.get(), in)->outputImage().get(), "despeckleV8", kW, kH);
        double lo = 65535;
        for (uint32_t y = 10; y < 12; ++y)
            for (uint32_t x = 10; x < 12; ++x) lo = std::min(lo, out.at(size_t(y) * kW + x));
        return lo;
    };
    EXPECT_NEAR(spot(0.3), 12000, 8);                 // prevention 0: the spot is detail
    EXPECT_LT(spot(0.8), 512 + 0.2 * kRange + 200);  // prevention 1: limited to its surround
}

TEST_F(DemosaicTest, RN8IsRNIn8Bits) {
    constexpr uint32_t kW = 64, kH = 48;
    const FLImageRef mosaic =
        mosaicImage(mosaicOf(telmora::testing::demosaicTestScene(kW, kH), specFor(BayerLayout::GBRG)), kW, kH);
    DemosaicInputs in = inputsFor(BayerLayout::GBRG);
    const std::vector<float> rn = renderRGBA(demosaicFilter(mosaic.get(), in)->outputImage().get(), FLRect::make(0, 0, kW, kH));
    in.scale = 0.5;
    const std::vector<float> rn8 = renderRGBA(demosaicFilter(mosaic.get(), in)->outputImage().get(), FLRect::make(0, 0, kW, kH));
    ASSERT_EQ(rn.size(), rn8.size());
    for (size_t i = 0; i < rn.size(); ++i) ASSERT_LE(std::abs(rn[i] * 255.0 - rn8[i] * 255.0), 1.0) << i;
}


TEST_F(DemosaicTest, FourTilesEqualOnePieceBitForBit) {
    constexpr uint32_t kW = 70, kH = 53;
    const FLImageRef mosaic =
        mosaicImage(mosaicOf(telmora::testing::demosaicTestScene(kW, kH), specFor(BayerLayout::GRBG, 0.003)), kW, kH);
    for (KernelRoad road : kernelRoads(BayerLayout::GRBG)) {
        road.inputs.despeckle = 0.6;
        road.inputs.noiseModel = {0.001, 0.004};
        for (const std::vector<double>& crop : {std::vector<double>{}, std::vector<double>{3, 5, 60, 40}}) {
            SCOPED_TRACE(std::string(road.name) + (crop.empty() ? "" : " cropped"));
            ScopedForceVersion force(road.force);
            road.inputs.crop = crop;
            const FLImageRef out = demosaicFilter(mosaic.get(), road.inputs)->outputImage();
            ASSERT_TRUE(out);
            EXPECT_TRUE(tilesAgree(out.get(), out->extent(), 31, 22));
        }
    }
}

TEST_F(DemosaicTest, TinyImagesAndCropsOutsideGiveDefinedPixels) {
    struct Size {
        uint32_t w, h;
    };
    const Size sizes[] = {{1, 1}, {2, 2}, {3, 2}, {2, 5}, {4, 4}, {5, 5}, {9, 7}};
    for (const Size s : sizes)
        for (KernelRoad road : kernelRoads(BayerLayout::BGGR)) {
            const FLImageRef mosaic =
                mosaicImage(mosaicOf(telmora::testing::demosaicTestScene(s.w, s.h), specFor(BayerLayout::BGGR)), s.w, s.h);
            const double w = s.w, h = s.h;
            const std::vector<double> crops[] = {{}, {-3, -2, w + 1, h + 2}, {w + 5, h + 5, 4, 4}, {1, 1, w + 6, h + 3},
                                                 {-9, 0, 4, h}};
            for (const std::vector<double>& crop : crops) {
                SCOPED_TRACE(std::string(road.name) + " " + std::to_string(s.w) + "x" + std::to_string(s.h) + " crop " +
                             std::to_string(crop.size() ? crop[0] : 0));
                ScopedForceVersion force(road.force);
                road.inputs.despeckle = 0.7;
                road.inputs.crop = crop;
                const FLImageRef out = demosaicFilter(mosaic.get(), road.inputs)->outputImage();
                ASSERT_TRUE(out);
                EXPECT_EQ(undefinedPixel(out.get()), "");
            }
        }
}

TEST_F(DemosaicTest, FilterIsFoundByNameWithoutAttributes) {
    bk::Ref<FLFilter> f = RAWFilter::filterWithName("RAWDemosaicFilter");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->customAttributes()->count(), 0u);
    f->setDefaults();
    EXPECT_FALSE(f->hasValue("inputRange"));
}
