#include "testing/engines/EngineKit.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace telmora::engines {

namespace {

const int kXTransBase[6][6] = {{1, 2, 1, 1, 0, 1}, {0, 1, 0, 2, 1, 2}, {1, 2, 1, 1, 0, 1},
                               {1, 0, 1, 1, 2, 1}, {2, 1, 2, 0, 1, 0}, {1, 0, 1, 1, 2, 1}};

void setPixel(image_s& im, uint32_t x, uint32_t y, float r, float g, float b) {
    im.at(x, y, 0) = r;
    im.at(x, y, 1) = g;
    im.at(x, y, 2) = b;
    if (im.channels == 4) im.at(x, y, 3) = 0.3f * r + 0.5f * g + 0.2f * b;
}

// Coverage of the side x cos(a) + y sin(a) > 0 of a line through the centre, 4 x 4 samples per pixel.
float edgeCoverage(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    const double a = 20.0 * M_PI / 180.0, cx = w / 2.0, cy = h / 2.0;
    int inside = 0;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            const double px = x + (i + 0.5) / 4 - cx, py = y + (j + 0.5) / 4 - cy;
            inside += px * std::cos(a) + py * std::sin(a) > 0;
        }
    return inside / 16.0f;
}

}  // namespace

image_s makeScene(sceneKind kind, uint32_t w, uint32_t h, uint32_t channels) {
    image_s im(w, h, channels);
    const float fx = w > 1 ? 1.0f / float(w - 1) : 0.0f, fy = h > 1 ? 1.0f / float(h - 1) : 0.0f;
    const double rmax = std::hypot(w / 2.0, h / 2.0);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            switch (kind) {
                case sceneKind::flat:
                    setPixel(im, x, y, 0.4f, 0.5f, 0.3f);
                    break;
                case sceneKind::ramp:
                    setPixel(im, x, y, 0.05f + 0.9f * x * fx, 0.05f + 0.9f * y * fy,
                             0.05f + 0.45f * (x * fx + (h - 1 - y) * fy));
                    break;
                case sceneKind::angledEdge: {
                    const float t = edgeCoverage(x, y, w, h);
                    setPixel(im, x, y, 0.8f * t + 0.2f * (1 - t), 0.7f * t + 0.15f * (1 - t), 0.55f * t + 0.12f * (1 - t));
                    break;
                }
                case sceneKind::zonePlate: {
                    const double r = std::hypot(x + 0.5 - w / 2.0, y + 0.5 - h / 2.0);
                    const float c = float(std::cos(M_PI * r * r / (4 * rmax)));
                    setPixel(im, x, y, 0.5f + 0.35f * c, 0.45f + 0.35f * c, 0.4f + 0.3f * c);
                    break;
                }
                case sceneKind::thinLines: {
                    const bool line = x % 16 == 7 || y % 16 == 7 || (x + y) % 32 == 0;
                    if (line) setPixel(im, x, y, 0.9f, 0.8f, 0.6f);
                    else setPixel(im, x, y, 0.3f, 0.35f, 0.25f);
                    break;
                }
            }
        }
    }
    return im;
}

image_s cellAverage(const image_s& s, uint32_t cell) {
    image_s out(s.width / cell, s.height / cell, s.channels);
    for (uint32_t y = 0; y < out.height; ++y)
        for (uint32_t x = 0; x < out.width; ++x)
            for (uint32_t c = 0; c < s.channels; ++c) {
                double sum = 0;
                for (uint32_t j = 0; j < cell; ++j)
                    for (uint32_t i = 0; i < cell; ++i) sum += s.at(x * cell + i, y * cell + j, c);
                out.at(x, y, c) = float(sum / (cell * cell));
            }
    return out;
}

int siteChannel(uint32_t pattern, uint32_t channels, int64_t row, int64_t col) {
    if ((pattern >> 8) == 0xEC0000u && (pattern & 0xFF) >= 27 && (pattern & 0xFF) <= 30) {
        static const int kOffsets[4][2] = {{0, 1}, {2, 0}, {0, 0}, {2, 1}};
        const int* o = kOffsets[(pattern & 0xFF) - 27];
        const bool blueRows = ((row + o[0]) & 3) < 2;
        const bool evenColumn = ((col + o[1]) & 1) == 0;
        return evenColumn ? (blueRows ? 2 : 1) : (blueRows ? 1 : 0);
    }
    if ((pattern >> 8) == 0x818181u) {
        const int n = int(pattern & 0xFF) - 0x80;
        return kXTransBase[(row + n / 6) % 6][(col + n % 6) % 6];
    }
    if (pattern == kSuperCCDB) {
        // Odd rows: green on even columns; even rows: red and blue on odd columns, alternating.
        if (row & 1) return (col & 1) ? -1 : 1;
        if (!(col & 1)) return -1;
        const bool rowTwo = (row & 3) == 2;
        return ((col & 3) == 1) == rowTwo ? 0 : 2;
    }
    if (pattern == kSuperCCDA) {
        if (row & 1) return (col & 1) ? 1 : -1;
        if (col & 1) return -1;
        const bool rowTwo = (row & 3) == 2;
        return ((col & 3) == 2) == rowTwo ? 0 : 2;
    }
    (void)channels;
    return int((pattern >> (4 * (row % 8) + 2 * (col % 2))) & 3);
}

