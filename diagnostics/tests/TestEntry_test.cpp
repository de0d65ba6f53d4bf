// The test entry over rawkit DNGs with camera records made in memory: the entry keys for the offered
// methods, what each entry holds, the checksums, and what bad input gives.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/TestEntry.h"
#include "makers/fuji/CRawImageFuji.h"
#include "platform/fluxel/FLFilter.h"
#include "platform/fluxel/FLImage.h"
#include "platform/basekit/Collections.h"
#include "rawimage/CRawImage.h"
#include "rawimage/tests/RawImageFixture.h"
#include "testing/rawkit/RafWriter.h"

namespace fs = std::filesystem;
using namespace telmora::rawkit;
using rawimage_test::cameraRecord;

namespace {

using Keys = std::vector<std::string>;

class TestEntry : public rawimage_test::RawImageFixture {
protected:
    void SetUp() override {
        RawImageFixture::SetUp();
        fs::create_directories(dir);
    }
    void TearDown() override {
        RawImageFixture::TearDown();
        fs::remove_all(dir);
    }

    std::string write(const std::vector<uint8_t>& bytes, const std::string& name = "scene.dng") {
        const fs::path path = dir / name;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f && !bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
        if (f) std::fclose(f);
        return path.string();
    }

    static dngSpec_s scene() {
        dngSpec_s s;
        s.width = 64;
        s.height = 48;
        s.backwardVersion = dngVersion_t{1, 1, 0, 0};
        return s;
    }

    bk::Ref<bk::MutableDictionary> run(const std::string& path) {
        bk::Ref<bk::String> p = bk::String::create(path);
        bk::Ref<bk::Dictionary> arguments = bk::Dictionary::create({{"path", p.get()}});
        return bk::adopt(TelmoraTP(arguments.get()));
    }

    static Keys keysOf(const bk::Dictionary* d) {
        Keys keys;
        if (d)
            d->forEachObject([&](bk::Object* key, bk::Object*) {
                keys.push_back(bk::describe(key));
                return true;
            });
        return keys;
    }

    const fs::path dir = fs::path(::testing::TempDir()) / ("telmora-tp-" + std::to_string(::getpid()));
};

}  // namespace

TEST(TestEntryDigest, TextOfAbc) {
    EXPECT_EQ(tpDigestText("abc", 3), "ba78:16bf:8f01:cfea:4141:40de:5dae:2223:b003:61a3:9617:7a9c:b410:ff61:f200:15ad");
}

// An unusable argument gives null; a file that gives no raw image gives the empty "reconstruction" alone.
TEST_F(TestEntry, BadInput) {
    EXPECT_EQ(bk::adopt(TelmoraTP(nullptr)), nullptr);
    bk::Ref<bk::String> text = bk::String::create("x");
    bk::Ref<bk::Number> number = bk::Number::create(int32_t(1));
    bk::Ref<bk::Dictionary> noPath = bk::Dictionary::create({{"file", text.get()}});
    bk::Ref<bk::Dictionary> numberPath = bk::Dictionary::create({{"path", number.get()}});
    for (const bk::Object* argument : {static_cast<const bk::Object*>(text.get()), static_cast<const bk::Object*>(noPath.get()),
                                       static_cast<const bk::Object*>(numberPath.get())})
        // As a caller of the exported entry passes it: any object behind the dictionary type.
        EXPECT_EQ(bk::adopt(TelmoraTP(reinterpret_cast<BKDictionaryRef>(const_cast<bk::Object*>(argument)))), nullptr);

    records[key] = cameraRecord({"2"});
    const std::vector<uint8_t> dng = makeDng(scene()).bytes();
    struct Case {
        const char* what;
        std::string path;
    } cases[] = {{"missing", (dir / "missing.dng").string()},
                 {"empty", write({}, "empty.dng")},
                 {"not raw", write(std::vector<uint8_t>(4096, 'x'), "text.dng")},
                 {"a directory", dir.string()},
                 {"cut in the header", write(std::vector<uint8_t>(dng.begin(), dng.begin() + 16), "cut.dng")}};
    for (const Case& c : cases) {
        bk::Ref<bk::MutableDictionary> result = run(c.path);
        ASSERT_NE(result, nullptr) << c.what;
        EXPECT_EQ(keysOf(result.get()), Keys({"reconstruction"})) << c.what;
        EXPECT_TRUE(keysOf(result->getDictionary("reconstruction")).empty()) << c.what;
    }
    // Above 0xFFFFFFFF bytes: refused before reading (the file is sparse, so reading would take long).
    const std::string huge = write({}, "huge.dng");
    ASSERT_EQ(::truncate(huge.c_str(), off_t(0x100000000ll)), 0);
    EXPECT_EQ(tpLoadFile(huge).data, nullptr);
    // Cut inside the samples: the file parses, the sensor data do not decode.
    bk::Ref<bk::MutableDictionary> cut = run(write(std::vector<uint8_t>(dng.begin(), dng.end() - 1000), "short.dng"));
    ASSERT_NE(cut, nullptr);
    ASSERT_NE(cut->getDictionary("reconstruction"), nullptr);
    EXPECT_EQ(cut->get("rawdata_checksum"), nullptr);
}

