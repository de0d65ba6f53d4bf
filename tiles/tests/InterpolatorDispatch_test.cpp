// The reconstruction dispatch below method 7 with recording engines: which path, record and engine a
// request takes, what the engines receive, the block lock around them, and the steps after them.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/ParallelFor.h"
#include "platform/fluxel/FLFilter.h"
#include "platform/fluxel/FLVector.h"
#include "recon/superccd/SuperCCDV1Parameters.h"
#include "testing/Expect.h"
#include "tiles/CImageBlockCache.h"
#include "tiles/CInterpolatorSubclasses.h"
#include "tiles/ReconstructionEngines.h"
#include "tiles/tests/TilesTestFixture.h"

using namespace tilestest;

namespace {

// One engine call as an engine saw it.
struct engineCall_s {
    std::string engine;
    std::string record;  // the fake raw image's name of the record
    imageBlockDescriptor_s descriptor;
    std::vector<imageSubBlock_s> subBlocks;
    uint32_t level = 0;
    std::thread::id thread;
    bool lockFree = false;  // the block lock could be taken while the engine ran
};

struct recorder_s {
    std::mutex mutex;
    std::vector<engineCall_s> calls;
    CFakeRawImage* raw = nullptr;
    CLock* lock = nullptr;
    int32_t answer = 1;        // what the block engines answer
    int32_t deviceAnswer = 0;  // what the device engine answers
    uint16_t fill = 1000;      // what the engines write into every component
};
recorder_s gRecorder;

void record(const char* engine, const imageBlockDescriptor_s* d, const void* record, uint32_t level) {
    engineCall_s call;
    call.engine = engine;
    call.descriptor = *d;
    if (d->subBlocks) call.subBlocks.assign(d->subBlocks, d->subBlocks + d->subBlockCount);
    call.level = level;
    call.thread = std::this_thread::get_id();
    std::lock_guard<std::mutex> guard(gRecorder.mutex);
    call.record = gRecorder.raw ? gRecorder.raw->recordName(record) : "";
    if (gRecorder.lock && gRecorder.lock->tryLock()) {
        call.lockFree = true;
        gRecorder.lock->unlock();
    }
    gRecorder.calls.push_back(call);
}

// Writes the fill value into every rectangle the descriptor describes.
void fillRect(uint8_t* pixels, uint64_t rowBytes, int64_t width, int64_t height, uint32_t bits) {
    for (int64_t y = 0; y < height; ++y)
        for (int64_t x = 0; x < width * 3; ++x) {
            if (bits == 16)
                reinterpret_cast<uint16_t*>(pixels + uint64_t(y) * rowBytes)[x] = gRecorder.fill;
            else
                pixels[uint64_t(y) * rowBytes + uint64_t(x)] = uint8_t(gRecorder.fill);
        }
}
void fillDescriptor(const imageBlockDescriptor_s* d) {
    if (d->subBlocks) {
        for (uint32_t i = 0; i < d->subBlockCount; ++i) {
            const imageSubBlock_s& s = d->subBlocks[i];
            fillRect(s.pixels, s.rowBytes, s.width, s.height, d->bitsPerComponent);
        }
    } else {
        fillRect(d->pixels, d->rowBytes, d->width, d->height, d->bitsPerComponent);
    }
}

template <const char* Name>
int32_t blockEngine(imageBlockDescriptor_s* d, void* r) {
    record(Name, d, r, 0);
    if (gRecorder.answer) fillDescriptor(d);
    return gRecorder.answer;
}
constexpr char kV0[] = "V0", kV1[] = "V1", kV2[] = "V2", kV3[] = "V3";

int32_t deviceEngine(imageBlockDescriptor_s* d, const reconstructionRecordV4_s* r, uint32_t level) {
    record("V4", d, r, level);
    if (gRecorder.deviceAnswer == 0) fillDescriptor(d);
    return gRecorder.deviceAnswer;
}

int32_t superCCDV2Engine(const imageBlockDescriptor_s* d, const reconstructionDataV2_s* r) {
    record("superCCDV2", d, r, 0);
    if (gRecorder.answer) fillDescriptor(d);
    return gRecorder.answer;
}

int32_t superCCDV1Engine(const imageBlockDescriptor_s* d, const superCCDV1Parameters_s* r) {
    record("superCCDV1", d, r, 0);
    if (gRecorder.answer) fillDescriptor(d);
    return gRecorder.answer;
}

int32_t halfSizeEngine(const sourceDescription_s* d, const legacyParameterRecord_s* r) {
    imageBlockDescriptor_s seen{};
    seen.pixels = d->pixels;
    seen.width = d->targetWidth;
    seen.height = d->targetHeight;
    seen.rowBytes = d->rowBytes;
    seen.bitsPerComponent = d->bitsPerComponent;
    seen.x = d->cropX;
    seen.y = d->cropY;
    record("half", &seen, r, 0);
    if (gRecorder.answer) fillDescriptor(&seen);
    return gRecorder.answer;
}

// A lens model that notes what it was given and adds 1 to every 16-bit component.
class RecordingLens final : public CImageFilter {
public:
    void apply(void* pixels, size_t rowBytes, const lensImageSize_s* size, size_t bitsPerSample) override {
        calls.push_back({pixels, rowBytes, *size, bitsPerSample});
        for (uint32_t y = 0; y < size->height; ++y)
            for (uint32_t x = 0; x < size->width * 3; ++x)
                reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(pixels) + y * rowBytes)[x] += 1;
    }
    void resampleQuadrant8(uint32_t) override {}
    void resampleQuadrant16(uint32_t) override {}
    struct call_s {
        void* pixels;
        size_t rowBytes;
        lensImageSize_s size;
        size_t bits;
    };
    std::vector<call_s> calls;
};

