#include <gtest/gtest.h>

#include <thread>

#include "color/BuiltInColorSpaces.h"
#include "frame/CImagePlugin.h"
#include "platform/mw/MW.h"

#include "frame/BlockSetCallbacks.h"
#include "frame/HostEntries.h"
#include "frame/tests/FrameTestUtil.h"
#include "diagnostics/UsageLog.h"
#include "platform/sys/Log.h"

using namespace frametest;

using HostEntries = FrameTest;

TEST_F(HostEntries, SensorSamplesWithMarginsAreTheUnpackersWholeImage) {
    std::vector<uint8_t> file = makeDng(smallDng()).bytes();
    auto options = sensorOptions(true);
    Opened o = open(file, options.get());
    ASSERT_TRUE(o.accepted);
    const imageProviderInfo_s& info = o.handle->providerInfo();
    EXPECT_EQ(info.width, 16u);
    EXPECT_EQ(info.height, 12u);
    EXPECT_EQ(info.bitsPerComponent, 16u);
    EXPECT_EQ(info.bitsPerPixel, 16u);
    EXPECT_EQ(info.bytesPerRow, 32u);
    EXPECT_EQ(info.pixelFormat, kSXPixelFormatGray16);
    EXPECT_EQ(info.flag61, 1);
    HostImage image;
    std::string error;
    ASSERT_TRUE(consumeWholeImage(*o.handle, 0, &image, &error)) << error;
    uint32_t w = 0, h = 0;
    EXPECT_EQ(samplesOf(image), referenceSamples(file, true, &w, &h));
    EXPECT_EQ(w, 16u);
    EXPECT_EQ(h, 12u);
}

TEST_F(HostEntries, SensorSamplesWithoutMarginsAreTheActiveArea) {
    std::vector<uint8_t> file = makeDng(smallDng()).bytes();
    auto options = sensorOptions(false);
    Opened o = open(file, options.get());
    ASSERT_TRUE(o.accepted);
    EXPECT_EQ(o.handle->providerInfo().width, 14u);
    EXPECT_EQ(o.handle->providerInfo().height, 10u);
    // In bands: every band is its own block request.
    HostImage image;
    std::string error;
    ASSERT_TRUE(consumeWholeImage(*o.handle, 3, &image, &error)) << error;
    uint32_t w = 0, h = 0;
    EXPECT_EQ(samplesOf(image), referenceSamples(file, false, &w, &h));
    EXPECT_EQ(w, 14u);
}

TEST_F(HostEntries, FilesThatCannotBeOpenedAreRefusedCleanly) {
    std::vector<uint8_t> dng = makeDng(smallDng()).bytes();
    CTiffFile plainTiff;
    plainTiff.addIfd()->ascii(tag::Make, "Nobody");
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const std::string text = "This is not a raw file, only some text that is long enough for a header.";
    const Case cases[] = {
        {"empty", {}},
        {"three bytes", {'I', 'I', 42}},
        {"text", std::vector<uint8_t>(text.begin(), text.end())},
        {"TIFF without DNG tags", plainTiff.bytes()},
        {"DNG cut after its header", std::vector<uint8_t>(dng.begin(), dng.begin() + 16)},
        {"DNG cut inside IFD0", std::vector<uint8_t>(dng.begin(), dng.begin() + 40)},
    };
    auto options = sensorOptions(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool thumbnail : {false, true}) {
            Opened o = open(c.bytes, thumbnail ? nullptr : options.get(), thumbnail);
            EXPECT_FALSE(o.accepted);
            EXPECT_FALSE(o.handle->hasBlockProc());
            EXPECT_FALSE(o.handle->hasJPEGThumbnail());
        }
    }
}

