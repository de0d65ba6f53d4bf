// Fuzzes MRW files: the block walk (PRD limits, WBG levels, the TIFF block with its strip offsets and the
// maker note's preview and orientation) in full and preview walks, the raw image with its white balance
// and 12-bit decoder (frames up to 4 MP are decoded and read), and the metadata layer over the container.
// Only CTelmoraException may leave the code.
#include <cstddef>
#include <cstdint>

#include "core/CObject.h"
#include "core/CStream.h"
#include "makers/minolta/CMinoltaMRW.h"
#include "parsing/CEmbeddedThumbnail.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "testing/CameraRecord.h"
#include "testing/fuzz/MakerFuzz.h"

namespace {

using maker_fuzz::guarded;

void parse(const CStreamRef& stream, bool preview) {
    auto* parser = new CMinoltaMRWImageParser(stream, preview, nullptr, nullptr);
    guarded([&] { parser->parse(); });
    guarded([&] {
        parser->cameraKey();
        parser->rawSize();
        parser->whiteLevel();
        parser->rawDataOffset();
        if (auto thumb = parser->embeddedThumbnail(preview ? 160 : 4000)) thumb->rangeDescription();
    });
    parser->release();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    installRawImageCreation();
    installMinoltaFamily();
    setCameraPluginLookup([](const std::string& key) -> CCameraPlugin* {
        bk::Ref<bk::Dictionary> plugin = bk::Dictionary::create({{"whiteBalanceOrder", bk::String::create("0").get()}});
        bk::Ref<bk::Dictionary> record = telmora::testing::cameraRecord({"1"}, "CRawImageMinoltaBase", nullptr, plugin.get());
        bk::Ref<bk::String> k = bk::String::create(key);
        return CCameraPlugin::create(k.get(), record.get());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 24)) return 0;
    bk::AutoreleasePool values;
    CScopedAutoreleasePool pool;
    CStreamRef stream = CStream::createForMemory(data, safeuint32(uint64_t(size)));
    parse(stream, false);
    parse(stream, true);
    guarded([&] {
        bk::Ref<bk::MutableDictionary> properties = bk::MutableDictionary::create();
        CRawImage* raw = createRawImageFromStream(stream, nullptr, CMethodRef(), false, properties.get(), nullptr);
        if (!raw) return;
        raw->asShotWhiteBalance();
        maker_fuzz::readSensorData(raw);
    });
    maker_fuzz::metadataLeavesNoTemporaries(stream, "fuzz_mrw");
    return 0;
}
