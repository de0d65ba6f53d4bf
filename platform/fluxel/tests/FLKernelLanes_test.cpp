// The kernel language in lanes answers, lane for lane and byte for byte, what the scalar environment
// answers: built-ins over zeros of both signs, subnormals, the limits of whole floats and of halves,
// infinities and NaN; samples inside mirrors, on their limits, outside them, far away and NaN; at every
// target the processor offers.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "platform/fluxel/FLImageInternal.h"
#include "platform/fluxel/FLKernelLanguage.h"
#include "platform/vec/VecConvert.h"

namespace {

enum class Op {
    add, subtractFromUniform, multiply, divideUniform, negate, compound, less, greaterEqual, equal, notEqual, logic,
    floor, ceil, fract, mod, abs, sign, min, max, clamp, mix, step, smoothstep, sqrt, inversesqrt, pow, exp, exp2,
    log, log2, sin, cos, tan, atan, atan2, compare, select, length, truncate, fromInt, intArithmetic, intCompare,
    intWithFloat, uniformBuiltins, intDivide
};
enum class VectorOp {
    dot3, dot4, length3, distance2, normalize3, normalize4, cross, clampUniform, clampVarying, mixUniform,
    smoothstep, stepEdge, minScalar, floor, arithmetic, compare, select, swizzle
};

}  // namespace

#define TELMORA_SIMD_TARGET_FILE "platform/fluxel/tests/FLKernelLanesForms.inc"
#include "platform/simd/ForEachTarget.h"

namespace {

using simd::Target;

uint32_t bitsOf(float v) { return std::bit_cast<uint32_t>(v); }
float floatOf(uint32_t b) { return std::bit_cast<float>(b); }
// Two NaNs that meet leave the one the compiler put first: commutative operations take their operands in
// either order, in either form. Where two can meet (two NaN inputs, or an infinity whose invalid operations
// make one), any NaN answers NaN; everywhere else the bytes must match.
bool nanOrderFree(float a, float b, float c) {
    return int(std::isnan(a)) + int(std::isnan(b)) + int(std::isnan(c)) >= 2 || std::isinf(a) || std::isinf(b) || std::isinf(c);
}
bool sameAnswer(float got, float want, bool orderFree) {
    return bitsOf(got) == bitsOf(want) || (orderFree && std::isnan(got) && std::isnan(want));
}
bool sameAnswer(const float* got, const flk::float4& want, bool orderFree) {
    return sameAnswer(got[0], want.x, orderFree) && sameAnswer(got[1], want.y, orderFree) &&
           sameAnswer(got[2], want.z, orderFree) && sameAnswer(got[3], want.w, orderFree);
}
// The scalar conversion as x86 gives it: NaN and values out of range are INT32_MIN.
int32_t truncated(float v) { return v >= -2147483648.0f && v < 2147483648.0f ? int32_t(v) : INT32_MIN; }

const std::vector<float>& values() {
    static const std::vector<float> v = {
        0.0f, -0.0f, 1e-45f, -1e-45f, 1e-40f, -3e-39f, 1e-30f, -1e-30f, 0.3f, -0.7f, 0.5f, -0.5f, 1.0f, -1.0f,
        1.5f, -1.5f, 2.5f, -2.5f, 3.0f, 100.25f, 8388607.5f, -8388607.5f, 8388608.0f, -8388609.0f, 16777218.0f,
        2147483520.0f, 2147483648.0f, -2147483648.0f, -2147483904.0f, 1e30f, -1e30f, 65504.0f, -65504.0f, 6.1e-5f,
        std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), std::nanf(""),
        -std::nanf(""), floatOf(0x7f800001u)};
    return v;
}

