#include "unpack/CDNGLosslessJpegUnpacker.h"
#include "unpack/CLosslessJpegDecoder.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "testing/ljpeg/LosslessJpegEncoder.h"
#include "testing/rawkit/TiffWriter.h"
#include "unpack/tests/UnpackTestUtil.h"

namespace rk = telmora::rawkit;
using telmora::ljpeg::EncodeOptions;
using telmora::ljpeg::encodeLosslessJpeg;

namespace {

struct TiledCase {
    uint32_t width, height, tileWidth, tileLength, spp, components, bits, predictor, restartRows;
};

struct TiledFile {
    std::vector<uint8_t> bytes;
    CStreamRef stream;
    std::vector<uint32_t> offsets, counts;
    std::vector<uint16_t> samples;  // width x height x spp, the image as encoded
};

// A rawkit DNG whose raw IFD holds lossless-JPEG tiles of the given samples. Each tile's JPEG has
// `components` interleaved components, so its rows are tileWidth x spp / components samples wide.
TiledFile makeTiledDNG(const TiledCase& c, uint32_t seed) {
    TiledFile f;
    f.samples = makeSamples(size_t(c.width) * c.height * c.spp, c.bits, seed, seed & 1);
    const uint32_t across = (c.width + c.tileWidth - 1) / c.tileWidth, down = (c.height + c.tileLength - 1) / c.tileLength;
    std::vector<std::vector<uint8_t>> tiles;
    for (uint32_t ty = 0; ty < down; ++ty)
        for (uint32_t tx = 0; tx < across; ++tx) {
            // Edge tiles are padded by repeating the last sample of each row and the last row.
            std::vector<uint16_t> t(size_t(c.tileWidth) * c.tileLength * c.spp);
            for (uint32_t y = 0; y < c.tileLength; ++y)
                for (uint32_t x = 0; x < c.tileWidth; ++x)
                    for (uint32_t k = 0; k < c.spp; ++k) {
                        const uint32_t sx = std::min(tx * c.tileWidth + x, c.width - 1);
                        const uint32_t sy = std::min(ty * c.tileLength + y, c.height - 1);
                        t[(size_t(y) * c.tileWidth + x) * c.spp + k] = f.samples[(size_t(sy) * c.width + sx) * c.spp + k];
                    }
            EncodeOptions o;
            o.width = c.tileWidth * c.spp / c.components;
            o.height = c.tileLength;
            o.components = c.components;
            o.precision = c.bits;
            o.predictor = c.predictor;
            o.restartRows = c.restartRows;
            tiles.push_back(encodeLosslessJpeg(t, o));
        }
    rk::CTiffFile file(rk::ByteOrder::big);
    auto ifd0 = file.addIfd();
    ifd0->bytes(rk::tag::DNGVersion, {1, 4, 0, 0});
    ifd0->tileImage(c.width, c.height, std::vector<uint16_t>(c.spp, uint16_t(c.bits)), 7, c.spp == 1 ? 32803 : 34892,
                    tiles, c.tileWidth, c.tileLength);
    ifd0->shortValue(rk::tag::SamplesPerPixel, uint16_t(c.spp));
    f.bytes = file.bytes();
    // The tile offsets as written: each tile's bytes are unique, find them.
    for (const auto& t : tiles) {
        auto it = std::search(f.bytes.begin(), f.bytes.end(), t.begin(), t.end());
        f.offsets.push_back(uint32_t(it - f.bytes.begin()));
        f.counts.push_back(uint32_t(t.size()));
    }
    f.stream = CStream::createForMemory(f.bytes.data(), uint32_t(f.bytes.size()));
    return f;
}

std::shared_ptr<CDNGLosslessJpegUnpacker> unpackerFor(const TiledFile& f, const TiledCase& c) {
    const unpackSize_s size{c.width, c.height};
    const unpackSize_s aligned{(c.width + c.tileWidth - 1) / c.tileWidth * c.tileWidth,
                               (c.height + c.tileLength - 1) / c.tileLength * c.tileLength};
    std::shared_ptr<CDNGLosslessJpegUnpacker> u;
    if (c.spp == 1)
        u = std::make_shared<CDNGLosslessJpegUnpacker>(f.stream, f.offsets[0], size, aligned,
                                                       makeGeomRect(0, 0, int32_t(c.width), int32_t(c.height)));
    else
        u = std::make_shared<CDNGLosslessJpegLinearizedUnpacker>(f.stream, f.offsets[0], size, aligned,
                                                                 makeGeomRect(0, 0, int32_t(c.width), int32_t(c.height)),
                                                                 std::array<double, 4>{});
    u->setDataSize(f.counts[0]);
    u->setByteOrder(kStreamBigEndian);
    u->setDNGVersion(0x01040000);
    u->setTileLayout(c.tileWidth, c.tileLength, f.offsets, f.counts);
    if (c.spp == 1) {
        u->setFileSamplesPerPixel(1);
    } else {
        u->setUnpackedSamplesPerPixel(c.spp);
        u->setSamplesPerPixel(c.spp);
    }
    return u;
}

std::vector<uint16_t> rowsOf(const CSensorData& sd) {
    std::vector<uint16_t> v;
    for (uint32_t y = 0; y < sd.height(); ++y)
        v.insert(v.end(), sd.row(y), sd.row(y) + size_t(sd.width()) * sd.samplesPerPixel());
    return v;
}

}  // namespace

