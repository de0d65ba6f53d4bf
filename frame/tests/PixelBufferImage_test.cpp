// The pixel-buffer export: a writer-made mosaic handed over in a pixel buffer renders as the same samples
// written into a DNG do; buffers and properties that cannot be used give no image.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "color/BuiltInColorSpaces.h"
#include "frame/PixelBufferImage.h"
#include "frame/tests/FrameTestUtil.h"
#include "platform/fluxel/FLContext.h"
#include "platform/pv/PixelBuffer.h"

using namespace frametest;

namespace {

// Packs four characters into one code with the first in the highest byte, so "L016" becomes
// 0x4C303136. The string must have at least four characters. The cast to uint8_t comes before the
// widening so that a negative char is not sign-extended into the bytes above it.
constexpr uint32_t fourCC(const char* c) {
    return uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 | uint32_t(uint8_t(c[2])) << 8 |
           uint8_t(c[3]);
}

// Pairs a buffer's pixel format with the CFA pattern that a DNG needs for the same mosaic. The
// pattern lists the 2 by 2 cell row by row in DNG colour codes (0 red, 1 green, 2 blue), so "grb4"
// is green, red above blue, green.
struct phase_s {
    const char* format;
    std::vector<uint8_t> cfa;
};
const phase_s kPhases[] = {{"rgg4", {0, 1, 1, 2}}, {"grb4", {1, 0, 2, 1}}, {"gbr4", {1, 2, 0, 1}}, {"bgg4", {2, 1, 1, 0}}};

// The buffer's properties and the DNG both take the matrix and the neutral from these constants,
// so a difference between the two renders cannot come from different colour data.
const std::vector<double> kMatrix = {0.9, -0.25, -0.05, -0.35, 1.15, 0.2, -0.05, 0.15, 0.7};
const std::vector<double> kNeutral = {0.45, 1.0, 0.65};

// 14-bit samples with smooth areas, texture and edges.
std::vector<uint16_t> mosaic(uint32_t width, uint32_t height) {
    std::vector<uint16_t> s(size_t(width) * height);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            // The smooth part lies between 0.2 and 0.8, the texture adds less than 0.05 and the
            // edge 0.2, so samples run from about 3056 to 14949. They stay between the black level
            // 256 and the white level 16383, and clipping cannot hide a difference.
            const double smooth = 0.5 + 0.3 * std::sin(x * 0.05) * std::cos(y * 0.07);
            const double texture = 0.05 * double((x * 7919u + y * 104729u) % 97u) / 97.0;
            // Raises the pixels where 2x + y modulo 37 is below 5, which makes slanted stripes two
            // or three pixels wide.
            const double edge = (2 * x + y) % 37 < 5 ? 0.2 : 0.0;
            s[size_t(y) * width + x] = uint16_t(256 + (smooth + texture + edge) * 14000.0);
        }
    return s;
}

// The samples in rows of rowBytes bytes (the padding holds a byte that no sample has).
std::unique_ptr<pv::PixelBuffer> pixelBuffer(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height,
                                             const char* format, uint64_t rowBytes) {
    // Two padding bytes read as a sample would give 0xEEEE, or 61166, far above the 14-bit white
    // level, so a reader that ignores rowBytes cannot pass unnoticed.
    std::vector<uint8_t> bytes(size_t(rowBytes) * height, 0xEE);
    // Needs rowBytes of at least width * 2, or the copy of the last row would run past the vector.
    // The test case with short rows builds its buffer directly for that reason.
    for (uint32_t y = 0; y < height; ++y) std::memcpy(&bytes[y * rowBytes], &samples[size_t(y) * width], width * 2u);
    return std::make_unique<pv::PixelBuffer>(width, height, fourCC(format), rowBytes, std::move(bytes));
}

bk::Ref<bk::Array> numbers(const std::vector<double>& values) {
    std::vector<bk::Ref<bk::Object>> items;
    for (double v : values) items.push_back(bk::Number::create(v));
    return bk::Array::create(items);
}

// The metadata of the DNG that pixelBufferDng writes.
bk::Ref<bk::MutableDictionary> properties() {
    // Builds a new tree on each call, so a test may remove or replace keys without changing
    // another case. The levels, neutral, matrix and illuminant must stay equal to those in
    // pixelBufferDng, because the two renders are compared.
    bk::Ref<bk::MutableDictionary> exif = bk::MutableDictionary::create();
    exif->setValue("ISOSpeedRatings", numbers({200}).get());
    exif->setValue("ExposureTime", bk::Number::create(0.01).get());
    bk::Ref<bk::MutableDictionary> dng = bk::MutableDictionary::create();
    dng->setValue("UniqueCameraModel", bk::String::create("Buffer Camera").get());
    dng->setValue("BlackLevel", bk::Number::create(256.0).get());
    dng->setValue("WhiteLevel", bk::Number::create(int32_t(16383)).get());
    dng->setValue("AsShotNeutral", numbers(kNeutral).get());
    dng->setValue("ColorMatrix1", numbers(kMatrix).get());
    dng->setValue("CalibrationIlluminant1", bk::Number::create(int16_t(21)).get());
    bk::Ref<bk::MutableDictionary> root = bk::MutableDictionary::create();
    root->setValue("{Exif}", exif.get());
    root->setValue("{DNG}", dng.get());
    return root;
}

