#pragma once
// The files of the Olympus and Panasonic benchmarks, a photograph-like mosaic written by the test-side
// writers: "lx3" (a DMC-LX3 RW2 in the compressed 12-bit layout, 3724 x 2754) and "e410" (an E-410 ORF in
// its adaptive coding, 3720 x 2800).

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/CObject.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "testing/CameraRecord.h"
#include "testing/rawkit/OlympusWriter.h"
#include "testing/rawkit/PanasonicWriter.h"
#include "testing/rawkit/SensorLayouts.h"

namespace makerbench {

inline std::vector<uint8_t> olympusPanasonicBenchFile(const std::string& kind) {
    using namespace telmora::rawkit;
    if (kind == "lx3") {
        rw2File_s f = lx3Rw2File();
        std::vector<uint16_t> s = photoMosaic(f.width, f.height, 12);
        for (uint16_t& v : s) v = std::max<uint16_t>(v, 16);
        f.rawData = encodePanasonic12(s, f.width, f.height);
        return writeRw2(f);
    }
    if (kind == "e410") {
        orfFile_s f;
        f.width = 3720;
        f.height = 2800;
        f.cameraType = "S0020";
        f.imageProcessing->shortValue(olympus::Packing, 3);
        f.rawData = encodeOlympusE410(photoMosaic(f.width, f.height, 12), f.width, f.height);
        return writeOrf(f);
    }
    throw std::invalid_argument("no such file kind");
}

// Camera records made in memory: the family class of the key's format with its decoder.
inline void installOlympusPanasonicBenchRecords() {
    installRawImageCreation();
    setCameraPluginLookup([](const std::string& key) -> CCameraPlugin* {
        const bool rw2 = key.rfind("rw2.", 0) == 0;
        bk::Ref<bk::MutableDictionary> plugin = bk::MutableDictionary::create();
        if (rw2)
            plugin->setValue("unpackerSetup", bk::String::create("array(1)"));
        else
            plugin->setValue("olympusBlackLevelSource", bk::String::create("0"));
        bk::Ref<bk::Dictionary> record = telmora::testing::cameraRecord(
            {"2"}, rw2 ? "CRawImageLeicaPanasonicBase" : "CRawImageOlympusBase", nullptr, plugin.get());
        bk::Ref<bk::String> k = bk::String::create(key);
        return CCameraPlugin::create(k.get(), record.get());
    });
}

}  // namespace makerbench
