// The version 8 noise-reduction graph: which kernels it applies (by a trace of the applications), its
// effect on noise and edges with the generic tuning, and renders in pieces.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "filters/RAWKernels.h"
#include "filters/RAWReduceNoise.h"
#include "filters/noise/V8GenericTuning.h"
#include "filters/noise/V8NoiseReduction.h"
#include "filters/tests/FilterTestSupport.h"
#include "filters/tests/NoiseEffectUtil.h"
#include "filters/tests/V8KernelTestUtil.h"
#include "testing/V8NoiseFixture.h"

namespace {

using filtertest::RGBA;

const std::array<float, 3>& kLum = telmora::testing::kP3LumFactors;

bk::Ref<bk::Array> nums(std::initializer_list<double> v) {
    std::vector<bk::Ref<bk::Object>> o;
    for (double x : v) o.push_back(bk::Number::create(x));
    return bk::Array::create(o);
}

// A dictionary over the generic tuning's with some arrays replaced (one ISO speed, 800).
bk::Ref<bk::Dictionary> isoDictionary(const std::vector<std::pair<std::string, double>>& values) {
    bk::Ref<bk::MutableDictionary> d = bk::MutableDictionary::create();
    auto list = bk::Array::create({bk::Number::create(static_cast<int32_t>(800)).get()});
    d->setValue("ISOList", list.get());
    for (const auto& [k, v] : values) {
        auto a = nums({v});
        d->setValue(k, a.get());
    }
    return d;
}

V8NoiseInputs_s fixtureInputs(const FLImageRef& image) { return telmora::testing::v8FixtureInputs(image); }

FLImageRef greyImage(size_t w, size_t h, double v = 0.18) {
    return filtertest::floatImage(w, h, [v](size_t, size_t) { return RGBA{v, v, v, 1}; });
}

std::vector<std::string> names(const V8Trace& trace) {
    std::vector<std::string> n;
    for (const V8Step_s& s : trace) n.push_back(s.kernel);
    return n;
}

size_t countOf(const V8Trace& trace, const std::string& name) {
    const std::vector<std::string> n = names(trace);
    return static_cast<size_t>(std::count(n.begin(), n.end(), name));
}

class V8NoiseReductionTest : public filtertest::FilterTest {};

// The chroma stage's kernels for a dictionary and moire radius.
V8Trace chromaTrace(V8NoiseInputs_s in, FLImageRef& out) {
    V8Trace trace;
    RAWV8NoiseReduction nr(in, &trace);
    std::string problem;
    EXPECT_TRUE(nr.checkDictionary(problem)) << problem;
    const FLImage* image = flAs<FLImage>(in.image);
    out = nr.outputCNR(image, image->extent(), image->extent());
    EXPECT_TRUE(out);
    return trace;
}

TEST_F(V8NoiseReductionTest, ChromaStageKernelsByScalesAndMoire) {
    FLImageRef image = greyImage(16, 16);
    struct Case {
        const char* what;
        double bF, bH, cnr, moireAmount, radius, rn;
        bool despeckle;
        std::vector<std::string> kernels;
        std::vector<float> lastNumbers;  // of the pass checked, when given
        int passChecked;
    };
    const std::vector<Case> cases = {
        {"CNR 0, no moire", 0.01, 0.01, 0, 0, 3, 0.5, false, {"multiplyByNeutralFactors"}, {}, -1},
        {"N 1, R 0", 0.01, 0, 0.5, 0.5, 0, 0.5, false, {"powerBlurLFS"}, {}, -1},
        {"N 1, R 1.5", 0.01, 0, 0.5, 0.5, 1.5, 0.5, false, {"highFrequencyIntoAlpha", "powerBlurLFSHF"}, {}, -1},
        {"N 1, R 2.5",
         0.01,
         0,
         0.5,
         0.5,
         2.5,
         0.5,
         false,
         {"extractHRGBHF", "powerBlurLHF", "powerBlurLHFi", "expandHRGB"},
         {0.75f},
         2},
        {"N 1, R 2.5, despeckle",
         0.01,
         0,
         0.5,
         0.5,
         2.5,
         0.5,
         true,
         {"extractHRGBHF", "powerBlurLHF", "powerBlurDespeckleLHFi", "expandHRGB"},
         {},
         -1},
        {"R 10, N 2",
         0.01,
         0.01,
         0.5,
         0.5,
         10,
         2.0,
         false,
         {"extractHRGBHF", "powerBlurLHF", "powerBlurLHF", "powerBlurEarlyOutLHF", "powerBlurEarlyOut2LHFi", "expandHRGB"},
         {5.0f, 0.15f, 3 * 0.142857f, 0},
         4},
        {"R 10, N 2, low noise",
         0.01,
         0.01,
         0.5,
         0.5,
         10,
         1.0,
         false,
         {"extractHRGBHF", "powerBlurLHF", "powerBlurLHF", "powerBlurEarlyOutLHF", "powerBlurEarlyOutLHFi", "expandHRGB"},
         {3 * 0.142857f},
         4},
        {"N 4 without moire", 0.01, 0.01, 0.5, 0, 3, 0.5, false,
         {"extractHRGB", "powerBlurL", "powerBlurL", "powerBlurEarlyOutL", "powerBlurEarlyOutL", "expandHRGB"}, {0}, 1},
    };
    for (const Case& c : cases) {
        V8NoiseInputs_s in = fixtureInputs(image);
        in.isoDictionary = isoDictionary({{"FCNRb", c.bF}, {"HCNRb", c.bH}, {"QCNRb", c.bH}, {"ECNRb", c.bH}});
        in.cnrAmount = static_cast<float>(c.cnr);
        in.moireAmount = static_cast<float>(c.moireAmount);
        in.moireRadius = static_cast<float>(c.radius);
        in.representativeNoise = static_cast<float>(c.rn);
        if (!c.despeckle) in.despeckleParameters = nullptr;
        FLImageRef out;
        const V8Trace trace = chromaTrace(in, out);
        EXPECT_EQ(names(trace), c.kernels) << c.what;
        if (c.passChecked >= 0 && static_cast<size_t>(c.passChecked) < trace.size()) {
            const std::vector<float>& n = trace[static_cast<size_t>(c.passChecked)].numbers;
            ASSERT_GE(n.size(), c.lastNumbers.size()) << c.what;
            for (size_t i = 0; i < c.lastNumbers.size(); ++i)
                EXPECT_NEAR(n[n.size() - c.lastNumbers.size() + i], c.lastNumbers[i], 1e-6) << c.what;
        }
        if (out) {
            EXPECT_FALSE(out->extent().isEmpty()) << c.what;
        }
    }
}

TEST_F(V8NoiseReductionTest, GreenAlignment) {
    struct Case {
        double x, y;
        uint32_t pattern;
        bool aligned;
    };
    const Case cases[] = {{1, 0, 0x94949494u, true},  {1, 0, 0x61616161u, false}, {0, 0, 0x94949494u, false},
                          {0, 0, 0x61616161u, true},  {0, 0, 0x49494949u, true},  {1, 1, 0x16161616u, false},
                          {-3, 0, 0x94949494u, true}, {2.7, 0, 0x94949494u, false}};
    for (const Case& c : cases) {
        FLImageRef image = greyImage(4, 4)->transformed(dravik::Affine::translation(c.x, c.y));
        EXPECT_EQ(RAWV8NoiseReduction::isBayerGreenAlignedforImage(image.get(), static_cast<int32_t>(c.pattern)), c.aligned)
            << c.x << ", " << c.y << " pattern " << std::hex << c.pattern;
    }
    EXPECT_FALSE(RAWV8NoiseReduction::isBayerGreenAlignedforImage(nullptr, 0x94949494));
    EXPECT_TRUE(RAWV8NoiseReduction::isBayerGreenAlignedforImage(nullptr, 0x61616161));
}

TEST_F(V8NoiseReductionTest, AnIsolatedRedSpeckleBecomesItsNeighboursMean) {
    v8test::Plane p = v8test::randomPlane(24, 24, 1, 0.2, 0.2);
    for (auto& px : p.px) px[3] = 1;
    p.px[static_cast<size_t>(12 * 24 + 12)] = {0.6, 0.2, 0.2, 1};
    FLImageRef image = p.image();
    const V8Tuning_s t = v8GenericTuning();
    const auto s = v8SpeckleVectors(t.despeckleParameters.get(), 0);
    auto v1 = v8test::vec({1, 1, 1, 1}), v2 = v8test::vec({1e-4, 1e-4, 0, 0});
    auto a = v8test::vec({s[0][0], s[0][1], s[0][2], s[0][3]}), b = v8test::vec({s[1][0], s[1][1], s[1][2], s[1][3]}),
         c = v8test::vec({s[2][0], s[2][1], s[2][2], s[2][3]}), d = v8test::vec({s[3][0], s[3][1], s[3][2], s[3][3]});
    FLImageRef out = V8CNRKernels::kernelWithName("powerBlurDespeckleL")
                         ->applyWithExtent(FLRect::make(8, 8, 8, 8),
                                           [](int, const FLRect& r, const bk::Object*) { return r.insetBy(-6, -6); },
                                           {image.get(), v1.get(), v2.get(), a.get(), b.get(), c.get(), d.get()}, nullptr,
                                           nullptr);
    const auto px = filtertest::renderArea(out.get(), FLRect::make(12, 12, 1, 1));
    ASSERT_EQ(px.size(), 1u);
    filtertest::expectNearHalf(px[0], {0.2, 0.2, 0.2, 1}, "speckle");
    // Without the suppressors the speckle stays (nothing is close enough to be averaged).
    auto off = v8test::vec({0, 0, 0, 0});
    out = V8CNRKernels::kernelWithName("powerBlurDespeckleL")
              ->applyWithExtent(FLRect::make(8, 8, 8, 8), nullptr,
                                {image.get(), v1.get(), v2.get(), off.get(), off.get(), off.get(), off.get()}, nullptr, nullptr);
    filtertest::expectNearHalf(filtertest::renderArea(out.get(), FLRect::make(12, 12, 1, 1))[0], {0.6, 0.2, 0.2, 1},
                               "suppressors off");
}

// The luminance graph for given level b coefficients (via the Y models) and noise.
V8Trace fullTrace(V8NoiseInputs_s in, FLImageRef& out) {
    V8Trace trace;
    RAWV8NoiseReduction nr(in, &trace);
    out = nr.V8OutputImage();
    return trace;
}

TEST_F(V8NoiseReductionTest, LuminancePathsAndPassGating) {
    FLImageRef image = greyImage(16, 16);
    struct Case {
        const char* what;
        double bF, rn;
        std::vector<std::string> present, absent;
        size_t sharpen, antiBloom;
    };
    const std::vector<Case> cases = {
        {"path B", 0, 0.5, {"gaborToSYAndG", "annealG", "expandPlusDThruG2"}, {"gaborToYAndVF", "expandPlusDThruG3"}, 0, 0},
        {"path A, rn 1.5", 0.01, 1.5, {"gaborToYAndVF", "expandPlusDThruG3", "annealGAndC"}, {"gaborToSYAndG"}, 4, 0},
        {"path A, rn 2", 0.01, 2.0, {"gaborToYAndVF"}, {}, 8, 0},
        {"path A, rn 3", 0.01, 3.0, {"gaborToYAndVF"}, {}, 8, 3},
    };
    for (const Case& c : cases) {
        V8NoiseInputs_s in = fixtureInputs(image);
        in.isoDictionary = isoDictionary({{"FYMb", c.bF}, {"HYMb", 0.01}, {"QYMb", 0.01}, {"EYMb", 0.01}});
        in.representativeNoise = static_cast<float>(c.rn);
        FLImageRef out;
        const V8Trace trace = fullTrace(in, out);
        ASSERT_TRUE(out) << c.what;
        const std::vector<std::string> n = names(trace);
        for (const std::string& k : c.present) EXPECT_NE(std::find(n.begin(), n.end(), k), n.end()) << c.what << " " << k;
        for (const std::string& k : c.absent) EXPECT_EQ(std::find(n.begin(), n.end(), k), n.end()) << c.what << " " << k;
        EXPECT_EQ(countOf(trace, "smoothDSharpen"), c.sharpen) << c.what;
        EXPECT_EQ(countOf(trace, "smoothDSharpenAntiBloom"), c.antiBloom) << c.what;
        EXPECT_EQ(out->extent(), image->extent()) << c.what;
    }
    // Coarse levels whose b is at most 0.00001 take the overdrive path.
    V8NoiseInputs_s in = fixtureInputs(image);
    in.isoDictionary = isoDictionary({{"FYMb", 0}, {"HYMb", 0.00001}, {"QYMb", 0}, {"EYMb", 0.01}});
    FLImageRef out;
    const V8Trace trace = fullTrace(in, out);
    EXPECT_EQ(countOf(trace, "expandPlusDWithOverdrive"), 2u);
    EXPECT_EQ(countOf(trace, "expandPlusDThruG"), 1u);
    EXPECT_EQ(countOf(trace, "reduce"), 4u);
    EXPECT_EQ(countOf(trace, "expandAndMakeD"), 4u);
}

TEST_F(V8NoiseReductionTest, FineGrainDetailAndDebugView) {
    FLImageRef image = greyImage(16, 16);
    struct Case {
        double d;
        size_t fgn, add;
    };
    for (const Case& c : {Case{0, 0, 0}, Case{0.0005, 1, 0}, Case{0.5, 1, 1}}) {
        V8NoiseInputs_s in = fixtureInputs(image);
        in.detailAmount = static_cast<float>(c.d);
        FLImageRef out;
        const V8Trace trace = fullTrace(in, out);
        EXPECT_EQ(countOf(trace, "FGN"), c.fgn) << c.d;
        EXPECT_EQ(countOf(trace, "addFGN"), c.add) << c.d;
    }
    // The debug view is the chroma stage's image, not cropped to the input: on the full-size road it
    // reaches past the input, on the half-size road it is the high-frequency view.
    for (double moire : {0.0, 0.5}) {
        V8NoiseInputs_s in = fixtureInputs(image);
        in.showHF = true;
        in.moireAmount = static_cast<float>(moire);
        if (moire == 0) in.isoDictionary = isoDictionary({{"FCNRb", 0.01}});
        FLImageRef view;
        const V8Trace trace = fullTrace(in, view);
        ASSERT_TRUE(view) << moire;
        EXPECT_EQ(countOf(trace, "extractY"), 0u) << moire;
        RAWV8NoiseReduction nr(in);
        std::string problem;
        ASSERT_TRUE(nr.checkDictionary(problem));
        const FLRect E = image->extent();
        FLImageRef chroma = nr.outputCNR(image->imageByClampingToExtent().get(), E, FLRect::make(0, 0, 8, 8));
        EXPECT_EQ(view->extent(), chroma->extent()) << moire;
        if (moire == 0) {
            EXPECT_TRUE(view->extent().isInfinite());
        }
    }
}

TEST_F(V8NoiseReductionTest, UnusableDictionariesPassTheImageThroughWithOneLine) {
    FLImageRef image = greyImage(8, 8);
    auto text = bk::String::create("x");
    std::vector<bk::Ref<bk::Dictionary>> dictionaries = {
        nullptr, isoDictionary({}), bk::Dictionary::create({{"ISOList", text.get()}})};
    bk::Ref<bk::MutableDictionary> shortOne = isoDictionary({})->mutableCopy();
    auto list = nums({100, 200});
    shortOne->setValue("ISOList", list.get());
    auto one = nums({1});
    shortOne->setValue("FCNRa", one.get());
    dictionaries.push_back(shortOne);
    bk::Ref<bk::MutableDictionary> empty = bk::MutableDictionary::create();
    auto none = nums({});
    empty->setValue("ISOList", none.get());
    dictionaries.push_back(empty);
    for (size_t i = 0; i < dictionaries.size(); ++i) {
        logged.clear();
        V8NoiseInputs_s in = fixtureInputs(image);
        in.isoDictionary = dictionaries[i];
        if (i == 1) in.lumFactors.reset();  // a usable dictionary without luminance factors
        RAWV8NoiseReduction nr(in);
        EXPECT_EQ(nr.V8OutputImage().get(), image.get()) << i;
        EXPECT_EQ(logged.size(), 1u) << i;
    }
}

// ---------------------------------------------------------------------------------------------------
// Effect with the generic tuning at ISO 800.

using Stats = filtertest::NoiseStats;

Stats noiseStats(const std::vector<RGBA>& px) { return filtertest::noiseStats(px, kLum); }

// A w x h image of value(x) with the model's noise at ISO 800, per channel.
FLImageRef noisy(size_t w, size_t h, double (*value)(size_t x), uint32_t seed) {
    return filtertest::modelNoiseImage(w, h, value, seed);
}

std::vector<RGBA> inner(const FLImage* image, size_t w, size_t h, size_t border) {
    return filtertest::innerArea(image, w, h, border);
}

TEST_F(V8NoiseReductionTest, NoiseFallsOnAFlatField) {
    FLImageRef field = noisy(512, 512, [](size_t) { return 0.18; }, 5);
    const Stats before = noiseStats(inner(field.get(), 512, 512, 16));
    struct Case {
        float lnr, cnr;
        double lumaFactor, chromaFactor;
    };
    for (const Case& c : {Case{0.5f, 0.5f, 2, 4}, Case{1.0f, 0.5f, 3, 4}}) {
        V8NoiseInputs_s in = fixtureInputs(field);
        // The sharpening amount puts detail back by design, noise included: the factors are taken without
        // it, at the representative noise of the fixture's ISO 800.
        in.sharpenAmount = 0;
        in.representativeNoise = 1.5f;
        in.lnrAmount = c.lnr;
        in.cnrAmount = c.cnr;
        FLImageRef out = RAWV8NoiseReduction(in).V8OutputImage();
        const Stats after = noiseStats(inner(out.get(), 512, 512, 16));
        EXPECT_GE(before.luma / after.luma, c.lumaFactor) << "L " << c.lnr << ": " << before.luma << " -> " << after.luma;
        EXPECT_GE(before.rg / after.rg, c.chromaFactor) << "L " << c.lnr << ": " << before.rg << " -> " << after.rg;
        EXPECT_GE(before.bg / after.bg, c.chromaFactor) << "L " << c.lnr << ": " << before.bg << " -> " << after.bg;
    }
}

double stepWidth(const std::vector<RGBA>& px, size_t w, size_t h) { return filtertest::stepWidth(px, w, h, kLum); }

TEST_F(V8NoiseReductionTest, AStepEdgeStaysSharp) {
    auto step = [](size_t x) { return x < 64 ? 0.05 : 0.5; };
    FLImageRef image = noisy(128, 128, step, 9);
    const std::vector<RGBA> before = inner(image.get(), 128, 128, 16);
    V8NoiseInputs_s in = fixtureInputs(image);
    FLImageRef out = RAWV8NoiseReduction(in).V8OutputImage();
    const std::vector<RGBA> after = inner(out.get(), 128, 128, 16);
    const double w0 = stepWidth(before, 96, 96), w1 = stepWidth(after, 96, 96);
    EXPECT_LE(w1, w0 + 0.5) << w0 << " -> " << w1;
}

TEST_F(V8NoiseReductionTest, NoiseFreeFlatImagesAreUnchanged) {
    for (double v : {0.0, 0.001, 0.18, 0.5, 0.97, 1.0}) {
        const RGBA colours[] = {{v, v, v, 1}, {v, 0.3 * v, 0.1, 1}, {0.05, v, 1 - v, 1}};
        for (const RGBA& colour : colours) {
            FLImageRef image = filtertest::floatImage(48, 48, [&](size_t, size_t) { return colour; });
            V8NoiseInputs_s in = fixtureInputs(image);
            if (v == 0.5) in.neutralFactors = {0.5f, 1, 2};  // scaled into the chroma stage and back
            FLImageRef out = RAWV8NoiseReduction(in).V8OutputImage();
            const std::vector<RGBA> px = filtertest::renderArea(out.get(), FLRect::make(0, 0, 48, 48));
            for (size_t i = 0; i < px.size(); i += 7) {
                const double tol = 3e-3 * std::max({colour.r, colour.g, colour.b}) + 1e-4;
                ASSERT_NEAR(px[i].r, colour.r, tol) << v << " pixel " << i;
                ASSERT_NEAR(px[i].g, colour.g, tol) << v << " pixel " << i;
                ASSERT_NEAR(px[i].b, colour.b, tol) << v << " pixel " << i;
            }
        }
    }
}

TEST_F(V8NoiseReductionTest, ExtremeInputsGiveFiniteResults) {
    std::mt19937 random(3);
    const double values[] = {-1.0, -0.01, 0.0, 1e-8, 1.0, 1e4};
    FLImageRef image = filtertest::floatImage(40, 40, [&](size_t, size_t) {
        auto pick = [&]() { return values[random() % std::size(values)]; };
        return RGBA{pick(), pick(), pick(), 1};
    });
    for (float d : {0.0f, 2.0f}) {
        V8NoiseInputs_s in = fixtureInputs(image);
        in.detailAmount = d;
        in.baselineExposure = -3;
        FLImageRef out = RAWV8NoiseReduction(in).V8OutputImage();
        for (const RGBA& p : filtertest::renderArea(out.get(), FLRect::make(0, 0, 40, 40))) {
            ASSERT_TRUE(std::isfinite(p.r) && std::isfinite(p.g) && std::isfinite(p.b) && std::isfinite(p.a));
        }
    }
}

TEST_F(V8NoiseReductionTest, RendersInPiecesEqualTheWholeRender) {
    const size_t w = 600, h = 530;
    FLImageRef image = noisy(w, h, [](size_t x) { return x < 300 ? 0.1 : 0.4 + 0.0005 * static_cast<double>(x); }, 13);
    V8NoiseInputs_s in = fixtureInputs(image);
    in.detailAmount = 0.5f;
    in.representativeNoise = 3;
    FLImageRef out = RAWV8NoiseReduction(in).V8OutputImage();
    const std::vector<RGBA> whole = filtertest::renderArea(out.get(), FLRect::make(0, 0, w, h));
    auto compare = [&](const FLRect& r) {
        const std::vector<RGBA> part = filtertest::renderArea(out.get(), r);
        for (size_t y = 0; y < r.height; ++y)
            for (size_t x = 0; x < r.width; ++x) {
                const RGBA& a = part[y * static_cast<size_t>(r.width) + x];
                const RGBA& b = whole[(y + static_cast<size_t>(r.y)) * w + x + static_cast<size_t>(r.x)];
                ASSERT_TRUE(a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a)
                    << "at " << x + r.x << ", " << y + r.y << " of piece " << r.x << ", " << r.y;
            }
    };
    for (const FLRect& r : {FLRect::make(0, 0, 300, 265), FLRect::make(300, 0, 300, 265), FLRect::make(0, 265, 300, 265),
                            FLRect::make(300, 265, 300, 265)})
        compare(r);
    for (size_t y = 0; y < h; y += 512)
        for (size_t x = 0; x < w; x += 512)
            compare(FLRect::make(x, y, std::min<size_t>(512, w - x), std::min<size_t>(512, h - y)));
}

}  // namespace