dngSpec_s pixelBufferDng(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height,
                         const std::vector<uint8_t>& cfa) {
    dngSpec_s s;
    s.width = width;
    s.height = height;
    // Samples fill 16-bit words as they do in the buffer; the 14-bit range is expressed by the
    // white level alone.
    s.bits = 16;
    s.cfaPattern = cfa;
    s.samples = samples;
    s.uniqueCameraModel = "Buffer Camera";
    s.blackLevel = {256};
    s.whiteLevel = {16383};
    s.asShotNeutral = kNeutral;
    s.colorMatrix1 = kMatrix;
    s.illuminant1 = 21;
    return s;
}

// The whole image as the host's gray blocks of level "3" get it.
std::vector<uint16_t> render(const FLImage* image, uint32_t width, uint32_t height) {
    bk::Ref<FLContext> context = FLContext::contextWithOptions(nullptr);
    std::vector<uint16_t> gray(size_t(width) * height);
    // Rows are packed at width * 2 bytes, one 16-bit gray value per pixel, so the result can be
    // compared with the mosaic directly. A missing context or a failed render gives an empty
    // vector.
    if (!context || !context->render(image, gray.data(), width * 2u, FLRect::make(0, 0, width, height), kFLFormatL16,
                                     calibratedGrayColorSpace()))
        return {};
    return gray;
}

class PixelBufferImage : public FrameTest {};

TEST_F(PixelBufferImage, RendersAsTheSameSamplesInADngInEveryPhase) {
    const uint32_t width = 1030, height = 22;  // two provider tiles across
    const std::vector<uint16_t> samples = mosaic(width, height);
    for (const phase_s& phase : kPhases) {
        // With 24 bytes of padding a row takes 2084 bytes instead of 2060, which shows whether the
        // row stride is followed; 0 is the packed case.
        for (uint64_t padding : {0u, 24u}) {
            SCOPED_TRACE(std::string(phase.format) + " padding " + std::to_string(padding));
            bk::Ref<bk::MutableDictionary> props = properties();
            // Declared outside the scope that owns the buffer, so everything below runs after the
            // buffer is destroyed. An image that still read the client's memory would fail here.
            bk::Ref<bk::Array> result;
            {
                std::unique_ptr<pv::PixelBuffer> buffer =
                    pixelBuffer(samples, width, height, phase.format, width * 2u + padding);
                result = bk::adopt(TMCreateFLImageFromBufferAndProperties(buffer.get(), props.get()));
                ASSERT_TRUE(result);
                // A lock taken to read the samples must be released by the time the call returns.
                EXPECT_EQ(buffer->lockCount(), 0u);
            }  // the client reuses its buffer at once
            // Index 0 holds the image and index 1 the completed properties.
            ASSERT_EQ(result->count(), 2u);
            const FLImage* image = flAs<FLImage>(result->at(0));
            ASSERT_TRUE(image);
            EXPECT_EQ(image->extent().width, double(width));
            EXPECT_EQ(image->extent().height, double(height));

            // The returned properties are a completed copy; the client's stay as they were.
            const bk::Dictionary* completed = bk::as<bk::Dictionary>(result->at(1));
            ASSERT_TRUE(completed);
            EXPECT_NE(completed, props.get());
            EXPECT_TRUE(completed->getDictionary(kSXImagePropertyRawDictionary));
            EXPECT_TRUE(completed->getDictionary("{DNG}"));
            // The raw dictionary appears in the copy alone; the client's dictionary keeps its two
            // entries, {Exif} and {DNG}.
            EXPECT_FALSE(props->get(kSXImagePropertyRawDictionary));
            EXPECT_EQ(props->count(), 2u);

            // The same samples and metadata as a DNG file, made into a raw image the same way.
            const std::vector<uint8_t> file = makeDng(pixelBufferDng(samples, width, height, phase.cfa)).bytes();
            CStreamRef stream = CStream::createForMemory(file.data(), safeuint32(uint64_t(file.size())));
            CAdobeDNGImageParser* parser = createDNGParser(stream, false, nullptr, nullptr);
            parser->parse();
            CRawImage* raw = createRawImageForParser(parser, CMethodRef());
            ASSERT_TRUE(raw);
            raw->setKalvoLevel(4);
            raw->setReconstructionDefaults(true);
            bk::Ref<FLImage> fromFile = raw->createFilterChainImage(true);
            ASSERT_TRUE(fromFile);

            const std::vector<uint16_t> rendered = render(image, width, height);
            // A failed render is an empty vector and two empty vectors compare equal, so the size
            // is checked before the two renders are compared.
            ASSERT_EQ(rendered.size(), samples.size());
            EXPECT_EQ(rendered, render(fromFile.get(), width, height));
            // Comparing with the input as well rules out both roads being wrong in the same way.
            // The black level is not subtracted and nothing is scaled: a sample of 3056 comes out
            // as 3056.
            EXPECT_EQ(rendered, samples);  // level "3" is the mosaic itself
        }
    }
}

