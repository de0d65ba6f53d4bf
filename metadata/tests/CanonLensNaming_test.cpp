// The Canon lens naming among the lens dictionary's candidates, its fallback texts, the 45-point AF map
// and the maker-note header test.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metadata/makers/CMetadataParserCanon.h"
#include "metadata/tests/MetadataTestUtil.h"

namespace {

using namespace telmora::metadatatest;

struct candidate_s {
    const char* name;
    double s, l, a1, a2;
};

bk::Ref<bk::Array> entries(const std::vector<candidate_s>& list) {
    std::vector<bk::Ref<bk::Object>> out;
    for (const candidate_s& c : list) {
        bk::Ref<bk::String> name = bk::String::create(c.name);
        bk::Ref<bk::Number> s = bk::Number::create(c.s), l = bk::Number::create(c.l), a1 = bk::Number::create(c.a1),
                            a2 = bk::Number::create(c.a2);
        out.push_back(bk::Array::create({name.get(), s.get(), l.get(), a1.get(), a2.get()}));
    }
    return bk::Array::create(out);
}

// A parser over an empty stream, only for its naming.
struct naming_s {
    MemoryFile file{std::vector<uint8_t>(16, 0)};
    bk::Ref<bk::MutableDictionary> props = bk::MutableDictionary::create();
    CMetadataParserCanon* parser = new CMetadataParserCanon(file.stream, props.get(), nullptr);
    ~naming_s() {
        parser->release();
        setCanonLensDictionaryLookup(nullptr);
    }
};

TEST(CanonLensNaming, CandidatesAndFallbacks) {
    const std::vector<candidate_s> n1n2 = {{"N1", 24, 70, 2.8, 2.8}, {"N2", 24, 105, 4, 4}};
    struct case_s {
        const char* name;
        std::vector<candidate_s> candidates;  // under identifier 7; empty: no dictionary
        const char* lensText;
        double minFocal, maxFocal, maxAperture;
        const char* expected;
    } cases[] = {
        {"one candidate whatever the focal data", {{"Only", 10, 20, 4, 4}}, nullptr, 50, 50, 1.4, "Only"},
        {"N1/N2 -> N2", n1n2, nullptr, 24, 105, 4.0, "N2"},
        {"both pass", {{"A", 24, 70, 2.8, 2.8}, {"B", 24, 70, 2.8, 2.8}}, nullptr, 24, 70, 2.8, "A or B"},
        {"no aperture: F is R", n1n2, nullptr, 24, 70, 0, "N1"},
        {"extender 1.4", {{"[X] P", 300, 300, 2.8, 2.8}, {"Q", 100, 100, 2, 2}}, nullptr, 420, 420, 4.0, "P + 1.4x"},
        {"no dictionary, lens text", {}, "EF50mm", 0, 0, 0, "Canon EF50mm"},
        {"no dictionary, Canon text", {}, "Canon EF50mm", 0, 0, 0, "Canon EF50mm"},
        {"no dictionary, zoom range", {}, nullptr, 18, 55, 0, " 18.0-55.0mm"},
        {"no dictionary, prime", {}, nullptr, 50, 50, 0, " 50.0mm"},
        {"no dictionary, nothing", {}, nullptr, 0, 0, 0, ""},
    };
    for (const case_s& c : cases) {
        SCOPED_TRACE(c.name);
        bk::AutoreleasePool values;
        CScopedAutoreleasePool pool;
        naming_s n;
        bk::Ref<bk::Dictionary> dictionary;
        if (!c.candidates.empty()) {
            bk::Ref<bk::Array> list = entries(c.candidates);
            dictionary = bk::Dictionary::create({{"7", list.get()}});
        }
        setCanonLensDictionaryLookup([&](const char*) { return dictionary; });
        bk::Ref<bk::String> text = c.lensText ? bk::String::create(c.lensText) : bk::Ref<bk::String>();
        bk::Ref<bk::String> name = n.parser->lensNameForLensID(7, text.get(), 0, c.minFocal, c.maxFocal, c.maxAperture);
        ASSERT_TRUE(name);
        EXPECT_EQ(name->utf8(), c.expected);
    }
}

TEST(CanonLensNaming, FortyFivePointMapAndHeaders) {
    metadataAFArea_s r{};
    int32_t frame[2] = {};
    ASSERT_TRUE(CMetadataParserCanon::afPointRect45(0x80000232, "C06", r, frame));
    EXPECT_EQ(r.centreX, 0);
    EXPECT_EQ(r.centreY, 0);
    EXPECT_EQ(r.width, 118);
    EXPECT_EQ(r.height, 164);
    EXPECT_EQ(frame[0], 3504);
    EXPECT_EQ(frame[1], 2336);
    EXPECT_FALSE(CMetadataParserCanon::afPointRect45(0x80000232, "E08", r, frame));

    struct header_s {
        std::vector<uint8_t> bytes;
        bool accepted;
    } headers[] = {
        {{'I', 'I', 0x2A, 0, 0, 0, 0, 0, 'C', 'R', 2, 0}, true},
        {{'I', 'I', 0x2A, 0, 0, 0, 0, 0, 'C', 'R', 2}, false},  // 11 bytes
        {{'M', 'M', 0, 0x2A, 0, 0, 0, 0, 'C', 'R', 2, 0}, false},
        {{'M', 'M', 0, 0x2A, 0, 0, 0, 0, 0xBA, 0xB0, 0xAC, 0xBB}, true},
    };
    for (const header_s& h : headers)
        EXPECT_EQ(CMetadataParserCanon::probeHeader(h.bytes.data(), h.bytes.size()), h.accepted) << h.bytes.size();
}

}  // namespace

