// The filter-chain image: the provider each image needs, the pre and render lists applied to it, and the
// kept V4 record it hands the demosaic provider.

#include <gtest/gtest.h>

#include <thread>

#include "platform/basekit/Collections.h"
#include "rawimage/FilterChainProviders.h"
#include "recon/opencl/NoiseVariables.h"
#include "support/ProcessingLevel.h"
#include "rawimage/tests/RawImageDoubles.h"

using namespace rawimage_test;
using namespace telmora::rawkit;

namespace {

class CNullProvider final : public FLImageProvider {
public:
    bool provideImageData(void*, size_t, size_t, size_t, size_t, size_t, void*) override { return false; }
};

class FilterChainImageTest : public RawImageFixture {
protected:
    void SetUp() override {
        RawImageFixture::SetUp();
        setFilterChainProviderFactory([this](const filterChainProviderRequest_s& r) {
            requests.push_back(r);
            return std::make_shared<CNullProvider>();
        });
    }
    void TearDown() override {
        setFilterChainProviderFactory(nullptr);
        setChainBuilders(nullptr);
        filterCalls().clear();
        RawImageFixture::TearDown();
    }

    CTestDNG* openDouble(const dngSpec_s& s, const char* method) {
        EXPECT_NE(open(s, method), nullptr);
        return CTestDNG::make(lastParser, method);
    }

    std::vector<filterChainProviderRequest_s> requests;
};

TEST_F(FilterChainImageTest, ProviderFollowsLevelDataAndCamera) {
    using P = filterChainProvider_e;
    CRecordingBuilders noStages;  // lists without stages: the image is what the provider step makes
    struct Case {
        const char* name;
        const char* method;
        bool linear, fuji;
        int32_t level;
        P provider;
        FLFormat format;
    } cases[] = {
        {"level 3", "6", false, false, 4, P::BayerImageProvider, kFLFormatL16},
        {"linear data", "6", true, false, 1, P::BayerImageProvider, kFLFormatRGBA16},
        {"older method", "5", false, false, 1, P::BayerReconstructionV4ImageProvider, kFLFormatRGBA16},
        {"Fuji", "6", false, true, 1, P::FujiSuperCCDReconstructionImageProvider, kFLFormatRGBA16},
        {"other cameras", "6", false, false, 2, P::DemosaicTileProvider, kFLFormatRGBA16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        requests.clear();
        records[key] = cameraRecord({"6", "5"});
        dngSpec_s s;
        s.uniqueCameraModel = std::string("Rawkit Camera");
        s.linearRaw = c.linear;
        s.width = 40;
        s.height = 30;
        CTestDNG* raw = openDouble(s, c.method);
        raw->fuji = c.fuji;
        raw->setKalvoLevel(c.level);
        bk::Ref<FLImage> image = raw->createFilterChainImage(true);
        ASSERT_TRUE(image);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].provider, c.provider);
        EXPECT_EQ(requests[0].rawImage, raw);
        EXPECT_TRUE(requests[0].shouldRetainRawImage);
        // The image has the active area's size; reconstructed tiles are matched from linear sRGB.
        EXPECT_EQ(image->extent().width, 40.0);
        EXPECT_EQ(image->extent().height, 30.0);
        const FLImage* source = image.get();
        while (!source->inputs().empty()) source = source->inputs().front().get();
        EXPECT_EQ(source->format(), c.format);
        EXPECT_EQ(source != image.get(), c.provider != P::BayerImageProvider);
    }
}

TEST_F(FilterChainImageTest, WithoutAProviderThereIsNoImage) {
    setFilterChainProviderFactory(nullptr);
    CRawImage* raw = open(camera({"6"}), "6");
    EXPECT_TRUE(throwsTelmora([&] { raw->createFilterChainImage(false); }));
}

