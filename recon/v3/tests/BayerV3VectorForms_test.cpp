// The vector forms against their portable forms, byte for byte: each stage form on random, adversarial
// and edge inputs, and the whole engine with every stage and the hue magnet on, in every phase.

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "platform/simd/Simd.h"
#include "platform/sys/System.h"
#include "recon/v3/BayerReconstructionV3.h"
#include "recon/v3/tests/BayerV3Fixtures.h"
#include "recon/v3/tests/BayerV3StageHarness.h"

using namespace v3test;

namespace {

// Plane content by kind: random over the whole range, a 0 / 65535 checkerboard (per channel shifted),
// saturated highlights with a few darker sites, and shadows near black.
enum class content_e { random, checkerboard, saturated, shadows };

plane_s planeOf(content_e kind, uint64_t width, uint64_t height, uint64_t seed) {
    plane_s p(width, height);
    rng_s rng(seed);
    for (uint64_t y = 0; y < height; ++y)
        for (uint64_t x = 0; x < width; ++x) {
            uint16_t v = 0;
            switch (kind) {
                case content_e::random: v = uint16_t(rng.next()); break;
                case content_e::checkerboard: v = ((x + y + seed) & 1) ? 65535 : 0; break;
                case content_e::saturated: v = rng.next() % 7 == 0 ? uint16_t(40000 + rng.next() % 25000) : 65535; break;
                case content_e::shadows: v = uint16_t(rng.next() % 600); break;
            }
            p.at(x, y) = v;
        }
    return p;
}

// A tone table that is not the identity, so that every index matters.
const std::vector<uint16_t>& toneTable() {
    static const std::vector<uint16_t> t = [] {
        std::vector<uint16_t> v(65536);
        for (uint32_t i = 0; i < 65536; ++i) v[i] = uint16_t((i * 40503u) ^ (i >> 3));
        return v;
    }();
    return t;
}

struct transform_s {
    const char* name;
    std::array<int32_t, 9> matrix;  // input-major, 12 fraction bits
    std::array<int32_t, 3> offsets;
    float magnet;
    bool desaturate;
};

const transform_s kTransforms[] = {
    {"diagonal", {5000, 0, 0, 0, 3000, 0, 0, 0, 4095}, {0, 0, 0}, 0.0f, false},
    {"unit", {4095, 0, 0, 0, 4095, 0, 0, 0, 4095}, {0, 0, 0}, 0.0f, false},
    {"diagonal, strongest gains", {32767, 0, 0, 0, -32768, 0, 0, 0, 32767}, {0, 0, 0}, 0.0f, false},
    {"general with offsets", {6553, -820, -410, -1638, 5734, -2048, 205, -819, 5939}, {49, -33, 18}, 0.0f, false},
    {"general, large offsets", {4095, 100, 0, 0, 4095, -100, 0, 0, 4095}, {1 << 30, -(1 << 30), 70000}, 0.0f, false},
    {"general, hue magnet", {6553, -820, -410, -1638, 5734, -2048, 205, -819, 5939}, {0, 0, 0}, 2.4f, false},
    {"diagonal, hue magnet", {4095, 0, 0, 0, 4095, 0, 0, 0, 4095}, {0, 0, 0}, -4.8f, false},
    {"general, desaturation", {6553, -820, -410, -1638, 5734, -2048, 205, -819, 5939}, {3, 0, -3}, 0.0f, true},
    {"diagonal, desaturation", {5000, 0, 0, 0, 3000, 0, 0, 0, 4095}, {0, 0, 0}, 0.0f, true},
};

// The shadow table as the driver makes it for point 0.004, width 0.006 and amount 6 (weights beyond
// 16384, so desaturated values leave 0..65535).
std::vector<uint16_t> shadowTable(int32_t& limit) {
    limit = 459;
    std::vector<uint16_t> d(size_t(limit) + 1);
    const int64_t s = 2730667, a = 393216;
    for (int64_t i = 0; i < limit; ++i) {
        const int64_t t = std::clamp<int64_t>((s * (limit - i) + 32768) >> 16, 0, 16384);
        const int64_t smooth = ((((((49152 - 2 * t) * t + 8192) >> 14) * t + 8192) >> 14) * a + 32768) >> 16;
        d[size_t(i)] = uint16_t(std::clamp<int64_t>(smooth, 0, 65535));
    }
    return d;
}

// One output conversion over a rectangle of the planes; the output carries a sentinel border.
output_s convertWith(void (*form)(const bayerV3Context_s*, bayerV3Workspace_s*), const transform_s& t,
                     std::array<plane_s, 3>& planes, uint64_t column, uint64_t width, uint64_t height) {
    bayerV3Context_s c{};
    for (int k = 0; k < 9; ++k) c.outputColorMatrix[k] = t.matrix[size_t(k)];
    for (int k = 0; k < 3; ++k) c.outputColorOffsets[k] = t.offsets[size_t(k)];
    c.outputToneTable = toneTable().data();
    c.hueMagnetMRStrength = t.magnet;
    c.hueMagnetMREnabled = t.magnet != 0.0f;
    c.target = simd::activeTarget();
    static std::vector<uint16_t> shadows;
    int32_t limit = 0;
    if (t.desaturate) {
        shadows = shadowTable(limit);
        c.shadowDesaturateLimit = limit;
        c.shadowDesaturateTable = shadows.data();
    }
    output_s out(width + 2, height + 2);
    bayerV3Workspace_s w{};
    w.outputStageWidth = width, w.outputStageHeight = height;
    w.outputStageColumn = column, w.outputStageRow = 1;
    w.outputStageRed = planes[0].data(), w.outputStageGreen = planes[1].data(), w.outputStageBlue = planes[2].data();
    w.outputStagePlaneRowBytes = planes[0].rowBytes();
    w.outputStageDestination = out.pixel(1, 1);
    w.outputStageDestinationRowBytes = out.rowBytes;
    form(&c, &w);
    return out;
}

TEST(BayerV3VectorForms, OutputConversionEqualsItsPortableForm) {
    const content_e kinds[] = {content_e::random, content_e::checkerboard, content_e::saturated, content_e::shadows};
    for (const transform_s& t : kTransforms) {
        const bool general = t.magnet != 0.0f || t.offsets != std::array<int32_t, 3>{0, 0, 0} ||
                             t.matrix[1] || t.matrix[2] || t.matrix[3] || t.matrix[5] || t.matrix[6] || t.matrix[7];
        auto portable = general ? bayerV3ConvertOutput2 : bayerV3ConvertOutput1;
        auto vector = general ? bayerV3ConvertOutput3 : bayerV3ConvertOutput4;
        for (content_e kind : kinds)
            for (uint64_t width = 5; width <= 40; ++width)
                for (uint64_t column : {0u, 1u, 3u, 7u}) {
                    SCOPED_TRACE(::testing::Message() << t.name << ", content " << int(kind) << ", width " << width
                                                      << ", column " << column);
                    std::array<plane_s, 3> planes;
                    for (uint64_t k = 0; k < 3; ++k) planes[k] = planeOf(kind, column + width + 3, 4, 100 * width + 10 * k + column);
                    const output_s a = convertWith(portable, t, planes, column, width, 2);
                    for (simd::Target target : simd::availableTargets()) {
                        simd::CScopedTarget scope(target);
                        std::array<plane_s, 3> copy = planes;
                        const output_s b = convertWith(vector, t, copy, column, width, 2);
                        ASSERT_EQ(a.samples, b.samples) << simd::targetName(target);
                        for (uint64_t k = 0; k < 3; ++k)
                            ASSERT_EQ(planes[k].v, copy[k].v) << "the vector form changed a plane at " << simd::targetName(target);
                    }
                }
    }
}

// Black despeckle thresholds: from records of a low and a high black and noise, and extremes that pick
// every lane or none.
struct despeckle_s {
    const char* name;
    float black, noise, factor;
    int64_t sumLimit;  // replaces the record's when not 0
};

const despeckle_s kDespeckles[] = {
    {"black 256, noise 6", 256.0f, 6.0f, 3.0f, 0},
    {"black 2048, noise 40", 2048.0f, 40.0f, 3.0f, 0},
    {"black 60000, noise 2000", 60000.0f, 2000.0f, 5.0f, 0},
    {"every lane", 2048.0f, 40.0f, 3.0f, int64_t(1) << 40},
    {"no lane by the sum", 2048.0f, 40.0f, 3.0f, -(int64_t(1) << 40)},
};

plane_s despeckleWith(void (*form)(const bayerV3Context_s*, bayerV3Workspace_s*), const despeckle_s& t,
                      const plane_s& input, bool inPlace) {
    reconstructionDataV3_s r = unitRecord(3);
    for (int k = 0; k < 4; ++k) r.blackLevels[k] = t.black, r.darkNoise[k] = t.noise;
    r.blackDespeckleNoiseFactor = t.factor;
    bayerV3Context_s c{};
    c.cfaPhase = 3;
    uint32_t colourOf[4];
    for (uint32_t k = 0; k < 4; ++k) colourOf[k] = bayerV3PositionColour(3, k);
    bayerV3SetUpDespeckle(c, r, colourOf);
    if (t.sumLimit != 0) c.despeckleSumLimit = t.sumLimit;
    c.target = simd::activeTarget();
    plane_s in = input, out(input.width, input.height, 0xDEAD), scratch(input.width, 5);
    bayerV3Workspace_s w{};
    w.despeckleStageWidth = input.width, w.despeckleStageHeight = input.height;
    w.despeckleStageInput = in.data(), w.despeckleStageInputRowBytes = in.rowBytes();
    plane_s& target = inPlace ? in : out;
    w.despeckleStageOutput = target.data(), w.despeckleStageOutputRowBytes = target.rowBytes();
    w.despeckleScratch = scratch.data();
    w.planeRowBytes = scratch.rowBytes();
    form(&c, &w);
    return target;
}

TEST(BayerV3VectorForms, BlackDespeckleEqualsItsPortableForm) {
    const content_e kinds[] = {content_e::random, content_e::checkerboard, content_e::saturated, content_e::shadows};
    for (const despeckle_s& t : kDespeckles)
        for (content_e kind : kinds)
            for (uint64_t width = 5; width <= 40; ++width)
                for (uint64_t height : {5u, 6u, 9u})
                    for (bool inPlace : {true, false}) {
                        SCOPED_TRACE(::testing::Message() << t.name << ", content " << int(kind) << ", " << width
                                                          << " x " << height << (inPlace ? ", in place" : ""));
                        plane_s input = planeOf(kind, width, height, 7 * width + height);
                        // Dark sites and hot ones inside a dark area.
                        if (kind == content_e::shadows)
                            for (uint64_t x = 2; x + 2 < width; x += 3) input.at(x, 2) = x % 2 ? 0 : 65535;
                        const plane_s a = despeckleWith(bayerV3BlackDespeckle, t, input, inPlace);
                        for (simd::Target target : simd::availableTargets()) {
                            simd::CScopedTarget scope(target);
                            const plane_s b = despeckleWith(bayerV3BlackDespeckleSIMD, t, input, inPlace);
                            ASSERT_EQ(a.v, b.v) << simd::targetName(target);
                        }
                    }
}

// A copy of a plane with two more columns and rows of zeros, standing for the engine's guard bands.
plane_s withGuard(const plane_s& p) {
    plane_s g(p.width + 2, p.height + 2);
    for (uint64_t y = 0; y < p.height; ++y)
        for (uint64_t x = 0; x < p.width; ++x) g.at(x, y) = p.at(x, y);
    return g;
}

// The green stage over a mosaic with a half image and a threshold table, the green plane returned.
plane_s runGreenStage(void (*form)(const bayerV3Context_s*, bayerV3Workspace_s*), uint32_t phase,
                      const plane_s& mosaic, const plane_s& half, const std::vector<uint16_t>& thresholds) {
    bayerV3Context_s c{};
    c.target = simd::activeTarget();
    c.cfaPhase = phase;
    c.greenThresholdTable = thresholds.data();
    // At odd sizes both forms read one column and row past the rectangle, as the engine's guard bands allow.
    plane_s m = withGuard(mosaic), h = half, green(mosaic.width, mosaic.height, 0xDEAD);
    bayerV3Workspace_s w{};
    w.greenStageWidth = mosaic.width, w.greenStageHeight = mosaic.height;
    w.greenStageMosaic = m.data(), w.greenStageMosaicRowBytes = m.rowBytes();
    w.greenStageHalfImage = h.data(), w.greenStageHalfImageRowBytes = h.rowBytes();
    w.greenStageGreen = green.data(), w.greenStageGreenRowBytes = green.rowBytes();
    form(&c, &w);
    return green;
}

// A half image of the given content, three samples per pixel.
plane_s halfImageOf(content_e kind, uint64_t width, uint64_t height, uint64_t seed) {
    plane_s h = planeOf(kind, 3 * ((width + 1) / 2), (height + 1) / 2, seed);
    h.width = (width + 1) / 2, h.channels = 3;
    return h;
}

TEST(BayerV3VectorForms, GreenReconstructionEqualsItsPortableForm) {
    // Thresholds from none to wrapping squares, and a table with ordinary noise levels.
    std::vector<uint16_t> tables[3] = {std::vector<uint16_t>(65536), std::vector<uint16_t>(65536),
                                       std::vector<uint16_t>(65536)};
    rng_s rng(5);
    for (uint32_t i = 0; i < 65536; ++i) {
        tables[0][i] = uint16_t(rng.next());
        tables[1][i] = uint16_t(20 + i / 300);
        tables[2][i] = uint16_t(i % 7 == 0 ? 65535 : 0);
    }
    const content_e kinds[] = {content_e::random, content_e::checkerboard, content_e::saturated, content_e::shadows};
    uint64_t seed = 3;
    // Few levels: ties between energies and products, single outliers and ramps.
    const uint16_t levels[] = {0, 1000, 1000, 2000, 2001, 2100, 4500, 65535};
    for (int kind = 0; kind < 6; ++kind)
        for (uint64_t width = 5; width <= 40; ++width)
            for (uint32_t phase = 0; phase < 4; ++phase) {
                const uint64_t height = 5 + (width + phase) % 5;
                SCOPED_TRACE(::testing::Message() << "content " << kind << ", width " << width << ", phase " << phase);
                plane_s mosaic;
                if (kind < 4) {
                    mosaic = planeOf(kinds[kind], width, height, ++seed);
                } else {
                    // Gentle gradients with a little noise (most sites take the plain interpolants), or few levels.
                    mosaic = plane_s(width, height);
                    for (uint64_t y = 0; y < height; ++y)
                        for (uint64_t x = 0; x < width; ++x)
                            mosaic.at(x, y) = kind == 4 ? uint16_t(20000 + 90 * x + 37 * y + rng.next() % 60)
                                                        : levels[rng.next() % 8];
                }
                const plane_s half = halfImageOf(kind < 4 ? kinds[kind] : content_e::random, width, height, ++seed);
                const std::vector<uint16_t>& table = tables[(width + phase) % 3];
                const plane_s portable = runGreenStage(bayerV3ReconstructGreen, phase, mosaic, half, table);
                for (simd::Target target : simd::availableTargets()) {
                    simd::CScopedTarget scope(target);
                    ASSERT_EQ(portable.v, runGreenStage(bayerV3ReconstructGreenSSE2, phase, mosaic, half, table).v)
                        << simd::targetName(target);
                }
            }
}

// The colour stage's inputs: mosaic, green (before and after sharpening), half image and map.
struct rgbInputs_s {
    uint32_t phase = 0;
    int32_t knee = 1;
    plane_s mosaic, green, finalGreen, half;
    std::vector<uint8_t> map;  // guided colour when not empty
};

struct rgbOutputs_s {
    plane_s red, blue, mosaic;
};

rgbOutputs_s runColourStage(void (*form)(const bayerV3Context_s*, bayerV3Workspace_s*), rgbInputs_s in) {
    bayerV3Context_s c{};
    c.target = simd::activeTarget();
    c.cfaPhase = in.phase;
    c.rgbSqrtTable = constantTables()->sqrtTable.load();
    c.rgbDetailKnee = in.knee;
    c.rgbDetailKneeInverse = 65536 / in.knee;
    const uint64_t W = in.mosaic.width, H = in.mosaic.height;
    // At odd widths both forms use one column past the rectangle, as the engine's guard bands allow.
    rgbOutputs_s out{plane_s(W + 2, H, 0xDEAD), plane_s(W + 2, H, 0xDEAD), withGuard(in.mosaic)};
    const plane_s green = withGuard(in.green), finalGreen = withGuard(in.finalGreen);
    bayerV3Workspace_s w{};
    w.rgbStageWidth = W, w.rgbStageHeight = H;
    w.rgbStageMosaic = out.mosaic.data(), w.rgbStageMosaicRowBytes = out.mosaic.rowBytes();
    w.rgbStageGreen = green.v.data();
    w.rgbStageFinalGreen = finalGreen.v.data();
    w.rgbStageRed = out.red.data(), w.rgbStageBlue = out.blue.data();
    w.rgbStagePlaneRowBytes = out.red.rowBytes();
    w.rgbStageHalfImage = in.half.data(), w.rgbStageHalfImageRowBytes = in.half.rowBytes();
    if (!in.map.empty()) {
        c.rgbRedBlueHack = 1;
        w.rgbStageMap = in.map.data(), w.rgbStageMapRowBytes = W;
    }
    form(&c, &w);
    return out;
}

void expectColourFormsEqual(const rgbInputs_s& in) {
    const rgbOutputs_s a = runColourStage(bayerV3ReconstructRGB, in);
    for (simd::Target target : simd::availableTargets()) {
        simd::CScopedTarget scope(target);
        const rgbOutputs_s b = runColourStage(bayerV3ReconstructRGBSIMD, in);
        ASSERT_EQ(a.red.v, b.red.v) << simd::targetName(target);
        ASSERT_EQ(a.blue.v, b.blue.v) << simd::targetName(target);
        ASSERT_EQ(a.mosaic.v, b.mosaic.v) << simd::targetName(target);
    }
}

TEST(BayerV3VectorForms, ColourReconstructionEqualsItsPortableForm) {
    const content_e kinds[] = {content_e::random, content_e::checkerboard, content_e::saturated, content_e::shadows};
    uint64_t seed = 1;
    for (content_e kind : kinds)
        for (uint64_t width = 5; width <= 40; ++width)
            for (int guided = 0; guided < 2; ++guided) {
                const uint32_t phase = uint32_t(width % 4);
                const uint64_t height = 5 + width % 4;
                SCOPED_TRACE(::testing::Message() << "content " << int(kind) << ", width " << width << ", guided "
                                                  << guided);
                rgbInputs_s in;
                in.phase = phase;
                in.knee = int32_t(1 + (width * 997) % 20000);
                in.mosaic = planeOf(kind, width, height, ++seed);
                in.green = planeOf(kind, width, height, ++seed);
                // Sharpening changed the green a little, or a lot, or not at all.
                in.finalGreen = width % 3 == 0 ? in.green : planeOf(content_e::random, width, height, ++seed);
                if (width % 3 == 1)
                    for (size_t i = 0; i < in.finalGreen.v.size(); ++i)
                        in.finalGreen.v[i] = uint16_t(std::clamp<int>(in.green.v[i] + int(in.finalGreen.v[i] % 801) - 400, 0, 65535));
                // The half image: its own content, with zero greens now and then.
                in.half = halfImageOf(kind == content_e::shadows ? content_e::random : kind, width, height, ++seed);
                rng_s rng(seed);
                for (size_t i = 1; i < in.half.v.size(); i += 3)
                    if (rng.next() % 5 == 0) in.half.v[i] = 0;
                if (guided) {
                    // Orientations, flat, the frame value, the plain codes 9..15 and low-contrast codes.
                    in.map.resize(size_t(width * height));
                    for (uint8_t& m : in.map) m = uint8_t(rng.next() % 32);
                }
                expectColourFormsEqual(in);
            }
}

// Ratios whose exact value lies just below a half unit, where a single-precision quotient rounds up: the
// half image is uniform, so the upsampled colours are its values.
TEST(BayerV3VectorForms, ColourRatioIsExact) {
    rng_s rng(77);
    for (int run = 0; run < 400; ++run) {
        // (32 red + green) / (2 green) one 2 green-th below the ratio k: green (2k - 1) = 32 red + 1.
        const uint32_t k = 1 + rng.next() % 32, m = 2 * k - 1;
        const uint32_t bound = std::min<uint32_t>(65535, 2097121 / m);
        uint32_t green = 1 + rng.next() % bound, red = rng.next() % 65536;
        if (run < 8) {
            green = uint32_t(run);  // 0 counts as 1
        } else {
            while ((green * m) % 32 != 1) green = green % bound + 1;
            red = (green * m - 1) / 32;
        }
        SCOPED_TRACE(::testing::Message() << "red " << red << ", green " << green);
        rgbInputs_s in;
        in.phase = uint32_t(run % 4);
        in.knee = 3000;
        in.mosaic = plane_s(24, 6, uint16_t(20000 + run * 100));
        in.green = plane_s(24, 6, uint16_t(18000));
        in.finalGreen = planeOf(content_e::random, 24, 6, uint64_t(run));
        in.half = plane_s(12, 3, 0, 3);
        for (size_t i = 0; i < in.half.v.size(); i += 3)
            in.half.v[i] = uint16_t(red), in.half.v[i + 1] = uint16_t(green), in.half.v[i + 2] = uint16_t(red);
        expectColourFormsEqual(in);
    }
}

TEST(BayerV3VectorForms, SharpeningEqualsItsPortableForm) {
    // Without and with the edge mask, narrow and wide kernels, with and without a noise gate. Radius 3 rounds
    // its weights to a total of 65537; radius 4 to 65538, where a 32-bit sum of white samples wraps, so the
    // portable passes run.
    struct setting_s {
        float radius, softness, noise;
        bool vectorPasses;
    };
    const setting_s settings[] = {{1.5f, 0.0f, 0.0f, true}, {0.6f, 0.0f, 3.0f, true}, {2.2f, 1.5f, 3.0f, true},
                                  {3.0f, 0.8f, 0.0f, true}, {4.0f, 0.0f, 0.0f, false}};
    const content_e kinds[] = {content_e::random, content_e::checkerboard, content_e::saturated, content_e::shadows};
    uint64_t seed = 11;
    for (const setting_s& s : settings) {
        sharpenRun_s run;
        run.radius = s.radius, run.softness = s.softness, run.noise = s.noise;
        run.intensity = 0.8f, run.limit = 3000.0f, run.edgeIntensity = 1.5f;
        sharpenRun_s vector = run;
        vector.vector = true;
        bayerV3SharpenRowPass rowPass = nullptr;
        runSharpen(plane_s(8, 8), vector, &rowPass);
        EXPECT_EQ(rowPass != bayerV3SharpenFilterPass1, s.vectorPasses) << "radius " << s.radius;
        for (simd::Target target : simd::availableTargets()) {
            simd::CScopedTarget scope(target);
            for (content_e kind : kinds)
                for (uint64_t width = 5; width <= 40; ++width) {
                    SCOPED_TRACE(::testing::Message() << simd::targetName(target) << ", radius " << s.radius
                                                      << ", content " << int(kind) << ", width " << width);
                    const plane_s green = planeOf(kind, width, 3 + width % 11, ++seed);
                    ASSERT_EQ(runSharpen(green, run).v, runSharpen(green, vector).v);
                }
        }
    }
}

TEST(BayerV3VectorForms, ChromaScalingEqualsItsPortableForm) {
    const scaleRun_s settings[] = {{0, false, 0.75f, 0.5f}, {0, true, 0.75f, 0.5f}, {1, false, 0.75f, 0.5f},
                                   {2, false, 0.75f, 0.5f}, {2, true, 1.5f, 2.0f},  {2, false, 0.75f, 0.0f}};
    const content_e kinds[] = {content_e::random, content_e::checkerboard, content_e::saturated, content_e::shadows};
    uint64_t seed = 31;
    for (const scaleRun_s& s : settings)
        for (content_e planeKind : kinds)
            for (content_e halfKind : kinds)
                for (uint64_t width : {5u, 8u, 9u, 16u, 23u, 40u})
                    for (bool atOrigin : {false, true}) {
                        const uint64_t height = 3 + width % 5;
                        SCOPED_TRACE(::testing::Message() << "method " << s.method << ", hard " << s.hard << ", contents "
                                                          << int(planeKind) << "/" << int(halfKind) << ", width "
                                                          << width << (atOrigin ? ", at the origin" : ""));
                        std::array<plane_s, 3> planes;
                        for (plane_s& p : planes) p = planeOf(planeKind, width, height, ++seed);
                        const uint64_t hw = width / 2 + 2, hh = height / 2 + 2;
                        plane_s half = planeOf(halfKind, 3 * hw, hh, ++seed);
                        half.width = hw, half.channels = 3;
                        scaleRun_s vector = s;
                        vector.vector = true;
                        const auto a = runScale(planes, half, s, atOrigin);
                        for (simd::Target target : simd::availableTargets()) {
                            simd::CScopedTarget scope(target);
                            const auto b = runScale(planes, half, vector, atOrigin);
                            for (int k = 0; k < 3; ++k)
                                ASSERT_EQ(a[size_t(k)].v, b[size_t(k)].v) << simd::targetName(target) << " plane " << k;
                        }
                    }
}

// With every stage, the hue magnet, shadow desaturation and a boost curve, in every phase: the engine
// gives the same bytes with the vector forms and with the portable ones.
TEST(BayerV3VectorForms, StuckPixelsEqualTheirPortableForms) {
    // Noise tables that vary with the level, so that every lookup matters.
    static std::vector<uint16_t> noise[3];
    for (int k = 0; k < 3; ++k) {
        noise[k].resize(65536);
        for (uint32_t i = 0; i < 65536; ++i) noise[k][i] = uint16_t(4 + k + (i * 7 + (i >> 5)) % 37);
    }
    bayerV3CallTables_s tables{};
    tables.redNoiseTable = noise[0].data(), tables.greenNoiseTable = noise[1].data(), tables.blueNoiseTable = noise[2].data();
    const content_e kinds[] = {content_e::random, content_e::checkerboard, content_e::saturated, content_e::shadows};
    for (bool robust : {false, true})
        for (uint32_t phase = 0; phase < 4; ++phase)
            for (content_e kind : kinds)
                for (uint64_t width = 5; width <= 37; ++width)
                    for (uint64_t height : {5u, 8u}) {
                        SCOPED_TRACE(::testing::Message() << (robust ? "robust" : "plain") << ", phase " << phase
                                                          << ", content " << int(kind) << ", " << width << " x " << height);
                        reconstructionDataV3_s r = unitRecord(phase);
                        r.SPEEnabled = true, r.SPERobust = robust;
                        r.SPENoiseFactor1 = 2.0f, r.SPENoiseFactor2 = 1.5f, r.SPEDeadNoiseFactor = 3.0f;
                        r.SPERobustThreshold = 50000;
                        plane_s input = planeOf(kind, width, height, 11 * width + height + phase);
                        // Hot and dead sites among flat neighbours, and a bright spot with bright neighbours.
                        for (uint64_t y = 2; y + 2 < height; y += 3)
                            for (uint64_t x = 2 + y % 2; x + 2 < width; x += 5) input.at(x, y) = (x + y) % 3 ? 65535 : 0;
                        const plane_s a = runStuckPixelStage(input, r, tables, false);
                        for (simd::Target target : simd::availableTargets()) {
                            simd::CScopedTarget scope(target);
                            const plane_s b = runStuckPixelStage(input, r, tables, true);
                            ASSERT_EQ(a.v, b.v) << simd::targetName(target);
                        }
                    }
}

namespace {

plane_s knotCorrection(void (*form)(const bayerV3Context_s*, bayerV3Workspace_s*), const reconstructionDataV3_s& r,
                       uint32_t phase, const plane_s& input, uint64_t top, uint64_t left) {
    bayerV3Context_s c{};
    c.cfaPhase = phase;
    uint32_t colourOf[4];
    for (uint32_t k = 0; k < 4; ++k) colourOf[k] = bayerV3PositionColour(phase, k);
    bayerV3SetUpAberration(c, r, colourOf);
    c.target = simd::activeTarget();
    plane_s out(input.width, input.height, 0xDEAD);
    bayerV3Workspace_s w{};
    w.caStageWidth = input.width, w.caStageHeight = input.height;
    w.caStageInput = input.v.data(), w.caStageInputRowBytes = input.rowBytes();
    w.caStageOutput = out.data(), w.caStageOutputRowBytes = out.rowBytes();
    w.caStageTop = top, w.caStageLeft = left;
    form(&c, &w);
    return out;
}

}  // namespace

TEST(BayerV3VectorForms, KnotAberrationEqualsItsPortableForm) {
    struct knots_s {
        const char* name;
        uint16_t radii[4];
        int16_t red[4], blue[4];
    };
    const knots_s kKnots[] = {
        {"zero", {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"gentle", {10, 20, 40, 60}, {200, 400, -300, 800}, {-150, 250, 500, -700}},
        {"coinciding knots", {5, 5, 30, 30}, {900, 900, -900, 1200}, {300, -300, 300, -300}},
        {"extreme words", {1, 2, 3, 4}, {32767, -32768, 32767, -32768}, {-32768, 32767, -32768, 32767}},
    };
    for (const knots_s& k : kKnots)
        for (uint32_t phase = 0; phase < 4; ++phase)
            for (uint64_t width : {2u, 8u, 14u, 16u, 30u, 32u})
                for (int64_t full : {40, 64}) {
                    SCOPED_TRACE(::testing::Message() << k.name << ", phase " << phase << ", width " << width
                                                      << ", image " << full);
                    reconstructionDataV3_s r = unitRecord(phase);
                    r.ChAber_SW = 1;
                    r.CA1 = k.radii[0], r.CA2 = k.radii[1], r.CA3 = k.radii[2], r.CA4 = k.radii[3];
                    r.RG1 = k.red[0], r.RG2 = k.red[1], r.RG3 = k.red[2], r.RG4 = k.red[3];
                    r.BG1 = k.blue[0], r.BG2 = k.blue[1], r.BG3 = k.blue[2], r.BG4 = k.blue[3];
                    r.fullWidth = int32_t(full), r.fullHeight = int32_t(full - 10);
                    plane_s input = planeOf(content_e::random, width, 12, width + uint64_t(full));
                    // The rectangle over the centre and away from it.
                    for (uint64_t top : {uint64_t(full / 2 - 6), uint64_t(0)}) {
                        const plane_s a = knotCorrection(bayerV3CorrectPanasonicChromaticAberration, r, phase, input,
                                                         top, uint64_t(full / 2) - (width / 2 & ~uint64_t(1)));
                        for (simd::Target target : simd::availableTargets()) {
                            simd::CScopedTarget scope(target);
                            const plane_s b = knotCorrection(bayerV3CorrectPanasonicChromaticAberrationSIMD, r, phase,
                                                             input, top, uint64_t(full / 2) - (width / 2 & ~uint64_t(1)));
                            ASSERT_EQ(a.v, b.v) << simd::targetName(target) << ", top " << top;
                        }
                    }
                }
}

TEST(BayerV3VectorForms, KnotAberrationDiffersOnlyNearAnOddCentre) {
    // An odd image size puts photosites half a photosite from the centre: there the vector form divides by
    // 1 instead of the radius, everywhere else the forms agree.
    reconstructionDataV3_s r = unitRecord(3);
    r.ChAber_SW = 1;
    r.CA1 = 4, r.CA2 = 8, r.CA3 = 16, r.CA4 = 32;
    r.RG1 = 3000, r.RG2 = 2000, r.RG3 = 1000, r.RG4 = 500;
    r.BG1 = -3000, r.BG2 = -2000, r.BG3 = -1000, r.BG4 = -500;
    r.fullWidth = 41, r.fullHeight = 41;
    plane_s input(24, 24);
    for (uint64_t y = 0; y < 24; ++y)
        for (uint64_t x = 0; x < 24; ++x) input.at(x, y) = uint16_t((x * 977 + y * 3001) % 60000);
    const plane_s a = knotCorrection(bayerV3CorrectPanasonicChromaticAberration, r, 3, input, 8, 8);
    const plane_s b = knotCorrection(bayerV3CorrectPanasonicChromaticAberrationSIMD, r, 3, input, 8, 8);
    std::vector<std::pair<uint64_t, uint64_t>> differing;
    for (uint64_t y = 0; y < 24; ++y)
        for (uint64_t x = 0; x < 24; ++x)
            if (a.at(x, y) != b.at(x, y)) differing.push_back({x + 8, y + 8});
    // Photosites at (20 or 21, 20 or 21) lie within one photosite of the centre (20.5, 20.5).
    ASSERT_FALSE(differing.empty());
    for (auto [x, y] : differing) {
        const double dx = double(x) - 20.5, dy = double(y) - 20.5;
        EXPECT_LT(dx * dx + dy * dy, 1.0) << x << "," << y;
    }
}

namespace {

std::array<plane_s, 3> smoothWith(void (*form)(const bayerV3Context_s*, bayerV3Workspace_s*),
                                  std::array<plane_s, 3> planes, const std::vector<uint8_t>& map, float contrast,
                                  float amount, bool hack) {
    reconstructionDataV3_s r = unitRecord(3);
    r.smoothDirections = true;
    r.improveContrastAmount = contrast, r.smoothingAmount = amount;
    r.directionHack = hack;
    bayerV3Context_s c{};
    c.target = simd::activeTarget();
    bayerV3SetUpSmoothing(c, r);
    const uint64_t W = planes[0].width, H = planes[0].height;
    plane_s scratch(W, 15);
    bayerV3Workspace_s w{};
    w.smoothStageWidth = W, w.smoothStageHeight = H;
    w.smoothStageRed = planes[0].data(), w.smoothStageGreen = planes[1].data(), w.smoothStageBlue = planes[2].data();
    w.smoothStagePlaneRowBytes = planes[0].rowBytes();
    w.smoothStageMap = map.data(), w.smoothStageMapRowBytes = W;
    w.smoothScratch = scratch.data(), w.planeRowBytes = scratch.rowBytes();
    form(&c, &w);
    return planes;
}

}  // namespace

TEST(BayerV3VectorForms, DirectionSmoothingEqualsItsWideForm) {
    struct amounts_s {
        float contrast, amount;
    };
    // The factors' range ends: 0, and 65535 (contrast 7.99987 gives 65535 for the odd orientations).
    const amounts_s kAmounts[] = {{0.25f, 0.5f}, {0.0f, 1.0f}, {0.0f, 0.0f}, {7.99987f, 3.99993f}, {1.0f, 2.5f}};
    const content_e kinds[] = {content_e::random, content_e::checkerboard, content_e::saturated, content_e::shadows};
    for (const amounts_s& a : kAmounts)
        for (bool hack : {false, true})
            for (content_e kind : kinds)
                for (uint64_t width : {5u, 9u, 12u, 13u, 19u, 27u, 40u}) {
                    SCOPED_TRACE(::testing::Message() << "contrast " << a.contrast << ", amount " << a.amount
                                                      << (hack ? ", hack" : "") << ", content " << int(kind) << ", width "
                                                      << width);
                    const uint64_t H = 9;
                    std::array<plane_s, 3> planes{planeOf(kind, width, H, width), planeOf(kind, width, H, width + 1),
                                                  planeOf(kind, width, H, width + 2)};
                    // Maps: every value kind mixed, and flat areas with a few other values (fully flat samples).
                    static constexpr uint8_t kValues[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x12, 0x14, 0x17, 0x19, 0x18, 15};
                    rng_s rng(width * 31 + (hack ? 7 : 0));
                    std::vector<uint8_t> mixed(width * H), mostlyFlat(width * H);
                    for (size_t i = 0; i < mixed.size(); ++i) {
                        mixed[i] = kValues[rng.next() % 16];
                        mostlyFlat[i] = rng.next() % 9 == 0 ? kValues[rng.next() % 16] : 8;
                    }
                    for (const std::vector<uint8_t>* map : {&mixed, &mostlyFlat}) {
                        const auto wide = smoothWith(bayerV3SmoothDirectionsWide, planes, *map, a.contrast, a.amount, hack);
                        for (simd::Target target : simd::availableTargets()) {
                            simd::CScopedTarget scope(target);
                            const auto narrow =
                                smoothWith(bayerV3SmoothDirectionsNarrow, planes, *map, a.contrast, a.amount, hack);
                            for (int k = 0; k < 3; ++k)
                                ASSERT_EQ(wide[size_t(k)].v, narrow[size_t(k)].v) << simd::targetName(target) << " " << k;
                        }
                    }
                }
}

TEST(BayerV3VectorForms, TheDriverTakesTheNarrowSmoothingForFactorsWithin16Bits) {
    struct row_s {
        float contrast, amount;
        bool narrow;
    };
    const row_s kRows[] = {{0.25f, 0.5f, true}, {7.99987f, 3.99993f, true}, {8.0f, 1.0f, false},
                           {-0.1f, 1.0f, false}, {0.5f, 4.0f, false},       {0.5f, -0.1f, false}};
    for (const row_s& row : kRows) {
        reconstructionDataV3_s r = unitRecord(3);
        r.improveContrastAmount = row.contrast, r.smoothingAmount = row.amount;
        for (int simd = 0; simd < 2; ++simd) {
            bayerV3Context_s c{};
            c.useSIMD = simd;
            bayerV3SetUpSmoothing(c, r);
            const bool narrow = c.stages[bayerV3StageIndex(kV3StageSmoothDirections)].function == bayerV3SmoothDirectionsNarrow;
            EXPECT_EQ(narrow, simd == 1 && row.narrow) << row.contrast << ", " << row.amount << ", simd " << simd;
        }
    }
}

namespace {

// A noise table that varies with the level, so that every lookup matters.
std::vector<int32_t> directionNoise(int32_t noise) {
    std::vector<int32_t> table(65536);
    for (size_t i = 0; i < table.size(); ++i) table[i] = noise + int32_t(i % 97);
    return table;
}

}  // namespace

TEST(BayerV3VectorForms, DirectionMapEqualsItsPortableForm) {
    const content_e kinds[] = {content_e::random, content_e::checkerboard, content_e::saturated, content_e::shadows};
    for (content_e kind : kinds)
        for (uint64_t width = 5; width <= 40; ++width)
            for (bool hack : {false, true})
                for (bool corners : {false, true})
                    for (int32_t noise : {0, 40, 4000}) {
                        SCOPED_TRACE(::testing::Message() << "content " << int(kind) << ", width " << width
                                                          << (hack ? ", hack" : "") << (corners ? ", corners" : "")
                                                          << ", noise " << noise);
                        const plane_s green = planeOf(kind, width, 9, width * 5 + uint64_t(noise));
                        const reconstructionDataV3_s r = directionRecord(corners, hack);
                        const std::vector<int32_t> table = directionNoise(noise);
                        const plane_s portable = runDirectionStage(green, r, table, bayerV3ComputeDirections);
                        for (simd::Target target : simd::availableTargets()) {
                            simd::CScopedTarget scope(target);
                            ASSERT_EQ(portable.v, runDirectionStage(green, r, table, bayerV3ComputeDirectionsSIMD).v)
                                << simd::targetName(target);
                        }
                    }
}

TEST(BayerV3VectorForms, TheWholeEngineEqualsItsPortableForm) {
    for (uint32_t phase = 0; phase < 4; ++phase) {
        SCOPED_TRACE(phase);
        const uint64_t W = 300, H = 180;
        const mosaic_s m = noiseMosaic(W, H, 40 + phase, 0, 65535);
        reconstructionDataV3_s r = everyStageRecord(phase, int32_t(W), int32_t(H));
        r.hueMagMR = 0.15f;
        const float R[3] = {1.6f, -0.4f, -0.2f}, G[3] = {-0.2f, 1.4f, -0.2f}, B[3] = {0.05f, -0.5f, 1.45f};
        for (int k = 0; k < 3; ++k) r.RVector[k] = R[k], r.GVector[k] = G[k], r.BVector[k] = B[k];
        r.bias[0] = 12.0f, r.bias[1] = -8.0f;
        r.shadowDesaturatePoint = 0.02f, r.shadowDesaturateWidth = 0.03f, r.shadowDesaturateAmount = 0.7f;
        r.gamma = 2.2f;
        r.boostEnabled = true;
        r.otrc = otrc_s{1.3f, 0.13f, 1.1f, 0.24f, 0.95f, 0.56f, 0.7f, 0.4f, false};
        output_s portable(W - 9, H - 7);
        {
            simd::CScopedTarget scope(simd::Target::portable);
            imageBlockDescriptor_s d = describe(m, portable, 3, 1);
            EXPECT_EQ(bayerReconstructionV3(&d, &r), 1);
        }
        for (simd::Target target : simd::availableTargets()) {
            simd::CScopedTarget scope(target);
            output_s out(W - 9, H - 7);
            imageBlockDescriptor_s d = describe(m, out, 3, 1);
            EXPECT_EQ(bayerReconstructionV3(&d, &r), 1);
            EXPECT_EQ(out.samples, portable.samples) << simd::targetName(target);
        }
    }
}

}  // namespace
