#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "recon/opencl/OpenCLSupport.h"
#include "recon/opencl/reference/GaborReference.h"
#include "recon/opencl/tests/GaborKernelSupport.h"
#include "recon/opencl/tests/OpenCLTestSupport.h"

namespace {

using namespace opencltest;

constexpr form kForms[] = {form::cpu, form::cpuAutoVectorizer, form::gpu};

struct planeSize_s {
    int32_t w, h;
};
// A padded tile, one whose rows end inside a 4 x 4 work-item, and planes smaller than the filters.
constexpr planeSize_s kSizes[] = {{64, 48}, {50, 34}, {5, 3}, {1, 1}};

std::string label(form f, planeSize_s s) {
    return std::string(formName(f)) + " " + std::to_string(s.w) + "x" + std::to_string(s.h);
}

// Runs body on a device of every form for every plane size.
template <typename Body>
void onEveryDevice(Body body) {
    for (const planeSize_s s : kSizes)
        for (form f : kForms) {
            SCOPED_TRACE(label(f, s));
            GaborDevice d(f, s.w, s.h, kernelDirectory());
            ASSERT_TRUE(d.ok);
            body(d, s);
        }
}

// Luminance planes: flat, noisy and contrasty blocks; and the extremes side by side.
std::vector<uint16_t> blockyPlane(planeSize_s s, uint32_t seed) { return randomMosaic(s.w, s.h, seed); }
std::vector<uint16_t> extremePlane(planeSize_s s, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint16_t> p(size_t(s.w) * size_t(s.h));
    for (uint16_t& v : p) v = rng() % 2 ? 65535 : 0;
    return p;
}

// Signed planes of the given spread (samples per pixel spp), some pixels at the extremes.
std::vector<int16_t> signedPlane(planeSize_s s, int32_t spp, uint32_t seed, int32_t spread) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> d(-spread, spread);
    std::vector<int16_t> p(size_t(s.w) * size_t(s.h) * size_t(spp));
    for (int16_t& v : p) {
        const uint32_t r = rng() % 16;
        v = int16_t(r == 0 ? -32768 : r == 1 ? 32767 : r == 2 ? 0 : std::clamp(d(rng), -32768, 32767));
    }
    return p;
}

// Runs the Gabor filter kernel id on Y; the outputs it has.
gaborOutputs_s runGabor(GaborDevice& d, int32_t id, const std::vector<uint16_t>& Y) {
    const bool vfOnly = id == 13 || id == 14, withGradient = id == 17 || id == 18, withField = id == 19 || id == 20;
    Launch l(id);
    l.buffer(d.upload(Y, 1));
    _OpenCLSharedBuffer* first = vfOnly ? d.output(2) : d.output(1);
    _OpenCLSharedBuffer* second = withGradient ? d.output(1) : withField ? d.output(2) : nullptr;
    l.buffer(first);
    if (second) l.buffer(second);
    l.shape(0, 0).shape(0, 1);
    if (withField) l.shape(2, 0);
    gaborOutputs_s o;
    if (d.run(l)) {
        if (vfOnly) o.vectorField = d.read<int16_t>(first);
        else o.smoothed = d.read<uint16_t>(first);
        if (withGradient) o.gradients = d.read<uint16_t>(second);
        if (withField) o.vectorField = d.read<int16_t>(second);
    }
    d.releaseAll();
    return o;
}

TEST(GaborKernels, EveryRegisteredFunctionExistsAndCPUOnlyFormsAreAbsentOnTheGPUPaths) {
    SKIP_WITHOUT_OPENCL();
    for (form f : kForms) {
        GaborDevice d(f, 16, 16, kernelDirectory());
        ASSERT_TRUE(d.ok) << formName(f);
        for (const gaborKernel_s& k : kGaborKernels)
            EXPECT_EQ(d.has(k.id), f != form::gpu || !k.CPUonly) << formName(f) << " " << k.function;
    }
}

