// A whole-process timing subject for the medium-format backs: opens a 3FR or an IIQ through the Hasselblad
// or Phase One raw images (the camera record of its key made in memory), decodes its sensor data and writes
// the samples as a 16-bit grey TIFF. With "write KIND OUT" it writes the benchmark file KIND instead: "3fr"
// (a 50 MP Hasselblad 3FR, lossless JPEG with predictor 8 and a calibration block) or "iiq" (a 50 MP Phase
// One IIQ in the compressed form).
// Usage: bench_medium_format_decode INPUT OUTPUT.tiff | bench_medium_format_decode write 3fr|iiq OUT

#include <stdexcept>

#include "bench/RawFileSubject.h"
#include "makers/hasselblad/CHasselbladFFF.h"
#include "makers/phaseone/CPhaseOneIIQ.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "testing/CameraRecord.h"
#include "testing/ljpeg/LosslessJpegEncoder.h"
#include "testing/rawkit/HasselbladBlocks.h"
#include "testing/rawkit/HasselbladWriter.h"
#include "testing/rawkit/IiqWriter.h"
#include "testing/rawkit/SensorLayouts.h"

namespace {

constexpr uint32_t kW = 8272, kH = 6200;  // 51.3 MP

std::vector<uint8_t> benchFile(const std::string& kind) {
    using namespace telmora::rawkit;
    const std::vector<uint16_t> mosaic = photoMosaic(kW, kH, 14);
    if (kind == "3fr") {
        threeFrFile_s f;
        f.width = kW, f.height = kH;
        f.compression = 7;
        telmora::ljpeg::EncodeOptions o;
        o.width = kW;
        o.height = kH;
        o.precision = 16;
        o.predictor = 8;
        f.rawData = telmora::ljpeg::encodeLosslessJpeg(mosaic, o);
        hasselblad_blocks::CalibrationFields c;
        c.width = uint16_t(kW), c.height = uint16_t(kH);
        c.crop[0] = c.crop[1] = 1, c.crop[2] = uint16_t(kW - 1), c.crop[3] = uint16_t(kH - 1);
        f.calibration = hasselblad_blocks::calibrationBlock(c);
        return write3fr(f);
    }
    if (kind == "iiq") {
        iiqFile_s f;
        f.width = kW, f.height = kH, f.format = 3;
        const iiqRows_s rows = encodePhaseOneRows(mosaic, kW, kH, f.order);
        f.rawData = rows.data;
        f.rowTable = rows.offsets;
        return writeIiq(f);
    }
    throw std::invalid_argument("no such file kind");
}

void installBenchRecords() {
    installRawImageCreation();
    installHasselbladFamily();
    installPhaseOneFamily();
    setCameraPluginLookup([](const std::string& key) -> CCameraPlugin* {
        const bool threeFr = key.rfind("3fr.", 0) == 0;
        bk::Ref<bk::Dictionary> record = telmora::testing::cameraRecord(
            {"6"}, threeFr ? "CRawImageHasselblad3FRBase" : "CRawImagePhaseOneIQ", nullptr, nullptr);
        bk::Ref<bk::String> k = bk::String::create(key);
        return CCameraPlugin::create(k.get(), record.get());
    });
}

}  // namespace

int main(int argc, char** argv) { return runRawFileSubject(argc, argv, "raw", benchFile, installBenchRecords); }
