#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "parsing/CImageParser.h"
#include "support/CCameraPlugin.h"
#include "support/FactoryRegistry.h"
#include "support/LegacyCameraIdentifiers.h"
#include "support/tests/SupportTestUtil.h"

namespace {

// Raw-image factories that answer a marker per class instead of building a raw image.
int gMarkers[2];
struct MarkerFactory final : CRawImageBaseFactory {
    explicit MarkerFactory(int i) : index(i) {}
    CRawImage* create(CImageParser*) override { return reinterpret_cast<CRawImage*>(&gMarkers[index]); }
    int index;
};
CRawImageBaseFactory* makeFirst() { return new MarkerFactory(0); }
CRawImageBaseFactory* makeSecond() { return new MarkerFactory(1); }

struct HeaderFactory final : CImageParserBaseFactory {
    std::string header;
    CImageParser* createParserWithHeader(const std::shared_ptr<CStream>&, CData* h, uint64_t* slot, bool,
                                         bk::MutableDictionary*, bk::Data*) override {
        header.assign(static_cast<const char*>(h->bytes()), h->length());
        EXPECT_EQ(*slot, 0u);
        return nullptr;
    }
};

struct TestParser final : CImageParser {
    explicit TestParser(const std::shared_ptr<CStream>& s) : CImageParser(s, false, nullptr, nullptr) {}
    void parse() override {}
    std::string make() override { return "Test"; }
    std::string model() override { return "Model"; }
};

TEST(FactoryRegistryTest, TableHoldsEveryClassOnce) {
    std::set<std::string> parsers, rawImages;
    for (const auto& row : factoryRegistrationTable()) {
        if (row.parserClass) parsers.insert(row.parserClass);
        for (const char* name : row.rawImageClasses) rawImages.insert(name);
    }
    EXPECT_EQ(parsers.size(), 21u);
    EXPECT_EQ(rawImages.size(), 38u);
    EXPECT_FALSE(provideRawImageFactoryMaker("CRawImageUnsupported", makeFirst));
    EXPECT_FALSE(provideRawImageFactoryMaker("crawimageadobedng", makeFirst));
}

TEST(FactoryRegistryTest, ClassNamesChooseTheirFactory) {
    CScopedAutoreleasePool pool;
    ASSERT_TRUE(provideRawImageFactoryMaker("CRawImageAdobeDNG", makeFirst));
    ASSERT_TRUE(provideRawImageFactoryMaker("CRawImagePluginBase", makeSecond));
    registerAllFactories();
    const size_t count = registeredRawImageFactoryCount();
    registerAllFactories();
    EXPECT_EQ(registeredRawImageFactoryCount(), count);
    // A second factory under a registered name leaves the first one.
    MarkerFactory* second = new MarkerFactory(1);
    registerRawImageFactory("CRawImageAdobeDNG", second);
    EXPECT_EQ(registeredRawImageFactoryCount(), count);

    const char data[32] = "0123456789abcdefghij";
    std::shared_ptr<CStream> stream = CStream::createForMemory(data, sizeof data);
    TestParser* parser = new TestParser(stream);
    struct {
        const char* className;
        CRawImage* expected;
    } cases[] = {
        {"CRawImageAdobeDNG", reinterpret_cast<CRawImage*>(&gMarkers[0])},
        {"CRawImagePluginBase", reinterpret_cast<CRawImage*>(&gMarkers[1])},
        {"crawimageadobedng", nullptr},
        {"CRawImageUnsupported", nullptr},
        {"CRawImageNikonBase", nullptr},  // no factory handed in
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto record = dictionaryFromPlist(std::string("<key>rawImageClass</key><dict><key>className</key><string>") +
                                          c.className + "</string></dict>");
        parser->supportEntry = CCameraPlugin::create(nullptr, record.get());
        EXPECT_EQ(createRawImageByClassName(parser), c.expected) << c.className;
    }
    parser->supportEntry = CCameraPlugin::create(nullptr, nullptr);
    EXPECT_TRUE(throwsTelmora([&] { createRawImageByClassName(parser); }));
    parser->supportEntry = nullptr;
    parser->release();
    delete second;  // never stored
}

TEST(FactoryRegistryTest, ParserFactoryReadsTheHeaderAndRestoresThePosition) {
    CScopedAutoreleasePool pool;
    const char data[20] = "ABCDEFGHIJKLMNOPQRS";
    std::shared_ptr<CStream> stream = CStream::createForMemory(data, sizeof data);
    stream->seek(5, kStreamSeekSet);
    HeaderFactory factory;
    EXPECT_EQ(factory.createParserForStream(stream, false, nullptr, nullptr), nullptr);
    EXPECT_EQ(factory.header, "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(stream->tell().value(), 5);

    std::shared_ptr<CStream> small = CStream::createForMemory(data, 10);
    small->seek(3, kStreamSeekSet);
    EXPECT_TRUE(throwsTelmora([&] { factory.createParserForStream(small, false, nullptr, nullptr); }));
    EXPECT_EQ(small->tell().value(), 3);
}

// Legacy identifiers ---------------------------------------------------------------------------------------

TEST(LegacyCameraIdentifierTest, MapsIdentifiersToCameraKeys) {
    EXPECT_EQ(legacyCameraIdentifierCount(), 732u);
    EXPECT_EQ(cameraIdentifierMap().size(), 732u);
    struct {
        const char* identifier;
        const char* key;
    } cases[] = {
        {"Canon EOS 20D", "cr2.canon.2147484021.3596.2360"},
        {"canon eos 20d", "canon eos 20d"},
        {"Canon EOS 20D ", "Canon EOS 20D "},
        {"cr2.canon.2147484021.3596.2360", "cr2.canon.2147484021.3596.2360"},
        {"Canon EOS 20D dng", "dng.adobe.CanonEOS20D"},
        {"Canon EOS Kiss Digital N", "cr2.canon.2147484041.3516.2328"},
        {"TMID_CanonEOS40D_sraw", "cr2.canon.2147484048.sraw"},
        {"Nikon D300+", "nef.nikon.D300"},
        {"TMID_SamsungGX10 dng", "dng.adobe.SAMSUNGGX10"},
        {"TMID_SamsungGX10", "TMID_SamsungGX10"},
        {"TMID_AdobeDNG dng", "dng.adobe.generic"},
        {"TMID_CanonEOS1DX dng", "xxxx"},
        {"Hasselblad 31MP dng", "3fr.hasselblad.8"},
        {"Pentax *ist D", "xxxxx"},
        {"Olympus C70Z,C7000Z dng", "xxxxx"},
        {"TMID_OlympusEM5 dng", "TMID_OlympusEM5 dng"},
    };
    for (const auto& c : cases) EXPECT_EQ(legacyCameraIdentifier(c.identifier), c.key) << c.identifier;
}

TEST(LegacyCameraIdentifierTest, DngIdentifiers) {
    struct {
        const char* identifier;
        bool dng;
    } cases[] = {
        {"Canon EOS 20D dng", true},        {"Canon EOS 20D", false},
        {"dng.adobe.CanonEOS20D", true},    {"cr2.canon.2147484021.3596.2360", false},
        {"dng.adobe.dng.x", false},         {"dng", false},
        {"Model 1.5 dng", true},            {"dng.", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isDngCameraIdentifier(c.identifier), c.dng) << c.identifier;
    EXPECT_FALSE(hasTwoOrMoreDots(""));
    EXPECT_FALSE(hasTwoOrMoreDots("a.b"));
    EXPECT_TRUE(hasTwoOrMoreDots("a..b"));
}

TEST(LegacyCameraIdentifierTest, FirstUseFromTwoThreadsSharesOneTable) {
    const cameraIdentifierMap_s* seen[2] = {nullptr, nullptr};
    std::thread a([&] { seen[0] = &cameraIdentifierMap(); });
    std::thread b([&] { seen[1] = &cameraIdentifierMap(); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
}

}  // namespace
