#pragma once
// Test-side writer of Olympus ORF files ("RO" or "SR" magic): IFD0 with the raw strip, the "OLYMPUS" or
// "OLYMP" maker note with its equipment, camera-settings and image-processing sub-IFDs; and the coders of
// the E-300 and E-410 sensor layouts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/rawkit/TiffWriter.h"

namespace telmora::rawkit {

namespace olympus {
constexpr uint16_t MagicRO = 0x4F52, MagicSR = 0x5352;
// Maker-note tags.
constexpr uint16_t Thumbnail = 0x0100, CameraType = 0x0207, BlackLevel = 0x1012, RedBalance = 0x1017,
                   BlueBalance = 0x1018, Equipment = 0x2010, CameraSettings = 0x2020, ImageProcessing = 0x2040;
// Equipment and camera settings.
constexpr uint16_t EquipmentCameraType = 0x0100, PreviewValid = 0x0100, PreviewOffset = 0x0101,
                   PreviewLength = 0x0102;
// Image processing.
constexpr uint16_t WBRBLevels = 0x0100, IPBlackLevel = 0x0600, CropLeft = 0x0612, CropTop = 0x0613,
                   CropWidth = 0x0614, CropHeight = 0x0615, Packing = 0x0620, SecondImage = 0x1010,
                   ImageArea = 0x1113, DistortionFlag = 0x1502, DistortionCoefficients = 0x150A;
}  // namespace olympus

struct orfFile_s {
    ByteOrder order = ByteOrder::little;
    uint16_t magic = olympus::MagicRO;
    std::string make = "OLYMPUS IMAGING CORP.";
    std::string model = "E-410";
    std::string cameraType;  // maker-note tag 0x0207 when set
    uint32_t width = 0, height = 0;
    uint32_t bitsPerSample = 16;
    std::vector<uint8_t> rawData;
    bool oldHeader = false;  // "OLYMP" instead of "OLYMPUS"
    ByteOrder makerNoteOrder = ByteOrder::little;
    IfdPtr makerNote = CIfd::create();        // further maker-note entries
    IfdPtr imageProcessing = CIfd::create();  // the 0x2040 sub-IFD, written when it has entries
    IfdPtr cameraSettings = CIfd::create();   // 0x2020
    IfdPtr equipment = CIfd::create();        // 0x2010
    IfdPtr ifd0Extra = CIfd::create();
};

std::vector<uint8_t> writeOrf(const orfFile_s& f);

// The E-300 layout (packing code 2) of 12-bit samples, width even.
std::vector<uint8_t> packOlympusE300(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height);
// The E-410 coding (packing code 3) of 12-bit samples, exact; the 7 header bytes included.
std::vector<uint8_t> encodeOlympusE410(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height);

}  // namespace telmora::rawkit
