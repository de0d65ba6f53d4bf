// The family frame: which records accept a header, the parser factories of the families, table-order
// probing and raw-image classes without a factory.

#include "makers/frame/FamilyMatch.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/CObject.h"
#include "frame/PluginRecords.h"
#include "makers/frame/CUnbuiltFamilyParserFactory.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "testing/CameraRecord.h"
#include "testing/Expect.h"

namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values) out.push_back(uint8_t(v));
    return out;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::string& text) {
    a.insert(a.end(), text.begin(), text.end());
    return a;
}

std::vector<uint8_t> text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

const std::vector<uint8_t> kTIFFLittle = bytes({'I', 'I', 0x2A, 0, 8, 0, 0, 0});
const std::vector<uint8_t> kTIFFBig = bytes({'M', 'M', 0, 0x2A, 0, 0, 0, 8});

std::vector<uint8_t> padded(std::vector<uint8_t> header, size_t size) {
    header.resize(size, 0);
    return header;
}

struct headerCase_s {
    const char* name;
    std::vector<uint8_t> header;
    const char* typeIdentifier;  // handed to every record's match function; null for none
    std::set<uint32_t> records;  // the records that accept
};

// The records whose match function accepts the header (each called with the case's type identifier).
std::set<uint32_t> acceptingRecords(const headerCase_s& c) {
    uint32_t count = 0;
    const imagePluginRecord_s* const* table = pluginInfoTable(&count, nullptr);
    bk::Ref<bk::String> identifier = c.typeIdentifier ? bk::String::create(c.typeIdentifier) : bk::Ref<bk::String>();
    std::set<uint32_t> accepted;
    for (uint32_t i = 0; i < count; ++i)
        if (table[i]->matchHeader(c.header.data(), c.header.size(), identifier.get())) accepted.insert(i);
    return accepted;
}

TEST(family_match, HeaderCasesOfEveryFamily) {
    const std::vector<uint8_t> cr2 = kTIFFLittle + std::string("CR\x02\x00", 4);
    const std::vector<uint8_t> ciff = bytes({'I', 'I', 0x1A, 0, 0, 0}) + "HEAPCCDR";
    const headerCase_s cases[] = {
        {"CR2", padded(cr2, 16), nullptr, {3}},
        {"CR2 of 12 bytes", cr2, nullptr, {3}},
        {"CR2 of 11 bytes", std::vector<uint8_t>(cr2.begin(), cr2.end() - 1), nullptr, {}},
        {"CR2 in MM order", padded(kTIFFBig + std::string("CR\x02\x00", 4), 16), nullptr, {}},
        {"Canon TIF", padded(kTIFFBig + "\xBA\xB0\xAC\xBB", 16), nullptr, {0}},
        {"Canon TIF in II order", padded(kTIFFLittle + "\xBA\xB0\xAC\xBB", 16), nullptr, {}},
        {"CIFF", padded(ciff, 26), nullptr, {16}},
        {"CIFF of 13 bytes", std::vector<uint8_t>(ciff.begin(), ciff.end() - 1), nullptr, {}},
        {"big-endian CIFF", padded(bytes({'M', 'M', 0, 0, 0, 0x1A}) + "HEAPCCDR", 26), nullptr, {}},
        {"FUJIFILM", text("FUJIFILM"), nullptr, {17}},
        {"FUJIFIL", text("FUJIFIL"), nullptr, {}},
        {"II 2A 00 at the Panasonic test", padded(kTIFFLittle, 16), "com.panasonic.raw-image", {}},
        {"Panasonic II", bytes({'I', 'I', 0x55, 0}), nullptr, {18, 19, 20, 21}},
        {"Panasonic MM", bytes({'M', 'M', 0, 0x55}), nullptr, {18, 19, 20, 21}},
        {"Olympus IIRO", bytes({0x49, 0x49, 0x52, 0x4F, 8, 0, 0, 0}), nullptr, {24, 25}},
        {"Olympus MMOR", bytes({0x4D, 0x4D, 0x4F, 0x52}), nullptr, {24, 25}},
        {"Olympus IIRS", bytes({0x49, 0x49, 0x52, 0x53}), nullptr, {23, 25}},
        {"Olympus MMSR", bytes({0x4D, 0x4D, 0x53, 0x52}), nullptr, {}},
        {"IIQ in II order", kTIFFLittle + "IIII\x01waR", nullptr, {26}},
        {"IIQ in MM order", kTIFFBig + "MMMMRaw\x01", nullptr, {26}},
        {"IIQ of 15 bytes", kTIFFLittle + "IIII\x01wa", nullptr, {}},
        {"IIQ with a wrong mark", kTIFFLittle + "IIII\x01waW", nullptr, {}},
        {"IIQ marks of the other byte order", kTIFFLittle + "MMMMRaw\x01", nullptr, {}},
        {"MRW", bytes({0x00, 0x4D, 0x52, 0x4D}), nullptr, {22}},
        {"MRW of 3 bytes", bytes({0x00, 0x4D, 0x52}), nullptr, {}},
        {"NEF by its identifier", padded(kTIFFBig, 16), "com.nikon.raw-image", {7, 8}},
        {"NRW by its identifier", padded(kTIFFLittle, 16), "com.nikon.nrw-raw-image", {7, 8}},
        {"Nikon identifier on a JPEG", bytes({0xFF, 0xD8, 0xFF, 0xE0}), "com.nikon.raw-image", {}},
        {"SRW by its identifier", padded(kTIFFLittle, 16), "com.samsung.raw-image", {10}},
        {"SRF by its identifier", padded(kTIFFLittle, 16), "com.sony.raw-image", {11}},
        {"SRF identifier in MM order", padded(kTIFFBig, 16), "com.sony.raw-image", {}},
        {"a TIFF header alone", padded(kTIFFLittle, 16), nullptr, {}},
    };
    for (const headerCase_s& c : cases) EXPECT_EQ(acceptingRecords(c), c.records) << c.name;
}

