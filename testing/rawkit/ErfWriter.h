#pragma once
// Test-side writer of Epson ERF files: IFD0 naming the camera with a JPEG preview, the raw IFD as SubIFD 0,
// and the "EPSON" maker note (header, a 16-bit word, then the IFD, offsets from the file's start) with the
// stored rectangle, the crop size, black levels, the white-balance record and a preview.

#include <cstdint>
#include <string>
#include <vector>

#include "testing/rawkit/TiffWriter.h"

namespace telmora::rawkit {

namespace epson {
constexpr uint16_t CropWidth = 523, CropHeight = 524, Preview = 640, StoredRect = 1024, BlackLevels = 1025,
                   WhiteBalance = 3712;
// The 256-byte white-balance record with the red and blue levels at 48.
std::vector<uint8_t> whiteBalanceRecord(uint16_t red, uint16_t blue, ByteOrder order);
// The stored rectangle's four 16-bit values.
std::vector<uint8_t> storedRect(uint16_t x, uint16_t y, uint16_t width, uint16_t height, ByteOrder order);
}  // namespace epson

struct erfFile_s {
    ByteOrder order = ByteOrder::little;
    std::string make = "SEIKO EPSON CORP.";
    std::string model = "R-D1";
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rawData;
    uint16_t lightSource = 0;  // Exif LightSource; 0: none
    std::vector<uint8_t> makerNoteHeader = {'E', 'P', 'S', 'O', 'N', 0, 1, 0};
    IfdPtr makerNote = CIfd::create();
};

std::vector<uint8_t> writeErf(const erfFile_s& f);

}  // namespace telmora::rawkit
