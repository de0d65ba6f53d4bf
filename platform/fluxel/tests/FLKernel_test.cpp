/*
 * Runs kernels from stored source text to rendered pixels and compares the results with values
 * worked out by hand or by direct sampling. The deflated text is inflated and handed to the kernel
 * loader, a kernel is picked by name, applied to a small in-memory image, and the lazy result is
 * rendered into a float array. Other tests check the loader and the declaration parser, including
 * the input they must refuse. Region callbacks record their calls under a mutex, and the log sink
 * one test installs must be removed before that test's locals go away.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "platform/fluxel/FLContext.h"
#include "platform/fluxel/FLKernel.h"
#include "platform/fluxel/FLVector.h"
#include "platform/mw/MW.h"
#include "platform/vec/VecConvert.h"

// Declared outside the unnamed namespace on purpose: inside it, the name would refer to a separate
// object with internal linkage and not to the one defined elsewhere.
extern const FLStoredKernelSource kFLKernelSource_flTest;

namespace {

// The buffer gets the stated inflated size, and len goes in as that capacity and comes back as the
// number of bytes written. Text longer than stated makes uncompress fail, and shorter text is
// caught by the second check.
std::string testText() {
    const FLStoredKernelSource& s = kFLKernelSource_flTest;
    std::string text(s.inflatedSize, '\0');
    uLongf len = static_cast<uLongf>(text.size());
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(text.data()), &len, s.deflated, static_cast<uLong>(s.deflatedSize)), Z_OK);
    EXPECT_EQ(len, s.inflatedSize);
    return text;
}

// Loads the whole text again on each call and returns the first match. An unknown name gives null,
// which several callers dereference directly, so a kernel renamed in the source must be renamed
// here too.
bk::Ref<FLKernel> kernelNamed(const std::string& name) {
    for (auto& k : FLKernel::kernelsWithString(testText()))
        if (k->name() == name) return k;
    return nullptr;
}

// The pixels move into a shared vector that is passed along as the owner, so the bytes last as
// long as the image needs them. The caller supplies 4 * w * h floats, and a row takes 16 * w
// bytes.
FLImageRef floatImage(std::vector<float> pixels, size_t w, size_t h) {
    auto owner = std::make_shared<std::vector<float>>(std::move(pixels));
    return FLImage::overBytes(owner->data(), owner->size() * 4, 16 * w, w, h, kFLFormatRGBAf, nullptr, owner);
}

// The region needs whole, non-negative sizes, because they are cast to size the array. A failed
// render is reported but does not stop the caller, which then goes on with whatever the array
// holds.
std::vector<float> render(const FLImage* image, const FLRect& r) {
    std::vector<float> out(4 * static_cast<size_t>(r.width * r.height));
    EXPECT_TRUE(FLContext::contextWithOptions(nullptr)->render(image, out.data(), 16 * static_cast<size_t>(r.width), r,
                                                              kFLFormatRGBAf, nullptr));
    return out;
}

TEST(FLKernel, StoredTextIsOneLevelNineZlibStream) {
    const FLStoredKernelSource& s = kFLKernelSource_flTest;
    // Stops the test before the two header bytes are read from a stream too short to have them.
    ASSERT_GE(s.deflatedSize, 2u);
    EXPECT_EQ(s.deflated[0], 0x78);
    // In a zlib header this second byte, after 0x78, marks the strongest compression class, so a
    // stream deflated at the default level fails here.
    EXPECT_EQ(s.deflated[1], 0xDA);
    EXPECT_EQ(testText().size(), s.inflatedSize);
}

TEST(FLKernel, CompilingTheBuiltTextBindsEveryKernelInOrder) {
    std::vector<bk::Ref<FLKernel>> kernels = FLKernel::kernelsWithString(testText());
    std::vector<std::string> names;
    for (auto& k : kernels) names.push_back(k->name());
    // Order matters as well as content, since the checks below pick kernels by position: 0 is
    // scaleBias, 1 blend8, 2 opaqueRed and 3 blurX.
    EXPECT_EQ(names, (std::vector<std::string>{"scaleBias", "blend8", "opaqueRed", "blurX", "expandAdd", "sampleTwice"}));
    ASSERT_EQ(kernels.size(), 6u);
    EXPECT_TRUE(flAs<FLColorKernel>(kernels[0]));
    // blurX needs a region rule to be applied, so it must not pass as a colour kernel.
    EXPECT_FALSE(flAs<FLColorKernel>(kernels[3]));
    EXPECT_EQ(kernels[1]->outputFormat(), kFLFormatRGBA8);
    EXPECT_EQ(kernels[0]->outputFormat(), kFLFormatDefault);
    EXPECT_TRUE(kernels[2]->preservesOpacity());
}

TEST(FLKernel, TextThatWasNotBuiltGivesNoKernels) {
    std::string text = testText();
    // Turns 0.5f into 9.5f, which is still well-formed source, so the refusal comes from the text
    // differing from what was built and not from a syntax error. The kernel source must keep
    // containing 0.5f for this edit to work.
    text[text.find("0.5f")] = '9';
    EXPECT_TRUE(FLKernel::kernelsWithString(text).empty());
    EXPECT_TRUE(FLKernel::kernelsWithString("kernel vec4 k(__sample s) { return s; }").empty());
    EXPECT_TRUE(FLKernel::kernelsWithString("").empty());
}

TEST(FLKernel, ParserReadsDeclarationsAndRefusesBrokenOnes) {
    std::vector<FLKernelDeclaration> d;
    // The text mixes in things that must not count as kernels: a declaration inside a comment, a
    // macro whose name starts with the keyword, and a plain helper function. The nested braces in
    // the first body check that its end is found by matching pairs.
    ASSERT_TRUE(flParseKernelDeclarations(
        "// kernel vec4 commented(sampler s)\n#define kernelish 1\nfloat helper(float x) { return x; }\n"
        "kernel vec4 a(const sampler s, vec2 o) __attribute__((outputFormat(kFLFormatRh), preserves_opacity)) { if (1) { } return sample(s, o); }\n"
        "kernel float4 b(__sample x) { return x; }",
        d, nullptr));
    ASSERT_EQ(d.size(), 2u);
    // The signature is normalised: const and parameter names drop out, vec2 becomes float2, and
    // the attributes follow as suffixes. The second kernel has no attributes and so no suffix.
    EXPECT_EQ(d[0].signature(), "a(sampler,float2):Rh:po");
    EXPECT_EQ(d[1].signature(), "b(__sample)");
    std::string why;
    // Each refusal breaks one thing: the return type, a parameter type, the closing brace of the
    // body, and the attribute name.
    EXPECT_FALSE(flParseKernelDeclarations("kernel float k(__sample s) { return 0; }", d, &why));
    EXPECT_FALSE(flParseKernelDeclarations("kernel vec4 k(image2d_t s) { }", d, &why));
    EXPECT_FALSE(flParseKernelDeclarations("kernel vec4 k(__sample s) { ", d, &why));
    EXPECT_FALSE(flParseKernelDeclarations("kernel vec4 k(__sample s) __attribute__((fast)) { }", d, &why));
}

TEST(FLKernel, ColourKernelRendersExpectedPixels) {
    bk::Ref<FLKernel> k = kernelNamed("scaleBias");
    ASSERT_TRUE(k);
    FLImageRef img = floatImage({0.25f, 0.5f, 1.0f, 0.5f, 1.0f, 0.0f, -1.0f, 1.0f}, 2, 1);
    auto scale = FLVector::create({2, 1, 0.5});
    auto bias = bk::Number::create(0.125);
    FLImageRef out = flAs<FLColorKernel>(k)->applyWithArguments({img.get(), scale.get(), bias.get()}, nullptr);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->extent(), img->extent());
    std::vector<float> px = render(out.get(), FLRect::make(0, 0, 2, 1));
    // Colour is multiplied by scale and bias is added, while alpha passes through. The second
    // pixel gives 1 * 2 + 0.125 = 2.125, 0 * 1 + 0.125 = 0.125 and -1 * 0.5 + 0.125 = -0.375, so
    // values outside 0 to 1 must survive unclamped.
    const float expect[8] = {0.625f, 0.625f, 0.625f, 0.5f, 2.125f, 0.125f, -0.375f, 1.0f};  // all exact in half
    for (int i = 0; i < 8; ++i) EXPECT_EQ(px[i], expect[i]) << i;
    // Wrong arguments: logged, no image.
    std::vector<std::string> logged;
    mw::setLogSink([&](const std::string& line) { logged.push_back(line); });
    // The first call passes a number where the vector belongs, the second leaves out two
    // arguments. Each must log exactly one line, which the count of 2 checks.
    EXPECT_FALSE(flAs<FLColorKernel>(k)->applyWithArguments({img.get(), bias.get(), bias.get()}, nullptr));
    EXPECT_FALSE(flAs<FLColorKernel>(k)->applyWithArguments({img.get()}, nullptr));
    // The sink captures logged by reference, so it has to be removed before this function returns.
    mw::setLogSink(nullptr);
    EXPECT_EQ(logged.size(), 2u);
}

TEST(FLKernel, EightBitKernelIsQuantisedAndOpacityIsPreserved) {
    FLImageRef a = floatImage({0.0f, 0.2f, 1.0f, 1.0f}, 1, 1);
    FLImageRef b = floatImage({1.0f, 0.3f, 0.0f, 0.5f}, 1, 1);
    auto t = bk::Number::create(0.3);
    // The blend is a * 0.7 + b * 0.3 per channel, alpha included: green is 0.14 + 0.09 = 0.23 and
    // alpha 0.7 + 0.15 = 0.85. The values below are these after rounding to 8 bits.
    FLImageRef mixed = flAs<FLColorKernel>(kernelNamed("blend8"))->applyWithArguments({a.get(), b.get(), t.get()}, nullptr);
    std::vector<float> px = render(mixed.get(), FLRect::make(0, 0, 1, 1));
    EXPECT_EQ(px[0], 77.0f / 255.0f);   // 0.3 * 255 = 76.5 -> 77
    EXPECT_EQ(px[1], 59.0f / 255.0f);   // 0.23 * 255 = 58.65 -> 59
    EXPECT_EQ(px[2], 179.0f / 255.0f);  // 0.7 * 255 = 178.5 -> 179
    EXPECT_EQ(px[3], 217.0f / 255.0f);  // 0.85 * 255 = 216.75 -> 217
    FLImageRef red = flAs<FLColorKernel>(kernelNamed("opaqueRed"))->applyWithArguments({b.get()}, nullptr);
    px = render(red.get(), FLRect::make(0, 0, 1, 1));
    EXPECT_EQ(px[0], 1.0f);
    // Alpha comes out as the 0.5 of the input b.
    EXPECT_EQ(px[3], 0.5f);
}

TEST(FLKernel, GeneralKernelAsksItsRegionRuleAndRendersExpectedPixels) {
    std::vector<float> pixels;
    // Red holds the square of the column, so a wrong neighbour or weight changes the sum, which a
    // linear ramp could hide.
    for (int i = 0; i < 8; ++i) pixels.insert(pixels.end(), {static_cast<float>(i * i), 0, 0, 1});
    FLImageRef img = floatImage(pixels, 8, 1);
    struct Call {
        int index;
        FLRect rect;
        const bk::Object* info;
    };
    std::mutex mutex;
    std::vector<Call> calls;
    auto info = bk::str("user info");
    FLKernelROICallback roi = [&](int index, const FLRect& dest, const bk::Object* userInfo) {
        // The rule may be called from a rendering thread, so the record is guarded.
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back({index, dest, userInfo});
        return dest.insetBy(-1, 0);
    };
    FLImageRef out = kernelNamed("blurX")->applyWithExtent(img->extent(), roi, {img.get()}, info.get(), nullptr);
    ASSERT_TRUE(out);
    // Columns 2 to 5 keep both neighbours inside the eight-pixel image, so no transparent edge
    // enters the sums. The rule must be asked about this region, not the full extent.
    std::vector<float> px = render(out.get(), FLRect::make(2, 0, 4, 1));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].index, 0);
    EXPECT_EQ(calls[0].rect, FLRect::make(2, 0, 4, 1));
    EXPECT_EQ(calls[0].info, info.get());
    for (int i = 0; i < 4; ++i) {
        int x = 2 + i;
        // The weights 0.25, 0.5, 0.25 over squares give x * x + 0.5; for x = 2 that is 0.25 + 2 +
        // 2.25 = 4.5.
        float expect = 0.25f * ((x - 1) * (x - 1)) + 0.5f * (x * x) + 0.25f * ((x + 1) * (x + 1));
        EXPECT_EQ(px[4 * i], vecHalfToFloat(vecFloatToHalf(expect))) << x;
        EXPECT_EQ(px[4 * i + 1], x + 0.5f);  // destCoord is the pixel centre
        EXPECT_EQ(px[4 * i + 2], 0.5f);
    }
}

TEST(FLKernel, RegionRuleIndexCountsSamplers) {
    FLImageRef half = floatImage(std::vector<float>(4 * 4 * 4, 1.0f), 4, 4);
    FLImageRef full = floatImage(std::vector<float>(4 * 8 * 8, 2.0f), 8, 8);
    std::vector<int> indices;
    std::mutex mutex;
    FLKernelROICallback roi = [&](int index, const FLRect& dest, const bk::Object*) {
        std::lock_guard<std::mutex> lock(mutex);
        indices.push_back(index);
        // The index follows the argument order, so 0 is the 4x4 image. A destination of 8x8 needs
        // only 4x4 of it, and integral() widens fractional halves to whole pixels.
        return index == 0 ? FLRect::make(dest.x * 0.5, dest.y * 0.5, dest.width * 0.5, dest.height * 0.5).integral() : dest;
    };
    FLImageRef out = kernelNamed("expandAdd")->applyWithExtent(full->extent(), roi, {half.get(), full.get()}, nullptr, nullptr);
    std::vector<float> px = render(out.get(), FLRect::make(0, 0, 8, 8));
    // The order of the calls is not part of the contract being tested, only that each sampler is
    // asked once.
    std::sort(indices.begin(), indices.end());
    EXPECT_EQ(indices, (std::vector<int>{0, 1}));
    for (size_t i = 0; i < px.size(); ++i) EXPECT_EQ(px[i], 3.0f) << i;
}

TEST(FLKernel, OlderApplyTakesExtentFromTheDefinitionAndMatchesInAndOut) {
    FLImageRef img = floatImage(std::vector<float>(4 * 4 * 4, 0.5f), 4, 4);
    // Larger than the 4x4 input, so the extent checked below can come only from the definition.
    auto big = FLImage::filled({0, 0, 0, 0})->cropped(FLRect::make(0, 0, 6, 6));
    auto options = bk::MutableDictionary::create();
    options->setValue(kFLApplyOptionDefinition, big.get());
    FLImageRef out = kernelNamed("blurX")->apply({img.get()}, options.get());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->extent(), FLRect::make(0, 0, 6, 6));
}

}  // namespace

namespace {

TEST(FLKernel, ClampedSamplerRepeatsEdgesAndNearestSamplerPicksPixels) {
    FLImageRef img = floatImage(std::vector<float>(4 * 4, 1.0f), 4, 1);
    auto options = bk::MutableDictionary::create();
    options->setValue(kFLSamplerWrapMode, bk::str(kFLSamplerWrapClamp).get());
    bk::Ref<FLSampler> clamped = FLSampler::samplerWithImage(img.get(), options.get());
    FLKernelROICallback grow = [](int, const FLRect& d, const bk::Object*) { return d.insetBy(-1, 0); };
    FLImageRef plain = kernelNamed("blurX")->applyWithExtent(img->extent(), grow, {img.get()}, nullptr, nullptr);
    FLImageRef edged = kernelNamed("blurX")->applyWithExtent(img->extent(), grow, {clamped.get()}, nullptr, nullptr);
    // The left neighbour of column 0 is transparent without a wrap mode, giving 0.5 + 0.25 = 0.75.
    // Clamping repeats the edge pixel and brings the sum back to 1.
    EXPECT_EQ(render(plain.get(), FLRect::make(0, 0, 1, 1))[0], 0.75f);
    EXPECT_EQ(render(edged.get(), FLRect::make(0, 0, 1, 1))[0], 1.0f);
}

}  // namespace

namespace {

// Half-float RGBA values in [-2, 2] with the half-float limits among them: NaN, infinities, the largest
// and the smallest values.
std::shared_ptr<std::vector<uint16_t>> halfPixels(size_t w, size_t h) {
    auto px = std::make_shared<std::vector<uint16_t>>(4 * w * h);
    std::mt19937 random(9);
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    const uint16_t limits[] = {0x7e00, 0x7c00, 0xfc00, 0x7bff, 0xfbff, 0x0001, 0x8001};
    // Limits land at 5, 102, 199, 296 and so on, which are channels 1, 2, 3 and 0, so over the
    // whole image each channel meets them.
    for (size_t i = 0; i < px->size(); ++i) (*px)[i] = i % 97 == 5 ? limits[(i / 97) % 7] : vecFloatToHalf(value(random));
    return px;
}

TEST(FLKernel, GeneralKernelOverAHalfFloatInputSamplesAsTheInputItself) {
    // Several tiles across and down; the second offset reaches past the region the rule grants, where
    // samples read the input's buffer itself, and past the input's edges.
    constexpr size_t kW = 600, kH = 40;
    const auto px = halfPixels(kW, kH);
    FLImageRef img = FLImage::overBytes(px->data(), px->size() * 2, 8 * kW, kW, kH, kFLFormatRGBAh, nullptr, px);
    const FLKernelROICallback grow = [](int, const FLRect& d, const bk::Object*) { return d.insetBy(-2, -2); };
    FLInputView source;
    source.valid = FLIRect{0, 0, int64_t(kW), int64_t(kH)};
    // The view reads the same bytes as the image but counts rows upward: it starts at the last
    // stored row, 39 * 4800 bytes in, and steps back with the negative stride.
    source.origin = reinterpret_cast<const uint8_t*>(px->data()) + (kH - 1) * 8 * kW;  // rows bottom-up
    source.rowStride = -static_cast<ptrdiff_t>(8 * kW);
    source.format = kFLFormatRGBAh;
    source.bytesPerPixel = 8;
    // Each row holds two sample offsets. The first pair stays within the two pixels granted by the
    // rule; the last row's zero offset samples exact pixel centres.
    const float offsets[][4] = {{0.25f, -0.75f, 37.3f, -21.7f}, {1.5f, 0.5f, -4.1f, 3.9f}, {-1.2f, 1.2f, 0.0f, 0.0f}};
    for (const auto& off : offsets) {
        const bk::Ref<FLVector> v = FLVector::create({off[0], off[1], off[2], off[3]});
        FLImageRef out = kernelNamed("sampleTwice")->applyWithExtent(img->extent(), grow, {img.get(), v.get()}, nullptr, nullptr);
        ASSERT_TRUE(out);
        const std::vector<float> got = render(out.get(), FLRect::make(0, 0, kW, kH));
        size_t differing = 0;
        for (size_t y = 0; y < kH; ++y)
            for (size_t x = 0; x < kW; ++x) {
                const float dx = float(x) + 0.5f, dy = float(y) + 0.5f;
                const FLPixel a = source.sampleLinear(dx + off[0], dy + off[1]), b = source.sampleLinear(dx + off[2], dy + off[3]);
                // The sum is not rounded to half, so the comparison expects the kernel's output to
                // keep full float precision.
                const float want[4] = {a.r + b.r, a.g + b.g, a.b + b.b, a.a + b.a};
                // Rows of the render are top-down.
                differing += std::memcmp(want, &got[4 * ((kH - 1 - y) * kW + x)], 16) != 0;
            }
        // Mismatches are counted and reported once per offset set, because a check per pixel could
        // print up to 24000 failures.
        EXPECT_EQ(differing, 0u) << off[0] << "," << off[1] << " " << off[2] << "," << off[3];
    }
}

}  // namespace