TEST(GaborKernels, GaborFiltersEqualTheReferenceInEveryForm) {
    SKIP_WITHOUT_OPENCL();
    onEveryDevice([&](GaborDevice& d, planeSize_s s) {
        for (const std::vector<uint16_t>& Y : {blockyPlane(s, 3 + uint32_t(s.w)), extremePlane(s, 5)}) {
            const gaborOutputs_s ref = referenceGaborFilters(Y, s.w, s.h, true, true, true);
            for (int32_t id = 13; id <= 20; ++id) {
                if (!d.has(id)) continue;
                SCOPED_TRACE("kernel " + std::to_string(id));
                const gaborOutputs_s o = runGabor(d, id, Y);
                if (id == 13 || id == 14 || id == 19 || id == 20) {
                    EXPECT_TRUE(equalWithin(o.vectorField, ref.vectorField, 0));
                }
                if (id >= 15) {
                    EXPECT_TRUE(equalWithin(o.smoothed, ref.smoothed, 0));
                }
                if (id == 17 || id == 18) {
                    EXPECT_TRUE(equalWithin(o.gradients, ref.gradients, 0));
                }
            }
        }
    });
}

// low and scale as the host makes them from a threshold and a width.
struct maskRamp_s {
    int32_t low, scale;
};
maskRamp_s rampOf(float threshold, float width) {
    const float t = std::max(0.00065f, threshold), half = width * t * 0.5f;
    const int32_t lo = int32_t(std::lrintf((t - half) * 65535)), hi = int32_t(std::lrintf((t + half) * 65535));
    const int32_t low = std::max(lo, 0), high = std::min(hi, 65535);
    return {low, int32_t(std::lrintf(524288.0f / float(std::max(high - low, 1))))};
}

TEST(GaborKernels, GradientMaskEqualsTheReferenceInEveryForm) {
    SKIP_WITHOUT_OPENCL();
    // The record's ramp, the steepest one, a ramp from 0 and a falling one (a negative width).
    const maskRamp_s ramps[] = {rampOf(0.004f, 0.75f), {1000, 524288}, rampOf(0.0f, 2.0f), {30000, -20}};
    onEveryDevice([&](GaborDevice& d, planeSize_s s) {
        for (const std::vector<uint16_t>& g : {blockyPlane(s, 11), extremePlane(s, 13)})
            for (const maskRamp_s r : ramps)
                for (int32_t id : {21, 22}) {
                    if (!d.has(id)) continue;
                    SCOPED_TRACE("kernel " + std::to_string(id) + " low " + std::to_string(r.low));
                    _OpenCLSharedBuffer* out = d.output(1);
                    Launch l(id);
                    l.buffer(d.upload(g, 1)).buffer(out).shape(0, 0).shape(0, 1).value(r.low).value(r.scale);
                    ASSERT_TRUE(d.run(l));
                    EXPECT_TRUE(equalWithin(d.read<uint16_t>(out), referenceBlurGradient(g, s.w, s.h, r.low, r.scale), 0));
                    d.releaseAll();
                }
    });
}

TEST(GaborKernels, FineGrainNoiseAndDirectionsEqualTheReferenceInEveryForm) {
    SKIP_WITHOUT_OPENCL();
    onEveryDevice([&](GaborDevice& d, planeSize_s s) {
        for (int32_t spread : {300, 32768}) {
            const std::vector<int16_t> detail = signedPlane(s, 1, 17 + uint32_t(spread), spread);
            {
                _OpenCLSharedBuffer* out = d.output(1);
                Launch l(23);
                l.buffer(d.upload(detail, 1)).buffer(out).shape(0, 0).shape(0, 1);
                ASSERT_TRUE(d.run(l));
                EXPECT_TRUE(equalWithin(d.read<int16_t>(out), referenceFineGrainNoise(detail, s.w, s.h), 0));
                d.releaseAll();
            }
            const std::vector<int16_t> vf = signedPlane(s, 2, 19 + uint32_t(spread), spread);
            std::vector<uint16_t> dirRef, gradRef;
            referenceVectorFieldToDirectionsAndGradients(vf, s.w, s.h, dirRef, gradRef);
            for (int32_t id : {24, 25}) {
                if (!d.has(id)) continue;
                SCOPED_TRACE("kernel " + std::to_string(id));
                _OpenCLSharedBuffer* dir = d.output(1);
                _OpenCLSharedBuffer* grad = d.output(1);
                Launch l(id);
                l.buffer(d.upload(vf, 2)).buffer(dir).buffer(grad).shape(0, 0).shape(0, 1);
                ASSERT_TRUE(d.run(l));
                EXPECT_TRUE(equalWithin(d.read<uint16_t>(dir), dirRef, 0));
                EXPECT_TRUE(equalWithin(d.read<uint16_t>(grad), gradRef, 0));
                d.releaseAll();
            }
        }
    });
}

