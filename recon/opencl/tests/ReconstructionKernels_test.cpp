#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "recon/opencl/reference/ReconstructionReference.h"
#include "recon/opencl/tests/ReconstructionKernelSupport.h"

namespace {

using namespace opencltest;

constexpr form kForms[] = {form::cpu, form::cpuAutoVectorizer, form::gpu};

// Tile sizes: a padded tile (multiples of 16) and one whose rows end inside a hand-vectorised work-item.
struct tileSize_s {
    int32_t w, h;
};
constexpr tileSize_s kSizes[] = {{96, 64}, {50, 34}};

constexpr int32_t kNoiseFactor = 24576;  // Q14 of 1.5

TEST(ReconstructionKernels, GreenEqualsTheReferenceInEveryForm) {
    SKIP_WITHOUT_OPENCL();
    const reconstructionTables_s t = hostNoiseTables().view();
    for (const tileSize_s s : kSizes)
        for (form f : kForms) {
            SCOPED_TRACE(std::string(formName(f)) + " " + std::to_string(s.w) + "x" + std::to_string(s.h));
            ReconstructionDevice d(f, s.w, s.h);
            ASSERT_TRUE(d.ok);
            const std::vector<uint16_t> mosaic = randomMosaic(s.w, s.h, 7 + uint32_t(s.w));
            _OpenCLSharedBuffer* M = d.upload(mosaic.data(), s.w, s.h, 1, 2);
            ASSERT_NE(M, nullptr);
            struct Case {
                int32_t kernel, method;  // method -1: not passed
                std::vector<uint16_t> reference;
            };
            std::vector<Case> cases = {
                {29, -1, referenceAdaptiveGreen(mosaic.data(), s.w, s.h, t, kNoiseFactor)},
                {31, 0, referenceSimpleGreen(mosaic.data(), s.w, s.h, t, kNoiseFactor, 0)},
                {31, 1, referenceSimpleGreen(mosaic.data(), s.w, s.h, t, kNoiseFactor, 1)},
            };
            if (f == form::cpu) cases.push_back({28, -1, cases[0].reference});
            for (const Case& c : cases) {
                SCOPED_TRACE("kernel " + std::to_string(c.kernel) + " method " + std::to_string(c.method));
                _OpenCLSharedBuffer* G = d.take(s.w, s.h, 1, 2);
                Launch l(c.kernel);
                l.buffer(M).buffer(G).buffer(d.tables[kGreenNoiseTable]).buffer(d.tables[kPerceptualTable]);
                l.shape(0, 0).shape(0, 1).value(kNoiseFactor);
                if (c.method >= 0) l.value(c.method);
                ASSERT_TRUE(l.run(d, 0));
                EXPECT_TRUE(equalWithin(d.read<uint16_t>(G), c.reference, 0));
                d.giveBack(G);
            }
        }
}

TEST(ReconstructionKernels, RedBlueAndOnePassEqualTheReference) {
    SKIP_WITHOUT_OPENCL();
    const reconstructionTables_s t = hostNoiseTables().view();
    const int32_t unit[3] = {kUnitColourWeight, kUnitColourWeight, kUnitColourWeight};
    const int32_t tinted[3] = {5000, 4095, 3100};
    for (const tileSize_s s : kSizes)
        for (form f : kForms) {
            SCOPED_TRACE(std::string(formName(f)) + " " + std::to_string(s.w) + "x" + std::to_string(s.h));
            ReconstructionDevice d(f, s.w, s.h);
            ASSERT_TRUE(d.ok);
            const std::vector<uint16_t> mosaic = randomMosaic(s.w, s.h, 11 + uint32_t(s.h));
            const std::vector<uint16_t> green = referenceAdaptiveGreen(mosaic.data(), s.w, s.h, t, kNoiseFactor);
            _OpenCLSharedBuffer* M = d.upload(mosaic.data(), s.w, s.h, 1, 2);
            _OpenCLSharedBuffer* G = d.upload(green.data(), s.w, s.h, 1, 2);
            ASSERT_TRUE(M && G);
            for (const int32_t* weights : {unit, tinted})
                for (uint8_t half : {uint8_t(0), uint8_t(1)}) {
                    SCOPED_TRACE("weights " + std::to_string(weights[0]) + " half " + std::to_string(half));
                    _OpenCLSharedBuffer* out = d.take(s.w, s.h, 3, 2);
                    Launch rb(32);
                    rb.buffer(M).buffer(G).buffer(out).buffer(d.tables[kGreenNoisePerceptualTable]);
                    rb.buffer(d.tables[kPerceptualTable]).shape(0, 0).shape(0, 1);
                    rb.value(weights[0]).value(weights[1]).value(weights[2]).value(half);
                    ASSERT_TRUE(rb.run(d, 0));
                    const std::vector<uint16_t> reference =
                        referenceRedBlue(mosaic.data(), green.data(), s.w, s.h, weights, half != 0);
                    EXPECT_TRUE(equalWithin(d.read<uint16_t>(out), reference, 0));

                    // The one-pass demosaic with the host's constants is the standard path in one kernel.
                    demosaicArguments_s a = kHostDemosaicArguments;
                    std::memcpy(a.weights, weights, sizeof a.weights);
                    a.outputHalf = half;
                    Launch one(35);
                    one.buffer(M).buffer(out).buffer(d.tables[kGreenNoiseTable]).buffer(d.tables[kPerceptualTable]);
                    one.shape(0, 0).shape(0, 1).value(kNoiseFactor);
                    for (int32_t v : a.a) one.value(v);
                    one.value(a.weights[0]).value(a.weights[1]).value(a.weights[2]).value(a.outputHalf);
                    for (int32_t v : a.c) one.value(v);
                    ASSERT_TRUE(one.run(d, 0));
                    EXPECT_TRUE(equalWithin(d.read<uint16_t>(out), reference, 0));
                    d.giveBack(out);
                }
        }
}

TEST(ReconstructionKernels, OnePassArgumentsChangeTheArithmeticAsTheReferenceDoes) {
    SKIP_WITHOUT_OPENCL();
    const reconstructionTables_s t = hostNoiseTables().view();
    struct Case {
        const char* what;
        demosaicArguments_s a;
    } cases[] = {
        {"horizontal only", {{1, 0, 1, 1, 4096, 0, 1}, {4095, 4095, 4095}, 0, {865, 149, 143, 145}}},
        {"vertical only, no correction", {{0, 1, 0, 1, 4096, 0, 1}, {4095, 4095, 4095}, 0, {865, 149, 143, 145}}},
        {"no noise, no limit, slack", {{1, 1, 1, 0, 6000, 300, 0}, {4095, 4095, 4095}, 0, {500, 0, 0, 0}}},
        {"extreme values", {{1, 1, 1, 1, 2147483647, -5, 1}, {-7, 2147483647, 1}, 1, {2000, -2147483647, -9, 5}}},
    };
    ReconstructionDevice d(form::cpu, 64, 48);
    ASSERT_TRUE(d.ok);
    const std::vector<uint16_t> mosaic = randomMosaic(64, 48, 5);
    _OpenCLSharedBuffer* M = d.upload(mosaic.data(), 64, 48, 1, 2);
    _OpenCLSharedBuffer* out = d.take(64, 48, 3, 2);
    ASSERT_TRUE(M && out);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Launch one(35);
        one.buffer(M).buffer(out).buffer(d.tables[kGreenNoiseTable]).buffer(d.tables[kPerceptualTable]);
        one.shape(0, 0).shape(0, 1).value(kNoiseFactor);
        for (int32_t v : c.a.a) one.value(v);
        one.value(c.a.weights[0]).value(c.a.weights[1]).value(c.a.weights[2]).value(c.a.outputHalf);
        for (int32_t v : c.a.c) one.value(v);
        ASSERT_TRUE(one.run(d, 0));
        EXPECT_TRUE(equalWithin(d.read<uint16_t>(out), referenceDemosaic(mosaic.data(), 64, 48, t, kNoiseFactor, c.a), 0));
    }
}

TEST(ReconstructionKernels, HalfFloatsOfLevels) {
    struct Case {
        uint32_t v;
        uint16_t bits;
    } cases[] = {{0, 0},           {65535, 0x3C00}, {32768, 0x3800}, {1, 0x0100},
                 {4, 0x0400},      {3, 0x0300},     {21845, 0x3555}, {65534, 0x3C00}};
    for (const Case& c : cases) EXPECT_EQ(referenceHalfOfLevel(c.v), c.bits) << c.v;
}

}  // namespace
