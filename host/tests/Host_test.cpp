#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <thread>
#include <vector>

#include <tiffio.h>

#include "host/HostPlugin.h"
#include "host/HostSession.h"
#include "host/ImageSource.h"
#include "host/ImageWriters.h"
#include "host/JpegDecoder.h"
#include "testing/rawkit/TiffWriter.h"

using namespace telmora::host;

namespace {

std::string tempFile(const std::string& name, const std::string& bytes) {
    std::string path = testing::TempDir() + "/host_" + std::to_string(getpid()) + "_" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// A gradient picture.
std::vector<uint8_t> encodeJPEG(uint32_t w, uint32_t h) {
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = rgb.data() + (size_t(y) * w + x) * 3;
            p[0] = static_cast<uint8_t>(x * 4);
            p[1] = static_cast<uint8_t>(y * 4);
            p[2] = 128;
        }
    return telmora::rawkit::encodeJpeg(rgb, w, h, 95);
}

}  // namespace

TEST(HostSession, FileAndMemorySessions) {
    const std::string bytes = "IIxx0123456789";
    std::string path = tempFile("a.raw", bytes);
    ReadSessionHolder file(createFileReadSession(path));
    ReadSessionHolder memory(createMemoryReadSession(bytes.data(), bytes.size()));
    for (SXImageReadSessionRef s : {file.get(), memory.get()}) {
        ASSERT_TRUE(s);
        EXPECT_TRUE(SXImageReadSessionIsFinal(s));
        EXPECT_EQ(SXImageReadSessionGetSize(s), bytes.size());
        char buf[8] = {};
        EXPECT_EQ(SXImageReadSessionGetBytesAtOffset(s, buf, 4, 4), 4u);
        EXPECT_EQ(std::string(buf, 4), "0123");
        EXPECT_EQ(SXImageReadSessionGetBytesAtOffset(s, buf, 12, 8), 2u);  // short at the end
        EXPECT_EQ(SXImageReadSessionGetBytesAtOffset(s, buf, 14, 8), 0u);
        EXPECT_EQ(SXImageReadSessionGetBytesAtOffset(s, buf, -1, 8), 0u);
    }
    ASSERT_TRUE(SXImageReadSessionGetFilePath(file.get()));
    EXPECT_EQ(SXImageReadSessionGetFilePath(file.get())->path(), std::filesystem::absolute(path).lexically_normal().string());
    EXPECT_EQ(SXImageReadSessionGetFilePath(memory.get()), nullptr);
    EXPECT_EQ(SXImageReadSessionGetBytePointer(file.get()), nullptr);
    const void* p = SXImageReadSessionGetBytePointer(memory.get());
    ASSERT_TRUE(p);
    EXPECT_EQ(std::memcmp(p, bytes.data(), bytes.size()), 0);
    SXImageReadSessionReleaseBytePointer(memory.get(), p);
    FILE* f = SXImageReadSessionCreateFILE(file.get());
    ASSERT_TRUE(f);
    std::fclose(f);
    EXPECT_EQ(SXImageReadSessionCreateFILE(memory.get()), nullptr);
    EXPECT_FALSE(createFileReadSession(path + ".missing"));
    EXPECT_FALSE(createFileReadSession(testing::TempDir()));  // a directory
    std::remove(path.c_str());
}