TEST(GaborKernels, DetailSmoothingAlongDirectionsEqualsTheReferenceInEveryForm) {
    SKIP_WITHOUT_OPENCL();
    // keep = 4096 - Q12(amount): amounts 1, 0.5, 0 and two outside 0..1.
    const int32_t keeps[] = {0, 2048, 4096, -100, 5000};
    onEveryDevice([&](GaborDevice& d, planeSize_s s) {
        const std::vector<int16_t> detail = signedPlane(s, 1, 23, 32768);
        std::vector<uint16_t> dir, unused;
        referenceVectorFieldToDirectionsAndGradients(signedPlane(s, 2, 29, 2000), s.w, s.h, dir, unused);
        for (int32_t keep : keeps)
            for (int32_t id : {26, 27}) {
                if (!d.has(id)) continue;
                SCOPED_TRACE("kernel " + std::to_string(id) + " keep " + std::to_string(keep));
                _OpenCLSharedBuffer* out = d.output(1);
                Launch l(id);
                l.buffer(d.upload(detail, 1)).buffer(d.upload(dir, 1)).buffer(out);
                l.shape(0, 0).shape(0, 1).shape(0, 2).value(keep);
                ASSERT_TRUE(d.run(l));
                EXPECT_TRUE(equalWithin(d.read<int16_t>(out),
                                        referenceSmoothDetailsAlongDirections(detail, dir, s.w, s.h, keep), 0));
                d.releaseAll();
            }
    });
}

// The seven weights the host makes from vectorSmoothingWidth.
std::vector<float> smoothingWeights(float width) {
    const float p = width - 2;
    return {0.3125f - 0.169643f * p, 0.234375f - 0.091518f * p, 0.09375f + 0.049107f * p, 0.015625f + 0.127232f * p};
}

std::vector<int16_t> runSmoothVectorField(GaborDevice& d, const std::vector<int16_t>& vf, const std::vector<float>& wt,
                                          int32_t flag, float limit) {
    _OpenCLSharedBuffer* out = d.output(2);
    Launch l(10);
    l.buffer(d.upload(vf, 2)).buffer(out).shape(0, 0).shape(0, 1);
    for (float v : wt) l.value(v);
    l.value(flag).value(limit);
    std::vector<int16_t> r;
    if (d.run(l)) r = d.read<int16_t>(out);
    d.releaseAll();
    return r;
}

// A field along the edges of a luminance plane, as the sequence makes it.
std::vector<int16_t> fieldOf(const std::vector<uint16_t>& Y, planeSize_s s) {
    return referenceGaborFilters(Y, s.w, s.h, false, false, true).vectorField;
}

TEST(GaborKernels, VectorFieldSmoothingEqualsTheReferenceWithinOneInEveryForm) {
    SKIP_WITHOUT_OPENCL();
    struct setting_s {
        float width;
        int32_t flag;
        float limit;
    };
    const setting_s settings[] = {{0.368f, 1, 0.1f}, {2.0f, 0, 0.1f}, {0.368f, 1, 0.9f}};
    onEveryDevice([&](GaborDevice& d, planeSize_s s) {
        for (const std::vector<int16_t>& vf : {fieldOf(blockyPlane(s, 31), s), signedPlane(s, 2, 37, 32768)})
            for (const setting_s& c : settings) {
                SCOPED_TRACE("width " + std::to_string(c.width) + " flag " + std::to_string(c.flag) + " limit " +
                             std::to_string(c.limit));
                const std::vector<float> wt = smoothingWeights(c.width);
                EXPECT_TRUE(equalWithin(runSmoothVectorField(d, vf, wt, c.flag, c.limit),
                                        referenceSmoothVectorFieldAlongVectors(vf, s.w, s.h, wt.data(), c.flag, c.limit),
                                        1));
            }
    });
}

// ---------------------------------------------------------------------------------------------------
// What the kernels do (on the reference, which the device equals)

std::vector<uint16_t> planeOf(planeSize_s s, int32_t (*level)(int32_t x, int32_t y)) {
    std::vector<uint16_t> p(size_t(s.w) * size_t(s.h));
    for (int32_t y = 0; y < s.h; ++y)
        for (int32_t x = 0; x < s.w; ++x) p[size_t(y) * size_t(s.w) + size_t(x)] = uint16_t(level(x, y));
    return p;
}

