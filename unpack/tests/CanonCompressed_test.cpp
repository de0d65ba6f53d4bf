#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/rawkit/CiffWriter.h"
#include "unpack/CCanonCompressedUnpacker.h"
#include "unpack/tests/UnpackTestUtil.h"

namespace {

using telmora::rawkit::encodeCanonCompressed;

struct crwData_s {
    std::vector<uint8_t> bytes;
    CStreamRef stream;
    explicit crwData_s(std::vector<uint8_t> data) : bytes(std::move(data)) {
        stream = CStream::createForMemory(bytes.data(), uint32_t(bytes.size()));
    }
};

std::shared_ptr<CCanonCompressedUnpacker> crw(const crwData_s& d, uint32_t w, uint32_t h, uint32_t table, bool low) {
    auto u = std::make_shared<CCanonCompressedUnpacker>(d.stream, 0, unpackSize_s{w, h},
                                                        makeGeomRect(0, 0, int32_t(w), int32_t(h)));
    u->setDataSize(uint32_t(d.bytes.size()));
    u->setDecoderTable(table);
    u->setLowBitsPresent(low);
    return u;
}

std::vector<uint16_t> decoded(CUnpacker& u) {
    auto data = u.unpaddedSensorData();
    std::vector<uint16_t> out;
    for (uint32_t y = 0; y < data->height(); ++y) out.insert(out.end(), data->row(y), data->row(y) + data->width());
    return out;
}

// Every table set, with and without low bits, over noise (long codes, runs broken by 0xFF skips) and over
// smooth data (zero runs and early block ends); widths whose rows end inside a block.
TEST(CanonCompressed, RoundTripsEveryTableSet) {
    for (uint32_t table : {0u, 1u, 2u})
        for (bool low : {false, true})
            for (bool noise : {false, true})
                for (auto [w, h] : {std::pair{8u, 8u}, {24u, 16u}, {40u, 13u}, {64u, 9u}}) {
                    if ((h % 8) * w % 64) continue;
                    SCOPED_TRACE("table " + std::to_string(table) + (low ? " low" : "") + (noise ? " noise " : " ") +
                                 std::to_string(w) + "x" + std::to_string(h));
                    std::vector<uint16_t> s = makeSamples(size_t(w) * h, low ? 12 : 10, w * 31 + h + table, noise);
                    if (!noise)
                        for (size_t i = 0; i < s.size(); i += 3) s[i] = s[i / 3];  // repeats: zero differences
                    const crwData_s d(encodeCanonCompressed(s, w, h, table, low));
                    EXPECT_EQ(decoded(*crw(d, w, h, table, low)), s);
                }
}

// The largest differences: the first sample of a block 1023 below its predecessor after one 511 above
// the row start (an 11-bit first difference), and 10-bit steps between the extremes inside a block.
TEST(CanonCompressed, LargestDifferences) {
    std::vector<uint16_t> s(128 * 8, 0);
    s[0] = 1023;
    s[62] = 1023;
    s[64] = 0;
    for (size_t i = 128; i < 192; i += 2) s[i] = 1023;
    const crwData_s d(encodeCanonCompressed(s, 128, 8, 1, false));
    EXPECT_EQ(decoded(*crw(d, 128, 8, 1, false)), s);
}

// Bad input raises before or while decoding, and nothing is kept: a second request raises again.
TEST(CanonCompressed, BadInputRaises) {
    const std::vector<uint16_t> s = makeSamples(64 * 8, 10, 5, true);
    const std::vector<uint8_t> good = encodeCanonCompressed(s, 64, 8, 0, false);
    struct badCase_s {
        const char* name;
        std::vector<uint8_t> data;
        uint32_t w, h, table;
        bool low;
    };
    std::vector<uint8_t> truncated(good.begin(), good.begin() + long(good.size()) / 2);
    std::vector<uint8_t> marker = good;
    marker[600] = 0xFF;
    marker[601] = 0xD9;  // a marker where the codes go on
    std::vector<uint8_t> garbage = good;
    for (size_t i = 514; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 37);
    const badCase_s cases[] = {
        {"truncated data", truncated, 64, 8, 0, false},
        {"marker inside the codes", marker, 64, 8, 0, false},
        {"garbage codes", garbage, 64, 8, 0, false},
        {"table set 3", good, 64, 8, 3, false},
        {"width not a multiple of 8", good, 60, 8, 0, false},
        {"last rows not whole blocks", good, 8, 12, 0, false},
        {"no room for the low bits", good, 64, 8, 0, true},
        {"more samples than the bytes can hold", good, 8000, 8000, 0, false},
        {"only the skipped bytes", std::vector<uint8_t>(514, 0), 64, 8, 0, false},
    };
    for (const badCase_s& c : cases) {
        SCOPED_TRACE(c.name);
        const crwData_s d(c.data);
        auto u = crw(d, c.w, c.h, c.table, c.low);
        EXPECT_TRUE(throwsTelmora([&] { u->unpaddedSensorData(); }));
        EXPECT_TRUE(throwsTelmora([&] { u->unpaddedSensorData(); }));
    }
}

}  // namespace
