#pragma once
// Test-side writers of Nikon files: NEF and NRW containers (the maker note with its "Nikon" header and
// embedded TIFF header, or as a plain IFD), the coder of Nikon's compressed sensor data (lossless, lossy
// type 1, lossy type 2 with a split row; 12 and 14 bits), and the maker records the decoders read (the
// colour balance, enciphered or not, and the lens data).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/rawkit/TiffWriter.h"

namespace telmora::rawkit {

// Nikon maker-note tags the writers use.
namespace nikon {
constexpr uint16_t ISO = 0x02, Quality = 0x04, ColorBalance1 = 0x0C, PreviewIFD = 0x11, NRWData = 0x14,
                   HighSpeedCrop = 0x1B, SerialNumber = 0x1D, ISOInfo = 0x25, BlackLevel = 0x3D, RawImageSize = 0x3E,
                   LensType = 0x83, CompressionData = 0x96, NEFCompression = 0x93, ColorBalance = 0x97,
                   LensData = 0x98, ShutterCount = 0xA7, MultipleExposure = 0xB0;
}

enum class NefCoding { lossless, lossyType1, lossyType2 };

struct nefCodingSpec_s {
    uint32_t bits = 14;  // 12 or 14
    NefCoding coding = NefCoding::lossless;
    // Lossy type 1: the curve's first entries. Type 2: points spread evenly over 2^bits (their count minus
    // one must divide 2^bits).
    std::vector<uint16_t> curve;
    uint32_t splitRow = 0;  // type 2: the row from which the second code table codes
    uint16_t verticalPredictors[2][2] = {{2048, 2048}, {2048, 2048}};
};

struct nefCoded_s {
    std::vector<uint8_t> data;             // the bit stream
    std::vector<uint8_t> compressionData;  // the maker note's tag 0x96
    std::vector<uint16_t> samples;         // what the file decodes to
};

// Codes values (the curve's indices, below 2^bits) row by row. The second code table of type 2 does not
// store the low bits of large differences: there the coder takes the nearest difference it can store, and
// samples hold the curve's value of the index each sample really reached.
nefCoded_s encodeNikonCompressed(const std::vector<uint16_t>& values, uint32_t width, uint32_t height,
                                 const nefCodingSpec_s& spec, ByteOrder order);

// A type-2 curve of n + 1 points spread over 2^bits, rising with the square root (the form lossy files use).
std::vector<uint16_t> nikonLossyCurve(uint32_t bits, uint32_t points);

// Exclusive-or with the keystream of Nikon's enciphered maker records, in place.
void encipherNikon(std::vector<uint8_t>& bytes, size_t from, uint32_t serial, uint32_t shutterCount);

// Maker tag 0x97: the version text, then for 0x100, 0x102 and 0x103 the four levels in the version's stored
// order and place, for 0x2xx the block of 324 bytes (after 280 bytes, except for 0x205) with the four levels
// at the version's offset, enciphered with serial and shutterCount; 0x218 is enciphered from its fourth byte
// with the levels 228 bytes in. Levels are red, green, blue, green.
std::vector<uint8_t> nikonColorBalanceRecord(const std::string& version, const uint16_t levels[4], ByteOrder order,
                                             uint32_t serial = 0, uint32_t shutterCount = 0);

// Maker tag 0x98: a lens record of the version ("0100", "0101", "0204", ...) with the focus-distance byte and
// the seven identity bytes where the version puts them, enciphered from byte 4 for versions from 0201.
std::vector<uint8_t> nikonLensDataRecord(const std::string& version, uint8_t focusDistance, const uint8_t identity[7],
                                         uint32_t serial = 0, uint32_t shutterCount = 0);

// IFD0 tag 51157: "Nikon", 01 00 00 00, a little-endian TIFF header and an IFD of a distortion record
// (version, flag, value 7, three coefficients 1/4, 2/4, -3/4, value 9) and a vignette record ("0100",
// flag, two entries 1/2 and 0/0, value 5, scale 150).
std::vector<uint8_t> nikonLensCorrectionBlock(const std::string& distortionVersion, uint8_t distortionFlag = 1,
                                              uint8_t vignetteFlag = 1);

// The records of a lens-correction block: each list of (numerator, denominator) pairs is written with
// its length as the count.
struct nikonLensRecords_s {
    uint8_t distortionFlag = 1, distortionValue1 = 7, distortionValue2 = 9;
    std::vector<std::pair<int32_t, int32_t>> distortion = {{1, 4}, {2, 4}, {-3, 4}};
    uint8_t vignetteFlag = 1, vignetteValue = 5, vignetteScale = 150;
    std::vector<std::pair<int32_t, int32_t>> vignette = {{1, 2}, {0, 0}};
};
std::vector<uint8_t> nikonLensCorrectionBlock(const std::string& distortionVersion, const nikonLensRecords_s& records);

struct nefFile_s {
    ByteOrder order = ByteOrder::little;
    std::string make = "NIKON CORPORATION";
    std::string model = "NIKON D7100";
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bitsPerSample = 12;
    uint16_t compression = 1;  // of the raw IFD
    std::vector<uint8_t> rawData;
    std::vector<uint8_t> cfaPattern = {0, 1, 1, 2};
    // The raw IFD is SubIFD 1 behind a JPEG preview in SubIFD 0 (IFD0 a 160 x 120 strip preview), or IFD0
    // itself (COOLPIX files).
    bool rawInSubIFD = true;
    // The maker note with the "Nikon" header (offsets from its embedded TIFF header) or a plain IFD
    // (offsets from the file's start).
    bool embeddedMakerNoteHeader = true;
    // The embedded header's byte order (the file's when unset).
    std::optional<ByteOrder> makerNoteOrder;
    IfdPtr makerNote = CIfd::create();
    IfdPtr exif = CIfd::create();
    IfdPtr ifd0Extra = CIfd::create();  // more IFD0 entries (the lens-correction block)
};

std::vector<uint8_t> writeNef(const nefFile_s& file);

}  // namespace telmora::rawkit
