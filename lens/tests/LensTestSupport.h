#pragma once
// Blocks of interleaved RGB for the lens-model tests, the models in a few standard forms, and the
// numpy references of lens_reference.py.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/CObject.h"
#include "lens/CAdobeLensCorrectionFilter.h"
#include "lens/CFujiLensCorrectionFilter.h"
#include "lens/CGenericLensCorrectionFilter.h"
#include "lens/CImageFilter.h"
#include "lens/CPanasonicLensCorrectionFilter.h"
#include "testing/ScratchDir.h"
#include "testing/Tools.h"

namespace lenstest {

// A block with rows padded by pad bytes.
struct Block {
    uint32_t width = 0, height = 0, bits = 16;
    size_t rowBytes = 0;
    std::vector<uint8_t> bytes;

    Block(uint32_t w, uint32_t h, uint32_t b, size_t pad = 0)
        : width(w), height(h), bits(b), rowBytes(size_t(w) * 3 * (b / 8) + pad), bytes(rowBytes * h + 2) {}

    uint8_t* data() { return bytes.data(); }
    double top() const { return bits == 8 ? 255.0 : 65535.0; }
    double get(uint32_t x, uint32_t y, int c) const {
        const uint8_t* p = bytes.data() + y * rowBytes;
        if (bits == 8) return p[3 * x + c];
        uint16_t v;
        std::memcpy(&v, p + 2 * (3 * x + c), 2);
        return v;
    }
    void set(uint32_t x, uint32_t y, int c, double v) {
        uint8_t* p = bytes.data() + y * rowBytes;
        const double clamped = std::fmin(std::fmax(std::round(v), 0.0), top());
        if (bits == 8) {
            p[3 * x + c] = uint8_t(clamped);
        } else {
            const uint16_t s = uint16_t(clamped);
            std::memcpy(p + 2 * (3 * x + c), &s, 2);
        }
    }
    // The pixels without the row padding.
    std::vector<uint8_t> packed() const {
        std::vector<uint8_t> out;
        const size_t line = size_t(width) * 3 * (bits / 8);
        for (uint32_t y = 0; y < height; ++y)
            out.insert(out.end(), bytes.begin() + std::ptrdiff_t(y * rowBytes),
                       bytes.begin() + std::ptrdiff_t(y * rowBytes + line));
        return out;
    }
    void apply(CImageFilter& model) {
        CScopedAutoreleasePool pool;
        const lensImageSize_s size{width, height};
        model.apply(bytes.data(), rowBytes, &size, bits);
    }
};

// Three sinusoids of periods 20 px and more, one per channel, over most of the range.
inline Block sinusoids(uint32_t w, uint32_t h, uint32_t bits) {
    Block b(w, h, bits);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            b.set(x, y, 0, b.top() * (0.5 + 0.4 * std::sin(x * 2 * M_PI / 23.0 + y * 2 * M_PI / 41.0)));
            b.set(x, y, 1, b.top() * (0.5 + 0.4 * std::cos(x * 2 * M_PI / 37.0 - y * 2 * M_PI / 29.0)));
            b.set(x, y, 2, b.top() * (0.5 + 0.4 * std::sin(std::hypot(x - 0.3 * w, y - 0.6 * h) * 2 * M_PI / 31.0)));
        }
    return b;
}

// Gaussian dots (sigma 1.5 px) at half + i x spacing on black.
inline Block dots(uint32_t w, uint32_t h, uint32_t bits, uint32_t spacing) {
    Block b(w, h, bits);
    const double amplitude = 0.9 * b.top(), half = spacing / 2;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const double gx = std::fmod(x - half + spacing * 100.0, spacing), gy = std::fmod(y - half + spacing * 100.0, spacing);
            const double ddx = gx > spacing / 2.0 ? gx - spacing : gx, ddy = gy > spacing / 2.0 ? gy - spacing : gy;
            const double v = amplitude * std::exp(-(ddx * ddx + ddy * ddy) / (2 * 1.5 * 1.5));
            for (int c = 0; c < 3; ++c) b.set(x, y, c, v);
        }
    return b;
}

inline std::string number(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// The kind and the parameters as lens_reference.py takes them.
inline std::string modelArguments(const char* kind, std::initializer_list<std::vector<double>> groups) {
    std::string s = kind;
    for (const std::vector<double>& g : groups)
        for (double v : g) {
            s += ' ';
            s += number(v);
        }
    return s;
}

// python3 with numpy and lens_reference.py.
class NumpyReference {
public:
    NumpyReference() : mDir(telmora::testing::makeScratchDir("telmora-lens")) {}
    ~NumpyReference() { telmora::testing::removeScratchDir(mDir); }

    static bool available() {
        std::string out;
        return telmora::testing::capture("/usr/bin/python3 -c 'import numpy' 2>&1", &out);
    }
    std::string path(const std::string& name) const { return mDir + "/" + name; }
    void write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        std::ofstream(path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // Runs the script (lens_reference.py unless named); the value after the word key in its output (NaN when absent).
    double run(const std::string& arguments, const std::string& key, std::string* output = nullptr,
               const char* script = "lens_reference.py") const {
        std::string out;
        const std::string command =
            std::string("/usr/bin/python3 " TELMORA_SOURCE_DIR "/lens/tests/") + script + " " + arguments + " 2>&1";
        EXPECT_TRUE(telmora::testing::capture(command, &out)) << out;
        if (output) *output = out;
        std::istringstream in(out);
        std::string word;
        while (in >> word)
            if (word == key) {
                double v;
                if (in >> v) return v;
            }
        ADD_FAILURE() << "no " << key << " in: " << out;
        return NAN;
    }

    // The block and its resampling by model, handed to the script in mode (resample or dots); kind and
    // parameters as the script takes them.
    double compare(const std::string& mode, const Block& input, CImageFilter& model, const std::string& kind,
                   const std::string& parameters, const std::string& key, uint32_t spacing = 0,
                   std::string* output = nullptr) const {
        Block resampled = input;
        resampled.apply(model);
        write("in.bin", input.packed());
        write("out.bin", resampled.packed());
        std::string arguments = mode;
        for (const std::string& word : {std::to_string(input.bits), std::to_string(input.width),
                                        std::to_string(input.height), path("in.bin"), path("out.bin")}) {
            arguments += ' ';
            arguments += word;
        }
        if (mode == "dots") {
            arguments += ' ';
            arguments += std::to_string(spacing);
        }
        arguments += ' ';
        arguments += kind;
        arguments += parameters;
        return run(arguments, key, output);
    }

private:
    std::string mDir;
};

#define LENS_REQUIRE_NUMPY() \
    ASSERT_TRUE(lenstest::NumpyReference::available()) << "python3-numpy (scripts/install-deps) is required"

}  // namespace lenstest
