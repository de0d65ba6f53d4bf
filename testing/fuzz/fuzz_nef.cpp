// Fuzzes Nikon NEF and NRW files: the Nikon parser (full and preview walks, the maker note, the enciphered
// colour balance, the lens-correction block, the compression kind, the preview choice), the raw image of
// one of the Nikon classes, picked by the input's last byte, with its white balance, levels and decoder
// (frames up to 4 MP are decoded and read), and the metadata layer with the Nikon maker note, the lens
// data and the AF and picture-control records. Only CTelmoraException may leave the code.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/CObject.h"
#include "core/CStream.h"
#include "makers/nikon/CNikonImageParser.h"
#include "metadata/CMetadataParserExif.h"
#include "metadata/MetadataDictionaries.h"
#include "metadata/MetadataKeys.h"
#include "parsing/CEmbeddedThumbnail.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "testing/CameraRecord.h"
#include "testing/fuzz/MakerFuzz.h"

namespace {

using maker_fuzz::guarded;

const char* const kClasses[] = {"CRawImageNikonBase",         "CRawImageNikon12Bit14BitBase", "CRawImageNikonRawSBase",
                                "CRawImageNikonCoolpixBase",  "CRawImageNikonNRWBase",        "CRawImageNikonD100"};
const char* gClass = kClasses[0];

void parse(const CStreamRef& stream, bool preview) {
    auto* parser = new CNikonImageParser(stream, preview, nullptr, nullptr);
    guarded([&] { parser->parse(); });
    guarded([&] {
        parser->cameraKey();
        parser->nefCompressionKind();
        parser->activeArea();
        parser->rawSize();
        parser->whiteLevel();
        parser->blackLevels(true);
        CTagValueParser<unsigned int> reader;
        parser->makerArrayAsDoubles("encrypted", reader, 3);
        parser->makerArrayAsDoubles("encrypted2", reader, 3);
        parser->decipheredColorBalance();
        parser->distortionCoefficients();
        parser->vignetteCorrectionEntries();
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
        raw->blackLevels();
        raw->isoSpeed();
        raw->effectiveActiveRect();
        maker_fuzz::readSensorData(raw);
    });
}

void metadata(const CStreamRef& stream) { maker_fuzz::metadataLeavesNoTemporaries(stream, "fuzz_nef"); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    installRawImageCreation();
    setCameraPluginLookup([](const std::string& key) -> CCameraPlugin* {
        // The white balance of the enciphered record, the plain one as the alternate, and kind 6's alignment.
        bk::Ref<bk::Dictionary> plugin = bk::Dictionary::create(
            {{"whiteBalancePath", bk::String::create("'encrypted'").get()},
             {"alternateWhiteBalancePath", bk::String::create("'IFD0:EXIF:MAKERNOTE:ColorBalance1'").get()},
             {"whiteBalanceOrder", bk::String::create("WhiteBalanceOrder_RG1BG2").get()},
             {"unpackerSetup", bk::String::create("array(16)").get()}});
        bk::Ref<bk::Dictionary> record = telmora::testing::cameraRecord({"2"}, gClass, nullptr, plugin.get());
        bk::Ref<bk::String> k = bk::String::create(key);
        return CCameraPlugin::create(k.get(), record.get());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 24)) return 0;
    bk::AutoreleasePool values;
    CScopedAutoreleasePool pool;
    gClass = kClasses[data[size - 1] % (sizeof kClasses / sizeof kClasses[0])];
    CStreamRef stream = CStream::createForMemory(data, safeuint32(uint64_t(size)));
    parse(stream, false);
    parse(stream, true);
    rawImage(stream);
    metadata(stream);
    return 0;
}
