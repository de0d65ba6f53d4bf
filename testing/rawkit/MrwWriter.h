#pragma once
// Test-side writer of Konica Minolta MRW files: the block list (PRD geometry, WBG levels, TTW with a
// big-endian TIFF whose IFD0 names the camera and whose Exif maker note may hold a JPEG preview and the
// camera-settings record), then the 12-bit sensor data packed most significant bit first.

#include <cstdint>
#include <string>
#include <vector>

#include "testing/rawkit/TiffWriter.h"

namespace telmora::rawkit {

namespace minolta {
constexpr uint16_t CameraSettings = 4, PreviewStart = 136, PreviewLength = 137, OrientationBlock = 276;
}

struct mrwFile_s {
    std::string make = "Konica Minolta Camera, Inc.";
    std::string model = "DiMAGE A2";
    uint16_t sensorWidth = 0, sensorHeight = 0, imageWidth = 0, imageHeight = 0;
    uint8_t dataSize = 12, pixelSize = 12, storageMethod = 0x59;
    std::vector<uint16_t> wbLevels = {438, 256, 256, 509};
    // Samples of the sensor, row by row (sensorWidth x sensorHeight), packed 12 bits each.
    std::vector<uint16_t> samples;
    IfdPtr makerNote = CIfd::create();
    // Blocks other than PRD, WBG and TTW, written first (tag, data).
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> extraBlocks;
    bool withGeometry = true, withWhiteBalance = true, withTiff = true;
    // The TTW block's data instead of the TIFF made from the fields above.
    std::vector<uint8_t> tiff;
};

// The TTW block's data alone (the TIFF structure of the file).
std::vector<uint8_t> mrwTiff(const mrwFile_s& f);
std::vector<uint8_t> writeMrw(const mrwFile_s& f);

}  // namespace telmora::rawkit
