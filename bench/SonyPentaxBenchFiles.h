#pragma once
// The 24 MP files of the Sony and Pentax benchmarks, a photograph-like mosaic written by the test-side
// writers: "arw2" (an SLT-A55V's compressed layout with its curve, 6016 x 4000: the layout's rows are
// whole 32-column groups) and "pef" (a K10D's Huffman-coded data, 6000 x 4000).

#include <stdexcept>
#include <string>
#include <vector>

#include "core/CObject.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "testing/CameraRecord.h"
#include "testing/rawkit/PentaxWriter.h"
#include "testing/rawkit/SensorLayouts.h"
#include "testing/rawkit/SonyWriter.h"

namespace makerbench {

inline std::vector<uint8_t> benchFile(const std::string& kind) {
    using namespace telmora::rawkit;
    if (kind == "arw2") {
        arwFile_s f;
        f.width = 6016;
        f.height = 4000;
        std::vector<uint16_t> codes = photoMosaic(f.width, f.height, 11);
        f.rawData = encodeSonyCompressed(codes, f.width, f.height);
        f.rawFileType = 2;
        f.toneCurve = {8000, 10400, 12900, 14100};
        f.toneCurveOffsets = sonyCurveOffsets(f.toneCurve);
        sr2SubIFD_s sub;
        sub.ifd->shorts(sony::BlackLevel2, {512, 512, 512, 512});
        sub.ifd->shorts(sony::WB_RGGBLevels, {2500, 1024, 1024, 1600});
        f.sr2 = sub;
        return writeArw(f);
    }
    if (kind == "pef") {
        pefFile_s f;
        f.width = 6000;
        f.height = 4000;
        const pentaxCode_s code;
        f.rawData = encodePentaxHuffman(photoMosaic(f.width, f.height, 12), f.width, f.height, code);
        f.makerNote->bytes(pentax::HuffmanTable, pentaxHuffmanRecord(code, f.order), kUndefined);
        return writePef(f);
    }
    throw std::invalid_argument("no such file kind");
}

// Camera records made in memory: the family class of the key's format.
inline void installBenchRecords() {
    installRawImageCreation();
    setCameraPluginLookup([](const std::string& key) -> CCameraPlugin* {
        const char* cls = key.rfind("arw.", 0) == 0 ? "CRawImageSonyARWBase" : "CRawImagePentaxBase";
        bk::Ref<bk::Dictionary> record = telmora::testing::cameraRecord({"2"}, cls);
        bk::Ref<bk::String> k = bk::String::create(key);
        return CCameraPlugin::create(k.get(), record.get());
    });
}

}  // namespace makerbench
