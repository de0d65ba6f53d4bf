#include "frame/HeaderMatch.h"

#include <vector>

#include <gtest/gtest.h>

#include "frame/PluginRecords.h"

namespace {

// A TIFF header with IFD0 entries, written in either byte order.
class HeaderBuilder {
public:
    HeaderBuilder(bool bigEndian, size_t size) : mBig(bigEndian), mBytes(size, 0) {
        mBytes[0] = mBytes[1] = bigEndian ? 'M' : 'I';
        put16(2, 42);
    }
    void put16(size_t at, uint16_t v) {
        mBytes[at + (mBig ? 0 : 1)] = uint8_t(v >> 8);
        mBytes[at + (mBig ? 1 : 0)] = uint8_t(v);
    }
    void put32(size_t at, uint32_t v) {
        put16(at + (mBig ? 0 : 2), uint16_t(v >> 16));
        put16(at + (mBig ? 2 : 0), uint16_t(v));
    }
    // IFD at offset with the given entries {tag, type, count, value}.
    void ifd(size_t at, const std::vector<std::array<uint32_t, 4>>& entries) {
        put16(at, uint16_t(entries.size()));
        for (size_t i = 0; i < entries.size(); ++i) {
            size_t e = at + 2 + 12 * i;
            put16(e, uint16_t(entries[i][0]));
            put16(e + 2, uint16_t(entries[i][1]));
            put32(e + 4, entries[i][2]);
            put32(e + 8, entries[i][3]);
        }
    }
    void text(size_t at, const char* s) {
        for (size_t i = 0; s[i]; ++i) mBytes[at + i] = uint8_t(s[i]);
    }
    const uint8_t* data() const { return mBytes.data(); }
    uint64_t size() const { return mBytes.size(); }
    std::vector<uint8_t>& bytes() { return mBytes; }

private:
    bool mBig;
    std::vector<uint8_t> mBytes;
};

bk::Ref<bk::String> id(const char* text) { return bk::String::create(text); }

TEST(IsTIFFHeader, BothByteOrders) {
    const uint8_t little[] = {'I', 'I', 0x2A, 0};
    const uint8_t big[] = {'M', 'M', 0, 0x2A};
    const uint8_t mixed[] = {'I', 'M', 0x2A, 0};
    EXPECT_TRUE(isTIFFHeader(little, 4, 42));
    EXPECT_TRUE(isTIFFHeader(big, 4, 42));
    EXPECT_FALSE(isTIFFHeader(little, 3, 42));
    EXPECT_FALSE(isTIFFHeader(mixed, 4, 42));
    EXPECT_FALSE(isTIFFHeader(big, 4, 0x55));
}

TEST(MatchHeader, TIFFOnlyRecordsDecideByTheirOwnIdentifier) {
    const uint8_t header[] = {'I', 'I', 0x2A, 0};
    struct {
        SXBool (*match)(const uint8_t*, uint64_t, BKStringRef);
        const char* identifier;
    } cases[] = {{matchFFFHeader, "com.hasselblad.fff-raw-image"},
                 {matchPEFHeader, "com.pentax.raw-image"},
                 {matchARWHeader, "com.sony.arw-raw-image"},
                 {matchERFHeader, "com.epson.raw-image"},
                 {matchDCRHeader, "com.kodak.raw-image"}};
    auto other = id("com.adobe.raw-image");
    for (auto& c : cases) {
        auto own = id(c.identifier);
        EXPECT_TRUE(c.match(header, 4, own.get())) << c.identifier;
        EXPECT_FALSE(c.match(header, 4, other.get())) << c.identifier;
        EXPECT_FALSE(c.match(header, 4, nullptr)) << c.identifier;
        EXPECT_FALSE(c.match(header, 3, own.get())) << c.identifier;
    }
}

TEST(MatchHeader, EveryRecordRefusesFewerThanFourBytes) {
    uint32_t count = 0;
    const imagePluginRecord_s* const* table = pluginInfoTable(&count, nullptr);
    const uint8_t header[] = {'I', 'I', 0x2A};
    for (uint32_t i = 0; i < count; ++i)
        EXPECT_FALSE(table[i]->matchHeader(header, 3, *table[i]->typeIdentifier)) << i;
}

TEST(MatchDNGHeader, FindsDNGVersionInBothByteOrders) {
    for (bool big : {false, true}) {
        HeaderBuilder h(big, 512);
        h.put32(4, 8);
        h.ifd(8, {{0x0100, 4, 1, 100}, {0xC612, 1, 4, 0x01040000}});
        EXPECT_TRUE(matchDNGHeader(h.data(), h.size(), nullptr)) << big;
    }
}

TEST(MatchDNGHeader, IFDInsideHeaderWithoutVersionIsNotDNG) {
    HeaderBuilder h(false, 512);
    h.put32(4, 8);
    h.ifd(8, {{0x0100, 4, 1, 100}});
    auto adobe = id("com.adobe.raw-image");
    EXPECT_FALSE(matchDNGHeader(h.data(), h.size(), adobe.get()));

    // IFD0 at or beyond length - 2: decided by the type identifier.
    h.put32(4, 510);
    EXPECT_TRUE(matchDNGHeader(h.data(), h.size(), adobe.get()));
    auto dxo = id("com.dxo.raw-image");
    EXPECT_TRUE(matchDNGHeader(h.data(), h.size(), dxo.get()));
    EXPECT_FALSE(matchDNGHeader(h.data(), h.size(), nullptr));
}

TEST(MatchDNGHeader, ZeroEntriesAndEntriesPastTheHeader) {
    HeaderBuilder h(true, 512);
    h.put32(4, 8);
    h.ifd(8, {});
    auto adobe = id("com.adobe.raw-image");
    EXPECT_FALSE(matchDNGHeader(h.data(), h.size(), adobe.get()));

    // 40 entries declared, the header holds only part of them: decided by the type identifier.
    HeaderBuilder t(true, 100);
    t.put32(4, 8);
    t.put16(8, 40);
    EXPECT_TRUE(matchDNGHeader(t.data(), t.size(), adobe.get()));
    EXPECT_FALSE(matchDNGHeader(t.data(), t.size(), nullptr));
}

TEST(MatchLeafHeader, LeafTagOrIdentifier) {
    auto leaf = id("com.leafamerica.raw-image");
    HeaderBuilder h(true, 512);
    h.put32(4, 8);
    h.ifd(8, {{0x0100, 4, 1, 1}, {0x8606, 7, 4, 0}});
    EXPECT_TRUE(matchLeafHeader(h.data(), h.size(), nullptr));

    HeaderBuilder other(true, 512);
    other.put32(4, 16);
    other.ifd(16, {{0x8606, 7, 4, 0}});
    EXPECT_FALSE(matchLeafHeader(other.data(), other.size(), nullptr));
    EXPECT_TRUE(matchLeafHeader(other.data(), other.size(), leaf.get()));
}

// A Hasselblad-like header: Make, ColorMatrix1 and a sub-IFD holding the CFA.
HeaderBuilder hasselblad(bool big, bool withDNGVersion, const char* make) {
    HeaderBuilder h(big, 768);
    h.put32(4, 8);
    std::vector<std::array<uint32_t, 4>> entries = {
        {0x010F, 2, uint32_t(strlen(make) + 1), 400},
        {0x014A, 4, 1, 500},
        {0xC621, 10, 9, 600},
    };
    if (withDNGVersion) entries.push_back({0xC612, 1, 4, 0x01040000});
    h.ifd(8, entries);
    h.text(400, make);
    h.ifd(500, {{0x0100, 4, 1, 100}, {0x0106, 3, 1, 0}});
    h.put16(500 + 2 + 12 + 8, 0x8023);
    return h;
}

TEST(Match3FRHeader, HasselbladMarksWithoutDNGVersion) {
    auto own = id("com.hasselblad.3fr-raw-image");
    for (bool big : {false, true}) {
        HeaderBuilder h = hasselblad(big, false, "Hasselblad");
        EXPECT_TRUE(match3FRHeader(h.data(), h.size(), nullptr)) << big;

        HeaderBuilder dng = hasselblad(big, true, "Hasselblad");
        EXPECT_FALSE(match3FRHeader(dng.data(), dng.size(), nullptr)) << big;
        EXPECT_TRUE(match3FRHeader(dng.data(), dng.size(), own.get())) << big;
    }
}

TEST(Match3FRHeader, ShortMakeIsIgnoredAndOffsetsStayInside) {
    HeaderBuilder h = hasselblad(false, false, "Hass");
    EXPECT_FALSE(match3FRHeader(h.data(), h.size(), nullptr));

    // A sub-IFD offset beyond the header, and one whose entries would run past it.
    HeaderBuilder far = hasselblad(false, false, "Hasselblad");
    far.put32(8 + 2 + 12 + 8, 100000);
    EXPECT_FALSE(match3FRHeader(far.data(), far.size(), nullptr));
    HeaderBuilder tail = hasselblad(false, false, "Hasselblad");
    tail.put16(500, 300);
    EXPECT_FALSE(match3FRHeader(tail.data(), tail.size(), nullptr));
    // An offset outside the signed 32-bit range answers false.
    HeaderBuilder huge = hasselblad(false, false, "Hasselblad");
    huge.put32(8 + 2 + 8, 0x80000000u);
    auto own = id("com.hasselblad.3fr-raw-image");
    EXPECT_FALSE(match3FRHeader(huge.data(), huge.size(), own.get()));
}

TEST(MatchSR2Header, LittleEndianWithItsIdentifierOnly) {
    auto own = id("com.sony.sr2-raw-image");
    const uint8_t little[] = {'I', 'I', 0x2A, 0};
    const uint8_t big[] = {'M', 'M', 0, 0x2A};
    const uint8_t odd[] = {'I', 'I', 0x2A, 1};
    EXPECT_TRUE(matchSR2Header(little, 4, own.get()));
    EXPECT_FALSE(matchSR2Header(little, 4, nullptr));
    EXPECT_FALSE(matchSR2Header(big, 4, own.get()));
    EXPECT_FALSE(matchSR2Header(odd, 4, own.get()));
}

}  // namespace
