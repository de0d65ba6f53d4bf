/*
 * Feeds in-memory pixel buffers and property dictionaries to CPixelBufferImageParser and checks
 * what it reports. MemoryBuffer answers for the pixels, Props hangs the Exif and DNG dictionaries
 * under one root, and Made gives the parser back at scope end. The buffer layout has to be set
 * before construction, because the constructor already judges it, and the properties before
 * parse(), which turns them into DNG values. A refused layout therefore throws from the
 * constructor, a misfit property from parse().
 */
#include <gtest/gtest.h>

#include <cstring>

#include "parsing/CPixelBufferImageParser.h"
#include "parsing/tests/ParserTestUtil.h"
#include "platform/pv/PixelBuffer.h"
#include "unpack/CSensorData.h"

namespace {

// Sample (x, y) holds y * 1000 + x, so a value read back names its place: 3007 can only be row 3,
// column 7.
struct MemoryBuffer : CPixelBufferSource {
    uint32_t w = 8, h = 4, rowBytes = 16, format = 0x72676734;  // rgg4
    bool lockable = true;
    std::vector<uint8_t> bytes;
    uint64_t sizeOverride = 0;
    MemoryBuffer() { fill(); }
    // Has to run again after h or rowBytes changes, since the constructor filled the vector for
    // the default layout. Padding after the samples stays zero.
    void fill() {
        bytes.assign(size_t(rowBytes) * h, 0);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                uint16_t v = uint16_t(y * 1000 + x);
                std::memcpy(&bytes[y * rowBytes + 2 * x], &v, 2);
            }
    }
    uint64_t width() override { return w; }
    uint64_t height() override { return h; }
    uint64_t bytesPerRow() override { return rowBytes; }
    uint64_t dataSize() override { return sizeOverride ? sizeOverride : bytes.size(); }
    uint32_t pixelFormatType() override { return format; }
    bool lockBaseAddress() override { return lockable; }
    const void* baseAddress() override { return bytes.data(); }
    void unlockBaseAddress() override {}
};

bk::Ref<bk::Number> num(double v) { return bk::Number::create(v); }

// Tests add entries to exif and dng after the constructor has hung both under root, and count on
// the parser finding them through root.
struct Props {
    bk::Ref<bk::MutableDictionary> root = bk::MutableDictionary::create();
    bk::Ref<bk::MutableDictionary> exif = bk::MutableDictionary::create();
    bk::Ref<bk::MutableDictionary> dng = bk::MutableDictionary::create();
    Props() {
        root->setValue("{Exif}", exif.get());
        root->setValue("{DNG}", dng.get());
    }
    static bk::Ref<bk::Array> array(std::initializer_list<double> values) {
        std::vector<bk::Ref<bk::Object>> items;
        for (double v : values) items.push_back(num(v));
        return bk::Array::create(items);
    }
};

// Takes over the reference that new or the factory function returned, so that an ASSERT leaving
// the test early still releases the parser.
struct Made {
    CPixelBufferImageParser* parser;
    explicit Made(CPixelBufferImageParser* p) : parser(p) {}
    ~Made() { parser->release(); }
    CPixelBufferImageParser* operator->() { return parser; }
};

}  // namespace

TEST(PixelBufferParser, FormatsSizeAndSamples) {
    CScopedAutoreleasePool pool;
    MemoryBuffer buffer;
    buffer.rowBytes = 8 * 2 + 16;  // 16 bytes of padding per row
    buffer.fill();
    buffer.format = 0x67726234;    // grb4
    Props props;
    Made p(new CPixelBufferImageParser(buffer, props.root.get()));
    p->parse();
    EXPECT_EQ(p->cfaPatternCode(), 0x61616161u);
    EXPECT_EQ(p->rawSize(), packPair(8, 4));
    EXPECT_EQ(p->defaultCrop(), (packedRect_s{0, packPair(8, 4)}));
    ASSERT_TRUE(p->sensorData());
    // The stride is counted in 16-bit samples and includes the padding: 32 bytes make 16, while
    // the width stays 8.
    EXPECT_EQ(p->sensorData()->rowStride(), (8u * 2 + 16) / 2);
    EXPECT_EQ(p->sensorData()->width(), 8u);
    auto unpacker = p->createUnpacker(p->rawSize(), p->activeArea());
    ASSERT_TRUE(unpacker);
    auto data = unpacker->unpaddedSensorData();
    // The unpacker has to step by the stride. Stepping by the width would reach sample 3 * 8 + 7 =
    // 31, which is padding in row 1 and holds 0.
    EXPECT_EQ(data->row(3)[7], 3007);
    EXPECT_TRUE(p->isSupportedVersion());
    EXPECT_TRUE(p->isDNG());
    EXPECT_FALSE(p->isLinearRaw());
    EXPECT_EQ(p->cameraKey(), "dng.adobe.");
    EXPECT_EQ(CPixelBufferImageParser::cfaPatternForPixelFormat(0x12345678), 0u);
}