// A file read on past its end: zero bytes after it; reads that want them are told, except in the last MiB
// of the zeros, where readers that look from the end land.
TEST(HostSession, ZeroExtendedFile) {
    const std::string bytes = "IIxx0123456789";
    std::string path = tempFile("cut.raw", bytes);
    const uint64_t extra = 4u << 20;
    struct Case {
        int64_t offset;
        size_t count;
        std::string read;
        bool pastEnd;
    } cases[] = {
        {4, 4, "0123", false},
        {12, 4, std::string("89") + std::string(2, '\0'), true},
        {20, 3, std::string(3, '\0'), true},
        {int64_t(bytes.size() + extra) - 16, 8, std::string(8, '\0'), false},
        {int64_t(bytes.size() + extra) - 2, 8, std::string(2, '\0'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        ReadSessionHolder s(createZeroExtendedFileReadSession(path, extra));
        ASSERT_TRUE(s);
        EXPECT_EQ(SXImageReadSessionGetSize(s.get()), bytes.size() + extra);
        EXPECT_EQ(SXImageReadSessionCreateFILE(s.get()), nullptr);  // every read comes through the session
        std::string buf(c.count, 'y');
        EXPECT_EQ(SXImageReadSessionGetBytesAtOffset(s.get(), buf.data(), c.offset, c.count), c.read.size());
        EXPECT_EQ(buf.substr(0, c.read.size()), c.read);
        EXPECT_EQ(readSessionReadPastFileEnd(s.get()), c.pastEnd);
    }
    ReadSessionHolder whole(createFileReadSession(path));
    char buf[8];
    EXPECT_EQ(SXImageReadSessionGetBytesAtOffset(whole.get(), buf, 12, 8), 2u);
    EXPECT_FALSE(readSessionReadPastFileEnd(whole.get()));
    std::remove(path.c_str());
}

TEST(HostSession, PartlyAvailableFile) {
    const std::string bytes(100, 'x');
    std::string path = tempFile("partial.raw", bytes);
    ReadSessionHolder s(createFileReadSession(path));
    setReadSessionAvailable(s.get(), 40);
    setReadSessionFinal(s.get(), false);
    EXPECT_FALSE(SXImageReadSessionIsFinal(s.get()));
    EXPECT_EQ(SXImageReadSessionGetSize(s.get()), 40u);
    char buf[100];
    EXPECT_EQ(SXImageReadSessionGetBytesAtOffset(s.get(), buf, 30, 50), 10u);
    EXPECT_EQ(SXImageReadSessionCreateFILE(s.get()), nullptr);  // would read past what arrived
    setReadSessionAvailable(s.get(), 1000);
    setReadSessionFinal(s.get(), true);
    EXPECT_EQ(SXImageReadSessionGetSize(s.get()), 100u);
    EXPECT_EQ(readSessionFullSize(s.get()), 100u);
    std::remove(path.c_str());
}

namespace {

// A plug-in stand-in: serves 16-bit gray blocks of value x + 1000 y in bands of 3 rows.
struct FakeImage {
    uint32_t width = 10, height = 7;
    std::vector<uint16_t> samples;
    int cookieReleased = 0;
    std::atomic<int> outstanding{0};  // blocks handed out and not yet given back
    bool failNext = false;
    FakeImage() {
        samples.resize(width * height);
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) samples[y * width + x] = static_cast<uint16_t>(x + 1000 * y);
    }
};

SXImageBlockSetRef fakeCopy(void* cookie, SXImageProviderRef provider, SXRect rect, dravik::Size size, BKDictionaryRef options) {
    auto* img = static_cast<FakeImage*>(cookie);
    if (options && options->containsKey(kSXImageBlockColorSpaceRequest)) return nullptr;
    if (img->failNext) {
        img->failNext = false;
        return nullptr;
    }
    EXPECT_EQ(SXImageProviderGetComponentType(provider), 2u);
    std::vector<SXImageBlockRef> blocks;
    static const SXImageBlockCallbacks cb = {0, [](void* info) { --static_cast<FakeImage*>(info)->outstanding; }};
    for (double y = rect.origin.y; y < rect.origin.y + rect.size.height; y += 3) {
        double rows = std::min(3.0, rect.origin.y + rect.size.height - y);
        const uint16_t* p = img->samples.data() + size_t(y) * img->width + size_t(rect.origin.x);
        ++img->outstanding;
        blocks.push_back(SXImageBlockCreate(p, img->width * 2, img, &cb, SXRect::make(rect.origin.x, y, rect.size.width, rows)));
    }
    return SXImageBlockSetCreate(provider, rect, size, blocks.size(), blocks.data(), nullptr, nullptr);
}

const SXImageBlockSetProcs kFakeProcs = {1, fakeCopy, [](void* cookie) { ++static_cast<FakeImage*>(cookie)->cookieReleased; }};

// What a plug-in's set-up entry does with the handle.
SXBool fakeInit(SXImagePluginRef plugin, FakeImage* img) {
    if (!SXImagePluginGetSession(plugin) || !SXImagePluginGetProperties(plugin)) return 0;
    SXImagePluginGetProperties(plugin)->setValue("PixelWidth", bk::Number::create(int32_t(img->width)));
    imageProviderInfo_s info{};
    info.width = img->width;
    info.height = img->height;
    info.bitsPerComponent = 16;
    info.bitsPerPixel = 16;
    info.bytesPerRow = img->width * 2;
    info.pixelFormat = kSXPixelFormatGray16;
    info.flag61 = 1;
    SXImagePluginSetImageBlockProc(plugin, img, &kFakeProcs, info);
    return 1;
}

}  // namespace

TEST(HostPlugin, ConsumesBlockSets) {
    FakeImage img;
    ReadSessionHolder s(createMemoryReadSession("x", 1));
    {
        HostPluginHandle handle(s.get(), nullptr);
        ASSERT_TRUE(fakeInit(handle.ref(), &img));
        EXPECT_EQ(handle.properties()->getNumber("PixelWidth")->int32Value(), 10);
        ASSERT_TRUE(handle.hasBlockProc());
        HostImage whole, banded, part;
        std::string error;
        ASSERT_TRUE(consumeWholeImage(handle, 0, &whole, &error)) << error;
        ASSERT_TRUE(consumeWholeImage(handle, 2, &banded, &error)) << error;
        EXPECT_EQ(whole.pixels, banded.pixels);
        ASSERT_EQ(whole.pixels.size(), 10u * 7u * 2u);
        EXPECT_EQ(std::memcmp(whole.pixels.data(), img.samples.data(), whole.pixels.size()), 0);
        ASSERT_TRUE(consumeBlockSet(handle, SXRect::make(2, 3, 4, 4), dravik::Size{10, 7}, &part, &error)) << error;
        uint16_t v;
        std::memcpy(&v, part.pixels.data() + (1 * 4 + 1) * 2, 2);
        EXPECT_EQ(v, 3 + 1000 * 4);
        // Refused and failed requests are errors, and the next request is served again.
        bk::Ref<bk::Dictionary> opts = bk::Dictionary::create({{kSXImageBlockColorSpaceRequest, bk::Null::null()}});
        EXPECT_FALSE(consumeBlockSet(handle, SXRect::make(0, 0, 10, 7), dravik::Size{10, 7}, &part, &error, opts.get()));
        img.failNext = true;
        EXPECT_FALSE(consumeWholeImage(handle, 0, &part, &error));
        EXPECT_TRUE(consumeWholeImage(handle, 0, &part, &error));
        EXPECT_FALSE(consumeBlockSet(handle, SXRect::make(0.5, 0, 3, 3), dravik::Size{10, 7}, &part, &error));
        EXPECT_EQ(img.outstanding, 0);
        EXPECT_EQ(img.cookieReleased, 0);
    }
    EXPECT_EQ(img.cookieReleased, 1);  // the handle gives the cookie back once
}

TEST(HostPlugin, ConcurrentRequestsOnOneHandle) {
    FakeImage img;
    ReadSessionHolder s(createMemoryReadSession("x", 1));
    HostPluginHandle handle(s.get(), nullptr);
    ASSERT_TRUE(fakeInit(handle.ref(), &img));
    std::vector<HostImage> out(16);
    std::vector<char> ok(16, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] { ok[t] = consumeWholeImage(handle, static_cast<uint32_t>(1 + t % 3), &out[t], nullptr); });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 16; ++t) {
        ASSERT_TRUE(ok[t]);
        EXPECT_EQ(out[t].pixels, out[0].pixels);
    }
    EXPECT_EQ(img.outstanding.load(), 0);
}

