// A whole-process timing subject: opens a NEF through the Nikon raw image (the camera record of its key
// made in memory: the Nikon base class), decodes its sensor data with the decoder the file's compression
// kind chooses and writes the samples as a 16-bit grey TIFF.
// Usage: bench_nikon_nef_decode INPUT.nef OUTPUT.tiff

#include "bench/RawFileSubject.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "testing/CameraRecord.h"

int main(int argc, char** argv) {
    return runRawFileSubject(argc, argv, "nef", nullptr, [] {
        installRawImageCreation();
        setCameraPluginLookup([](const std::string& key) -> CCameraPlugin* {
            bk::Ref<bk::Dictionary> record = telmora::testing::cameraRecord({"2"}, "CRawImageNikonBase");
            bk::Ref<bk::String> k = bk::String::create(key);
            return CCameraPlugin::create(k.get(), record.get());
        });
    });
}
