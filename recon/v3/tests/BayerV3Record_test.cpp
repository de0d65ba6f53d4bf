// The raw image's method-3 records and the dispatch that runs them: the fields against the parameter
// dictionary, the engine tuning from a camera's properties, the kept records, the faux record of methods
// 4 and 5, and the interpolator's renders (per block and whole image, in every phase) against direct
// engine calls on the raw image's record.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "rawimage/tests/RawImageFixture.h"
#include "recon/v3/BayerReconstructionV3.h"
#include "recon/v3/tests/RecordV3Checks.h"
#include "tiles/CImageBlock.h"
#include "tiles/CInterpolator.h"
#include "tiles/ReconstructionImageProviders.h"
#include "unpack/CSensorData.h"

using namespace rawimage_test;

namespace {

// The four Bayer phases in the engine's order (GBRG, GRBG, BGGR, RGGB) as DNG CFA patterns.
const std::vector<uint8_t> kPhases[4] = {{1, 2, 0, 1}, {1, 0, 2, 1}, {2, 1, 1, 0}, {0, 1, 1, 2}};

std::vector<uint16_t> scene(uint32_t width, uint32_t height) {
    std::vector<uint16_t> s(size_t(width) * height);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const double smooth = 0.5 + 0.3 * std::sin(x * 0.05) * std::cos(y * 0.04);
            const double texture = 0.05 * double((x * 7919u + y * 104729u) % 97u) / 97.0;
            const double edge = (x + y / 3) % 37 < 5 ? 0.3 : 0.0;
            s[size_t(y) * width + x] = uint16_t(256 + (smooth + texture + edge) * 11000.0);
        }
    return s;
}

// The per-block road for a scope: the interpolator renders each block with its own engine call.
struct PerBlockRoad {
    PerBlockRoad() {
        setenv("TELMORA_NO_BLOCKTILES", "1", 1);
        resetTileSettingsForTesting();
    }
    ~PerBlockRoad() {
        unsetenv("TELMORA_NO_BLOCKTILES");
        resetTileSettingsForTesting();
    }
};

class RecordV3Test : public RawImageFixture {
protected:
    CRawImage* openCamera(const bk::Dictionary* properties = nullptr, const char* method = "3", uint32_t phase = 3,
                          uint32_t width = 96, uint32_t height = 64) {
        records[key] = cameraRecord({method}, "CRawImageAdobeDNG", properties);
        telmora::rawkit::dngSpec_s s;
        s.width = width;
        s.height = height;
        s.bits = 16;
        s.blackLevelRepeatDim = {2, 2};
        s.blackLevel = {256, 258, 260, 262};
        s.whiteLevel = {16383};
        s.cfaPattern = kPhases[phase];
        s.samples = scene(width, height);
        CRawImage* raw = open(s, method);
        EXPECT_NE(raw, nullptr);
        // Level 1: the engine's output is the render (level 0 adds the render filters).
        if (raw) raw->setKalvoLevel(1);
        return raw;
    }
};

struct render_s {
    CImageBlock* block = nullptr;
    imageBlockDescriptor_s d{};
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out;
        for (int64_t y = 0; y < d.height; ++y)
            out.insert(out.end(), d.pixels + y * d.rowBytes, d.pixels + y * d.rowBytes + 6 * d.width);
        return out;
    }
};

render_s blockOf(CRawImage* raw, geomRect_t rect) {
    render_s r;
    r.block = CImageBlock::create(rect, 16);
    raw->interpolator()->fillBlockDescriptor(&r.d, r.block, true);
    return r;
}

// One direct engine call on the raw image's kept record over the rectangle.
std::vector<uint8_t> direct(CRawImage* raw, geomRect_t rect, const reconstructionDataV3_s* record) {
    render_s r = blockOf(raw, rect);
    EXPECT_EQ(bayerReconstructionV3(&r.d, record), 1);
    return r.bytes();
}