TEST(HostPlugin, BlocksThatDoNotCoverTheRequestAreRefused) {
    struct Gap {
        static SXImageBlockSetRef copy(void*, SXImageProviderRef provider, SXRect rect, dravik::Size size, BKDictionaryRef) {
            static uint16_t pixels[64];
            SXImageBlockRef b = SXImageBlockCreate(pixels, 16, nullptr, nullptr, SXRect::make(0, 0, 2, 2));
            return SXImageBlockSetCreate(provider, rect, size, 1, &b, nullptr, nullptr);
        }
    };
    static const SXImageBlockSetProcs procs = {1, Gap::copy, nullptr};
    ReadSessionHolder s(createMemoryReadSession("x", 1));
    HostPluginHandle handle(s.get(), nullptr);
    imageProviderInfo_s info{};
    info.width = 4;
    info.height = 4;
    info.bitsPerComponent = 16;
    info.bitsPerPixel = 16;
    SXImagePluginSetImageBlockProc(handle.ref(), nullptr, &procs, info);
    HostImage out;
    std::string error;
    EXPECT_FALSE(consumeWholeImage(handle, 0, &out, &error));
    EXPECT_EQ(error, "the blocks do not cover the requested rectangle");
}

// One block over the whole image is seen where the plug-in keeps it; any other answer is not.
TEST(HostPlugin, WholeImageInOneBlockIsSeenInPlace) {
    for (uint32_t height : {3u, 7u}) {  // one band of 3 rows, or three bands
        FakeImage img;
        img.height = height;
        img.samples.resize(size_t(img.width) * height);
        ReadSessionHolder s(createMemoryReadSession("x", 1));
        HostPluginHandle handle(s.get(), nullptr);
        ASSERT_TRUE(fakeInit(handle.ref(), &img));
        {
            HostWholeImageBlock block;
            std::string error;
            const bool inPlace = block.request(handle, &error);
            EXPECT_TRUE(block.answered());
            EXPECT_EQ(inPlace, height == 3) << error;
            if (inPlace) {
                EXPECT_EQ(block.view().pixels, reinterpret_cast<const uint8_t*>(img.samples.data()));
                EXPECT_EQ(block.view().rowBytes, 20u);
                EXPECT_EQ(block.view().height, 3u);
                EXPECT_EQ(img.outstanding, 1);  // held while the object lives
            }
        }
        EXPECT_EQ(img.outstanding, 0);
    }
}

