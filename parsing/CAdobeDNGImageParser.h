#pragma once
// Parser of DNG files: the TIFF walk plus the DNG tags, the raw IFD choice for every sensor question, the
// default white balance, active area and crops, the colour calibration record, the opcode lists and the
// choice of the sensor data's unpacker.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/CData.h"
#include "parsing/CTIFFImageParser.h"
#include "unpack/CUnpacker.h"
#include "unpack/opcodes/COpcodeBase.h"

// One GainMap opcode as the filter chain takes it.
struct dngGainMap_s {
    double left = 0, top = 0, width = 0, height = 0;
    double mapOriginH = 0, mapOriginV = 0, mapExtentH = 0, mapExtentV = 0, mapPointsH = 0, mapPointsV = 0;
    uint32_t colPitch = 0, rowPitch = 0, plane = 0, planes = 0;
    std::vector<std::vector<float>> gains;
};

class CAdobeDNGImageParser : public CTIFFImageParser {
public:
    CAdobeDNGImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly, bk::MutableDictionary* properties,
                         bk::Data* xmp);
    ~CAdobeDNGImageParser() override;

    // The form a parser factory calls (the header is not used): isDNGFile over the identification slot,
    // which holds the shared identification parser of the recognition run as a pointer value.
    static CImageParser* create(const std::shared_ptr<CStream>& stream, CData* header, uint64_t* identificationSlot,
                                bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp);

    std::vector<std::string> cameraKeyParts() override;
    // The TIFF answer; for a four-plane CFA whose 2x2 cell holds each plane once, the plane of each site
    // (its colour's place in CFAPlaneColor), two bits a site, the byte repeated four times.
    uint32_t cfaPatternCode() override;
    bool canDecode() override;
    bool isSupportedVersion() override;
    bool isLinearRaw() override;
    std::string cameraModel() override;
    uint32_t isoSpeed(const std::string& key) override;
    double exposureTime(const std::string& key, bool deriveFromShutter) override;
    bool colorCalibration(CCameraProfile& profile) override;
    CMatrix cameraCalibration1() override;
    CMatrix cameraCalibration2() override;
    double baselineExposure() override;
    uint32_t dngUInt32Property() override;
    std::vector<double> asShotNeutral() override;
    std::pair<double, double> asShotWhiteXY() override;
    bool isDNG() override;
    uint32_t rawDataOffset() override;
    uint32_t rawDataLength() override;
    uint64_t rawSize() override;
    packedRect_s activeArea() override;
    packedRect_s cropOrigin() override;
    packedRect_s defaultCrop() override;
    uint32_t whiteLevel() override;
    uint32_t bitsPerSample() override;
    uint32_t samplesPerPixel() override;
    uint32_t compression() override;
    std::shared_ptr<CUnpacker> createUnpacker(uint64_t sensorSize, const packedRect_s& activeRect) override;
    std::shared_ptr<CEmbeddedThumbnail> embeddedThumbnail(uint64_t requestedMaximumSize) override;
    std::vector<double> makerArrayAsDoubles(const std::string& key, CTagValueParser<unsigned int>& reader,
                                            uint32_t count) override;
    CCameraPlugin* supportEntryForDNGKey(CCameraPlugin* entry, const bk::String* key) override;
    void didReadIFD(const std::string& path) override;
    void handleTag(const std::string& path, const tiffEntry_s& entry) override;
    bool locateMakerNote(const tiffEntry_s& entry) override;

    virtual bool hasActiveArea();
    virtual bool hasDefaultCropOrigin();
    virtual bool hasDefaultCropSize();
    virtual std::vector<dngGainMap_s> gainMaps();

    // blackLevels (combined) of the raw IFD, wherever it is (blackLevels reads fixed IFD paths).
    std::vector<double> rawBlackLevels(bool combined) { return blackLevelsForPath(rawPath(), combined); }

    std::vector<COpcodeRef> opcodesWithID(uint32_t id);
    std::vector<COpcodeRef> parseOpcodeList(const tiffEntry_s& entry);
    uint64_t tileAlignedSize(uint64_t sensorSize);
    double baselineNoise() const { return baselineNoiseValue; }
    bool hasNoiseProfile();
    std::vector<double> noiseProfile();

    CMatrix colorMatrix1();
    CMatrix colorMatrix2();
    CMatrix forwardMatrix1();
    CMatrix forwardMatrix2();
    CMatrix reductionMatrix1();
    CMatrix reductionMatrix2();
    uint16_t calibrationIlluminant1();
    uint16_t calibrationIlluminant2();
    std::vector<double> analogBalance();

    // The DNG version (four bytes, first highest) of IFD0, or 0 when absent.
    uint32_t dngVersion();
    // The highest DNGBackwardVersion the walk accepts.
    static uint32_t versionLimit();

    uint16_t colorPlaneCount = 0;
    std::vector<uint8_t> cfaPlaneColors;
    uint16_t rawSamplesPerPixel = 0;
    uint16_t blackLevelRepeatCount = 1;
    std::vector<double> asShotNeutralValues;
    std::pair<double, double> asShotWhitePoint{0.0, 0.0};
    std::vector<double> whiteBalanceMultipliers{1.0, 1.0, 1.0};
    TTagPathMap<std::string> uniqueCameraModels;
    TTagPathMap<std::vector<uint32_t>> defaultCropOrigins;
    TTagPathMap<std::vector<uint32_t>> defaultCropSizes;
    TTagPathMap<std::vector<uint32_t>> activeAreas;
    TTagPathMap<std::vector<uint32_t>> dngVersions;
    TTagPathMap<uint32_t> dngBackwardVersions;
    TTagPathMap<uint16_t> cfaLayouts;
    TTagPathMap<std::vector<uint16_t>> blackLevelRepeatDims;
    TTagPathMap<std::vector<uint32_t>> dngWhiteLevels;
    TTagPathMap<std::vector<uint16_t>> linearizationTables;
    std::pair<double, double> defaultWhitePoint;
    TTagPathMap<std::vector<double>> colorMatrices1, colorMatrices2;
    TTagPathMap<std::vector<double>> reductionMatrices1, reductionMatrices2;
    TTagPathMap<std::vector<double>> cameraCalibrations1, cameraCalibrations2;
    TTagPathMap<std::vector<double>> forwardMatrices1, forwardMatrices2;
    TTagPathMap<uint16_t> calibrationIlluminants1, calibrationIlluminants2;
    TTagPathMap<std::vector<double>> analogBalances;
    TTagPathMap<double> baselineExposures;
    double baselineNoiseValue = 1.0;
    TTagPathMap<std::vector<double>> noiseProfiles;
    std::vector<COpcodeRef> opcodeList1, opcodeList2, opcodeList3;

