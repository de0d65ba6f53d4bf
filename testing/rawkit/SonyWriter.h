#pragma once
// Test-side writers of Sony files: ARW containers (the raw IFD as SubIFD 0 with the layout type and curve
// tags, the "SONY DSC " maker note with the model number, the SR2 private IFD behind DNGPrivateData with
// its enciphered sub-IFD, and the A100's MRW information block), SR2 files of the DSC-R1, SRF files whose
// raw data follow the maker note, and the coders of the two compressed sensor layouts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/rawkit/TiffWriter.h"

namespace telmora::rawkit {

// The SR2 pad of the key run forward over the whole 32-bit words of bytes (stored big-endian), in place.
// Enciphering and deciphering are the same operation.
void sr2Encipher(std::vector<uint8_t>& bytes, uint32_t key);

// The compressed layout (type 2) of 11-bit values, width a multiple of 32: rows of width bytes, each
// 32-column group two 16-byte blocks (even columns, odd columns). Values a block cannot hold exactly (a
// range of 128 or more drops low bits) are coded as the nearest below; `decoded` gives what was coded.
std::vector<uint8_t> encodeSonyCompressed(const std::vector<uint16_t>& values, uint32_t width, uint32_t height,
                                          std::vector<uint16_t>* decoded = nullptr);
// The tone curve offsets that match breakpoints (each knot's value when the segments join).
std::vector<uint16_t> sonyCurveOffsets(const std::vector<uint16_t>& breakpoints);
// What the compressed layout gives for 11-bit codes through the curve of breakpoints.
std::vector<uint16_t> sonyCurveSamples(const std::vector<uint16_t>& codes, const std::vector<uint16_t>& breakpoints);

// Layout type 1: 12-bit samples two in three bytes, least significant bits first.
std::vector<uint8_t> packSonyPacked12(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height);

// The A100 column coding of 12-bit samples: columns from the right, even rows then odd rows, each column
// height + 8 rows (the extra rows repeat the column's last value).
std::vector<uint8_t> encodeSonyA100(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height);

namespace sony {
constexpr uint16_t RawFileType = 0x7000, ToneCurve = 0x7010, ToneCurveOffsets = 0x7011, DistortionSetting = 0x7036,
                   DistortionParameters = 0x7037, SR2SubIFDOffset = 0x7200, SR2SubIFDLength = 0x7201,
                   SR2SubIFDKey = 0x7221, MRWInfo = 0x7250, BlackLevel = 0x7300, WB_GRBGLevels = 0x7303,
                   WhiteLevels = 0x7306, BlackLevel2 = 0x7310, WB_RGGBLevels = 0x7313, WhiteLevel = 0x787F,
                   ModelID = 0xB001, DNGPrivateData = 50740;
}

struct sr2SubIFD_s {
    uint32_t key = 0x44332211;
    // Sub-IFD entries (black levels, white-balance levels, white levels) as an IFD; the writer enciphers it.
    IfdPtr ifd = CIfd::create();
    // Bytes of the sub-IFD region: at least what the IFD takes (0: just that, rounded up to a word).
    uint32_t length = 0;
    // The length written into tag 0x7201 instead of the real one.
    std::optional<uint32_t> storedLength;
};

struct arwFile_s {
    std::string make = "SONY";
    std::string model = "SLT-A55V";
    uint16_t modelID = 281;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bitsPerSample = 12;
    uint16_t compression = 32767;
    std::vector<uint8_t> rawData;
    // Byte count written for the raw strip instead of the data's size. The strip is the file's last part,
    // so shorter data make a truncated file.
    std::optional<uint32_t> storedByteCount;
    std::optional<uint16_t> rawFileType;
    std::vector<uint16_t> toneCurve, toneCurveOffsets;
    IfdPtr rawExtra = CIfd::create();  // further raw-IFD entries
    IfdPtr ifd0Extra = CIfd::create();
    IfdPtr exif = CIfd::create();
    IfdPtr makerNote = CIfd::create();  // the model number is added
    bool makerNoteHeader = true;        // "SONY DSC " and three zero bytes before the maker-note IFD
    std::optional<sr2SubIFD_s> sr2;     // the SR2 private IFD and its sub-IFD
    // An A100 information block with these four white-balance levels (tag 0x7250 of the private IFD, or
    // the private block itself when there is no SR2 sub-IFD).
    std::optional<std::vector<uint16_t>> mrwWBG;
    bool dngPrivateData = true;
};

std::vector<uint8_t> writeArw(const arwFile_s& f);

// A DSC-R1 file: IFD0 with the raw IFD as SubIFD 0, big-endian 16-bit samples, the SR2 private IFD (and
// lens tags 0x74A0..0x74A3 given in privateExtra).
struct sr2File_s {
    std::string model = "DSC-R1";
    uint32_t width = 0, height = 0;
    uint16_t compression = 1;
    std::vector<uint16_t> samples;
    sr2SubIFD_s sub;
    IfdPtr privateExtra = CIfd::create();
    bool dngPrivateData = true;
};
std::vector<uint8_t> writeSr2(const sr2File_s& f);

}  // namespace telmora::rawkit
