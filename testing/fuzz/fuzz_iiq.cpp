// Fuzzes Phase One IIQ files: the capture-info container and its sensor calibration (read directly from
// byte 8 and through the parser), the parser's answers, and the raw images of both classes with their
// decoders and the calibration's corrections (frames up to 4 MP). Only CTelmoraException may leave the
// code.
#include <cstddef>
#include <cstdint>

#include "core/CObject.h"
#include "core/CStream.h"
#include "makers/phaseone/CPhaseOneIIQ.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "testing/CameraRecord.h"
#include "testing/fuzz/MakerFuzz.h"

namespace {

using maker_fuzz::guarded;

// The raw-image class the lookup hands out: the first byte past the TIFF header chooses it.
const char* gClass = "CRawImagePhaseOneBase";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    installRawImageCreation();
    installPhaseOneFamily();
    setCameraPluginLookup([](const std::string& key) -> CCameraPlugin* {
        bk::Ref<bk::Dictionary> record = telmora::testing::cameraRecord({"1"}, gClass, nullptr, nullptr);
        bk::Ref<bk::String> k = bk::String::create(key);
        return CCameraPlugin::create(k.get(), record.get());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 16 || size > (1u << 24)) return 0;
    bk::AutoreleasePool values;
    CScopedAutoreleasePool pool;
    gClass = (data[9] & 1) ? "CRawImagePhaseOneIQ" : "CRawImagePhaseOneBase";
    CStreamRef stream = CStream::createForMemory(data, safeuint32(uint64_t(size)));
    guarded([&] {
        CScopedStreamPosition at(stream, 8, kStreamSeekSet);
        if (CPhaseOneCaptureInfo* info = createPhaseOneCaptureInfo(stream))
            if (info->hasCalibration()) info->calibration()->needsUnsupportedCorrection();
    });
    auto* parser = new CPhaseOneImageParser(stream, false, nullptr, nullptr);
    guarded([&] {
        parser->parse();
        parser->cameraKey();
        parser->rawSize();
        parser->activeArea();
        parser->rawDataOffset();
    });
    parser->release();
    guarded([&] {
        bk::Ref<bk::MutableDictionary> properties = bk::MutableDictionary::create();
        CRawImage* raw = createRawImageFromStream(stream, nullptr, CMethodRef(), false, properties.get(), nullptr);
        if (!raw) return;
        raw->asShotWhiteBalance();
        raw->blackLevelOffset();
        raw->v2BlackSampleArea();
        maker_fuzz::readSensorData(raw);
        CUnpackerRef unpacker = raw->unpacker();
        if (!unpacker || uint64_t(unpacker->sensorSize().width) * unpacker->sensorSize().height > (4u << 20)) return;
        raw->unpaddedSensorData();
    });
    maker_fuzz::metadataLeavesNoTemporaries(stream, "fuzz_iiq");
    return 0;
}
