// Block reads of the kernel language answer exactly what single samples answer, inside the input, across
// its edges and between pixel centres; samples inside the input answer what the bounds-checked reads of
// the four neighbours give.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "platform/fluxel/FLImageInternal.h"
#include "platform/fluxel/FLKernelLanguage.h"
#include "platform/vec/VecConvert.h"

namespace {

// A 12 x 5 one-channel buffer at (3, 2) with distinct values.
struct OneChannel {
    // Both fills stay distinct over the 60 elements. The integer fill peaks at 59 * 997 = 58823,
    // below 65535, so the cast does not wrap. The half fill runs from -0.1 to 0.49 in steps far
    // wider than a half's spacing there.
    explicit OneChannel(FLFormat f) : format(f), data(12 * 5) {
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = f == FLFormat::Rh ? vecFloatToHalf(0.01f * static_cast<float>(i) - 0.1f) : static_cast<uint16_t>(i * 997);
    }
    // The view points into data without owning it, so this object must outlive each view made from
    // it. A row is 12 pixels of 2 bytes, hence the stride of 24.
    FLInputView view(bool nearest) const {
        FLInputView v;
        v.valid = FLIRect{3, 2, 12, 5};
        v.origin = reinterpret_cast<const uint8_t*>(data.data());
        v.rowStride = 24;
        v.format = format;
        v.bytesPerPixel = 2;
        v.nearest = nearest;
        return v;
    }
    FLFormat format;
    std::vector<uint16_t> data;
};

// A 12 x 5 buffer at (3, 2) in any format, filled with random bytes that make valid values: halves
// from -2 to 2 with some subnormals, floats likewise.
struct AnyFormat {
    // The generator is seeded by the caller, so a failing case fills the buffer the same way on
    // the next run. Floating formats are built from chosen values because arbitrary bytes could
    // form NaN or infinity; the remaining formats accept any byte pattern.
    AnyFormat(FLFormat f, uint32_t seed) : format(f), bpp(flBytesPerPixel(f)), data(12 * 5 * flBytesPerPixel(f)) {
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> value(-2.0f, 2.0f);
        // Every seventh component is scaled to at most 2e-6, which is below the smallest normal
        // half and so becomes a subnormal there. Seven shares no factor with four channels, so k =
        // 3, 10, 17, 24 hits channels 3, 2, 1, 0 in turn.
        auto next = [&](size_t k) { return (k % 7 == 3) ? value(random) * 1e-6f : value(random); };
        if (f == FLFormat::RGBAh || f == FLFormat::RGh || f == FLFormat::Rh) {
            for (size_t k = 0; k < data.size() / 2; ++k) {
                const uint16_t h = vecFloatToHalf(next(k));
                // The storage is a byte vector, so values go in through memcpy rather than through
                // a cast pointer.
                std::memcpy(data.data() + 2 * k, &h, 2);
            }
        } else if (f == FLFormat::RGBAf || f == FLFormat::Rf) {
            for (size_t k = 0; k < data.size() / 4; ++k) {
                const float v = next(k);
                std::memcpy(data.data() + 4 * k, &v, 4);
            }
        } else {
            for (uint8_t& b : data) b = static_cast<uint8_t>(random());
        }
    }
    // As with the one-channel buffer, the view borrows data and is valid only while this object
    // lives. The stride follows the format, for instance 12 * 8 = 96 bytes for a pixel of four
    // halves.
    FLInputView view(bool nearest, bool alphaOne) const {
        FLInputView v;
        v.valid = FLIRect{3, 2, 12, 5};
        v.origin = data.data();
        v.rowStride = static_cast<ptrdiff_t>(12 * bpp);
        v.format = format;
        v.bytesPerPixel = static_cast<uint32_t>(bpp);
        v.nearest = nearest;
        v.alphaOne = alphaOne;
        return v;
    }
    FLFormat format;
    size_t bpp;
    std::vector<uint8_t> data;
};

// Bilinear sampling written from row reads: pixel centres at +0.5, transparent black outside.
FLPixel referenceSample(const FLInputView& v, double x, double y) {
    auto at = [&](int64_t px, int64_t py) {
        float rgba[4] = {0, 0, 0, 0};
        v.readRow(px, py, 1, rgba);
        return FLPixel{rgba[0], rgba[1], rgba[2], rgba[3]};
    };
    // Moving by half a pixel puts pixel centres on whole numbers, so the floor names the
    // upper-left neighbour and the remainder is the weight. For (9.25, 4.75) this gives 8.75 and
    // 4.25, so neighbour (8, 4) with tx = 0.75 and ty = 0.25.
    const double fx = x - 0.5, fy = y - 0.5;
    const int64_t x0 = FLInputView::floorToInt(fx), y0 = FLInputView::floorToInt(fy);
    // The subtraction runs in double and is narrowed only afterwards. Since results are compared
    // bit for bit, a different rounding order here could fail the tests without any real sampling
    // error.
    const float tx = static_cast<float>(fx - static_cast<double>(x0)), ty = static_cast<float>(fy - static_cast<double>(y0));
    const FLPixel p[4] = {at(x0, y0), at(x0 + 1, y0), at(x0, y0 + 1), at(x0 + 1, y0 + 1)};
    // Order is (x0, y0), (x0+1, y0), (x0, y0+1), (x0+1, y0+1), matching p. With tx = 0.75 and ty =
    // 0.25 the weights are 0.1875, 0.5625, 0.0625 and 0.1875, which add up to 1.
    float w[4] = {(1.0f - tx) * (1.0f - ty), tx * (1.0f - ty), (1.0f - tx) * ty, tx * ty};
    // The sampler adds only the neighbours with a weight.
    if (tx == 0.0f && ty == 0.0f) return p[0];
    // On a row of centres only the horizontal pair counts, and -1 marks the other two as skipped.
    // Multiplying them by zero instead would not be neutral: zero times infinity or NaN is NaN.
    if (ty == 0.0f) w[0] = 1.0f - tx, w[2] = w[3] = -1.0f;
    // The same for a column of centres: the vertical pair p[0] and p[2] remains, and w[2] already
    // equals ty. Both conditions cannot hold here, because that case returned p[0] untouched
    // above.
    if (tx == 0.0f) w[0] = 1.0f - ty, w[1] = w[3] = -1.0f;
    FLPixel r;
    for (int k = 0; k < 4; ++k) {
        // Real weights lie between 0 and 1, so a negative one can only be the skip mark.
        if (w[k] < 0.0f) continue;
        // Float addition depends on order, so the neighbours must be added in this sequence for
        // the bits to match.
        r.r += p[k].r * w[k];
        r.g += p[k].g * w[k];
        r.b += p[k].b * w[k];
        r.a += p[k].a * w[k];
    }
    return r;
}

// Comparing bytes is stricter than == for signed zeros, which it tells apart, and also lets a NaN
// match a NaN with the same bits. It relies on FLPixel having no padding.
bool sameBits(const FLPixel& a, const FLPixel& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(FLKernelLanguage, SamplesEqualTheBilinearMixOfTheFourNeighbours) {
    // Interior points, points whose neighbours straddle each edge, pixel centres, far away and NaN.
    std::vector<std::pair<double, double>> points = {{4.0, 3.0},  {9.25, 4.75}, {3.5, 2.5},  {14.5, 6.5}, {14.75, 4.5},
                                                     {3.25, 5.5}, {8.5, 6.75},  {8.5, 2.25}, {2.75, 1.75}, {15.2, 7.1},
                                                     {-1e9, 3.0}, {1e300, 1e300}, {std::nan(""), 4.0}};
    std::mt19937 random(7);
    // The input covers x from 3 to 15 and y from 2 to 7, so these ranges reach one pixel past each
    // edge and mix interior, straddling and outside points.
    std::uniform_real_distribution<double> x(2.0, 16.0), y(1.0, 8.0);
    for (int i = 0; i < 200; ++i) points.push_back({x(random), y(random)});
    for (FLFormat format : {FLFormat::RGBAh, FLFormat::RGh, FLFormat::Rh, FLFormat::RGBAf, FLFormat::R16, FLFormat::RGBA8, FLFormat::Rf})
        for (bool alphaOne : {false, true}) {
            // Declared before the view and in the same scope, so the bytes outlive the pointer the
            // view keeps.
            const AnyFormat buffer(format, 11);
            const FLInputView view = buffer.view(false, alphaOne);
            for (const auto& [px, py] : points) {
                SCOPED_TRACE(testing::Message() << flFormatName(format) << " alpha one " << alphaOne << " at " << px << "," << py);
                EXPECT_TRUE(sameBits(view.sampleLinear(px, py), referenceSample(view, px, py)));
            }
        }
}

TEST(FLKernelLanguage, BlockReadsOfEveryFormatEqualSingleSamples) {
    // With the sizes below, these starts give blocks wholly inside, such as 5x5 from (3.5, 2.5)
    // covering columns 3 to 7 and rows 2 to 6, and blocks that cross an edge, such as 12x1 from
    // (12.5, 3.5). The last two starts lie between centres on one axis.
    const std::pair<float, float> starts[] = {{3.5f, 2.5f}, {8.5f, 4.5f}, {1.5f, 4.5f}, {12.5f, 3.5f}, {5.25f, 3.5f}, {4.5f, 3.75f}};
    for (FLFormat format : {FLFormat::RGBAh, FLFormat::RGh, FLFormat::RGBAf, FLFormat::RGBA8})
        for (bool nearest : {true, false}) {
            const AnyFormat buffer(format, 5);
            const FLInputView view = buffer.view(nearest, false);
            // The sampler points to this data, which points to the view, which points into the
            // buffer. All four must stay alive in this order while sampling.
            const flk::FLKernelSamplerData data{&view, FLRect::make(3, 2, 12, 5)};
            const flk::sampler s{&data};
            for (const auto& [x, y] : starts)
                for (const auto& [n, rows] : {std::pair{1, 1}, std::pair{5, 5}, std::pair{4, 3}, std::pair{12, 1}}) {
                    SCOPED_TRACE(testing::Message() << flFormatName(format) << " nearest " << nearest << " at " << x << "," << y
                                                    << " " << n << "x" << rows);
                    std::vector<float> block(size_t(n) * rows), single(size_t(n) * rows);
                    // The result is tightly packed, n values per row, with the start as the first
                    // sample and steps of one unit. The loop below rebuilds that layout from
                    // single samples, so sample (i, r) lands at r * n + i.
                    flk::sampleRectR(s, flk::float2(x, y), n, rows, block.data());
                    for (int r = 0; r < rows; ++r)
                        for (int i = 0; i < n; ++i) single[size_t(r) * n + i] = flk::sample(s, flk::float2(x + float(i), y + float(r))).r;
                    EXPECT_EQ(std::memcmp(block.data(), single.data(), sizeof(float) * block.size()), 0);
                }
        }
}

TEST(FLKernelLanguage, BlockReadsEqualSingleSamples) {
    struct Start {
        float x, y;
    };
    // Beyond the edge crossings there are blocks with nothing inside: from (4.5, 7.5) the rows
    // begin past the last one, 6, and from x = -40.5 even 12 columns end at -29.5. The 3x6 size is
    // taller than the five-row input.
    const Start starts[] = {{3.5f, 2.5f}, {8.5f, 6.5f}, {1.5f, 4.5f}, {12.5f, 3.5f}, {4.5f, 7.5f}, {5.25f, 3.5f}, {4.5f, 3.75f}, {-40.5f, 2.5f}};
    for (FLFormat format : {FLFormat::Rh, FLFormat::R16})
        for (bool nearest : {true, false}) {
            const OneChannel buffer(format);
            const FLInputView view = buffer.view(nearest);
            const flk::FLKernelSamplerData data{&view, FLRect::make(3, 2, 12, 5)};
            const flk::sampler s{&data};
            for (const Start& p : starts)
                for (const auto& [n, rows] : {std::pair{1, 1}, std::pair{5, 5}, std::pair{7, 3}, std::pair{12, 1}, std::pair{3, 6}}) {
                    SCOPED_TRACE(testing::Message() << flFormatName(format) << " nearest " << nearest << " at " << p.x << ","
                                                    << p.y << " " << n << "x" << rows);
                    std::vector<float> block(size_t(n) * rows), single(size_t(n) * rows);
                    flk::sampleRectR(s, flk::float2(p.x, p.y), n, rows, block.data());
                    for (int r = 0; r < rows; ++r)
                        for (int i = 0; i < n; ++i) single[size_t(r) * n + i] = flk::sample(s, flk::float2(p.x + float(i), p.y + float(r))).r;
                    EXPECT_EQ(std::memcmp(block.data(), single.data(), sizeof(float) * block.size()), 0);
                }
        }
}

// Two samplers share one view and one extent and differ only in the mirror, so a difference in the
// bits can come only from reading through it. The mirror may change where a value is read, not the
// value.
TEST(FLKernelLanguage, ReadsThroughAFloatMirrorEqualReadsOfTheViewItself) {
    // Mirrors over the interior, over one corner, over the whole input and past it; points inside them,
    // straddling their edges, outside them inside the input, outside the input, far away and NaN. The
    // input lies at its place and moved to negative coordinates.
    const FLIRect mirrorRects[] = {{6, 3, 5, 3}, {3, 2, 4, 2}, {3, 2, 12, 5}, {0, -4, 30, 20}, {12, 5, 1, 1}};
    std::vector<std::pair<float, float>> points = {{4.0f, 3.0f},   {9.25f, 4.75f}, {6.5f, 3.5f},  {10.5f, 5.5f},
                                                   {11.25f, 4.5f}, {6.25f, 5.9f},  {3.5f, 2.5f},  {14.75f, 6.5f},
                                                   {2.75f, 1.75f}, {-1e9f, 3.0f},  {1e30f, 1e30f}, {std::nanf(""), 4.0f},
                                                   // pixel centres on one or both axes, negative fractions
                                                   {7.5f, 4.5f},   {7.5f, 4.25f},  {7.75f, 4.5f}, {4.5f, -1.25f},
                                                   {5.25f, -2.5f}, {1e-30f, -3.0f}, {0.5f, -0.0f}, {3.5f, 1e-30f}};
    std::mt19937 random(5);
    std::uniform_real_distribution<float> x(1.0f, 17.0f), y(0.0f, 9.0f);
    for (int i = 0; i < 150; ++i) points.push_back({x(random), y(random)});
    // The shift of -9 moves the input to x from -6 to 6 and y from -7 to -2. Negative coordinates
    // tell a floor from a truncation toward zero: -2.5 belongs to pixel -3, not -2.
    for (const int shift : {0, -9})
        for (FLFormat format :
             {FLFormat::RGBAh, FLFormat::RGh, FLFormat::Rh, FLFormat::R16, FLFormat::RGBA8, FLFormat::Rf})
            for (bool nearest : {false, true})
                for (bool alphaOne : {false, true}) {
                    AnyFormat buffer(format, 3);
                    // Half-float limits: NaN, infinities, the largest and the smallest values.
                    const uint16_t limits[] = {0x7e00, 0x7c00, 0xfc00, 0x7bff, 0xfbff, 0x0001, 0x8001, 0x03ff, 0x7c01};
                    // The patterns are halves, so they go only into half formats. Every fifth
                    // component is replaced; even the one-channel buffer with 60 components takes
                    // 12 of them, enough to use all nine patterns.
                    if (format == FLFormat::RGBAh || format == FLFormat::RGh || format == FLFormat::Rh)
                        for (size_t k = 0; k < buffer.data.size() / 2; k += 5)
                            std::memcpy(buffer.data.data() + 2 * k, &limits[(k / 5) % std::size(limits)], 2);
                    FLInputView view = buffer.view(nearest, alphaOne);
                    // Only the coordinates move; the origin still addresses the same bytes. The
                    // extent, the mirror rectangle and the points must take the same shift, or the
                    // two samplers would be tested somewhere else.
                    view.valid.x += shift, view.valid.y += shift;
                    const FLRect extent = FLRect::make(3 + shift, 2 + shift, 12, 5);
                    const flk::FLKernelSamplerData plain{&view, extent};
                    for (FLIRect rect : mirrorRects) {
                        rect.x += shift, rect.y += shift;
                        std::vector<float> storage;
                        FLInputView mirror;
                        // A failure ends the test here, since the mirror would have nothing valid
                        // to sample. The storage and the mirror are declared in the loop body so
                        // that they outlast the sampler data pointing at them.
                        ASSERT_TRUE(flMirrorView(view, rect, storage, mirror));
                        flk::FLKernelSamplerData mirrored{&view, extent};
                        mirrored.setMirror(&mirror);
                        for (auto [px, py] : points) {
                            px += float(shift), py += float(shift);
                            SCOPED_TRACE(testing::Message() << flFormatName(format) << " nearest " << nearest
                                                            << " alpha one " << alphaOne << " mirror at " << rect.x << ","
                                                            << rect.y << " point " << px << "," << py);
                            const flk::float4 a = flk::sample(flk::sampler{&plain}, flk::float2(px, py));
                            const flk::float4 b = flk::sample(flk::sampler{&mirrored}, flk::float2(px, py));
                            EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
                            float blockA[15], blockB[15];
                            // Used as the first sample of the block, not its middle. For (9.25,
                            // 4.75) it is (9.5, 4.5), so the columns run to 13.5 and the rows to
                            // 6.5, leaving the unshifted first mirror, which ends at x = 11 and y
                            // = 6.
                            const flk::float2 centre(std::floor(px) + 0.5f, std::floor(py) + 0.5f);
                            flk::sampleRectR(flk::sampler{&plain}, centre, 5, 3, blockA);
                            flk::sampleRectR(flk::sampler{&mirrored}, centre, 5, 3, blockB);
                            EXPECT_EQ(std::memcmp(blockA, blockB, sizeof blockA), 0);
                        }
                    }
                }
}