float expectOp(Op op, float a, float b, float c) {
    switch (op) {
        case Op::add: return a + b;
        case Op::subtractFromUniform: return 1.5f - a;
        case Op::multiply: return a * b;
        case Op::divideUniform: return 3.0f / a;
        case Op::negate: return -a;
        case Op::compound: {
            float r = a;
            r += b, r *= c, r -= 0.25f, r /= b;
            return r;
        }
        case Op::less: return a < b ? 1.0f : 0.0f;
        case Op::greaterEqual: return a >= b ? 1.0f : 0.0f;
        case Op::equal: return a == b ? 1.0f : 0.0f;
        case Op::notEqual: return a != b ? 1.0f : 0.0f;
        case Op::logic: return !(a < b) || (b <= c && c > 0.0f) ? a : c;
        case Op::floor: return flk::floor(a);
        case Op::ceil: return flk::ceil(a);
        case Op::fract: return flk::fract(a);
        case Op::mod: return flk::mod(a, b);
        case Op::abs: return flk::abs(a);
        case Op::sign: return flk::sign(a);
        case Op::min: return flk::min(a, b);
        case Op::max: return flk::max(a, b);
        case Op::clamp: return flk::clamp(a, b, c);
        case Op::mix: return flk::mix(a, b, c);
        case Op::step: return flk::step(a, b);
        case Op::smoothstep: return flk::smoothstep(a, b, c);
        case Op::sqrt: return flk::sqrt(a);
        case Op::inversesqrt: return flk::inversesqrt(a);
        case Op::pow: return flk::pow(a, b);
        case Op::exp: return flk::exp(a);
        case Op::exp2: return flk::exp2(a);
        case Op::log: return flk::log(a);
        case Op::log2: return flk::log2(a);
        case Op::sin: return flk::sin(a);
        case Op::cos: return flk::cos(a);
        case Op::tan: return flk::tan(a);
        case Op::atan: return flk::atan(a);
        case Op::atan2: return flk::atan2(a, b);
        case Op::compare: return flk::compare(a, b, c);
        case Op::select: return flk::select(a, b, c > 0.0f);
        case Op::length: return flk::length(a);
        case Op::truncate: return floatOf(static_cast<uint32_t>(truncated(a)));
        case Op::fromInt: return static_cast<float>(static_cast<int32_t>(bitsOf(a)));
        case Op::intArithmetic: {  // wrapping, as the lanes do
            const int32_t i = truncated(a), j = truncated(b);
            return static_cast<float>(i < j ? int32_t(uint32_t(i) - uint32_t(j)) : int32_t(uint32_t(j) * 3u + 1u));
        }
        case Op::uniformBuiltins:
            return a * 3.0f + flk::max(0.5f, flk::clamp(b, 0.0f, 0.25f)) - 5.0f;
        case Op::intWithFloat: {
            const int32_t i = truncated(a);
            return i < c || 2.5f >= i ? i * 0.5f - b : c / i + i;
        }
        case Op::intDivide: {  // a zero divisor gives 0, INT32_MIN / -1 wraps
            const int32_t i = truncated(a), j = truncated(b);
            const int32_t q = j == 0 ? 0 : int32_t(uint32_t(int64_t(i) / j)), m = j == 0 ? 0 : int32_t(int64_t(i) % j);
            return static_cast<float>(q) + 0.25f * static_cast<float>(m) + 0.125f * static_cast<float>((i & 12) ^ (~j | 3));
        }
        case Op::intCompare: {
            const int32_t i = int32_t(uint32_t(truncated(a)) + uint32_t(truncated(c)));
            return i >= truncated(b) || i == 0 ? static_cast<float>(int32_t(0u - uint32_t(i))) : (i != 5 ? 0.5f : 2.0f);
        }
    }
    return 0.0f;
}

flk::float4 expectVectorOp(VectorOp op, float a, float b, float c) {
    const flk::float3 u(a, b, c), v(b, flk::float2(c, a));
    const flk::float4 p(u, b), q(flk::float2(c, a), b, c);
    switch (op) {
        case VectorOp::dot3: return flk::float4(flk::dot(u, v), 0.0f, 0.0f, 0.0f);
        case VectorOp::dot4: return flk::float4(flk::dot(p, q), 0.0f, 0.0f, 0.0f);
        case VectorOp::length3: return flk::float4(flk::length(u), 0.0f, 0.0f, 0.0f);
        case VectorOp::distance2: return flk::float4(flk::distance(flk::xy(u), flk::yz(v)), 0.0f, 0.0f, 0.0f);
        case VectorOp::normalize3: return flk::float4(flk::normalize(u), 0.0f);
        case VectorOp::normalize4: return flk::normalize(p);
        case VectorOp::cross: return flk::float4(flk::cross(u, v), 0.0f);
        case VectorOp::clampUniform: return flk::clamp(p, 0.25f, 2.0f);
        case VectorOp::clampVarying: return flk::clamp(p, q, flk::float4(1.0f, 0.5f, 2.0f, 1e30f));
        case VectorOp::mixUniform: return flk::float4(flk::mix(u, v, 0.3f), 0.0f);
        case VectorOp::smoothstep: return flk::smoothstep(a, b, q);
        case VectorOp::stepEdge: return flk::step(c, p);
        case VectorOp::minScalar: return flk::min(p, c);
        case VectorOp::floor: return flk::floor(p);
        case VectorOp::arithmetic: return flk::float4((u * 2.0f - v) / c + flk::float3(1.0f, -2.0f, 0.5f), -a);
        case VectorOp::compare: return flk::compare(q, p, -p);
        case VectorOp::select: return flk::select(p, q, a < b);
        case VectorOp::swizzle: return flk::float4(flk::bgr(p), flk::ba(q).x);
    }
    return flk::float4();
}

