#include "unpack/CLosslessJpegDecoder.h"

#include <gtest/gtest.h>

#include "testing/ljpeg/LosslessJpegEncoder.h"
#include "unpack/tests/UnpackTestUtil.h"

using telmora::ljpeg::EncodeOptions;
using telmora::ljpeg::encodeLosslessJpeg;

namespace {

std::vector<uint16_t> decodeAll(const std::vector<uint8_t>& jpeg, bool after16 = false) {
    CLosslessJpegDecoder d(jpeg.data(), jpeg.size());
    d.setBitsAfterCategory16(after16);
    std::vector<uint16_t> out(d.rowSamples() * d.height());
    d.decode(out.data(), out.size(), d.rowSamples());
    return out;
}

EncodeOptions options(uint32_t w, uint32_t h, uint32_t nc, uint32_t bits, uint32_t pred) {
    EncodeOptions o;
    o.width = w;
    o.height = h;
    o.components = nc;
    o.precision = bits;
    o.predictor = pred;
    return o;
}

}  // namespace

// Every predictor with every component count, at several depths, smooth and noisy data.
TEST(LosslessJpegDecoder, RoundTripsEveryPredictorComponentsAndDepth) {
    for (uint32_t pred = 1; pred <= 7; ++pred)
        for (uint32_t nc = 1; nc <= 4; ++nc)
            for (uint32_t bits : {2u, 8u, 12u, 14u, 16u})
                for (bool noise : {false, true}) {
                    const EncodeOptions o = options(37, 11, nc, bits, pred);
                    const auto samples = makeSamples(size_t(37) * nc * 11, bits, pred * 100 + nc * 10 + bits, noise);
                    const auto jpeg = encodeLosslessJpeg(samples, o);
                    CLosslessJpegDecoder d(jpeg.data(), jpeg.size());
                    EXPECT_EQ(d.width(), 37u);
                    EXPECT_EQ(d.components(), nc);
                    EXPECT_EQ(d.precision(), bits);
                    EXPECT_EQ(d.predictor(), pred);
                    ASSERT_EQ(decodeAll(jpeg), samples)
                        << "predictor " << pred << " components " << nc << " bits " << bits << " noise " << noise;
                }
}

TEST(LosslessJpegDecoder, RestartIntervalsSharedTableAndPointTransform) {
    struct Case {
        uint32_t restartRows, nc, pred, pt;
        bool shared;
    } cases[] = {{1, 1, 1, 0, false}, {3, 2, 6, 0, true}, {4, 4, 7, 0, false}, {9, 3, 4, 2, true}, {0, 1, 5, 3, false}};
    for (const Case& c : cases) {
        EncodeOptions o = options(20, 40, c.nc, 14, c.pred);
        o.restartRows = c.restartRows;
        o.tablePerComponent = !c.shared;
        o.pointTransform = c.pt;
        auto samples = makeSamples(size_t(20) * c.nc * 40, 14, c.restartRows + c.pred, true);
        for (auto& s : samples) s = uint16_t(s >> c.pt << c.pt);
        const auto jpeg = encodeLosslessJpeg(samples, o);
        EXPECT_EQ(decodeAll(jpeg), samples) << "restart " << c.restartRows << " predictor " << c.pred;
    }
}

// Category 16 (a difference of 32768) with and without the 16 bits some early writers add.
TEST(LosslessJpegDecoder, Category16Differences) {
    std::vector<uint16_t> samples(64);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = (i & 1) ? 0 : 32768;
    for (bool after16 : {false, true}) {
        EncodeOptions o = options(16, 4, 1, 16, 1);
        o.bitsAfterCategory16 = after16;
        EXPECT_EQ(decodeAll(encodeLosslessJpeg(samples, o), after16), samples);
    }
}

TEST(LosslessJpegDecoder, WritesRowsAtTheGivenStrideAndChecksTheSpace) {
    const auto samples = makeSamples(10 * 5, 12, 3);
    const auto jpeg = encodeLosslessJpeg(samples, options(10, 5, 1, 12, 1));
    CLosslessJpegDecoder d(jpeg.data(), jpeg.size());
    std::vector<uint16_t> out(16 * 5, 0xBEEF);
    d.decode(out.data(), 16 * 4 + 10, 16);
    for (size_t r = 0; r < 5; ++r)
        for (size_t x = 0; x < 16; ++x)
            EXPECT_EQ(out[r * 16 + x], x < 10 ? samples[r * 10 + x] : 0xBEEF);
    EXPECT_TRUE(throwsTelmora([&] { d.decode(out.data(), 16 * 4 + 9, 16); }));
    EXPECT_TRUE(throwsTelmora([&] { d.decode(out.data(), out.size(), 9); }));
}

