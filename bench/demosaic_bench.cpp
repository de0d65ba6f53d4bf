// Demosaic of a 6000 x 4000 Bayer mosaic through the chain's filter: the version 8 road (despeckleV8,
// then deBayerV8) and, beside it, despeckle and deBayerRN, rendered whole into half floats; the version 8
// X-Trans road (deXtransSharpHF) over a 6000 x 4000 X-Trans mosaic; the defringe filter at width 4 over
// a 6000 x 4000 half-float RGBA image.
//
// The worker pool takes every processor of the machine; for the one-thread figure run the benchmark
// pinned to one processor (taskset -c 0). For whole-process comparisons on the DNGs of
// telmora_make_bench_dng, `bench_demosaic_bench --render-dng IN.dng` reads a DNG through the plug-in's
// parser and decoder and renders its active area through the version 8 road (Bayer or X-Trans, by the
// file's CFA pattern; every camera takes the bench's own record).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "color/BuiltInColorSpaces.h"
#include "core/CObject.h"
#include "core/CTelmoraException.h"
#include "core/CStream.h"
#include "filters/RAWDefringeFilter.h"
#include "filters/RAWDemosaicFilter.h"
#include "parsing/CAdobeDNGImageParser.h"
#include "platform/fluxel/FLContext.h"
#include "platform/mw/MW.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "testing/CameraRecord.h"
#include "testing/Samples.h"
#include "testing/scene/SyntheticScene.h"

namespace {

constexpr uint32_t kWidth = 6000, kHeight = 4000;
constexpr double kBlacks[4] = {512, 520, 508, 515};
constexpr double kRange = 16383;

// The test scene, made once at a small size and tiled over the mosaic (RGGB or the first X-Trans layout,
// 14-bit levels, noise); the tile is a whole number of X-Trans periods.
std::shared_ptr<std::vector<uint16_t>> mosaicSamples(uint32_t xtransCode = 0) {
    auto make = [](uint32_t code) {
        constexpr uint32_t tw = 498, th = 402;
        telmora::testing::MosaicSpec spec;
        std::copy(std::begin(kBlacks), std::end(kBlacks), spec.blacks.begin());
        spec.whiteRange = kRange;
        spec.noise = 0.004;
        spec.xtransCode = code;
        const std::vector<uint16_t> tile = telmora::testing::mosaicOf(telmora::testing::demosaicTestScene(tw, th), spec);
        auto out = std::make_shared<std::vector<uint16_t>>(size_t(kWidth) * kHeight);
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x) (*out)[size_t(y) * kWidth + x] = tile[size_t(y % th) * tw + x % tw];
        return out;
    };
    static std::shared_ptr<std::vector<uint16_t>> bayer = make(0), xtrans = make(telmora::testing::kXTransFirstCode);
    return xtransCode ? xtrans : bayer;
}

struct Road {
    double version, despeckle;
    uint32_t pattern = 0x94949494u;
};

FLImageRef demosaic(std::shared_ptr<std::vector<uint16_t>> samples, uint32_t w, uint32_t h, const double blacks[4],
                    double range, const FLRect& crop, const double factors[3], const Road& road) {
    FLImageRef mosaic = FLImage::overBytes(samples->data(), samples->size() * 2, size_t(w) * 2, w, h,
                                                      kFLFormatR16, nullptr, samples);
    bk::Ref<FLFilter> f = RAWDemosaicFilter::filterClass().create();
    f->setValue(mosaic.get(), kFLInputImageKey);
    f->setValue(bk::Number::create(double(road.pattern)).get(), "inputPattern");
    f->setValue(FLVector::create({blacks[0], blacks[1], blacks[2], blacks[3]}).get(), "inputBlacks");
    f->setValue(bk::Number::create(range).get(), "inputRange");
    f->setValue(bk::Number::create(road.version).get(), "inputVersion");
    f->setValue(bk::Number::create(road.despeckle).get(), "inputDespeckle");
    f->setValue(FLVector::create({0.002, 0.01}).get(), "inputNoiseModel");
    f->setValue(bk::Number::create(1.0).get(), "inputRepresentativeNoise");
    f->setValue(FLVector::create({factors[0], factors[1], factors[2]}).get(), "inputFactors");
    f->setValue(FLVector::fromRect(crop).get(), "inputCropRect");
    return f->outputImage();
}

bool render(const FLImage* image, uint32_t w, uint32_t h, std::vector<uint16_t>& pixels, FLRenderStats* stats) {
    auto options = bk::Dictionary::create({{kFLContextWorkingColorSpace, linearSRGBColorSpace()}});
    pixels.resize(size_t(w) * h * 4);
    return FLContext::contextWithOptions(options.get())
        ->render(image, pixels.data(), size_t(w) * 8, FLRect::make(0, 0, w, h), kFLFormatRGBAh, nullptr, stats);
}

