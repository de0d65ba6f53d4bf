// Method 3 on the 550D DNG: the record against the parameter dictionary, `telmora convert --method 3`
// against one whole-image engine call on the raw image's record (with the whole-image road, per block,
// and with the portable forms), and its luma against LibRaw's AHD render.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numeric>

#include "rawimage/tests/RawImageFixture.h"
#include "recon/v3/BayerReconstructionV3.h"
#include "recon/v3/tests/RecordV3Checks.h"
#include "testing/LibRawOutput.h"
#include "testing/ProjectRecords.h"
#include "testing/Samples.h"
#include "testing/Tools.h"
#include "tiles/CImageBlock.h"
#include "tiles/CInterpolator.h"

namespace fs = std::filesystem;
using namespace rawimage_test;
using telmora::testing::capture;
using telmora::testing::quoted;

namespace {

const char* const kSample = "dng/uncompressed-cfa14-magiclantern-canon-550d.dng";

// The file through the records the build ships, at method "3".
class BayerV3Samples : public RawImageFixture {
protected:
    CRawImage* openSample() {
        setCameraPluginLookup([](const std::string& k) { return telmora::testing::projectRecord(k); });
        return openBytes(telmora::testing::fileBytes(telmora::testing::samplesDir() / kSample), "3");
    }
};

// Luma of 16-bit RGB, the weights of Rec. 709.
std::vector<double> luma(const std::vector<uint16_t>& rgb) {
    std::vector<double> out(rgb.size() / 3);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = 0.2126 * rgb[3 * i] + 0.7152 * rgb[3 * i + 1] + 0.0722 * rgb[3 * i + 2];
    return out;
}

std::vector<double> ranks(const std::vector<double>& v) {
    std::vector<size_t> order(v.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return v[a] < v[b]; });
    std::vector<double> r(v.size());
    for (size_t i = 0; i < order.size();) {
        size_t j = i;
        while (j + 1 < order.size() && v[order[j + 1]] == v[order[i]]) ++j;
        for (size_t k = i; k <= j; ++k) r[order[k]] = 0.5 * double(i + j);
        i = j + 1;
    }
    return r;
}

double pearson(const std::vector<double>& a, const std::vector<double>& b) {
    const double n = double(a.size());
    const double ma = std::accumulate(a.begin(), a.end(), 0.0) / n, mb = std::accumulate(b.begin(), b.end(), 0.0) / n;
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return sab / std::sqrt(saa * sbb);
}

TEST_F(BayerV3Samples, TheRecordHoldsTheParameterDictionarysValues) {
    TELMORA_REQUIRE_SAMPLES();
    CRawImage* raw = openSample();
    ASSERT_NE(raw, nullptr);
    ASSERT_EQ(raw->methodVersion(), 4);
    for (uint32_t level : {0u, 1u}) {
        SCOPED_TRACE(level);
        v3test::expectRecordMatchesDictionary(*raw->reconstructionRecordV3(level, false),
                                              raw->reconstructionParameterDictionary(level).get());
    }
}

// The rows of a whole-output block rendered by the interpolator at the raw image's level.
std::vector<uint16_t> rows(CImageBlock* block, const geomSize_t& size) {
    std::vector<uint16_t> out;
    for (int32_t y = 0; y < size.height; ++y) {
        const uint16_t* row = reinterpret_cast<const uint16_t*>(block->pixels() + size_t(y) * block->rowBytes());
        out.insert(out.end(), row, row + 3 * size_t(size.width));
    }
    return out;
}

