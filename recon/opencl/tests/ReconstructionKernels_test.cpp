/*
 * Runs the OpenCL reconstruction kernels and compares their output with host reference functions,
 * sample by sample. The launching tests build a ReconstructionDevice for a tile size and form,
 * upload a random mosaic, chain the arguments onto a Launch in the kernel's parameter order, run
 * it and check what they read back with equalWithin. Device and reference work from the same host
 * noise tables, which the device uploads when it is constructed. Most comparisons are exact; the
 * high-frequency kernels and the generic power blurs may differ by one. The half-float test needs
 * no device, since it checks a reference function against fixed bit patterns.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "recon/opencl/reference/ReconstructionReference.h"
#include "recon/opencl/tests/OpenCLTestSupport.h"
#include "recon/opencl/tests/ReconstructionKernelSupport.h"

namespace {

using namespace opencltest;

constexpr form kForms[] = {form::cpu, form::cpuAutoVectorizer, form::gpu};

// Tile sizes: a padded tile (multiples of 16) and one whose rows end inside a hand-vectorised work-item.
struct tileSize_s {
    int32_t w, h;
};
// In the second size 50 = 6 * 8 + 2, so the last 8-wide item of kernel 28 covers two real columns.
// Its half-size image is 25 x 17, and 25 = 6 * 4 + 1 does the same to the 4-wide kernels. Keep
// both sides even, because the tests halve them.
constexpr tileSize_s kSizes[] = {{96, 64}, {50, 34}};

constexpr int32_t kNoiseFactor = 24576;  // Q14 of 1.5

// addKernelAt also succeeds for a kernel that the form does not offer, so d.ok alone does not show
// which kernels exist. This test looks at the kernel slots themselves. It launches nothing, so the
// 32 x 32 tile merely sizes the pool.
TEST(ReconstructionKernels, EveryRegisteredFunctionExistsAndCPUOnlyFormsAreAbsentOnTheGPUPaths) {
    SKIP_WITHOUT_OPENCL();
    for (form f : kForms) {
        ReconstructionDevice d(f, 32, 32, kernelDirectory());
        ASSERT_TRUE(d.ok) << formName(f);
        // A kernel must be present exactly when the form is a CPU one or the row is not CPU-only.
        // Kernel 19 on the GPU paths gives false || !1 = false, so its slot must be null; kernel
        // 18 gives true there.
        for (const reconstructionKernel_s& k : kReconstructionKernels)
            EXPECT_EQ(d.ctx->kernels[k.id] != nullptr, f != form::gpu || !k.CPUonly) << formName(f) << " " << k.functionName;
    }
}

TEST(ReconstructionKernels, GreenEqualsTheReferenceInEveryForm) {
    SKIP_WITHOUT_OPENCL();
    // The view holds raw pointers into the function-local static tables, which outlive the test.
    const reconstructionTables_s t = hostNoiseTables().view();
    for (const tileSize_s s : kSizes)
        for (form f : kForms) {
            SCOPED_TRACE(std::string(formName(f)) + " " + std::to_string(s.w) + "x" + std::to_string(s.h));
            ReconstructionDevice d(f, s.w, s.h, kernelDirectory());
            ASSERT_TRUE(d.ok);
            // The seed depends on the width alone (103 for 96, 57 for 50), so the three forms meet
            // the same mosaic at a given size.
            const std::vector<uint16_t> mosaic = randomMosaic(s.w, s.h, 7 + uint32_t(s.w));
            _OpenCLSharedBuffer* M = d.upload(mosaic.data(), s.w, s.h, 1, 2);
            ASSERT_NE(M, nullptr);
            struct Case {
                int32_t kernel, method;  // method -1: not passed
                std::vector<uint16_t> reference;
            };
            // The references are computed once per form and size. Kernel 31 appears twice because
            // its method argument selects between two results.
            std::vector<Case> cases = {
                {29, -1, referenceAdaptiveGreen(mosaic.data(), s.w, s.h, t, kNoiseFactor)},
                {31, 0, referenceSimpleGreen(mosaic.data(), s.w, s.h, t, kNoiseFactor, 0)},
                {31, 1, referenceSimpleGreen(mosaic.data(), s.w, s.h, t, kNoiseFactor, 1)},
            };
            // Kernel 28 must give the same samples as kernel 29, so it shares that reference. The
            // auto-vectorizer form holds kernel 28 too, but it is launched here in the plain CPU
            // form alone.
            if (f == form::cpu) cases.push_back({28, -1, cases[0].reference});
            for (const Case& c : cases) {
                SCOPED_TRACE("kernel " + std::to_string(c.kernel) + " method " + std::to_string(c.method));
                _OpenCLSharedBuffer* G = d.take(s.w, s.h, 1, 2);
                Launch l(c.kernel);
                l.buffer(M).buffer(G).buffer(d.tables[kGreenNoiseTable]).buffer(d.tables[kPerceptualTable]);
                l.shape(0, 0).shape(0, 1).value(kNoiseFactor);
                // Kernels 28 and 29 are launched without this argument; for kernel 31 it has to
                // come last, after the noise factor.
                if (c.method >= 0) l.value(c.method);
                ASSERT_TRUE(l.run(d, 0));
                // read waits for the queue to finish before it copies. If the copy fails it
                // returns an empty vector, which equalWithin reports as a size mismatch.
                EXPECT_TRUE(equalWithin(d.read<uint16_t>(G), c.reference, 0));
                d.giveBack(G);
            }
        }
}

TEST(ReconstructionKernels, RedBlueAndOnePassEqualTheReference) {
    SKIP_WITHOUT_OPENCL();
    const reconstructionTables_s t = hostNoiseTables().view();
    const int32_t unit[3] = {kUnitColourWeight, kUnitColourWeight, kUnitColourWeight};
    // With equal weights, a kernel that mixed up the channels' weights would still match. Three
    // different values make such a mix-up show.
    const int32_t tinted[3] = {5000, 4095, 3100};
    for (const tileSize_s s : kSizes)
        for (form f : kForms) {
            SCOPED_TRACE(std::string(formName(f)) + " " + std::to_string(s.w) + "x" + std::to_string(s.h));
            ReconstructionDevice d(f, s.w, s.h, kernelDirectory());
            ASSERT_TRUE(d.ok);
            const std::vector<uint16_t> mosaic = randomMosaic(s.w, s.h, 11 + uint32_t(s.h));
            // Kernel 32 gets its green plane from the reference, so an error in a green kernel
            // cannot show up here as a red and blue one. Kernel 35 is given the mosaic alone and
            // has to make green itself.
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
                    // value passes as many bytes as its C++ type has, so half must stay a uint8_t:
                    // an int would send four bytes instead of one.
                    rb.value(weights[0]).value(weights[1]).value(weights[2]).value(half);
                    ASSERT_TRUE(rb.run(d, 0));
                    const std::vector<uint16_t> reference =
                        referenceRedBlue(mosaic.data(), green.data(), s.w, s.h, weights, half != 0);
                    EXPECT_TRUE(equalWithin(d.read<uint16_t>(out), reference, 0));

                    // The one-pass demosaic with the host's constants is the standard path in one kernel.
                    demosaicArguments_s a = kHostDemosaicArguments;
                    // weights is a pointer here, so the size has to come from the destination
                    // array; sizeof weights would be the size of a pointer.
                    std::memcpy(a.weights, weights, sizeof a.weights);
                    a.outputHalf = half;
                    Launch one(35);
                    // Kernel 35 writes into the buffer kernel 32 filled. That works because the
                    // read above has already finished the queue and copied the earlier result.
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

// Each row changes the one-pass constants, and device and reference get the same row. The last row
// uses 2147483647, -2147483647 and small negative numbers, so the two must also agree at the ends
// of the 32-bit range.
TEST(ReconstructionKernels, OnePassArgumentsChangeTheArithmeticAsTheReferenceDoes) {
    SKIP_WITHOUT_OPENCL();
    const reconstructionTables_s t = hostNoiseTables().view();
    struct Case {
        const char* what;
        // The initialisers give seven a values, three weights, outputHalf and four c values. The
        // launch passes them in that same order after the noise factor, so a new field needs its
        // place in both.
        demosaicArguments_s a;
    } cases[] = {
        {"horizontal only", {{1, 0, 1, 1, 4096, 0, 1}, {4095, 4095, 4095}, 0, {865, 149, 143, 145}}},
        {"vertical only, no correction", {{0, 1, 0, 1, 4096, 0, 1}, {4095, 4095, 4095}, 0, {865, 149, 143, 145}}},
        {"no noise, no limit, slack", {{1, 1, 1, 0, 6000, 300, 0}, {4095, 4095, 4095}, 0, {500, 0, 0, 0}}},
        {"extreme values", {{1, 1, 1, 1, 2147483647, -5, 1}, {-7, 2147483647, 1}, 1, {2000, -2147483647, -9, 5}}},
    };
    ReconstructionDevice d(form::cpu, 64, 48, kernelDirectory());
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
        // The bits are the half float nearest to the level as a fraction of full scale. Level 1 is
        // about 2^-16, a subnormal of 256 steps of 2^-24, hence 0x0100; level 4 is about 2^-14,
        // the smallest normal, 0x0400. Level 21845 is one third, 0x3555, and 65534 lies closer to
        // 1 than to the next half below it, so it rounds up to 0x3C00.
        uint32_t v;
        uint16_t bits;
    } cases[] = {{0, 0},           {65535, 0x3C00}, {32768, 0x3800}, {1, 0x0100},
                 {4, 0x0400},      {3, 0x0300},     {21845, 0x3555}, {65534, 0x3C00}};
    for (const Case& c : cases) EXPECT_EQ(referenceHalfOfLevel(c.v), c.bits) << c.v;
}

// The generic power-blur forms' model: the record's noise variables.
struct noiseVectors_s {
    noiseVectors_s() : v(noiseVarsFromReconstructionData(referenceNoiseRecord())) {
        // The reference model takes the three colour lanes of each four-float vector; the kernels
        // receive all four lanes through add.
        for (int c = 0; c < 3; ++c) {
            model.ifactor[c] = v.ifactor4[c];
            model.black[c] = v.blacklevel4[c];
            model.dark2[c] = v.darknoise24[c];
            model.a[c] = v.coeffA4[c];
            model.b[c] = v.coeffB4[c];
            model.c[c] = v.coeffC4[c];
        }
    }
    // Appends six vectors of 16 bytes each, in the order the generic blur kernels take them. The
    // size is written out because f is a pointer and value would pass the pointer itself.
    void add(Launch& l) const {
        for (const float* f : {v.ifactor4, v.blacklevel4, v.darknoise24, v.coeffA4, v.coeffB4, v.coeffC4})
            addOtherArg(&l.args, 16, f);
    }
    _noiseVars v;
    powerBlurModel_s model;
};

// These go after the shapes and before any noise vectors. noiseFactor is a float and is passed as
// one, unlike the integer threshold and radii.
void addBlurArguments(Launch& l, const powerBlurArguments_s& a) {
    l.value(a.highFrequencyThreshold).value(a.iradius).value(a.maxradius).value(a.noAntiAliasingFilter);
    l.value(a.noiseFactor);
}

// Walks the moire path stage by stage. Up to the green step each kernel is fed the reference
// result of the stage before, so a mismatch belongs to the kernel under test. Kernels 33 and 36
// instead read the device's own green and RGB buffers, so a failure in kernel 30 can carry on into
// them.
TEST(ReconstructionKernels, MoireStagesEqualTheReferenceInEveryForm) {
    SKIP_WITHOUT_OPENCL();
    const reconstructionTables_s t = hostNoiseTables().view();
    const noiseVectors_s noise;
    const int32_t tinted[3] = {5000, 4095, 3100};
    // The first threshold is passed already squared: 0.02 * 65535 is about 1311, and 1311 * 1311 =
    // 1718721.
    const powerBlurArguments_s blurs[] = {
        {int32_t(1311 * 1311), 2, 6, 1, 2.5f},  // edge threshold 0.02, radius 2 flat to 6 on detail
        {0, 3, 36, 0, 40.0f},                   // a radius past the limit, strong noise factor
    };
    for (const tileSize_s s : kSizes)
        for (form f : kForms) {
            SCOPED_TRACE(std::string(formName(f)) + " " + std::to_string(s.w) + "x" + std::to_string(s.h));
            // The hand-vectorised kernels 19, 21, 23, 25 and 27 are launched in the plain CPU form
            // alone, although the auto-vectorizer form holds them as well.
            const bool cpu = f == form::cpu;
            ReconstructionDevice d(f, s.w, s.h, kernelDirectory());
            ASSERT_TRUE(d.ok);
            const int32_t hw = s.w / 2, hh = s.h / 2;
            const std::vector<uint16_t> mosaic = randomMosaic(s.w, s.h, 3 + uint32_t(s.w));
            _OpenCLSharedBuffer* M = d.upload(mosaic.data(), s.w, s.h, 1, 2);
            ASSERT_NE(M, nullptr);

            const std::vector<uint16_t> H = referenceHalfSizeImage(mosaic.data(), s.w, s.h);
            for (int32_t k : {16, 17}) {
                _OpenCLSharedBuffer* out = d.take(hw, hh, 3, 2);
                ASSERT_TRUE(Launch(k).buffer(M).buffer(out).shape(0, 0).shape(0, 1).shape(1, 2).run(d, 0));
                EXPECT_TRUE(equalWithin(d.read<uint16_t>(out), H, 0)) << "kernel " << k;
                d.giveBack(out);
            }
            const std::vector<uint16_t> HF = referenceHighFrequency(mosaic.data(), s.w, s.h, t.highFrequency);
            for (int32_t k : {18, 19}) {
                if (k == 19 && !cpu) continue;
                _OpenCLSharedBuffer* out = d.take(hw, hh, 1, 2);
                Launch l(k);
                l.buffer(M).buffer(out).buffer(d.highFrequency).shape(0, 0).shape(0, 1).shape(1, 0);
                ASSERT_TRUE(l.run(d, 0));
                // The high-frequency table holds floats, so a rounding difference of one is
                // accepted.
                EXPECT_TRUE(equalWithin(d.read<uint16_t>(out), HF, 1)) << "kernel " << k;
                d.giveBack(out);
            }
            _OpenCLSharedBuffer* Hd = d.upload(H.data(), hw, hh, 3, 2);
            const std::vector<uint16_t> P = referencePerceptual(H, t.perceptual);
            for (int32_t k : {20, 21}) {
                if (k == 21 && !cpu) continue;
                _OpenCLSharedBuffer* out = d.take(hw, hh, 3, 2);
                ASSERT_TRUE(Launch(k).buffer(Hd).buffer(out).shape(0, 0).shape(0, 1).shape(0, 2).run(d, 0));
                EXPECT_TRUE(equalWithin(d.read<uint16_t>(out), P, 0)) << "kernel " << k;
                d.giveBack(out);
            }
            d.giveBack(Hd);

            _OpenCLSharedBuffer* Pd = d.upload(P.data(), hw, hh, 3, 2);
            _OpenCLSharedBuffer* HFd = d.upload(HF.data(), hw, hh, 1, 2);
            ASSERT_TRUE(Pd && HFd);
            struct Pass {
                int32_t kernel;
                powerBlurPass pass;
                // A generic pass takes the noise model as vectors, the others as lookup tables.
                // local marks the kernel that needs a block of local memory as its last argument.
                bool generic, local;
            } passes[] = {{26, powerBlurPass::square, true, false},     {27, powerBlurPass::square, false, false},
                          {22, powerBlurPass::horizontal, true, false}, {23, powerBlurPass::horizontal, false, false},
                          {24, powerBlurPass::vertical, true, true},    {25, powerBlurPass::vertical, false, false}};
            for (const powerBlurArguments_s& a : blurs)
                for (const Pass& p : passes) {
                    if (!p.generic && !cpu) continue;
                    SCOPED_TRACE("kernel " + std::to_string(p.kernel) + " radius " + std::to_string(a.maxradius));
                    _OpenCLSharedBuffer* out = d.take(hw, hh, 3, 2);
                    Launch l(p.kernel);
                    l.buffer(Pd).buffer(HFd).buffer(out);
                    // The table forms need their three noise tables and the reciprocals bound
                    // here, since buffers precede shapes. The generic forms get their noise
                    // vectors after the blur arguments instead.
                    if (!p.generic)
                        for (int i : {kRedNoisePerceptualTable, kGreenNoisePerceptualTable, kBlueNoisePerceptualTable})
                            l.buffer(d.tables[i]);
                    if (!p.generic) l.buffer(d.reciprocal2);
                    l.shape(0, 0).shape(0, 1).shape(0, 2);
                    addBlurArguments(l, a);
                    if (p.generic) noise.add(l);
                    // A size with a null pointer is how OpenCL reserves local memory for a kernel
                    // argument; here it is 20 * 4096 + 40 = 81960 bytes.
                    if (p.local) l.local(20 * 4096 + 40);
                    ASSERT_TRUE(l.run(d, 0));
                    // A null model makes the reference follow the table forms, which must match
                    // exactly. With a model it follows the generic forms' float arithmetic, where
                    // a difference of one is allowed.
                    const std::vector<uint16_t> reference = referencePowerBlur(
                        p.pass, P.data(), HF.data(), hw, hh, a, p.generic ? &noise.model : nullptr, t);
                    EXPECT_TRUE(equalWithin(d.read<uint16_t>(out), reference, p.generic ? 1 : 0));
                    d.giveBack(out);
                }
            d.giveBack(Pd);

            // Green, red and blue, and the final step on a blurred image.
            const std::vector<uint16_t> PV = referencePowerBlur(
                powerBlurPass::vertical,
                referencePowerBlur(powerBlurPass::horizontal, P.data(), HF.data(), hw, hh, blurs[0], nullptr, t).data(),
                HF.data(), hw, hh, blurs[0], nullptr, t);
            _OpenCLSharedBuffer* PVd = d.upload(PV.data(), hw, hh, 3, 2);
            _OpenCLSharedBuffer* G = d.take(s.w, s.h, 1, 2);
            Launch green(30);
            green.buffer(M).buffer(PVd).buffer(G).buffer(d.tables[kGreenNoiseTable]);
            // The blurred image is half the mosaic's size, so its own shape argument, taken from
            // buffer 1, is passed beside those of the mosaic.
            green.shape(0, 0).shape(0, 1).shape(1, 2).value(kNoiseFactor);
            ASSERT_TRUE(green.run(d, 0));
            const std::vector<uint16_t> Gref = referenceMoireGreen(mosaic.data(), PV.data(), s.w, s.h, t.greenNoise,
                                                                   kNoiseFactor);
            EXPECT_TRUE(equalWithin(d.read<uint16_t>(G), Gref, 0)) << "kernel 30";
            _OpenCLSharedBuffer* RB = d.take(s.w, s.h, 3, 2);
            Launch rb(33);
            rb.buffer(M).buffer(G).buffer(RB).buffer(d.tables[kGreenNoisePerceptualTable]);
            rb.buffer(d.tables[kPerceptualTable]).shape(0, 0).shape(0, 1);
            ASSERT_TRUE(rb.run(d, 0));
            // Kernel 33 takes neither weights nor a half flag, so its reference is the ordinary
            // red and blue step with unit weights and integer output.
            const int32_t unit[3] = {kUnitColourWeight, kUnitColourWeight, kUnitColourWeight};
            const std::vector<uint16_t> RBref = referenceRedBlue(mosaic.data(), Gref.data(), s.w, s.h, unit, false);
            EXPECT_TRUE(equalWithin(d.read<uint16_t>(RB), RBref, 0)) << "kernel 33";
            for (uint8_t half : {uint8_t(0), uint8_t(1)}) {
                _OpenCLSharedBuffer* out = d.take(s.w, s.h, 3, 2);
                Launch mono(36);
                mono.buffer(RB).buffer(PVd).buffer(out).shape(0, 0).shape(0, 1).shape(0, 2).shape(1, 2);
                mono.value(tinted[0]).value(tinted[1]).value(tinted[2]).value(half);
                // The range comes from argument 2, the output, which has the same shape as the RGB
                // input; the blurred image, argument 1, has half its width and height.
                ASSERT_TRUE(mono.run(d, 2));
                EXPECT_TRUE(equalWithin(d.read<uint16_t>(out),
                                        referenceMonochromeNoise(RBref.data(), PV.data(), s.w, s.h, tinted, half != 0), 0))
                    << "kernel 36 half " << int(half);
                d.giveBack(out);
            }
        }
}

}  // namespace