void renderWhole(benchmark::State& state, const FLImage* out) {
    if (!out) {
        state.SkipWithError("no output image");
        return;
    }
    std::vector<uint16_t> pixels;
    FLRenderStats stats;
    for (auto _ : state) {
        if (!render(out, kWidth, kHeight, pixels, &stats)) state.SkipWithError("render failed");
        benchmark::DoNotOptimize(pixels.data());
    }
    state.counters["MP/s"] =
        benchmark::Counter(double(kWidth) * kHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_intermediates_MB"] = double(stats.peakBufferBytes) / 1e6;
}

void renderDemosaic(benchmark::State& state, const Road& road) {
    mw::AutoreleasePool pool;
    const double factors[3] = {2.0, 1.0, 1.5};
    FLImageRef out = demosaic(mosaicSamples(road.pattern == 0x94949494u ? 0 : road.pattern), kWidth, kHeight, kBlacks,
                              kRange, FLRect::make(0, 0, kWidth, kHeight), factors, road);
    renderWhole(state, out.get());
}

void BM_DespeckleV8AndDeBayerV8(benchmark::State& state) { renderDemosaic(state, {8, 0.3}); }
BENCHMARK(BM_DespeckleV8AndDeBayerV8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_DespeckleAndDeBayerRN(benchmark::State& state) { renderDemosaic(state, {6, 0.3}); }
BENCHMARK(BM_DespeckleAndDeBayerRN)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_DeXtransSharpHF(benchmark::State& state) { renderDemosaic(state, {8, 0.3, telmora::testing::kXTransFirstCode}); }
BENCHMARK(BM_DeXtransSharpHF)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The defringe filter at width 4 over the demosaiced X-Trans mosaic, rendered once into half floats
// first so that only the defringe passes are timed.
void BM_DefringeWidth4(benchmark::State& state) {
    mw::AutoreleasePool pool;
    const double factors[3] = {2.0, 1.0, 1.5};
    FLImageRef rgb = demosaic(mosaicSamples(telmora::testing::kXTransFirstCode), kWidth, kHeight, kBlacks, kRange,
                              FLRect::make(0, 0, kWidth, kHeight), factors, {8, 0.3, telmora::testing::kXTransFirstCode});
    static std::vector<uint16_t> half;
    if (!rgb || !render(rgb.get(), kWidth, kHeight, half, nullptr)) {
        state.SkipWithError("no input image");
        return;
    }
    FLImageRef input = FLImage::overBytes(half.data(), half.size() * 2, size_t(kWidth) * 8, kWidth, kHeight,
                                          kFLFormatRGBAh, nullptr, nullptr);
    bk::Ref<FLFilter> f = RAWDefringeFilter::filterClass().create();
    f->setValue(input.get(), kFLInputImageKey);
    f->setValue(bk::Number::create(4.0).get(), "inputWidth");
    renderWhole(state, f->outputImage().get());
}
BENCHMARK(BM_DefringeWidth4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

int renderDng(const char* path) {
    CScopedAutoreleasePool pool;
    bk::AutoreleasePool bkPool;
    mw::AutoreleasePool mwPool;
    bk::Ref<bk::Dictionary> generic = telmora::testing::cameraRecord({"8"});
    setCameraPluginLookup([&](const std::string& key) -> CCameraPlugin* {
        bk::Ref<bk::String> k = bk::String::create(key);
        return CCameraPlugin::create(k.get(), generic.get());
    });
    std::vector<uint8_t> file = telmora::testing::fileBytes(path);
    try {
        CStreamRef stream = CStream::createForMemory(file.data(), safeuint32(uint64_t(file.size())));
        CAdobeDNGImageParser* parser = createDNGParser(stream, false, nullptr, nullptr);
        parser->parse();
        CRawImage* raw = createRawImageForParser(parser, CMethodRef());
        if (!raw) throw std::runtime_error("no raw image");
        std::shared_ptr<CSensorData> sensor = raw->unpaddedSensorData();
        const uint32_t w = sensor->width(), h = sensor->height();
        auto samples = std::make_shared<std::vector<uint16_t>>(size_t(w) * h);
        for (uint32_t y = 0; y < h; ++y) std::memcpy(samples->data() + size_t(y) * w, sensor->row(y), size_t(w) * 2);
        const std::vector<double> b = raw->blackLevels();
        const double blacks[4] = {b.at(0), b.at(1), b.at(2), b.at(3)};
        const geomRect_t a = raw->activeRect();
        const std::vector<double> n = raw->asShotNeutral();
        const double factors[3] = {n.at(1) / n.at(0), 1.0, n.at(1) / n.at(2)};
        FLImageRef out = demosaic(samples, w, h, blacks, raw->whiteLevel() - *std::max_element(b.begin(), b.end()),
                                  FLRect::make(a.origin.x, a.origin.y, a.size.width, a.size.height), factors,
                                  {8, 0.3, raw->cfaPattern()});
        std::vector<uint16_t> pixels;
        if (!out || !render(out.get(), uint32_t(a.size.width), uint32_t(a.size.height), pixels, nullptr))
            throw std::runtime_error("render failed");
    } catch (CTelmoraException* e) {
        delete e;
        std::fprintf(stderr, "%s: cannot be read\n", path);
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", path, e.what());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--render-dng") == 0) return renderDng(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