// Entry keys in the order of the offered methods; methods without an entry ("2.1", "7", "8") and
// collectors whose record cannot be had leave nothing.
TEST_F(TestEntry, EntryKeysFollowTheOfferedMethods) {
    struct Case {
        std::vector<std::string> recorded;
        Keys entries;
    } cases[] = {
        {{"2", "1", "0"},
         {"v2 halfsize", "v2", "v2 kalvo", "v2.dng", "v2.dng kalvo", "v1", "v1 kalvo", "v0", "v0 kalvo"}},
        // The file is V4-faux, so "4" and "5" dump the version-3 record; "6" and "6.dng" dump the V4 record
        // at each of their five levels.
        {{"8", "7", "6", "5", "4", "3", "2.1", "2"},
         {"v6 halfsize", "v6", "v6 kalvo", "v6 kalvo 1.5", "v6 kalvo 2", "v6 kalvo 3", "v6.dng", "v6.dng kalvo",
          "v6.dng kalvo 1.5", "v6.dng kalvo 2", "v6.dng kalvo 3", "v5 halfsize", "v5", "v5 kalvo", "v4 halfsize", "v4", "v4 kalvo", "v3 halfsize", "v3",
          "v3 kalvo", "v2 halfsize", "v2", "v2 kalvo", "v2.dng", "v2.dng kalvo"}},
    };
    const std::string path = write(makeDng(scene()).bytes());
    for (const Case& c : cases) {
        records[key] = cameraRecord(c.recorded);
        bk::Ref<bk::MutableDictionary> result = run(path);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(keysOf(result.get()), Keys({"reconstruction", "metadata", "rawdata_checksum"}));
        EXPECT_EQ(keysOf(result->getDictionary("reconstruction")), c.entries) << c.recorded.size() << " methods";
    }
}

// What a collector and a half-size entry hold; linear raw data have no record or lens dump in their
// collector entries.
TEST_F(TestEntry, EntriesHoldTheirDumps) {
    records[key] = cameraRecord({"2"});
    const std::string path = write(makeDng(scene()).bytes());
    bk::Ref<bk::MutableDictionary> result = run(path);
    ASSERT_NE(result, nullptr);
    const bk::Dictionary* reconstruction = result->getDictionary("reconstruction");
    ASSERT_NE(reconstruction, nullptr);
    const bk::Dictionary* v2 = reconstruction->getDictionary("v2");
    const bk::Dictionary* half = reconstruction->getDictionary("v2 halfsize");
    ASSERT_TRUE(v2 && half);
    EXPECT_EQ(keysOf(v2), Keys({"DebayerParameters", "ReconstructionData", "KalvoImageFilterParameters"}));
    EXPECT_EQ(keysOf(half), Keys({"DebayerParameters", "ReconstructionData", "KalvoImageFilterParameters"}));
    const bk::Dictionary* geometry = v2->getDictionary("DebayerParameters");
    ASSERT_NE(geometry, nullptr);
    // One block over the whole output, where the raw image of that method places it.
    tpFile_s file = tpLoadFile(path);
    CRawImage* raw = tpRawImageForMethod(file, "2", 0);
    ASSERT_NE(raw, nullptr);
    const geomSize_t target = raw->targetSize(), active = raw->activeSizeAligned();
    const geomPoint_t origin = raw->alignedCropRectForBlocks().origin;
    const std::pair<const char*, int64_t> numbers[] = {
        {"sourceWidth", active.width}, {"sourceHeight", active.height}, {"destWidth", target.width},
        {"destHeight", target.height}, {"destHorizOffset", origin.x},   {"destVertOffset", origin.y},
        {"sourceRowBytes", 0},         {"tileCount", 0}};
    for (const auto& [name, value] : numbers)
        EXPECT_EQ(geometry->getNumber(name)->int64Value(), value) << name << ": " << bk::describe(geometry);
    EXPECT_NE(v2->getDictionary("ReconstructionData")->get("noiseEstimate"), nullptr) << "the V2 record";
    EXPECT_TRUE(keysOf(v2->getDictionary("KalvoImageFilterParameters")).empty()) << "no lens filter";
    const bk::Dictionary* source = half->getDictionary("DebayerParameters");
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->getNumber("destBitsPerSample")->int64Value(), 16);
    EXPECT_EQ(source->getNumber("destRowBytes")->int64Value(), 0);
    EXPECT_NE(half->getDictionary("ReconstructionData")->get("hrkind"), nullptr) << "the half-size record";

    dngSpec_s linear = scene();
    linear.linearRaw = true;
    records["dng.adobe.generic"] = cameraRecord({"6"});
    result = run(write(makeDng(linear).bytes(), "linear.dng"));
    ASSERT_NE(result, nullptr);
    reconstruction = result->getDictionary("reconstruction");
    ASSERT_NE(reconstruction, nullptr);
    const Keys entries = keysOf(reconstruction);
    ASSERT_FALSE(entries.empty());
    for (const std::string& entry : entries) {
        const Keys held = keysOf(reconstruction->getDictionary(entry));
        if (entry.find("halfsize") != std::string::npos) {
            EXPECT_NE(std::find(held.begin(), held.end(), "ReconstructionData"), held.end()) << entry;
        } else {
            EXPECT_EQ(held, Keys({"DebayerParameters"})) << entry;
        }
    }
}

