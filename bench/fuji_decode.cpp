// A whole-process timing subject: opens a RAF through the Fujifilm raw images (the camera record of its key
// made in memory), decodes its sensor data and writes the samples as a 16-bit grey TIFF. With
// "write KIND OUT" it writes the benchmark file KIND instead: "s5pro" (a FinePix S5Pro in the wide layout,
// two frames of 4352 x 1444) or "xtrans" (a 24 MP X-T2, 6160 x 4032 16-bit containers, X-Trans).
// Usage: bench_fuji_decode INPUT OUTPUT.tiff | bench_fuji_decode write s5pro|xtrans OUT

#include <stdexcept>

#include "bench/RawFileSubject.h"
#include "makers/fuji/CRawImageFuji.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "testing/CameraRecord.h"
#include "testing/rawkit/RafWriter.h"
#include "testing/rawkit/SensorLayouts.h"

namespace {

std::vector<uint8_t> benchFile(const std::string& kind) {
    using namespace telmora::rawkit;
    rafFile_s f;
    if (kind == "s5pro") {
        const uint32_t w = 4352, h = 1444;
        f.model = "FinePix S5Pro";
        f.records = {rafShorts(raf::SensorSize, {uint16_t(h), uint16_t(w)}), rafShorts(raf::ActiveSize, {1440, 4288}),
                     rafShorts(raf::Layout, {0x0102, 0x0100})};
        for (uint32_t seed : {7u, 8u}) {
            rafBlock_s b;
            b.tiff = false;
            b.data = packFujiSuperCCD(photoMosaic(w, h, 14, seed), f.tiffOrder);
            f.blocks.push_back(b);
        }
        return writeRaf(f);
    }
    if (kind == "xtrans") {
        const uint32_t w = 6160, h = 4032;
        f.model = "X-T2";
        f.records = {rafShorts(raf::SensorSize, {uint16_t(h), uint16_t(w)}), rafShorts(raf::ActiveSize, {uint16_t(h), uint16_t(w)})};
        rafBlock_s b;
        b.data = packSamples(photoMosaic(w, h, 14), w, h, 16, ByteOrder::little);
        b.fuji->longValue(raf::CFACode, 130).longValue(raf::Width, w).longValue(raf::Height, h).longValue(raf::Bits, 14);
        f.blocks.push_back(b);
        return writeRaf(f);
    }
    throw std::invalid_argument("no such file kind");
}

void installBenchRecords() {
    installRawImageCreation();
    installFujiFamily();
    setCameraPluginLookup([](const std::string& key) -> CCameraPlugin* {
        const bool superCCD = key.find("S5Pro") != std::string::npos;
        bk::Ref<bk::MutableDictionary> plugin = bk::MutableDictionary::create();
        plugin->setValue("unpackerSetup", bk::String::create(superCCD ? "array(9)" : "array(4)"));
        bk::Ref<bk::Dictionary> record = telmora::testing::cameraRecord(
            {"2"}, superCCD ? "CRawImageFujiBase" : "CRawImageFujiBayerBase", nullptr, plugin.get());
        bk::Ref<bk::String> k = bk::String::create(key);
        return CCameraPlugin::create(k.get(), record.get());
    });
}

}  // namespace

int main(int argc, char** argv) { return runRawFileSubject(argc, argv, "raw", benchFile, installBenchRecords); }