// The same road over a pixel buffer of the platform layer: copied while locked, unlocked afterwards.
TEST(PixelBufferParser, PlatformPixelBuffer) {
    CScopedAutoreleasePool pool;
    MemoryBuffer rows;
    rows.rowBytes = 8 * 2 + 4;
    rows.fill();
    pv::PixelBuffer buffer(rows.w, rows.h, 0x62676734, rows.rowBytes, rows.bytes);  // bgg4
    Props props;
    Made p(createPixelBufferImageParser(&buffer, props.root.get()));
    p->parse();
    EXPECT_EQ(buffer.lockCount(), 0u);
    EXPECT_EQ(p->cfaPatternCode(), 0x16161616u);
    EXPECT_EQ(p->rawSize(), packPair(8, 4));
    ASSERT_TRUE(p->sensorData());
    EXPECT_EQ(p->sensorData()->rowStride(), 10u);
    EXPECT_EQ(p->sensorData()->row(2)[5], 2005);

    // A buffer that cannot be locked gives a parser without samples.
    pv::PixelBuffer empty(8, 4, 0x62676734, 16, {});
    // parse() is not needed for this: whether there are samples is settled when the parser is
    // created.
    Made none(createPixelBufferImageParser(&empty, props.root.get()));
    EXPECT_FALSE(none->sensorData());
    EXPECT_TRUE(throwsTelmora([&] { createPixelBufferImageParser(nullptr, props.root.get()); }));
}

