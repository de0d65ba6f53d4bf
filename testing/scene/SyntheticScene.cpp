#include "testing/scene/SyntheticScene.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace telmora::testing {

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Rgb {
    double r, g, b;
};

Rgb lerp(const Rgb& a, const Rgb& b, double t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }

// Hue in [0, 1), saturation and value: the usual hexcone.
Rgb hsv(double h, double s, double v) {
    const double f = h * 6.0 - std::floor(h * 6.0);
    const int i = static_cast<int>(std::floor(h * 6.0)) % 6;
    const double p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
    switch (i) {
        case 0: return {v, t, p};
        case 1: return {q, v, p};
        case 2: return {p, v, t};
        case 3: return {p, q, v};
        case 4: return {t, p, v};
        default: return {v, p, q};
    }
}

// The scene at a point (x right, y down, in pixels of a width x height image): four regions that fade
// into one grey over a few pixels where they meet, so that the layout adds no edges of its own.
class Scene {
public:
    Scene(double w, double h)
        : mW(w),
          mH(h),
          mPolygons{polygon(w / 6, 6, 0.0, 0.42 * h / 4, {0.8, 0.6, 0.3}), polygon(w / 2, 5, 18.0, 0.42 * h / 4, {0.85, 0.85, 0.85}),
                    polygon(5 * w / 6, 8, 11.25, 0.42 * h / 4, {0.2, 0.7, 0.3})} {}

    Rgb at(double x, double y) const {
        const double band = mH / 4;
        if (y < band) return fade(ramps(x, y, band), band - y);
        if (y < 2 * band) return fade(edges(x, y - band, band), std::min(y - band, 2 * band - y));
        if (x < mW / 2) return fade(zonePlate(x, y - 2 * band, mW / 2, 2 * band), std::min(y - 2 * band, mW / 2 - x));
        return fade(lines(x - mW / 2, y - 2 * band, mW / 2, 2 * band), std::min(y - 2 * band, x - mW / 2));
    }

private:
    static Rgb fade(const Rgb& c, double distance) {
        const double t = std::clamp(distance / 6.0, 0.0, 1.0);
        return lerp(kGrey, c, t);
    }

    // A grey ramp from 0.01 to 0.9 along x at the top, turning into a ramp through every hue below.
    Rgb ramps(double x, double y, double band) const {
        const double u = x / mW, v = y / band;
        const double g = 0.01 + 0.89 * u;
        return lerp({g, g, g}, hsv(u, 0.7, 0.25 + 0.6 * v), v);
    }

    // Three filled polygons (six, five and eight sides, turned) on one background: edges at 0 to
    // 168.75 degrees in several colours.
    Rgb edges(double x, double y, double band) const {
        for (const Polygon& p : mPolygons) {
            const double dx = x - p.cx, dy = y - band / 2;
            // Inside when the point lies on the inner side of every edge.
            bool inside = true;
            for (int k = 0; k < p.sides && inside; ++k) inside = dx * p.nx[k] + dy * p.ny[k] <= p.apothem;
            if (inside) return p.fill;
        }
        return {0.12, 0.18, 0.35};
    }

    struct Polygon {
        double cx;
        int sides;
        double apothem;
        double nx[8], ny[8];  // outward normals of the sides
        Rgb fill;
    };
    static Polygon polygon(double cx, int sides, double turnDegrees, double radius, const Rgb& fill) {
        Polygon p{cx, sides, radius * std::cos(kPi / sides), {}, {}, fill};
        for (int k = 0; k < sides; ++k) {
            const double a = (turnDegrees + 360.0 * k / sides) * kPi / 180.0;
            p.nx[k] = std::cos(a), p.ny[k] = std::sin(a);
        }
        return p;
    }

    // cos(k r^2) around the centre; the local frequency reaches 0.3 cycles per pixel at the corners.
    Rgb zonePlate(double x, double y, double w, double h) const {
        const double dx = x - w / 2, dy = y - h / 2;
        const double rmax = std::sqrt(w * w + h * h) / 2;
        const double k = 0.3 * kPi / rmax;
        const double l = 0.45 + 0.35 * std::cos(k * (dx * dx + dy * dy));
        return {l * 1.06, l, l * 0.92};
    }

    // One-pixel lines at 0, 30, ..., 150 degrees through points of the field, in three colours.
    Rgb lines(double x, double y, double w, double h) const {
        Rgb c{0.35, 0.33, 0.3};
        static const Rgb inks[3] = {{0.85, 0.85, 0.85}, {0.8, 0.3, 0.2}, {0.04, 0.05, 0.06}};
        for (int k = 0; k < 6; ++k) {
            const double a = k * 30.0 * kPi / 180.0;
            const double px = w * (0.15 + 0.14 * k), py = h * (0.5 + 0.25 * ((k % 3) - 1));
            const double dist = std::abs((x - px) * std::sin(a) - (y - py) * std::cos(a));
            if (dist < 0.5) c = inks[k % 3];
        }
        return c;
    }

    static constexpr Rgb kGrey{0.3, 0.3, 0.3};
    double mW, mH;
    Polygon mPolygons[3];
};

