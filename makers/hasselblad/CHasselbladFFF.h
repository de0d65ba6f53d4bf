#pragma once
// Hasselblad raw files. FFF: a TIFF whose IFD0 carries the "SourceInfo" block (tag 46279) and, for
// uncompressed data, the place of the sensor data (tag 46275); without that tag the strips of the raw IFD
// hold lossless-JPEG data. 3FR (also written by Imacon backs): the sensor data in "IFD0:SUBIFD0" and, in
// the maker note, the calibration block, a gain map and a scale. The raw images stitch the two sensor
// halves (FFF) or run the calibration corrections (3FR) once on every freshly decoded image.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/CData.h"
#include "makers/hasselblad/CHasselbladCalibration.h"
#include "makers/hasselblad/CHasselbladSourceInfo.h"
#include "parsing/CTIFFImageParser.h"
#include "rawimage/CRawImagePluginBase.h"

class CHasselbladFFFImageParser : public CTIFFImageParser {
public:
    static constexpr const char* kSourceInfoKey = "SourceInfo";

    CHasselbladFFFImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly,
                              bk::MutableDictionary* properties, bk::Data* xmp);
    ~CHasselbladFFFImageParser() override;

    // A parser (autoreleased) when IFD0 holds tag 46279; else null.
    static CImageParser* create(const std::shared_ptr<CStream>& stream, CData* header, uint64_t* identificationSlot,
                                bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp);

    void handleTag(const std::string& path, const tiffEntry_s& entry) override;
    // Fills the host's orientation, ISO, exposure, aperture, focal length and date from the source info
    // where the file's tags gave none.
    void parse() override;
    uint32_t isoSpeed(const std::string& key) override;
    double exposureTime(const std::string& key, bool deriveFromShutter) override;
    uint32_t rawDataOffset() override;
    uint32_t rawDataLength() override;
    uint64_t rawSize() override;
    packedRect_s activeArea() override;
    packedRect_s defaultCrop() override;
    std::vector<double> makerArrayAsDoubles(const std::string& key, CTagValueParser<unsigned int>& reader,
                                            uint32_t count) override;
    std::vector<std::string> cameraKeyParts() override;

    // Four copies of the source info's black level; empty without source info.
    virtual std::vector<double> sourceInfoValues();

    // The seam correction of the source info, when there is one.
    void stitchSensorData(CSensorData& data) const;

    const CHasselbladSourceInfo* sourceInfo() const { return mSourceInfo; }
    // True while no tag 46275 was seen: the sensor data are the raw IFD's (compressed) strips.
    bool stripData() const { return mStripData; }

private:
    // The raw IFD: the first of "IFD0:SUBIFD0".."IFD0:SUBIFD7", then "IFD0", whose NewSubfileType is 0.
    std::string rawIFDPath();

    uint64_t mRawDataOffset = 0;
    uint64_t mRawDataLength = 0;
    CHasselbladSourceInfo* mSourceInfo = nullptr;  // retained
    bool mStripData = true;
};

class CHasselblad3FRImageParser : public CTIFFImageParser {
public:
    static constexpr const char* kRawPath = "IFD0:SUBIFD0";
    // Gain maps of this many bytes or more are refused.
    static constexpr uint32_t kGainMapLimit = 1u << 20;

