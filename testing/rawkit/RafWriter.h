#pragma once
// Test-side writer of Fujifilm RAF files: the big-endian header, the embedded JPEG whose Exif block holds
// the TIFF metadata and the "FUJIFILM" maker note, the record directory, and one or two raw blocks, each
// bare sensor data or a TIFF structure with the private 0xF000 sub-IFD (geometry, strips, CFA code, black
// levels, white balance, lens tables). Also the coders of the S2 and S3 sensor layouts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/rawkit/TiffWriter.h"

namespace telmora::rawkit {

namespace raf {
// Directory records.
constexpr uint16_t SensorSize = 0x100, ActiveSize = 0x121, Layout = 0x130, WBLevels = 0x2FF0;
// Sub-IFD entries.
constexpr uint16_t SubIFD = 0xF000, Width = 0xF001, Height = 0xF002, Bits = 0xF003, StripOffset = 0xF007,
                   StripBytes = 0xF008, CFACode = 0xF009, BlackLevel = 0xF00A, Distortion = 0xF00B,
                   WBLevelsBAC = 0xF00E, ChromaticAberration = 0xF00F, Vignetting = 0xF010;
// Maker-note tags.
constexpr uint16_t Sharpness = 0x1001, Saturation = 0x1003, Contrast = 0x1004, Contrast2 = 0x1006,
                   FocusMode = 0x1021, FocusPixel = 0x1023, AFValues1 = 0x1024, AFValues2 = 0x1025,
                   PictureMode = 0x1031, ColorMode = 0x1210, FilmMode = 0x1401, DynamicRange = 0x1403,
                   DynamicRangeSetting = 0x140B, MinFocal = 0x1404, MaxFocal = 0x1405, MaxApertureAtMin = 0x1406,
                   MaxApertureAtMax = 0x1407;
}  // namespace raf

struct rafRecord_s {
    uint16_t tag = 0;
    std::vector<uint8_t> data;
};

// A record of u16 values (big-endian).
rafRecord_s rafShorts(uint16_t tag, const std::vector<uint16_t>& values);

struct rafBlock_s {
    bool tiff = true;  // a TIFF structure with the 0xF000 sub-IFD; else the data alone
    ByteOrder order = ByteOrder::little;  // as in the cameras' files
    std::vector<uint8_t> data;  // the sensor bytes (0xF007/0xF008 point at them)
    IfdPtr fuji = CIfd::create();  // further sub-IFD entries
    uint32_t kind = 0;             // the header's kind word
    // An SRATIONAL table entry (maxDistance, N, then the values) in the block's byte order.
    void table(uint16_t tagNumber, int32_t maxDistance, const std::vector<SRational>& values, int32_t points);
};

struct rafFile_s {
    std::string make = "FUJIFILM";
    std::string model = "FinePix S5Pro";
    ByteOrder tiffOrder = ByteOrder::little;  // of the JPEG's TIFF block
    IfdPtr ifd0Extra = CIfd::create();
    IfdPtr exifExtra = CIfd::create();
    IfdPtr makerNote = CIfd::create();  // written when it has entries
    std::vector<uint8_t> jpegTail;      // the JPEG after its Exif segment; a small grey image when empty
    std::vector<rafRecord_s> records;
    std::optional<int32_t> recordCount;  // written instead of the real count
    std::vector<rafBlock_s> blocks;      // up to two
};

// The whole file; the header's fields at 84..140: JPEG offset and length,
// directory offset, then per block offset, length and kind word (block 1 at 100, block 2 at 128).
std::vector<uint8_t> writeRaf(const rafFile_s& f);

// 16-bit samples row by row in the given byte order (the S2 and S3 layouts: the order of the file's last
// TIFF structure, the embedded JPEG's for bare blocks).
std::vector<uint8_t> packFujiSuperCCD(const std::vector<uint16_t>& samples, ByteOrder order);

}  // namespace telmora::rawkit
