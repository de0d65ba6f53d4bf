// Fuzzes Fujifilm RAF files: the parser (header, record directory, raw blocks and their 0xF000 sub-IFD,
// lens tables, maker note, previews), its lens records and filters, and the raw image of one of the
// family's classes picked by the input's last byte with its white balance, levels, pattern and decoder
// (frames up to 4 MP are decoded and read). Only CTelmoraException may leave the code.
#include <cstddef>
#include <cstdint>

#include "core/CObject.h"
#include "core/CStream.h"
#include "makers/fuji/CRawImageFuji.h"
#include "parsing/CEmbeddedThumbnail.h"
#include "rawimage/RawImageCreation.h"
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
    {"CRawImageFujiBase", "array(9)"},      {"CRawImageFujiBase", "array(8)"},
    {"CRawImageFujiBayerBase", "array(4)"}, {"CRawImageFujiBayerBase", "array(5, 2)"},
    {"CRawImageFujiBayerBase", "array(6)"}, {"CRawImageFujiBayerBase", "array(12, 1)"},
};
const fuzzClass_s* gClass = &kClasses[0];

void parse(const CStreamRef& stream, bool preview) {
    auto* parser = new CFujiRAFImageParser(stream, preview, nullptr, nullptr);
    guarded([&] { parser->parse(); });
    guarded([&] {
        parser->cameraKey();
        parser->rawSize();
        parser->activeArea();
        parser->cfaPatternCode();
        parser->rawDataOffset();
        parser->rawDataLength();
        parser->distortionCorrection();
        parser->distortionCorrectionDoubledHeight();
    });
    guarded([&] { parser->fujiCAParameters(); });
    guarded([&] { parser->fujiLensParameters(); });
    guarded([&] {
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
        guarded([&] { raw->cfaPattern(); });
        guarded([&] { raw->cfaPatternIndex(); });
        guarded([&] { raw->lensCorrectionAvailable(); });
        guarded([&] { raw->createLensCorrectionFilter(); });
        guarded([&] { raw->supportsVendorLensCACorrection(); });
        guarded([&] { raw->targetSize(); });
        maker_fuzz::readSensorData(raw);
    });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    installRawImageCreation();
    installFujiFamily();
    setCameraPluginLookup([](const std::string& key) -> CCameraPlugin* {
        bk::Ref<bk::Dictionary> plugin =
            bk::Dictionary::create({{"unpackerSetup", bk::String::create(gClass->setup).get()}});
        bk::Ref<bk::Dictionary> record = telmora::testing::cameraRecord({"2"}, gClass->name, nullptr, plugin.get());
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
    parse(stream, false);
    parse(stream, true);
    rawImage(stream);
    return 0;
}