TEST_F(RecordV3Test, FieldsEqualTheParameterDictionary) {
    bk::Ref<bk::Number> gbs = bk::Number::create(300), gscrc = bk::Number::create(0.02), spe = bk::Number::create(1),
                        esint = bk::Number::create(0.4);
    bk::Ref<bk::Dictionary> props =
        bk::Dictionary::create({{"gbs", gbs.get()}, {"gscrc", gscrc.get()}, {"speen", spe.get()}, {"esint", esint.get()}});
    CRawImage* raw = openCamera(props.get());
    ASSERT_NE(raw, nullptr);
    for (uint32_t level : {0u, 1u}) {
        SCOPED_TRACE(level);
        const std::shared_ptr<const reconstructionDataV3_s> r = raw->reconstructionRecordV3(level, false);
        v3test::expectRecordMatchesDictionary(*r, raw->reconstructionParameterDictionary(level).get());
        EXPECT_EQ(r->bitmapType, 3u);
        EXPECT_FLOAT_EQ(r->gamma, float(raw->outputGamma(level)));
        EXPECT_TRUE(r->SPEEnabled);
        EXPECT_EQ(r->greenBayerSplit, 300);
    }
}

// The engine's tuning has no rendering property: a camera sets it under the field's name (also per
// method), else the defaults hold.
TEST_F(RecordV3Test, TheCamerasPropertiesTuneTheEngine) {
    bk::Ref<bk::Number> hf = bk::Number::create(4.9), rb = bk::Number::create(0), csm = bk::Number::create(1),
                        csm3 = bk::Number::create(0), amount = bk::Number::create(0.3);
    bk::Ref<bk::Dictionary> props = bk::Dictionary::create({{"highFrequencyNoiseFactor", hf.get()},
                                                            {"redBlueHack", rb.get()},
                                                            {"chromaScaleMethod", csm.get()},
                                                            {"chromaScaleMethod_3", csm3.get()},
                                                            {"SPERobust", bk::Boolean::trueValue()},
                                                            {"smoothDirections", bk::Boolean::trueValue()},
                                                            {"smoothingAmount", amount.get()}});
    CRawImage* tuned = openCamera(props.get());
    ASSERT_NE(tuned, nullptr);
    const std::shared_ptr<const reconstructionDataV3_s> t = tuned->reconstructionRecordV3(1, false);
    EXPECT_EQ(t->highFrequencyNoiseFactor, 4.9f);
    EXPECT_EQ(t->redBlueHack, 0);
    EXPECT_EQ(t->chromaScaleMethod, 0) << "method 3's own key";
    EXPECT_TRUE(t->SPERobust);
    EXPECT_TRUE(t->smoothDirections);
    EXPECT_EQ(t->smoothingAmount, 0.3f);

    CRawImage* plain = openCamera();
    ASSERT_NE(plain, nullptr);
    const std::shared_ptr<const reconstructionDataV3_s> p = plain->reconstructionRecordV3(1, false);
    EXPECT_EQ(p->highFrequencyNoiseFactor, 5.0f);
    EXPECT_EQ(p->redBlueHack, 1);
    EXPECT_EQ(p->chromaScaleMethod, 2);
    EXPECT_FALSE(p->SPERobust);
    EXPECT_FALSE(p->smoothDirections);
}

