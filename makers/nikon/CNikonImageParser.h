#pragma once
// Parser of Nikon NEF files and the NRW files of COOLPIX cameras: the TIFF walk with the Nikon maker-note
// header, the maker-note tags the decoders need (colour balance, plain and enciphered, black levels, ISO,
// the compression kind and its data, high-speed crop, multiple exposure, the maker-note preview), the
// lens-correction block of IFD0, the camera key and the raw IFD's geometry.

#include <cstdint>
#include <string>
#include <vector>

#include "core/CData.h"
#include "parsing/CTIFFImageParser.h"

class CNikonImageParser : public CTIFFImageParser {
public:
    CNikonImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly, bk::MutableDictionary* properties,
                      bk::Data* xmp);
    ~CNikonImageParser() override;

    // The recogniser of both Nikon records: a parser (autoreleased) when the shared identification parse
    // finds a make containing "NIKON", else null.
    static CImageParser* create(const std::shared_ptr<CStream>& stream, CData* header, uint64_t* identificationSlot,
                                bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp);

    std::vector<std::string> cameraKeyParts() override;
    uint32_t rawDataOffset() override;
    uint32_t rawDataLength() override;
    packedRect_s activeArea() override;
    uint64_t rawSize() override;
    uint32_t whiteLevel() override;
    uint32_t bitsPerSample() override;
    uint32_t compression() override;
    std::shared_ptr<CEmbeddedThumbnail> embeddedThumbnail(uint64_t requestedMaximumSize) override;
    // "encrypted" and "encrypted2" read the enciphered colour balance; a count other than 3 throws.
    std::vector<double> makerArrayAsDoubles(const std::string& key, CTagValueParser<unsigned int>& reader,
                                            uint32_t count) override;

    void handleTag(const std::string& path, const tiffEntry_s& entry) override;
    bool locateMakerNote(const tiffEntry_s& entry) override;
    void handleMakerNoteTag(const std::string& path, const tiffEntry_s& entry) override;

    virtual bool isMultipleExposure() { return multipleExposure; }
    virtual uint32_t highSpeedCropMode() { return highSpeedCropModeValue; }
    virtual int64_t compressionDataOffset() { return compressionDataOffsetValue; }
    virtual bool makerDoubleForPath(const std::string& key, double& out) { return makerDoubles.get(key, out); }
    // The maker tag 0x93 value when present; else 5 for NRW files, 3 for Compression 34713, else 2.
    virtual uint32_t nefCompressionKind();
    virtual bool isSmallRaw() { return rawImageSizeKind == 3; }
    virtual bool isMediumRaw() { return rawImageSizeKind == 2; }
    virtual bool hasTag51158() { return hasTag51158Value; }
    virtual bool hasLensCorrectionData() { return lensDataPresent; }
    virtual uint8_t distortionCorrectionFlag() { return distortionFlag; }
    virtual uint8_t distortionCorrectionValue1() { return distortionValue1; }
    virtual uint8_t distortionCorrectionValue2() { return distortionValue2; }
    virtual std::vector<double> distortionCoefficients() { return distortionCoefficientValues; }
    virtual uint8_t distortionCorrectionCount() { return distortionCount; }
    virtual uint8_t vignetteCorrectionFlag() { return vignetteFlag; }
    virtual uint8_t vignetteCorrectionCount() { return vignetteCount; }
    virtual uint8_t vignetteCorrectionValue() { return vignetteValue; }
    virtual float vignetteCorrectionScale() { return vignetteScale; }
    virtual std::vector<float> vignetteCorrectionEntries() { return vignetteEntries; }

    // The stored block of the enciphered colour balance, deciphered (324 bytes; empty without a block).
    std::vector<uint8_t> decipheredColorBalance();

    std::string makerNoteHeader;
    uint32_t makerNoteVersion = 0;
    TTagPathMap<double> makerDoubles;
    CData* colorBalanceBlock = nullptr;  // retained
    uint64_t colorBalanceOffset = 0;
    bool colorBalanceRGBG = false;  // levels stored red, green, blue, green (else red, green, green, blue)
    uint32_t serialNumber = 0;
    uint32_t shutterCount = 0;
    uint32_t colorBalanceByteOrder = 0;
    uint32_t highSpeedCropModeValue = 0;
    uint32_t highSpeedCropRect[4] = {0, 0, 0, 0};
    int64_t compressionDataOffsetValue = 0;
    bool multipleExposure = false;
    bool isNRW = false;
    uint32_t rawImageSizeKind = 1;
    bool hasNEFCompression = false;
    uint32_t nefCompression = 1;
    bool hasTag51158Value = false;
    bool lensDataPresent = false;
    uint8_t distortionFlag = 0, distortionValue1 = 0, distortionCount = 0, distortionValue2 = 0;
    std::vector<double> distortionCoefficientValues;
    uint8_t vignetteFlag = 0, vignetteCount = 0, vignetteValue = 0;
    float vignetteScale = 0;
    std::vector<float> vignetteEntries;

    // The size of the enciphered colour-balance block.
    static constexpr uint32_t kColorBalanceBlockSize = 324;

private:
    std::string rawIFD();
    void readColorBalance(const std::string& path, const tiffEntry_s& entry);
    void readNRWRecord(const std::string& path, const tiffEntry_s& entry);
    void readISOInfo(const std::string& path, const tiffEntry_s& entry);
    void readLensCorrectionBlock(const tiffEntry_s& entry);
    // The first n bytes of an entry's values (inline or at its offset); false when fewer exist.
    bool entryBytes(const tiffEntry_s& entry, uint32_t n, std::vector<uint8_t>& out);
};