// Tiles with edges past the image, stripped (one tile), two-component CFA tiles, linear raw with three
// components, every predictor, 2..16 bits, restart intervals.
TEST(DNGLosslessJpegUnpacker, DecodesWhatWasEncoded) {
    const TiledCase cases[] = {
        {50, 30, 32, 16, 1, 1, 12, 1, 0},   // 2x2 grid with edge tiles
        {48, 20, 48, 20, 1, 2, 14, 6, 0},   // stripped, two components side by side
        {64, 64, 16, 16, 1, 2, 16, 4, 4},   // 16 tiles in parallel, restart intervals
        {33, 17, 16, 8, 1, 4, 10, 7, 2},    // four components
        {20, 12, 8, 8, 3, 3, 12, 5, 0},     // linear raw
        {20, 12, 20, 12, 3, 1, 8, 2, 3},    // linear raw in one component
        {24, 8, 24, 8, 1, 1, 2, 3, 1},      // 2-bit samples
    };
    uint32_t seed = 1;
    for (const TiledCase& c : cases) {
        const TiledFile f = makeTiledDNG(c, seed++);
        auto u = unpackerFor(f, c);
        auto sd = u->unpaddedSensorData();
        ASSERT_EQ(sd->width(), c.width);
        ASSERT_EQ(sd->height(), c.height);
        EXPECT_EQ(rowsOf(*sd), f.samples) << "case " << seed - 1;
    }
}

TEST(DNGLosslessJpegUnpacker, LinearizationTableAppliesAfterDecoding) {
    const TiledCase c{16, 8, 16, 8, 1, 1, 4, 1, 0};
    const TiledFile f = makeTiledDNG(c, 7);
    auto u = unpackerFor(f, c);
    std::vector<uint16_t> curve(16);
    for (size_t i = 0; i < 16; ++i) curve[i] = uint16_t(1000 + 3 * i);
    u->setLinearizationTable(curve);
    auto got = rowsOf(*u->unpaddedSensorData());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], curve[f.samples[i]]);
}