// The engine's adjustments are made on the kept record: smoothing asked for without an amount is off.
TEST_F(RecordV3Test, KeptRecordsAreMadeOncePerLevelWithTheEnginesAdjustments) {
    bk::Ref<bk::Number> zero = bk::Number::create(0.0);
    bk::Ref<bk::Dictionary> props =
        bk::Dictionary::create({{"smoothDirections", bk::Boolean::trueValue()}, {"smoothingAmount", zero.get()}});
    CRawImage* raw = openCamera(props.get());
    ASSERT_NE(raw, nullptr);
    const std::shared_ptr<const reconstructionDataV3_s> one = raw->reconstructionRecordV3(1, true);
    EXPECT_EQ(raw->reconstructionRecordV3(1, true), one);
    EXPECT_NE(raw->reconstructionRecordV3(1, false), one);
    EXPECT_NE(raw->reconstructionRecordV3(0, true), one);
    EXPECT_FALSE(one->smoothDirections);
    reconstructionDataV3_s again = *one;
    bayerV3AdjustRecord(&again);
    EXPECT_EQ(std::memcmp(&again, one.get(), sizeof again), 0) << "adjusting twice changes nothing";
}

// Method "4" (number 5) on a quiet file runs on the processor engine with the faux record; a camera that
// keeps the device engine has none.
TEST_F(RecordV3Test, TheFauxRecordServesMethodFourOnTheProcessor) {
    CRawImage* raw = openCamera(nullptr, "4");
    ASSERT_NE(raw, nullptr);
    ASSERT_EQ(raw->methodVersion(), 5);
    ASSERT_TRUE(raw->isV4Faux());
    const std::shared_ptr<const reconstructionDataV3_s> faux = raw->reconstructionRecordV3Faux(1, true);
    v3test::expectRecordMatchesDictionary(*faux, raw->reconstructionParameterDictionary(1).get());
    const geomRect_t rect = makeGeomRect(0, 0, 40, 30);
    render_s rendered = blockOf(raw, rect);
    {
        PerBlockRoad perBlock;
        ASSERT_TRUE(raw->interpolator()->interpolateAndConvertForBlocks({rendered.block}));
    }
    EXPECT_EQ(rendered.bytes(), direct(raw, rect, faux.get()));

    bk::Ref<bk::Dictionary> device = bk::Dictionary::create({{"processAllV4", bk::Boolean::trueValue()}});
    CRawImage* other = openCamera(device.get(), "4");
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(other->isV4Faux());
    EXPECT_TRUE(throwsTelmora([&] { other->reconstructionRecordV3Faux(1, true); }));
}

// In every phase, per block (several blocks in parallel) and as one whole-image call over the blocks'
// list, the interpolator writes what one direct engine call over each rectangle writes.
TEST_F(RecordV3Test, TheInterpolatorsRendersEqualDirectEngineCallsInEveryPhase) {
    for (uint32_t phase = 0; phase < 4; ++phase) {
        SCOPED_TRACE(phase);
        CRawImage* raw = openCamera(nullptr, "3", phase, 200, 150);
        ASSERT_NE(raw, nullptr);
        const geomSize_t size = raw->targetSize();
        const geomRect_t rects[] = {makeGeomRect(0, 0, size.width / 2, size.height / 2),
                                    makeGeomRect(size.width / 2, 0, size.width - size.width / 2, size.height / 2),
                                    makeGeomRect(0, size.height / 2, size.width, size.height - size.height / 2)};
        const std::shared_ptr<const reconstructionDataV3_s> record = raw->reconstructionRecordV3(1, true);
        std::vector<CImageBlock*> blocks;
        std::vector<render_s> renders;
        for (const geomRect_t& r : rects) {
            renders.push_back(blockOf(raw, r));
            blocks.push_back(renders.back().block);
        }
        {
            PerBlockRoad perBlock;
            ASSERT_FALSE(raw->interpolator()->useBlockTiles());
            ASSERT_TRUE(raw->interpolator()->interpolateAndConvertForBlocks(blocks));
        }
        for (size_t i = 0; i < renders.size(); ++i) EXPECT_EQ(renders[i].bytes(), direct(raw, rects[i], record.get())) << i;

        // The whole-image call writes the tiles of the interpolator's grid.
        ASSERT_TRUE(raw->interpolator()->useBlockTiles());
        const geomSize_t tile = raw->interpolator()->tileSize();
        const int32_t columns = (size.width + tile.width - 1) / tile.width;
        std::vector<CImageBlock*> tiled;
        std::vector<render_s> tiledRenders;
        for (int32_t y = 0, row = 0; y < size.height; y += tile.height, ++row)
            for (int32_t x = 0, column = 0; x < size.width; x += tile.width, ++column) {
                const geomRect_t r = makeGeomRect(x, y, std::min(tile.width, size.width - x), std::min(tile.height, size.height - y));
                tiledRenders.push_back(blockOf(raw, r));
                tiledRenders.back().block->setTileIndex(row * columns + column);
                tiled.push_back(tiledRenders.back().block);
            }
        ASSERT_TRUE(raw->interpolator()->interpolateAndConvertForTileBlocks(tiled));
        for (size_t i = 0; i < tiledRenders.size(); ++i) {
            const geomRect_t r = tiledRenders[i].block->rect();
            EXPECT_EQ(tiledRenders[i].bytes(), direct(raw, r, record.get())) << i;
        }
    }
}