class InterpolatorDispatchTest : public TilesTest {
protected:
    void SetUp() override {
        TilesTest::SetUp();
        unsetenv("TELMORA_NO_BLOCKTILES");
        reconstructionEngines_s& e = reconstructionEngines();
        e.v0 = blockEngine<kV0>;
        e.v1 = blockEngine<kV1>;
        e.v2 = blockEngine<kV2>;
        e.v3 = blockEngine<kV3>;
        e.openCLV4 = deviceEngine;
        e.halfSize = halfSizeEngine;
        e.superCCDV2 = superCCDV2Engine;
        e.superCCDV1 = superCCDV1Engine;
        gRecorder.calls.clear();
        gRecorder.answer = 1;
        gRecorder.deviceAnswer = 0;
        gRecorder.fill = 1000;
        lock = CLock::create();
        lock->retain();
        gRecorder.lock = lock;
    }
    void TearDown() override {
        resetReconstructionEnginesForTesting();
        gRecorder.raw = nullptr;
        gRecorder.lock = nullptr;
        lock->release();
        TilesTest::TearDown();
    }

    // A raw image of the geometry with fake records, the test's block lock and sensor data of 64 x 48.
    CFakeRawImage* dispatchImage(const fakeGeometry_s& g) {
        CFakeRawImage* raw = fakeRawImage(64, 48);
        raw->fake = g;
        raw->fakeRecords = true;
        raw->setLevels(1, 1);
        raw->setBlockLock(lock);
        gRecorder.raw = raw;
        return raw;
    }
    CImageBlock* block(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t bits = 16, int32_t tile = 0) {
        CImageBlock* b = CImageBlock::create(makeGeomRect(x, y, w, h), bits);
        b->setTileIndex(tile);
        std::fill(b->pixels(), b->pixels() + size_t(b->rowBytes()) * size_t(h), uint8_t(0));
        return b;
    }
    // Renders the blocks with the block lock held, as the tile cache does.
    bool render(CInterpolator* interpolator, const std::vector<CImageBlock*>& blocks) {
        lock->lock();
        struct Unlock {
            CLock* l;
            ~Unlock() { l->unlock(); }
        } unlock{lock};
        return interpolator->interpolateAndConvertForBlocks(blocks);
    }
    bool render(CFakeRawImage* raw, const std::vector<CImageBlock*>& blocks) {
        return render(raw->interpolator(), blocks);
    }
    static uint16_t sample(CImageBlock* b, int32_t x, int32_t y, int32_t c) {
        return reinterpret_cast<const uint16_t*>(b->pixels() + size_t(y) * b->rowBytes())[3 * x + c];
    }