TEST(GaborKernels, FlatFieldsGiveZeroVectorsAndKeepTheirLevel) {
    const planeSize_s s{24, 20};
    for (int32_t level : {0, 1, 30000, 65535}) {
        SCOPED_TRACE(level);
        const std::vector<uint16_t> Y(size_t(s.w) * size_t(s.h), uint16_t(level));
        const gaborOutputs_s o = referenceGaborFilters(Y, s.w, s.h, true, true, true);
        EXPECT_EQ(o.smoothed, Y);
        EXPECT_TRUE(std::all_of(o.gradients.begin(), o.gradients.end(), [](uint16_t g) { return g == 0; }));
        EXPECT_TRUE(std::all_of(o.vectorField.begin(), o.vectorField.end(), [](int16_t v) { return v == 0; }));
        std::vector<uint16_t> dir, grad;
        referenceVectorFieldToDirectionsAndGradients(o.vectorField, s.w, s.h, dir, grad);
        EXPECT_TRUE(std::all_of(dir.begin(), dir.end(), [](uint16_t v) { return v == 0; }));
        const float wt[4] = {0.3125f, 0.234375f, 0.09375f, 0.015625f};
        EXPECT_EQ(referenceSmoothVectorFieldAlongVectors(o.vectorField, s.w, s.h, wt, 1, 0.1f), o.vectorField);
        const std::vector<uint16_t> mask = referenceBlurGradient(grad, s.w, s.h, 100, 5000);
        EXPECT_TRUE(std::all_of(mask.begin(), mask.end(), [](uint16_t m) { return m == 0; }));
        const std::vector<int16_t> flatDetail(Y.size(), int16_t(level / 4 - 5000));
        EXPECT_EQ(referenceSmoothDetailsAlongDirections(flatDetail, dir, s.w, s.h, 0), flatDetail);
        const std::vector<int16_t> noise = referenceFineGrainNoise(flatDetail, s.w, s.h);
        EXPECT_TRUE(std::all_of(noise.begin(), noise.end(), [](int16_t v) { return v == 0; }));
    }
}

// Straight edges through the middle of a plane: the direction at the edge runs along it.
TEST(GaborKernels, StraightEdgesGiveDirectionsAlongThem) {
    const planeSize_s s{16, 16};
    struct edge_s {
        const char* name;
        int32_t (*level)(int32_t, int32_t);
        int32_t dx, dy;  // the direction at the edge, up to its sense (64 = one pixel)
        size_t far;      // a pixel three or more away from the edge
    };
    const edge_s edges[] = {
        {"vertical", [](int32_t x, int32_t) { return x < 8 ? 10000 : 40000; }, 0, 64, 17},
        {"horizontal", [](int32_t, int32_t y) { return y < 8 ? 50000 : 20000; }, 64, 0, 17},
        {"diagonal", [](int32_t x, int32_t y) { return x > y ? 30000 : 5000; }, 45, 45, 2 * 16 + 13},
        {"anti-diagonal", [](int32_t x, int32_t y) { return x + y < 16 ? 30000 : 5000; }, 45, -45, 17},
    };
    for (const edge_s& e : edges) {
        SCOPED_TRACE(e.name);
        const std::vector<uint16_t> Y = planeOf(s, e.level);
        const gaborOutputs_s o = referenceGaborFilters(Y, s.w, s.h, true, true, true);
        std::vector<uint16_t> dir, grad;
        referenceVectorFieldToDirectionsAndGradients(o.vectorField, s.w, s.h, dir, grad);
        const size_t i = 8 * size_t(s.w) + 8;
        const int32_t dx = int8_t(dir[i] & 255), dy = int8_t(dir[i] >> 8);
        EXPECT_TRUE((dx == e.dx && dy == e.dy) || (dx == -e.dx && dy == -e.dy)) << dx << ", " << dy;
        EXPECT_EQ(grad[i], o.gradients[i]);
        EXPECT_GT(grad[i], 10000);
        // Far from the edge nothing changes; smoothing along a row or column edge leaves it where it is.
        EXPECT_EQ(o.gradients[e.far], 0);
        EXPECT_EQ(o.smoothed[e.far], Y[e.far]);
        if (e.dx == 0 || e.dy == 0) {
            EXPECT_EQ(o.smoothed[i], Y[i]);
        }
    }
}