namespace {

// The noise-reduction filter hands its inputs to the version 8 graph.
TEST_F(V8NoiseReductionTest, TheFilterRunsTheGraphWithItsInputs) {
    const size_t n = 64;
    FLImageRef image = noisy(n, n, [](size_t) { return 0.18; }, 17);
    const V8Tuning_s t = v8GenericTuning();
    bk::Ref<RAWReduceNoise> f = make<RAWReduceNoise>();
    f->setValue(image.get(), kFLInputImageKey);
    f->setValue(bk::Number::create(int32_t(8)).get(), "inputVersion");
    f->setValue(t.isoDictionary.get(), "inputISODictionary");
    f->setValue(t.trimParameters.get(), "inputTrimParameters");
    f->setValue(t.despeckleParameters.get(), "inputDespeckleParameters");
    f->setValue(t.lowCurvatureThreshold.get(), "inputLowCurvatureThreshold");
    f->setValue(bk::Number::create(int32_t(800)).get(), "inputISO");
    f->setValue(bk::Number::create(1.0).get(), "inputLNRAmount");
    f->setValue(FLVector::create({kLum[0], kLum[1], kLum[2]}).get(), "inputLumFactors");
    FLImageRef out = f->outputImage();
    ASSERT_TRUE(out);
    EXPECT_NE(out.get(), image.get());
    EXPECT_EQ(out->extent(), image->extent());
    const Stats before = noiseStats(inner(image.get(), n, n, 8)), after = noiseStats(inner(out.get(), n, n, 8));
    EXPECT_GT(before.luma / after.luma, 2.0);
    EXPECT_TRUE(logged.empty());
    // An unusable dictionary: one line, the image itself.
    f->setValue(bk::Dictionary::create({}).get(), "inputISODictionary");
    EXPECT_EQ(f->outputImage().get(), image.get());
    EXPECT_EQ(logged.size(), 1u);
}

}  // namespace
