#pragma once
// Test-side writer of Canon's TIFF-based raws: CR2 (little-endian, "CR" 2 0 after the header, the raw
// data a lossless JPEG in the fourth IFD, cut into vertical slices) and the older TIF raw (big-endian,
// BA B0 AC BB after the header, the raw data position in the maker note). The maker note is a plain IFD
// with absolute offsets.

#include <cstdint>
#include <string>
#include <vector>

#include "testing/rawkit/TiffWriter.h"

namespace telmora::rawkit {

struct cr2Camera_s {
    std::string make = "Canon";
    std::string model;
    uint32_t modelId = 0;                   // maker tag 0x0010
    uint32_t sensorWidth = 0, sensorHeight = 0;
    uint32_t cropLeft = 0, cropTop = 0, cropRight = 0, cropBottom = 0;  // inclusive
    bool sensorRecord = true;               // maker tag 0x00E0
    // The raw samples: sensorWidth x sensorHeight values; for sRAW (lumaUnits 2 or 4) the YCbCr rows
    // the encoder takes (rows of MCUs), of jpegWidth x 3 values per row.
    std::vector<uint16_t> samples;
    uint32_t bits = 12;
    uint32_t components = 2;      // of the JPEG frame (its width is the sensor width / components)
    uint32_t lumaUnits = 0;       // sRAW: 2 (2x1) or 4 (2x2)
    uint32_t jpegWidth = 0, jpegHeight = 0;  // sRAW frame size in MCU columns and rows
    std::vector<uint16_t> slices;  // tag 0xC640 (n, w, last); empty: none
    uint32_t restartRows = 0;
    std::vector<uint16_t> colorBalance;  // maker tag 0x4001
    std::vector<uint16_t> shotInfo;      // 0x0004
    std::vector<uint16_t> fileInfo;      // 0x0093
    std::vector<uint32_t> aspect;        // 0x009A
    std::string firmware;                // 0x0007
    uint16_t isoExif = 0;                // Exif ISOSpeedRatings (0: none)
    double focalLength = 0;              // Exif FocalLength (0: none)
    std::vector<uint8_t> preview;        // IFD0's strip (a JPEG)
};

// The JPEG of the raw samples as the camera stores them (slices applied).
std::vector<uint8_t> cr2RawJpeg(const cr2Camera_s& camera);
// The file; the maker note's IFD is returned through makerNote when given, to add entries before writing.
std::vector<uint8_t> cr2File(const cr2Camera_s& camera, IfdPtr makerNote = nullptr);

struct canonTifCamera_s {
    std::string model;
    uint32_t modelId = 0;
    uint32_t sensorWidth = 0, sensorHeight = 0;
    uint32_t cropLeft = 0, cropTop = 0, cropRight = 0, cropBottom = 0;
    std::vector<uint16_t> samples;  // sensorWidth x sensorHeight
    uint32_t bits = 12;
    uint32_t components = 2;
    std::vector<uint16_t> whiteBalance;  // maker tag 0x00A4
    std::vector<uint16_t> settings;      // 0x00A0
};
std::vector<uint8_t> canonTifFile(const canonTifCamera_s& camera);

}  // namespace telmora::rawkit