// Every truncation of a valid stream throws: in the headers, in the entropy-coded data, before EOI is
// tolerated only when all samples were complete.
TEST(LosslessJpegDecoder, TruncatedDataThrows) {
    EncodeOptions o = options(24, 8, 2, 12, 4);
    o.restartRows = 2;
    const auto samples = makeSamples(24 * 2 * 8, 12, 9, true);
    const auto jpeg = encodeLosslessJpeg(samples, o);
    for (size_t cut = 0; cut + 2 < jpeg.size(); ++cut) {
        std::vector<uint8_t> part(jpeg.begin(), jpeg.begin() + long(cut));
        bool threw = throwsTelmora([&] { decodeAll(part); });
        if (!threw) ADD_FAILURE() << "no error for the first " << cut << " of " << jpeg.size() << " bytes";
    }
}

TEST(LosslessJpegDecoder, MalformedHeadersThrow) {
    const auto samples = makeSamples(8 * 4, 8, 1);
    const auto good = encodeLosslessJpeg(samples, options(8, 4, 1, 8, 1));
    auto find = [&](uint8_t marker) {
        for (size_t i = 0; i + 1 < good.size(); ++i)
            if (good[i] == 0xFF && good[i + 1] == marker) return i;
        return size_t(0);
    };
    const size_t dht = find(0xC4), sof = find(0xC3), sos = find(0xDA);
    struct Edit {
        const char* what;
        size_t at;
        uint8_t value;
    } edits[] = {
        {"baseline frame", sof + 1, 0xC0},
        {"progressive frame", sof + 1, 0xC2},
        {"precision 1", sof + 4, 1},
        {"precision 17", sof + 4, 17},
        {"zero height", sof + 6, 0},
        {"five components", sof + 9, 5},
        {"2x1 sampling", sof + 11, 0x21},
        {"predictor 0", sos + 7, 0},
        {"predictor 8", sos + 7, 8},
        {"point transform = precision", sos + 9, 8},
        {"AC table class", dht + 4, 0x10},
        {"unknown table in scan", sos + 6, 0x20},
        {"scan component id", sos + 5, 9},
        {"segment length past the end", dht + 2, 0xFF},
        {"no SOI", 1, 0xD9},
    };
    for (const Edit& e : edits) {
        auto bad = good;
        bad[e.at] = e.value;
        EXPECT_TRUE(throwsTelmora([&] { decodeAll(bad); })) << e.what;
    }
}

// Code counts that do not form a prefix code, and symbols outside 0..16.
TEST(LosslessJpegDecoder, HuffmanTablesThatAreNoCodeThrow) {
    const uint8_t symbols[20] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0, 0, 0};
    uint8_t threeOfLength1[16] = {3};
    EXPECT_TRUE(throwsTelmora([&] { CHuffmanTable(threeOfLength1, symbols, 20); }));
    uint8_t overfull[16] = {1, 2, 2};  // 1 + 2 at length 2 leaves room for 2 only
    EXPECT_TRUE(throwsTelmora([&] { CHuffmanTable(overfull, symbols, 20); }));
    uint8_t empty[16] = {};
    EXPECT_TRUE(throwsTelmora([&] { CHuffmanTable(empty, symbols, 20); }));
    uint8_t ok[16] = {0, 3};
    const uint8_t big[3] = {0, 17, 2};
    EXPECT_TRUE(throwsTelmora([&] { CHuffmanTable(ok, big, 3); }));
    EXPECT_TRUE(throwsTelmora([&] { CHuffmanTable(ok, symbols, 2); }));
    EXPECT_NO_THROW(CHuffmanTable(ok, symbols, 3));
}

