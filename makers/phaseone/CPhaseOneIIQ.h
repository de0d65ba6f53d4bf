#pragma once
// Phase One IIQ files: a TIFF whose maker note is the private capture-info container (CPhaseOneCaptureInfo.h)
// that answers every sensor question, the two decoders of its sensor data, and the raw images that correct
// the decoded samples with the sensor calibration (or, for the IQ backs, report the black offsets).
//
// Decoders (layouts as the public IIQ descriptions give them):
// - formats below 3: 16-bit samples in the container's byte order; formats 1 and 2 store every pair of
//   samples mixed with the two keys of tag 274: a = s0 ^ key0, b = s1 ^ key1, then with the mask 0x5555
//   (format 1) or 0x1354 (format 2) s0 = (a & mask) | (b & ~mask), s1 = (b & mask) | (a & ~mask);
// - formats 3 and above: each row starts at the data offset plus its entry of the row table (tag 540) and
//   is read as bits from 32-bit words in the container's byte order, the top bit first. Even and odd
//   columns each have a predictor (0 at the row's start) and a bit length; at every eighth column before
//   the row's last whole group of eight ends, the even and then the odd length may change: a 1 bit keeps
//   it; k zero bits (1..4) and a 1 bit, or five zero bits (k = 5), then a bit m choose entry 2 (k - 1) + m
//   of the table 8 7 6 9 11 10 5 12 14 13. Columns after the last whole group use length 14. Length 14
//   reads the sample as 16 bits;
//   other lengths n add the n-bit value + 1 - 2^(n-1) to the predictor. A sample above 16 bits throws;
//   format 5 maps samples below the curve's length (tag 547) through it. Samples are stored times 4
//   (format 8: as read).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/CData.h"
#include "makers/phaseone/CPhaseOneCaptureInfo.h"
#include "parsing/CTIFFImageParser.h"
#include "rawimage/CRawImagePluginBase.h"
#include "unpack/CUnpacker.h"

class CPhaseOneUnpackerBase : public CUnpacker {
public:
    CPhaseOneUnpackerBase(CStreamRef stream, uint32_t dataOffset, unpackSize_s size, geomRect_t rect,
                          const CPhaseOneCaptureInfo& info);
    // The uncompressed decoder for formats below 3, else the compressed one; CTelmoraException without
    // capture info.
    static std::shared_ptr<CUnpacker> create(CStreamRef stream, uint32_t dataOffset, unpackSize_s size, geomRect_t rect,
                                             const CPhaseOneCaptureInfo* info);

protected:
    int32_t mFormat;
    std::vector<uint32_t> mTable;
    uint32_t mSplitColumn;
    std::vector<int16_t> mCurve;
    uint16_t mKeys[2];
    uint32_t mContainerOrder;
};

class CPhaseOneUnpacker : public CPhaseOneUnpackerBase {
public:
    using CPhaseOneUnpackerBase::CPhaseOneUnpackerBase;

protected:
    void unpack() override;
};

class CPhaseOneCompressedUnpacker : public CPhaseOneUnpackerBase {
public:
    using CPhaseOneUnpackerBase::CPhaseOneUnpackerBase;

protected:
    void unpack() override;
};

class CPhaseOneImageParser : public CTIFFImageParser {
public:
    static constexpr const char* kCaptureInfoKey = "CaptureInfo";

    CPhaseOneImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly, bk::MutableDictionary* properties,
                         bk::Data* xmp);
    ~CPhaseOneImageParser() override;

    // A parser (autoreleased) for a TIFF whose bytes 8..15 start the capture-info container; else null.
    static CImageParser* create(const std::shared_ptr<CStream>& stream, CData* header, uint64_t* identificationSlot,
                                bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp);

    // The maker note is the container: its place is kept, no IFD is read.
    bool readMakerNoteIFD(const std::string& path) override;
    void parse() override;
    uint32_t isoSpeed(const std::string& key) override;
    double exposureTime(const std::string& key, bool deriveFromShutter) override;
    uint32_t rawDataOffset() override;
    uint32_t rawDataLength() override;
    uint64_t rawSize() override;
    packedRect_s activeArea() override;
    uint32_t cfaPatternCode() override { return 0x94949494u; }
    uint32_t whiteLevel() override { return 65535; }
    std::vector<double> makerArrayAsDoubles(const std::string& key, CTagValueParser<unsigned int>& reader,
                                            uint32_t count) override;
    std::shared_ptr<CUnpacker> createUnpacker(uint64_t sensorSize, const packedRect_s& activeRect) override;
    std::vector<std::string> cameraKeyParts() override;

    // Read on first use; CTelmoraException when the container does not parse.
    CPhaseOneCaptureInfo* captureInfo();

private:
    int64_t mCaptureInfoOffset = -1;
    CPhaseOneCaptureInfo* mCaptureInfo = nullptr;  // retained
};

// A parser over a bare capture-info container (the container at the start of its stream): it answers the
// capture info alone.
class CPhaseOneCaptureImageParser : public CImageParser {
public:
    CPhaseOneCaptureImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly,
                                bk::MutableDictionary* properties, bk::Data* xmp);
    ~CPhaseOneCaptureImageParser() override;

    // Nothing is read before the capture info is asked for, and the container names no camera.
    void parse() override {}
    std::string make() override { return {}; }
    std::string model() override { return {}; }

    // Read from offset 0 on first use; CTelmoraException when the container does not parse.
    CPhaseOneCaptureInfo* captureInfo();

private:
    CPhaseOneCaptureInfo* mCaptureInfo = nullptr;  // retained
};

class CRawImagePhaseOneBase : public CRawImagePluginBase {
public:
    explicit CRawImagePhaseOneBase(CImageParser* parser) : CRawImagePluginBase(parser) {}
    uint32_t effectiveSensorMaximum() override { return 65535; }
    std::vector<double> asShotWhiteBalance() override;
    uint32_t effectiveBlackLevelSource() override { return 9; }
    geomRect_t v2BlackSampleArea() override;
    // Corrects every freshly decoded image with the calibration; calibrations that cannot be applied are
    // refused before any sample changes, and a failure drops the decoded samples.
    void unpack() override;

protected:
    ~CRawImagePhaseOneBase() override = default;
    CPhaseOneCaptureInfo* captureInfo();
};

class CRawImagePhaseOneIQ : public CRawImagePhaseOneBase {
public:
    using CRawImagePhaseOneBase::CRawImagePhaseOneBase;
    // The black value four times for compressed data, else zeros.
    std::vector<double> blackLevelOffset() override;
    // The decoded samples as they are.
    void unpack() override;

protected:
    ~CRawImagePhaseOneIQ() override = default;
};

// The calibration's corrections of the samples (CTelmoraException where they cannot be applied).
void applyPhaseOneCalibration(const CPhaseOneCaptureInfo& info, CSensorData& data);

void installPhaseOneFamily();