    CLock* lock = nullptr;
};

}  // namespace

TEST_F(InterpolatorDispatchTest, EmptyListIsTrueWithoutRecordsAndTooManyBlocksFalse) {
    CFakeRawImage* raw = dispatchImage(fakeGeometry_s{.method = 2, .target = {64, 48}, .activeAligned = {64, 48}});
    EXPECT_TRUE(render(raw, {}));
    EXPECT_TRUE(raw->recordQuestions.empty());
    std::vector<CImageBlock*> many;
    for (int i = 0; i < 400; ++i) many.push_back(block(0, 0, 1, 1));
    EXPECT_FALSE(render(raw, many));
    EXPECT_TRUE(raw->recordQuestions.empty());
    EXPECT_TRUE(gRecorder.calls.empty());
}

TEST_F(InterpolatorDispatchTest, EachMethodTakesItsRecordAndEngine) {
    struct Case {
        int32_t method;
        bool v4Faux;
        const char* record;
        const char* engine;
    } cases[] = {{0, false, "V0", "V0"}, {1, false, "V1", "V1"},     {2, false, "V2", "V2"},
                 {3, false, "V2", "V2"}, {4, false, "V3", "V3"},     {5, true, "V3Faux", "V3"},
                 {6, true, "V3Faux", "V3"}, {5, false, "V4", "V4"}, {6, false, "V4", "V4"}};
    // Odd crop origins keep methods 4 to 6 off the whole-image path.
    setenv("TELMORA_NO_BLOCKTILES", "1", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        gRecorder.calls.clear();
        CFakeRawImage* raw = dispatchImage(
            fakeGeometry_s{.method = c.method, .target = {64, 48}, .activeAligned = {64, 48}, .v4Faux = c.v4Faux});
        CImageBlock* b = block(0, 0, 64, 48);
        ASSERT_TRUE(render(raw, {b}));
        ASSERT_EQ(gRecorder.calls.size(), 1u);
        EXPECT_EQ(gRecorder.calls[0].engine, c.engine);
        EXPECT_EQ(gRecorder.calls[0].record, c.record);
        EXPECT_EQ(raw->recordQuestions, std::vector<std::string>({std::string(c.record) + " 1 1"}));
        EXPECT_EQ(sample(b, 63, 47, 2), 1000);
    }
    unsetenv("TELMORA_NO_BLOCKTILES");
}

TEST_F(InterpolatorDispatchTest, OneBlockRunsOnTheCallingThreadWithTheLockHeldTwoInParallelWithoutIt) {
    CFakeRawImage* raw = dispatchImage(fakeGeometry_s{.method = 2, .target = {64, 48}, .activeAligned = {64, 48}});
    CImageBlock* one = block(0, 0, 64, 48);
    ASSERT_TRUE(render(raw, {one}));
    ASSERT_EQ(gRecorder.calls.size(), 1u);
    EXPECT_EQ(gRecorder.calls[0].thread, std::this_thread::get_id());
    EXPECT_FALSE(gRecorder.calls[0].lockFree);

    gRecorder.calls.clear();
    CImageBlock* left = block(0, 0, 32, 48, 16, 0);
    CImageBlock* right = block(32, 0, 32, 48, 16, 1);
    ASSERT_TRUE(render(raw, {left, right}));
    ASSERT_EQ(gRecorder.calls.size(), 2u);
    std::set<int64_t> xs;
    for (const engineCall_s& c : gRecorder.calls) {
        EXPECT_TRUE(c.lockFree);
        EXPECT_EQ(c.record, "V2");
        xs.insert(c.descriptor.x);
    }
    EXPECT_EQ(xs, std::set<int64_t>({0, 32}));
}