// Method 6 dumps the V4 record with the settings behind it at each level; the settings' bitmapType stands.
TEST_F(TestEntry, MethodSixDumpsTheVersionFourRecord) {
    records[key] = cameraRecord({"6"});
    const std::string path = write(makeDng(scene()).bytes());
    bk::Ref<bk::MutableDictionary> result = run(path);
    ASSERT_NE(result, nullptr);
    const bk::Dictionary* reconstruction = result->getDictionary("reconstruction");
    ASSERT_NE(reconstruction, nullptr);
    tpFile_s file = tpLoadFile(path);
    for (const char* entry : {"v6", "v6 kalvo", "v6 kalvo 1.5", "v6 kalvo 2", "v6 kalvo 3", "v6.dng kalvo 3"}) {
        const bk::Dictionary* d = reconstruction->getDictionary(entry);
        ASSERT_NE(d, nullptr) << entry;
        EXPECT_EQ(d->get("BayerImageHash"), nullptr) << "no image source in this process";
        const bk::Dictionary* record = d->getDictionary("ReconstructionData");
        ASSERT_NE(record, nullptr) << entry;
        EXPECT_NE(record->get("representativeNoiseAmount"), nullptr) << entry;
        EXPECT_NE(record->get("fujiLensParameters.FujiLensCorrectionEnable"), nullptr) << entry;
    }
    CRawImage* raw = tpRawImageForMethod(file, "6", 0);
    ASSERT_NE(raw, nullptr);
    const auto kept = raw->reconstructionRecordV4WithNoiseReduction(uint32_t(raw->effectiveKalvoLevel()), true);
    ASSERT_NE(kept, nullptr);
    const bk::Dictionary* v6 = reconstruction->getDictionary("v6")->getDictionary("ReconstructionData");
    EXPECT_EQ(v6->getNumber("bitmapType")->int64Value(), kept->noiseReduction.bitmapType);
    EXPECT_EQ(v6->getString("pattern")->utf8(), "0x94949494") << bk::describe(v6);
    tpReleaseFile(file);
}

// The checksum is the digest of the decoded samples, rows in order; the metadata are the file's properties.
TEST_F(TestEntry, ChecksumAndMetadata) {
    records[key] = cameraRecord({"2"});
    dngSpec_s s = scene();
    s.samples = testSamples(s.width, s.height, 16, 1);
    std::vector<uint8_t> bytes;
    for (uint16_t v : s.samples) {
        bytes.push_back(uint8_t(v & 0xFF));
        bytes.push_back(uint8_t(v >> 8));
    }
    tpFile_s file = tpLoadFile(write(makeDng(s).bytes()));
    ASSERT_NE(file.data, nullptr);
    ASSERT_NE(file.typeIdentifier, nullptr) << "the DNG record names the extension";
    bk::Ref<bk::String> checksum = tpRawDataChecksum(file);
    ASSERT_NE(checksum, nullptr);
    EXPECT_EQ(checksum->utf8(), tpDigestText(bytes.data(), bytes.size()));
    bk::Ref<bk::Dictionary> metadata = tpMetadataDictionary(file);
    ASSERT_NE(metadata, nullptr);
    EXPECT_FALSE(keysOf(metadata.get()).empty());
    bk::Ref<bk::Array> methods = tpSupportedMethods(file);
    ASSERT_NE(methods, nullptr);
    EXPECT_EQ(bk::describe(methods->at(0)), "2");
    // No image source is installed in this process: no filter trees, and no entry fails for it.
    EXPECT_EQ(tpFilterTreeDescription(file, "2", 0), nullptr);
    tpReleaseFile(file);
    EXPECT_EQ(file.data, nullptr);
}