protected:
    // The raw IFD: the IFD whose NewSubfileType is 0.
    std::string rawPath() { return pathOfIFDWithSubfileType(0); }
    bool isRawPath(const std::string& path);
    CMatrix matrixFrom(const TTagPathMap<std::vector<double>>& store, uint32_t rows, uint32_t cols, bool identityWhenAbsent);

private:
    void handleDNGTag(const std::string& path, const tiffEntry_s& entry);
    void storeColorTag(TTagPathMap<std::vector<double>>& store, const std::string& path, const tiffEntry_s& entry,
                       bool square);
    void storeBlackLevelDelta(const std::string& path, const tiffEntry_s& entry, bool horizontal);
    void storeCropPair(TTagPathMap<std::vector<uint32_t>>& store, const std::string& path, const tiffEntry_s& entry,
                       bool defaultsToImage);
    CMatrix reductionMatrix(const TTagPathMap<std::vector<double>>& store);
    void updateMultipliersFromNeutral();
};

// The DNG parser (autoreleased, unparsed) when the identification pass saw DNGVersion and UniqueCameraModel
// in the main chain; otherwise null.
CAdobeDNGImageParser* isDNGFile(const std::shared_ptr<CStream>& stream, const uint8_t* header, CImageParser*& slot,
                                bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp);
CAdobeDNGImageParser* createDNGParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly,
                                      bk::MutableDictionary* properties, bk::Data* xmp);