#define LANE_FORM(target, name) TELMORA_SIMD_CHOOSE(target, lanetest::name)

// Every triple of the values (the unary and binary forms see every value in every place), padded to
// whole vectors.
struct Triples {
    std::vector<float> a, b, c;
    explicit Triples(size_t lanes) {
        const std::vector<float>& v = values();
        for (float x : v)
            for (float y : v)
                for (float z : v) a.push_back(x), b.push_back(y), c.push_back(z);
        while (a.size() % lanes) a.push_back(0.0f), b.push_back(0.0f), c.push_back(0.0f);
    }
};

TEST(FLKernelLanes, BuiltinsGiveTheScalarBytesInEveryLane) {
    const Op ops[] = {Op::add, Op::subtractFromUniform, Op::multiply, Op::divideUniform, Op::negate, Op::compound,
                      Op::less, Op::greaterEqual, Op::equal, Op::notEqual, Op::logic, Op::floor, Op::ceil, Op::fract,
                      Op::mod, Op::abs, Op::sign, Op::min, Op::max, Op::clamp, Op::mix, Op::step, Op::smoothstep,
                      Op::sqrt, Op::inversesqrt, Op::pow, Op::exp, Op::exp2, Op::log, Op::log2, Op::sin, Op::cos,
                      Op::tan, Op::atan, Op::atan2, Op::compare, Op::select, Op::length, Op::truncate, Op::fromInt,
                      Op::intArithmetic, Op::intCompare, Op::intWithFloat,
                      Op::uniformBuiltins, Op::intDivide};
    for (Target t : simd::availableTargets()) {
        const simd::CScopedTarget scoped(t);
        const auto lanes = static_cast<size_t>(LANE_FORM(t, lanes)());
        const Triples in(lanes);
        std::vector<float> out(in.a.size());
        for (Op op : ops) {
            LANE_FORM(t, runOp)(op, in.a.data(), in.b.data(), in.c.data(), out.data(), out.size());
            int failures = 0;  // the first few of each operation are reported
            for (size_t i = 0; i < out.size() && failures < 5; ++i) {
                const float want = expectOp(op, in.a[i], in.b[i], in.c[i]);
                if (sameAnswer(out[i], want, nanOrderFree(in.a[i], in.b[i], in.c[i]))) continue;
                ++failures;
                ADD_FAILURE() << simd::targetName(t) << " op " << int(op) << " of " << in.a[i] << ", " << in.b[i]
                              << ", " << in.c[i] << " (lane " << i % lanes << "): " << std::hex << bitsOf(out[i])
                              << " where the scalar form gives " << bitsOf(want);
            }
        }
    }
}

TEST(FLKernelLanes, VectorFormsGiveTheScalarBytesInEveryLane) {
    const VectorOp ops[] = {VectorOp::dot3, VectorOp::dot4, VectorOp::length3, VectorOp::distance2,
                            VectorOp::normalize3, VectorOp::normalize4, VectorOp::cross, VectorOp::clampUniform,
                            VectorOp::clampVarying, VectorOp::mixUniform, VectorOp::smoothstep, VectorOp::stepEdge,
                            VectorOp::minScalar, VectorOp::floor, VectorOp::arithmetic, VectorOp::compare,
                            VectorOp::select, VectorOp::swizzle};
    for (Target t : simd::availableTargets()) {
        const simd::CScopedTarget scoped(t);
        const auto lanes = static_cast<size_t>(LANE_FORM(t, lanes)());
        const Triples in(lanes);
        std::vector<float> out(4 * in.a.size());
        for (VectorOp op : ops) {
            LANE_FORM(t, runVectorOp)(op, in.a.data(), in.b.data(), in.c.data(), out.data(), in.a.size());
            int failures = 0;  // the first few of each operation are reported
            for (size_t i = 0; i < in.a.size() && failures < 5; ++i) {
                const flk::float4 want = expectVectorOp(op, in.a[i], in.b[i], in.c[i]);
                if (sameAnswer(&out[4 * i], want, nanOrderFree(in.a[i], in.b[i], in.c[i]))) continue;
                ++failures;
                ADD_FAILURE() << simd::targetName(t) << " vector op " << int(op) << " of " << in.a[i] << ", "
                              << in.b[i] << ", " << in.c[i] << ": " << out[4 * i] << " " << out[4 * i + 1] << " "
                              << out[4 * i + 2] << " " << out[4 * i + 3] << " where the scalar form gives " << want.x
                              << " " << want.y << " " << want.z << " " << want.w;
            }
        }
    }
}