std::vector<uint16_t> mosaic(const image_s& scene, const mosaicSpec_s& spec) {
    std::vector<uint16_t> m(size_t(scene.width) * scene.height, 0);
    const bool perSite = (spec.pattern >> 8) != 0x818181u && (spec.pattern >> 8) != 0xEC0000u &&
                         spec.pattern != kSuperCCDA && spec.pattern != kSuperCCDB;
    const uint16_t largestBlack = *std::max_element(spec.blacks, spec.blacks + 4);
    const float scale = spec.scale > 0 ? spec.scale : float(spec.white - largestBlack);
    for (uint32_t y = 0; y < scene.height; ++y)
        for (uint32_t x = 0; x < scene.width; ++x) {
            const int ch = siteChannel(spec.pattern, spec.channels, y, x);
            if (ch < 0 || uint32_t(ch) >= scene.channels) continue;
            const float black = perSite ? spec.blacks[2 * (y & 1) + (x & 1)] : spec.blacks[ch];
            const double v = std::round(black + double(scene.at(x, y, ch)) * scale * spec.gains[ch]);
            m[size_t(y) * scene.width + x] = uint16_t(std::clamp(v, 0.0, double(spec.white)));
        }
    return m;
}

image_s sampledOnGrid(const image_s& s, uint32_t width, uint32_t height, double x0, double y0, double stepX,
                      double stepY) {
    image_s out(width, height, s.channels);
    auto axis = [](double p, uint32_t n, uint32_t& i0, uint32_t& i1, double& f) {
        p = std::clamp(p, 0.0, double(n - 1));
        i0 = uint32_t(std::floor(p));
        i1 = std::min(i0 + 1, n - 1);
        f = p - i0;
    };
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            uint32_t xa, xb, ya, yb;
            double fx, fy;
            axis(x0 + x * stepX, s.width, xa, xb, fx);
            axis(y0 + y * stepY, s.height, ya, yb, fy);
            for (uint32_t c = 0; c < s.channels; ++c)
                out.at(x, y, c) = float((1 - fy) * ((1 - fx) * s.at(xa, ya, c) + fx * s.at(xb, ya, c)) +
                                        fy * ((1 - fx) * s.at(xa, yb, c) + fx * s.at(xb, yb, c)));
        }
    return out;
}

image_s bilinearDemosaic(const std::vector<uint16_t>& m, uint32_t w, uint32_t h, uint32_t pattern) {
    image_s out(w, h, 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                if (siteChannel(pattern, 3, y, x) == c) {
                    out.at(x, y, c) = m[size_t(y) * w + x];
                    continue;
                }
                // The mean of the nearest samples of the colour: those in the 3 x 3 window.
                double sum = 0;
                int n = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int64_t yy = int64_t(y) + dy, xx = int64_t(x) + dx;
                        if (yy < 0 || xx < 0 || yy >= h || xx >= w) continue;
                        if (siteChannel(pattern, 3, yy, xx) != c) continue;
                        sum += m[size_t(yy) * w + xx];
                        ++n;
                    }
                out.at(x, y, c) = n ? float(sum / n) : 0.0f;
            }
    return out;
}

image_s bilinearWindow(const uint16_t* samples, uint64_t rowSamples, uint32_t sensorWidth, uint32_t sensorHeight,
                       uint32_t pattern, const float siteBlacks[4], uint32_t left, uint32_t top, uint32_t width,
                       uint32_t height) {
    std::vector<uint16_t> m(size_t(sensorWidth) * sensorHeight);
    for (uint32_t y = 0; y < sensorHeight; ++y)
        for (uint32_t x = 0; x < sensorWidth; ++x) {
            const double v = double(samples[size_t(y) * rowSamples + x]) - siteBlacks[2 * (y & 1) + (x & 1)];
            m[size_t(y) * sensorWidth + x] = uint16_t(std::clamp(v, 0.0, 65535.0));
        }
    const image_s full = bilinearDemosaic(m, sensorWidth, sensorHeight, pattern);
    image_s out(width, height, 3);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < 3; ++c) out.at(x, y, c) = full.at(left + x, top + y, c);
    return out;
}