TEST_F(InterpolatorDispatchTest, ASingleDeviceBlockIsCutIntoQuarterBlocks) {
    CFakeRawImage* raw = dispatchImage(fakeGeometry_s{.method = 6, .target = {1000, 700}, .activeAligned = {1000, 700}});
    setenv("TELMORA_NO_BLOCKTILES", "1", 1);
    CImageBlock* b = block(0, 0, 1000, 700);
    ASSERT_TRUE(render(raw, {b}));
    unsetenv("TELMORA_NO_BLOCKTILES");
    ASSERT_EQ(gRecorder.calls.size(), 1u);
    const engineCall_s& c = gRecorder.calls[0];
    EXPECT_EQ(c.engine, "V4");
    EXPECT_EQ(c.level, 1u);
    ASSERT_EQ(c.subBlocks.size(), 16u);
    const int32_t widths[] = {256, 256, 256, 232}, heights[] = {176, 176, 176, 172};
    int32_t y = 0;
    for (int r = 0; r < 4; ++r) {
        int32_t x = 0;
        for (int col = 0; col < 4; ++col) {
            const imageSubBlock_s& s = c.subBlocks[size_t(4 * r + col)];
            EXPECT_EQ(s.index, uint32_t(4 * r + col));
            EXPECT_EQ(s.x, x);
            EXPECT_EQ(s.y, y);
            EXPECT_EQ(s.width, widths[col]);
            EXPECT_EQ(s.height, heights[r]);
            EXPECT_EQ(s.pixels, b->pixels() + size_t(y) * b->rowBytes() + size_t(x) * 6);
            EXPECT_EQ(s.rowBytes, b->rowBytes());
            x += widths[col];
        }
        y += heights[r];
    }
    EXPECT_EQ(sample(b, 999, 699, 0), 1000);
}

TEST_F(InterpolatorDispatchTest, QuarterSpansArePositiveAndTileEveryLength) {
    for (bool across : {true, false}) {
        for (int64_t length = 1; length <= 2048; ++length) {
            const std::vector<int64_t> spans = openCLQuarterSpans(length, across);
            int64_t sum = 0;
            bool positive = !spans.empty() && spans.size() <= 4;
            for (int64_t s : spans) {
                positive = positive && s > 0;
                sum += s;
            }
            ASSERT_TRUE(positive && sum == length) << (across ? "width " : "height ") << length;
        }
    }
    // Lengths whose fourth span the plain rule makes empty or negative.
    EXPECT_EQ(openCLQuarterSpans(300, true), std::vector<int64_t>({128, 128, 44}));
    EXPECT_EQ(openCLQuarterSpans(3, true), std::vector<int64_t>({3}));
    EXPECT_EQ(openCLQuarterSpans(12, false), std::vector<int64_t>({4, 4, 4}));
    EXPECT_EQ(openCLQuarterSpans(100, true), std::vector<int64_t>({64, 36}));
    EXPECT_EQ(openCLQuarterSpans(1, false), std::vector<int64_t>({1}));
    EXPECT_TRUE(openCLQuarterSpans(0, true).empty());
}

TEST_F(InterpolatorDispatchTest, SeveralDeviceBlocksGoAsOneSubBlockEach) {
    CFakeRawImage* raw = dispatchImage(fakeGeometry_s{.method = 5, .target = {64, 48}, .activeAligned = {64, 48}});
    setenv("TELMORA_NO_BLOCKTILES", "1", 1);
    CImageBlock* a = block(0, 0, 40, 48, 16, 3);
    CImageBlock* b = block(40, 0, 24, 48, 16, 4);
    ASSERT_TRUE(render(raw, {a, b}));
    unsetenv("TELMORA_NO_BLOCKTILES");
    ASSERT_EQ(gRecorder.calls.size(), 1u);
    const std::vector<imageSubBlock_s>& s = gRecorder.calls[0].subBlocks;
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].index, 3u);
    EXPECT_EQ(s[1].index, 4u);
    EXPECT_EQ(s[1].x, 40);
    EXPECT_EQ(s[1].width, 24);
    EXPECT_EQ(s[1].pixels, b->pixels());
}