TEST(FLKernelLanes, MasksRowsAndDestinations) {
    for (Target t : simd::availableTargets()) {
        const simd::CScopedTarget scoped(t);
        SCOPED_TRACE(simd::targetName(t));
        const int lanes = LANE_FORM(t, lanes)();
        // any / all of a mask true nowhere, in one lane (the last), everywhere.
        std::vector<float> x(static_cast<size_t>(lanes), 1.0f), y(x);
        EXPECT_EQ(LANE_FORM(t, runMaskTests)(x.data(), y.data()), 0b01100);
        y.back() = 2.0f;
        EXPECT_EQ(LANE_FORM(t, runMaskTests)(x.data(), y.data()), 0b11101);
        std::fill(y.begin(), y.end(), 2.0f);
        EXPECT_EQ(LANE_FORM(t, runMaskTests)(x.data(), y.data()), 0b11011);

        // Part rows: the pixels given come back doubled, the lanes past them hold 0.
        for (int n = 1; n <= lanes; ++n) {
            std::vector<float> in(4 * static_cast<size_t>(lanes) + 4, 7.0f), out(4 * static_cast<size_t>(lanes), -1.0f);
            for (int k = 0; k < 4 * n; ++k) in[static_cast<size_t>(k)] = static_cast<float>(k) - 3.5f;
            LANE_FORM(t, runPixels)(in.data(), n, out.data());
            for (int k = 0; k < 4 * lanes; ++k)
                EXPECT_EQ(out[static_cast<size_t>(k)], k < 4 * n ? 2.0f * (static_cast<float>(k) - 3.5f) : 0.0f) << n << " " << k;
        }

        // Destinations: negative columns, and columns where x + 0.5 rounds in single precision.
        for (auto [x0, y0] : {std::pair<int64_t, int64_t>{0, 0}, {-5, -7}, {16777213, 3}, {-16777219, 16777217},
                              {int64_t(1) << 40, -(int64_t(1) << 33)}}) {
            std::vector<float> out(4 * static_cast<size_t>(lanes));
            LANE_FORM(t, runDestCoord)(x0, y0, out.data());
            for (int i = 0; i < lanes; ++i) {
                EXPECT_EQ(bitsOf(out[4 * static_cast<size_t>(i)]),
                          bitsOf(static_cast<float>(static_cast<double>(x0 + i) + 0.5))) << x0 << " lane " << i;
                EXPECT_EQ(bitsOf(out[4 * static_cast<size_t>(i) + 1]), bitsOf(static_cast<float>(static_cast<double>(y0) + 0.5)));
            }
        }
    }
}

// A 13 x 5 RGBA input at (3, 2) (or moved to negative coordinates) with distinct values and, every few
// pixels, NaN, infinities, negative zero, subnormals and the half-float limits, so that a neighbour
// read or weighted where the scalar mix leaves it out shows.
struct Input {
    Input(FLFormat format, int64_t shift) : format(format), bpp(flBytesPerPixel(format)), data(13 * 5 * bpp) {
        const float specials[] = {std::nanf(""), std::numeric_limits<float>::infinity(), -0.0f, 1e-40f, 65504.0f,
                                  -std::numeric_limits<float>::infinity(), 6.1e-5f};
        std::mt19937 random(11);
        std::uniform_real_distribution<float> value(-2.0f, 2.0f);
        const size_t count = data.size() / (format == FLFormat::RGBAf ? 4 : 2);
        for (size_t k = 0; k < count; ++k) {
            const float v = k % 9 == 4 ? specials[(k / 9) % std::size(specials)] : value(random);
            if (format == FLFormat::RGBAf) {
                std::memcpy(data.data() + 4 * k, &v, 4);
            } else {
                const uint16_t h = vecFloatToHalf(v);
                std::memcpy(data.data() + 2 * k, &h, 2);
            }
        }
        view.valid = FLIRect{3 + shift, 2 + shift, 13, 5};
        view.origin = data.data();
        view.rowStride = static_cast<ptrdiff_t>(13 * bpp);
        view.format = format;
        view.bytesPerPixel = static_cast<uint32_t>(bpp);
    }
    FLFormat format;
    size_t bpp;
    std::vector<uint8_t> data;
    FLInputView view;
};