// Noise across a faint edge is smoothed along it: the luminance's spread along each row falls.
TEST(GaborKernels, SmoothedLuminanceSmoothsAlongTheEdge) {
    const planeSize_s s{32, 32};
    std::mt19937 rng(41);
    std::vector<uint16_t> Y(size_t(s.w) * size_t(s.h));
    for (int32_t y = 0; y < s.h; ++y)
        for (int32_t x = 0; x < s.w; ++x) Y[size_t(y) * size_t(s.w) + size_t(x)] = uint16_t(2000 + 2000 * y + rng() % 201);
    const std::vector<uint16_t> Y1 = referenceGaborFilters(Y, s.w, s.h, true, false, false).smoothed;
    auto rowSpread = [&](const std::vector<uint16_t>& p) {
        double sum = 0;
        for (int32_t y = 4; y < s.h - 4; ++y)
            for (int32_t x = 5; x < s.w - 4; ++x)
                sum += std::abs(int32_t(p[size_t(y) * size_t(s.w) + size_t(x)]) - p[size_t(y) * size_t(s.w) + size_t(x) - 1]);
        return sum;
    };
    EXPECT_LT(rowSpread(Y1), 0.8 * rowSpread(Y));
    for (int32_t y = 4; y < s.h - 4; ++y) {  // each row keeps its level
        const size_t i = size_t(y) * size_t(s.w) + 16;
        EXPECT_NEAR(Y1[i], 2100 + 2000 * y, 150);
    }
}

TEST(GaborKernels, GradientMaskRampsFromLowToHigh) {
    const planeSize_s s{8, 8};
    const maskRamp_s r = rampOf(0.004f, 0.75f);  // low 164, high 360 levels of the summed gradients
    struct level_s {
        int32_t gradient, mask;  // a flat gradient plane sums to four times its level
    };
    const level_s levels[] = {{0, 0}, {164 / 4, 0}, {(164 + 360) / 8, 2048}, {360 / 4, 4096}, {65535, 4096}};
    for (const level_s& l : levels) {
        const std::vector<uint16_t> g(64, uint16_t(l.gradient));
        EXPECT_NEAR(referenceBlurGradient(g, s.w, s.h, r.low, r.scale)[27], l.mask, 50) << l.gradient;
    }
}

TEST(GaborKernels, DetailsAreSmoothedOnlyAlongTheirDirection) {
    const planeSize_s s{9, 9};
    std::vector<int16_t> line(81, 0);
    for (int32_t y = 0; y < 9; ++y) line[size_t(y) * 9 + 4] = 8000;  // a vertical line of detail
    const std::vector<uint16_t> along(81, uint16_t(64 << 8)), across(81, uint16_t(64));
    EXPECT_EQ(referenceSmoothDetailsAlongDirections(line, along, s.w, s.h, 0), line);
    const std::vector<int16_t> blurred = referenceSmoothDetailsAlongDirections(line, across, s.w, s.h, 0);
    EXPECT_EQ(blurred[40], 4000);  // amount 1: a half at the centre, a quarter on either side
    EXPECT_EQ(blurred[39], 2000);
    EXPECT_EQ(blurred[41], 2000);
    EXPECT_EQ(referenceSmoothDetailsAlongDirections(line, across, s.w, s.h, 4096), line);  // amount 0
}

TEST(GaborKernels, FineGrainNoiseIsTheHighPassWithinItsLimit) {
    const planeSize_s s{5, 5};
    struct case_s {
        int16_t centre, ring, noise;
    };
    const case_s cases[] = {{80, 0, 80}, {-80, 0, -80}, {3, 2, 1}, {100, 100, 0}, {32767, -32768, 600}, {-32768, 32767, -600}};
    for (const case_s& c : cases) {
        std::vector<int16_t> d(25, c.ring);
        d[12] = c.centre;
        EXPECT_EQ(referenceFineGrainNoise(d, s.w, s.h)[12], c.noise) << c.centre << " in " << c.ring;
    }
}

TEST(GaborKernels, VectorFieldSmoothingKeepsLengthAndSenseAndAlignsFlippedTaps) {
    const planeSize_s s{12, 12};
    const std::vector<float> wt = smoothingWeights(0.368f);
    // A field along x whose sense flips from column to column: all taps agree once turned.
    std::vector<int16_t> flipping(288), uniform(288);
    for (size_t i = 0; i < 144; ++i) {
        flipping[2 * i] = int16_t((i % 12) % 2 ? -3000 : 3000);
        uniform[2 * i] = 3000;
    }
    EXPECT_EQ(referenceSmoothVectorFieldAlongVectors(uniform, s.w, s.h, wt.data(), 1, 0.1f), uniform);
    EXPECT_EQ(referenceSmoothVectorFieldAlongVectors(flipping, s.w, s.h, wt.data(), 1, 0.1f), flipping);
    // A lone vector across the field turns toward its neighbours and keeps its length.
    std::vector<int16_t> bent = uniform;
    bent[2 * 66] = 2100;
    bent[2 * 66 + 1] = 2142;
    const std::vector<int16_t> r = referenceSmoothVectorFieldAlongVectors(bent, s.w, s.h, wt.data(), 1, 0.1f);
    EXPECT_GT(r[2 * 66], 2100);
    EXPECT_LT(r[2 * 66 + 1], 2142);
    EXPECT_NEAR(std::hypot(r[2 * 66], r[2 * 66 + 1]), 3000, 2);
}

}  // namespace