double clampScene(double v) { return std::clamp(v, 0.01, 0.9); }

}  // namespace

RgbImage demosaicTestScene(uint32_t width, uint32_t height) {
    RgbImage out(width, height);
    const Scene scene(width, height);
    // A tent of two pixels' width, as a lens and sensor blur a scene before it is sampled.
    constexpr int kSub = 8;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            Rgb sum{0, 0, 0};
            double total = 0;
            for (int j = 0; j < kSub; ++j)
                for (int i = 0; i < kSub; ++i) {
                    const double u = (i + 0.5) / kSub * 2 - 1, v = (j + 0.5) / kSub * 2 - 1;
                    const double wt = (1 - std::abs(u)) * (1 - std::abs(v));
                    const Rgb c = scene.at(x + 0.5 + u, y + 0.5 + v);
                    sum = {sum.r + wt * c.r, sum.g + wt * c.g, sum.b + wt * c.b};
                    total += wt;
                }
            float* p = out.at(x, y);
            p[0] = static_cast<float>(clampScene(sum.r / total));
            p[1] = static_cast<float>(clampScene(sum.g / total));
            p[2] = static_cast<float>(clampScene(sum.b / total));
        }
    return out;
}

RgbImage flatScene(uint32_t width, uint32_t height, float r, float g, float b) {
    RgbImage out(width, height);
    for (size_t i = 0; i < out.rgb.size(); i += 3) out.rgb[i] = r, out.rgb[i + 1] = g, out.rgb[i + 2] = b;
    return out;
}

const char* bayerLayoutName(BayerLayout layout) {
    switch (layout) {
        case BayerLayout::RGGB: return "RGGB";
        case BayerLayout::GRBG: return "GRBG";
        case BayerLayout::GBRG: return "GBRG";
        case BayerLayout::BGGR: return "BGGR";
    }
    return "?";
}

uint32_t bayerPatternCode(BayerLayout layout) {
    switch (layout) {
        case BayerLayout::RGGB: return 0x94949494;
        case BayerLayout::GRBG: return 0x61616161;
        case BayerLayout::GBRG: return 0x49494949;
        case BayerLayout::BGGR: return 0x16161616;
    }
    return 0;
}

int bayerSite(BayerLayout layout, uint32_t x, uint32_t y) {
    // Offset of the red site in the cell.
    uint32_t rx = 0, ry = 0;
    switch (layout) {
        case BayerLayout::RGGB: break;
        case BayerLayout::GRBG: rx = 1; break;
        case BayerLayout::GBRG: ry = 1; break;
        case BayerLayout::BGGR: rx = 1, ry = 1; break;
    }
    return int((x + rx) & 1) + 2 * int((y + ry) & 1);
}

int xtransChannel(uint32_t code, uint32_t x, uint32_t y) {
    static const char* const kFirst[6] = {"GBGGRG", "RGRBGB", "GBGGRG", "GRGGBG", "BGBRGR", "GRGGBG"};
    const uint32_t n = (code - kXTransFirstCode) % 18;
    const char c = kFirst[(y + n / 6) % 6][(x + n % 6) % 6];
    return c == 'R' ? 0 : (c == 'G' ? 1 : 2);
}

std::array<uint8_t, 36> xtransPattern(uint32_t code) {
    std::array<uint8_t, 36> out{};
    for (uint32_t i = 0; i < 36; ++i) out[i] = static_cast<uint8_t>(xtransChannel(code, i % 6, i / 6));
    return out;
}

std::vector<uint16_t> mosaicOf(const RgbImage& scene, const MosaicSpec& spec) {
    static const int kSiteOfChannel[3] = {0, 1, 3};
    std::vector<uint16_t> out(size_t(scene.width) * scene.height);
    std::mt19937 random(spec.seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    for (uint32_t y = 0; y < scene.height; ++y)
        for (uint32_t x = 0; x < scene.width; ++x) {
            int site = bayerSite(spec.layout, x, y);
            if (spec.xtransCode) site = kSiteOfChannel[xtransChannel(spec.xtransCode, x, y)];
            double v = scene.at(x, y)[siteChannel(site)];
            if (spec.noise > 0) v += spec.noise * gauss(random);
            const double s = std::round(spec.blacks[site] + v * spec.whiteRange);
            out[size_t(y) * scene.width + x] = static_cast<uint16_t>(std::clamp(s, 0.0, 65535.0));
        }
    return out;
}

double psnr(const RgbImage& a, const RgbImage& b, uint32_t border) {
    double sum = 0;
    size_t n = 0;
    for (uint32_t y = border; y + border < a.height; ++y)
        for (uint32_t x = border; x + border < a.width; ++x)
            for (int c = 0; c < 3; ++c) {
                const double d = double(a.at(x, y)[c]) - double(b.at(x, y)[c]);
                sum += d * d;
                ++n;
            }
    if (n == 0) return 0;
    const double mse = sum / double(n);
    return mse > 0 ? 10.0 * std::log10(1.0 / mse) : INFINITY;
}

}  // namespace telmora::testing