TEST_F(HostEntries, TruncatedSensorDataGiveNoPixels) {
    std::vector<uint8_t> file = makeDng(smallDng()).bytes();
    // Samples are written after the IFDs: keep the structure, lose most of the samples.
    CStreamRef stream = CStream::createForMemory(file.data(), safeuint32(uint64_t(file.size())));
    CAdobeDNGImageParser* parser = createDNGParser(stream, false, nullptr, nullptr);
    parser->parse();
    const uint32_t dataOffset = parser->rawDataOffset();
    ASSERT_GT(dataOffset, 0u);
    std::vector<uint8_t> cut(file.begin(), file.begin() + dataOffset + 20);
    auto options = sensorOptions(true);
    Opened o = open(cut, options.get());
    if (!o.accepted) return;  // refused at the set-up: as clean as refusing the pixels
    HostImage image;
    std::string error;
    EXPECT_FALSE(consumeWholeImage(*o.handle, 0, &image, &error));
}

TEST_F(HostEntries, HostValuesBeyond32BitsAreRefused) {
    std::vector<uint8_t> file = makeDng(smallDng()).bytes();
    auto options = sensorOptions(true);
    EXPECT_FALSE(open(file, options.get(), false, 0, 0x100000000ull).accepted);
    EXPECT_FALSE(open(file, options.get(), false, 0x100000000ull, 0).accepted);
    EXPECT_FALSE(open(file, nullptr, true, 0x100000000ull, 0).accepted);
    EXPECT_TRUE(open(file, options.get(), false, 0xFFFFFFFFull, 0xFFFFFFFFull).accepted);
}

TEST_F(HostEntries, AnEntryWithoutAFactoryIdentifiesTheFileItself) {
    std::vector<uint8_t> file = makeDng(smallDng()).bytes();
    auto options = sensorOptions(true);
    ReadSessionHolder session(createMemoryReadSession(file.data(), file.size()));
    HostPluginHandle handle(session.get(), options.get());
    ASSERT_TRUE(_SXImagePluginInitRaw(handle.ref(), 0, 0, nullptr));
    HostImage image;
    std::string error;
    EXPECT_TRUE(consumeWholeImage(handle, 0, &image, &error)) << error;
}

TEST_F(HostEntries, FullImageRequestForThePreviewIsRefused) {
    std::vector<uint8_t> file = makeDng(smallDng()).bytes();
    auto options = bk::Dictionary::create({{kSXImageSourceShouldUseRawDataForFullSize, bk::Boolean::falseValue()}});
    EXPECT_FALSE(open(file, options.get()).accepted);
}

TEST_F(HostEntries, RenderedRoadIsDescribedButGivesNoPixels) {
    std::vector<uint8_t> file = makeDng(smallDng()).bytes();
    Opened o = open(file, nullptr);
    ASSERT_TRUE(o.accepted);
    const imageProviderInfo_s& info = o.handle->providerInfo();
    EXPECT_EQ(info.width, 14u);
    EXPECT_EQ(info.height, 10u);
    EXPECT_EQ(info.bitsPerComponent, 16u);
    EXPECT_EQ(info.bitsPerPixel, 48u);
    EXPECT_EQ(info.bytesPerRow, 96u);  // 84 bytes rounded to 32
    EXPECT_EQ(info.pixelFormat, kSXPixelFormatRGB);
    HostImage image;
    std::string error;
    EXPECT_FALSE(consumeWholeImage(*o.handle, 0, &image, &error));
    EXPECT_FALSE(consumeWholeImage(*o.handle, 0, &image, &error));  // and again, cleanly
}

TEST_F(HostEntries, StripPreviewIsOneRGBBlock) {
    std::vector<uint8_t> file = makeDng(smallDng()).bytes();  // IFD0 holds an 8 x 6 RGB strip preview
    Opened o = open(file, nullptr, true, 1000);
    ASSERT_TRUE(o.accepted);
    ASSERT_TRUE(o.handle->hasBlockProc());
    const imageProviderInfo_s& info = o.handle->providerInfo();
    EXPECT_EQ(info.width, 8u);
    EXPECT_EQ(info.height, 6u);
    EXPECT_EQ(info.bitsPerComponent, 8u);
    EXPECT_EQ(info.bitsPerPixel, 24u);
    EXPECT_EQ(info.bytesPerRow, 24u);
    EXPECT_EQ(info.flag61, 0);
    HostImage image;
    std::string error;
    ASSERT_TRUE(consumeWholeImage(*o.handle, 0, &image, &error)) << error;
    EXPECT_EQ(image.pixels, rgbGradient(8, 6));
}

