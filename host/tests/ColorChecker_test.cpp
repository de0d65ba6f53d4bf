// The 24 ColorChecker patches as writer-made DNGs (camera values from the published CIELAB D50 values
// through the DNG colour model, colorchecker_reference.py beside this file), rendered at the default
// method and read back with LittleCMS through the TIFF's own profile: with the tone boost off the colours
// come back (one gain and offset fitted on the greys), and at the default settings greys stay grey.
#include <gtest/gtest.h>

#include <lcms2.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/HostPlugin.h"
#include "host/tests/RenderFixture.h"
#include "testing/Tools.h"
#include "testing/rawkit/DngWriter.h"

namespace fs = std::filesystem;
using namespace telmora::host;
using namespace telmora::rawkit;

namespace {

constexpr uint32_t kPatch = 32, kColumns = 6, kRows = 4;

struct Reference {
    dngSpec_s spec;
    std::vector<std::array<double, 3>> lab;  // published CIELAB D50 per patch
};

std::vector<double> numbersAfter(const std::string& line) {
    std::istringstream in(line.substr(line.find(' ') + 1));
    std::vector<double> v;
    for (double x; in >> x;) v.push_back(x);
    return v;
}

// The DNG of one profile case, patches row by row, 14-bit values over an RGGB mosaic.
bool reference(const std::string& profileCase, Reference* out, std::string* error) {
    const std::string python = telmora::testing::numpyPython();
    if (python.empty()) {
        *error = "python3 with numpy is not installed";
        return false;
    }
    std::string text;
    const std::string script = std::string(TELMORA_SOURCE_DIR) + "/host/tests/colorchecker_reference.py";
    if (!telmora::testing::capture(python + " " + telmora::testing::quoted(script) + " " + profileCase, &text)) {
        *error = "the reference script failed: " + text;
        return false;
    }
    dngSpec_s& s = out->spec;
    s.width = kPatch * kColumns;
    s.height = kPatch * kRows;
    s.whiteLevel = {16383};
    s.blackLevel = {256};
    s.illuminant1.reset();
    std::vector<std::array<double, 3>> camera;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::string key = line.substr(0, line.find(' '));
        const std::vector<double> v = numbersAfter(line);
        if (key == "cm1") s.colorMatrix1 = v;
        if (key == "cm2") s.colorMatrix2 = v;
        if (key == "fm1") s.forwardMatrix1 = v;
        if (key == "fm2") s.forwardMatrix2 = v;
        if (key == "ill1") s.illuminant1 = uint16_t(v.at(0));
        if (key == "ill2") s.illuminant2 = uint16_t(v.at(0));
        if (key == "neutral") s.asShotNeutral = v;
        if (key == "patch" && v.size() == 6) {
            out->lab.push_back({v[0], v[1], v[2]});
            camera.push_back({v[3], v[4], v[5]});
        }
    }
    if (camera.size() != 24) {
        *error = "the reference script gave " + std::to_string(camera.size()) + " patches";
        return false;
    }
    s.samples.resize(size_t(s.width) * s.height);
    for (uint32_t y = 0; y < s.height; ++y)
        for (uint32_t x = 0; x < s.width; ++x) {
            const std::array<double, 3>& c = camera[(y / kPatch) * kColumns + x / kPatch];
            const int site = (y % 2 == 0) ? (x % 2 == 0 ? 0 : 1) : (x % 2 == 0 ? 1 : 2);
            s.samples[size_t(y) * s.width + x] = uint16_t(std::lround(256 + std::clamp(c[site], 0.0, 1.0) * (16383 - 256)));
        }
    return true;
}

