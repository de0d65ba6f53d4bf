#pragma once
// Test-side writer of Hasselblad files. FFF: IFD0 with the "SourceInfo" block (tag 46279) and either the
// uncompressed samples located by tag 46275 or a raw sub-IFD of lossless-JPEG strips. 3FR: the samples in
// "IFD0:SUBIFD0" and, in the maker note, the calibration block (25), the gain map (26, 27) and the scale
// (15). The blocks themselves come from HasselbladBlocks.h.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/rawkit/TiffWriter.h"

namespace telmora::rawkit {

struct fffFile_s {
    ByteOrder order = ByteOrder::little;
    std::string make = "Hasselblad";
    std::string model = "H3D";
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> sourceInfo;
    uint16_t sourceInfoType = kByte;
    // true: rawData are 16-bit samples located by tag 46275; false: the strips of "IFD0:SUBIFD0".
    bool rawDataTag = true;
    uint16_t compression = 7;  // of the strips
    std::vector<uint8_t> rawData;
    std::vector<uint16_t> blackLevel;  // of the raw sub-IFD, when not empty
    std::optional<uint32_t> whiteLevel;  // of the raw sub-IFD
    std::optional<uint16_t> orientation;  // IFD0's
};

std::vector<uint8_t> writeFff(const fffFile_s& f);

struct threeFrFile_s {
    ByteOrder order = ByteOrder::little;
    std::string make = "Hasselblad";
    std::string model = "H3D";
    uint32_t width = 0, height = 0;
    uint16_t compression = 7;
    std::vector<uint8_t> rawData;
    std::vector<uint8_t> calibration;  // tag 25, when not empty
    std::vector<uint8_t> gainMap;      // tag 26 (file-order 16-bit values), when not empty
    uint16_t gainMapSize[2] = {0, 0};  // tag 27: height, width; written when either is not 0
    std::vector<uint32_t> scale;       // tag 15, when not empty
    std::vector<uint16_t> blackLevel;
    std::optional<uint32_t> whiteLevel;
    std::optional<double> exposureTime;  // the Exif IFD's
};

std::vector<uint8_t> write3fr(const threeFrFile_s& f);

}  // namespace telmora::rawkit