TEST_F(HostEntries, JPEGPreviewIsHandedOverByOffsetAndLength) {
    CTiffFile f = makeDng(smallDng());
    const std::vector<uint8_t> jpeg = solidJpeg(64, 48);
    f.addIfd()->dataBlocks(tag::JPEGInterchangeFormat, tag::JPEGInterchangeFormatLength, {jpeg});
    std::vector<uint8_t> file = f.bytes();
    Opened o = open(file, nullptr, true, 1000);
    ASSERT_TRUE(o.accepted);
    ASSERT_TRUE(o.handle->hasJPEGThumbnail());
    EXPECT_FALSE(o.handle->hasBlockProc());
    ASSERT_EQ(o.handle->jpegLength(), jpeg.size());
    ASSERT_LE(o.handle->jpegOffset() + jpeg.size(), file.size());
    EXPECT_TRUE(std::equal(jpeg.begin(), jpeg.end(), file.begin() + long(o.handle->jpegOffset())));
    EXPECT_EQ(o.handle->jpegMaxPixelSize(), 1000u);
}

TEST_F(HostEntries, RenderedRoadChoosesTheSmallestReductionLargerThanTheHostWants) {
    std::vector<uint8_t> file = makeDng(smallDng()).bytes();  // 14 x 10 output
    struct Case {
        uint64_t maxPixelSize;
        uint64_t width, height, bits;
    };
    // The crop divided by the factor: 8 gives 1 x 1, 4 gives 3 x 2, 2 gives 7 x 5; the first one larger
    // than the maximum stays.
    const Case cases[] = {{0, 14, 10, 16}, {4, 7, 5, 8}, {2, 3, 2, 8}, {3, 7, 5, 8}, {1000, 14, 10, 16}};
    for (const Case& c : cases) {
        Opened o = open(file, nullptr, false, c.maxPixelSize);
        ASSERT_TRUE(o.accepted) << c.maxPixelSize;
        EXPECT_EQ(o.handle->providerInfo().width, c.width) << c.maxPixelSize;
        EXPECT_EQ(o.handle->providerInfo().height, c.height) << c.maxPixelSize;
        EXPECT_EQ(o.handle->providerInfo().bitsPerComponent, c.bits) << c.maxPixelSize;
    }
}

TEST_F(HostEntries, PreviewOrientationGoesIntoTheTIFFProperties) {
    for (uint16_t orientation : {uint16_t(1), uint16_t(6)}) {
        CTiffFile f = makeDng(smallDng());
        f.ifd(0)->shortValue(tag::Orientation, orientation);
        std::vector<uint8_t> file = f.bytes();
        Opened o = open(file, nullptr, true, 1000);
        ASSERT_TRUE(o.accepted);
        bk::Dictionary* tiff = o.handle->properties()->getDictionary(kSXImagePropertyTIFFDictionary);
        bk::Number* stored = tiff ? tiff->getNumber(kSXImagePropertyTIFFOrientation) : nullptr;
        if (orientation < 2) {
            EXPECT_EQ(stored, nullptr);
            continue;
        }
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->int32Value(), 6);
    }
}

