/*
 * Launches X-Trans kernels one at a time on an OpenCL device and compares their output, sample by
 * sample, with C++ references from xtransref. The fixture's run() does the device work for both
 * tests: it sizes and fills the buffers, binds the arguments, launches and reads back. One
 * environment serves all launches of a test, so run() sets up its buffer shapes anew each time.
 * Where a kernel needs the output of another stage, it gets the reference's plane or a random one
 * rather than a device result, so each kernel is judged by itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "recon/opencl/RawKernels.h"
#include "recon/opencl/reference/FujiXTransReference.h"
#include "recon/opencl/tests/CorrectionKernelHarness.h"
#include "recon/opencl/tests/RawTestSupport.h"

namespace {

using namespace rawtest;
using opencltest::kernelValue_s;
using opencltest::value;
using xtransref::plane;

// One input or output of a launch: its samples per pixel and, for inputs, the data.
struct buffer_s {
    // 1 for a single plane or 3 for interleaved RGB; run() treats anything other than 1 as 3. data
    // holds w * h * samples values.
    int32_t samples;
    plane data;
};

// Runs one X-Trans kernel of an environment over w x h: buffers (inputs, then outputs), shapes w, h, the
// values; the outputs, or none when the launch failed.
struct XTransKernels : testing::Test {
    void SetUp() override {
        if (!openCLDeviceAvailable(CL_DEVICE_TYPE_CPU)) GTEST_SKIP() << "no OpenCL platform offers a CPU device";
        tables = std::make_unique<NoiseTables>(plainBayerRecord());
        ASSERT_TRUE(tables->ok);
        // The environment is given a pointer into tables, so tables has to be built first and
        // outlive it.
        env = std::make_unique<RawEnvironment>(plainBayerRecord(9), 0, &tables->t);
        ASSERT_TRUE(env->ok);
    }
    // Arguments are bound in the order in, outputs, after, w, h, values, and this has to be the
    // kernel's own parameter order. after is for kernels that take more buffers behind their
    // output. An empty result means failure, so callers check the size before indexing.
    std::vector<plane> run(int32_t id, int w, int h, const std::vector<buffer_s>& in, std::vector<int32_t> outSamples,
                           const std::vector<kernelValue_s>& values, const std::vector<buffer_s>& after = {}) {
        openCLContext_s* c = &env->env->C;
        resetSharedBufferShapes(c);
        // Buffers are allocated per shape, so inputs and outputs are counted together. The
        // defringe launch, with RGB in and out plus two planes, gives n1 = 2 and n3 = 2; the stuck
        // pixel launch, with one input, one output and four tables, gives n1 = 6.
        int32_t n1 = 0, n3 = 0;
        for (const buffer_s& b : in) (b.samples == 1 ? n1 : n3)++;
        for (const buffer_s& b : after) (b.samples == 1 ? n1 : n3)++;
        for (int32_t s : outSamples) (s == 1 ? n1 : n3)++;
        std::vector<plane> out;
        // A shape with no buffers is left out. The 2 is the size of a sample in bytes.
        if ((n1 && !addSharedBufferShape(c, n1, w, h, 1, 2, CL_MEM_READ_WRITE, 0)) ||
            (n3 && !addSharedBufferShape(c, n3, w, h, 3, 2, CL_MEM_READ_WRITE, 0)) ||
            !allocateBuffersInContext(c, 1, nullptr, 0, nullptr, 0))
            return out;
        openCLKernelArgs_s args;
        initKernelArgs(&args, id);
        std::vector<_OpenCLSharedBuffer*> outputs;
        // Stays true only while every buffer is found and filled. A buffer that is not found is
        // never written or bound, and the launch below is then skipped, so a short argument list
        // does not reach the kernel.
        bool good = true;
        auto inputs = [&](const std::vector<buffer_s>& list) {
            for (const buffer_s& b : list) {
                _OpenCLSharedBuffer* buf = findSharedBuffer(c, w, h, b.samples, 2, 0);
                good = good && buf && writeBuffer(c, buf->buf, b.data.data(), b.data.size() * 2);
                if (buf) addBufferArg(&args, buf);
            }
        };
        inputs(in);
        for (int32_t s : outSamples) {
            _OpenCLSharedBuffer* buf = findSharedBuffer(c, w, h, s, 2, 1);
            // Outputs start as 0xA5A5, that is 42405, so a pixel the kernel leaves unwritten
            // stands out. With zeros, the all-zero case could pass without the kernel writing
            // anything.
            const plane garbage(size_t(w) * h * size_t(s), 0xA5A5);
            good = good && buf && writeBuffer(c, buf->buf, garbage.data(), garbage.size() * 2);
            if (buf) addBufferArg(&args, buf);
            outputs.push_back(buf);
        }
        inputs(after);
        addShapeArg(&args, 0, 0);
        addShapeArg(&args, 0, 1);
        // A value is passed as raw bytes with its size, so its C++ type has to match the kernel's
        // parameter. This is why the tests spell out int32_t and uint16_t around literals.
        for (const kernelValue_s& v : values) addOtherArg(&args, int32_t(v.bytes.size()), v.bytes.data());
        setKernelArgsWorkSize(&args, 0);
        if (good && setKernelArgsAndRun(c, &args)) {
            for (size_t i = 0; i < outputs.size(); ++i) {
                plane p(size_t(w) * h * size_t(outSamples[i]));
                if (!readBuffer(c, outputs[i]->buf, p.size() * 2, p.data())) return {};
                out.push_back(std::move(p));
            }
        }
        // Comes after the read-back, which still needs the device buffers.
        releaseSharedBuffers(c);
        return out;
    }
    // Members are destroyed in reverse order, so env goes before the tables it points to. Keep
    // this order.
    std::unique_ptr<NoiseTables> tables;
    std::unique_ptr<RawEnvironment> env;
};

plane randomPlane(int w, int h, uint32_t seed, int lo, int hi) {
    std::mt19937 rng(seed);
    // Both bounds are included. Equal arguments give the same plane again, so a failure can be
    // repeated.
    std::uniform_int_distribution<int> d(lo, hi);
    plane p(size_t(w) * h);
    for (uint16_t& v : p) v = uint16_t(d(rng));
    return p;
}

// A smooth field with an edge across it and a few isolated spikes.
plane structuredPlane(int w, int h, uint32_t seed) {
    std::mt19937 rng(seed);
    plane p(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The edge runs where 3x exceeds 2y + 20. At y = 10, x = 10 gives 3000 + 900 + 400 =
            // 4300, while x = 20 is past the edge and gives 3000 + 1800 + 400 + 20000 = 25200.
            int v = 3000 + 90 * x + 40 * y + (3 * x > 2 * y + 20 ? 20000 : 0);
            // About one sample in 29 becomes a spike, and a second draw makes it white or black.
            // That draw happens only on a hit, so changing the rate moves the later spikes too.
            if (rng() % 29 == 0) v = int(rng() % 2) ? 65535 : 0;
            p[size_t(y) * w + x] = uint16_t(std::clamp(v, 0, 65535));
        }
    return p;
}

struct inputs_s {
    const char* what;
    int w, h;
    plane mosaic;
};

// The mosaic must hold w * h samples. The X-Trans pattern repeats every 6 pixels: 13 x 19 leaves
// one pixel over in both directions, while the other sizes are multiples of 6. The flat cases put
// the arithmetic at both ends of the 16-bit range.
std::vector<inputs_s> inputCases() {
    return {
        {"random 48 x 48", 48, 48, randomPlane(48, 48, 1, 0, 65535)},
        {"structured 54 x 30", 54, 30, structuredPlane(54, 30, 2)},
        {"random 13 x 19 (partial blocks)", 13, 19, randomPlane(13, 19, 3, 0, 16383)},
        {"all zero", 12, 12, plane(144, 0)},
        {"all white", 18, 12, plane(216, 65535)},
    };
}

void expectEqualPlanes(const plane& device, const plane& reference, int tolerance = 0) {
    // The empty plane of a failed launch is reported here. The fatal failure leaves only this
    // function, so the calling test goes on with its next kernel.
    ASSERT_EQ(device.size(), reference.size());
    int worst = 0;
    size_t where = 0;
    for (size_t i = 0; i < device.size(); ++i) {
        const int d = std::abs(int(device[i]) - int(reference[i]));
        // Strictly greater keeps the first position of the largest difference, which the message
        // then prints.
        if (d > worst) worst = d, where = i;
    }
    EXPECT_LE(worst, tolerance) << "at sample " << where << ": device " << device[where] << ", reference "
                                << reference[where];
}

TEST_F(XTransKernels, CorrectionsEqualTheirReferences) {
    int32_t black[36], gain[36];
    // One entry per site of the 6 x 6 pattern. The periods 7 and 5 do not divide 6, so
    // neighbouring rows of the pattern differ and a swapped row shows: site 2 has black 200 and
    // gain 5496, site 8 below it has 100 and 6196. Site 5 has a negative gain.
    for (int i = 0; i < 36; ++i) {
        black[i] = 100 * (i % 7);
        gain[i] = i == 5 ? -1 : 4096 + 700 * (i % 5);
    }
    // The kernel takes the 36 values as vectors of 16, 16 and 4, so both arrays are cut at 16 and
    // 32.
    std::array<int32_t, 16> b0{}, b1{}, g0{}, g1{};
    std::copy(black, black + 16, b0.begin());
    std::copy(black + 16, black + 32, b1.begin());
    std::copy(gain, gain + 16, g0.begin());
    std::copy(gain + 16, gain + 32, g1.begin());
    const std::array<int32_t, 4> b2{black[32], black[33], black[34], black[35]}, g2{gain[32], gain[33], gain[34], gain[35]};
    // The fourth lane is padding. The first three repeat the limits given to the highlight
    // reference as m, and both have to change together.
    const std::array<int32_t, 4> maxima{30000, 20000, 40000, 0};
    for (const inputs_s& c : inputCases()) {
        SCOPED_TRACE(c.what);
        const int w = c.w, h = c.h;
        const std::vector<buffer_s> in{{1, c.mosaic}};
        // A failed launch becomes an empty plane, which the size check in expectEqualPlanes turns
        // into a test failure.
        auto one = [&](int32_t id, const std::vector<kernelValue_s>& v) {
            const std::vector<plane> out = run(id, w, h, in, {1}, v);
            return out.empty() ? plane{} : out[0];
        };
        {
            SCOPED_TRACE("black subtract and premultiply");
            expectEqualPlanes(one(kFujiXTransBlackSubtractAndPremultiplyKernel,
                                  {value(b0), value(b1), value(b2), value(g0), value(g1), value(g2)}),
                              xtransref::blackSubtractAndPremultiply(c.mosaic, w, h, black, gain));
        }
        // Ordinary factors, then all zero, then the smallest hot and dead factors with a large
        // third one.
        for (auto [hot, dead, notice] : {std::array<int32_t, 3>{4096, 8192, 2048}, {0, 0, 0}, {1, 1, 65536}}) {
            SCOPED_TRACE("stuck pixels");
            // The noise tables stand in as planes of the mosaic's size: the kernel does not read them.
            const buffer_s table{1, plane(size_t(w) * h, 0)};
            const std::vector<plane> r = run(kFujiStuckPixelEliminationKernel, w, h, in, {1},
                                             {value(hot), value(dead), value(notice)}, {table, table, table, table});
            // Fatal, because r[0] is read next.
            ASSERT_EQ(r.size(), 1u);
            expectEqualPlanes(r[0], xtransref::stuckPixelElimination(c.mosaic, w, h, hot, dead, notice));
        }
        for (int32_t noise : {0, 400, -5}) {
            SCOPED_TRACE("green despeckle");
            expectEqualPlanes(one(kFujiXTransGreenDespeckleKernel, {value(noise)}),
                              xtransref::greenDespeckle(c.mosaic, w, h, noise));
        }
        {
            SCOPED_TRACE("highlights");
            const int32_t m[3] = {30000, 20000, 40000};
            // The reference takes only the three maxima and 65535. The values 1, 2 and 3 and the
            // closing zeros have no counterpart there, so a match also shows that they do not
            // affect this result.
            expectEqualPlanes(one(kHighlightRecoveryFujiXTransKernel,
                                  {value(uint16_t(1)), value(uint16_t(2)), value(uint16_t(3)), value(uint16_t(65535)),
                                   value(maxima), value(maxima), value(int32_t(0)), value(int32_t(0))}),
                              xtransref::highlightRecovery(c.mosaic, w, h, m, 65535));
        }
        plane red, blue;
        // Made by the reference, checked against the kernel just below, and then used as inputs of
        // the chromatic aberration kernel.
        xtransref::redBluePlanar(c.mosaic, w, h, &red, &blue);
        {
            SCOPED_TRACE("red and blue planes");
            // The zero plane and the value 1 fill kernel parameters that the reference does not
            // have.
            const std::vector<plane> out = run(kFujiXTransMakeRedBluePlanar2Kernel, w, h,
                                               {{1, c.mosaic}, {1, plane(size_t(w) * h, 0)}}, {1, 1}, {value(int32_t(1))});
            ASSERT_EQ(out.size(), 2u);
            expectEqualPlanes(out[0], red);
            expectEqualPlanes(out[1], blue);
        }
        struct ca_s {
            const char* what;
            int32_t row, col, points;
            float inverse, lateral, redSlope, blueSlope;
        } aberrations[] = {{"none", 0, 0, 4, 1.0f / 3000.0f, 0.0f, 0.0f, 0.0f},
                           {"small shifts", -500, 1200, 4, 1.0f / 3000.0f, 0.0005f, 0.0008f, -0.0006f},
                           {"held at four sites", 2000, -2000, 16, 1.0f / 100.0f, 0.01f, 0.02f, -0.03f},
                           {"one point", 10, 10, 1, 0.0f, 0.001f, 0.0f, 0.0f}};
        for (const ca_s& a : aberrations) {
            SCOPED_TRACE(a.what);
            float L[16], R[16], B[16];
            // The tables are straight lines through zero. For the small shifts, entry 4 is 0.002
            // in L, 0.0032 in R and -0.0024 in B. All 16 entries are filled, although points is as
            // low as 1.
            for (int i = 0; i < 16; ++i) {
                L[i] = a.lateral * float(i);
                R[i] = a.redSlope * float(i);
                B[i] = a.blueSlope * float(i);
            }
            // Wraps the 16 floats in an array, so that value() passes all 64 bytes as one argument
            // instead of a pointer.
            auto f16 = [](const float* t) {
                std::array<float, 16> v{};
                std::copy(t, t + 16, v.begin());
                return v;
            };
            const std::vector<plane> out =
                run(kFujiXTransCACorrectionKernel, w, h, {{1, c.mosaic}, {1, red}, {1, blue}}, {1},
                    {value(a.row), value(a.col), value(int32_t(2000)), value(int32_t(1500)), value(a.points),
                     value(a.inverse), value(f16(L)), value(f16(R)), value(f16(B))});
            ASSERT_EQ(out.size(), 1u);
            const plane ref = xtransref::chromaticAberration(c.mosaic, red, blue, w, h, a.row, a.col, 2000, 1500,
                                                             a.points, a.inverse, L, R, B);
            // Float arithmetic: within one.
            expectEqualPlanes(out[0], ref, 1);
            // True only for the first case. With all tables zero nothing is displaced, so the
            // output has to equal the mosaic exactly, without the tolerance of one.
            if (a.lateral == 0.0f && a.redSlope == 0.0f) expectEqualPlanes(out[0], c.mosaic);
        }
    }
}

TEST_F(XTransKernels, ReconstructionEqualsItsReferences) {
    // The three weights lie above, at and below the unit of 16384, so swapped channels or a
    // dropped weight change the result.
    const int32_t unit[3] = {16384, 16384, 16384}, weights[3] = {20000, 16384, 9000};
    for (const inputs_s& c : inputCases()) {
        SCOPED_TRACE(c.what);
        const int w = c.w, h = c.h;
        const size_t n = size_t(w) * h;
        // Direction codes include one no direction means (3); the gradient and range are arbitrary.
        const plane dir = randomPlane(w, h, 7, 0, 3), grad = randomPlane(w, h, 8, 32700, 32836);
        // The range runs from 0 to 600, on both sides of the threshold 300 used for smoothing and
        // defringing below.
        const plane range = randomPlane(w, h, 9, 0, 600);
        auto one = [&](int32_t id, const std::vector<buffer_s>& in, const std::vector<kernelValue_s>& v,
                       int32_t samples = 1) {
            const std::vector<plane> out = run(id, w, h, in, {samples}, v);
            return out.empty() ? plane{} : out[0];
        };
        struct directions_s {
            float noise;
            int32_t highFrequency;
        } directionCases[] = {{0.0f, 0}, {0.5f, 1}, {3.0f, 0}, {5000.0f, 0}};
        for (const directions_s& d : directionCases) {
            SCOPED_TRACE("directions");
            // The five integers are repeated as literals in the reference call, so both lists have
            // to be changed together.
            expectEqualPlanes(one(kFujiXTransDirectionsKernel, {{1, c.mosaic}},
                                  {value(d.noise), value(int32_t(200)), value(int32_t(100)), value(int32_t(300)),
                                   value(int32_t(7000)), value(int32_t(5000)), value(d.highFrequency)}),
                              xtransref::directions(c.mosaic, w, h, d.noise, 200, 100, 300, 7000, 5000, d.highFrequency));
        }
        const plane mini = xtransref::miniGreen(c.mosaic, w, h);
        expectEqualPlanes(one(kFujiMiniGreenReconstructionKernel, {{1, c.mosaic}}, {}), mini);
        expectEqualPlanes(one(kFujiXTransGradientKernel, {{1, mini}}, {}), xtransref::gradient(mini, w, h));
        // Built from the random directions and gradient, not from ones derived from the mosaic, so
        // it mixes directions freely. The kernels below that read a green plane all get this one.
        const plane green = xtransref::greenReconstruction(c.mosaic, dir, grad, w, h);
        expectEqualPlanes(one(kFujiXTransGreenReconstructionKernel, {{1, c.mosaic}, {1, dir}, {1, grad}}, {}), green);
        expectEqualPlanes(one(kMinmaxGXTransKernel, {{1, green}}, {}), xtransref::greenRange(green, w, h));
        expectEqualPlanes(one(kFujiXTransDirectionsPostGreenReconstructionKernel, {{1, green}}, {}),
                          xtransref::postGreenDirections(green, w, h));
        expectEqualPlanes(one(kFujiXTransDirectionProcessingKernel, {{1, dir}}, {}),
                          xtransref::directionProcessing(dir, w, h));
        // Besides an ordinary case, thresholds at both ends of the 16-bit range and a negative
        // one, with a negative sharpening and an oversized adjuster.
        struct smoothing_s {
            int32_t threshold, sharpening, adjuster;
        } smoothingCases[] = {{300, 2048, 2048}, {0, 4096, 0}, {65535, 0, 4096}, {-1, -8192, 100000}};
        for (const smoothing_s& s : smoothingCases) {
            SCOPED_TRACE("green smoothing");
            // The third value, 0, has no counterpart in the reference.
            expectEqualPlanes(one(kFujiXTransGreenSmoothingKernel, {{1, green}, {1, range}, {1, dir}},
                                  {value(s.threshold), value(s.sharpening), value(int32_t(0)), value(s.adjuster)}),
                              xtransref::greenSmoothing(green, range, dir, w, h, s.threshold, s.sharpening, s.adjuster));
        }
        for (int32_t defringe : {0, 1}) {
            for (int32_t limit : {0, 1}) {
                SCOPED_TRACE(testing::Message() << "red and blue, defringe " << defringe << " limit " << limit);
                // The range and direction planes and the first four values are bound because the
                // kernel declares them, but the reference does without them. The result has three
                // samples per pixel.
                expectEqualPlanes(
                    one(kFujiXTransRedBlueReconstructionKernel, {{1, c.mosaic}, {1, green}, {1, range}, {1, dir}},
                        {value(int32_t(0)), value(int32_t(0)), value(int32_t(120)), value(0.33f), value(defringe),
                         value(weights[0]), value(weights[1]), value(weights[2]), value(limit)},
                        3),
                    xtransref::redBlueReconstruction(c.mosaic, green, w, h, defringe, weights, limit));
            }
        }
        // Unit weights, because the defringe step below applies the real ones; weighting here as
        // well would count them twice.
        const plane rgb = xtransref::redBlueReconstruction(c.mosaic, green, w, h, 1, unit, 0);
        // The largest threshold is above any 16-bit sample, and 0 is the lower end of the range
        // plane.
        for (int32_t threshold : {0, 300, 100000}) {
            SCOPED_TRACE(testing::Message() << "defringe " << threshold);
            expectEqualPlanes(one(kDefringeXTransKernel, {{3, rgb}, {1, dir}, {1, range}},
                                  {value(threshold), value(weights[0]), value(weights[1]), value(weights[2])}, 3),
                              xtransref::defringe(rgb, range, w, h, threshold, weights));
        }
        (void)n;
    }
}

}  // namespace
