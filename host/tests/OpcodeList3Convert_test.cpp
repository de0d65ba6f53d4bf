// OpcodeList3 through the telmora command at every method, over writer-made DNGs: a FixVignetteRadial
// brightens a flat grey by its gain once, whether the processor engines or the filter chain render it;
// a WarpRectilinear moves the dots of a grid as its formula does at the processor methods (through the
// raw image's lens model) and as the chain does at method 8.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/tests/SceneDng.h"
#include "testing/LibRawOutput.h"
#include "testing/rawkit/DngWriter.h"

namespace fs = std::filesystem;
using namespace telmora::host;
using namespace telmora::rawkit;
using telmora::testing::capture;
using telmora::testing::quoted;
using telmora::testing::readTiff16;
using telmora::testing::Tiff16;

namespace {

constexpr double kBlack = 256, kRange = 16000;

class OpcodeList3Convert : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(telmora) || !fs::exists(fs::path(TELMORA_BUILD_DIR) / "Telmora.bundle" / "libtelmora.so"))
            GTEST_SKIP() << "the telmora command or the plug-in is not built";
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // The DNG rendered tone-neutral at the method.
    bool render(const dngSpec_s& spec, const std::string& method, Tiff16& out) {
        const fs::path in = dir / "in.dng", tiff = dir / "out.tiff";
        const std::vector<uint8_t> bytes = makeDng(spec).bytes();
        std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        fs::remove(tiff);
        // Method 5 on the device engine, as the file would otherwise take the processor one of 4.
        const std::string environment = method == "5" ? "TELMORA_DONT_USE_V4FAUX=1 " : "";
        std::string messages;
        const bool ok = capture(environment + quoted(telmora.string()) + " convert --boost 0 --method " + method + " " +
                                    quoted(in.string()) + " -o " + quoted(tiff.string()) + " 2>&1",
                                &messages);
        EXPECT_TRUE(ok) << method << ": " << messages;
        return ok && readTiff16(tiff, out) && out.channels == 3;
    }

    const fs::path telmora = fs::path(TELMORA_BUILD_DIR) / "telmora";
    const fs::path dir = fs::path(::testing::TempDir()) / ("telmora-opcodelist3-" + std::to_string(::getpid()));
};

// Linear light of a 16-bit sample of the method's output space (Adobe RGB below method 8, P3 D65 at it).
double linear(double code, const std::string& method) {
    const double v = code / 65535.0;
    if (method != "8") return std::pow(v, 563.0 / 256.0);
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// The mean linear green of the 7 x 7 pixels about (x, y).
double patchMean(const Tiff16& t, double x, double y, const std::string& method) {
    double sum = 0;
    int n = 0;
    for (int dy = -3; dy <= 3; ++dy)
        for (int dx = -3; dx <= 3; ++dx) {
            const long px = std::lround(x) + dx, py = std::lround(y) + dy;
            sum += linear(t.samples[(size_t(py) * t.width + size_t(px)) * 3 + 1], method);
            ++n;
        }
    return sum / n;
}

// A WarpRectilinear of one plane: kr0..kr3, kt0, kt1 and the optical centre (fractions of the active
// area).
struct warp_s {
    double k[6];
    double cx, cy;

    // The source point (continuous coordinates of the active area, w x h) of the destination point (u, v).
    void source(double w, double h, double u, double v, double& su, double& sv) const {
        const double x0 = cx * w, y0 = cy * h;
        const double mx = std::max(x0, w - x0), my = std::max(y0, h - y0), m = std::sqrt(mx * mx + my * my);
        const double dx = (u - x0) / m, dy = (v - y0) / m, r2 = dx * dx + dy * dy;
        const double f = k[0] + r2 * (k[1] + r2 * (k[2] + r2 * k[3]));
        su = x0 + m * (dx * f + k[4] * 2 * dx * dy + k[5] * (r2 + 2 * dx * dx));
        sv = y0 + m * (dy * f + k[5] * 2 * dx * dy + k[4] * (r2 + 2 * dy * dy));
    }
    // The destination point whose source is (su, sv).
    void destination(double w, double h, double su, double sv, double& u, double& v) const {
        u = su, v = sv;
        for (int i = 0; i < 100; ++i) {
            double a, b;
            source(w, h, u, v, a, b);
            u += su - a, v += sv - b;
        }
    }
};

constexpr uint32_t kDotsW = 384, kDotsH = 256, kSpacing = 24;

dngSpec_s dotDng() {
    return sceneDng(kDotsW, kDotsH, kBlack, kRange, [](uint32_t x, uint32_t y) { return dotGrid(x, y, kSpacing); });
}

// The centroid of the green above the window's floor in the 11 x 11 pixels about (x, y) (pixel indexes).
bool centroid(const Tiff16& t, double x, double y, double& cx, double& cy) {
    const long x0 = std::lround(x), y0 = std::lround(y);
    if (x0 < 6 || y0 < 6 || x0 + 6 >= long(t.width) || y0 + 6 >= long(t.height)) return false;
    auto green = [&](long px, long py) { return double(t.samples[(size_t(py) * t.width + size_t(px)) * 3 + 1]); };
    double floor = 65535;
    for (long py = y0 - 5; py <= y0 + 5; ++py)
        for (long px = x0 - 5; px <= x0 + 5; ++px) floor = std::min(floor, green(px, py));
    double sum = 0, sx = 0, sy = 0;
    for (long py = y0 - 5; py <= y0 + 5; ++py)
        for (long px = x0 - 5; px <= x0 + 5; ++px) {
            const double g = green(px, py) - floor;
            sum += g, sx += g * double(px), sy += g * double(py);
        }
    if (!(sum > 0)) return false;
    cx = sx / sum, cy = sy / sum;
    return true;
}

}  // namespace