// A family whose create function reports the header and slot it was given and makes no parser.
struct probeFamily_s {
    static inline std::string header;
    static inline uint64_t slot = 1;
    static inline int32_t position = -1;
    static CImageParser* create(const std::shared_ptr<CStream>& stream, CData* h, uint64_t* identificationSlot, bool,
                                bk::MutableDictionary*, bk::Data*) {
        header.assign(static_cast<const char*>(h->bytes()), h->length());
        slot = identificationSlot ? *identificationSlot : 1;
        position = stream->tell().value();
        return nullptr;
    }
};

TEST(family_match, FactoryReadsSixteenBytesAndRestoresThePosition) {
    CScopedAutoreleasePool pool;
    TImageParserRuntimeTypeFactory<probeFamily_s> factory;
    const std::vector<uint8_t> ciff = padded(bytes({'I', 'I', 0x1A, 0, 0, 0}) + "HEAPCCDR", 40);
    auto stream = CStream::createForMemory(ciff.data(), uint32_t(ciff.size()));
    stream->seek(5, kStreamSeekSet);
    EXPECT_EQ(factory.createParserForStream(stream, false, nullptr, nullptr), nullptr);
    EXPECT_EQ(probeFamily_s::header, std::string(ciff.begin(), ciff.begin() + 16));
    EXPECT_EQ(probeFamily_s::slot, 0u);
    EXPECT_EQ(probeFamily_s::position, 16);
    EXPECT_EQ(stream->tell().value(), 5);

    // 14 bytes satisfy the CIFF test but not the factory, which raises; the position stays.
    auto shortStream = CStream::createForMemory(ciff.data(), 14);
    shortStream->seek(3, kStreamSeekSet);
    EXPECT_TRUE(throwsTelmora([&] { factory.createParserForStream(shortStream, false, nullptr, nullptr); }));
    EXPECT_EQ(shortStream->tell().value(), 3);
    CUnbuiltFamilyParserFactory unbuilt;
    EXPECT_TRUE(throwsTelmora([&] { unbuilt.createParserForStream(shortStream, false, nullptr, nullptr); }));
    EXPECT_EQ(unbuilt.createParserForStream(stream, false, nullptr, nullptr), nullptr);
}

