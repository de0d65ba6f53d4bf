/*
 * Checks the EXR CMOS kernels one by one against the reference functions, on the plain CPU,
 * auto-vectorized CPU and GPU forms. The first test looks only at which kernels exist, the second
 * runs the cases from kernelCases on random and constant planes, and the last drives the
 * resampler, which has a destination tile and filter table of its own. Integer results must be
 * equal bit for bit; only the resampler's lens cases may differ by 1.
 */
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

// A smooth colour field with a little noise: a change of phase moves a result by less than one.
std::vector<uint16_t> smoothRGB(int32_t w, int32_t h, uint32_t seed) {
    // The largest value at 64 x 48 is 20000 + 189 + 94 + 2000 + 1 = 22284, far from overflow. A
    // shift of a tenth of a column changes the slope term by only 0.3.
    std::mt19937 rng(seed);
    std::vector<uint16_t> rgb(size_t(w) * size_t(h) * 3);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                rgb[(size_t(y) * size_t(w) + size_t(x)) * 3 + size_t(c)] =
                    uint16_t(20000 + 3 * x + 2 * y + 1000 * c + int(rng() % 2));
    return rgb;
}

constexpr form kForms[] = {form::cpu, form::cpuAutoVectorizer, form::gpu};

struct tileSize_s {
    int32_t w, h;
};
// A padded sub-tile, one whose columns and rows end inside a work-item and inside the colour cell, and one
// smaller than the kernels' reach.
constexpr tileSize_s kSizes[] = {{64, 48}, {38, 22}, {5, 3}};

TEST(EXRCMOSKernels, EveryRegisteredFunctionExistsAndCPUOnlyFormsAreAbsentOnTheGPUPaths) {
    SKIP_WITHOUT_OPENCL();
    for (form f : kForms) {
        // The sizes are arbitrary, as nothing is launched here.
        EXRDevice d(f, 32, 32, 16, 16, kernelDirectory());
        ASSERT_TRUE(d.ok) << formName(f);
        // A kernel may be missing in one situation only, when it is CPU-only and the form is gpu;
        // the auto-vectorized form must have them all.
        for (int32_t id = kFirstEXRCMOSKernel; id < kRawKernelCount; ++id)
            EXPECT_EQ(d.ctx->kernels[id] != nullptr, f != form::gpu || !kRawKernels[id].CPUonly)
                << formName(f) << " " << kRawKernels[id].functionName;
    }
}

TEST(EXRCMOSKernels, EachKernelEqualsItsReferenceInEveryForm) {
    SKIP_WITHOUT_OPENCL();
    for (const tileSize_s s : kSizes) {
        const planes_s random = randomPlanes(s.w, s.h, 11 + uint32_t(s.w));
        planes_s extremes[2];
        for (int e = 0; e < 2; ++e) {
            const uint16_t v = e ? 65535 : 0;
            const size_t n = size_t(s.w) * size_t(s.h);
            // Filled by position in the order of planes_s: mosaic, directions, gradient, range,
            // green, rgb. Directions stop at 4096, the largest share, while the other planes go up
            // to 65535.
            extremes[e] = {std::vector<uint16_t>(n, v), std::vector<uint16_t>(n, e ? 4096 : 0),
                           std::vector<uint16_t>(n, v), std::vector<uint16_t>(n, v), std::vector<uint16_t>(n, v),
                           std::vector<uint16_t>(n * 3, v)};
        }
        for (const planes_s* planes : std::initializer_list<const planes_s*>{&random, &extremes[0], &extremes[1]})
            for (form f : kForms) {
                SCOPED_TRACE(std::string(formName(f)) + " " + std::to_string(s.w) + "x" + std::to_string(s.h) +
                             (planes == &random ? " random" : " constant"));
                // The 8 x 8 destination tile is not used, since the resampler is not among these
                // cases.
                EXRDevice d(f, s.w, s.h, 8, 8, kernelDirectory());
                ASSERT_TRUE(d.ok);
                for (const kernelCase_s& k : kernelCases(*planes, s.w, s.h)) {
                    if (!d.ctx->kernels[k.kernel]) continue;  // CPU-only on the GPU paths
                    SCOPED_TRACE(k.name);
                    EXPECT_TRUE(equalWithin(runKernelCase(d, k), k.reference(), 0));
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

// Unlike unitResample in the chain test, this also sets the offsets and the position of the tile's
// first pixel.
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

// Expects the plain arguments and adds a table whose ratio grows by 0.01 per point and is zero
// from the given count on. Six points give 1.00 to 1.05; with 40 all sixteen entries are filled,
// up to 1.15.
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
    // Half, more than one and zero, counted against the neutral weight of 16384.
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
        {"far from the lens centre", lensResample(plainResample(0.01f, 0.02f, 0, 0, INT32_MAX - 64, INT32_MAX - 32), 4),
         true},
    };
    const std::vector<uint16_t> random = randomRGB(w, h, 5), smooth = smoothRGB(w, h, 6);
    for (form f : kForms) {
        EXRDevice d(f, w, h, ow, oh, kernelDirectory());
        ASSERT_TRUE(d.ok) << formName(f);
        // The pool has one entry of this shape, so the table is uploaded once per device and
        // shared by all the cases.
        _OpenCLSharedBuffer* table = d.upload(bank.data(), kResampleEntries, 1, 1);
        ASSERT_NE(table, nullptr);
        for (const resampleCase_s& c : cases) {
            SCOPED_TRACE(std::string(formName(f)) + " " + c.name);
            const std::vector<uint16_t>& source = c.smooth ? smooth : random;
            _OpenCLSharedBuffer* in = d.upload(source.data(), w, h, 3);
            _OpenCLSharedBuffer* out = d.take(ow, oh, 3);
            ASSERT_NE(in, nullptr);
            ASSERT_NE(out, nullptr);
            EXRLaunch l(74);
            l.buffers({in, out, table}).shapes({{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}});
            resampleValues(l, c.args);
            ASSERT_TRUE(l.run(d, 1));
            // The reference takes its source row length in samples, hence w * 3. Destination
            // pixels left unwritten still hold the pattern from take(), so they show up as
            // differences.
            EXPECT_TRUE(equalWithin(d.read(out), referenceEXRResample(source, w, h, w * 3, bank.data(), ow, oh, c.args),
                                    c.smooth ? 1 : 0));
            // The pool has two destination tiles and four RGB sub-tiles, fewer than the eight
            // cases would use without this.
            d.giveBack(in);
            d.giveBack(out);
        }
    }
}

}  // namespace