TEST(HostPlugin, JPEGThumbnailLocation) {
    ReadSessionHolder s(createMemoryReadSession(std::string(1000, 'j').data(), 1000));
    HostPluginHandle handle(s.get(), nullptr);
    EXPECT_FALSE(SXImagePluginInitThumbJPEGAtOffset(handle.ref(), 900, 200, 160));  // past the end
    EXPECT_FALSE(handle.hasJPEGThumbnail());
    EXPECT_TRUE(SXImagePluginInitThumbJPEGAtOffset(handle.ref(), 100, 900, 160));
    EXPECT_EQ(handle.jpegOffset(), 100u);
    EXPECT_EQ(handle.jpegLength(), 900u);
    EXPECT_EQ(handle.jpegMaxPixelSize(), 160u);
}

TEST(JpegDecoder, DecodesScalesAndRefusesBrokenData) {
    std::vector<uint8_t> jpeg = encodeJPEG(64, 48);
    HostImage img;
    std::string error;
    ASSERT_TRUE(decodeJPEG(jpeg.data(), jpeg.size(), 0, &img, &error)) << error;
    EXPECT_EQ(img.width, 64u);
    EXPECT_EQ(img.height, 48u);
    EXPECT_EQ(img.components, 3u);
    EXPECT_NEAR(img.pixels[(10 * 64 + 20) * 3], 80, 6);
    EXPECT_NEAR(img.pixels[(10 * 64 + 20) * 3 + 1], 40, 6);
    ASSERT_TRUE(decodeJPEG(jpeg.data(), jpeg.size(), 16, &img, &error));
    EXPECT_EQ(img.width, 16u);  // 1/4: longer side 16 is still >= 16
    ASSERT_TRUE(decodeJPEG(jpeg.data(), jpeg.size(), 17, &img, &error));
    EXPECT_EQ(img.width, 32u);
    const std::string garbage = "not a jpeg at all";
    EXPECT_FALSE(decodeJPEG(reinterpret_cast<const uint8_t*>(garbage.data()), garbage.size(), 0, &img, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(decodeJPEG(jpeg.data(), jpeg.size() / 2, 0, &img, &error));  // truncated
    EXPECT_FALSE(decodeJPEG(nullptr, 0, 0, &img, &error));
}

TEST(HostServices, XMPPropertiesAndIPTCBytes) {
    const SXHostServices* services = hostServices(nullptr);
    bk::Ref<bk::MutableDictionary> props = bk::MutableDictionary::create();
    const std::string xmp =
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
        "<rdf:Description xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"3\">"
        "<xmp:Label>Red</xmp:Label></rdf:Description></rdf:RDF></x:xmpmeta>";
    services->readRawXMPProps(props.get(), xmp.data(), xmp.size());
    bk::Dictionary* d = props->getDictionary("{XMP}");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->getString("xmp:Rating")->utf8(), "3");
    EXPECT_EQ(d->getString("xmp:Label")->utf8(), "Red");
    services->readRawXMPProps(props.get(), "<broken", 7);  // nothing added, nothing lost
    EXPECT_EQ(props->getDictionary("{XMP}")->count(), 2u);
    services->readRawIPTCProps(props.get(), "\x1c\x02", 2);
    EXPECT_EQ(props->getData("IPTCData")->length(), 2u);
}

TEST(ImageWriters, TIFFAndPNGFiles) {
    HostImage gray;
    gray.width = 3;
    gray.height = 2;
    gray.bitsPerComponent = 16;
    gray.components = 1;
    gray.pixels.resize(12);
    for (size_t i = 0; i < 6; ++i) {
        uint16_t v = static_cast<uint16_t>(1000 * i + 7);
        std::memcpy(gray.pixels.data() + 2 * i, &v, 2);
    }
    std::string error;
    const std::string base = testing::TempDir() + "/host_out_" + std::to_string(getpid());
    ASSERT_TRUE(writeTIFF(base + ".tiff", gray, &error)) << error;
    ASSERT_TRUE(writePNG(base + ".png", gray, &error)) << error;
    EXPECT_FALSE(writeJPEG(base + ".jpg", gray, 90, &error));  // 16-bit has no JPEG form here
    HostImage eight = to8Bit(gray);
    EXPECT_EQ(eight.bitsPerComponent, 8u);
    EXPECT_EQ(eight.pixels[5], (5007u * 255 + 32767) / 65535);
    EXPECT_TRUE(writeImage(base + ".jpg", gray, &error)) << error;
    std::remove((base + ".jpg").c_str());
    EXPECT_FALSE(writeImage(base + ".bmp", gray, &error));
    HostImage empty;
    EXPECT_FALSE(writeTIFF(base + "-empty.tiff", empty, &error));
    TIFF* t = TIFFOpen((base + ".tiff").c_str(), "r");
    ASSERT_TRUE(t);
    uint16_t row[3];
    ASSERT_GE(TIFFReadScanline(t, row, 1, 0), 0);
    TIFFClose(t);
    EXPECT_EQ(row[0], 3007);
    EXPECT_EQ(row[2], 5007);
    std::ifstream tiff(base + ".tiff", std::ios::binary);
    std::string head(4, '\0');
    tiff.read(head.data(), 4);
    EXPECT_EQ(head, std::string("II*\0", 4));
    std::ifstream png(base + ".png", std::ios::binary);
    png.read(head.data(), 4);
    EXPECT_EQ(head, "\x89PNG");
    std::remove((base + ".tiff").c_str());
    std::remove((base + ".png").c_str());
}

// A TIFF written from pixels in place: rows longer than the image (left out) and several strips.
TEST(ImageWriters, TIFFFromAViewOfLongerRows) {
    const uint32_t width = 400, height = 900, rowSamples = width * 3 + 5;  // 16-bit RGB, 2400-byte rows
    std::vector<uint16_t> samples(size_t(rowSamples) * height);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint16_t(i * 7);
    for (size_t rowBytes : {size_t(rowSamples) * 2, size_t(width) * 6}) {
        HostImageView view{width, height, 16, 3, reinterpret_cast<const uint8_t*>(samples.data()), rowBytes};
        const std::string path = testing::TempDir() + "/host_view_" + std::to_string(getpid()) + ".tiff";
        std::string error;
        ASSERT_TRUE(writeTIFF(path, view, &error)) << error;
        TIFF* t = TIFFOpen(path.c_str(), "r");
        ASSERT_TRUE(t);
        EXPECT_GT(TIFFNumberOfStrips(t), 1u);
        std::vector<uint16_t> row(size_t(width) * 3);
        bool same = true;
        for (uint32_t y = 0; y < height && same; ++y) {
            ASSERT_GE(TIFFReadScanline(t, row.data(), y, 0), 0);
            same = std::equal(row.begin(), row.end(), samples.begin() + long(y * (rowBytes / 2)));
        }
        TIFFClose(t);
        EXPECT_TRUE(same) << rowBytes;
        std::remove(path.c_str());
    }
}
