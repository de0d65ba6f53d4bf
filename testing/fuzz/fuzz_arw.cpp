// Fuzzes Sony ARW, SR2 and SRF files: the three parsers (full and preview walks, the SR2 private IFD and
// its deciphered sub-IFD, the information block, the maker note, the layout type and curve, the distortion
// tags, the unpacker choice), the raw image of one of the Sony classes, picked by the input's last byte,
// with its white balance, levels, lens-correction table and decoder (frames up to 4 MP are decoded and
// read), and the metadata layer with the Sony maker note. Only CTelmoraException may leave the code.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/CObject.h"
#include "core/CStream.h"
#include "makers/sony/CRawImageSony.h"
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

const char* const kClasses[] = {"CRawImageSonyARWBase", "CRawImageSonyR1", "CRawImageSonySRFBase"};
const char* gClass = kClasses[0];

template <typename P>
void parse(const CStreamRef& stream, bool preview) {
    auto* parser = new P(stream, preview, nullptr, nullptr);
    guarded([&] { parser->parse(); });
    guarded([&] {
        parser->cameraKey();
        parser->rawSize();
        parser->rawDataOffset();
        parser->blackLevels(true);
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
        raw->blackLevels();
        raw->whiteLevel();
        raw->effectiveActiveRect();
        if (auto* arw = dynamic_cast<CRawImageSonyARWBase*>(raw)) {
            arw->applyVendorLensDistortionCorrection();
            arw->radialCorrection();
        }
        maker_fuzz::readSensorData(raw);
    });
}

void metadata(const CStreamRef& stream) { maker_fuzz::metadataLeavesNoTemporaries(stream, "fuzz_arw"); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    installRawImageCreation();
    installSonyFamily();
    setCameraPluginLookup([](const std::string& key) -> CCameraPlugin* {
        // The SR2 levels, the information block as the alternate, the SRF decoder's setting, and the
        // parameter kind of lens correction with correction on.
        bk::Ref<bk::Dictionary> plugin = bk::Dictionary::create(
            {{"whiteBalancePath", bk::String::create("'IFD0:DNGPrivate:SR2Private:SR2SubIFD:WBLevels'").get()},
             {"alternateWhiteBalancePath", bk::String::create("'IFD0:DNGPrivate:SR2Private:MRWInfo:WBG'").get()},
             {"whiteBalanceOrder", bk::String::create("WhiteBalanceOrder_RG1G2B").get()},
             {"blackLevelSource", bk::String::create("10").get()},
             {"unpackerSetup", bk::String::create("array(10)").get()},
             {"lensCorrectionFilter", bk::String::create("4").get()},
             {"applyLensCorrection", bk::String::create("true").get()}});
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
    parse<CSonyARWImageParser>(stream, false);
    parse<CSonyARWImageParser>(stream, true);
    parse<CSonySR2ImageParser>(stream, false);
    parse<CSonySRFImageParser>(stream, false);
    rawImage(stream);
    metadata(stream);
    return 0;
}
