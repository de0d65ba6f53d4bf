// Fuzzes Olympus ORF and Panasonic/Leica RW2 files: the "RO", "SR" and RW2 parsers (full and preview
// walks, the maker notes and sub-IFDs, the checksummed lens records, the JPEG's Exif block, borders and
// crops, the packing code's decoder), the raw image of one of the family classes picked by the input's
// last byte with its white balance, levels, lens data and decoder (frames up to 4 MP are decoded and
// read), and the metadata layer with the two makers' notes. Only CTelmoraException may leave the code.
#include <cstddef>
#include <cstdint>

#include "core/CObject.h"
#include "core/CStream.h"
#include "makers/olympus/CRawImageOlympus.h"
#include "makers/panasonic/CRawImageLeicaPanasonic.h"
#include "parsing/CEmbeddedThumbnail.h"
#include "rawimage/RawImageCreation.h"
#include "rawimage/ReconstructionRecordV3.h"
#include "support/CCameraPlugin.h"
#include "testing/CameraRecord.h"
#include "testing/fuzz/MakerFuzz.h"

namespace {

using maker_fuzz::guarded;

struct fuzzClass_s {
    const char* name;
    const char* setup;
};
const fuzzClass_s kClasses[] = {
    {"CRawImageOlympusBase", "array(3)"},         {"CRawImageOlympusCSeriesBase", "array(7, 100)"},
    {"CRawImageLeicaPanasonicBase", "array(1)"}, {"CRawImageLeicaPanasonicBase", "array(3)"},
};
const fuzzClass_s* gClass = &kClasses[0];

template <typename P>
void parse(const CStreamRef& stream, bool preview) {
    auto* parser = new P(stream, preview, nullptr, nullptr);
    guarded([&] { parser->parse(); });
    guarded([&] {
        parser->cameraKey();
        parser->rawSize();
        parser->rawDataOffset();
        parser->rawDataLength();
        parser->defaultCrop();
        parser->previewRect();
        parser->hasSecondaryImage();
        parser->createLensCorrectionFilter();
        if (auto u = parser->createUnpacker(packPair(64, 16), packedRect_s{0, packPair(64, 16)})) u->dataOffset();
        if (auto thumb = parser->embeddedThumbnail(preview ? 160 : 4000)) thumb->rangeDescription();
    });
    parser->release();
}

void rawImage(const CStreamRef& stream) {
    guarded([&] {
        bk::Ref<bk::MutableDictionary> properties = bk::MutableDictionary::create();
        CRawImage* raw = createRawImageFromStream(stream, nullptr, CMethodRef(), false, properties.get(), nullptr);
        if (!raw) return;
        raw->asShotWhiteBalance();
        guarded([&] { raw->blackLevelOffset(); });
        raw->blackLevels();
        raw->effectiveActiveRect();
        raw->lensCorrectionAvailable();
        raw->createLensCorrectionFilter();
        if (auto* panasonic = dynamic_cast<CRawImageLeicaPanasonicBase*>(raw)) {
            reconstructionDataV3_s record{};
            panasonic->writeChromaticAberration(record);
        }
        maker_fuzz::readSensorData(raw);
    });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    installRawImageCreation();
    installOlympusFamily();
    installPanasonicFamily();
    setCameraPluginLookup([](const std::string& key) -> CCameraPlugin* {
        bk::Ref<bk::Dictionary> plugin = bk::Dictionary::create(
            {{"unpackerSetup", bk::String::create(gClass->setup).get()},
             {"blackLevelSource", bk::String::create("10").get()},
             {"olympusBlackLevelSource", bk::String::create("1").get()},
             {"blackLevelOffsetAdjustment", bk::String::create("2").get()}});
        bk::Ref<bk::Dictionary> record = telmora::testing::cameraRecord({"8"}, gClass->name, nullptr, plugin.get());
        bk::Ref<bk::String> k = bk::String::create(key);
        return CCameraPlugin::create(k.get(), record.get());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 24)) return 0;
    bk::AutoreleasePool values;
    CScopedAutoreleasePool pool;
    gClass = &kClasses[data[size - 1] % (sizeof kClasses / sizeof kClasses[0])];
    CStreamRef stream = CStream::createForMemory(data, safeuint32(uint64_t(size)));
    parse<COlympusORFORImageParser>(stream, false);
    parse<COlympusORFORImageParser>(stream, true);
    parse<COlympusORFSRImageParser>(stream, false);
    parse<CLeicaPanasonicRAWImageParser>(stream, false);
    parse<CLeicaPanasonicRAWImageParser>(stream, true);
    rawImage(stream);
    maker_fuzz::metadataLeavesNoTemporaries(stream, "fuzz_orf_rw2");
    return 0;
}