// Data no decoder serves are refused at the set-up, on every road, with a console line naming the
// compression; nothing is described that could never be served.
TEST_F(HostEntries, DataWithoutADecoderAreRefusedAtTheSetUp) {
    struct Case {
        uint16_t compression;
        const char* named;
    } cases[] = {{9, "compression 9 (VC-5)"}, {34892, "compression 34892 (lossy JPEG)"}, {5, "compression 5"}};
    std::vector<std::string> lines;
    mw::setLogSink([&](const std::string& line) { lines.push_back(line); });
    for (const Case& c : cases) {
        dngSpec_s s = smallDng();
        s.compression = c.compression;
        s.storedData = std::vector<uint8_t>(200, 0x5A);
        std::vector<uint8_t> file = makeDng(s).bytes();
        for (bool sensorRoad : {true, false}) {
            lines.clear();
            auto options = sensorOptions(false);
            Opened o = open(file, sensorRoad ? options.get() : nullptr);
            EXPECT_FALSE(o.accepted) << c.compression;
            EXPECT_FALSE(o.handle->hasBlockProc());
            ASSERT_EQ(lines.size(), 1u) << c.compression;
            EXPECT_NE(lines[0].find(c.named), std::string::npos) << lines[0];
        }
    }
    mw::setLogSink(nullptr);
}

// Linear raw samples on the sensor-data road: 16-bit RGB, three samples per pixel as stored.
TEST_F(HostEntries, LinearRawSensorDataAreRGB) {
    dngSpec_s s = smallDng();
    s.linearRaw = true;
    s.samples = testSamples(s.width, s.height, 16, 3);
    std::vector<uint8_t> file = makeDng(s).bytes();
    for (bool margins : {true, false}) {
        auto options = sensorOptions(margins);
        Opened o = open(file, options.get());
        ASSERT_TRUE(o.accepted) << margins;
        const imageProviderInfo_s& info = o.handle->providerInfo();
        const uint32_t x0 = margins ? 0 : 2, y0 = margins ? 0 : 2, w = s.width - x0, h = s.height - y0;
        EXPECT_EQ(info.width, w);
        EXPECT_EQ(info.height, h);
        EXPECT_EQ(info.bitsPerComponent, 16u);
        EXPECT_EQ(info.bitsPerPixel, 48u);
        EXPECT_EQ(info.pixelFormat, kSXPixelFormatRGB);
        EXPECT_EQ(info.colorSpace, nullptr);
        HostImage image;
        std::string error;
        ASSERT_TRUE(consumeWholeImage(*o.handle, 0, &image, &error)) << error;
        std::vector<uint16_t> expected;
        for (uint32_t y = y0; y < s.height; ++y)
            expected.insert(expected.end(), s.samples.begin() + long((size_t(y) * s.width + x0) * 3),
                            s.samples.begin() + long((size_t(y) + 1) * s.width * 3));
        EXPECT_EQ(samplesOf(image), expected) << margins;
    }
}

// The rendered description carries the raw image's output space at level 0 (method "6": Adobe RGB (1998))
// and at the other levels the space of the values the filter chain takes, not linear sRGB.
TEST_F(HostEntries, RenderedColourSpaceFollowsTheLevel) {
    std::vector<uint8_t> file = makeDng(smallDng()).bytes();
    bk::Ref<bk::String> six = bk::String::create("6"), one = bk::String::create("1");
    auto levelZero = bk::Dictionary::create({{kSXImageSourceShouldUseMethodVersion, six.get()}});
    auto levelOne = bk::Dictionary::create(
        {{kSXImageSourceShouldUseMethodVersion, six.get()}, {kSXImageSourceShouldExtendRaw, one.get()}});
    struct Case {
        bk::Dictionary* options;
        SXColorSpaceRef space;
        const char* what;
    } cases[] = {{levelZero.get(), adobeRGB1998ColorSpace(), "level 0"}, {levelOne.get(), nullptr, "level 1"}};
    for (const Case& c : cases) {
        Opened o = open(file, c.options);
        ASSERT_TRUE(o.accepted) << c.what;
        SXColorSpaceRef space = o.handle->providerInfo().colorSpace;
        if (c.space) {
            EXPECT_EQ(space, c.space) << c.what;
        } else {
            ASSERT_NE(space, nullptr) << c.what;
            EXPECT_NE(space, linearSRGBColorSpace()) << c.what;
            EXPECT_NE(space, adobeRGB1998ColorSpace()) << c.what;
        }
    }
}

