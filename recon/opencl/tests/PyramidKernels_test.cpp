/*
 * Runs the luminance pyramid's reduce, expand and gather kernels on an OpenCL CPU device and
 * requires every output sample to equal a C++ reference function's answer on the same planes. Each
 * device test builds one PyramidDevice per entry of kForms and hands its run the input planes plus
 * an empty plane that marks the output. A second group of tests needs no device: it checks the
 * reference functions themselves by properties such as flat planes staying flat and details
 * restoring the fine plane. Both groups draw their inputs from randomPlane with fixed seeds, so a
 * failure repeats on the next run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "recon/opencl/PyramidWeights.h"
#include "recon/opencl/reference/LaplacianReference.h"
#include "recon/opencl/reference/NRChromaReference.h"
#include "recon/opencl/tests/OpenCLTestSupport.h"
#include "recon/opencl/tests/PyramidKernelSupport.h"

namespace {

using namespace opencltest;

// The gather tests and the tests of the reference functions use this set alone; the reduce and
// expand tests also go through the other entries of kWeightSets.
const pyramidWeights_t kW = kPyramidBinomialWeights;

// Fine and coarse plane sizes as the noise reduction's planes come: the half-size plane of a 100-pixel
// tile is wider than half the tile (56), the eighth-size plane of it narrower than half the quarter-size
// plane (12 of 28); the rest are plain halves and sizes that end inside a work-item.
struct planes_s {
    // Fine width and height, then coarse width and height. The coarse size is given on its own and
    // must not be derived by halving, since 100 goes with 56 and 28 with 12.
    int32_t fw, fh, cw, ch;
};
constexpr planes_s kPlanes[] = {
    {100, 100, 56, 56}, {56, 56, 28, 28}, {28, 28, 12, 12}, {72, 48, 40, 24}, {50, 34, 25, 17}, {2, 2, 1, 1},
};

// 8 x 8 blocks, each flat, a little noisy or wholly random, within [lo, hi].
std::vector<uint16_t> randomPlane(int32_t w, int32_t h, uint32_t seed, int32_t lo = 0, int32_t hi = 65535) {
    // The raw generator output is reduced by modulo because the standard fixes the sequence of
    // mt19937 but not the results of its distributions; the same seed thus gives the same plane
    // with every standard library.
    std::mt19937 rng(seed);
    std::vector<uint16_t> p(size_t(w) * size_t(h));
    // The extra column and row hold the blocks cut off by the edge: for a width of 100 there are
    // 13 columns, and x = 99 falls in column 12. When the size is a multiple of 8 the extra ones
    // are simply not read.
    const int32_t bw = w / 8 + 1;
    std::vector<int32_t> level(size_t(bw) * size_t(h / 8 + 1)), kind(level.size());
    for (size_t i = 0; i < level.size(); ++i) {
        // The span is taken in unsigned 32 bits, so the full range 0 to 65535 gives a modulus of
        // 65536 and both ends can occur. It needs lo <= hi.
        level[i] = lo + int32_t(rng() % uint32_t(hi - lo + 1));
        kind[i] = int32_t(rng() % 3);
    }
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const size_t b = size_t(y / 8) * size_t(bw) + size_t(x / 8);
            // Kind 2 draws every sample anew, kind 1 moves the block's level by -40 to 40, and
            // kind 0 keeps the level. The generator advances once for a sample of kind 1 or 2 and
            // not at all for kind 0, so the order of these loops is part of what a seed means.
            const int32_t v = kind[b] == 2 ? lo + int32_t(rng() % uint32_t(hi - lo + 1))
                                           : level[b] + (kind[b] == 1 ? int32_t(rng() % 81) - 40 : 0);
            // The clamp matters for noisy blocks near an end of the range: a level of 10 with
            // noise of -40 gives -30, which would wrap to 65506 in 16 bits but is stored as lo
            // when lo is 0.
            p[size_t(y) * size_t(w) + size_t(x)] = uint16_t(std::clamp(v, lo, hi));
        }
    return p;
}

// Details: random in the whole signed range, with flat stretches of 0 and the two extremes.
std::vector<int16_t> randomDetail(int32_t w, int32_t h, uint32_t seed) {
    // Subtracting 32768 moves the unsigned range onto the signed one: 0 becomes -32768 and 65535
    // becomes 32767. The extremes are then planted by index, and the test for 97 comes first, so
    // index 0 holds -32768 and index 89 holds 32767.
    const std::vector<uint16_t> r = randomPlane(w, h, seed);
    std::vector<int16_t> d(r.size());
    for (size_t i = 0; i < r.size(); ++i)
        d[i] = i % 97 == 0 ? int16_t(-32768) : i % 89 == 0 ? int16_t(32767) : int16_t(int32_t(r[i]) - 32768);
    return d;
}

// Copies the bytes instead of converting values, because the device helper and the comparison work
// on unsigned 16-bit samples. A detail of -1 travels as 65535 and one of -32768 as 32768.
std::vector<uint16_t> bits(const std::vector<int16_t>& v) {
    std::vector<uint16_t> b(v.size());
    std::memcpy(b.data(), v.data(), v.size() * 2);
    return b;
}

// Gives each weight its own four-byte kernel argument, in the order of the set. Callers append the
// amounts afterwards, so the weights come first among the by-value arguments.
std::vector<std::vector<uint8_t>> weightValues(const pyramidWeights_t& w) {
    std::vector<std::vector<uint8_t>> v;
    for (int32_t x : w) v.push_back(bytesOf(x));
    return v;
}

// The device and the kernels to run in it: the CPU device runs both forms of a pair, the auto-vectorizer
// and the GPU paths the per-pixel form.
struct form_s {
    form f;
    // When false, the tests that launch kernels pass over the block form of each pair and run only
    // the per-pixel form.
    bool blockForms;
};
constexpr form_s kForms[] = {{form::cpu, true}, {form::cpuAutoVectorizer, false}, {form::gpu, false}};

::testing::AssertionResult same(const std::vector<uint16_t>& device, const std::vector<uint16_t>& reference) {
    // The sizes are compared first because the loop below indexes both vectors by the device's
    // length.
    if (device.size() != reference.size())
        return ::testing::AssertionFailure() << "sizes differ: " << device.size() << " " << reference.size();
    size_t bad = 0, first = 0;
    // The counter goes up for every differing sample, but the index is stored only while the count
    // was still 0. The message therefore has the total and the earliest mismatch: samples 5 and 9
    // differing gives 2 samples, first at 5.
    for (size_t i = 0; i < device.size(); ++i)
        if (device[i] != reference[i] && bad++ == 0) first = i;
    if (bad == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << bad << " of " << device.size() << " samples differ, first at " << first
                                         << ": device " << device[first] << ", reference " << reference[first];
}

TEST(PyramidKernels, EveryRegisteredFunctionExistsAndCPUOnlyFormsAreAbsentOnTheGPUPaths) {
    // GTEST_SKIP returns from the function it stands in, so the macro is placed directly in each
    // test body and ahead of any device being made.
    SKIP_WITHOUT_OPENCL();
    for (const form_s& f : kForms) {
        PyramidDevice d(f.f, kernelDirectory());
        // The constructor returns early when the context fails, so this has to hold before the
        // kernel table is read. It also demands that registering a CPU-only kernel on the GPU path
        // counts as success, although its slot must then stay null.
        ASSERT_TRUE(d.ok) << formName(f.f);
        for (const pyramidKernel_s& k : kPyramidKernels)
            EXPECT_EQ(d.ctx->kernels[k.id] != nullptr, f.f != form::gpu || !k.CPUonly) << formName(f.f) << " " << k.functionName;
    }
}

// Weights the host passes, others (their own total), and none (the centre sample).
const pyramidWeights_t kWeightSets[] = {kW, {1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0}, {5000, -3, 16, 6, 4, 1}};

// Both reducing kernels, the block form 28 and the per-pixel form 29, are held to a single
// reference result, which also makes them equal to each other.
TEST(PyramidKernels, ReduceEqualsTheReference) {
    SKIP_WITHOUT_OPENCL();
    for (const form_s& f : kForms) {
        PyramidDevice d(f.f, kernelDirectory());
        ASSERT_TRUE(d.ok) << formName(f.f);
        for (const planes_s& p : kPlanes)
            for (const pyramidWeights_t& w : kWeightSets) {
                SCOPED_TRACE(std::string(formName(f.f)) + " " + std::to_string(p.fw) + "x" + std::to_string(p.fh) + " to " +
                             std::to_string(p.cw) + "x" + std::to_string(p.ch) + " weights " + std::to_string(w[0]));
                // The first weight enters the seed, so the weight sets see different planes: for a
                // width of 100 the sets starting with 0 and 5000 use seeds 700 and 5700.
                const std::vector<uint16_t> fine = randomPlane(p.fw, p.fh, uint32_t(p.fw * 7 + w[0]));
                const std::vector<uint16_t> want = referencePyramidReduce({fine.data(), p.fw, p.fh}, p.cw, p.ch, w);
                for (int32_t id : {28, 29}) {
                    if (!f.blockForms && id == 28) continue;
                    // The fine plane is buffer argument 0, from which run takes the range, and the
                    // coarse output follows it. The output is filled with 0xA5A5 before the
                    // launch, so a pixel the kernel leaves out shows up as a mismatch unless the
                    // reference happens to have that very value.
                    const auto out = d.run(id, {{p.fw, p.fh, 1, fine}, {p.cw, p.ch, 1, {}}},
                                           {{0, 0}, {0, 1}, {1, 0}, {1, 1}}, weightValues(w));
                    // A failed launch comes back as an empty list; stopping here keeps out[0] from
                    // being read in that case.
                    ASSERT_EQ(out.size(), 1u) << id;
                    EXPECT_TRUE(same(out[0], want)) << "kernel " << id;
                }
            }
    }
}

// One expanding kernel: its ids (block form, per-pixel form; -1 none), the inputs after the coarse plane,
// the by-value arguments after the weights, and the reference on the same inputs.
struct expandInputs_s {
    // The coarse plane has the coarse size and the other four have the fine size. The members are
    // filled by position in the expanding test, so their order has to match the list there.
    std::vector<uint16_t> coarse, fine, mask;
    std::vector<int16_t> detail, smoothed;
};
// A row of the table that lets one loop test every expanding kernel; a new kernel needs only a new
// row.
struct expandCase_s {
    const char* name;
    int32_t blockID, pixelID;
    // These amounts go to the device only. The reference closure holds its own copy, so a change
    // to one has to be made in the other.
    std::vector<int32_t> values;
    // The buffers after the coarse plane, in argument order (the output last).
    std::function<std::vector<pyramidBuffer_s>(const expandInputs_s&, const planes_s&)> buffers;
    // The weights are a parameter, not part of the row, since each row is run with every weight
    // set.
    std::function<std::vector<uint16_t>(const expandInputs_s&, const planes_s&, const pyramidWeights_t&)> reference;
};

// Makes one case without amounts and five for each of the seven amount sets, 36 in all. The
// closures outlive this function, so they capture the helper lambdas and the amounts by copy; a
// captured reference would dangle after the return.
std::vector<expandCase_s> expandCases() {
    using I = const expandInputs_s&;
    using P = const planes_s&;
    using W = const pyramidWeights_t&;
    auto level = [](P p) { return pyramidLevel_s{nullptr, p.cw, p.ch}; };
    // The result only points into the inputs' coarse plane, so it may be used no longer than those
    // inputs live.
    auto coarseOf = [level](I in, P p) {
        pyramidLevel_s c = level(p);
        c.data = in.coarse.data();
        return c;
    };
    auto out = [](P p) { return pyramidBuffer_s{p.fw, p.fh, 1, {}}; };
    std::vector<expandCase_s> cases;
    // The fine plane is the first buffer after the coarse one. The reference answers with signed
    // details, which are turned into bit patterns to be compared with the device's samples.
    cases.push_back({"make details", 31, 30, {},
                     [out](I in, P p) { return std::vector<pyramidBuffer_s>{{p.fw, p.fh, 1, in.fine}, out(p)}; },
                     [coarseOf](I in, P p, W w) {
                         return bits(referenceExpandAndMakeDetails(coarseOf(in, p), {in.fine.data(), p.fw, p.fh}, w));
                     }});
    // Amount sets: 0 and 1 of each, the limits and past them.
    const std::vector<std::vector<int32_t>> maskSets = {
        {0, 0, 0}, {4096, 4096, 4096}, {4096, 0, 0}, {0, 4096, 4096}, {1229, 2048, 3072}, {-900, 20000, 99999},
        {7000, -99999, -5}};
    // Amounts are in units of 1/4096, so {1229, 2048, 3072} stands for about 0.3, 0.5 and 0.75.
    // The sets with negative or very large numbers check that device and reference treat amounts
    // outside 0 to 4096 alike.
    for (const auto& v : maskSets) {
        // The block id of -1 means that only the per-pixel kernel exists; the loop that launches
        // the kernels passes over negative ids.
        cases.push_back({"add through mask", -1, 32, v,
                         [out](I in, P p) {
                             return std::vector<pyramidBuffer_s>{{p.fw, p.fh, 1, bits(in.detail)},
                                                                 {p.fw, p.fh, 1, bits(in.smoothed)},
                                                                 {p.fw, p.fh, 1, in.mask}, out(p)};
                         },
                         [coarseOf, v](I in, P p, W w) {
                             return referenceExpandAndAddDetailsThroughGradientMask(
                                 coarseOf(in, p), {in.detail.data(), p.fw, p.fh}, in.smoothed.data(), in.mask.data(), w,
                                 v[0], v[1], v[2]);
                         }});
        // This form takes no smoothed plane, so the mask moves up to directly after the details.
        cases.push_back({"add through mask, second form", 34, 33, v,
                         [out](I in, P p) {
                             return std::vector<pyramidBuffer_s>{{p.fw, p.fh, 1, bits(in.detail)},
                                                                 {p.fw, p.fh, 1, in.mask}, out(p)};
                         },
                         [coarseOf, v](I in, P p, W w) {
                             return referenceExpandAndAddDetailsThroughGradientMask2(
                                 coarseOf(in, p), {in.detail.data(), p.fw, p.fh}, in.mask.data(), w, v[0], v[1], v[2]);
                         }});
        // Takes the same buffers in the same order as the first form; only the kernel and the
        // reference differ.
        cases.push_back({"add through mask, third form", -1, 37, v,
                         [out](I in, P p) {
                             return std::vector<pyramidBuffer_s>{{p.fw, p.fh, 1, bits(in.detail)},
                                                                 {p.fw, p.fh, 1, bits(in.smoothed)},
                                                                 {p.fw, p.fh, 1, in.mask}, out(p)};
                         },
                         [coarseOf, v](I in, P p, W w) {
                             return referenceExpandAndAddDetailsThroughGradientMask3(
                                 coarseOf(in, p), {in.detail.data(), p.fw, p.fh}, in.smoothed.data(), in.mask.data(), w,
                                 v[0], v[1], v[2]);
                         }});
        // These kernels have one amount, taken from the middle of the set. Over the seven sets it
        // runs through 0, 4096, 2048, 20000 and -99999, with 0 and 4096 coming twice.
        cases.push_back({"overdrive", 39, 38, {v[1]},
                         [out](I in, P p) { return std::vector<pyramidBuffer_s>{{p.fw, p.fh, 1, bits(in.detail)}, out(p)}; },
                         [coarseOf, v](I in, P p, W w) {
                             return referenceExpandAndAddDetailsWithOverdrive(coarseOf(in, p),
                                                                              {in.detail.data(), p.fw, p.fh}, w, v[1]);
                         }});
        // Sharpening starts from the fine plane itself instead of stored details, so the first
        // buffer after the coarse plane holds luminance samples.
        cases.push_back({"sharpen through mask", 40, 41, {v[1]},
                         [out](I in, P p) {
                             return std::vector<pyramidBuffer_s>{{p.fw, p.fh, 1, in.fine}, {p.fw, p.fh, 1, in.mask},
                                                                 out(p)};
                         },
                         [coarseOf, v](I in, P p, W w) {
                             return referenceExpandAndSharpenThroughGradientMask(
                                 coarseOf(in, p), {in.fine.data(), p.fw, p.fh}, in.mask.data(), w, v[1]);
                         }});
    }
    return cases;
}

TEST(PyramidKernels, ExpandingKernelsEqualTheReference) {
    SKIP_WITHOUT_OPENCL();
    const std::vector<expandCase_s> cases = expandCases();
    for (const form_s& f : kForms) {
        PyramidDevice d(f.f, kernelDirectory());
        ASSERT_TRUE(d.ok) << formName(f.f);
        for (const planes_s& p : kPlanes) {
            // The five inputs use consecutive seeds, so no two of them come from the same random
            // sequence.
            const uint32_t seed = uint32_t(p.fw * 131 + p.cw);
            expandInputs_s in{randomPlane(p.cw, p.ch, seed), randomPlane(p.fw, p.fh, seed + 1),
                              randomPlane(p.fw, p.fh, seed + 2), randomDetail(p.fw, p.fh, seed + 3),
                              randomDetail(p.fw, p.fh, seed + 4)};
            // Masks: a third beyond 4096, the rest spread over 0..4096 with stretches of both ends.
            for (size_t i = 0; i < in.mask.size(); ++i)
                in.mask[i] = in.mask[i] % 3 == 0 ? in.mask[i] : uint16_t(std::min<int32_t>(in.mask[i] % 4600, 4096));
            for (const expandCase_s& c : cases)
                for (const pyramidWeights_t& w : kWeightSets) {
                    SCOPED_TRACE(std::string(formName(f.f)) + " " + c.name + " " + std::to_string(p.fw) + "x" +
                                 std::to_string(p.fh) + " from " + std::to_string(p.cw) + "x" + std::to_string(p.ch) +
                                 " weights " + std::to_string(w[0]) + " values " +
                                 (c.values.empty() ? std::string("-") : std::to_string(c.values[0])));
                    // Computed once, outside the loop over the ids, so the block and per-pixel
                    // kernels must both meet the same answer.
                    const std::vector<uint16_t> want = c.reference(in, p, w);
                    std::vector<pyramidBuffer_s> buffers = c.buffers(in, p);
                    // The coarse plane has to be argument 0: run takes the range from it, and the
                    // shape pairs below name buffers 0 and 1 for the coarse and the fine size.
                    // Buffer 1 has the fine size in every case of the table.
                    buffers.insert(buffers.begin(), pyramidBuffer_s{p.cw, p.ch, 1, in.coarse});
                    std::vector<std::vector<uint8_t>> values = weightValues(w);
                    for (int32_t v : c.values) values.push_back(bytesOf(v));
                    for (int32_t id : {c.blockID, c.pixelID}) {
                        // Skips the missing block form of a case, and the existing one on devices
                        // that run only per-pixel kernels.
                        if (id < 0 || (!f.blockForms && id == c.blockID)) continue;
                        const auto got = d.run(id, buffers, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}, values);
                        ASSERT_EQ(got.size(), 1u) << "kernel " << id;
                        EXPECT_TRUE(same(got[0], want)) << "kernel " << id;
                    }
                }
        }
    }
}

// Covers the four kernels that expand, sharpen and put out RGB in one pass, with details (42 and
// 43) and without (44 and 45).
TEST(PyramidKernels, SharpenAndGatherEqualTheReference) {
    SKIP_WITHOUT_OPENCL();
    struct gatherCase_s {
        // Both amounts count in 1/4096, so 1638 is about 0.4. The values -30000, 99999, 30000 and
        // -7 lie outside 0 to 1 on purpose.
        int32_t sharpenQ12, blendQ12;
        // Reciprocals of three channel weights. In most rows those weights add up to 1, as in
        // 0.299 + 0.587 + 0.114, while {0.01, 1, 1e9} is deliberately lopsided to strain the
        // floating-point steps.
        float iw[3];
    };
    const gatherCase_s cases[] = {
        {0, 0, {1 / 0.2126f, 1 / 0.7152f, 1 / 0.0722f}},      {4096, 4096, {1 / 0.2126f, 1 / 0.7152f, 1 / 0.0722f}},
        {1638, 2048, {3.0f, 3.0f, 3.0f}},                     {-30000, 99999, {0.01f, 1.0f, 1e9f}},
        {30000, -7, {1 / 0.299f, 1 / 0.587f, 1 / 0.114f}},
    };
    for (const form_s& f : kForms) {
        PyramidDevice d(f.f, kernelDirectory());
        ASSERT_TRUE(d.ok) << formName(f.f);
        for (const planes_s& p : kPlanes) {
            const uint32_t seed = uint32_t(p.fw * 17 + p.ch);
            const std::vector<uint16_t> coarse = randomPlane(p.cw, p.ch, seed), lum = randomPlane(p.fw, p.fh, seed + 1);
            // The upper bound of 5000 puts some mask samples above 4096, the value that stands for
            // a full mask.
            std::vector<uint16_t> mask = randomPlane(p.fw, p.fh, seed + 2, 0, 5000);
            // Half-size RGB with black stretches (the grey answer) among random colours.
            std::vector<uint16_t> hrgb = randomPlane(3 * p.cw, p.ch, seed + 3);
            // One step of 3 is one pixel. The length is three times the pixel count, so i + 2
            // stays inside, and a pixel turns black when its first sample is divisible by 5.
            for (size_t i = 0; i < hrgb.size(); i += 3)
                if (hrgb[i] % 5 == 0) hrgb[i] = hrgb[i + 1] = hrgb[i + 2] = 0;
            for (const gatherCase_s& c : cases)
                for (bool details : {true, false}) {
                    SCOPED_TRACE(std::string(formName(f.f)) + (details ? " details" : " plain") + " " + std::to_string(p.fw) +
                                 "x" + std::to_string(p.fh) + " sharpen " + std::to_string(c.sharpenQ12));
                    const std::vector<uint16_t> want = referenceExpandAndSharpenThroughGradientMaskGather(
                        {coarse.data(), p.cw, p.ch}, {lum.data(), p.fw, p.fh}, mask.data(), hrgb.data(), kW,
                        c.sharpenQ12, details, c.blendQ12, c.iw);
                    // The order is fixed by the kernels' parameters: weights, sharpening amount,
                    // blend amount, then the three floats. The plain kernels are given no blend
                    // amount, so adding it there would shift the floats by one argument.
                    std::vector<std::vector<uint8_t>> values = weightValues(kW);
                    values.push_back(bytesOf(c.sharpenQ12));
                    if (details) values.push_back(bytesOf(c.blendQ12));
                    for (float iw : c.iw) values.push_back(bytesOf(iw));
                    for (int32_t id : details ? std::vector<int32_t>{42, 43} : std::vector<int32_t>{44, 45}) {
                        if (!f.blockForms && (id == 42 || id == 44)) continue;
                        // The half-size colour plane and the full-size output both have three
                        // samples per pixel, unlike the luminance planes and the mask.
                        const auto got = d.run(id,
                                               {{p.cw, p.ch, 1, coarse}, {p.fw, p.fh, 1, lum}, {p.fw, p.fh, 1, mask},
                                                {p.cw, p.ch, 3, hrgb}, {p.fw, p.fh, 3, {}}},
                                               {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {1, 2}, {3, 2}, {4, 2}}, values);
                        ASSERT_EQ(got.size(), 1u) << "kernel " << id;
                        EXPECT_TRUE(same(got[0], want)) << "kernel " << id;
                    }
                }
        }
    }
}

}  // namespace

// The arithmetic itself, on the C++ form (the device equals it above).
namespace {

// Owns the planes that the reference functions see only through pointers. The views are made anew
// at each call, so a copied struct points at its own data, but a view must not be kept once the
// struct is gone or its vectors change.
struct fineAndCoarse_s {
    std::vector<uint16_t> fine, coarse;
    std::vector<int16_t> detail;
    planes_s p;
    pyramidLevel_s fineLevel() const { return {fine.data(), p.fw, p.fh}; }
    pyramidLevel_s coarseLevel() const { return {coarse.data(), p.cw, p.ch}; }
    pyramidDetail_s detailPlane() const { return {detail.data(), p.fw, p.fh}; }
};

// A fine plane within [lo, hi], its reduction and its details.
fineAndCoarse_s pyramidOf(const planes_s& p, uint32_t seed, int32_t lo, int32_t hi) {
    fineAndCoarse_s r;
    // The order of these steps matters: the views read the sizes from p, the reduction needs the
    // fine plane, and the details need the finished coarse plane.
    r.p = p;
    r.fine = randomPlane(p.fw, p.fh, seed, lo, hi);
    r.coarse = referencePyramidReduce(r.fineLevel(), p.cw, p.ch, kW);
    r.detail = referenceExpandAndMakeDetails(r.coarseLevel(), r.fineLevel(), kW);
    return r;
}

// A weighted mean of equal samples is that sample again, also at the borders, so the details must
// be exactly 0. The values 1 and 65535 would show a rounding bias or an overflow that a middle
// value could hide.
TEST(PyramidReference, AFlatPlaneStaysFlatThroughReduceAndExpand) {
    for (const planes_s& p : kPlanes)
        for (uint16_t v : {uint16_t(0), uint16_t(1), uint16_t(31337), uint16_t(65535)}) {
            const std::vector<uint16_t> fine(size_t(p.fw) * size_t(p.fh), v);
            const std::vector<uint16_t> coarse = referencePyramidReduce({fine.data(), p.fw, p.fh}, p.cw, p.ch, kW);
            EXPECT_TRUE(std::all_of(coarse.begin(), coarse.end(), [v](uint16_t c) { return c == v; })) << v;
            const std::vector<int16_t> d = referenceExpandAndMakeDetails({coarse.data(), p.cw, p.ch},
                                                                         {fine.data(), p.fw, p.fh}, kW);
            EXPECT_TRUE(std::all_of(d.begin(), d.end(), [](int16_t x) { return x == 0; })) << v;
        }
}

// Expanding the coarse plane and adding the details back unchanged gives the fine plane again, whichever
// kernel adds them, as long as its amounts leave the details whole.
TEST(PyramidReference, DetailsAddedBackWholeGiveTheFinePlane) {
    // All entries share one signature so that a single loop can call them; those that do not use
    // the mask or the smoothed plane leave the parameter unnamed.
    struct addCase_s {
        const char* name;
        std::function<std::vector<uint16_t>(const fineAndCoarse_s&, const uint16_t* mask, const int16_t* smoothed)> add;
    };
    // In the second form, either a first amount of 0 or a last amount of 0 is enough to leave the
    // details alone, so each is tried with the other at 4096.
    const addCase_s cases[] = {
        {"overdrive 0", [](const fineAndCoarse_s& f, const uint16_t*, const int16_t*) {
             return referenceExpandAndAddDetailsWithOverdrive(f.coarseLevel(), f.detailPlane(), kW, 0);
         }},
        {"second form, nothing softened", [](const fineAndCoarse_s& f, const uint16_t* m, const int16_t*) {
             return referenceExpandAndAddDetailsThroughGradientMask2(f.coarseLevel(), f.detailPlane(), m, kW, 0, 0, 4096);
         }},
        {"second form, no blend", [](const fineAndCoarse_s& f, const uint16_t* m, const int16_t*) {
             return referenceExpandAndAddDetailsThroughGradientMask2(f.coarseLevel(), f.detailPlane(), m, kW, 4096, 0, 0);
         }},
        {"mask form, all kept", [](const fineAndCoarse_s& f, const uint16_t* m, const int16_t* s) {
             return referenceExpandAndAddDetailsThroughGradientMask(f.coarseLevel(), f.detailPlane(), s, m, kW, 4096, 0, 0);
         }},
        {"third form, none added through the mask", [](const fineAndCoarse_s& f, const uint16_t* m, const int16_t* s) {
             return referenceExpandAndAddDetailsThroughGradientMask3(f.coarseLevel(), f.detailPlane(), s, m, kW, 0, 0,
                                                                     4096);
         }},
    };
    // Within a range of 32000 levels every detail fits its 16 bits.
    for (const planes_s& p : kPlanes) {
        // Details held at a 16-bit limit could not restore the plane: a difference of 40000 stored
        // as 32767 would come back 7233 too low.
        const fineAndCoarse_s f = pyramidOf(p, uint32_t(p.fw + 3), 20000, 52000);
        // The mask and the smoothed plane are random on purpose: with these amounts neither may
        // have any influence on the result.
        const std::vector<uint16_t> mask = randomPlane(p.fw, p.fh, 5, 0, 4096);
        const std::vector<int16_t> smoothed = randomDetail(p.fw, p.fh, 6);
        for (const addCase_s& c : cases) EXPECT_TRUE(same(c.add(f, mask.data(), smoothed.data()), f.fine)) << c.name;
    }
}

// Where the mask is 0 the details are softened away (to the expanded coarse plane at full softening); where
// it is 1 they stay; sharpening acts only where the mask is set.
TEST(PyramidReference, TheMaskGatesSofteningAndSharpening) {
    const planes_s p{40, 24, 24, 16};
    const fineAndCoarse_s f = pyramidOf(p, 11, 9000, 41000);
    // Built pixel by pixel with the expanding function alone, this is what must remain once the
    // details are wholly removed, and the base for the sums checked further down.
    std::vector<uint16_t> expanded(f.fine.size());
    for (int32_t y = 0; y < p.fh; ++y)
        for (int32_t x = 0; x < p.fw; ++x)
            expanded[size_t(y * p.fw + x)] = uint16_t(referencePyramidExpandPixel(f.coarseLevel(), x, y, kW));
    // The value 4096 is a full mask, and 65535 lies far past it; the results below require that it
    // act just like 4096 and not as a stronger mask.
    const std::vector<uint16_t> none(f.fine.size(), 0), full(f.fine.size(), 4096), past(f.fine.size(), 65535);
    EXPECT_TRUE(same(referenceExpandAndAddDetailsThroughGradientMask2(f.coarseLevel(), f.detailPlane(), none.data(), kW,
                                                                      4096, 0, 4096),
                     expanded));
    EXPECT_TRUE(same(referenceExpandAndAddDetailsThroughGradientMask2(f.coarseLevel(), f.detailPlane(), full.data(), kW,
                                                                      4096, 0, 4096),
                     f.fine));
    EXPECT_TRUE(same(referenceExpandAndAddDetailsThroughGradientMask2(f.coarseLevel(), f.detailPlane(), past.data(), kW,
                                                                      4096, 0, 4096),
                     f.fine));
    // The next two checks switch sharpening off in both possible ways, first by an empty mask at
    // full amount, then by a full mask at amount 0.
    EXPECT_TRUE(same(referenceExpandAndSharpenThroughGradientMask(f.coarseLevel(), f.fineLevel(), none.data(), kW, 4096),
                     f.fine));
    EXPECT_TRUE(same(referenceExpandAndSharpenThroughGradientMask(f.coarseLevel(), f.fineLevel(), full.data(), kW, 0),
                     f.fine));
    // Full mask and amount 1: the details doubled, within the range.
    const std::vector<uint16_t> sharp =
        referenceExpandAndSharpenThroughGradientMask(f.coarseLevel(), f.fineLevel(), full.data(), kW, 4096);
    // Fine plus its detail is 2 * fine - expanded: 30000 over an expanded 29000 gives 31000. With
    // samples from 9000 to 41000 the sum can lie between -23000 and 73000, hence the clamp.
    for (size_t i = 0; i < sharp.size(); ++i)
        ASSERT_EQ(sharp[i], std::clamp(2 * int32_t(f.fine[i]) - int32_t(expanded[i]), 0, 65535)) << i;
    // Overdrive 1 doubles the details likewise.
    const std::vector<uint16_t> over = referenceExpandAndAddDetailsWithOverdrive(f.coarseLevel(), f.detailPlane(), kW, 4096);
    // Starts from the stored details instead of the fine plane. The two sums agree because a range
    // of 32000 levels keeps each detail unclipped.
    for (size_t i = 0; i < over.size(); ++i)
        ASSERT_EQ(over[i], std::clamp(int32_t(expanded[i]) + 2 * int32_t(f.detail[i]), 0, 65535)) << i;
}

// A detail beyond 16 bits (a bright point on black) is held at the limit, never wrapped.
TEST(PyramidReference, DetailsBeyondSixteenBitsAreHeldAtTheLimit) {
    const planes_s p{16, 16, 8, 8};
    for (const auto& [bright, dark] : {std::pair{65535, 0}, std::pair{0, 65535}}) {
        // The 256 samples are the 16 x 16 plane, and the odd one out sits at column 8, row 8,
        // straight over coarse pixel (4, 4).
        std::vector<uint16_t> fine(256, uint16_t(dark));
        fine[8 * 16 + 8] = uint16_t(bright);
        const std::vector<uint16_t> coarse = referencePyramidReduce({fine.data(), 16, 16}, p.cw, p.ch, kW);
        const std::vector<int16_t> d = referenceExpandAndMakeDetails({coarse.data(), 8, 8}, {fine.data(), 16, 16}, kW);
        // The limit is reached when the expanded value at the point is at most 32768 for the
        // bright point, as 65535 - 32768 = 32767, and at least 32768 for the dark one. A wrapped
        // difference would have the opposite sign.
        EXPECT_EQ(d[8 * 16 + 8], bright ? 32767 : -32768);
    }
}

// How far an input reaches: a change of one fine pixel reaches the coarse pixels within 2 fine pixels of
// twice their position, a change of one coarse pixel the fine pixels within 2 of twice its position.
TEST(PyramidReference, FootprintsAreTwoFinePixels) {
    const planes_s p{40, 40, 20, 20};
    const fineAndCoarse_s f = pyramidOf(p, 21, 1000, 60000);
    // One point in the interior and two at opposite corners, where the filter runs over the
    // border.
    for (const auto& [X, Y] : {std::pair{17, 20}, std::pair{0, 0}, std::pair{39, 38}}) {
        std::vector<uint16_t> fine = f.fine;
        // Flipping this bit moves the sample by exactly 16384 up or down and can never leave 16
        // bits, whatever the random value was.
        fine[size_t(Y * p.fw + X)] ^= 0x4000;
        const std::vector<uint16_t> coarse = referencePyramidReduce({fine.data(), p.fw, p.fh}, p.cw, p.ch, kW);
        for (int32_t j = 0; j < p.ch; ++j)
            for (int32_t i = 0; i < p.cw; ++i) {
                // For the point (17, 20) the columns 8 and 9 (at 16 and 18) and the rows 9 to 11
                // (at 18 to 22) are in reach, so at most 6 coarse pixels may change.
                const bool reached = std::abs(std::clamp(2 * i, 0, p.fw - 1) - X) <= 2 &&
                                     std::abs(std::clamp(2 * j, 0, p.fh - 1) - Y) <= 2;
                if (!reached) {
                    ASSERT_EQ(coarse[size_t(j * p.cw + i)], f.coarse[size_t(j * p.cw + i)]) << i << "," << j;
                }
            }
        // The loop only forbids changes outside the reach; this makes sure that the altered pixel
        // had an effect at all.
        EXPECT_NE(coarse, f.coarse);
    }
    for (const auto& [I, J] : {std::pair{7, 9}, std::pair{0, 19}}) {
        std::vector<uint16_t> coarse = f.coarse;
        coarse[size_t(J * p.cw + I)] ^= 0x4000;
        // The fine plane stays the original one, so any difference in the details comes from the
        // coarse pixel. For (7, 9) that allows columns 12 to 16 and rows 16 to 20.
        const std::vector<int16_t> d = referenceExpandAndMakeDetails({coarse.data(), p.cw, p.ch}, f.fineLevel(), kW);
        int32_t changed = 0;
        for (int32_t y = 0; y < p.fh; ++y)
            for (int32_t x = 0; x < p.fw; ++x) {
                const bool differs = d[size_t(y * p.fw + x)] != f.detail[size_t(y * p.fw + x)];
                changed += differs;
                if (differs) {
                    ASSERT_TRUE(std::abs(x - 2 * I) <= 2 && std::abs(y - 2 * J) <= 2) << x << "," << y;
                }
            }
        // Asks for some change, not for one at each pixel in reach, because details already held
        // at a 16-bit limit may stay the same.
        EXPECT_GT(changed, 0);
    }
}

}  // namespace

namespace {

// With no sharpening the sharpen-and-gather kernels are the noise reduction's plain gather of the luminance.
TEST(PyramidReference, UnsharpenedGatherIsThePlainGather) {
    const float iw[3] = {1 / 0.2126f, 1 / 0.7152f, 1 / 0.0722f};
    for (const auto& [w, h] : {std::pair{64, 48}, std::pair{100, 36}}) {
        // The plain gather gets only the full size and no size for the colour plane, so that plane
        // has to be made with this function's sizes.
        const int32_t cw = nrHalfPlaneSize(w), ch = nrHalfPlaneSize(h);
        // The coarse plane and the mask are unrelated to the luminance; equality below shows that
        // neither leaks into the result when the sharpening amount is 0.
        const std::vector<uint16_t> coarse = randomPlane(cw, ch, 1), lum = randomPlane(w, h, 2),
                                    mask = randomPlane(w, h, 3, 0, 4096), hrgb = randomPlane(3 * cw, ch, 4);
        const std::vector<uint16_t> plain = referenceNRGather(lum.data(), hrgb.data(), w, h, iw);
        EXPECT_TRUE(same(referenceExpandAndSharpenThroughGradientMaskGather({coarse.data(), cw, ch}, {lum.data(), w, h},
                                                                            mask.data(), hrgb.data(), kW, 0, false, 0, iw),
                         plain));
        // Sharpen-details with no blend and no sharpening keeps the luminance too.
        EXPECT_TRUE(same(referenceExpandAndSharpenThroughGradientMaskGather({coarse.data(), cw, ch}, {lum.data(), w, h},
                                                                            mask.data(), hrgb.data(), kW, 0, true, 0, iw),
                         plain));
    }
}

}  // namespace
