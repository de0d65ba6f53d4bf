// Previews found through the path dictionary.
#include "metadata/tests/MetadataTestUtil.h"
#include "parsing/CEmbeddedThumbnail.h"
#include "testing/Expect.h"

using namespace telmora::metadatatest;

namespace {

struct Previews {
    explicit Previews(CTiffFile& f) : file(f.bytes()), props(bk::MutableDictionary::create()) {
        parser = CMetadataParserExif::create(file.stream, props.get(), nullptr);
        parser->parse();
    }
    bk::AutoreleasePool values;
    CScopedAutoreleasePool pool;
    MemoryFile file;
    bk::Ref<bk::MutableDictionary> props;
    CMetadataParserExif* parser;
};

IfdPtr jpegIfd(uint32_t width, uint32_t height, uint16_t marker = 0xFFC0) {
    IfdPtr ifd = CIfd::create();
    ifd->shortValue(tag::Compression, 6).dataBlocks(tag::JPEGInterchangeFormat, tag::JPEGInterchangeFormatLength,
                                                     {jpegHeaderOnly(width, height, marker)});
    return ifd;
}

TEST(MetadataPreviews, SmallestUpTo160LargestAbove) {
    CTiffFile f;
    IfdPtr ifd0 = f.addIfd();
    ifd0->shortValue(tag::Orientation, 6);
    IfdPtr large = jpegIfd(1616, 1080);
    ifd0->subIFDs({large});
    f.addIfd(jpegIfd(160, 120));
    Previews p(f);
    for (auto [request, width] : {std::pair{160u, 160u}, std::pair{161u, 1616u}}) {
        auto preview = p.parser->embeddedImage(request);
        ASSERT_TRUE(preview) << request;
        EXPECT_EQ(preview->width(), width) << request;
        EXPECT_TRUE(std::dynamic_pointer_cast<CEmbeddedJPEGThumbnail>(preview));
    }
}

TEST(MetadataPreviews, StripPreviewNeedsRGB) {
    for (auto [photometric, expected] : {std::pair{2, true}, std::pair{6, false}}) {
        CTiffFile f;
        f.addIfd()->stripImage(160, 120, {8, 8, 8}, 1, uint16_t(photometric), rgbGradient(160, 120), 120);
        Previews p(f);
        auto preview = p.parser->embeddedImage(160);
        EXPECT_EQ(bool(std::dynamic_pointer_cast<CEmbeddedTIFFThumbnail>(preview)), expected) << photometric;
        if (preview) {
            EXPECT_EQ(preview->packedSize(), (uint64_t(120) << 32) | 160);
        }
    }
}

TEST(MetadataPreviews, StripsTooShortForTheImageAreNoPreview) {
    for (auto [bytes, expected] : {std::pair{size_t(160 * 120 * 3), true}, std::pair{size_t(18), false}}) {
        CTiffFile f;
        f.addIfd()->stripImage(160, 120, {8, 8, 8}, 1, 2, std::vector<uint8_t>(bytes, 7), 120);
        Previews p(f);
        EXPECT_EQ(p.parser->embeddedImage(160) != nullptr, expected) << bytes;
    }
}

TEST(MetadataPreviews, StripsPastTheFileThrow) {
    CTiffFile g;
    g.addIfd()->shortValue(tag::Compression, 1).longValue(tag::ImageWidth, 16).longValue(tag::ImageLength, 16)
        .longs(tag::StripOffsets, {8}).longs(tag::StripByteCounts, {0x7FFFFF00u});
    Previews p(g);
    EXPECT_TRUE(throwsTelmora([&] { p.parser->embeddedImage(160); }));
}

TEST(MetadataPreviews, ProgressiveJPEGGivesNone) {
    CTiffFile f;
    f.addIfd(jpegIfd(640, 480, 0xFFC2));
    Previews p(f);
    EXPECT_FALSE(p.parser->embeddedImage(4000));
}

TEST(MetadataPreviews, OrientationOfIFD0Spreads) {
    // The core tables keep Orientation in the host dictionary only, so a maker would write it here.
    CTiffFile f;
    f.addIfd(jpegIfd(320, 240));
    f.addIfd(jpegIfd(160, 120));
    Previews p(f);
    p.parser->pathProperties()->setValue("IFD0/Orientation", bk::Number::create(int32_t(8)));
    auto small = p.parser->embeddedImage(100);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width(), 160u);
    EXPECT_EQ(small->orientation(), 8u);
    // Without one, previews default to 1.
    CTiffFile g;
    g.addIfd(jpegIfd(320, 240));
    Previews q(g);
    EXPECT_EQ(q.parser->embeddedImage(100)->orientation(), 1u);
}

}  // namespace
