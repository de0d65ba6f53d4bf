#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/vm/VirtualMemory.h"
#include "rawimage/CRawProperties.h"
#include "rawimage/tests/RawImageFixture.h"

using namespace rawimage_test;
using namespace telmora::rawkit;

namespace {

// A DNG raw image whose camera calibration adds 1 to every decoded sample, counting its decodes.
class CCalibratingDNG final : public CRawImageAdobeDNG {
public:
    static CCalibratingDNG* make(CImageParser* parser) {
        auto* raw = new CCalibratingDNG(parser);
        raw->autorelease();
        return raw;
    }
    void unpack() override {
        const bool fresh = mUnpackState == 0;
        CRawImageAdobeDNG::unpack();
        if (!fresh || mUnpackState != 1) return;
        ++decodes;
        auto data = mUnpacker->unpaddedSensorData();
        for (uint32_t y = 0; y < data->height(); ++y)
            for (uint32_t x = 0; x < data->width(); ++x) data->row(y)[x] += 1;
    }
    void createDNGUnpacker() override {
        if (withoutUnpacker) mUnpacker.reset();
        else CRawImageAdobeDNG::createDNGUnpacker();
    }
    double xScale() override { return xs; }

    std::atomic<int> decodes{0};
    bool withoutUnpacker = false;
    double xs = 1.0;

private:
    explicit CCalibratingDNG(CImageParser* parser) : CRawImageAdobeDNG(parser) {}
};

class RawImageSensorDataTest : public RawImageFixture {
protected:
    // A sensor with a 2-sample masked border (20 x 14: active area 16 x 10 at (2, 2)), with the opcode
    // list opcodeList2 when it is set.
    CCalibratingDNG* openCalibrating(const char* method = "6", uint32_t width = 20, uint32_t height = 14) {
        dngSpec_s s = camera({method});
        s.opcodeList2 = opcodeList2;
        s.width = width;
        s.height = height;
        s.activeArea = {2, 2, height - 2, width - 2};
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) s.samples.push_back(stored(x, y));
        EXPECT_NE(open(s, method), nullptr);  // gives the parser its record
        CCalibratingDNG* raw = CCalibratingDNG::make(lastParser);
        raw->setRequestedMethod(methodOf(method));
        return raw;
    }
    static uint16_t stored(uint32_t x, uint32_t y) { return uint16_t(100 + (y * 20 + x) % 3000); }

    // OpcodeList2 doubling every sample of the active area (black 0, white 65535).
    static std::vector<uint8_t> doubling(uint32_t width, uint32_t height) {
        const opcodeArea_t all{0, 0, height - 4, width - 4, 0, 1, 1, 1};
        return opcodeList({{kOpcodeScalePerRow, 0x01030000, 0, perLineParameters(all, std::vector<float>(height - 4, 2.0f))}});
    }

    std::vector<uint8_t> opcodeList2;
};

TEST_F(RawImageSensorDataTest, PaddedDataDecodeOnceAndThenRefuseTheUnpaddedView) {
    CCalibratingDNG* raw = openCalibrating();
    EXPECT_EQ(raw->unpackState(), 0);
    auto padded = raw->paddedSensorData();
    EXPECT_EQ(raw->unpackState(), 2);
    ASSERT_EQ(padded->width(), 16u);
    ASSERT_EQ(padded->height(), 10u);
    EXPECT_EQ(padded->row(0)[0], stored(2, 2) + 1);
    EXPECT_EQ(padded->row(9)[15], stored(17, 11) + 1);
    EXPECT_EQ(raw->paddedSensorData(), padded);
    EXPECT_EQ(raw->decodes.load(), 1);
    EXPECT_TRUE(throwsTelmora([&] { raw->unpaddedSensorData(); }));
}

TEST_F(RawImageSensorDataTest, UnpaddedDataAreTheWholeStoredImage) {
    CCalibratingDNG* raw = openCalibrating();
    auto data = raw->unpaddedSensorData();
    EXPECT_EQ(raw->unpackState(), 1);
    ASSERT_EQ(data->width(), 20u);
    ASSERT_EQ(data->height(), 14u);
    EXPECT_EQ(data->row(0)[0], stored(0, 0) + 1);
    EXPECT_EQ(data->row(13)[19], stored(19, 13) + 1);
    // Version 7 and later read the active area of the unpadded data.
    auto processing = raw->sensorDataForProcessing();
    EXPECT_EQ(processing->width(), 16u);
    EXPECT_EQ(processing->row(0)[0], stored(2, 2) + 1);
    EXPECT_EQ(raw->decodes.load(), 1);
}