TEST(PixelBufferParser, PropertiesBecomeDngValues) {
    CScopedAutoreleasePool pool;
    MemoryBuffer buffer;
    Props props;
    props.exif->setValue("ISOSpeedRatings", Props::array({100}).get());
    props.exif->setValue("FNumber", num(2.8).get());
    props.dng->setValue("BlackLevel", num(512).get());
    props.dng->setValue("WhiteLevel", bk::Number::create(int32_t(16383)).get());
    props.dng->setValue("AsShotNeutral", Props::array({0.5, 1, 0.6}).get());
    props.dng->setValue("UniqueCameraModel", bk::str("Phone Cam/2").get());
    props.dng->setValue("ColorMatrix1", Props::array({1, 2, 3, 4, 5, 6, 7, 8, 9}).get());
    props.dng->setValue("FixVignetteRadial", Props::array({1, 0.1, 0.01, 0, 0, 0.5, 0.5}).get());
    props.dng->setValue("NoiseProfile", Props::array({1e-5, 2e-7}).get());
    Made p(new CPixelBufferImageParser(buffer, props.root.get()));
    p->parse();
    EXPECT_EQ(p->isoSpeed(""), 100u);
    EXPECT_DOUBLE_EQ(p->fNumber("IFD0:EXIF"), 2.8);
    EXPECT_EQ(p->blackLevels(false), (std::vector<double>(4, 512)));
    EXPECT_EQ(p->whiteLevel(), 16383u);
    EXPECT_EQ(p->asShotNeutral(), (std::vector<double>{0.5, 1, 0.6}));
    // The space is dropped and the slash becomes an underscore, so "Phone Cam/2" ends up as
    // PhoneCam_2 behind the prefix.
    EXPECT_EQ(p->cameraKey(), "dng.adobe.PhoneCam_2");
    std::vector<double> m;
    ASSERT_TRUE(p->colorMatrices1.get("IFD0", m));
    EXPECT_EQ(m, (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(p->opcodesWithID(3).size(), 1u);
    EXPECT_EQ(p->opcodesWithID(9).size(), 0u);
    EXPECT_EQ(p->noiseProfile().size(), 2u);
    // Both methods refuse to read, so the three values of 1.0 below cannot come from the reader;
    // the count of 3 sets how many are given.
    struct Reader : CTagValueParser<unsigned int> {
        bool readValue(const std::vector<uint32_t>&, unsigned int&) override { return false; }
        bool readValues(const std::vector<uint32_t>&, uint32_t, std::vector<unsigned int>&) override { return false; }
    } reader;
    EXPECT_EQ(p->makerArrayAsDoubles("", reader, 3), (std::vector<double>(3, 1.0)));
}

TEST(PixelBufferParser, MisfitValues) {
    struct Case {
        const char* key;
        bk::Ref<bk::Object> value;
        bool throws;
    };
    float floats[8] = {};
    const Case cases[] = {
        {"ColorMatrix1", bk::Data::create(floats, sizeof floats), true},
        {"ColorMatrix2", Props::array({1, 2, 3}), true},
        {"NoiseProfile", Props::array({1, 2, 3}), true},
        {"FixVignetteRadial", Props::array({1, 2}), true},
        {"WhiteLevel", bk::str("16383"), false},  // another kind: left unset
    };
    for (const Case& c : cases) {
        CScopedAutoreleasePool pool;
        MemoryBuffer buffer;
        Props props;
        props.dng->setValue(c.key, c.value.get());
        Made p(new CPixelBufferImageParser(buffer, props.root.get()));
        EXPECT_EQ(throwsTelmora([&] { p->parse(); }), c.throws) << c.key;
    }
    CScopedAutoreleasePool pool;
    MemoryBuffer buffer;
    Props props;
    props.exif->setValue("ISOSpeedRatings", Props::array({100, 200, 300}).get());
    props.dng->setValue("WhiteLevel", bk::Number::create(int32_t(70000)).get());
    Made p(new CPixelBufferImageParser(buffer, props.root.get()));
    p->parse();
    // A list of three ratings gives 0, whereas a list of one, as in PropertiesBecomeDngValues,
    // gives its value.
    EXPECT_EQ(p->isoSpeed(""), 0u);
    // 70000 does not fit 16 bits and is held at 65535; plain truncation would have given 4464.
    EXPECT_EQ(p->whiteLevel(), 65535u);
}

TEST(PixelBufferParser, BuffersWhoseLayoutDisagreesAreRefused) {
    CScopedAutoreleasePool pool;
    // A refused buffer gives the properties back: nothing keeps them.
    Props props;
    // When a constructor throws, the destructor of that class does not run, so a reference taken
    // on the properties has to be given back on the way out. Comparing with this count shows that
    // it was.
    const uint32_t held = props.root->retainCount();
    {
        MemoryBuffer narrow;
        narrow.rowBytes = 14;  // less than a row of 8 samples
        narrow.fill();
        EXPECT_TRUE(throwsTelmora([&] { CPixelBufferImageParser p(narrow, props.root.get()); }));
        EXPECT_EQ(props.root->retainCount(), held);
    }
    {
        MemoryBuffer shortData;
        shortData.sizeOverride = 16 * 4 - 2;  // the last row would run past the data
        EXPECT_TRUE(throwsTelmora([&] { CPixelBufferImageParser p(shortData, props.root.get()); }));
        EXPECT_EQ(props.root->retainCount(), held);
    }
    {
        MemoryBuffer huge;
        // At 2 bytes a sample a row would need 2^32 bytes, which is 0 in 32-bit arithmetic and
        // would pass as fitting into 16. fill() must not run with this width, as it would write
        // past the vector.
        huge.w = 0x80000000u;
        EXPECT_TRUE(throwsTelmora([&] { CPixelBufferImageParser p(huge, props.root.get()); }));
        EXPECT_EQ(props.root->retainCount(), held);
    }
    {
        MemoryBuffer locked;
        locked.lockable = false;
        // A failed lock is no reason to refuse the buffer, and null properties are accepted: the
        // parser exists and parses, but has no samples to unpack.
        Made p(new CPixelBufferImageParser(locked, nullptr));
        p->parse();
        EXPECT_FALSE(p->sensorData());
        EXPECT_EQ(p->createUnpacker(p->rawSize(), p->activeArea()), nullptr);
    }
}