namespace {

std::vector<uint16_t> toLuminance(const std::vector<int16_t>& in) {
    std::vector<uint16_t> Y(in.size());
    for (size_t i = 0; i < in.size(); ++i) Y[i] = uint16_t(in[i]);
    return Y;
}

// Each kernel's result at a pixel depends on no input farther than its footprint (the planner's border).
TEST(GaborKernels, NoResultReadsBeyondItsFootprint) {
    constexpr int32_t n = 15, c = 7;
    const planeSize_s s{n, n};
    // A kernel as a function of one random input plane (2 samples per pixel for vector fields), flattened to
    // the result's samples at the centre pixel.
    struct kernel_s {
        const char* name;
        int32_t footprint, spp;
        std::vector<int32_t> (*centre)(const std::vector<int16_t>& in);
    };
    const kernel_s kernels[] = {
        {"Gabor filters", 2, 1,
         [](const std::vector<int16_t>& in) {
             const gaborOutputs_s o = referenceGaborFilters(toLuminance(in), n, n, true, true, true);
             const size_t i = size_t(c) * n + c;
             return std::vector<int32_t>{o.smoothed[i], o.gradients[i], o.vectorField[2 * i], o.vectorField[2 * i + 1]};
         }},
        {"gradient mask", 1, 1,
         [](const std::vector<int16_t>& in) {
             return std::vector<int32_t>{referenceBlurGradient(toLuminance(in), n, n, 20000, 7)[size_t(c) * n + c]};
         }},
        {"fine grain", 1, 1,
         [](const std::vector<int16_t>& in) {
             return std::vector<int32_t>{referenceFineGrainNoise(in, n, n)[size_t(c) * n + c]};
         }},
        {"directions", 0, 2,
         [](const std::vector<int16_t>& in) {
             std::vector<uint16_t> dir, grad;
             referenceVectorFieldToDirectionsAndGradients(in, n, n, dir, grad);
             return std::vector<int32_t>{dir[size_t(c) * n + c], grad[size_t(c) * n + c]};
         }},
        {"detail smoothing", 1, 1,
         [](const std::vector<int16_t>& in) {
             std::vector<uint16_t> dir(in.size()), unused;
             std::vector<int16_t> vf(2 * in.size());
             for (size_t i = 0; i < in.size(); ++i) vf[2 * i] = 300, vf[2 * i + 1] = int16_t(100 + i % 7 * 40);
             referenceVectorFieldToDirectionsAndGradients(vf, n, n, dir, unused);
             return std::vector<int32_t>{referenceSmoothDetailsAlongDirections(in, dir, n, n, 1000)[size_t(c) * n + c]};
         }},
        {"vector-field smoothing", 3, 2,
         [](const std::vector<int16_t>& in) {
             const float wt[4] = {0.3125f, 0.234375f, 0.09375f, 0.015625f};
             const std::vector<int16_t> r = referenceSmoothVectorFieldAlongVectors(in, n, n, wt, 1, 0.1f);
             const size_t i = size_t(c) * n + c;
             return std::vector<int32_t>{r[2 * i], r[2 * i + 1]};
         }},
    };
    for (const kernel_s& k : kernels) {
        SCOPED_TRACE(k.name);
        for (uint32_t seed = 1; seed <= 20; ++seed) {
            const std::vector<int16_t> in = signedPlane(s, k.spp, seed, 20000);
            const std::vector<int32_t> base = k.centre(in);
            std::vector<int16_t> far = in;
            std::mt19937 rng(seed);
            for (int32_t y = 0; y < n; ++y)
                for (int32_t x = 0; x < n; ++x)
                    if (std::max(std::abs(x - c), std::abs(y - c)) > k.footprint)
                        for (int32_t j = 0; j < k.spp; ++j) far[(size_t(y) * n + size_t(x)) * size_t(k.spp) + size_t(j)] = int16_t(rng());
            EXPECT_EQ(k.centre(far), base) << "seed " << seed;
        }
    }
}

}  // namespace
