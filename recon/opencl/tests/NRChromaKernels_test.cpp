/*
 * Runs the chroma noise-reduction kernels in three device forms and demands the same samples as a
 * host reference, then tests that reference by itself on small hand-made planes. For a device
 * test, NRDevice loads the programs, adds the kernels at their ids and allocates a pool; the test
 * uploads seeded input, launches a kernel by id, reads the result and gives the buffers back
 * before the next launch. Kernels missing from a form are skipped through has(), so the
 * registration test is what proves that nothing else goes missing. The reference tests need no
 * OpenCL and pin down interpolation, thresholds, despeckling and rounding.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "recon/opencl/NoiseVariables.h"
#include "recon/opencl/reference/NRChromaReference.h"
#include "recon/opencl/tests/OpenCLTestSupport.h"
#include "recon/opencl/tests/ReconstructionKernelSupport.h"

namespace {

using namespace opencltest;

// The rows of the noise reduction's registration table for the programs ScatterGather, power_blur_NR_V2,
// Detail and RandomTile.
const reconstructionKernel_s kNRKernels[] = {
    {0, 4, 4, "Scatter RGB -> Y+HRGB", 0, "RGB16ScatterToYAndHalfSizeRGB", 1},
    {1, 2, 2, "Scatter RGB -> Y+HRGB 1", 0, "RGB16ScatterToYAndHalfSizeRGB_1", 0},
    {2, 2, 2, "PB Diamond 1 Q4", 2, "PowerBlur_Diamond_1_Q4", 1},
    {3, 1, 1, "PB Diamond 1 Q1", 2, "PowerBlur_Diamond_1_Q1", 0},
    {4, 16, 1, "PB Diamond 3 Q16", 2, "PowerBlur_Diamond_3_Q16", 1},
    {5, 1, 1, "PB Diamond 3 Q1", 2, "PowerBlur_Diamond_3_Q1", 0},
    {6, 4, 1, "PB Diamond 7 Q4", 2, "PowerBlur_Diamond_7_Q4", 1},
    {7, 1, 1, "PB Diamond 7 Q1", 2, "PowerBlur_Diamond_7_Q1", 0},
    {8, 4, 1, "PB Diamond 14 Q4", 2, "PowerBlur_Diamond_14_Q4", 1},
    {9, 1, 1, "PB Diamond 14 Q1", 2, "PowerBlur_Diamond_14_Q1", 0},
    {11, 4, 4, "Gather Y+HRGB -> RGB", 0, "YAndHalfSizeRGBGatherToRGB16", 1},
    {12, 2, 2, "Gather Y+HRGB -> RGB 1", 0, "YAndHalfSizeRGBGatherToRGB_1", 0},
    {46, 1, 1, "Add Noise", 6, "addNoiseStep", 0},
    {47, 1, 1, "Set Random Tile 1", 7, "setRandomTile1", 0},
    {48, 1, 1, "Set Random Tile 2", 7, "setRandomTile2", 0},
    {49, 1, 1, "Set Random Tile 3", 7, "setRandomTile3", 0},
    {50, 1, 1, "Set Random Tile 4", 7, "setRandomTile4", 0},
};

// The id ties a program to the kernel rows above, whose fifth field names it. A row with a program
// id that is not listed here would refer to a program that was never loaded.
struct nrProgram_s {
    int32_t id;
    const char* name;
    bool alwaysAutoVectorized;
};
const nrProgram_s kNRPrograms[] = {
    {0, "ScatterGather", false}, {2, "power_blur_NR_V2", false}, {6, "Detail", true}, {7, "RandomTile", false}};

// The device tests loop over these three forms. The table's CPU-only rows are created for the
// first two and left out for gpu.
constexpr form kForms[] = {form::cpu, form::cpuAutoVectorizer, form::gpu};

// A context with the four programs and their kernels at their ids, and a pool for one w x h tile: RGB and
// one-sample planes at full size and RGB planes at half size.
struct NRDevice : FormContext {
    // The pool's shapes are fixed here, so one device serves one tile size and the tests build a
    // new one for each size and form. Each step is joined to ok with &&, so the first failure
    // stops the later ones and a test has a single flag to assert.
    NRDevice(form f, int32_t width, int32_t height)
        : FormContext(f), w(width), h(height), hw(nrHalfPlaneSize(width)), hh(nrHalfPlaneSize(height)) {
        for (const nrProgram_s& p : kNRPrograms)
            ok = ok && loadProgram(kernelDirectory(), p.id, p.name, p.alwaysAutoVectorized);
        // Kernels come after the programs because each is created from the program its row names.
        for (const reconstructionKernel_s& k : kNRKernels)
            ok = ok && addKernelAt(k.id, k.width, k.height, k.name, k.programID, k.functionName, k.CPUonly);
        // The counts cover the most buffers held at once: Add Noise holds three one-sample planes,
        // the round trip two full-size RGB tiles, and a blur two half-size RGB planes. A test that
        // holds more of one shape needs a larger count. The shapes have to be registered before
        // the allocation at the end of the chain.
        ok = ok && addSharedBufferShape(ctx, 2, w, h, 3, 2, CL_MEM_READ_WRITE, 0) &&
             addSharedBufferShape(ctx, 3, w, h, 1, 2, CL_MEM_READ_WRITE, 0) &&
             addSharedBufferShape(ctx, 2, hw, hh, 3, 2, CL_MEM_READ_WRITE, 0) &&
             allocateBuffersInContext(ctx, 1, nullptr, 0, nullptr, 0);
    }

    // Takes a two-byte-per-sample buffer from the pool under a new tag. The result can be null,
    // which callers check, and the caller owes a giveBack for each buffer it gets.
    _OpenCLSharedBuffer* take(int32_t width, int32_t height, int32_t spp) {
        return findSharedBuffer(ctx, width, height, spp, 2, ++tag);
    }
    // Takes a buffer and fills it from data, which should hold width x height x spp samples; the
    // byte count comes from the vector, two per sample. Null means that no buffer was found or
    // that the write failed.
    _OpenCLSharedBuffer* upload(const std::vector<uint16_t>& data, int32_t width, int32_t height, int32_t spp) {
        _OpenCLSharedBuffer* b = take(width, height, spp);
        if (!b || !writeBuffer(ctx, b->buf, data.data(), data.size() * 2)) return nullptr;
        return b;
    }

    int32_t w, h, hw, hh;
    // Raised before use, so the first tag is 101 and no two buffers taken from one device share a
    // tag.
    int32_t tag = 100;
};

// Kernel arguments are positional, so the order of this chain has to match the kernel's parameter
// list: three buffers, five shape values, three weights. Ids 0 and 1 take the same list, which
// lets one helper launch both.
bool runScatter(NRDevice& d, int32_t id, _OpenCLSharedBuffer* rgb, _OpenCLSharedBuffer* y, _OpenCLSharedBuffer* hrgb,
                const float wt[3]) {
    return Launch(id).buffer(rgb).buffer(y).buffer(hrgb).shape(0, 0).shape(0, 1).shape(0, 2).shape(1, 2).shape(2, 2)
        .value(wt[0]).value(wt[1]).value(wt[2]).run(d.ctx, 0);
}

// Mirrors runScatter with the planes as inputs and the RGB tile as output. The three floats are
// reciprocals of the luminance weights, not the weights themselves. Serves ids 11 and 12.
bool runGather(NRDevice& d, int32_t id, _OpenCLSharedBuffer* y, _OpenCLSharedBuffer* hrgb, _OpenCLSharedBuffer* rgb,
               const float iw[3]) {
    return Launch(id).buffer(y).buffer(hrgb).buffer(rgb).shape(0, 0).shape(0, 1).shape(0, 2).shape(1, 2).shape(2, 2)
        .value(iw[0]).value(iw[1]).value(iw[2]).run(d.ctx, 0);
}

// A w x h RGB tile whose channels are random mosaics of flat, noisy and random blocks, with a black and a
// white row.
std::vector<uint16_t> randomRGB(int32_t w, int32_t h, uint32_t seed) {
    std::vector<uint16_t> rgb(size_t(w) * size_t(h) * 3);
    for (int k = 0; k < 3; ++k) {
        // Each channel gets its own seed; with a shared one the three mosaics would be equal and
        // the tile would be grey, hiding mistakes that mix up channels.
        const std::vector<uint16_t> m = randomMosaic(w, h, seed + uint32_t(k));
        for (size_t i = 0; i < m.size(); ++i) rgb[i * 3 + size_t(k)] = m[i];
    }
    // Row 1 becomes black and the last row white. The guard on h keeps the two apart: at h = 2
    // both would be row 1, and at h = 1 row 1 would lie outside the tile.
    for (int32_t x = 0; x < w && h > 2; ++x)
        for (int k = 0; k < 3; ++k) {
            rgb[(size_t(1) * w + x) * 3 + k] = 0;
            rgb[(size_t(h - 1) * w + x) * 3 + k] = 65535;
        }
    return rgb;
}

// About one sample in four is forced to an end of the range, half of those to 0 and half to 65535,
// so that black and clipping turn up often. The fixed seed and mt19937 give the same plane on each
// run.
std::vector<uint16_t> randomPlane(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint16_t> v(n);
    for (uint16_t& s : v) s = uint16_t(rng() % 4 == 0 ? (rng() % 2) * 65535 : rng() % 65536);
    return v;
}

struct tileSize_s {
    int32_t w, h;
};
// A padded tile, one whose half-size plane is rounded up, one whose odd last column has no half-size pixel,
// and one smaller than a hand-vectorised work-item.
constexpr tileSize_s kSizes[] = {{96, 64}, {50, 34}, {33, 17}, {3, 5}};

// The array sits in a struct so that a set can be copied, as the tests do when they pick
// kWeights[0] and kWeights[2] into a new list; a bare array could not be.
struct weightSet_s {
    float w[3];
};
// Luminance weights: typical, past the limit of 4 (and with a zero), and small.
constexpr weightSet_s kWeights[] = {{{0.2126f, 0.7152f, 0.0722f}}, {{1.6f, 0.0f, 5.0f}}, {{0.3f, 0.45f, 0.25f}}};
// Reciprocal weights: of the first set, past both limits, and mixed.
constexpr weightSet_s kInverseWeights[] = {
    {{1.0f / 0.2126f, 1.0f / 0.7152f, 1.0f / 0.0722f}}, {{0.1f, 3.0e6f, 1.0f}}, {{2.5f, 1.25f, 7.0f}}};

TEST(NRChromaKernels, EveryRegisteredFunctionExistsAndCPUOnlyFormsAreAbsentOnTheGPUPaths) {
    SKIP_WITHOUT_OPENCL();
    for (form f : kForms) {
        NRDevice d(f, 32, 32);
        ASSERT_TRUE(d.ok) << formName(f);
        // Expects a kernel unless the form is gpu and the row is CPU-only. Id 0 is therefore
        // absent on gpu, while id 1, its one-block counterpart, is present everywhere.
        for (const reconstructionKernel_s& k : kNRKernels)
            EXPECT_EQ(d.has(k.id), f != form::gpu || !k.CPUonly) << formName(f) << " " << k.functionName;
    }
}

TEST(NRChromaKernels, ScatterEqualsTheReferenceInEveryForm) {
    SKIP_WITHOUT_OPENCL();
    for (const tileSize_s s : kSizes)
        for (form f : kForms) {
            NRDevice d(f, s.w, s.h);
            ASSERT_TRUE(d.ok);
            const std::vector<uint16_t> rgb = randomRGB(s.w, s.h, 11 + uint32_t(s.w));
            for (const weightSet_s& wt : kWeights) {
                // Computed once per weight set and shared by both kernels, since the reference
                // does not depend on the form or on the size of a work-item.
                const nrScatterResult_s ref = referenceNRScatter(rgb.data(), s.w, s.h, wt.w);
                for (int32_t id : {0, 1}) {
                    // Passes over the CPU-only kernel on gpu. The registration test above makes
                    // sure that this skip cannot hide a kernel that should exist.
                    if (!d.has(id)) continue;
                    SCOPED_TRACE(std::string(formName(f)) + " kernel " + std::to_string(id) + " " +
                                 std::to_string(s.w) + "x" + std::to_string(s.h) + " weight " + std::to_string(wt.w[0]));
                    _OpenCLSharedBuffer* in = d.upload(rgb, s.w, s.h, 3);
                    _OpenCLSharedBuffer* y = d.take(s.w, s.h, 1);
                    _OpenCLSharedBuffer* hrgb = d.take(d.hw, d.hh, 3);
                    ASSERT_TRUE(in && y && hrgb);
                    ASSERT_TRUE(runScatter(d, id, in, y, hrgb, wt.w));
                    // A tolerance of 0 asks for equal samples, so a change of rounding in a kernel
                    // has to be made in the reference too, and the other way round.
                    EXPECT_TRUE(equalWithin(d.read(y), ref.y, 0));
                    EXPECT_TRUE(equalWithin(d.read(hrgb), ref.hrgb, 0));
                    // Six launches run on one device, more than its pool could feed without
                    // returns, so the buffers go back as soon as they have been read.
                    for (_OpenCLSharedBuffer* b : {in, y, hrgb}) d.giveBack(b);
                }
            }
        }
}

TEST(NRChromaKernels, GatherEqualsTheReferenceInEveryForm) {
    SKIP_WITHOUT_OPENCL();
    for (const tileSize_s s : kSizes)
        for (form f : kForms) {
            NRDevice d(f, s.w, s.h);
            ASSERT_TRUE(d.ok);
            // Random luminance and chroma, so that the ratio meets black chroma, clipping and large scales.
            const std::vector<uint16_t> lum = randomPlane(size_t(s.w) * s.h, 3);
            std::vector<uint16_t> chroma = randomPlane(size_t(d.hw) * d.hh * 3, 5);
            // Blackens the first 8 half-size pixels, 24 samples, so that whole neighbourhoods have
            // no chroma and the case without a ratio is met. The min keeps the fill inside a plane
            // that has fewer samples.
            std::fill(chroma.begin(), chroma.begin() + std::min<size_t>(chroma.size(), 24), 0);
            for (const weightSet_s& iw : kInverseWeights) {
                const std::vector<uint16_t> ref = referenceNRGather(lum.data(), chroma.data(), s.w, s.h, iw.w);
                // 11 is the CPU-only block form and 12 the form that exists on each device. Both
                // must match the one reference.
                for (int32_t id : {11, 12}) {
                    if (!d.has(id)) continue;
                    SCOPED_TRACE(std::string(formName(f)) + " kernel " + std::to_string(id) + " " +
                                 std::to_string(s.w) + "x" + std::to_string(s.h) + " weight " + std::to_string(iw.w[0]));
                    _OpenCLSharedBuffer* y = d.upload(lum, s.w, s.h, 1);
                    _OpenCLSharedBuffer* hrgb = d.upload(chroma, d.hw, d.hh, 3);
                    _OpenCLSharedBuffer* out = d.take(s.w, s.h, 3);
                    ASSERT_TRUE(y && hrgb && out);
                    ASSERT_TRUE(runGather(d, id, y, hrgb, out, iw.w));
                    EXPECT_TRUE(equalWithin(d.read(out), ref, 0));
                    for (_OpenCLSharedBuffer* b : {y, hrgb, out}) d.giveBack(b);
                }
            }
        }
}

// Scatter then gather on the device, by the forms of one variant.
std::vector<uint16_t> roundTrip(NRDevice& d, int32_t scatterID, int32_t gatherID, const std::vector<uint16_t>& rgb,
                                const float wt[3]) {
    // The weights have to be non-zero here, which rules out the second set of kWeights with its
    // zero.
    const float iw[3] = {1.0f / wt[0], 1.0f / wt[1], 1.0f / wt[2]};
    _OpenCLSharedBuffer* in = d.upload(rgb, d.w, d.h, 3);
    _OpenCLSharedBuffer* y = d.take(d.w, d.h, 1);
    _OpenCLSharedBuffer* hrgb = d.take(d.hw, d.hh, 3);
    _OpenCLSharedBuffer* out = d.take(d.w, d.h, 3);
    std::vector<uint16_t> result;
    // The chain stops at the first step that fails and leaves the result empty. An ASSERT is not
    // possible in a function that returns a value, so the caller's comparison has to notice the
    // empty vector.
    if (in && y && hrgb && out && runScatter(d, scatterID, in, y, hrgb, wt) && runGather(d, gatherID, y, hrgb, out, iw))
        result = d.read(out);
    // A buffer that could not be had is null here and is passed over; the others still go back to
    // the pool.
    for (_OpenCLSharedBuffer* b : {in, y, hrgb, out})
        if (b) d.giveBack(b);
    return result;
}

struct colour_s {
    uint16_t c[3];
};

// The samples of the pixels of a w x h tile (values) whose luminance is at most that of their interpolated
// half-size RGB, both from the scatter of the tile rgb.
std::vector<uint16_t> samplesNoBrighterThanTheirChroma(const std::vector<uint16_t>& values,
                                                       const std::vector<uint16_t>& rgb, tileSize_s s,
                                                       const float wt[3]) {
    // The choice of pixels rests on rgb alone and values only supplies the samples. Two calls with
    // the same rgb therefore keep the same pixels in the same order, and their results can be
    // compared one by one.
    const nrScatterResult_s planes = referenceNRScatter(rgb.data(), s.w, s.h, wt);
    const int32_t hw = nrHalfPlaneSize(s.w), hh = nrHalfPlaneSize(s.h);
    const nrLuminanceWeights_s q = nrScatterWeights(wt);
    std::vector<uint16_t> kept;
    // An empty result of a failed round trip ends here, before the copy below would read past its
    // end.
    if (values.size() != rgb.size()) return kept;
    for (int32_t y = 0; y < s.h; ++y)
        for (int32_t x = 0; x < s.w; ++x) {
            int64_t s16[3];
            // Fills s16 with the interpolated channels times 16, the sum of the weights 9, 3, 3
            // and 1.
            nrHalfSizeSum16(planes.hrgb.data(), hw, hh, 3 * hw, x, y, s16);
            const size_t p = size_t(y) * s.w + x;
            // Compares without a division. The sums carry a factor of 16, or 4 bits, so the shift
            // of 28 leaves 24 fraction bits for the weights. Equal luminance is kept; a brighter
            // pixel is dropped.
            if ((int64_t(planes.y[p]) << 28) > q.q[0] * s16[0] + q.q[1] * s16[1] + q.q[2] * s16[2]) continue;
            kept.insert(kept.end(), values.begin() + 3 * p, values.begin() + 3 * p + 3);
        }
    return kept;
}

TEST(NRChromaKernels, ScatterThenGatherReturnsFlatColoursAndOneHueOfRandomBrightness) {
    SKIP_WITHOUT_OPENCL();
    // The sides differ and neither is a multiple of 4, so swapped dimensions or a partly filled
    // work-item would show.
    const tileSize_s s{50, 34};
    const colour_s flat[] = {{{0, 0, 0}},       {{65535, 65535, 65535}}, {{65535, 0, 0}},
                             {{0, 0, 65535}},   {{1000, 20000, 300}},    {{12345, 54321, 777}},
                             {{50, 100, 33333}}};  // blue far above its luminance: Y's rounding alone costs 3
    // Weights whose sum stays at most 1, so that white's luminance fits 16 bits.
    const weightSet_s weights[] = {kWeights[0], kWeights[2]};
    // One hue at random brightness: the luminance plane's rounding costs a channel up to a level times its
    // ratio to the luminance, which this hue keeps near 1; the half-size plane's rounding, scaled by a pixel's
    // brightness over its neighbourhood's, adds a level at most where neighbours are darker. No sample is off
    // by 2 where the pixel is no brighter than its interpolated neighbourhood (checked on the whole range).
    struct hueField_s {
        uint32_t darkest;
        int tolerance;
        std::vector<uint16_t> rgb;
    };
    // From 16384 upward the whole field must come back within 1. From 0 upward dark pixels lie
    // beside bright ones, and 2 is allowed. The pixels are filled in below, before the device
    // loop, so that the forms share one input.
    hueField_s oneHue[] = {{16384, 1, {}}, {0, 2, {}}};
    std::mt19937 rng(17);
    const float hue[3] = {0.8f, 1.0f, 0.6f};
    for (hueField_s& field : oneHue) {
        field.rgb.resize(size_t(s.w) * s.h * 3);
        for (size_t i = 0; i < field.rgb.size() / 3; ++i) {
            // For darkest = 16384 the remainder runs from 0 to 49151 and b from 16384 to 65535.
            // The largest hue factor is 1, so no channel passes 65535.
            const float b = float(field.darkest + rng() % (65536 - field.darkest));
            for (int k = 0; k < 3; ++k) field.rgb[i * 3 + k] = uint16_t(std::lround(hue[k] * b));
        }
    }
    for (form f : kForms) {
        NRDevice d(f, s.w, s.h);
        ASSERT_TRUE(d.ok);
        // Pairs the block kernels on the plain CPU form and the single ones elsewhere, because 0
        // and 11 do not exist on gpu.
        const int32_t scatterID = f == form::cpu ? 0 : 1, gatherID = f == form::cpu ? 11 : 12;
        for (const weightSet_s& wt : weights) {
            for (const colour_s& c : flat) {
                SCOPED_TRACE(std::string(formName(f)) + " colour " + std::to_string(c.c[0]) + "," +
                             std::to_string(c.c[1]) + "," + std::to_string(c.c[2]));
                std::vector<uint16_t> field(size_t(s.w) * s.h * 3);
                for (size_t i = 0; i < field.size(); ++i) field[i] = c.c[i % 3];
                // In a flat tile the interpolation changes nothing, so what is left is the
                // rounding of the planes and of the gather, held to one level.
                EXPECT_TRUE(equalWithin(roundTrip(d, scatterID, gatherID, field, wt.w), field, 1));
            }
            for (const hueField_s& field : oneHue) {
                const std::vector<uint16_t> out = roundTrip(d, scatterID, gatherID, field.rgb, wt.w);
                EXPECT_TRUE(equalWithin(out, field.rgb, field.tolerance)) << formName(f) << " darkest " << field.darkest;
                // The second check tightens the field that starts at 0: samples of pixels no
                // brighter than their interpolated chroma must be within 1, although the whole
                // field may be off by 2.
                EXPECT_TRUE(equalWithin(samplesNoBrighterThanTheirChroma(out, field.rgb, s, wt.w),
                                        samplesNoBrighterThanTheirChroma(field.rgb, field.rgb, s, wt.w), 1))
                    << formName(f) << " darkest " << field.darkest;
            }
        }
    }
}

TEST(NRChromaGather, InterpolatesTheChromaTowardThePixelWithWeights9331) {
    // Half-size columns 0-3 grey, 4-7 with three times the red: the red-to-green ratio of each full-size
    // column shows which half-size columns it mixes and how much.
    const int32_t w = 16, h = 16, hw = nrHalfPlaneSize(w), hh = nrHalfPlaneSize(h);
    // Green and blue stay at 1000 throughout, so red over green reads off the mixed red directly.
    std::vector<uint16_t> chroma(size_t(hw) * hh * 3, 1000);
    for (int32_t j = 0; j < hh; ++j)
        for (int32_t i = 4; i < hw; ++i) chroma[(size_t(j) * hw + i) * 3] = 3000;
    // Bright enough for a fine ratio yet free of clipping: at ratio 3 the chroma's luminance is
    // 1500, the scale 30000 / 1500 = 20, and red comes to 60000.
    const std::vector<uint16_t> lum(size_t(w) * h, 30000);
    const float iw[3] = {1.0f / 0.25f, 1.0f / 0.5f, 1.0f / 0.25f};
    const std::vector<uint16_t> out = referenceNRGather(lum.data(), chroma.data(), w, h, iw);
    struct Column {
        int32_t x;
        double ratio;
    };
    // Weights 9, 3, 3, 1 split 3/4 to 1/4 along a row. Column 7 lies in half-size column 3 and
    // leans toward 4: (3 x 1000 + 1 x 3000) / 4 = 1500, ratio 1.5. Column 8 lies in 4 and leans
    // toward 3, giving 2500. Columns 6 and 9 lean away from the step and stay pure, and 0 and 15
    // test the clamped edges.
    const Column columns[] = {{6, 1.0}, {7, 1.5}, {8, 2.5}, {9, 3.0}, {0, 1.0}, {15, 3.0}};
    for (const Column& c : columns)
        for (int32_t y : {0, 7, 15}) {
            const uint16_t* p = &out[(size_t(y) * w + c.x) * 3];
            EXPECT_NEAR(double(p[0]) / p[1], c.ratio, 0.002) << c.x << "," << y;
            EXPECT_EQ(p[1], p[2]);
            // The gather must also keep the pixel's luminance: the weighted sum of the output
            // returns to 30000 within the rounding of the channels.
            EXPECT_NEAR(0.25 * p[0] + 0.5 * p[1] + 0.25 * p[2], 30000, 1) << c.x << "," << y;
        }
}

TEST(NRChromaKernels, GatherOfBlackChromaIsGreyOfTheLuminance) {
    const float iw[3] = {1.0f / 0.25f, 1.0f / 0.5f, 1.0f / 0.25f};
    const nrLuminanceWeights_s q = nrGatherWeights(iw);
    // With no chroma the luminance to divide by is 0, so no ratio exists. The pixel must fall back
    // to its own luminance in each channel, exactly, at both ends of the range as well.
    const int64_t black[3] = {0, 0, 0};
    for (uint16_t y : {uint16_t(0), uint16_t(1), uint16_t(30000), uint16_t(65535)}) {
        uint16_t out[3];
        nrGatherPixel(y, black, q, out);
        EXPECT_EQ(out[0], y);
        EXPECT_EQ(out[1], y);
        EXPECT_EQ(out[2], y);
    }
}

TEST(NRChromaGather, TwoHuesWhosePlanesAgreeBoundTheRoundTripAtTwoLevels) {
    // Two 4 x 4 fields of one hue each, (0.8, 1, 0.6) and one whose red is 0.8000458: pixel (1, 1) at
    // brightness 65465, the rest at 19637 (the same colour in both hues). Both give the same luminance and
    // half-size planes, yet the pixel's red differs by 3, so no gather of these planes is within 1 of both;
    // this gather is within 2 of each.
    const int32_t w = 4, h = 4;
    const colour_s neighbour{{15710, 19637, 11782}};
    const colour_s pixel[2] = {{{52372, 65465, 39279}}, {{52375, 65465, 39279}}};
    // Confirms that the literals really are the rounded products. Red of the bright pixel is 0.8 x
    // 65465 = 52372 for one hue and 0.8000458 x 65465 = 52374.998, so 52375, for the other.
    for (int k = 0; k < 3; ++k) {
        const double hue[2][3] = {{0.8, 1.0, 0.6}, {0.8000458, 1.0, 0.6}};
        for (int f = 0; f < 2; ++f) {
            EXPECT_EQ(std::lround(hue[f][k] * 19637), neighbour.c[k]);
            EXPECT_EQ(std::lround(hue[f][k] * 65465), pixel[f].c[k]);
        }
    }
    for (const weightSet_s& wt : {kWeights[0], kWeights[2]}) {
        nrScatterResult_s planes[2];
        std::vector<uint16_t> field[2];
        for (int f = 0; f < 2; ++f) {
            field[f].resize(size_t(w) * h * 3);
            for (size_t i = 0; i < field[f].size(); ++i)
                field[f][i] = (i / 3 == size_t(w) + 1 ? pixel[f] : neighbour).c[i % 3];
            planes[f] = referenceNRScatter(field[f].data(), w, h, wt.w);
        }
        // With the first weights the pixel's luminance is 60790.80 or 60791.44, both rounding to
        // 60791. Its half-size red is (3 x 15710 + 52372) / 4 = 24875.5 or, with 52375, 24876.25,
        // and both round to 24876. The planes therefore cannot tell the two fields apart.
        EXPECT_EQ(planes[0].y, planes[1].y);
        EXPECT_EQ(planes[0].hrgb, planes[1].hrgb);
        const float iw[3] = {1.0f / wt.w[0], 1.0f / wt.w[1], 1.0f / wt.w[2]};
        const std::vector<uint16_t> out = referenceNRGather(planes[0].y.data(), planes[0].hrgb.data(), w, h, iw);
        // One output is held against both fields, whose reds are 3 apart, so a red within 2 of
        // each has to be 52373 or 52374.
        for (int f = 0; f < 2; ++f) EXPECT_TRUE(equalWithin(out, field[f], 2)) << "hue " << f;
    }
}

struct blurPass_s {
    int32_t blockID, pixelID, scale;
    bool despeckle;
};
// In order of the passes, which the four-pass test below relies on when it pairs them with its
// thresholds. Scale spreads the diamond's offsets apart, and the second pass alone takes the
// despeckle arguments.
const blurPass_s kPasses[] = {{2, 3, 1, false}, {4, 5, 3, true}, {6, 7, 7, false}, {8, 9, 14, false}};

// Pass a null ds for the passes without despeckling: their kernels have no such parameters, and
// the five values are appended to the argument list for the second pass only.
bool runBlur(NRDevice& d, int32_t id, _OpenCLSharedBuffer* in, _OpenCLSharedBuffer* out, int32_t threshold,
             const nrDespeckle_s* ds) {
    Launch l(id);
    l.buffer(in).buffer(out).shape(0, 0).shape(0, 1).shape(0, 2).value(threshold);
    if (ds)
        l.value(ds->enabled).value(ds->countThreshold).value(ds->luminanceThreshold).value(ds->differenceQ6)
            .value(ds->averageCloseIn);
    return l.run(d.ctx, 0);
}

TEST(NRChromaKernels, PowerBlurPassesEqualTheReferenceInEveryForm) {
    SKIP_WITHOUT_OPENCL();
    // Thresholds: none accepted, distances below 4, the record's pass-2 size, everything accepted.
    const int32_t thresholds[] = {0, 1, 2000000, INT_MAX};
    // Despeckle off, the record's settings, and one that takes every pixel for a speck (close-in mean).
    const nrDespeckle_s despeckles[] = {{0, 5, 5000, 166, 0}, {1, 5, 5000, 166, 0}, {1, 13, 65535, 0, 1}};
    // Half-size planes of a padded tile, and ones smaller than the largest diamond and than a work-item.
    const tileSize_s tiles[] = {{112, 80}, {50, 34}, {3, 5}};
    for (const tileSize_s t : tiles)
        for (form f : kForms) {
            NRDevice d(f, t.w, t.h);
            ASSERT_TRUE(d.ok);
            // The blur works on the half-size planes, so the input is made at hw x hh although the
            // device is built for the full tile.
            const std::vector<uint16_t> plane = randomRGB(d.hw, d.hh, 29 + uint32_t(t.w));
            for (const blurPass_s& p : kPasses)
                for (int32_t threshold : thresholds)
                    for (const nrDespeckle_s& ds : despeckles) {
                        // Compares addresses to run a pass without despeckling once per threshold,
                        // with the first record. That leaves 3 x 4 + 4 x 3 = 24 parameter sets for
                        // each plane and form.
                        if (!p.despeckle && &ds != &despeckles[0]) continue;
                        const std::vector<uint16_t> ref =
                            referenceNRPowerBlur(plane.data(), d.hw, d.hh, p.scale, threshold, p.despeckle ? &ds : nullptr);
                        for (int32_t id : {p.blockID, p.pixelID}) {
                            if (!d.has(id)) continue;
                            SCOPED_TRACE(std::string(formName(f)) + " kernel " + std::to_string(id) + " plane " +
                                         std::to_string(d.hw) + "x" + std::to_string(d.hh) + " threshold " +
                                         std::to_string(threshold) + " despeckle " + std::to_string(ds.enabled) +
                                         std::to_string(ds.averageCloseIn));
                            _OpenCLSharedBuffer* in = d.upload(plane, d.hw, d.hh, 3);
                            _OpenCLSharedBuffer* out = d.take(d.hw, d.hh, 3);
                            ASSERT_TRUE(in && out);
                            ASSERT_TRUE(runBlur(d, id, in, out, threshold, p.despeckle ? &ds : nullptr));
                            EXPECT_TRUE(equalWithin(d.read(out), ref, 0));
                            d.giveBack(in);
                            d.giveBack(out);
                        }
                    }
        }
}

std::vector<uint16_t> flatPlane(int32_t w, int32_t h, const colour_s& c) {
    std::vector<uint16_t> v(size_t(w) * h * 3);
    for (size_t i = 0; i < v.size(); ++i) v[i] = c.c[i % 3];
    return v;
}

// Returns a reference, so the same helper writes inputs and reads outputs. w is the plane's width
// in pixels, and the position is not checked against the plane.
uint16_t& sampleAt(std::vector<uint16_t>& v, int32_t w, int32_t x, int32_t y, int k) {
    return v[(size_t(y) * w + x) * 3 + k];
}

TEST(NRChromaPowerBlur, FlatStaysFlatAndAnImpulseSpreadsOverTheScaledDiamond) {
    const int32_t w = 64, h = 64;
    for (const blurPass_s& p : kPasses) {
        SCOPED_TRACE("scale " + std::to_string(p.scale));
        // A flat plane must survive whether no neighbour joins the mean or all of them do. The
        // channel at 65535 would show a sum that overflows or rounds upward, and the one at 0 any
        // offset.
        for (int32_t threshold : {0, 1, INT_MAX}) {
            const std::vector<uint16_t> flat = flatPlane(w, h, {{4000, 65535, 0}});
            EXPECT_EQ(referenceNRPowerBlur(flat.data(), w, h, p.scale, threshold, nullptr), flat);
        }
        // One bright pixel on black, every neighbour accepted: 13 pixels share it, 13 x 1300 = 16900.
        std::vector<uint16_t> impulse = flatPlane(w, h, {{0, 0, 0}});
        // The farthest tap is 2 x 14 = 28 away, so from column and row 32 the diamond covers 4 to
        // 60 and stays clear of the edges of a 64 x 64 plane.
        sampleAt(impulse, w, 32, 32, 1) = 16900;
        std::vector<uint16_t> out = referenceNRPowerBlur(impulse.data(), w, h, p.scale, INT_MAX, nullptr);
        const int32_t s = p.scale;
        const int32_t reached[][2] = {{0, 0}, {0, 2 * s}, {2 * s, 0}, {-s, -s}, {s, 0}, {0, -2 * s}};
        for (const auto& o : reached) EXPECT_EQ(sampleAt(out, w, 32 + o[0], 32 + o[1], 1), 1300) << o[0] << "," << o[1];
        // Positions between the taps or just outside the diamond. At scale 1 an offset of 1 is
        // itself a tap, so 3 is used instead.
        const int32_t missed[][2] = {{s > 1 ? 1 : 3, 0}, {2 * s + 1, 0}, {0, -2 * s - 1}, {s, s + 1}, {2 * s, s}};
        for (const auto& o : missed) EXPECT_EQ(sampleAt(out, w, 32 + o[0], 32 + o[1], 1), 0) << o[0] << "," << o[1];
    }
}

TEST(NRChromaPowerBlur, ThresholdDecidesWhichNeighboursJoinTheMean) {
    // A vertical step edge: left 1000, right 1000 + step in green.
    const int32_t w = 32, h = 16;
    struct Case {
        int32_t step, threshold;
        bool blurred;
    };
    // Squared distance step^2 against 16 x threshold.
    const Case cases[] = {{3, 1, true}, {4, 1, false}, {400, 10000, false}, {400, 10001, true}, {65535, INT_MAX, true}};
    // The comparison is strict. Step 3 gives 9 < 16 and blurs, while step 4 gives 16 against 16
    // and does not. Step 400 gives 160000, refused at 16 x 10000 and accepted at 16 x 10001 =
    // 160016. The last step is cut to 64535 by the clamp below, and 16 x INT_MAX needs more than
    // 32 bits.
    for (const Case& c : cases) {
        std::vector<uint16_t> edge = flatPlane(w, h, {{1000, 1000, 1000}});
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = w / 2; x < w; ++x) sampleAt(edge, w, x, y, 1) = uint16_t(std::min(1000 + c.step, 65535));
        const std::vector<uint16_t> out = referenceNRPowerBlur(edge.data(), w, h, 1, c.threshold, nullptr);
        // Column 15 is the last one left of the edge, and 4 of its 13 taps lie across it. Even the
        // step of 3 adds 12 / 13 to the mean, enough to round to 1001.
        const uint16_t left = out[(size_t(8) * w + w / 2 - 1) * 3 + 1];
        EXPECT_EQ(left != 1000, c.blurred) << c.step << " " << c.threshold << " " << left;
    }
}

TEST(NRChromaPowerBlur, DespeckleTurnsDarkColouredSpecksIntoTheirNeighbourhood) {
    const int32_t w = 32, h = 32;
    struct Case {
        colour_s speck;
        nrDespeckle_s ds;
        bool replaced;
    };
    // Enabled, count threshold 5, luminance threshold 5000, difference 166 in 64ths (about 2.59),
    // and the mean not taken close in. The cases below change one of these at a time.
    const nrDespeckle_s on{1, 5, 5000, 166, 0};
    const Case cases[] = {
        {{{30000, 2000, 2000}}, on, true},                        // red speck on dark grey
        {{{2000, 2000, 30000}}, on, true},                        // blue speck
        {{{30000, 2000, 2000}}, {0, 5, 5000, 166, 0}, false},     // despeckle off
        {{{30000, 2000, 2000}}, {1, 5, 1999, 166, 0}, false},     // neighbourhood too bright
        {{{30000, 30000, 2000}}, on, false},                      // green stands out as much: not a colour speck
        {{{30000, 2000, 2000}}, {1, 0, 5000, 166, 0}, false},     // count threshold below the centre itself
        {{{30000, 2000, 2000}}, {1, 5, 5000, 166, 1}, true},      // close-in mean
    };
    for (const Case& c : cases) {
        std::vector<uint16_t> plane = flatPlane(w, h, {{2000, 2000, 2000}});
        for (int k = 0; k < 3; ++k) sampleAt(plane, w, 16, 16, k) = c.speck.c[k];
        // At threshold 1000 a neighbour must be nearer than 16000 in squared distance, and the
        // speck is 28000 squared away. The plain blur therefore leaves it as it is, and any change
        // comes from despeckling.
        const std::vector<uint16_t> out = referenceNRPowerBlur(plane.data(), w, h, 3, 1000, &c.ds);
        // Red and blue must both equal the surrounding 2000, which covers red and blue specks with
        // one test.
        const bool replaced = out[(size_t(16) * w + 16) * 3] == 2000 && out[(size_t(16) * w + 16) * 3 + 2] == 2000;
        EXPECT_EQ(replaced, c.replaced) << c.speck.c[0] << "," << c.speck.c[1] << "," << c.speck.c[2];
        if (!c.replaced) {
            EXPECT_EQ(out[(size_t(16) * w + 16) * 3], c.speck.c[0]);
        }
    }
}

TEST(NRChromaPowerBlur, TheFourPassesAtTheRecordsThresholdsCutChromaNoiseAndKeepTheMean) {
    // Noise level 1 (sigma 1 % of the range at 15 % of it), colour amount 1, the record's passes and despeckle.
    reconstructionDataV4_s record{};
    record.cnrBias = 1.0f;
    noiseReductionParams_s params{};
    params.noiseLevel = 1.0f;
    params.colorNoiseReductionAmount = 1.0f;
    // The passes have to be set before the table is filled, because the thresholds and despeckle
    // values used below are read from that result.
    setStandardChromaPasses(&params);
    const noiseTableParams_s v = fillNoiseTableParameters(record, params);
    const int32_t thresholds[4] = {v.thresh1, v.thresh2, v.thresh3, v.thresh4};
    const nrDespeckle_s ds{v.pass2Despeckle, v.pass2DespeckleCountThreshold, v.pass2DespeckleLuminanceThreshold,
                           int32_t(std::lround(v.pass2DespeckleDifferenceAmount * 64)), v.pass2DespeckleAverageCloseIn};
    // A half-size plane at 15 % of the range; the 2 x 2 means halve the full-size sigma.
    const int32_t w = 96, h = 96;
    std::mt19937 rng(23);
    // 1 % of the range is 655.35, and the mean of four independent samples has half that
    // deviation, about 328.
    std::normal_distribution<double> noise(0.0, 0.01 * 65535 / 2);
    std::vector<uint16_t> plane(size_t(w) * h * 3);
    for (uint16_t& p : plane) p = uint16_t(std::clamp<long>(std::lround(9830 + noise(rng)), 0, 65535));
    std::vector<uint16_t> blurred = plane;
    // Each pass blurs the output of the one before it. Index 1 is the despeckling pass, as in
    // kPasses.
    for (int i = 0; i < 4; ++i)
        blurred = referenceNRPowerBlur(blurred.data(), w, h, kPasses[i].scale, thresholds[i], i == 1 ? &ds : nullptr);
    // Chroma as R - G and B - G, and the mean of each channel, away from the edges.
    auto stats = [&](const std::vector<uint16_t>& q, int k, bool chroma) {
        double sum = 0, sum2 = 0;
        int n = 0;
        // Leaves the 36 x 36 pixels in the middle. The margin of 30 exceeds the 28 pixels that the
        // widest pass reaches, so its taps stay on the plane.
        for (int32_t y = 30; y < h - 30; ++y)
            for (int32_t x = 30; x < w - 30; ++x) {
                const uint16_t* p = &q[(size_t(y) * w + x) * 3];
                const double c = chroma ? double(p[k]) - p[1] : double(p[k]);
                sum += c;
                sum2 += c * c;
                ++n;
            }
        const double mean = sum / n;
        return std::pair<double, double>(mean, std::sqrt(sum2 / n - mean * mean));
    };
    // Channel 1 is left out because green minus green is 0. The spread of R - G and of B - G has
    // to fall to 40 % or less.
    for (int k : {0, 2}) {
        EXPECT_LE(stats(blurred, k, true).second, 0.4 * stats(plane, k, true).second) << k;
    }
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(stats(blurred, k, false).first, stats(plane, k, false).first, 0.005 * 9830) << k;
}

TEST(NRChromaKernels, AddNoiseEqualsTheReference) {
    SKIP_WITHOUT_OPENCL();
    const tileSize_s s{50, 34};
    const std::vector<uint16_t> lum = randomPlane(size_t(s.w) * s.h, 41), noiseBits = randomPlane(size_t(s.w) * s.h, 43);
    std::vector<int16_t> noise(noiseBits.size());
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = int16_t(noiseBits[i]);  // the same bits as the device reads
    for (form f : kForms) {
        NRDevice d(f, s.w, s.h);
        ASSERT_TRUE(d.ok);
        // Amounts have 12 fraction bits: 0, 1.0, 256 and -1.0. At 1 << 20 a noise sample near
        // 32768 makes a product near 2 to the 35th, beyond 32 bits.
        for (int32_t amount : {0, 4096, 1 << 20, -4096}) {
            SCOPED_TRACE(std::string(formName(f)) + " amount " + std::to_string(amount));
            _OpenCLSharedBuffer* y = d.upload(lum, s.w, s.h, 1);
            _OpenCLSharedBuffer* n = d.upload(noiseBits, s.w, s.h, 1);
            _OpenCLSharedBuffer* out = d.take(s.w, s.h, 1);
            ASSERT_TRUE(y && n && out);
            ASSERT_TRUE(Launch(46).buffer(y).buffer(n).buffer(out).shape(0, 0).shape(0, 1).value(amount).run(d.ctx, 0));
            EXPECT_TRUE(equalWithin(d.read(out), referenceNRAddNoise(lum.data(), noise.data(), s.w, s.h, amount), 0));
            for (_OpenCLSharedBuffer* b : {y, n, out}) d.giveBack(b);
        }
    }
}

TEST(NRChromaAddNoise, AddsTheSignedNoiseTimesTheAmountWithinRange) {
    struct Case {
        uint16_t y;
        int16_t noise;
        int32_t amountQ12;
        uint16_t expected;
    };
    // The product is rounded by adding a half and rounding down: 1 x 2048 is 0.5 and becomes 1,
    // while -1 x 2048 is -0.5 and becomes 0. The result is then clamped, so 65000 + 32767 ends at
    // 65535 and 100 - 32768 at 0.
    const Case cases[] = {
        {1000, 0, 1 << 20, 1000},       {1000, 1000, 4096, 2000},  {1000, -500, 2048, 750},
        {1000, 1, 2048, 1001},          {1000, -1, 2048, 1000},  // halves round up
        {65000, 32767, 4096, 65535},    {100, -32768, 4096, 0},    {1000, 7000, 0, 1000},
        {1000, 100, -4096, 900},
    };
    for (const Case& c : cases)
        EXPECT_EQ(referenceNRAddNoise(&c.y, &c.noise, 1, 1, c.amountQ12)[0], c.expected)
            << c.y << " " << c.noise << " " << c.amountQ12;
}

}  // namespace