// At level 1 the file is one engine call on the raw image's record; at the default level 0 it is the
// interpolator's render of one whole-output block (the engine, then the level's render filters).
TEST_F(BayerV3Samples, ConvertEqualsOneWholeImageEngineCallOnEveryRoad) {
    TELMORA_REQUIRE_SAMPLES();
    const fs::path telmora = fs::path(TELMORA_BUILD_DIR) / "telmora";
    ASSERT_TRUE(fs::exists(telmora));
    const fs::path out = fs::path(::testing::TempDir()) / ("telmora-v3-" + std::to_string(::getpid()) + ".tiff");
    for (const char* level : {"1", ""}) {
        SCOPED_TRACE(level);
        CRawImage* raw = openSample();
        ASSERT_NE(raw, nullptr);
        if (*level) raw->setKalvoLevel(1);
        const geomSize_t size = raw->targetSize();
        EXPECT_EQ(size.width, 1730);
        EXPECT_EQ(size.height, 1152);
        CImageBlock* block = CImageBlock::create(makeGeomRect(0, 0, size.width, size.height), 16);
        if (*level) {
            imageBlockDescriptor_s d{};
            raw->interpolator()->fillBlockDescriptor(&d, block, true);
            ASSERT_EQ(bayerReconstructionV3(&d, raw->reconstructionRecordV3(1, true).get()), 1);
        } else {
            ASSERT_TRUE(raw->interpolator()->interpolateAndConvertForBlocks({block}));
        }
        const std::vector<uint16_t> expected = rows(block, size);
        for (const char* environment : {"", "TELMORA_NO_BLOCKTILES=1 ", "TELMORA_PORTABLE=1 "}) {
            SCOPED_TRACE(environment);
            std::string messages;
            ASSERT_TRUE(capture(std::string(environment) + quoted(telmora.string()) + " convert --overwrite --method 3 " +
                                    (*level ? "--level 1 " : "") +
                                    quoted((telmora::testing::samplesDir() / kSample).string()) + " -o " +
                                    quoted(out.string()) + " 2>&1",
                                &messages))
                << messages;
            telmora::testing::Tiff16 tiff;
            ASSERT_TRUE(telmora::testing::readTiff16(out, tiff));
            EXPECT_EQ(tiff.width, 1730u);
            EXPECT_EQ(tiff.height, 1152u);
            EXPECT_EQ(tiff.channels, 3u);
            EXPECT_TRUE(tiff.samples == expected) << "the file differs from the render";
        }
    }
    fs::remove(out);
}

// LibRaw's AHD render of the whole 1734 x 1156 crop against the engine's (level 1): the luma ranks agree
// best at offset (2, 2), where our 1730 x 1152 starts. (Level 0's render filters, the output space and
// the tone curve, move the ranks further: 0.962 there.)
TEST_F(BayerV3Samples, LumaRanksAgreeWithLibRawsAHDAtTheCropOffset) {
    TELMORA_REQUIRE_SAMPLES();
    ASSERT_TRUE(telmora::testing::haveTool("dcraw_emu")) << "dcraw_emu is installed with the check tools";
    CRawImage* raw = openSample();
    ASSERT_NE(raw, nullptr);
    raw->setKalvoLevel(1);
    const geomSize_t size = raw->targetSize();
    CImageBlock* block = CImageBlock::create(makeGeomRect(0, 0, size.width, size.height), 16);
    ASSERT_TRUE(raw->interpolator()->interpolateAndConvertForBlocks({block}));
    const uint32_t w = uint32_t(size.width), h = uint32_t(size.height);
    const std::vector<double> ours = luma(rows(block, size));

    telmora::testing::Tiff16 ref;
    ASSERT_TRUE(telmora::testing::libRawOutput(telmora::testing::samplesDir() / kSample, "dcraw_emu -4 -T -q 3 -o 2", ref));
    ASSERT_EQ(ref.width, 1734u);
    ASSERT_EQ(ref.height, 1156u);
    const std::vector<double> theirs = luma(ref.samples);

    // Every second pixel of every second row, inside a 6-pixel border, so that all offsets see the same pixels.
    std::vector<size_t> sites;
    for (uint32_t y = 6; y + 6 < h; y += 2)
        for (uint32_t x = 6; x + 6 < w; x += 2) sites.push_back(size_t(y) * w + x);
    std::vector<double> a(sites.size());
    for (size_t i = 0; i < sites.size(); ++i) a[i] = ours[sites[i]];
    const std::vector<double> ra = ranks(a);
    double best = -2, atCrop = -2;
    int bestX = 0, bestY = 0;
    for (int dy = -4; dy <= 4; ++dy)
        for (int dx = -4; dx <= 4; ++dx) {
            std::vector<double> b(sites.size());
            for (size_t i = 0; i < sites.size(); ++i) {
                const int64_t x = int64_t(sites[i] % w) + 2 + dx, y = int64_t(sites[i] / w) + 2 + dy;
                b[i] = theirs[size_t(y) * ref.width + size_t(x)];
            }
            const double rho = pearson(ra, ranks(b));
            if (dx == 0 && dy == 0) atCrop = rho;
            if (rho > best) best = rho, bestX = dx + 2, bestY = dy + 2;
        }
    std::printf("550D luma rank correlation with dcraw_emu -4 -T -q 3 -o 2: %.5f at (2, 2); best %.5f at (%d, %d)\n",
                atCrop, best, bestX, bestY);
    EXPECT_EQ(bestX, 2);
    EXPECT_EQ(bestY, 2);
    EXPECT_GE(atCrop, 0.99);
}

}  // namespace