float nextUp(float v) { return std::nextafter(v, std::numeric_limits<float>::infinity()); }
float nextDown(float v) { return std::nextafter(v, -std::numeric_limits<float>::infinity()); }

// Positions: random ones in and around the input (whole vectors inside the mirror among them), pixel
// centres, each mirror limit and one float either side, and NaN, huge and tiny positions.
std::vector<std::pair<float, float>> positions(const FLIRect& mirror, float shift) {
    std::vector<std::pair<float, float>> p;
    std::mt19937 random(3);
    std::uniform_real_distribution<float> inX(float(mirror.x) + 0.5f, float(mirror.maxX()) - 0.5f),
        inY(float(mirror.y) + 0.5f, float(mirror.maxY()) - 0.5f), x(shift, shift + 19.0f), y(shift - 1.0f, shift + 9.0f);
    for (int i = 0; i < 64; ++i) p.push_back({inX(random), inY(random)});
    for (int i = 0; i < 64; ++i) p.push_back({x(random), y(random)});
    for (int i = 0; i < 16; ++i) p.push_back({std::floor(inX(random)) + 0.5f, std::floor(inY(random)) + 0.5f});
    for (int i = 0; i < 8; ++i) p.push_back({std::floor(inX(random)) + 0.5f, inY(random)});
    // Rows of 16 consecutive pixels (whole vectors at every width) at one fraction - on the pixel centres,
    // between them in x, in y, in both - starting inside the mirror, before it and running out past its
    // right edge, in its first row and in its last; then rows whose lanes differ in one thing: the x
    // fraction, the step, the row, one lane's y fraction by one float.
    auto row = [&p](float x, float y, auto&& lane) {
        for (int i = 0; i < 16; ++i) p.push_back(lane(x, y, i));
    };
    const auto along = [](float x, float y, int i) { return std::pair{x + float(i), y}; };
    for (float dx : {0.5f, 0.75f, 1.3125f})
        for (float dy : {0.0f, 0.25f})
            for (float x : {float(mirror.x) + dx, float(mirror.x) + dx - 3.0f, float(mirror.maxX()) + dx - 6.0f})
                for (float y : {float(mirror.y) + 0.5f + dy, float(mirror.maxY()) - 0.5f + dy, float(mirror.maxY()) - 1.5f + dy})
                    row(x, y, along);
    const float rx = float(mirror.x) + 0.75f, ry = float(mirror.y) + 0.75f;
    row(rx, ry, [](float x, float y, int i) { return std::pair{x + float(i) + (i % 2 ? 0.125f : 0.0f), y}; });
    row(rx, ry, [](float x, float y, int i) { return std::pair{x + float(2 * i), y}; });
    row(rx, ry, [](float x, float y, int i) { return std::pair{x + float(i), y + float(i % 2)}; });
    row(rx, ry, [](float x, float y, int i) { return std::pair{x + float(i), i == 5 ? nextUp(y) : y}; });
    const float lx[] = {float(mirror.x) + 0.5f, float(mirror.maxX()) - 0.5f};
    const float ly[] = {float(mirror.y) + 0.5f, float(mirror.maxY()) - 0.5f};
    for (float ex : lx)
        for (float ey : ly)
            for (float dx : {nextDown(ex), ex, nextUp(ex)})
                for (float dy : {nextDown(ey), ey, nextUp(ey)}) p.push_back({dx, dy});
    const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
    for (auto q : {std::pair<float, float>{nan, lx[0]}, {ly[0], nan}, {1e30f, 1e30f}, {-1e30f, 3.0f}, {inf, ly[0]},
                   {-inf, -inf}, {1e-30f, -0.0f}, {-0.0f, 1e-30f}, {-1e9f, 4.0f}, {2147483648.0f, 4.5f}})
        p.push_back(q);
    return p;
}