// CIEDE2000 (kL = kC = kH = 1).
double deltaE2000(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    const double pi = 3.14159265358979323846;
    auto deg = [&](double r) { return r * 180 / pi; };
    auto rad = [&](double d) { return d * pi / 180; };
    const double c1 = std::hypot(a[1], a[2]), c2 = std::hypot(b[1], b[2]), cm = (c1 + c2) / 2;
    const double g = 0.5 * (1 - std::sqrt(std::pow(cm, 7) / (std::pow(cm, 7) + std::pow(25.0, 7))));
    const double a1 = a[1] * (1 + g), a2 = b[1] * (1 + g);
    const double cp1 = std::hypot(a1, a[2]), cp2 = std::hypot(a2, b[2]);
    auto hue = [&](double x, double y) {
        if (x == 0 && y == 0) return 0.0;
        double h = deg(std::atan2(y, x));
        return h < 0 ? h + 360 : h;
    };
    const double h1 = hue(a1, a[2]), h2 = hue(a2, b[2]);
    const double dl = b[0] - a[0], dc = cp2 - cp1;
    double dh = 0;
    if (cp1 * cp2 != 0) {
        dh = h2 - h1;
        if (dh > 180) dh -= 360;
        if (dh < -180) dh += 360;
    }
    const double dH = 2 * std::sqrt(cp1 * cp2) * std::sin(rad(dh / 2));
    const double lm = (a[0] + b[0]) / 2, cpm = (cp1 + cp2) / 2;
    double hm = h1 + h2;
    if (cp1 * cp2 != 0) {
        if (std::abs(h1 - h2) > 180) hm += h1 + h2 < 360 ? 360 : -360;
        hm /= 2;
    }
    const double t = 1 - 0.17 * std::cos(rad(hm - 30)) + 0.24 * std::cos(rad(2 * hm)) + 0.32 * std::cos(rad(3 * hm + 6)) -
                     0.20 * std::cos(rad(4 * hm - 63));
    const double sl = 1 + 0.015 * (lm - 50) * (lm - 50) / std::sqrt(20 + (lm - 50) * (lm - 50));
    const double sc = 1 + 0.045 * cpm, sh = 1 + 0.015 * cpm * t;
    const double rt = -2 * std::sqrt(std::pow(cpm, 7) / (std::pow(cpm, 7) + std::pow(25.0, 7))) *
                      std::sin(rad(60 * std::exp(-std::pow((hm - 275) / 25, 2))));
    return std::sqrt(std::pow(dl / sl, 2) + std::pow(dc / sc, 2) + std::pow(dH / sh, 2) + rt * (dc / sc) * (dH / sh));
}

std::array<double, 3> xyzToLab(const std::array<double, 3>& xyz) {
    const double white[3] = {0.96422, 1.0, 0.82521};
    auto f = [](double t) { return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116; };
    const double fx = f(xyz[0] / white[0]), fy = f(xyz[1] / white[1]), fz = f(xyz[2] / white[2]);
    return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}

class ColorChecker : public RenderFixture {
protected:
    // Renders the DNG (client options as given) and answers each patch's XYZ (D50) through the profile.
    bool patchesXYZ(const dngSpec_s& spec, bk::Dictionary* client, std::vector<std::array<double, 3>>* out,
                    std::string* error) {
        bk::Ref<bk::MutableDictionary> options = bk::MutableDictionary::create();
        if (client) options->setValue(kSXImageSourceRawReconstructionOptions, client);
        OpenedFile opened;
        if (!openDng(spec, "patches.dng", options.get(), &opened, error)) return false;
        HostImage image;
        if (!consumeWholeImage(*opened.handle, 0, &image, error)) return false;
        if (image.components != 3 || image.bitsPerComponent != 16 || image.width != spec.width || image.height != spec.height) {
            *error = "the render is not 16-bit RGB of the sensor's size";
            return false;
        }
        const imageProviderInfo_s& info = opened.handle->providerInfo();
        bk::Ref<bk::Data> icc = info.colorSpace ? info.colorSpace->iccData() : nullptr;
        if (!icc) {
            *error = "the render has no profile";
            return false;
        }
        // The middle 16 x 16 pixels of each patch, converted pixel by pixel and averaged in XYZ.
        std::vector<std::array<uint32_t, 2>> middles;
        for (uint32_t p = 0; p < 24; ++p) middles.push_back({(p % kColumns) * kPatch + 8, (p / kColumns) * kPatch + 8});
        if (!regionsXYZ(image, *icc, middles, 16, out)) {
            *error = "LittleCMS refuses the render's profile";
            return false;
        }
        return true;
    }

};

}  // namespace

