#pragma once
// What an output file says of its image beside the pixels: the camera's Exif facts from the host
// dictionaries, and the Exif block (libexif) that JPEG and PNG outputs carry.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/basekit/Basekit.h"

namespace telmora::host {

struct ExifFacts {
    std::string make, model, software, dateTimeOriginal, lensModel;
    std::optional<double> exposureTime, fNumber, focalLength;
    std::optional<uint16_t> iso;
    uint16_t orientation = 1;  // of the written pixels
};

// The facts of a property dictionary as the plug-in fills it ({TIFF}, {Exif}, {ExifAux}); orientation 1.
ExifFacts exifFactsOf(const bk::Dictionary* properties);
// The orientation the properties give the image (1 to 8; 1 when none or out of range).
uint16_t orientationOf(const bk::Dictionary* properties);
// The Exif block of the facts: "Exif\0\0" and a TIFF structure (an APP1 segment's payload). Empty when
// libexif cannot make it.
std::vector<uint8_t> exifBlock(const ExifFacts& facts);

}  // namespace telmora::host