TEST(FLKernelLanes, SamplesGiveTheScalarBytesInEveryLane) {
    const FLIRect mirrorRects[] = {{6, 3, 5, 3}, {3, 2, 13, 5}, {0, -4, 30, 20}, {12, 5, 1, 1}, {3, 2, 2, 2}};
    for (Target t : simd::availableTargets()) {
        const simd::CScopedTarget scoped(t);
        const auto lanes = static_cast<size_t>(LANE_FORM(t, lanes)());
        for (const int64_t shift : {0, -9})
            for (FLFormat format : {FLFormat::RGBAf, FLFormat::RGBAh, FLFormat::Rh})
                for (int filter = 0; filter < 3; ++filter)  // bilinear, nearest, bilinear with alpha read as 1
                    for (int m = -1; m < int(std::size(mirrorRects)); ++m) {
                        const bool nearest = filter == 1;
                        Input input(format, shift);
                        input.view.nearest = nearest;
                        input.view.alphaOne = filter == 2;
                        const FLRect extent = FLRect::make(3 + double(shift), 2 + double(shift), 13, 5);
                        flk::FLKernelSamplerData data{&input.view, extent};
                        std::vector<float> storage;
                        FLInputView mirror;
                        FLIRect rect = m < 0 ? FLIRect{3, 2, 13, 5} : mirrorRects[m];
                        rect.x += shift, rect.y += shift;
                        if (m >= 0) {
                            ASSERT_TRUE(flMirrorView(input.view, rect, storage, mirror));
                            data.setMirror(&mirror);
                        }
                        const flk::sampler s{&data};
                        std::vector<float> x, y;
                        for (auto [px, py] : positions(rect, float(shift))) x.push_back(px), y.push_back(py);
                        while (x.size() % lanes) x.push_back(x.front()), y.push_back(y.front());
                        std::vector<float> out(4 * x.size());
                        LANE_FORM(t, runSample)(s, x.data(), y.data(), out.data(), x.size());
                        for (size_t i = 0; i < x.size(); ++i) {
                            const flk::float4 want = flk::sample(s, flk::float2(x[i], y[i]));
                            EXPECT_EQ(std::memcmp(&out[4 * i], &want, 16), 0)
                                << simd::targetName(t) << " " << flFormatName(format) << " nearest " << nearest
                                << " mirror " << m << " shift " << shift << " at " << x[i] << "," << y[i] << " lane "
                                << i % lanes << ": " << out[4 * i] << " " << out[4 * i + 1] << " " << out[4 * i + 2]
                                << " " << out[4 * i + 3] << " where the scalar form gives " << want.x << " " << want.y
                                << " " << want.z << " " << want.w;
                        }
                        LANE_FORM(t, runSampleBicubic)(s, x.data(), y.data(), out.data(), x.size());
                        for (size_t i = 0; i < x.size(); ++i) {
                            const flk::float4 want = flk::sampleBicubic(s, flk::float2(x[i], y[i]));
                            EXPECT_EQ(std::memcmp(&out[4 * i], &want, 16), 0)
                                << simd::targetName(t) << " bicubic mirror " << m << " at " << x[i] << "," << y[i];
                        }
                        // Blocks: centred inside and across the mirror's edges, not centred, one pixel,
                        // larger than the direct reads take, empty.
                        for (auto [w, h] : {std::pair<int, int>{3, 3}, {5, 2}, {1, 1}, {17, 16}, {0, 3}}) {
                            std::vector<float> cx, cy;
                            for (size_t i = 0; i < x.size(); ++i) {
                                // whole vectors of centred positions first, inside the mirror
                                const bool centre = (i < 64 || i % 3 != 0) && std::isfinite(x[i]) && std::isfinite(y[i]) &&
                                                    std::fabs(x[i]) < 1e6f && std::fabs(y[i]) < 1e6f;
                                cx.push_back(centre ? std::floor(x[i]) + 0.5f - float(w / 2) : x[i]);
                                cy.push_back(centre ? std::floor(y[i]) + 0.5f - float(h / 2) : y[i]);
                            }
                            const size_t count = static_cast<size_t>(w * h);
                            std::vector<float> blocks(count * cx.size() + 1, -7.0f), want(count + 1);
                            LANE_FORM(t, runSampleRectR)(s, cx.data(), cy.data(), w, h, blocks.data(), cx.size());
                            for (size_t i = 0; i < cx.size(); ++i) {
                                flk::sampleRectR(s, flk::float2(cx[i], cy[i]), w, h, want.data());
                                EXPECT_EQ(std::memcmp(&blocks[i * count], want.data(), 4 * count), 0)
                                    << simd::targetName(t) << " block " << w << "x" << h << " mirror " << m << " at "
                                    << cx[i] << "," << cy[i];
                            }
                        }
                    }
    }
}

}  // namespace
