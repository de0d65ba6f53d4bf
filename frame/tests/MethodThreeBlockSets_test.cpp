// Method 3 as a host asks for it: the block sets of writer-made DNGs in every Bayer phase equal one direct
// engine call over the whole output on the raw image's record, also with eight threads asking at once;
// a record the engine refuses fails the request and hands out no block set.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "recon/v3/BayerReconstructionV3.h"
#include "rawimage/CRawImage.h"
#include "frame/tests/FrameTestUtil.h"
#include "tiles/CImageBlock.h"
#include "tiles/CInterpolator.h"

using namespace frametest;

namespace {

const std::vector<uint8_t> kPhases[4] = {{1, 2, 0, 1}, {1, 0, 2, 1}, {2, 1, 1, 0}, {0, 1, 1, 2}};

dngSpec_s sceneDng(uint32_t phase, uint32_t width, uint32_t height) {
    dngSpec_s s;
    s.width = width;
    s.height = height;
    s.bits = 16;
    s.whiteLevel = {16383};
    s.blackLevel = {256};
    s.cfaPattern = kPhases[phase];
    s.samples.resize(size_t(width) * height);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const double smooth = 0.5 + 0.3 * std::sin(x * 0.03) * std::cos(y * 0.02);
            const double texture = 0.05 * double((x * 7919u + y * 104729u) % 97u) / 97.0;
            const double edge = (2 * x + y) % 53 < 6 ? 0.25 : 0.0;
            s.samples[size_t(y) * width + x] = uint16_t(256 + (smooth + texture + edge) * 12000.0);
        }
    return s;
}

class MethodThreeBlockSets : public FrameTest {
protected:
    void offer(const bk::Dictionary* properties = nullptr) {
        offered = cameraRecord({"3"}, "CRawImageAdobeDNG", properties);
    }
    static bk::Ref<bk::Dictionary> levelOne() {
        return bk::Dictionary::create({{kSXImageSourceShouldExtendRaw, bk::String::create("1").get()}});
    }

    // One engine call over the whole output of the file's raw image at level 1, as 16-bit RGB rows.
    std::vector<uint8_t> directRender(const std::vector<uint8_t>& bytes, uint32_t* width, uint32_t* height) {
        CStreamRef stream = CStream::createForMemory(bytes.data(), safeuint32(uint64_t(bytes.size())));
        CAdobeDNGImageParser* parser = createDNGParser(stream, false, nullptr, nullptr);
        parser->parse();
        CMethodRef three = std::make_shared<CMethod>("3", CMethodRef());
        CRawImage* raw = createRawImageForParser(parser, three);
        if (!raw) return {};
        raw->setRequestedMethod(three);
        raw->setKalvoLevel(1);
        const geomSize_t size = raw->targetSize();
        CImageBlock* block = CImageBlock::create(makeGeomRect(0, 0, size.width, size.height), 16);
        imageBlockDescriptor_s d{};
        raw->interpolator()->fillBlockDescriptor(&d, block, true);
        if (bayerReconstructionV3(&d, raw->reconstructionRecordV3(1, true).get()) != 1) return {};
        *width = uint32_t(size.width);
        *height = uint32_t(size.height);
        std::vector<uint8_t> out;
        for (int64_t y = 0; y < d.height; ++y)
            out.insert(out.end(), d.pixels + y * d.rowBytes, d.pixels + y * d.rowBytes + 6 * d.width);
        return out;
    }
};