    CHasselblad3FRImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly,
                              bk::MutableDictionary* properties, bk::Data* xmp);
    ~CHasselblad3FRImageParser() override;

    // A parser (autoreleased) when the make contains "Hasselblad" or "Imacon"; else null.
    static CImageParser* create(const std::shared_ptr<CStream>& stream, CData* header, uint64_t* identificationSlot,
                                bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp);

    void handleTag(const std::string& path, const tiffEntry_s& entry) override;
    void handleMakerNoteTag(const std::string& path, const tiffEntry_s& entry) override;
    uint32_t rawDataOffset() override;
    uint32_t rawDataLength() override;
    uint64_t rawSize() override;
    // The crop less the header's margins, grown by 8 on every side when that stays on the sensor;
    // CTelmoraException without a calibration header.
    packedRect_s activeArea() override;
    packedRect_s defaultCrop() override;
    uint32_t compression() override;
    // The stored exposure time of the key's IFD, -1.0 without one.
    double exposureTime(const std::string& key, bool deriveFromShutter) override;
    std::vector<std::string> cameraKeyParts() override;

    // The gain map as 16-bit samples (a view over the stored bytes), or null when it is absent, has no
    // size, or its data (as read from the file) are shorter than width x height samples.
    virtual std::shared_ptr<CSensorData> calibrationGainMap();
    virtual CHasselbladCalibrationHeader* calibrationHeader() { return mHeader; }
    // The scale of maker-note tag 15, -1.0 without it.
    virtual double calibrationScale() { return mScale; }

private:
    CHasselbladCalibrationHeader* mHeader = nullptr;  // retained
    std::shared_ptr<std::vector<uint16_t>> mGainData;  // native samples, as many as were read
    uint32_t mGainMapWidth = 0;
    uint32_t mGainMapHeight = 0;
    double mScale = -1.0;
};

// The variable "whiteLevelFromTag" of both classes: the white level stored for the raw IFD, else the
// effective sensor maximum times its threshold multiplier.
class CRawImageHasselbladFFFBase : public CRawImagePluginBase {
public:
    explicit CRawImageHasselbladFFFBase(CImageParser* parser) : CRawImagePluginBase(parser) {}
    // The inherited decoder, else the lossless-JPEG pairs decoder (strip data) or 16-bit samples.
    void createUnpacker() override;
    // Stitches every freshly decoded image once.
    void unpack() override;
    bool prepareBlackLevels() override;
    std::vector<double> asShotWhiteBalance() override;
    uint32_t isoSpeed() override;
    double exposureTime() override;
    std::vector<double> measuredBlackNoise() override;
    std::vector<double> blackLevelOffset() override;
    // The Bayer code by the parity of the active rectangle's origin.
    uint32_t cfaPattern() override;
    bk::Ref<bk::Object> valueForKey(const bk::String* name) override;

    // Whether the decoded samples held now were stitched.
    bool stitched();

protected:
    ~CRawImageHasselbladFFFBase() override = default;

private:
    CHasselbladFFFImageParser* fffParser();
    void stitchOnce();
    // The decoded samples the seam correction ran on (not kept alive).
    std::weak_ptr<CSensorData> mStitched;
};

class CRawImageHasselblad3FRBase : public CRawImagePluginBase {
public:
    explicit CRawImageHasselblad3FRBase(CImageParser* parser) : CRawImagePluginBase(parser) {}
    // The inherited decoder, else by Compression: 7 the pairs decoder (predictor 8) or lossless JPEG,
    // 1 16-bit samples, others none.
    void createUnpacker() override;
    // Runs the calibration corrections, and the generic stitching when the record asks for it, once on
    // every freshly decoded image; a failure drops the decoded samples.
    void unpack() override;
    std::vector<double> measuredBlackNoise() override;
    std::vector<double> blackLevelOffset() override;
    std::vector<double> asShotWhiteBalance() override;
    bk::Ref<bk::Object> valueForKey(const bk::String* name) override;
    // Without a calibration header (which gives the parser its active area) the whole sensor.
    geomRect_t activeRect() override;
    // The record's "requireStiching", false without.
    virtual bool requireStiching();

    // Whether the decoded samples held now were calibrated / stitched.
    bool calibrationApplied();
    bool stitchingApplied();

    // Whether a lossless-JPEG stream (its first bytes) names predictor 8 in its scan header; the byte the
    // pair form puts after a one-component frame header is stepped over.
    static bool scanNamesPairPredictor(const uint8_t* bytes, size_t size);

protected:
    ~CRawImageHasselblad3FRBase() override = default;

private:
    std::weak_ptr<CSensorData> mCalibrated;
    std::weak_ptr<CSensorData> mStitched;
};

void installHasselbladFamily();