TEST_F(PixelBufferImage, UnusableBuffersAndPropertiesGiveNoImage) {
    const uint32_t width = 8, height = 4;
    const std::vector<uint16_t> samples = mosaic(width, height);
    auto withoutKey = [](const char* key) {
        bk::Ref<bk::MutableDictionary> p = properties();
        p->removeValue(key);
        return p;
    };
    // Copies the nested {DNG} dictionary, replaces its matrix and stores the copy back under the
    // same key. The usable count is nine, as in kMatrix.
    auto withMatrixOf = [](size_t count) {
        bk::Ref<bk::MutableDictionary> p = properties();
        bk::Ref<bk::MutableDictionary> dng = p->getDictionary("{DNG}")->mutableCopy();
        dng->setValue("ColorMatrix1", numbers(std::vector<double>(count, 0.5)).get());
        p->setValue("{DNG}", dng.get());
        return p;
    };
    // The two flags mark cases where a null is the input under test, so the loop can tell an
    // intended null from a setup that failed.
    struct Case {
        const char* what;
        std::unique_ptr<pv::PixelBuffer> buffer;
        bk::Ref<bk::MutableDictionary> props;
        bool noBuffer = false, noProperties = false;
    };
    // At 8 by 4 pixels a row needs 16 bytes and the buffer 64, so 14 bytes per row is one sample
    // short and 63 bytes in all is one byte short. A width of 2^31 is one more than a signed
    // 32-bit integer holds, and doubled it wraps to 0 in unsigned 32-bit arithmetic, where 16
    // bytes per row would look like enough.
    Case cases[] = {
        {"no buffer", nullptr, properties(), true},
        {"no properties", pixelBuffer(samples, width, height, "rgg4", 16), nullptr,
         false, true},
        {"16-bit gray", pixelBuffer(samples, width, height, "L016", 16), properties()},
        {"no {DNG}", pixelBuffer(samples, width, height, "rgg4", 16), withoutKey("{DNG}")},
        {"no {Exif}", pixelBuffer(samples, width, height, "rgg4", 16), withoutKey("{Exif}")},
        {"buffer that cannot be locked", std::make_unique<pv::PixelBuffer>(width, height, fourCC("rgg4"), 16,
                                                                           std::vector<uint8_t>{}),
         properties()},
        {"rows shorter than the width", std::make_unique<pv::PixelBuffer>(width, height, fourCC("rgg4"), 14,
                                                                          std::vector<uint8_t>(64)),
         properties()},
        {"bytes shorter than the rows", std::make_unique<pv::PixelBuffer>(width, height, fourCC("rgg4"), 16,
                                                                          std::vector<uint8_t>(63)),
         properties()},
        {"width beyond 32 bits", std::make_unique<pv::PixelBuffer>(uint64_t(1) << 31, 1, fourCC("rgg4"), 16,
                                                                   std::vector<uint8_t>(16)),
         properties()},
        {"no pixels", std::make_unique<pv::PixelBuffer>(0, height, fourCC("rgg4"), 16, std::vector<uint8_t>(64)),
         properties()},
        {"colour matrix of eight numbers", pixelBuffer(samples, width, height, "rgg4", 16), withMatrixOf(8)},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.noBuffer || c.buffer);
        ASSERT_TRUE(c.noProperties || c.props);
        bk::Ref<bk::Array> result = bk::adopt(TMCreateFLImageFromBufferAndProperties(c.buffer.get(), c.props.get()));
        EXPECT_FALSE(result);
        if (c.buffer) {
            // A refused request must not leave the client's buffer locked either.
            EXPECT_EQ(c.buffer->lockCount(), 0u);
        }
    }
    // The same buffer with usable properties gives an image.
    std::unique_ptr<pv::PixelBuffer> good = pixelBuffer(samples, width, height, "rgg4", 16);
    // The temporary properties reference held by the test ends with this statement, before the
    // render below. Size, format and row bytes match the refused cases, which shows that those
    // inputs are not the cause of the refusals.
    bk::Ref<bk::Array> result = bk::adopt(TMCreateFLImageFromBufferAndProperties(good.get(), properties().get()));
    ASSERT_TRUE(result);
    EXPECT_EQ(render(flAs<FLImage>(result->at(0)), width, height), samples);
}

}  // namespace
