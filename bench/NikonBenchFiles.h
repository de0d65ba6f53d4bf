#pragma once
// The 24 MP NEF files of the Nikon benchmarks, 6000 x 4000 samples of a photograph-like mosaic written by the
// test-side NEF writer: "lossless14" (kind 3, a D7100's 14-bit lossless data), "lossy12" (kind 1, 12-bit
// lossy with a curve), "packed12" (kind 2, 12-bit packed rows) and "unpacked14" (kind 2, 14 bits in 16-bit
// containers).

#include <stdexcept>
#include <string>
#include <vector>

#include "testing/rawkit/NefWriter.h"
#include "testing/rawkit/SensorLayouts.h"

namespace nikonbench {

constexpr uint32_t kWidth = 6000, kHeight = 4000;

inline const char* const kKinds[] = {"lossless14", "lossy12", "packed12", "unpacked14"};

inline telmora::rawkit::nefFile_s benchNef(const std::string& kind) {
    using namespace telmora::rawkit;
    nefFile_s f;
    f.width = kWidth;
    f.height = kHeight;
    const bool compressed = kind == "lossless14" || kind == "lossy12";
    if (!compressed && kind != "packed12" && kind != "unpacked14") throw std::invalid_argument("no such file kind");
    f.bitsPerSample = kind == "lossless14" || kind == "unpacked14" ? 14 : 12;
    const std::vector<uint16_t> samples = photoMosaic(kWidth, kHeight, f.bitsPerSample);
    if (compressed) {
        nefCodingSpec_s spec;
        spec.bits = f.bitsPerSample;
        if (kind == "lossy12") {
            // A curve of 683 entries over the 12-bit range; the coded values are its indices.
            spec.coding = NefCoding::lossyType1;
            spec.curve = nikonLossyCurve(12, 682);
        }
        std::vector<uint16_t> values = samples;
        if (kind == "lossy12")
            for (uint16_t& v : values) v = uint16_t(v / 6);
        const nefCoded_s coded = encodeNikonCompressed(values, kWidth, kHeight, spec, f.order);
        f.compression = 34713;
        f.rawData = coded.data;
        f.makerNote->bytes(nikon::CompressionData, coded.compressionData, kUndefined);
        f.makerNote->shortValue(nikon::NEFCompression, kind == "lossy12" ? 1 : 3);
    } else {
        f.rawData = kind == "packed12" ? packPacked12(samples, kWidth, kHeight)
                                       : packContainers16(samples, kWidth, kHeight, f.order).first;
        f.makerNote->shortValue(nikon::NEFCompression, 2);
    }
    return f;
}

}  // namespace nikonbench
