#pragma once
// Each writer writes a temporary file in the output's folder and renames it over the path when complete;
// a failed write removes only that temporary file.
// Writing host images: TIFF (libtiff; 8 or 16 bits, gray or RGB), PNG (libpng), JPEG (8-bit).

#include <string>

#include "host/HostPlugin.h"
#include "host/OutputMetadata.h"

namespace telmora::host {

// icc (may be null): the profile of the image's colour space, stored in the file (a TIFF tag, PNG iCCP,
// JPEG APP2). exif (may be null): the camera's facts, in the TIFF's IFD0 and Exif IFD, a PNG eXIf chunk or
// a JPEG APP1 segment.
bool writeTIFF(const std::string& path, const HostImage& image, std::string* error, const bk::Data* icc = nullptr,
               const ExifFacts* exif = nullptr);
bool writeTIFF(const std::string& path, const HostImageView& image, std::string* error, const bk::Data* icc = nullptr,
               const ExifFacts* exif = nullptr);
bool writePNG(const std::string& path, const HostImage& image, std::string* error, const bk::Data* icc = nullptr,
              const ExifFacts* exif = nullptr);
// Headerless 16-bit samples, little-endian, rows in order without padding; 16-bit images only.
bool writeRaw16(const std::string& path, const HostImageView& image, std::string* error);
bool writeJPEG(const std::string& path, const HostImage& image, int quality, std::string* error,
               const bk::Data* icc = nullptr, const ExifFacts* exif = nullptr);
// The bytes as they stand.
bool writeBytes(const std::string& path, const uint8_t* bytes, size_t length, std::string* error);
// 16-bit components to 8 (rounded); 8-bit images unchanged.
HostImage to8Bit(const HostImage& image);
// By the path's extension: .tif/.tiff, .png, .jpg/.jpeg; false for others.
bool writeImage(const std::string& path, const HostImage& image, std::string* error);

}  // namespace telmora::host