TEST_F(InterpolatorDispatchTest, EngineFailuresFailTheRequest) {
    setenv("TELMORA_NO_BLOCKTILES", "1", 1);
    struct Case {
        const char* what;
        int32_t method;
        uint32_t subsample;
        size_t blocks;
        bool deviceFails;
    } cases[] = {{"one block", 2, 0, 1, false},       {"blocks in parallel", 0, 0, 2, false},
                 {"half size", 2, 2, 2, false},       {"device engine", 6, 0, 1, true},
                 {"device engine, two blocks", 5, 0, 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gRecorder.answer = c.deviceFails ? 1 : 0;
        gRecorder.deviceAnswer = c.deviceFails ? 2 : 0;
        CFakeRawImage* raw = dispatchImage(
            fakeGeometry_s{.method = c.method, .target = {64, 48}, .subsample = c.subsample, .activeAligned = {64, 48}});
        std::vector<CImageBlock*> blocks;
        for (size_t i = 0; i < c.blocks; ++i) blocks.push_back(block(int32_t(i) * 32, 0, 32, 48, 16, int32_t(i)));
        testing::internal::CaptureStdout();
        EXPECT_TRUE(throwsTelmora([&] { render(raw, blocks); }));
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(lock->tryLock()) << "the lock is given back";
        lock->unlock();
    }
    unsetenv("TELMORA_NO_BLOCKTILES");
}

// The message of a failed engine names the method as the caller gives it, not its index.
TEST_F(InterpolatorDispatchTest, AFailedEngineNamesTheMethodAsked) {
    struct Case {
        int32_t method;
        bool blockTiles;
        const char* message;
    } cases[] = {{2, false, "interpolateAndConvertForBlocks: the method 2 engine failed"},
                 {3, false, "interpolateAndConvertForBlocks: the method 2.1 engine failed"},
                 {4, false, "interpolateAndConvertForBlocks: the method 3 engine failed"},
                 {4, true, "interpolateAndConvertForTileBlocks: the method 3 engine failed"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        if (c.blockTiles)
            unsetenv("TELMORA_NO_BLOCKTILES");
        else
            setenv("TELMORA_NO_BLOCKTILES", "1", 1);
        resetTileSettingsForTesting();
        gRecorder.answer = 0;
        CFakeRawImage* raw = dispatchImage(
            fakeGeometry_s{.method = c.method, .target = {64, 48}, .cropOrigin = {8, 4}, .activeAligned = {80, 56}});
        ASSERT_EQ(raw->interpolator()->useBlockTiles(), c.blockTiles);
        testing::internal::CaptureStdout();
        EXPECT_TRUE(throwsTelmora([&] { render(raw, {block(0, 0, 64, 48)}); }));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    unsetenv("TELMORA_NO_BLOCKTILES");
}

// Through the tile cache: a failing engine fails the request and its tiles render again on the next one.
TEST_F(InterpolatorDispatchTest, TilesOfAFailedRenderRenderAgain) {
    CFakeRawImage* raw = dispatchImage(fakeGeometry_s{.method = 0, .target = {64, 48}, .activeAligned = {64, 48}});
    CImageBlockCache* cache = CImageBlockCache::create(raw, 0, 0);
    ProviderScope scope(2);
    CImageBlockSet* set = CImageBlockSet::create(scope.provider, makeGeomRect(0, 0, 64, 48), {64, 48});
    gRecorder.answer = 0;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(throwsTelmora([&] { cache->copyBlocksForRequest(set); }));
    testing::internal::GetCapturedStdout();
    gRecorder.answer = 1;
    CImageBlockSet* again = CImageBlockSet::create(scope.provider, makeGeomRect(0, 0, 64, 48), {64, 48});
    cache->copyBlocksForRequest(again);
    EXPECT_EQ(gRecorder.calls.size(), 2u);
    ASSERT_EQ(again->blocks().size(), 1u);
    EXPECT_EQ(sample(again->blocks()[0], 10, 10, 1), 1000);
}

TEST_F(InterpolatorDispatchTest, TheWholeImagePathWritesEveryBlockInOneCall) {
    struct Case {
        int32_t method;
        bool v4Faux;
        const char* engine;
        const char* record;
    } cases[] = {{4, false, "V3", "V3"}, {5, true, "V3", "V3Faux"}, {6, false, "V4", "V4"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        gRecorder.calls.clear();
        CFakeRawImage* raw = dispatchImage(fakeGeometry_s{.method = c.method, .target = {64, 48},
                                                          .cropOrigin = {8, 4}, .activeAligned = {80, 56},
                                                          .v4Faux = c.v4Faux});
        ASSERT_TRUE(raw->interpolator()->useBlockTiles());
        CImageBlock* a = block(0, 0, 64, 24, 16, 0);
        CImageBlock* b = block(0, 24, 64, 24, 16, 1);
        ASSERT_TRUE(render(raw, {a, b}));
        ASSERT_EQ(gRecorder.calls.size(), 1u);
        const engineCall_s& call = gRecorder.calls[0];
        EXPECT_EQ(call.engine, c.engine);
        EXPECT_EQ(call.record, c.record);
        EXPECT_TRUE(call.lockFree);
        EXPECT_EQ(call.descriptor.width, 64);
        EXPECT_EQ(call.descriptor.x, 8);
        EXPECT_EQ(call.descriptor.y, 4);
        EXPECT_EQ(call.descriptor.activeWidth, 80);
        EXPECT_EQ(call.descriptor.pixels, nullptr);
        EXPECT_EQ(call.descriptor.index, -1);
        ASSERT_EQ(call.subBlocks.size(), 2u);
        EXPECT_EQ(call.subBlocks[1].y, 24);
        EXPECT_EQ(call.subBlocks[1].pixels, b->pixels());
        EXPECT_EQ(sample(b, 63, 23, 2), 1000);
    }
}

TEST_F(InterpolatorDispatchTest, ReducedOutputTakesTheHalfSizePathNeverTheWholeImageOne) {
    CFakeRawImage* raw = dispatchImage(
        fakeGeometry_s{.method = 4, .target = {32, 24}, .subsample = 2, .activeAligned = {64, 48}});
    CImageBlock* a = block(0, 0, 16, 24, 16, 0);
    CImageBlock* b = block(16, 0, 16, 24, 16, 1);
    ASSERT_TRUE(render(raw, {a, b}));
    ASSERT_EQ(gRecorder.calls.size(), 2u);
    for (const engineCall_s& c : gRecorder.calls) {
        EXPECT_EQ(c.engine, "half");
        EXPECT_EQ(c.record, "legacy");
        EXPECT_TRUE(c.lockFree);
    }
    EXPECT_EQ(raw->recordQuestions, std::vector<std::string>({"legacy 1 1"}));
    EXPECT_EQ(sample(b, 15, 23, 0), 1000);
}

TEST_F(InterpolatorDispatchTest, TheMakersLensCorrectionNeedsOneBlockAndWorksInPlace) {
    for (uint32_t subsample : {0u, 2u}) {
        SCOPED_TRACE(subsample);
        CFakeRawImage* raw = dispatchImage(fakeGeometry_s{.method = 2, .target = {64, 48}, .subsample = subsample,
                                                          .activeAligned = {64, 48}, .vendorLensDistortion = true});
        auto lens = std::make_shared<RecordingLens>();
        raw->lensFilter = lens;
        gRecorder.calls.clear();
        EXPECT_TRUE(throwsTelmora([&] { render(raw, {block(0, 0, 32, 48), block(32, 0, 32, 48)}); }));
        EXPECT_TRUE(lens->calls.empty());
        CImageBlock* one = block(0, 0, 64, 48);
        ASSERT_TRUE(render(raw, {one}));
        ASSERT_EQ(lens->calls.size(), 1u);
        EXPECT_EQ(lens->calls[0].pixels, one->pixels());
        EXPECT_EQ(lens->calls[0].size, (lensImageSize_s{64, 48}));
        EXPECT_EQ(lens->calls[0].bits, 16u);
        EXPECT_EQ(sample(one, 5, 5, 0), 1001);  // after the engine
    }
}

TEST_F(InterpolatorDispatchTest, LevelZeroAsksForLevelOneRecordsThenRunsTheRenderFilters) {
    CFakeRawImage* raw = dispatchImage(fakeGeometry_s{.method = 2, .target = {64, 48}, .activeAligned = {64, 48}});
    raw->setLevels(0, 0);
    std::vector<uint32_t> levels;
    raw->renderFilters = [&](uint32_t level) {
        levels.push_back(level);
        bk::Ref<FLFilter> f = FLFilter::filterWithName("FLColorMatrix");
        f->setDefaults();
        for (const char* key : {"inputRVector", "inputGVector", "inputBVector"})
            f->setValue(FLVector::create({0, 0, 0, 0}).get(), key);
        f->setValue(FLVector::create({0.5, 0.5, 0.5, 0}).get(), "inputBiasVector");
        return bk::Array::create({f.get()});
    };
    gRecorder.fill = 0;
    CImageBlock* a = block(0, 0, 32, 48, 16, 0);
    CImageBlock* b = block(32, 0, 32, 48, 16, 1);
    ASSERT_TRUE(render(raw, {a, b}));
    EXPECT_EQ(raw->recordQuestions, std::vector<std::string>({"V2 1 1"}));
    EXPECT_EQ(levels, std::vector<uint32_t>({1}));
    for (CImageBlock* blk : {a, b}) {
        const uint16_t v = sample(blk, 0, 0, 1);
        EXPECT_GT(v, 10000);
        EXPECT_EQ(sample(blk, 31, 47, 1), v);
    }

    // Without the upgrade the level stays 0 and no filters run.
    levels.clear();
    raw->recordQuestions.clear();
    raw->upgradesZero = false;
    gRecorder.fill = 7;
    ASSERT_TRUE(render(raw, {a}));
    EXPECT_EQ(raw->recordQuestions, std::vector<std::string>({"V2 0 1"}));
    EXPECT_TRUE(levels.empty());
    EXPECT_EQ(sample(a, 0, 0, 1), 7);
}

TEST_F(InterpolatorDispatchTest, MethodsWithoutARecordInTheBuildFail) {
    // A raw image that answers no V3 record: the request fails before any engine runs.
    setenv("TELMORA_NO_BLOCKTILES", "1", 1);
    CFakeRawImage* raw = dispatchImage(fakeGeometry_s{.method = 4, .target = {64, 48}, .activeAligned = {64, 48}});
    raw->noV3Records = true;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(throwsTelmora([&] { render(raw, {block(0, 0, 64, 48)}); }));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(gRecorder.calls.empty());
    unsetenv("TELMORA_NO_BLOCKTILES");
}

TEST_F(InterpolatorDispatchTest, TheSuperCCDInterpolatorTakesOneBlockOfItsMethods) {
    CFakeRawImage* raw = dispatchImage(fakeGeometry_s{.method = 2, .target = {64, 48}, .activeAligned = {64, 48}});
    CFujiInterpolator* fuji = CFujiInterpolator::create(raw);
    EXPECT_TRUE(throwsTelmora([&] { fuji->interpolateAndConvertForBlocks({block(0, 0, 64, 48)}); }))
        << "not a Super CCD raw image";
    raw->fuji = true;
    EXPECT_EQ(fuji->tileSize(), (geomSize_t{64, 48}));
    EXPECT_TRUE(throwsTelmora([&] { fuji->interpolateAndConvertForBlocks({block(0, 0, 32, 48), block(32, 0, 32, 48)}); }));
    CImageBlock* b = block(0, 0, 64, 48);
    EXPECT_TRUE(render(fuji, {b}));
    ASSERT_EQ(gRecorder.calls.size(), 1u);
    EXPECT_EQ(gRecorder.calls[0].engine, "superCCDV2");
    EXPECT_EQ(gRecorder.calls[0].record, "V2");
    EXPECT_TRUE(gRecorder.calls[0].lockFree);
    EXPECT_EQ(sample(b, 63, 47, 0), 1000);
    gRecorder.answer = 0;
    EXPECT_FALSE(render(fuji, {b})) << "a failed engine";
    gRecorder.answer = 1;
    raw->fake.method = 4;
    EXPECT_FALSE(render(fuji, {b}));
    EXPECT_EQ(gRecorder.calls.size(), 2u);
}

// Methods 0 and 1 hand the raw image's Super CCD record to the version-1 engine; its 0 fails the block,
// and a raw image without the record fails the request.
TEST_F(InterpolatorDispatchTest, TheSuperCCDInterpolatorCallsTheVersionOneEngine) {
    for (int32_t method : {0, 1}) {
        SCOPED_TRACE(method);
        gRecorder.calls.clear();
        gRecorder.answer = 1;
        CFakeRawImage* raw = dispatchImage(fakeGeometry_s{.method = method, .target = {64, 48}, .activeAligned = {64, 48}});
        raw->fuji = true;
        CFujiInterpolator* fuji = CFujiInterpolator::create(raw);
        CImageBlock* b = block(0, 0, 64, 48);
        // Each call as the tile layer makes it: under the raw image's block lock.
        auto renderOnce = [&] {
            lock->lock();
            bool rendered = false;
            const bool threw = throwsTelmora([&] { rendered = fuji->interpolateAndConvertForBlocks({b}); });
            lock->unlock();
            return threw ? -1 : int(rendered);
        };
        EXPECT_EQ(renderOnce(), -1) << "no record";
        EXPECT_TRUE(gRecorder.calls.empty());
        raw->superCCDV1Record = std::make_shared<superCCDV1Parameters_s>();
        EXPECT_EQ(renderOnce(), 1);
        ASSERT_EQ(gRecorder.calls.size(), 1u);
        EXPECT_EQ(gRecorder.calls[0].engine, "superCCDV1");
        EXPECT_TRUE(gRecorder.calls[0].lockFree);
        EXPECT_EQ(sample(b, 63, 47, 0), 1000);
        gRecorder.answer = 0;
        EXPECT_EQ(renderOnce(), 0) << "a failed engine";
    }
}

// The built engines over a small DNG: blocks past the sensor data fail, odd crop origins render or fail,
// and nothing is read or written outside (the sanitizer build runs this).
TEST_F(InterpolatorDispatchTest, TheBuiltEnginesRefuseBlocksPastTheSensorData) {
    resetReconstructionEnginesForTesting();
    struct Case {
        const char* what;
        int32_t method;
        geomPoint_t cropOrigin;
        geomRect_t block;
        bool mustFail;
    } cases[] = {{"V0 past the right edge", 0, {8, 8}, {40, 8, 40, 16}, true},
                 {"V1 past the bottom", 1, {8, 8}, {0, 30, 32, 40}, true},
                 {"V2 past both", 2, {8, 8}, {48, 30, 40, 40}, true},
                 {"V2 odd crop origin", 2, {9, 7}, {0, 0, 32, 24}, false},
                 {"V1 odd crop origin", 1, {7, 9}, {0, 0, 32, 24}, false},
                 {"V0 odd crop origin", 0, {9, 9}, {0, 0, 32, 24}, false},
                 {"half size past the edge", 2, {8, 8}, {20, 0, 40, 12}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CFakeRawImage* raw = fakeRawImage(64, 48);
        raw->fake = fakeGeometry_s{.method = c.method, .target = {48, 32}, .cropOrigin = c.cropOrigin,
                                   .activeAligned = {64, 48}};
        if (std::string(c.what).starts_with("half")) {
            raw->fake.subsample = 2;
            raw->fake.target = {24, 16};
        }
        raw->setLevels(1, 1);
        CImageBlock* b = block(c.block.origin.x, c.block.origin.y, c.block.size.width, c.block.size.height);
        bool rendered = false;
        testing::internal::CaptureStdout();
        const bool threw = throwsTelmora([&] { rendered = raw->interpolator()->interpolateAndConvertForBlocks({b}); });
        testing::internal::GetCapturedStdout();
        if (c.mustFail) {
            EXPECT_TRUE(threw || !rendered);
        }
    }
}

// The engines the dispatch calls refuse a block without a record: the block engines answer failure, the
// device engine raises.
TEST(DispatchEngines, RefuseABlockWithoutARecord) {
    imageBlockDescriptor_s d{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(superCCDReconstructionV1(&d, nullptr), 0);
    EXPECT_EQ(superCCDReconstructionV2(&d, nullptr), 0);
    EXPECT_TRUE(throwsTelmora([&] { openCLReconstructionV4(&d, nullptr, 1); }));
    testing::internal::GetCapturedStdout();
}
