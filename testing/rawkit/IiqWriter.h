#pragma once
// Test-side writer of Phase One IIQ files: a TIFF whose bytes from 8 on are the capture-info container
// ("IIII" or "MMMM", the mark, the directory offset, the entries' data, then the directory of 16-byte
// entries), which IFD0's Exif maker note points at. The sensor data lie in the container (tag 271); the
// compressed form is made by encodePhaseOneRows.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/rawkit/TiffWriter.h"

namespace telmora::rawkit {

// An entry of the container; with data its value becomes the data's offset in the container.
struct iiqEntry_s {
    uint32_t tag = 0;
    uint32_t size = 0;
    uint32_t value = 0;
    std::vector<uint8_t> data;
};

struct iiqFile_s {
    ByteOrder order = ByteOrder::little;
    uint32_t mark = 0x52617754;
    std::string make = "Phase One";
    std::string model = "IQ180";
    uint32_t width = 0, height = 0;
    uint32_t active[4] = {0, 0, 0, 0};  // x, y, width, height; all 0: the whole sensor
    int32_t format = 0;
    std::vector<uint8_t> rawData;
    std::vector<uint32_t> rowTable;  // tag 540, when not empty
    std::vector<iiqEntry_s> entries;  // written after the sensor's
    std::optional<uint16_t> tiffOrientation;
};

std::vector<uint8_t> writeIiq(const iiqFile_s& f);

// A container (captureForm: 16-byte entries with a type word) or a calibration block (12-byte entries):
// the byte-order word, the mark (or a word not used), the directory offset, the entries' data, then the
// directory (count, or countOverride when not 0, a word not used, the entries).
std::vector<uint8_t> iiqBlock(ByteOrder order, uint32_t mark, std::vector<iiqEntry_s> entries, bool captureForm,
                              uint32_t countOverride = 0);

// The compressed rows of samples (each below 2^16) and their offsets in the data: per row 32-bit words in
// the given order, the top bit first; even and odd columns with their predictors and bit lengths, the
// lengths chosen per group of eight columns (always given at the row's first group), 16-bit samples after
// the last whole group.
struct iiqRows_s {
    std::vector<uint8_t> data;
    std::vector<uint32_t> offsets;
};
iiqRows_s encodePhaseOneRows(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height, ByteOrder order);

// Values as bytes in the given order.
std::vector<uint8_t> iiqLongs(const std::vector<uint32_t>& v, ByteOrder order);
std::vector<uint8_t> iiqFloats(const std::vector<float>& v, ByteOrder order);

}  // namespace telmora::rawkit