TEST_F(MethodThreeBlockSets, BlockSetsEqualOneDirectEngineCallInEveryPhaseAlsoWithEightThreads) {
    offer();
    for (uint32_t phase = 0; phase < 4; ++phase) {
        SCOPED_TRACE(phase);
        const std::vector<uint8_t> file = makeDng(sceneDng(phase, 1200, 700)).bytes();
        uint32_t w = 0, h = 0;
        const std::vector<uint8_t> expected = directRender(file, &w, &h);
        ASSERT_FALSE(expected.empty());
        auto options = levelOne();

        Opened whole = open(file, options.get());
        ASSERT_TRUE(whole.accepted);
        ASSERT_EQ(whole.handle->providerInfo().width, w);
        HostImage one;
        std::string error;
        const dravik::Size wholeSize{double(w), double(h)};
        ASSERT_TRUE(consumeBlockSet(*whole.handle, SXRect::make(0, 0, w, h), wholeSize, &one, &error)) << error;
        ASSERT_EQ(one.pixels.size(), expected.size());
        EXPECT_EQ(std::memcmp(one.pixels.data(), expected.data(), expected.size()), 0);

        // Eight threads, each asking for its own band of rows of one opened file.
        Opened shared = open(file, options.get());
        ASSERT_TRUE(shared.accepted);
        constexpr uint32_t kThreads = 8;
        std::vector<HostImage> bands(kThreads);
        std::vector<char> ok(kThreads, 0);  // one byte per thread: vector<bool> packs them into shared words
        std::vector<std::thread> threads;
        const uint32_t rows = (h + kThreads - 1) / kThreads;
        for (uint32_t t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                std::string e;
                const uint32_t top = t * rows, n = std::min(rows, h - top);
                ok[t] = consumeBlockSet(*shared.handle, SXRect::make(0, top, w, n), dravik::Size{double(w), double(h)},
                                        &bands[t], &e);
            });
        for (std::thread& t : threads) t.join();
        for (uint32_t t = 0; t < kThreads; ++t) {
            ASSERT_TRUE(ok[t]) << t;
            const size_t offset = size_t(t) * rows * w * 6;
            EXPECT_EQ(std::memcmp(bands[t].pixels.data(), expected.data() + offset, bands[t].pixels.size()), 0) << t;
        }
    }
}

// The tile cache cuts its tiles once, by the engine's grid under the processor count of the moment; a
// later request under another count (another grid) still renders, with the bytes of one whole render.
TEST_F(MethodThreeBlockSets, TilesCutUnderAnotherProcessorCountStillRender) {
    offer();
    const std::vector<uint8_t> file = makeDng(sceneDng(3, 1200, 700)).bytes();
    auto options = levelOne();
    CScopedProcessorCount processors(8);
    Opened whole = open(file, options.get());
    ASSERT_TRUE(whole.accepted);
    const uint32_t w = uint32_t(whole.handle->providerInfo().width), h = uint32_t(whole.handle->providerInfo().height);
    const dravik::Size size{double(w), double(h)};
    HostImage expected;
    std::string error;
    ASSERT_TRUE(consumeBlockSet(*whole.handle, SXRect::make(0, 0, w, h), size, &expected, &error)) << error;

    Opened o = open(file, options.get());
    ASSERT_TRUE(o.accepted);
    HostImage top, bottom;
    ASSERT_TRUE(consumeBlockSet(*o.handle, SXRect::make(0, 0, w, h / 2), size, &top, &error)) << error;
    processors.set(1);
    ASSERT_TRUE(consumeBlockSet(*o.handle, SXRect::make(0, h / 2, w, h - h / 2), size, &bottom, &error)) << error;
    std::vector<uint8_t> both = top.pixels;
    both.insert(both.end(), bottom.pixels.begin(), bottom.pixels.end());
    EXPECT_TRUE(both == expected.pixels);
}

// The engine refuses chroma blur with a high-frequency noise factor other than 5: the request fails and
// no block set is handed out, whichever rendering road the interpolator takes.
TEST_F(MethodThreeBlockSets, ARecordTheEngineRefusesFailsTheRequest) {
    bk::Ref<bk::Number> factor = bk::Number::create(4.9);
    bk::Ref<bk::Dictionary> props = bk::Dictionary::create({{"highFrequencyNoiseFactor", factor.get()}});
    offer(props.get());
    const std::vector<uint8_t> file = makeDng(sceneDng(3, 300, 200)).bytes();
    for (bool blockTiles : {true, false}) {
        SCOPED_TRACE(blockTiles);
        if (!blockTiles) setenv("TELMORA_NO_BLOCKTILES", "1", 1);
        resetTileSettingsForTesting();
        auto options = levelOne();
        Opened o = open(file, options.get());
        ASSERT_TRUE(o.accepted);
        const uint32_t w = uint32_t(o.handle->providerInfo().width), h = uint32_t(o.handle->providerInfo().height);
        EXPECT_EQ(o.handle->copyBlockSet(SXRect::make(0, 0, w, h), dravik::Size{double(w), double(h)}), nullptr);
        HostImage image;
        std::string error;
        EXPECT_FALSE(consumeWholeImage(*o.handle, 0, &image, &error));
        EXPECT_FALSE(error.empty());
        unsetenv("TELMORA_NO_BLOCKTILES");
        resetTileSettingsForTesting();
    }
}

}  // namespace
