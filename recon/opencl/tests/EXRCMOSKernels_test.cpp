#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "recon/opencl/HostTables.h"
#include "recon/opencl/reference/EXRCMOSReference.h"
#include "recon/opencl/tests/EXRCMOSKernelSupport.h"
#include "recon/opencl/tests/OpenCLTestSupport.h"
#include "recon/opencl/tests/ReconstructionKernelSupport.h"

namespace {

using namespace opencltest;

::testing::AssertionResult equalWithin(const std::vector<uint16_t>& device, const std::vector<uint16_t>& reference,
                                       int tolerance) {
    if (device.size() != reference.size()) return ::testing::AssertionFailure() << "sizes differ";
    size_t bad = 0, first = 0;
    for (size_t i = 0; i < device.size(); ++i)
        if (std::abs(int(device[i]) - int(reference[i])) > tolerance && bad++ == 0) first = i;
    if (bad == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << bad << " of " << device.size() << " samples differ, first at " << first
                                         << ": device " << device[first] << ", reference " << reference[first];
}

// Values uniform in lo..hi.
std::vector<uint16_t> uniformPlane(size_t n, uint32_t seed, int lo, int hi) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<uint16_t> p(n);
    for (uint16_t& v : p) v = uint16_t(d(rng));
    return p;
}

// Three random mosaics interleaved.
std::vector<uint16_t> randomRGB(int32_t w, int32_t h, uint32_t seed) {
    std::vector<uint16_t> rgb(size_t(w) * size_t(h) * 3);
    for (int c = 0; c < 3; ++c) {
        const std::vector<uint16_t> m = randomMosaic(w, h, seed + uint32_t(c));
        for (size_t i = 0; i < m.size(); ++i) rgb[i * 3 + size_t(c)] = m[i];
    }
    return rgb;
}

// A smooth colour field with a little noise: a change of phase moves a result by less than one.
std::vector<uint16_t> smoothRGB(int32_t w, int32_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint16_t> rgb(size_t(w) * size_t(h) * 3);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                rgb[(size_t(y) * size_t(w) + size_t(x)) * 3 + size_t(c)] =
                    uint16_t(20000 + 3 * x + 2 * y + 1000 * c + int(rng() % 2));
    return rgb;
}

constexpr exrForm kForms[] = {exrForm::cpu, exrForm::cpuAutoVectorizer, exrForm::gpu};

struct tileSize_s {
    int32_t w, h;
};
// A padded sub-tile, and one whose columns and rows end inside a work-item and inside the colour cell.
constexpr tileSize_s kSizes[] = {{64, 48}, {38, 22}};

TEST(EXRCMOSKernels, EveryRegisteredFunctionExistsAndCPUOnlyFormsAreAbsentOnTheGPUPaths) {
    SKIP_WITHOUT_OPENCL();
    for (exrForm f : kForms) {
        EXRDevice d(f, 32, 32, 16, 16, kernelDirectory());
        ASSERT_TRUE(d.ok) << exrFormName(f);
        for (int32_t id = kFirstEXRCMOSKernel; id < kRawKernelCount; ++id)
            EXPECT_EQ(d.ctx->kernels[id] != nullptr, f != exrForm::gpu || !kRawKernels[id].CPUonly)
                << exrFormName(f) << " " << kRawKernels[id].functionName;
    }
}

struct planes_s {
    std::vector<uint16_t> mosaic, directions, gradient, range, green, rgb;
};

planes_s randomPlanes(int32_t w, int32_t h, uint32_t seed) {
    const size_t n = size_t(w) * size_t(h);
    planes_s p;
    p.mosaic = randomMosaic(w, h, seed);
    p.directions = uniformPlane(n, seed + 1, 0, 4200);  // a few above the largest share
    p.gradient = uniformPlane(n, seed + 2, 0, 65535);
    p.range = uniformPlane(n, seed + 3, 0, 6000);
    p.green = randomMosaic(w, h, seed + 4);
    p.rgb = randomRGB(w, h, seed + 5);
    return p;
}

struct kernelCase_s {
    std::string name;
    int32_t kernel;
    std::vector<const std::vector<uint16_t>*> inputs;
    std::vector<int32_t> inputSamples;
    int32_t outputSamples;
    std::function<void(EXRLaunch&)> values;
    std::function<exrPlane()> reference;
};

std::vector<kernelCase_s> kernelCases(const planes_s& p, int32_t w, int32_t h) {
    const std::array<int32_t, 8> black{100, 200, 300, 400, 500, 600, 700, 800};
    const std::array<int32_t, 8> gain{4096, 8000, -5, 16384, 0, 3000, 65536, 4097};
    const exrHighlightArgs_s hr{40000, 38000, 42000, 65535, {50000, 47000, 52000, 0}, {40000, 37600, 41600, 0}, 51000,
                                40800};
    const exrDirectionArgs_s dir{1.0f, 1434, 512, 256, 6000};
    const exrDirectionArgs_s dirDark{0.0f, 1434, 70000, -300, 4096};
    const exrGreenSmoothingArgs_s sm{3000, 2048, 1000, 3000};
    const exrGreenSmoothingArgs_s smCorner{3000, -4096, -1, 8192};
    auto redBlue = [](int32_t dumb, int32_t greenOnly) { return exrRedBlueArgs_s{3000, 0.33f, 100, dumb, greenOnly}; };
    std::vector<kernelCase_s> c;
    auto bs = [black, gain](EXRLaunch& l) {
        l.value(black).value(gain);
    };
    c.push_back({"black subtract and premultiply", 57, {&p.mosaic}, {1}, 1, bs,
                 [=, &p] { return referenceEXRBlackSubtractAndPremultiply(p.mosaic, w, h, black, gain); }});
    for (int32_t method : {0, 1})
        for (int32_t factor : {0, 40})
            c.push_back({"despeckle method " + std::to_string(method) + " factor " + std::to_string(factor), 58,
                         {&p.mosaic, &p.directions}, {1, 1}, 1,
                         [=](EXRLaunch& l) { l.value(factor).value(method); },
                         [=, &p] { return referenceEXRGreenDespeckle(p.mosaic, p.directions, w, h, factor, method); }});
    c.push_back({"highlight recovery", 59, {&p.mosaic}, {1}, 1,
                 [=](EXRLaunch& l) {
                     l.value(hr.red8).value(hr.green8).value(hr.blue8).value(hr.maxValue).value(hr.maxima)
                         .value(hr.thresholds).value(hr.redBlueMax).value(hr.redBlue8);
                 },
                 [=, &p] { return referenceEXRHighlightRecovery(p.mosaic, w, h, hr); }});
    for (const exrDirectionArgs_s& a : {dir, dirDark})
        c.push_back({"directions noise factor " + std::to_string(a.noiseFactor), 66, {&p.mosaic}, {1}, 1,
                     [=](EXRLaunch& l) {
                         l.value(a.noiseFactor).value(a.noiseScale).value(a.redBlueBlack).value(a.greenBlack)
                             .value(a.redBlueGain);
                     },
                     [=, &p] { return referenceEXRDirections(p.mosaic, w, h, a); }});
    c.push_back({"gradient", 67, {&p.mosaic}, {1}, 1, [](EXRLaunch&) {},
                 [=, &p] { return referenceEXRGradient(p.mosaic, w, h); }});
    for (int32_t copyRaw : {0, 1})
        c.push_back({"green copy raw " + std::to_string(copyRaw), 70, {&p.mosaic, &p.directions, &p.gradient},
                     {1, 1, 1}, 1, [=](EXRLaunch& l) { l.value(copyRaw); },
                     [=, &p] { return referenceEXRGreen(p.mosaic, p.directions, p.gradient, w, h, copyRaw); }});
    c.push_back({"green range", 65, {&p.green}, {1}, 1, [](EXRLaunch&) {},
                 [=, &p] { return referenceEXRGreenRange(p.green, w, h); }});
    c.push_back({"directions of green", 68, {&p.green}, {1}, 1, [](EXRLaunch&) {},
                 [=, &p] { return referenceEXRGreenDirections(p.green, w, h); }});
    c.push_back({"direction processing", 69, {&p.directions}, {1}, 1, [](EXRLaunch&) {},
                 [=, &p] { return referenceEXRDirectionProcessing(p.directions, w, h); }});
    for (const exrGreenSmoothingArgs_s& a : {sm, smCorner})
        c.push_back({"green smoothing corner " + std::to_string(a.cornerThreshold), 71,
                     {&p.green, &p.range, &p.directions}, {1, 1, 1}, 1,
                     [=](EXRLaunch& l) { l.value(a.threshold).value(a.sharpening).value(a.cornerThreshold).value(a.adjuster); },
                     [=, &p] { return referenceEXRGreenSmoothing(p.green, p.range, p.directions, w, h, a); }});
    for (const exrRedBlueArgs_s& a : {redBlue(0, 0), redBlue(1, 0), redBlue(0, 1)})
        c.push_back({"red blue dumb " + std::to_string(a.dumbOnly) + " green only " + std::to_string(a.greenOnly), 61,
                     {&p.mosaic, &p.green, &p.range, &p.directions}, {1, 1, 1, 1}, 3,
                     [=](EXRLaunch& l) {
                         l.value(int32_t(0)).value(int32_t(0)).value(a.gradientThreshold).value(a.chromaShare)
                             .value(int32_t(16384)).value(int32_t(16384)).value(int32_t(16384)).value(a.rangeLimit)
                             .value(a.dumbOnly).value(a.greenOnly);
                     },
                     [=, &p] { return referenceEXRRedBlue(p.mosaic, p.green, p.range, w, h, a); }});
    c.push_back({"defringe", 62, {&p.rgb, &p.directions, &p.range}, {3, 1, 1}, 3, [](EXRLaunch&) {},
                 [=, &p] { return referenceEXRDefringe(p.rgb, p.range, w, h); }});
    for (float sharpness : {0.25f, 1.0f})
        c.push_back({"colour smoothing " + std::to_string(sharpness), 63, {&p.rgb, &p.directions, &p.range},
                     {3, 1, 1}, 3, [=](EXRLaunch& l) { l.value(sharpness); },
                     [=, &p] { return referenceEXRColourSmoothing(p.rgb, p.range, w, h, sharpness); }});
    return c;
}

TEST(EXRCMOSKernels, EachKernelEqualsItsReferenceInEveryForm) {
    SKIP_WITHOUT_OPENCL();
    for (const tileSize_s s : kSizes) {
        const planes_s random = randomPlanes(s.w, s.h, 11 + uint32_t(s.w));
        planes_s extremes[2];
        for (int e = 0; e < 2; ++e) {
            const uint16_t v = e ? 65535 : 0;
            const size_t n = size_t(s.w) * size_t(s.h);
            extremes[e] = {std::vector<uint16_t>(n, v), std::vector<uint16_t>(n, e ? 4096 : 0),
                           std::vector<uint16_t>(n, v), std::vector<uint16_t>(n, v), std::vector<uint16_t>(n, v),
                           std::vector<uint16_t>(n * 3, v)};
        }
        for (const planes_s* planes : std::initializer_list<const planes_s*>{&random, &extremes[0], &extremes[1]})
            for (exrForm f : kForms) {
                SCOPED_TRACE(std::string(exrFormName(f)) + " " + std::to_string(s.w) + "x" + std::to_string(s.h) +
                             (planes == &random ? " random" : " constant"));
                EXRDevice d(f, s.w, s.h, 8, 8, kernelDirectory());
                ASSERT_TRUE(d.ok);
                for (const kernelCase_s& k : kernelCases(*planes, s.w, s.h)) {
                    if (!d.ctx->kernels[k.kernel]) continue;  // CPU-only on the GPU paths
                    SCOPED_TRACE(k.name);
                    std::vector<_OpenCLSharedBuffer*> in;
                    for (size_t i = 0; i < k.inputs.size(); ++i)
                        in.push_back(d.upload(k.inputs[i]->data(), s.w, s.h, k.inputSamples[i]));
                    _OpenCLSharedBuffer* out = d.take(s.w, s.h, k.outputSamples);
                    for (_OpenCLSharedBuffer* b : in) ASSERT_NE(b, nullptr);
                    ASSERT_NE(out, nullptr);
                    EXRLaunch l(k.kernel);
                    for (_OpenCLSharedBuffer* b : in) l.buffers({b});
                    l.buffers({out}).shape0();
                    k.values(l);
                    ASSERT_TRUE(l.run(d));
                    EXPECT_TRUE(equalWithin(d.read(out), k.reference(), 0));
                    for (_OpenCLSharedBuffer* b : in) d.giveBack(b);
                    d.giveBack(out);
                }
            }
    }
}

reconstructionDataV4_s resampleRecord(float sharpness) {
    reconstructionDataV4_s r{};
    r.resampleSharpness = sharpness;
    r.resamplePower = 1.0f;
    r.resampleRadial = 0;
    return r;
}

exrResampleArgs_s plainResample(float hs, float vs, int32_t columnOffset, int32_t rowOffset, int32_t firstColumn,
                                int32_t firstRow) {
    exrResampleArgs_s a{};
    a.R = a.G = a.B = 16384;
    a.horizontalStep = 1.0f / hs;
    a.verticalStep = 1.0f / vs;
    a.columnOffset = columnOffset;
    a.rowOffset = rowOffset;
    a.firstColumn = firstColumn;
    a.firstRow = firstRow;
    a.scaleLimit = 1.0f;
    return a;
}

exrResampleArgs_s lensResample(exrResampleArgs_s a, int32_t points) {
    a.lensCorrection = 1;
    a.centreX = 40.0f;
    a.centreY = 30.0f;
    a.maxDistance = 50.0f;
    a.numberOfPoints = points;
    for (int i = 0; i < 16; ++i) {
        a.lengthRatio[size_t(i)] = 0.1f * float(i);
        a.ratio[size_t(i)] = i < points ? 1.0f + 0.01f * float(i) : 0.0f;
    }
    a.scaleLimit = 1.02f;
    return a;
}

TEST(EXRCMOSKernels, ResampleEqualsItsReferenceAndFillsTheWholeDestinationTile) {
    SKIP_WITHOUT_OPENCL();
    constexpr int32_t w = 64, h = 48, ow = 40, oh = 22;
    std::vector<int16_t> bank(kResampleEntries);
    computeResampleTable(resampleRecord(0.8f), bank.data());
    struct resampleCase_s {
        std::string name;
        exrResampleArgs_s args;
        bool smooth;  // the lens's float radius may round the other way: a smooth field, within 1
    };
    exrResampleArgs_s weights = plainResample(1.0f, 1.0f, 0, 0, 0, 0);
    weights.R = 8192;
    weights.G = 20000;
    weights.B = 0;
    const resampleCase_s cases[] = {
        {"unit scales", plainResample(1.0f, 2.0f, 0, 0, 0, 0), false},
        {"row pairs binned", plainResample(1.0f, 1.0f, 3, 1, 2, 1), false},
        {"fractional scales", plainResample(1.3f, 1.7f, 10, 6, 17, 9), false},
        {"reaching past the tile", plainResample(0.4f, 0.5f, -8, -4, 0, 0), false},
        {"colour weights", weights, false},
        {"lens table of 6 points", lensResample(plainResample(1.1f, 1.8f, 0, 0, 4, 2), 6), true},
        {"lens table of 40 points (16 read)", lensResample(plainResample(1.0f, 2.0f, 0, 0, 0, 0), 40), true},
    };
    const std::vector<uint16_t> random = randomRGB(w, h, 5), smooth = smoothRGB(w, h, 6);
    for (exrForm f : kForms) {
        EXRDevice d(f, w, h, ow, oh, kernelDirectory());
        ASSERT_TRUE(d.ok) << exrFormName(f);
        _OpenCLSharedBuffer* table = d.upload(bank.data(), kResampleEntries, 1, 1);
        ASSERT_NE(table, nullptr);
        for (const resampleCase_s& c : cases) {
            SCOPED_TRACE(std::string(exrFormName(f)) + " " + c.name);
            const std::vector<uint16_t>& source = c.smooth ? smooth : random;
            _OpenCLSharedBuffer* in = d.upload(source.data(), w, h, 3);
            _OpenCLSharedBuffer* out = d.take(ow, oh, 3);
            ASSERT_NE(in, nullptr);
            ASSERT_NE(out, nullptr);
            EXRLaunch l(74);
            l.buffers({in, out, table}).shapes({{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}});
            resampleValues(l, c.args);
            ASSERT_TRUE(l.run(d, 1));
            EXPECT_TRUE(equalWithin(d.read(out), referenceEXRResample(source, w, h, w * 3, bank.data(), ow, oh, c.args),
                                    c.smooth ? 1 : 0));
            d.giveBack(in);
            d.giveBack(out);
        }
    }
}

}  // namespace
