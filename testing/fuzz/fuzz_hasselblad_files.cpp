// Fuzzes Hasselblad files: the FFF and 3FR parsers in full and preview walks with their answers (sizes,
// areas, source info, calibration header, gain map, scale), then the raw image of each with its decoder
// and the corrections run on the decoded samples (frames up to 4 MP). Only CTelmoraException may leave
// the code.
#include <cstddef>
#include <cstdint>

#include "core/CObject.h"
#include "core/CStream.h"
#include "makers/hasselblad/CHasselbladFFF.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "testing/CameraRecord.h"
#include "testing/fuzz/MakerFuzz.h"

namespace {

using maker_fuzz::guarded;

void parseFff(const CStreamRef& stream, bool preview) {
    auto* parser = new CHasselbladFFFImageParser(stream, preview, nullptr, nullptr);
    guarded([&] { parser->parse(); });
    guarded([&] {
        parser->cameraKey();
        parser->rawDataOffset();
        parser->rawDataLength();
        parser->activeArea();
        parser->defaultCrop();
        parser->sourceInfoValues();
        parser->isoSpeed(CHasselbladFFFImageParser::kSourceInfoKey);
    });
    parser->release();
}

void parse3fr(const CStreamRef& stream, bool preview) {
    auto* parser = new CHasselblad3FRImageParser(stream, preview, nullptr, nullptr);
    guarded([&] { parser->parse(); });
    guarded([&] {
        parser->cameraKey();
        parser->rawDataLength();
        parser->defaultCrop();
        parser->calibrationScale();
        if (auto g = parser->calibrationGainMap()) g->meanPerCFAPhase(makeGeomRect(0, 0, int32_t(g->width()), int32_t(g->height())));
        parser->activeArea();
    });
    parser->release();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    installRawImageCreation();
    installHasselbladFamily();
    setCameraPluginLookup([](const std::string& key) -> CCameraPlugin* {
        const char* cls = key.rfind("3fr", 0) == 0 ? "CRawImageHasselblad3FRBase" : "CRawImageHasselbladFFFBase";
        bk::Ref<bk::Dictionary> plugin = bk::Dictionary::create({{"requireStiching", bk::String::create("true").get()}});
        bk::Ref<bk::Dictionary> record = telmora::testing::cameraRecord({"1"}, cls, nullptr, plugin.get());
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
    for (bool preview : {false, true}) {
        parseFff(stream, preview);
        parse3fr(stream, preview);
    }
    guarded([&] {
        bk::Ref<bk::MutableDictionary> properties = bk::MutableDictionary::create();
        CRawImage* raw = createRawImageFromStream(stream, nullptr, CMethodRef(), false, properties.get(), nullptr);
        if (!raw) return;
        raw->asShotWhiteBalance();
        raw->measuredBlackNoise();
        maker_fuzz::readSensorData(raw);
        // The corrections run on the decoded samples of small frames.
        CUnpackerRef unpacker = raw->unpacker();
        if (!unpacker || uint64_t(unpacker->sensorSize().width) * unpacker->sensorSize().height > (4u << 20)) return;
        raw->unpaddedSensorData();
        raw->prepareBlackLevels();
    });
    maker_fuzz::metadataLeavesNoTemporaries(stream, "fuzz_hasselblad_files");
    return 0;
}
