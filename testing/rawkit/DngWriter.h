#pragma once
// DNG files for tests: a description of the file (which IFD holds the raw image, CFA or LinearRaw data,
// strips or tiles, colour tags, levels, geometry, opcode lists) turned into a CTiffFile; and the byte
// format of DNG opcode lists with the parameters of the common opcodes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/rawkit/TiffWriter.h"

namespace telmora::rawkit {

// Big-endian bytes, the byte order of opcode lists.
class CBigEndianBytes {
public:
    CBigEndianBytes& u32(uint32_t v);
    CBigEndianBytes& f32(float v);
    CBigEndianBytes& f64(double v);
    CBigEndianBytes& bytes(const std::vector<uint8_t>& b);
    const std::vector<uint8_t>& data() const { return mData; }

private:
    std::vector<uint8_t> mData;
};

struct opcodeRecord_s {
    uint32_t id = 0;
    uint32_t version = 0x01030000;
    uint32_t flags = 0;
    std::vector<uint8_t> parameters;
};

// The value of an OpcodeList tag: the count, then each record (id, version, flags, byte count, parameters).
std::vector<uint8_t> opcodeList(const std::vector<opcodeRecord_s>& records);

struct opcodeArea_t {
    uint32_t top = 0, left = 0, bottom = 0, right = 0, plane = 0, planes = 1, rowPitch = 1, colPitch = 1;
};
std::vector<uint8_t> gainMapParameters(const opcodeArea_t& area, uint32_t pointsV, uint32_t pointsH, double spacingV,
                                       double spacingH, double originV, double originH,
                                       const std::vector<std::vector<float>>& planeGains);
std::vector<uint8_t> mapPolynomialParameters(const opcodeArea_t& area, const std::vector<double>& coefficients);
std::vector<uint8_t> fixVignetteRadialParameters(const std::vector<double>& k5, double cx, double cy);
// Per plane kr0..kr3 and kt0, kt1, then the centre.
std::vector<uint8_t> warpRectilinearParameters(const std::vector<std::vector<double>>& planes, double cx, double cy);
std::vector<uint8_t> trimBoundsParameters(uint32_t top, uint32_t left, uint32_t bottom, uint32_t right);
// Per plane kr0..kr3, then the centre.
std::vector<uint8_t> warpFisheyeParameters(const std::vector<std::vector<double>>& planes, double cx, double cy);
std::vector<uint8_t> fixBadPixelsConstantParameters(uint32_t constant, uint32_t bayerPhase);
// Points as (row, column), rectangles as (top, left, bottom, right).
std::vector<uint8_t> fixBadPixelsListParameters(uint32_t bayerPhase, const std::vector<std::vector<uint32_t>>& points,
                                                const std::vector<std::vector<uint32_t>>& rects);
std::vector<uint8_t> mapTableParameters(const opcodeArea_t& area, const std::vector<uint16_t>& table);
// DeltaPerRow/Column and ScalePerRow/Column: the area, then one float per row or column.
std::vector<uint8_t> perLineParameters(const opcodeArea_t& area, const std::vector<float>& values);

// A DNG version as the four bytes of the tag, e.g. {1, 4, 0, 0}.
using dngVersion_t = std::vector<uint8_t>;

struct dngSpec_s {
    ByteOrder order = ByteOrder::little;
    dngVersion_t version = {1, 4, 0, 0};
    std::optional<dngVersion_t> backwardVersion = dngVersion_t{1, 1, 0, 0};
    std::string make = "Rawkit";
    std::string model = "Rawkit Model";
    std::optional<std::string> uniqueCameraModel = std::string("Rawkit Camera");

    // The raw image: in IFD0 (rawSubIFD < 0) or in that SubIFD of IFD0, after previewSubIFDs reduced
    // SubIFDs of NewSubfileType 1. IFD0 is then a small RGB preview of NewSubfileType 1.
    int rawSubIFD = 0;
    uint32_t previewSubIFDs = 0;
    uint32_t width = 16, height = 12;
    uint32_t bits = 16;
    bool linearRaw = false;
    uint32_t planes = 3;                                // colour planes (3, or 4 for CFAPlaneColor of 4)
    std::vector<uint8_t> cfaPattern = {0, 1, 1, 2};     // 2x2 unless cfaRepeat says otherwise
    std::vector<uint16_t> cfaRepeat = {2, 2};
    bool writeCfaPlaneColor = false;
    std::vector<uint8_t> cfaPlaneColor;                 // written colours; empty: 0, 1, 2, 3 for the planes
    uint16_t compression = 1;
    uint32_t tileWidth = 0, tileLength = 0;             // tiles when both are set
    uint32_t rowsPerStrip = 0;                          // 0: one strip
    std::vector<uint16_t> samples;                      // the sensor values; a test pattern when empty
    std::vector<uint8_t> storedData;                    // written instead of packed samples when set

    std::vector<double> colorMatrix1 = {0.8, -0.2, -0.1, -0.4, 1.2, 0.2, -0.1, 0.2, 0.6};
    std::vector<double> colorMatrix2;
    std::vector<double> forwardMatrix1, forwardMatrix2;
    std::vector<double> cameraCalibration1, cameraCalibration2;
    std::vector<double> reductionMatrix1;
    std::optional<uint16_t> illuminant1 = uint16_t(17), illuminant2;
    std::vector<double> analogBalance;
    std::vector<double> asShotNeutral = {0.5, 1.0, 0.7};
    std::vector<double> asShotWhiteXY;
    std::optional<double> baselineExposure, baselineNoise;
    std::vector<double> noiseProfile;
    bool noiseProfileInRawIfd = false;

    std::vector<uint16_t> blackLevelRepeatDim;
    std::vector<double> blackLevel;                     // RATIONAL unless all are integers (then SHORT)
    std::vector<double> blackLevelDeltaH, blackLevelDeltaV;
    std::vector<uint32_t> whiteLevel;
    std::vector<uint16_t> linearizationTable;
    std::vector<uint32_t> activeArea;                   // top, left, bottom, right
    std::vector<uint32_t> defaultCropOrigin, defaultCropSize;
    bool cropAsRationals = false;

    std::vector<uint8_t> opcodeList1, opcodeList2, opcodeList3;
};

// The file the description names. The raw IFD is file.rawIfd after the call.
CTiffFile makeDng(const dngSpec_s& spec);
// The IFD that holds the raw image in a file made by makeDng.
IfdPtr rawIfdOf(CTiffFile& file, const dngSpec_s& spec);

}  // namespace telmora::rawkit