image_s binning2x2(const std::vector<uint16_t>& m, uint32_t w, uint32_t h, uint32_t pattern) {
    image_s out(w / 2, h / 2, 3);
    for (uint32_t y = 0; y < out.height; ++y)
        for (uint32_t x = 0; x < out.width; ++x) {
            double sum[3] = {0, 0, 0};
            int n[3] = {0, 0, 0};
            for (uint32_t j = 0; j < 2; ++j)
                for (uint32_t i = 0; i < 2; ++i) {
                    const int c = siteChannel(pattern, 3, 2 * y + j, 2 * x + i);
                    sum[c] += m[size_t(2 * y + j) * w + 2 * x + i];
                    ++n[c];
                }
            for (int c = 0; c < 3; ++c) out.at(x, y, c) = n[c] ? float(sum[c] / n[c]) : 0.0f;
        }
    return out;
}

image_s fromRGB(const void* pixels, uint32_t w, uint32_t h, uint64_t rowBytes, uint32_t bits) {
    image_s out(w, h, 3);
    for (uint32_t y = 0; y < h; ++y) {
        const auto* row = static_cast<const uint8_t*>(pixels) + y * rowBytes;
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                if (bits == 16) {
                    uint16_t v;
                    std::memcpy(&v, row + (size_t(x) * 3 + c) * 2, 2);
                    out.at(x, y, c) = v;
                } else {
                    out.at(x, y, c) = row[size_t(x) * 3 + c];
                }
            }
    }
    return out;
}

image_s scaled(const image_s& image, float factor) {
    image_s out = image;
    for (float& v : out.v) v *= factor;
    return out;
}

double psnr(const image_s& a, const image_s& b, double peak, uint32_t margin) {
    double sum = 0;
    uint64_t n = 0;
    for (uint32_t y = margin; y + margin < std::min(a.height, b.height); ++y)
        for (uint32_t x = margin; x + margin < std::min(a.width, b.width); ++x)
            for (uint32_t c = 0; c < 3; ++c) {
                const double d = double(a.at(x, y, c)) - b.at(x, y, c);
                sum += d * d;
                ++n;
            }
    if (n == 0) return 0;
    const double mse = sum / double(n);
    return mse == 0 ? 999.0 : 10.0 * std::log10(peak * peak / mse);
}

double largestDifference(const image_s& a, const image_s& b, uint32_t margin) {
    double largest = 0;
    for (uint32_t y = margin; y + margin < std::min(a.height, b.height); ++y)
        for (uint32_t x = margin; x + margin < std::min(a.width, b.width); ++x)
            for (uint32_t c = 0; c < 3; ++c) largest = std::max(largest, std::fabs(double(a.at(x, y, c)) - b.at(x, y, c)));
    return largest;
}

void referenceOffset(const image_s& ours, const image_s& reference, int reach, int& dx, int& dy) {
    double best = -1;
    dx = dy = 0;
    const int64_t W = reference.width, H = reference.height;
    for (int oy = -reach; oy <= reach; ++oy)
        for (int ox = -reach; ox <= reach; ++ox) {
            double ab = 0, aa = 0, bb = 0;
            for (uint32_t y = 40; y + 40 < ours.height; y += 7)
                for (uint32_t x = 40; x + 40 < ours.width; x += 7) {
                    const int64_t rx = int64_t(x) + ox, ry = int64_t(y) + oy;
                    if (rx < 0 || ry < 0 || rx >= W || ry >= H) continue;
                    const double a = ours.at(x, y, 1), b = reference.at(uint32_t(rx), uint32_t(ry), 1);
                    ab += a * b, aa += a * a, bb += b * b;
                }
            const double score = aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
            if (score > best) best = score, dx = ox, dy = oy;
        }
}

double gainFittedPSNR(const image_s& ours, const image_s& reference, int dx, int dy, uint32_t margin) {
    image_s a(ours.width, ours.height, 3), b(ours.width, ours.height, 3);
    auto ref = [&](uint32_t x, uint32_t y, uint32_t c) -> double {
        const int64_t rx = int64_t(x) + dx, ry = int64_t(y) + dy;
        if (rx < 0 || ry < 0 || rx >= reference.width || ry >= reference.height) return 0;
        return reference.at(uint32_t(rx), uint32_t(ry), c);
    };
    double peak = 0;
    for (uint32_t c = 0; c < 3; ++c) {
        double ab = 0, aa = 0;
        for (uint32_t y = margin; y + margin < ours.height; ++y)
            for (uint32_t x = margin; x + margin < ours.width; ++x) {
                ab += ours.at(x, y, c) * ref(x, y, c);
                aa += double(ours.at(x, y, c)) * ours.at(x, y, c);
            }
        const double gain = aa > 0 ? ab / aa : 1;
        for (uint32_t y = 0; y < ours.height; ++y)
            for (uint32_t x = 0; x < ours.width; ++x) {
                a.at(x, y, c) = float(ours.at(x, y, c) * gain);
                b.at(x, y, c) = float(ref(x, y, c));
                peak = std::max(peak, double(b.at(x, y, c)));
            }
    }
    return psnr(a, b, peak, margin);
}

}  // namespace telmora::engines