// The sensor-data road without margins hands out the active area as a view of the decoded samples: no
// padded copy is made for it.
TEST_F(HostEntries, SensorRoadHandsOutAViewOfTheDecodedSamples) {
    std::vector<uint8_t> file = makeDng(smallDng()).bytes();
    auto options = sensorOptions(false);
    ReadSessionHolder session(createMemoryReadSession(file.data(), file.size()));
    HostPluginHandle handle(session.get(), options.get());
    CImagePlugin* plugin = CImagePlugin::create(handle.ref(), 0u, 0u, new CAdobeDNGParserFactory());
    ASSERT_TRUE(plugin->initRawImage());
    SXImageProviderRef provider = createImageProvider(kSXImageProviderComponentType16);
    CImageBlockSet* set = plugin->copySensorDataImageBlockSet(provider, makeGeomRect(0, 0, 14, 10), {14, 10});
    SXImageProviderRelease(provider);
    ASSERT_EQ(set->blocks().size(), 1u);
    auto* block = dynamic_cast<CSensorDataImageBlock*>(set->blocks()[0]);
    ASSERT_TRUE(block);
    CRawImage* raw = plugin->rawImage();
    EXPECT_EQ(raw->unpackState(), 1);  // decoded, not padded
    const auto decoded = raw->unpaddedSensorData();
    EXPECT_EQ(block->sensorData()->data(), decoded->data());
    EXPECT_EQ(block->sensorPixels(), decoded->row(2) + 2);  // the active area starts at (2, 2)
}

TEST_F(HostEntries, SetUpWritesTheImagePropertiesOfItsRoad) {
    std::vector<uint8_t> file = makeDng(smallDng()).bytes();
    bk::Ref<bk::String> level = bk::String::create("1");
    struct Case {
        const char* name;
        bool altMode;
        std::vector<const char*> rawKeys, absent;
    } cases[] = {
        // The sensor-data road: the reconstruction parameters replace the parameter dump.
        {"sensor data", true, {"version", "pattern", "leftmargin", "black3", "destWidth", "CNRAmount"}, {"wx", "airyDiskRatio"}},
        {"rendered", false, {"wx", "version", "mc22", "cropOrigin", "kalvoFactor", "airyDiskRatio"}, {"leftmargin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bk::Ref<bk::MutableDictionary> options = bk::MutableDictionary::create();
        options->setValue(kSXImageSourceShouldExtendRaw, level.get());
        if (c.altMode) options->setValue(kSXImageSourceAltMode, bk::Boolean::trueValue());
        Opened o = open(file, options.get());
        ASSERT_TRUE(o.accepted);
        const bk::Dictionary* raw = o.handle->properties()->getDictionary(kSXImagePropertyRawDictionary);
        ASSERT_NE(raw, nullptr);
        for (const char* k : c.rawKeys) EXPECT_NE(raw->get(k), nullptr) << k;
        for (const char* k : c.absent) EXPECT_EQ(raw->get(k), nullptr) << k;
    }
}

// Opening a supported image sends its usage message once per camera key.
TEST_F(HostEntries, OpeningReportsTheCameraOnce) {
    resetUsageLogKeys();
    std::vector<std::string> domains, signatures;
    sys::setUsageMessageSink([&](const std::string& domain, int, const sys::UsagePairs& pairs) {
        domains.push_back(domain);
        signatures.push_back(pairs.size() == 4 ? pairs[3].second : "");
    });
    std::vector<uint8_t> file = makeDng(smallDng()).bytes();
    auto options = sensorOptions(true);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(open(file, options.get()).accepted);
    drainUsageLogQueue();
    sys::setUsageMessageSink(nullptr);
    resetUsageLogKeys();
    ASSERT_EQ(domains, std::vector<std::string>{"org.telmora.Telmora.OpenSupported"});
    EXPECT_EQ(signatures[0].rfind("dng.", 0), 0u) << signatures[0];
}
