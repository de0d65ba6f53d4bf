// A whole-process timing subject: opens a NEF through the Nikon raw image (the camera record of its key
// made in memory: the Nikon base class), decodes its sensor data with the decoder the file's compression
// kind chooses and writes the samples as a 16-bit grey TIFF.
// Usage: bench_nikon_nef_decode INPUT.nef OUTPUT.tiff

#include "bench/Grey16Tiff.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "testing/CameraRecord.h"

int main(int argc, char** argv) {
    return runGrey16Subject(argc, argv, "nef", [](const char* path) {
        installRawImageCreation();
        setCameraPluginLookup([](const std::string& key) -> CCameraPlugin* {
            bk::Ref<bk::Dictionary> record = telmora::testing::cameraRecord({"2"}, "CRawImageNikonBase");
            bk::Ref<bk::String> k = bk::String::create(key);
            return CCameraPlugin::create(k.get(), record.get());
        });
        bk::Ref<bk::MutableDictionary> properties = bk::MutableDictionary::create();
        CRawImage* raw =
            createRawImageFromStream(CStream::createForPath(path), nullptr, CMethodRef(), false, properties.get(), nullptr);
        if (!raw) throwTelmoraException();
        return raw->unpaddedSensorData();
    });
}
