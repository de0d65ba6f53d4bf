#pragma once
// Equality of a kernel group's lane forms with its scalar rows: every kernel that has a lane form runs
// over a table of inputs (edges, NaN, infinities, half-float limits, denormals, zero), rows of odd
// widths at odd and negative origins and at the edges of the inputs, with a table of parameter values,
// at every vector target the machine has; the lanes must give the scalar row's bytes (any NaN for a NaN).

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/fluxel/FLKernelNative.h"
#include "platform/fluxel/FLKernelParser.h"
#include "platform/simd/Simd.h"

namespace fllanescheck {

// Pixel values the inputs are made of: ordinary values with the hard ones among them.
inline float inputValue(int64_t x, int64_t y, int c, int pattern) {
    static const float special[] = {std::numeric_limits<float>::quiet_NaN(),
                                    std::numeric_limits<float>::infinity(),
                                    -std::numeric_limits<float>::infinity(),
                                    65504.0f,
                                    -65504.0f,
                                    6.1e-5f,
                                    std::numeric_limits<float>::denorm_min(),
                                    1e-40f,
                                    0.0f,
                                    -0.0f,
                                    1.0f,
                                    -1.0f};
    const uint64_t h = static_cast<uint64_t>(x * 73856093 + y * 19349663 + c * 83492791 + pattern * 2654435761u);
    if (pattern == 0) {  // smooth, with an edge
        const float base = 0.25f + 0.03f * static_cast<float>(x) + 0.02f * static_cast<float>(y) + 0.1f * static_cast<float>(c);
        return x > 3 ? base + 0.4f : base;
    }
    if (pattern == 1) return static_cast<float>(h % 1000) / 997.0f - 0.1f;  // noise around the unit range
    const size_t n = sizeof(special) / sizeof(special[0]);
    if (h % 3 == 0) return special[(h / 3) % n];
    return static_cast<float>(h % 4096) / 2048.0f - 0.5f;
}

struct Image {
    std::vector<float> pixels;
    FLInputView view, mirror;
};

// An RGBA float image over valid; mirrored: with a float copy covering mirrorRect.
inline void makeImage(Image& im, const FLIRect& valid, int pattern, bool nearest) {
    im.pixels.resize(4 * static_cast<size_t>(valid.width * valid.height));
    for (int64_t y = 0; y < valid.height; ++y)
        for (int64_t x = 0; x < valid.width; ++x)
            for (int c = 0; c < 4; ++c)
                im.pixels[static_cast<size_t>(4 * (y * valid.width + x) + c)] = inputValue(x + valid.x, y + valid.y, c, pattern);
    im.view.valid = valid;
    im.view.origin = reinterpret_cast<const uint8_t*>(im.pixels.data());
    im.view.rowStride = static_cast<ptrdiff_t>(16 * valid.width);
    im.view.format = FLFormat::RGBAf;
    im.view.bytesPerPixel = 16;
    im.view.nearest = nearest;
    im.mirror = im.view;
    im.mirror.nearest = false;
}

// The parameter values of the table: typical ones, zero, and a negative and large set.
inline std::vector<std::vector<float>> parameterSets() {
    return {{0.5f, 0.25f, 0.75f, 1.0f},
            {1.0f, 1.0f, 1.0f, 1.0f},
            {0.0f, 0.0f, 0.0f, 0.0f},
            {2.0f, -1.0f, 0.1f, 3.0f},
            {0.001f, 1.5f, 0.9f, 0.05f}};
}

// The same bytes; of two NaNs, which one an operation on both passes on (its sign, its payload) is the
// compiler's choice of operand order, so any two NaNs agree.
inline bool same(float a, float b) { return std::memcmp(&a, &b, 4) == 0 || (std::isnan(a) && std::isnan(b)); }

struct Case {
    int pattern;
    bool nearest;
    int mirror;  // 0: none, 1: the whole input, 2: part of it
};

// Runs one kernel's scalar row and its lane form at target over the table; failures name the case.
inline void checkKernel(const FLNativeKernel& k, simd::Target target, const std::string& group) {
    const FLNativeRowFunction lanes = k.lanes[static_cast<int>(target)];
    if (!lanes) return;
    size_t samplers = 0, samples = 0, params = 0;
    {
        std::string sig = k.signature;
        const size_t open = sig.find('('), close = sig.find(')');
        std::string list = sig.substr(open + 1, close - open - 1);
        size_t start = 0;
        while (start <= list.size() && !list.empty()) {
            size_t comma = list.find(',', start);
            std::string t = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (t == "sampler") ++samplers;
            if (t == "__sample") ++samples;
            ++params;
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    const FLIRect valid{-6, -4, 23, 15};
    const FLIRect part{-2, -1, 14, 9};
    const Case cases[] = {{0, false, 1}, {1, false, 1}, {2, false, 1}, {2, false, 0}, {1, true, 1}, {2, false, 2}, {1, true, 0}};
    struct Row {
        int64_t x, y;
        size_t n;
    };
    const Row rows[] = {{-7, -4, 19}, {-1, 0, 1}, {0, 3, 8}, {3, 10, 9}, {-6, 10, 23}, {5, -5, 13}, {-3, 2, 17}, {9, 7, 3},
                        {-20, 0, 5},  {-2, 12, 11}};
    for (const std::vector<float>& set : parameterSets()) {
        std::vector<float> values(4 * params);
        for (size_t i = 0; i < values.size(); ++i) values[i] = set[i % 4] * (1.0f + 0.125f * static_cast<float>(i / 4));
        for (const Case& c : cases) {
            std::vector<Image> images(std::max<size_t>(samplers, samples));
            std::vector<flk::FLKernelSamplerData> data(samplers);
            for (size_t i = 0; i < images.size(); ++i) makeImage(images[i], valid, (c.pattern + static_cast<int>(i)) % 3, c.nearest);
            for (size_t i = 0; i < samplers; ++i) {
                data[i] = {&images[i].view, valid.rect()};
                if (c.mirror == 2) {  // a copy of part of the input
                    Image& im = images[i];
                    im.mirror.valid = part;
                    im.mirror.origin = im.view.origin + (part.y - valid.y) * im.view.rowStride + 16 * (part.x - valid.x);
                }
                if (c.mirror) data[i].setMirror(&images[i].mirror);
            }
            for (const Row& r : rows) {
                std::vector<std::vector<float>> rowsIn(samples);
                std::vector<const float*> in(samples);
                for (size_t i = 0; i < samples; ++i) {
                    rowsIn[i].resize(4 * r.n);
                    for (size_t j = 0; j < r.n; ++j)
                        for (int ch = 0; ch < 4; ++ch)
                            rowsIn[i][4 * j + static_cast<size_t>(ch)] =
                                inputValue(r.x + static_cast<int64_t>(j), r.y, ch, (c.pattern + static_cast<int>(i)) % 3);
                    in[i] = rowsIn[i].data();
                }
                std::vector<float> want(4 * r.n + 4, 7.0f), got(4 * r.n + 4, 7.0f);
                FLKernelRowCall call{r.n, r.x, r.y, in.data(), data.data(), values.data(), want.data()};
                k.row(call);
                call.out = got.data();
                {
                    simd::CScopedTarget scoped(target);
                    lanes(call);
                }
                size_t at = 0;
                while (at < want.size() && same(want[at], got[at])) ++at;
                if (at < want.size()) {
                    ADD_FAILURE() << group << "." << k.name << " at " << simd::targetName(target) << ": pattern " << c.pattern
                                  << (c.nearest ? " nearest" : "") << " mirror " << c.mirror << ", parameters " << set[0] << ","
                                  << set[1] << "," << set[2] << "," << set[3] << ", row (" << r.x << ", " << r.y << ") width "
                                  << r.n << ": value " << at << " is " << got[at] << ", the scalar row gives " << want[at];
                    return;
                }
            }
        }
    }
}

// Every kernel of the group with a lane form, at every available target. Answers how many were checked.
inline size_t checkGroup(const FLStoredKernelSource& source) {
    size_t checked = 0;
    if (!source.natives) return 0;
    for (size_t i = 0; i < source.natives->count; ++i) {
        const FLNativeKernel& k = source.natives->kernels[i];
        bool any = false;
        for (simd::Target t : simd::availableTargets()) {
            if (!k.lanes[static_cast<int>(t)]) continue;
            any = true;
            checkKernel(k, t, source.group);
        }
        checked += any;
    }
    return checked;
}

}  // namespace fllanescheck