namespace {

// A filter of the tests whose output is a node named after its class, over its input.
class NamedFilter : public FLFilter {
public:
    using FLFilter::FLFilter;
    FLImageRef outputImage() const override {
        FLImage* input = imageInput(kFLInputImageKey);
        if (!input) return nullptr;
        return FLImage::perPixel([](const FLPixelRowArgs&) {}, {bk::retained(input)}, kFLFormatDefault, nullptr, false,
                                 className());
    }
};

FLFilterClass gFirst("TestEntryFirst", [] { return bk::adopt<FLFilter>(new NamedFilter(&gFirst)); }, {"inputImage"},
                     [] { return bk::Dictionary::create({}); });
FLFilterClass gSecond("TestEntrySecond", [] { return bk::adopt<FLFilter>(new NamedFilter(&gSecond)); }, {"inputImage"},
                      [] { return bk::Dictionary::create({}); });

}  // namespace

// The tree after the filters has them over the image in the array's order; each filter lets the image go.
TEST(TestEntryTrees, TheFiltersGoOverTheImageInOrder) {
    auto pixels = std::make_shared<std::vector<uint16_t>>(3 * 8 * 4, 0);
    FLImageRef image = FLImage::overBytes(pixels->data(), pixels->size() * 2, 8 * 6, 8, 4, kFLFormatRGB16, nullptr, pixels);
    bk::Ref<FLFilter> first = gFirst.create(), second = gSecond.create();
    bk::Ref<bk::Array> filters = bk::Array::create({first.get(), second.get()});
    bk::Ref<bk::Array> trees = tpFilterTrees(image.get(), filters.get());
    ASSERT_NE(trees, nullptr);
    const std::string before = bk::describe(trees->at(0)), after = bk::describe(trees->at(1));
    EXPECT_EQ(before, image->debugDescription());
    const size_t outer = after.find("TestEntrySecond"), inner = after.find("TestEntryFirst");
    ASSERT_NE(outer, std::string::npos) << after;
    ASSERT_NE(inner, std::string::npos) << after;
    EXPECT_LT(outer, inner) << after;
    EXPECT_NE(after.find(before.substr(0, before.size() - 1)), std::string::npos) << "the image under the filters";
    EXPECT_EQ(first->inputValue(kFLInputImageKey), nullptr);
    EXPECT_EQ(second->inputValue(kFLInputImageKey), nullptr);
    // Without filters both texts are the image's.
    trees = tpFilterTrees(image.get(), nullptr);
    EXPECT_EQ(bk::describe(trees->at(0)), bk::describe(trees->at(1)));
}

// A Super CCD camera dumps its Super CCD record in the method-0 and method-1 entries, at both levels.
TEST_F(TestEntry, SuperCCDCamerasDumpTheirSuperCCDRecordAtMethodsZeroAndOne) {
    installFujiFamily();
    bk::Ref<bk::MutableDictionary> plugin = bk::MutableDictionary::create();
    plugin->setValue("unpackerSetup", bk::String::create("array(9)"));
    records["raf.fuji.FinePixS5Pro"] = cameraRecord({"1", "0"}, "CRawImageFujiBase", nullptr, plugin.get());
    rafFile_s f;
    f.model = "FinePix S5Pro";
    // Larger than the interpolator's margins on both sides.
    f.records = {rafShorts(raf::SensorSize, {64, 128}), rafShorts(raf::ActiveSize, {64, 128})};
    rafBlock_s b;
    b.tiff = false;
    b.data.assign(size_t(128) * 64 * 4, 0);  // two samples a site: the wide layout
    f.blocks.push_back(b);
    bk::Ref<bk::MutableDictionary> result = run(write(writeRaf(f), "s5pro.raf"));
    ASSERT_NE(result, nullptr);
    const bk::Dictionary* reconstruction = result->getDictionary("reconstruction");
    ASSERT_NE(reconstruction, nullptr);
    for (const char* entry : {"v0", "v0 kalvo", "v1", "v1 kalvo"}) {
        SCOPED_TRACE(entry);
        const bk::Dictionary* e = reconstruction->getDictionary(entry);
        ASSERT_NE(e, nullptr);
        const bk::Dictionary* record = e->getDictionary("ReconstructionData");
        ASSERT_NE(record, nullptr);
        // Keys of the Super CCD record that neither method's own record has.
        EXPECT_NE(record->get("fujiHigh"), nullptr);
        EXPECT_NE(record->get("AAAmount"), nullptr);
    }
}