TEST_F(RawImageSensorDataTest, OlderMethodsProcessThePaddedData) {
    CCalibratingDNG* raw = openCalibrating("2");
    auto processing = raw->sensorDataForProcessing();
    EXPECT_EQ(raw->unpackState(), 2);
    EXPECT_EQ(processing->width(), 16u);
    EXPECT_EQ(processing->row(0)[0], stored(2, 2) + 1);
}

TEST_F(RawImageSensorDataTest, ConcurrentFirstRequestsDecodeOnce) {
    // Without and with the opcode stage (which doubles the samples).
    for (uint16_t factor : {1, 2}) {
        opcodeList2 = factor == 2 ? doubling(20, 14) : std::vector<uint8_t>();
        CCalibratingDNG* raw = openCalibrating();
        std::vector<std::thread> threads;
        std::vector<std::shared_ptr<CSensorData>> results(8);
        for (size_t i = 0; i < results.size(); ++i)
            threads.emplace_back([&, i] { results[i] = raw->paddedSensorData(); });
        for (auto& t : threads) t.join();
        EXPECT_EQ(raw->decodes.load(), 1);
        for (const auto& r : results) EXPECT_EQ(r, results[0]);
        EXPECT_EQ(results[0]->row(0)[0], factor * (stored(2, 2) + 1));  // calibrated once, not eight times
    }
}

TEST_F(RawImageSensorDataTest, DiscardedStorageDecodesAgainOnTheNextAccess) {
    CCalibratingDNG* raw = openCalibrating("6", 1024, 600);  // large enough for purgeable memory
    raw->paddedSensorData();
    // An access that finds the storage intact keeps the data.
    raw->endSensorDataAccess();
    EXPECT_TRUE(raw->beginSensorDataAccess());
    EXPECT_EQ(raw->unpackState(), 2);

    raw->endSensorDataAccess();
    EXPECT_GE(vm::simulateDiscardAll(), 1u);
    EXPECT_TRUE(raw->beginSensorDataAccess());
    EXPECT_EQ(raw->unpackState(), 0);
    auto again = raw->paddedSensorData();
    EXPECT_EQ(raw->decodes.load(), 2);
    EXPECT_EQ(again->row(0)[0], stored(2, 2) + 1);
    EXPECT_EQ(again->row(595)[1019], stored(1021, 597) + 1);
}

TEST_F(RawImageSensorDataTest, DroppedDataDecodeAgain) {
    CCalibratingDNG* raw = openCalibrating();
    raw->paddedSensorData();
    raw->dropSensorData();
    EXPECT_EQ(raw->unpackState(), 0);
    EXPECT_EQ(raw->unpaddedSensorData()->row(0)[0], stored(0, 0) + 1);
    EXPECT_EQ(raw->decodes.load(), 2);
}

// The opcode stage works on the calibrated decoded samples and leaves them as decoded: the decoder it
// used for itself lets its samples go, and the decoded samples come back on their own request.
TEST_F(RawImageSensorDataTest, OpcodeStageProcessesACopyOfTheCalibratedSamples) {
    opcodeList2 = doubling(20, 14);
    CCalibratingDNG* raw = openCalibrating();
    auto padded = raw->paddedSensorData();
    EXPECT_NE(raw->processingUnpacker(), raw->unpacker());
    EXPECT_EQ(padded->row(0)[0], 2 * (stored(2, 2) + 1));
    EXPECT_EQ(padded->row(9)[15], 2 * (stored(17, 11) + 1));
    EXPECT_EQ(raw->paddedSensorData(), padded);
    EXPECT_EQ(raw->decodes.load(), 1);
    EXPECT_EQ(raw->unpackState(), 0);
    EXPECT_EQ(raw->unpaddedSensorData()->row(2)[2], stored(2, 2) + 1);
    EXPECT_EQ(raw->decodes.load(), 2);
    // As with decoded samples, the processing view of the whole image is gone once padded.
    EXPECT_TRUE(throwsTelmora([&] { raw->sensorDataForProcessing(); }));
}

TEST_F(RawImageSensorDataTest, OpcodeStageProcessingViewBeforePadding) {
    opcodeList2 = doubling(20, 14);
    CCalibratingDNG* raw = openCalibrating();
    auto view = raw->sensorDataForProcessing();
    EXPECT_EQ(view->width(), 16u);
    EXPECT_EQ(view->row(0)[0], 2 * (stored(2, 2) + 1));
    EXPECT_EQ(raw->paddedSensorData()->row(9)[15], 2 * (stored(17, 11) + 1));
    EXPECT_EQ(raw->decodes.load(), 1);
}