TEST(DNGLosslessJpegUnpacker, BadTileDataAndLayoutsThrow) {
    const TiledCase c{50, 30, 32, 16, 1, 1, 12, 1, 0};
    const TiledFile f = makeTiledDNG(c, 3);
    struct Layout {
        const char* what;
        uint32_t tw, th;
        std::vector<uint32_t> offsets, counts;
    };
    auto o = f.offsets;
    auto n = f.counts;
    const Layout layouts[] = {
        {"grid not covered", 32, 16, {o[0], o[1], o[2]}, {n[0], n[1], n[2]}},
        {"tiles too small for the JPEG rows", 16, 16, o, n},
        {"truncated tile", 32, 16, o, {n[0], n[1], n[2] / 2, n[3]}},
        {"tile past the file", 32, 16, {o[0], o[1], o[2], uint32_t(f.bytes.size() - 10)}, n},
        {"tile of another size", 32, 32, {o[0], o[1]}, {n[0], n[1]}},
    };
    for (const Layout& l : layouts) {
        auto u = unpackerFor(f, c);
        EXPECT_TRUE(throwsTelmora([&] {
            u->setTileLayout(l.tw, l.th, l.offsets, l.counts);
            u->unpaddedSensorData();
        })) << l.what;
    }
    auto u = unpackerFor(f, c);
    EXPECT_TRUE(throwsTelmora([&] { u->setTileLayout(32, 16, {o[0]}, {n[0], n[1]}); }));
    EXPECT_TRUE(throwsTelmora([&] { u->setTileLayout(0, 16, o, n); }));
    // Corrupt bytes inside one tile: an error, never samples.
    auto bytes = f.bytes;
    for (uint32_t i = f.offsets[1] + 200; i < f.offsets[1] + f.counts[1] - 4; ++i) bytes[i] = 0xFF;
    auto stream = CStream::createForMemory(bytes.data(), uint32_t(bytes.size()));
    auto bad = std::make_shared<CDNGLosslessJpegUnpacker>(stream, o[0], unpackSize_s{50, 30}, unpackSize_s{64, 32},
                                                          makeGeomRect(0, 0, 50, 30));
    bad->setTileLayout(32, 16, o, n);
    EXPECT_TRUE(throwsTelmora([&] { bad->unpaddedSensorData(); }));
}

TEST(LjpgUnpacker, DecodesOneJpegOfTheWholeImage) {
    const TiledCase c{40, 10, 40, 10, 1, 2, 12, 1, 0};
    const TiledFile f = makeTiledDNG(c, 11);
    auto u = std::make_shared<CLjpgUnpacker>(f.stream, f.offsets[0], unpackSize_s{40, 10}, makeGeomRect(0, 0, 40, 10),
                                             "Maker", "Model");
    u->setDataSize(f.counts[0]);
    u->setByteOrder(kStreamBigEndian);
    EXPECT_EQ(rowsOf(*u->unpaddedSensorData()), f.samples);
}

// Sizes that the data cannot hold are refused before the buffer is allocated: the sensor size against the
// tile bytes, and the frame size of a JPEG against its scan.
TEST(DNGLosslessJpegUnpacker, SizesPastTheDataThrowBeforeAllocating) {
    const TiledCase c{40, 10, 40, 10, 1, 2, 12, 1, 0};
    const TiledFile f = makeTiledDNG(c, 5);
    auto u = std::make_shared<CDNGLosslessJpegUnpacker>(f.stream, f.offsets[0], unpackSize_s{60000, 60000},
                                                        unpackSize_s{60000, 60000}, makeGeomRect(0, 0, 60000, 60000));
    u->setTileLayout(60000, 60000, f.offsets, f.counts);
    EXPECT_TRUE(throwsTelmora([&] { u->unpaddedSensorData(); }));
    // The frame header claims 65535 x 65535 x 2 samples.
    auto bytes = f.bytes;
    const uint32_t at = f.offsets[0];
    for (uint32_t i = at; i + 9 < at + f.counts[0]; ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xC3) {
            bytes[i + 5] = bytes[i + 6] = bytes[i + 7] = bytes[i + 8] = 0xFF;
            break;
        }
    EXPECT_TRUE(throwsTelmora([&] { CLosslessJpegDecoder(bytes.data() + at, f.counts[0]); }));
}