// A flat grey with one gain opcode in OpcodeList3, rendered at every method: where the opcode's gain
// differs, the grey is brighter by the ratio of its gains, once (twice would square the ratio, none leave
// it 1). Points are fractions of the rendered crop, which lies in the middle of the active area, and the
// gains are those of the points in the active area. FixVignetteRadial and GainMap run before the lens
// model (as the chain's own filters), MapPolynomial in the stage after it.
TEST_F(OpcodeList3Convert, GainOpcodesBrightenOnceAtEveryMethod) {
    constexpr uint32_t kW = 160, kH = 120;
    struct point_s {
        double x, y;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> list3;
        // The gain at the active area's point (fractions of its size).
        double (*gain)(double x, double y);
        std::vector<point_s> reference, probes;
    };
    const opcodeArea_t whole{0, 0, kH, kW, 0, 3, 1, 1};
    const opcodeArea_t rightHalf{0, kW / 2, kH, kW, 0, 3, 1, 1};
    const std::vector<Case> cases = {
        {"FixVignetteRadial, 1 + 0.6 r^2 (r 1 at the corners)",
         opcodeList({opcodeRecord_s{3, 0x01030000, 0, fixVignetteRadialParameters({0.6, 0, 0, 0, 0}, 0.5, 0.5)}}),
         [](double x, double y) {
             const double dx = (x - 0.5) * kW, dy = (y - 0.5) * kH;
             return 1 + 0.6 * (dx * dx + dy * dy) / (kW * kW / 4.0 + kH * kH / 4.0);
         },
         {{0.5, 0.5}},
         {{0.15, 0.15}, {0.85, 0.15}, {0.15, 0.85}, {0.85, 0.85}}},
        {"GainMap, 1 on the left edge to 1.5 on the right",
         opcodeList({opcodeRecord_s{9, 0x01030000, 0, gainMapParameters(whole, 2, 2, 1.0, 1.0, 0, 0, {{1.0f, 1.5f, 1.0f, 1.5f}})}}),
         [](double x, double) { return 1 + 0.5 * x; },
         {{0.2, 0.5}},
         {{0.8, 0.3}, {0.8, 0.7}}},
        {"MapPolynomial, 1.3 x on the right half",
         opcodeList({opcodeRecord_s{8, 0x01030000, 0, mapPolynomialParameters(rightHalf, {0.0, 1.3})}}),
         [](double x, double) { return x >= 0.5 ? 1.3 : 1.0; },
         {{0.25, 0.5}},
         {{0.75, 0.3}, {0.75, 0.7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dngSpec_s s = sceneDng(kW, kH, kBlack, kRange, [](uint32_t, uint32_t) { return 0.12; });
        s.opcodeList3 = c.list3;
        for (const char* method : {"0", "1", "2", "3", "4", "5", "6", "7", "8"}) {
            SCOPED_TRACE(std::string("method ") + method);
            Tiff16 t;
            ASSERT_TRUE(render(s, method, t));
            ASSERT_GT(t.width, 100u);
            ASSERT_GT(t.height, 80u);
            // Mean linear green and mean gain over points of the crop.
            auto measure = [&](const std::vector<point_s>& points, double& gain) {
                double value = 0;
                gain = 0;
                for (const point_s& p : points) {
                    value += patchMean(t, p.x * t.width - 0.5, p.y * t.height - 0.5, method) / double(points.size());
                    gain += c.gain(0.5 + (p.x - 0.5) * t.width / kW, 0.5 + (p.y - 0.5) * t.height / kH) /
                            double(points.size());
                }
                return value;
            };
            double referenceGain, probeGain;
            const double reference = measure(c.reference, referenceGain), probe = measure(c.probes, probeGain);
            ASSERT_GT(reference, 0.01);
            EXPECT_NEAR(probe / reference, probeGain / referenceGain, 0.03) << probe << " against " << reference;
        }
    }
}

// A grid of dots with one WarpRectilinear in OpcodeList3: each dot moves, from where the file without the
// opcode renders it, by what the opcode's formula gives, to within half a pixel. At the processor methods
// the raw image's lens model applies it (once: not also in the opcode stage), with an optical centre off
// the middle and tangential terms, so that the order of the centre and the coefficients counts; method 8
// (the chain's radial table, about the middle and without tangential terms) with a centred radial model.
TEST_F(OpcodeList3Convert, WarpRectilinearMovesDotsAsItsFormula) {
    const warp_s centred{{1.0, 0.04, 0.012, -0.003, 0, 0}, 0.5, 0.5};
    const warp_s offCentre{{1.0, 0.03, 0.01, -0.002, 0.004, -0.003}, 0.42, 0.6};
    struct Case {
        const char* method;
        warp_s warp;
    } cases[] = {{"0", offCentre}, {"2", offCentre}, {"4", offCentre}, {"2", centred}, {"8", centred}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("method ") + c.method + (c.warp.cx == 0.5 ? ", centred" : ", off the middle"));
        dngSpec_s warped = dotDng();
        const warp_s& w = c.warp;
        warped.opcodeList3 = opcodeList({opcodeRecord_s{
            1, 0x01030000, 0, warpRectilinearParameters({{w.k[0], w.k[1], w.k[2], w.k[3], w.k[4], w.k[5]}}, w.cx, w.cy)}});
        Tiff16 plain, moved;
        ASSERT_TRUE(render(dotDng(), c.method, plain));
        ASSERT_TRUE(render(warped, c.method, moved));
        ASSERT_EQ(plain.width, moved.width);
        ASSERT_EQ(plain.height, moved.height);
        // The rendered crop lies in the middle of the active area.
        const double offX = (double(kDotsW) - plain.width) / 2, offY = (double(kDotsH) - plain.height) / 2;
        double worst = 0, largest = 0, swapped = 0;
        int dots = 0;
        for (uint32_t j = 0; j < kDotsH / kSpacing; ++j)
            for (uint32_t i = 0; i < kDotsW / kSpacing; ++i) {
                const double u0 = kSpacing / 2.0 + i * kSpacing + 0.5, v0 = kSpacing / 2.0 + j * kSpacing + 0.5;
                double u, v, pu, pv, mu, mv;
                w.destination(kDotsW, kDotsH, u0, v0, u, v);
                if (!centroid(plain, u0 - 0.5 - offX, v0 - 0.5 - offY, pu, pv) ||
                    !centroid(moved, u - 0.5 - offX, v - 0.5 - offY, mu, mv))
                    continue;
                ++dots;
                worst = std::max(worst, std::hypot(mu - pu - (u - u0), mv - pv - (v - v0)));
                largest = std::max(largest, std::hypot(u - u0, v - v0));
                warp_s other = w;
                std::swap(other.cx, other.cy);
                double su, sv;
                other.destination(kDotsW, kDotsH, u0, v0, su, sv);
                swapped = std::max(swapped, std::hypot(su - u, sv - v));
            }
        EXPECT_GE(dots, 100);
        EXPECT_LE(worst, 0.5) << "over " << dots << " dots";
        // The dots move by several pixels, and the centre's two fractions taken the other way round would
        // place some of them pixels away.
        EXPECT_GT(largest, 3.0);
        if (c.warp.cx != c.warp.cy) {
            EXPECT_GT(swapped, 2.0);
        }
    }
}
