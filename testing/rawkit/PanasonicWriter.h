#pragma once
// Test-side writer of Panasonic and Leica RW2 files: IFD0 with the maker's tags (version, sensor size
// and borders, CFA, levels, white balance, raw format, raw data offset), the checksummed distortion
// (281) and chromatic-aberration (283) records, the tag-46 JPEG carrying an Exif block with the
// "Panasonic" maker note; and the coder of the compressed 12-bit sensor layout.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/rawkit/TiffWriter.h"

namespace telmora::rawkit {

namespace panasonic {
constexpr uint16_t Version = 1, SensorWidth = 2, SensorHeight = 3, TopBorder = 4, LeftBorder = 5,
                   BottomBorder = 6, RightBorder = 7, CFAPattern = 9, RedBalance = 17, BlueBalance = 18,
                   ISO = 23, BlackRed = 28, BlackGreen = 29, BlackBlue = 30, WBRed = 36, WBGreen = 37,
                   WBBlue = 38, RawFormat = 45, JpgFromRaw = 46, CropTop = 47, CropLeft = 48, CropBottom = 49,
                   CropRight = 50, RawDataOffset = 280, Distortion = 281, ChromaticAberration = 283;
// Maker-note tags.
constexpr uint16_t InternalSerialNumber = 37, SecondImage = 73;
}  // namespace panasonic

// The record check sum: s = (s * 73 + byte) mod 65519 over count bytes step apart.
uint16_t panasonicCheckSum(const uint8_t* bytes, size_t count, size_t step);
// The 32-byte distortion record (16 words in the given order) with its four check sums filled in and
// word 7's low four bits set to 1; words 0, 1, 14 and 15 of words are replaced.
std::vector<uint8_t> panasonicDistortionRecord(std::vector<uint16_t> words, ByteOrder order);
// The 64-byte chromatic-aberration record (32 words) with its check sums and word 14's high byte 0x01.
std::vector<uint8_t> panasonicChromaticAberrationRecord(std::vector<uint16_t> words, ByteOrder order);

struct rw2File_s {
    ByteOrder order = ByteOrder::little;
    std::string make = "Panasonic";
    std::string model = "DMC-LX3";
    std::string version = "0310";
    uint16_t width = 0, height = 0;
    uint16_t top = 0, left = 0, bottom = 0, right = 0;  // bottom and right 0: the sensor size
    std::optional<uint16_t> cfa;
    std::optional<uint16_t> rawFormat = 4;
    std::vector<uint16_t> wbLevels;  // tags 36-38 when three values
    std::vector<uint16_t> ob;        // tags 28-30 when three values
    std::optional<uint16_t> iso;
    std::vector<uint8_t> rawData;
    bool rawOffsetTag = true;  // tag 280; otherwise the data are IFD0's strip
    std::vector<uint8_t> distortion, chromaticAberration;  // tag 281 and 283 bytes when not empty
    // The JPEG of tag 46: with an Exif APP1 segment holding an IFD0 (Make, Model), an Exif IFD and this
    // maker note ("Panasonic" header) when makerNote is set.
    bool jpeg = true;
    IfdPtr jpegIfd0Extra = CIfd::create();
    IfdPtr makerNote = CIfd::create();
    IfdPtr ifd0Extra = CIfd::create();
};

std::vector<uint8_t> writeRw2(const rw2File_s& f);
// A DMC-LX3 file as the sample's IFD0 describes it (version 0300, 3724 x 2754, borders 8, 6, 3656,
// 2742, BGGR, compression 34316 at 12 bits), without sensor data.
rw2File_s lx3Rw2File();
// The JPEG of tag 46 alone (what writeRw2 embeds).
std::vector<uint8_t> rw2Jpeg(const rw2File_s& f);

// The compressed 12-bit layout: width a multiple of 14; every group starts both colours at 16 or more.
// Steps a group's shift cannot hold exactly take the nearest value; decoded gives what was coded. The
// result takes whole 0x4000-byte blocks.
std::vector<uint8_t> encodePanasonic12(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height,
                                       std::vector<uint16_t>* decoded = nullptr);

}  // namespace telmora::rawkit