// With a plain record (only the always-run stages) the provider's rectangles of the active area, at
// even and odd origins, equal the crops of one render of the whole active area.
TEST_F(RecordV3Test, TheProvidersRectanglesEqualCropsOfTheFullRender) {
    bk::Ref<bk::Number> zero = bk::Number::create(0);
    bk::Ref<bk::Dictionary> plain = bk::Dictionary::create({{"bden", bk::Boolean::falseValue()},
                                                            {"hren", bk::Boolean::falseValue()},
                                                            {"cben", bk::Boolean::falseValue()},
                                                            {"seen", bk::Boolean::falseValue()},
                                                            {"redBlueHack", zero.get()}});
    for (uint32_t phase = 0; phase < 4; ++phase) {
        SCOPED_TRACE(phase);
        CRawImage* raw = openCamera(plain.get(), "3", phase, 160, 120);
        ASSERT_NE(raw, nullptr);
        const std::shared_ptr<CSensorData> active =
            CSensorData::copyRect(raw->unpaddedSensorData(), raw->effectiveActiveRect());
        ASSERT_TRUE(active);
        const int64_t W = active->width(), H = active->height();
        std::vector<uint16_t> full(size_t(W * H * 3), 0);
        imageBlockDescriptor_s d{};
        d.activeWidth = W, d.activeHeight = H;
        d.rawBase = active->baseAddress(), d.rawRowBytes = uint64_t(active->rowStride()) * 2;
        d.x = 8, d.y = 8, d.width = W - 16, d.height = H - 16;
        d.pixels = reinterpret_cast<uint8_t*>(full.data()), d.rowBytes = uint64_t(W) * 6;
        d.bitsPerComponent = 16, d.index = -1;
        ASSERT_EQ(bayerReconstructionV3(&d, raw->reconstructionRecordV3(1, true).get()), 1);

        BayerReconstructionV4ImageProvider provider(raw, false);
        const struct {
            size_t x, y, w, h;
        } rects[] = {{20, 20, 40, 30}, {21, 20, 33, 17}, {20, 23, 16, 16}, {37, 41, 50, 40}, {24, 24, 1, 1}};
        for (const auto& r : rects) {
            SCOPED_TRACE(::testing::Message() << r.x << ", " << r.y);
            std::vector<uint16_t> rgba(r.w * r.h * 4);
            ASSERT_TRUE(provider.provideImageData(rgba.data(), r.w * 8, r.x, r.y, r.w, r.h, nullptr));
            size_t wrong = 0;
            for (size_t y = 0; y < r.h; ++y)
                for (size_t x = 0; x < r.w; ++x)
                    for (size_t c = 0; c < 3; ++c)
                        wrong += rgba[(y * r.w + x) * 4 + c] != full[((r.y - 8 + y) * size_t(W) + r.x - 8 + x) * 3 + c];
            EXPECT_EQ(wrong, 0u);
        }
    }
}

}  // namespace
