#pragma once
// Parser of every TIFF-structured file: walks the IFD chain, the SubIFDs, the Exif IFD and the maker-note
// IFD into the per-path stores, chooses the raw IFD, turns CFA tags into the pattern code and finds the
// previews of IFD0 and IFD1. Format parsers change the walk through the virtual operations added here.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "parsing/CImageParser.h"
#include "parsing/TiffEntry.h"

class CTIFFImageParser : public CImageParser {
public:
    // Structural limits of the walk.
    static constexpr uint32_t kMaxEntriesPerIFD = 512;
    static constexpr uint32_t kMaxChainIFDs = 20;
    static constexpr uint32_t kMaxSubIFDs = 10;
    static constexpr uint32_t kMaxPathDepth = 9;
    // IFDs read in one walk at most; SubIFDs that point back at their parents would otherwise multiply.
    static constexpr uint32_t kMaxIFDsPerWalk = 256;
    // The preview walk stops this many bytes before the end of the stream.
    static constexpr uint32_t kPreviewTail = 390;

    CTIFFImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly, bk::MutableDictionary* properties,
                     bk::Data* xmp);
    ~CTIFFImageParser() override;

    void parse() override;
    std::string make() override;
    std::string model() override;
    uint32_t rawDataLength() override;
    uint32_t cfaPatternCode() override;
    uint32_t samplesPerPixel() override;
    std::shared_ptr<CEmbeddedThumbnail> embeddedThumbnail(uint64_t requestedMaximumSize) override;

    virtual uint16_t tiffMagic();
    virtual void parseTIFFStructure(const std::string& prefix);
    virtual void willReadIFD(const std::string& path);
    virtual void didReadIFD(const std::string& path);
    virtual bool readIFD(const std::string& path);
    virtual bool readSubIFDs(const std::string& path, const tiffEntry_s& entry);
    virtual void handleTag(const std::string& path, const tiffEntry_s& entry);
    virtual bool readExifIFD(const std::string& path);
    virtual void handleExifTag(const std::string& path, const tiffEntry_s& entry);
    virtual bool locateMakerNote(const tiffEntry_s& entry);
    virtual void didReadMakerNote();
    virtual bool readMakerNoteIFD(const std::string& path);
    virtual void handleMakerNoteTag(const std::string& path, const tiffEntry_s& entry);

    // Reads the entries of the IFD at the current position (host byte order); an IFD of more than 512
    // entries gives none, and so does a truncated one.
    std::vector<tiffEntry_s> readIFDEntries();

    bool readUInt32Array(const tiffEntry_s& entry, std::vector<uint32_t>& out, uint32_t maximum);
    bool readUInt16Array(const tiffEntry_s& entry, std::vector<uint16_t>& out, uint32_t maximum);
    bool readUInt8Array(const tiffEntry_s& entry, std::vector<uint8_t>& out, uint32_t maximum);
    bool readASCIIString(const tiffEntry_s& entry, std::string& out, bool trim);
    bool readRational(const tiffEntry_s& entry, float& out);
    bool readRationalArray(const tiffEntry_s& entry, std::vector<float>& out, uint32_t maximum);

    bool compressionForPath(const std::string& path, uint32_t& out);
    bool photometricForPath(const std::string& path, uint32_t& out);
    bool uint32ForPathAtIndex(const std::string& path, uint32_t index, uint32_t& out);
    uint64_t imageSizeForPath(const std::string& path);
    uint32_t firstDataOffset(const std::string& path);
    uint32_t dataByteCount(const std::string& path);
    std::string pathOfIFDWithSubfileType(uint32_t value);
    std::shared_ptr<CEmbeddedThumbnail> thumbnailForIFD(const std::string& path);

    // The pattern code of CFA bytes (2x2 Bayer or 6x6 X-Trans), 0 for any other layout.
    static uint32_t cfaPatternCodeForBytes(const std::vector<uint8_t>& pattern);
    // The CFAPattern bytes of the raw image's IFD (else SUBIFD0, else the Exif IFD); false when none.
    bool rawCFAPatternBytes(std::vector<uint8_t>& pattern);
    // The stored value made absolute: the stream's base offset is added (checked below 2^31).
    uint32_t absoluteOffset(uint32_t offset);
    // The least bytes of the file one tile takes, and the tile counts the file can hold (readers refuse a
    // count at or above the limit).
    static constexpr uint32_t kLeastTileBytes = 1;
    uint32_t tileCountLimit();

    TTagPathMap<uint32_t> newSubfileTypes;
    TTagPathMap<uint32_t> imageWidths;
    TTagPathMap<uint32_t> imageLengths;
    TTagPathMap<uint32_t> compressions;
    TTagPathMap<uint32_t> photometrics;
    TTagPathMap<std::vector<uint32_t>> bitsPerSamples;
    TTagPathMap<uint32_t> samplesPerPixels;
    TTagPathMap<uint32_t> orientations;
    TTagPathMap<uint32_t> rowsPerStrips;
    TTagPathMap<uint32_t> planarConfigurations;
    TTagPathMap<std::vector<uint32_t>> stripOffsets;
    TTagPathMap<std::vector<uint32_t>> stripByteCounts;
    TTagPathMap<uint32_t> jpegOffsets;
    TTagPathMap<uint32_t> jpegLengths;
    TTagPathMap<uint32_t> tileWidths;
    TTagPathMap<uint32_t> tileLengths;
    TTagPathMap<std::vector<uint32_t>> tileOffsets;
    TTagPathMap<std::vector<uint32_t>> tileByteCounts;
    TTagPathMap<std::vector<uint16_t>> cfaRepeatPatternDims;
    TTagPathMap<std::vector<uint8_t>> cfaPatterns;
    uint16_t sensitivityType = 0;
    uint32_t standardOutputSensitivity = 0;
    uint32_t recommendedExposureIndex = 0;
    uint32_t isoSpeedValue = 0;
    TTagPathMap<std::string> makes;
    TTagPathMap<std::string> models;

    // Reads an XMP packet of 1 to 999999 bytes at offset and keeps its exposure values under "XMP:exif"
    // and "XMP:xmp"; other lengths do nothing.
    void readXMPPacket(const std::string& path, uint32_t offset, uint32_t length);

protected:
    // Counts one IFD against the walk's budget; false when the budget is spent.
    bool takeIFDBudget();
    // The value of a SHORT or LONG entry of count 1, or false.
    static bool shortOrLong(const tiffEntry_s& entry, uint32_t& out);

private:
    void readMakerNote(const std::string& path, const tiffEntry_s& entry);
    void readExifCFAPattern(const std::string& path, const tiffEntry_s& entry);
    uint32_t mIFDsRead = 0;
};