TEST_F(RawImageSensorDataTest, DiscardedOpcodeStageStorageIsProcessedAgain) {
    opcodeList2 = doubling(1024, 600);
    CCalibratingDNG* raw = openCalibrating("6", 1024, 600);
    raw->paddedSensorData();
    raw->endSensorDataAccess();
    EXPECT_GE(vm::simulateDiscardAll(), 1u);
    EXPECT_TRUE(raw->beginSensorDataAccess());
    auto again = raw->paddedSensorData();
    EXPECT_EQ(raw->decodes.load(), 2);
    EXPECT_EQ(again->row(0)[0], 2 * (stored(2, 2) + 1));
    EXPECT_EQ(again->row(595)[1019], 2 * (stored(1021, 597) + 1));
}

// A list whose opcodes the chain takes over leaves the stage nothing: the decoder's padded data are used.
TEST_F(RawImageSensorDataTest, WithoutOpcodeWorkTheDecoderServesProcessing) {
    const opcodeArea_t all{0, 0, 10, 16, 0, 1, 1, 1};
    opcodeList2 = opcodeList({{kOpcodeGainMap, 0x01030000, 0, gainMapParameters(all, 1, 1, 1, 1, 0, 0, {{3.0f}})}});
    CCalibratingDNG* raw = openCalibrating();
    EXPECT_EQ(raw->processingUnpacker(), raw->unpacker());
    EXPECT_EQ(raw->paddedSensorData()->row(0)[0], stored(2, 2) + 1);
    EXPECT_EQ(raw->unpackState(), 2);
}

TEST_F(RawImageSensorDataTest, CroppedDataFollowTheHorizontalScale) {
    CCalibratingDNG* raw = openCalibrating();
    const geomRect_t crop = raw->effectiveCropRect();
    raw->xs = 1.000001;
    EXPECT_EQ(raw->croppedSensorData()->width(), uint32_t(crop.size.width));
    raw->xs = 0.5;
    auto half = raw->croppedSensorData();
    EXPECT_EQ(half->width(), uint32_t(crop.size.width / 2));
    EXPECT_EQ(half->height(), uint32_t(crop.size.height));
}

TEST_F(RawImageSensorDataTest, WithoutAnUnpackerNothingDecodes) {
    CCalibratingDNG* raw = openCalibrating();
    raw->withoutUnpacker = true;
    raw->unpack();
    EXPECT_EQ(raw->unpackState(), 0);
    EXPECT_EQ(raw->unpacker(), nullptr);
    EXPECT_TRUE(throwsTelmora([&] { raw->unpaddedSensorData(); }));
    EXPECT_TRUE(throwsTelmora([&] { raw->paddedSensorData(); }));
    EXPECT_TRUE(raw->beginSensorDataAccess());
}

TEST_F(RawImageSensorDataTest, UnpackerGetsTheScanLimitAndDataSize) {
    dngSpec_s s = camera({"6"});
    s.whiteLevel = {4000};
    CRawImage* raw = open(s, "6");
    CUnpackerRef u = raw->unpacker();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->maximumLimit(), 3995);
    EXPECT_EQ(u->dataSize().value(), raw->rawDataLength());
    EXPECT_EQ(raw->unpacker(), u);
}

}  // namespace

namespace {

// Block requests of one image may run together once the interpolator gives the block lock up: the lazy
// members of a fresh raw image are made once and every thread sees the same answers.
TEST_F(RawImageSensorDataTest, LazyMembersOfAFreshImageAreSafeToAskTogether) {
    bk::Ref<bk::String> pitch = bk::String::create("inherited + 4.5");
    bk::Ref<bk::Dictionary> plugin = bk::Dictionary::create({{"pixelPitchInMicrons", pitch.get()}});
    bk::Ref<bk::Number> radius = bk::Number::create(1.25);
    bk::Ref<bk::Dictionary> properties = bk::Dictionary::create({{"nrrad", radius.get()}});
    dngSpec_s s = camera({"6"});
    records[key] = cameraRecord({"6"}, "CRawImageAdobeDNG", properties.get(), plugin.get());
    s.whiteLevel = {4000};
    CRawImage* raw = open(s, "6");
    struct Seen {
        int method = -1;
        double pitch = 0, white = 0, radius = 0;
        std::shared_ptr<CSensorData> data;
    };
    std::vector<Seen> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] {
            CScopedAutoreleasePool threadPool;
            bk::AutoreleasePool threadBkPool;
            seen[i].method = raw->methodVersion();
            seen[i].pitch = raw->pixelPitchInMicrons();
            seen[i].white = raw->whiteLevel();
            seen[i].radius = raw->rawProperties()->nrrad();
            seen[i].data = raw->paddedSensorData();
        });
    for (auto& t : threads) t.join();
    for (const Seen& s : seen) {
        EXPECT_EQ(s.method, 7);
        EXPECT_EQ(s.pitch, 4.5);
        EXPECT_EQ(s.white, 4000.0);
        EXPECT_EQ(s.radius, 1.25);
        EXPECT_EQ(s.data, seen[0].data);
    }
}

}  // namespace
