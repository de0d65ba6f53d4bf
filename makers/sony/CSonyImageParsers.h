#pragma once
// Parsers of Sony's TIFF-based raw files: ARW (with the DSLR-A100's layout and bodies sold under the
// HASSELBLAD make), the DSC-R1's SR2 and the SRF files whose raw data follow the maker note; and the
// reader of the enciphered SR2 sub-IFD they share (black levels, white-balance levels, white level).

#include <cstdint>
#include <string>
#include <vector>

#include "core/CData.h"
#include "parsing/CTIFFImageParser.h"

class CSonyARWImageParser : public CTIFFImageParser {
public:
    CSonyARWImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly, bk::MutableDictionary* properties,
                        bk::Data* xmp);
    ~CSonyARWImageParser() override;

    // A parser (autoreleased) when the identification parse finds a make containing "SONY" or "HASSELBLAD",
    // a model without "DSC-R1" and DNGPrivateData in IFD0; else null.
    static CImageParser* create(const std::shared_ptr<CStream>& stream, CData* header, uint64_t* identificationSlot,
                                bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp);

    // "arw", "sony", the maker note's model number in decimal.
    std::vector<std::string> cameraKeyParts() override;
    uint32_t rawDataOffset() override;
    uint32_t rawDataLength() override;
    uint64_t rawSize() override;
    // By layout type: none stored or 3: the A100 decoder; 0 16-bit samples; 1 packed 12-bit; 2 the
    // compressed layout when both curve tags exist, else the A100 decoder; 4 or more: none.
    std::shared_ptr<CUnpacker> createUnpacker(uint64_t sensorSize, const packedRect_s& activeRect) override;

    void handleTag(const std::string& path, const tiffEntry_s& entry) override;
    void handleExifTag(const std::string& path, const tiffEntry_s& entry) override;
    bool locateMakerNote(const tiffEntry_s& entry) override;
    void handleMakerNoteTag(const std::string& path, const tiffEntry_s& entry) override;
    // The MRW information block (mark 00 4D 52 49) or the SR2 private IFD at offset, under path.
    virtual void readPrivateBlock(const std::string& path, uint32_t offset);

    // The layout type of "IFD0:SUBIFD0" (0 when absent).
    uint32_t rawFileType();
    bool hasRawFileType() { return sonyRawFileType.has(kRawPath); }
    uint16_t distortionSetting() const { return distortionSettingValue; }
    std::vector<int16_t> distortionCorrectionParameters() const { return distortionParameters; }

    static constexpr const char* kRawPath = "IFD0:SUBIFD0";

    uint64_t a100RawDataOffset = 0;
    TTagPathMap<uint16_t> sonyRawFileType;
    TTagPathMap<std::vector<uint16_t>> toneCurveBreakpoints;
    TTagPathMap<std::vector<uint16_t>> toneCurveOffsets;
    uint32_t sonyModelID = 0;
    uint16_t distortionSettingValue = 0;
    std::vector<int16_t> distortionParameters;
    uint32_t sr2SubIFDOffset = 0, sr2SubIFDLength = 0;

private:
    void readInformationBlock(const std::string& path, uint32_t offset);
};

class CSonySR2ImageParser : public CTIFFImageParser {
public:
    CSonySR2ImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly, bk::MutableDictionary* properties,
                        bk::Data* xmp);
    ~CSonySR2ImageParser() override;

    // A parser when the make contains "SONY", IFD0 holds DNGPrivateData and the model is "DSC-R1".
    static CImageParser* create(const std::shared_ptr<CStream>& stream, CData* header, uint64_t* identificationSlot,
                                bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp);

    std::vector<std::string> cameraKeyParts() override;
    uint64_t rawDataByteOrder() override { return kStreamBigEndian; }
    uint32_t rawDataOffset() override;
    uint32_t rawDataLength() override;
    uint64_t rawSize() override;
    uint32_t compression() override;
    // 16-bit samples for Compression 1, else none.
    std::shared_ptr<CUnpacker> createUnpacker(uint64_t sensorSize, const packedRect_s& activeRect) override;
    void handleTag(const std::string& path, const tiffEntry_s& entry) override;

    uint32_t sr2SubIFDOffset = 0, sr2SubIFDLength = 0;

private:
    void setLensInfo(uint32_t index, double value);
};

class CSonySRFImageParser : public CTIFFImageParser {
public:
    CSonySRFImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly, bk::MutableDictionary* properties,
                        bk::Data* xmp);
    ~CSonySRFImageParser() override;

    // A parser when the make contains "SONY" and IFD0 holds no DNGPrivateData.
    static CImageParser* create(const std::shared_ptr<CStream>& stream, CData* header, uint64_t* identificationSlot,
                                bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp);

    std::vector<std::string> cameraKeyParts() override;
    // The first byte after the maker-note data.
    uint32_t rawDataOffset() override;
    uint64_t rawSize() override;
    bool locateMakerNote(const tiffEntry_s& entry) override;

    uint64_t srfRawDataOffset = 0;
};

// Accepted lengths of the SR2 sub-IFD: from `minimum` to `maximum`, with multipleOf4 only multiples of 4.
struct sr2Lengths_s {
    uint32_t minimum;
    uint32_t maximum;
    bool multipleOf4;
};
constexpr sr2Lengths_s kSR2FileLengths{2049, 16383, true};
constexpr sr2Lengths_s kARWLengths{2049, 131071, false};

// The pad of the SR2 scheme seeded with key: 128 32-bit words.
std::vector<uint32_t> sr2Pad(uint32_t key);
// Deciphers length bytes in place (whole 32-bit words, stored big-endian; a last partial word stays
// as it is) with the pad of key.
void sr2Decipher(uint8_t* bytes, size_t length, uint32_t key);
// The plain bytes of the sub-IFD at offset (a partial last word zero), or empty when offset or length is
// 0 or the length is refused; short data throw.
std::vector<uint8_t> sr2SubIFDBytes(const CStreamRef& stream, uint32_t offset, uint32_t length, uint32_t key,
                                    const sr2Lengths_s& accepted);
// Reads the deciphered sub-IFD through the parser's handleTag under path; the parser's stream is restored on
// every exit.
void readSR2SubIFD(CTIFFImageParser& parser, const std::string& path, uint32_t offset, uint32_t length,
                   uint32_t key, const sr2Lengths_s& accepted);