#include "testing/rawkit/CiffWriter.h"

namespace {

// CIFF files are read from 1 MiB on: a 900 KiB file writes nothing.
TEST(CanonCIFFMetadata, FilesUnderOneMiBAreNotRead) {
    for (uint32_t size : {900u * 1024, 1024u * 1024}) {
        SCOPED_TRACE(size);
        telmora::rawkit::crwCamera_s c;
        c.model = "Canon PowerShot G2";
        c.cameraId = 0x1100000;
        c.sensorWidth = 64;
        c.sensorHeight = 8;
        c.cropRight = 63;
        c.cropBottom = 7;
        c.samples.assign(64 * 8, 300);
        c.jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
        c.firmware = "Firmware Version 1.00";
        c.padTo = size;
        bk::Ref<bk::MutableDictionary> props = parseProperties(telmora::rawkit::crwFile(c));
        EXPECT_EQ(valueText(props.get(), "{TIFF}", "Model"), size < 1048576 ? "-" : "Canon PowerShot G2");
        EXPECT_EQ(valueText(props.get(), "{ExifAux}", "FirmwareVersion"), size < 1048576 ? "-" : "1.00");
    }
}

// The shot record's ISO code: 268 is 1000, 160 is 100, and a code beyond any integer ISO gives 0.
TEST(CanonCIFFMetadata, ISOCodes) {
    for (const auto& [code, iso] : std::vector<std::pair<uint16_t, const char*>>{{268, "[1000]"}, {160, "[100]"}, {65535, "[0]"}}) {
        SCOPED_TRACE(code);
        telmora::rawkit::crwCamera_s c;
        c.model = "Canon PowerShot G2";
        c.sensorWidth = 64;
        c.sensorHeight = 8;
        c.cropRight = 63;
        c.cropBottom = 7;
        c.samples.assign(64 * 8, 300);
        c.jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
        c.shotInfo.assign(25, 0);
        c.shotInfo[2] = code;
        c.padTo = 1 << 20;
        bk::Ref<bk::MutableDictionary> props = parseProperties(telmora::rawkit::crwFile(c));
        EXPECT_EQ(valueText(props.get(), "{Exif}", "ISOSpeedRatings"), iso);
    }
}

}  // namespace