// Boost 0 is tone-neutral: after one gain and offset fitted on the six greys' Y, mean dE00 <= 1.0 and
// max <= 2.0. The chain's gamut map (process version 7 on) compresses saturated blues and cyans by
// design, so patches 8, 13 and 18 are held to 3.5. The files' forward matrices are not used by the colour
// model (it derives its own from the colour matrices), so that case is held to the mean.
TEST_F(ColorChecker, ColoursComeBackWithoutTheBoost) {
    struct Case {
        const char* profile;
        bool checkMax;
    } cases[] = {{"d50", true}, {"dual4500", true}, {"forward", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        Reference ref;
        std::string error;
        ASSERT_TRUE(reference(c.profile, &ref, &error)) << error;
        bk::Ref<bk::Number> zero = bk::Number::create(0.0);
        bk::Ref<bk::Dictionary> client = bk::Dictionary::create({{kSXImageSourceBoostAmount, zero.get()}});
        std::vector<std::array<double, 3>> xyz;
        ASSERT_TRUE(patchesXYZ(ref.spec, client.get(), &xyz, &error)) << error;
        // Least squares Y_ref = g Y + o over the greys (patches 19 to 24); the offset lies along D50.
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (uint32_t p = 18; p < 24; ++p) {
            const double fy = (ref.lab[p][0] + 16) / 116, yRef = ref.lab[p][0] > 8 ? fy * fy * fy : ref.lab[p][0] / 903.3;
            sx += xyz[p][1];
            sy += yRef;
            sxx += xyz[p][1] * xyz[p][1];
            sxy += xyz[p][1] * yRef;
        }
        const double g = (6 * sxy - sx * sy) / (6 * sxx - sx * sx), o = (sy - g * sx) / 6;
        double sum = 0, worst = 0, worstBlue = 0;
        std::string detail;
        for (uint32_t p = 0; p < 24; ++p) {
            const std::array<double, 3> fitted = {g * xyz[p][0] + o * 0.96422, g * xyz[p][1] + o, g * xyz[p][2] + o * 0.82521};
            const std::array<double, 3> lab = xyzToLab(fitted);
            const double d = deltaE2000(ref.lab[p], lab);
            sum += d;
            const bool blue = p == 7 || p == 12 || p == 17;
            (blue ? worstBlue : worst) = std::max(blue ? worstBlue : worst, d);
            char line[128];
            std::snprintf(line, sizeof line, "\n  patch %2u: Lab %.2f %.2f %.2f, dE00 %.2f", p + 1, lab[0], lab[1], lab[2], d);
            detail += line;
        }
        std::printf("%s: mean dE00 %.3f, max %.3f of the patches the gamut map leaves, %.3f of 8, 13, 18\n", c.profile,
                    sum / 24, worst, worstBlue);
        EXPECT_LE(sum / 24, 1.0) << detail;
        if (!c.checkMax) continue;
        EXPECT_LE(worst, 2.0) << detail;
        EXPECT_LE(worstBlue, 3.5) << detail;
    }
}

// At the default settings (boost and tone curve in force) the greys keep C*ab <= 1.5.
TEST_F(ColorChecker, GreysStayGreyAtTheDefaults) {
    Reference ref;
    std::string error;
    ASSERT_TRUE(reference("dual4500", &ref, &error)) << error;
    std::vector<std::array<double, 3>> xyz;
    ASSERT_TRUE(patchesXYZ(ref.spec, nullptr, &xyz, &error)) << error;
    for (uint32_t p = 18; p < 24; ++p) {
        // Each grey relative to its own luminance, as a neutral of that brightness.
        const std::array<double, 3> lab = xyzToLab(xyz[p]);
        std::printf("grey %u: L* %.2f C*ab %.3f\n", p + 1, lab[0], std::hypot(lab[1], lab[2]));
        EXPECT_LE(std::hypot(lab[1], lab[2]), 1.5) << "patch " << p + 1 << ": L* " << lab[0];
    }
}