TEST_F(FilterChainImageTest, PreAndRenderListsAreAppliedAsTheLevelsSay) {
    CRecordingBuilders builders;
    builders.preList = filterList({true, false});
    builders.renderV7List = filterList({true});
    struct Case {
        int32_t level;
        size_t v7Calls;
        uint32_t mode;
    } cases[] = {{0, 2, 1}, {1, 1, 1}, {3, 1, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        builders.calls.clear();
        filterCalls().clear();
        CRawImage* raw = open(camera({"6"}), "6");
        raw->setKalvoLevel(c.level);
        raw->setSubsampleFactor(2);
        bk::Ref<FLImage> image = raw->createFilterChainImage(false);
        ASSERT_EQ(builders.calls.size(), c.v7Calls);
        for (size_t i = 0; i < c.v7Calls; ++i) {
            EXPECT_EQ(builders.calls[i].argument, int64_t(i));  // the pre list, then the render list
            EXPECT_EQ(builders.calls[i].effective, c.mode);
            EXPECT_EQ(builders.calls[i].requested, uint32_t(c.level));
            EXPECT_TRUE(builders.calls[i].block);
            EXPECT_EQ(text(builders.calls[i].parameters.get(), "inputKalvoMode"), kalvoLevelString(int(c.mode))->utf8());
        }
        // Each filter gets the previous one's output; only the filters that have it get the scale.
        const size_t filters = c.v7Calls == 2 ? 3 : 2;
        ASSERT_EQ(filterCalls().size(), filters);
        for (size_t i = 1; i < filters; ++i) EXPECT_EQ(filterCalls()[i].input, filterCalls()[0].input);
        EXPECT_TRUE(filterCalls()[0].hadScale);
        EXPECT_EQ(filterCalls()[0].scale, 0.5);
        EXPECT_FALSE(filterCalls()[1].hadScale);
        EXPECT_EQ(image.get(), filterCalls()[0].input);
    }
}

TEST(FilterChainApply, EmptyOrNullListsAnswerTheImage) {
    bk::AutoreleasePool pool;
    FLImageRef image = FLImage::withEmptyExtent();
    EXPECT_EQ(tmApplyFiltersWithScaleFactor(image.get(), nullptr, 0.5).get(), image.get());
    bk::Ref<bk::Array> none = bk::Array::create({});
    EXPECT_EQ(tmApplyFiltersWithScaleFactor(image.get(), none.get(), 0.5).get(), image.get());
}

TEST_F(FilterChainImageTest, DemosaicProviderGetsTheKeptRecordWithUnitScales) {
    bk::Ref<bk::String> scale = bk::String::create("1.5");
    bk::Ref<bk::Dictionary> plugin = bk::Dictionary::create({{"xScale", scale.get()}});
    records[key] = cameraRecord({"6"}, "CRawImageAdobeDNG", nullptr, plugin.get());
    dngSpec_s s;
    s.uniqueCameraModel = std::string("Rawkit Camera");
    s.width = 40;
    s.height = 30;
    CRawImage* raw = open(s, "6");
    raw->setKalvoLevel(1);
    std::shared_ptr<const reconstructionDataV4_s> before = raw->reconstructionRecordV4(1, true);
    ASSERT_EQ(before->xScale, 1.5f);
    raw->createFilterChainImage(false);
    ASSERT_EQ(requests.size(), 1u);
    const filterChainProviderRequest_s& r = requests[0];
    EXPECT_EQ(r.reconstructionData.xScale, 1.0f);
    EXPECT_EQ(r.reconstructionData.yScale, 1.0f);
    EXPECT_EQ(r.reconstructionData.factors[1], before->factors[1]);
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 0);
    EXPECT_EQ(r.width, 40);
    EXPECT_EQ(r.height, 30);
    EXPECT_FALSE(r.printWhenCalled);
    // Later users of the kept record see the unit scales; the record handed out before is unchanged.
    EXPECT_EQ(raw->reconstructionRecordV4(1, true)->xScale, 1.0f);
    EXPECT_EQ(before->xScale, 1.5f);
    EXPECT_EQ(raw->reconstructionRecordV4(1, false)->xScale, 1.5f);
}

TEST_F(FilterChainImageTest, KeptRecordIsMadeOncePerLevelAcrossThreads) {
    CRawImage* raw = open(camera({"6"}), "6");
    std::vector<std::shared_ptr<const reconstructionDataV4_s>> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] {
            CScopedAutoreleasePool pool;
            bk::AutoreleasePool bkPool;
            seen[i] = raw->reconstructionRecordV4(1, true);
        });
    for (std::thread& t : threads) t.join();
    for (const auto& r : seen) EXPECT_EQ(r, seen[0]);
    EXPECT_NE(raw->reconstructionRecordV4(1, false), seen[0]);
    EXPECT_NE(raw->reconstructionRecordV4(2, true), seen[0]);
}

TEST(NoiseVariables, CellsOfEachColourByBitmapType) {
    reconstructionDataV4_s r{};
    for (int i = 0; i < 3; ++i) r.factors[i] = float(i + 1);
    for (int cell = 0; cell < 4; ++cell) {
        r.blackLevels[cell] = cell == 1 ? -5.0f : 100.0f + float(cell);
        r.darkNoise[cell] = float(cell + 2);
        r.signalNoiseModels[cell] = {10.0f + float(cell), 20.0f + float(cell), 30.0f + float(cell), 0.5f * float(cell)};
    }
    struct Case {
        int32_t bitmapType;
        int cells[3];  // of red, green, blue
    } cases[] = {{0, {2, 3, 1}}, {1, {1, 3, 2}}, {2, {3, 2, 0}}, {3, {0, 2, 3}}, {9, {0, 2, 3}}, {-1, {0, 2, 3}}};
    for (bool quadratics : {false, true}) {
        r.individualQuadratics = quadratics;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.bitmapType);
            r.bitmapType = c.bitmapType;
            const _noiseVars v = noiseVarsFromReconstructionData(r);
            for (int k = 0; k < 3; ++k) {
                const int cell = c.cells[k];
                const signalNoiseModel_s& m = r.signalNoiseModels[cell];
                EXPECT_EQ(v.factor4[k], r.factors[k]);
                EXPECT_EQ(v.ifactor4[k], 1.0f / r.factors[k]);
                EXPECT_EQ(v.blacklevel4[k], cell == 1 ? 0.0f : r.blackLevels[cell]);
                EXPECT_EQ(v.darknoise24[k], r.darkNoise[cell] * r.darkNoise[cell]);
                EXPECT_EQ(v.coeffA4[k], m.a);
                EXPECT_EQ(v.coeffB4[k], m.b);
                EXPECT_EQ(v.coeffC4[k], quadratics ? m.c : m.PRNU * m.PRNU);
            }
            for (const float* lane : {v.factor4, v.ifactor4, v.blacklevel4, v.darknoise24, v.coeffA4, v.coeffB4, v.coeffC4})
                EXPECT_EQ(lane[3], 0.0f);
        }
    }
}

}  // namespace