// An incomplete code: a bit pattern no code begins with must throw, not decode as something.
TEST(LosslessJpegDecoder, BitPatternOutsideTheCodeThrows) {
    const auto samples = makeSamples(8 * 4, 8, 1, true);
    auto jpeg = encodeLosslessJpeg(samples, options(8, 4, 1, 8, 1));
    // Replace the table by one with a single code "0" for category 0; the data then holds 1 bits.
    std::vector<uint8_t> bad;
    size_t i = 2;
    bad.insert(bad.end(), jpeg.begin(), jpeg.begin() + 2);
    const uint8_t dht[] = {0xFF, 0xC4, 0x00, 0x14, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    bad.insert(bad.end(), dht, dht + sizeof dht);
    // Skip the original DHT.
    while (!(jpeg[i] == 0xFF && jpeg[i + 1] == 0xC4)) ++i;
    const size_t len = (size_t(jpeg[i + 2]) << 8) | jpeg[i + 3];
    bad.insert(bad.end(), jpeg.begin() + 2, jpeg.begin() + long(i));
    bad.insert(bad.end(), jpeg.begin() + long(i + 2 + len), jpeg.end());
    EXPECT_TRUE(throwsTelmora([&] { decodeAll(bad); }));
}

TEST(LosslessJpegDecoder, MissingRestartMarkerThrows) {
    EncodeOptions o = options(8, 6, 1, 10, 1);
    o.restartRows = 2;
    const auto samples = makeSamples(8 * 6, 10, 5, true);
    auto jpeg = encodeLosslessJpeg(samples, o);
    for (size_t i = 0; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xD1) jpeg[i + 1] = 0xD3;  // wrong marker number
    EXPECT_TRUE(throwsTelmora([&] { decodeAll(jpeg); }));
}

// Canon's subsampled luma: 2x1 and 2x2, with and without restarts, one table per component or shared.
TEST(LosslessJpegDecoder, SubsampledLumaRoundTrips) {
    for (uint32_t luma : {2u, 4u})
        for (uint32_t restart : {0u, 3u})
            for (bool shared : {false, true}) {
                EncodeOptions o = options(20, 9, 3, 15, 1);
                o.lumaUnits = luma;
                o.restartRows = restart;
                o.tablePerComponent = !shared;
                const auto samples = makeSamples(size_t(10) * (luma + 2) * 9, 15, luma + restart, true);
                const auto jpeg = encodeLosslessJpeg(samples, o);
                CLosslessJpegDecoder d(jpeg.data(), jpeg.size(), CLosslessJpegDecoder::kAcceptSubsampledLuma);
                EXPECT_EQ(d.lumaUnits(), luma);
                ASSERT_EQ(d.rowSamples(), size_t(10) * (luma + 2));
                std::vector<uint16_t> out(d.rowSamples() * d.height());
                d.decode(out.data(), out.size(), d.rowSamples());
                EXPECT_EQ(out, samples) << "luma units " << luma << " restart " << restart;
                // Without the flag the sampling is refused.
                EXPECT_TRUE(throwsTelmora([&] { CLosslessJpegDecoder plain(jpeg.data(), jpeg.size()); }));
            }
}

// Predictor 8: pairs of codes, then their differences; odd widths and missing flags are refused.
TEST(LosslessJpegDecoder, PairPredictorRoundTrips) {
    for (uint32_t bits : {12u, 16u})
        for (bool noise : {false, true}) {
            EncodeOptions o = options(24, 7, 1, bits, 8);
            const auto samples = makeSamples(size_t(24) * 7, bits, bits, noise);
            const auto jpeg = encodeLosslessJpeg(samples, o);
            CLosslessJpegDecoder d(jpeg.data(), jpeg.size(), CLosslessJpegDecoder::kAcceptPairPredictor);
            EXPECT_EQ(d.predictor(), 8u);
            std::vector<uint16_t> out(d.rowSamples() * d.height());
            d.decode(out.data(), out.size(), d.rowSamples());
            EXPECT_EQ(out, samples);
            EXPECT_TRUE(throwsTelmora([&] { CLosslessJpegDecoder plain(jpeg.data(), jpeg.size()); }));
        }
    std::vector<uint8_t> odd = encodeLosslessJpeg(makeSamples(24 * 7, 12, 1), options(24, 7, 1, 12, 8));
    // Patch the frame width to 23.
    for (size_t i = 0; i + 1 < odd.size(); ++i)
        if (odd[i] == 0xFF && odd[i + 1] == 0xC3) {
            odd[i + 8] = 0;
            odd[i + 9] = 23;
            break;
        }
    EXPECT_TRUE(throwsTelmora(
        [&] { CLosslessJpegDecoder d(odd.data(), odd.size(), CLosslessJpegDecoder::kAcceptPairPredictor); }));
}