struct TestParser final : CImageParser {
    TestParser(const std::shared_ptr<CStream>& s, int id) : CImageParser(s, false, nullptr, nullptr), id(id) {}
    void parse() override { parsedBy.push_back(id); }
    std::string make() override { return "Test"; }
    std::string model() override { return "Model"; }
    std::vector<std::string> cameraKeyParts() override { return {"cr2", "canon", "test"}; }
    static inline std::vector<int> parsedBy;
    int id;
};

std::vector<std::string> gCalled;
CImageParser* makeParser(const CStreamRef& stream, const char* type, int id, bool give) {
    gCalled.push_back(type);
    if (!give) return nullptr;
    auto* p = new TestParser(stream, id);
    p->autorelease();
    return p;
}
bool gFirstGives = true;
CImageParser* createOR(const CStreamRef& s, const uint8_t*, CImageParser*&, bool, bk::MutableDictionary*, bk::Data*) {
    return makeParser(s, "or", 24, gFirstGives);
}
CImageParser* createORF(const CStreamRef& s, const uint8_t*, CImageParser*&, bool, bk::MutableDictionary*, bk::Data*) {
    return makeParser(s, "orf", 25, true);
}

TEST(family_match, FirstMatchingRecordInTableOrderWins) {
    CScopedAutoreleasePool pool;
    installRawImageCreation();
    setCameraPluginLookup([](const std::string&) -> CCameraPlugin* { return nullptr; });
    ASSERT_TRUE(registerParserCreateFunction("com.olympus.or-raw-image", createOR));
    ASSERT_TRUE(registerParserCreateFunction("com.olympus.raw-image", createORF));
    // Both Olympus "RO" records accept the header; the earlier one is asked first.
    const std::vector<uint8_t> file = padded(bytes({0x49, 0x49, 0x52, 0x4F, 8, 0, 0, 0}), 1024);
    auto stream = CStream::createForMemory(file.data(), uint32_t(file.size()));
    for (bool firstGives : {true, false}) {
        gFirstGives = firstGives;
        gCalled.clear();
        TestParser::parsedBy.clear();
        createRawImageFromStream(stream, nullptr, nullptr, false, nullptr, nullptr);
        if (firstGives) {
            EXPECT_EQ(gCalled, (std::vector<std::string>{"or"}));
            EXPECT_EQ(TestParser::parsedBy, (std::vector<int>{24}));
        } else {
            // A create function that makes no parser hands the file to the next matching record.
            EXPECT_EQ(gCalled, (std::vector<std::string>{"or", "orf"}));
            EXPECT_EQ(TestParser::parsedBy, (std::vector<int>{25}));
        }
    }
    // Probing reads the longest header any record needs.
    auto shortStream = CStream::createForMemory(file.data(), 700);
    EXPECT_TRUE(throwsTelmora([&] { createRawImageFromStream(shortStream, nullptr, nullptr, false, nullptr, nullptr); }));
    registerParserCreateFunction("com.olympus.or-raw-image", nullptr);
    registerParserCreateFunction("com.olympus.raw-image", nullptr);
    setCameraPluginLookup(nullptr);
}

TEST(family_match, RecordNamingAClassWithoutFactoryGivesNoRawImage) {
    CScopedAutoreleasePool pool;
    bk::AutoreleasePool values;
    installRawImageCreation();
    bk::Ref<bk::Dictionary> record = telmora::testing::cameraRecord({"4"}, "CRawImageNoSuchClass");
    std::vector<std::string> asked;
    setCameraPluginLookup([&](const std::string& key) -> CCameraPlugin* {
        asked.push_back(key);
        bk::Ref<bk::String> k = bk::String::create(key);
        return key == "cr2.canon.test" ? CCameraPlugin::create(k.get(), record.get()) : nullptr;
    });
    const std::vector<uint8_t> file(64, 0);
    auto stream = CStream::createForMemory(file.data(), uint32_t(file.size()));
    auto* parser = new TestParser(stream, 3);
    parser->autorelease();
    EXPECT_EQ(createRawImageForParser(parser, nullptr), nullptr);
    EXPECT_EQ(asked, (std::vector<std::string>{"cr2.canon.test"}));
    setCameraPluginLookup(nullptr);
}

}  // namespace
