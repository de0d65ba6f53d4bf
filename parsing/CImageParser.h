#pragma once
// Abstract parser of one raw file: owns the file's stream, the host's property dictionary and the XMP
// sidecar, keeps the file's byte orders, the maker-note location and the per-path value stores, and answers
// every question the plug-in and the raw image ask about the file.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "color/CCameraProfile.h"
#include "color/CMatrix.h"
#include "core/CObject.h"
#include "core/CStream.h"
#include "core/SafeInt.h"
#include "parsing/ParserTypes.h"
#include "parsing/TTagPathMap.h"
#include "platform/basekit/Collections.h"
#include "platform/basekit/Values.h"

class CCameraPlugin;
class CRawImage;
class CUnpacker;
class CEmbeddedThumbnail;
class CImageParser;

// How the parser reaches the support database and the raw-image classes. The support and raw-image layers
// install their implementation once; without one, createRawImage answers null.
class CRawImageCreation {
public:
    virtual ~CRawImageCreation() = default;
    // The camera's support record (autoreleased), or null.
    virtual CCameraPlugin* cameraPluginForKey(const std::string& key) = 0;
    virtual bool isSupportedByThisVersion(CCameraPlugin* entry) = 0;
    virtual void retainEntry(CCameraPlugin* entry) = 0;
    virtual void releaseEntry(CCameraPlugin* entry) = 0;
    // The raw-image class named by the parser's supportEntry, with one reference, or null.
    virtual CRawImage* createRawImageByClassName(CImageParser* parser) = 0;
    // The generic DNG and the unsupported raw images over a parser, with one reference.
    virtual CRawImage* createAdobeDNGRawImage(CImageParser* parser) = 0;
    virtual CRawImage* createUnsupportedRawImage(CImageParser* parser) = 0;
    virtual bool isSupportedAsLinearizedDNG(CRawImage* raw) = 0;
    virtual void autorelease(CRawImage* raw) = 0;

    static void install(CRawImageCreation* creation);
    static CRawImageCreation* installed();
};

class CImageParser : public CObject {
public:
    CImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly, bk::MutableDictionary* properties,
                 bk::Data* xmp);
    ~CImageParser() override;

    // The camera's support record; set by createRawImage (and by the raw-image creation).
    CCameraPlugin* supportEntry = nullptr;
    void setSupportEntry(CCameraPlugin* entry);

    virtual std::string cameraKey();
    virtual std::vector<std::string> cameraKeyParts();
    virtual bool isThumbnailRequest();
    virtual bool canDecode();
    virtual bool isSupportedVersion();
    virtual bool isLinearRaw();
    virtual uint64_t byteOrder();
    virtual void setByteOrder(uint64_t order);
    virtual uint64_t rawDataByteOrder();
    virtual void setRawDataByteOrder(uint64_t order);
    virtual uint64_t makerNoteByteOrder();
    virtual void setMakerNoteByteOrder(uint64_t order);
    virtual safeint32 makerNoteBase();
    virtual void setMakerNoteBase(const safeint32& base);
    virtual safeint32 makerNoteIFDOffset();
    virtual void setMakerNoteIFDOffset(const safeint32& offset);
    virtual void parse() = 0;
    virtual uint32_t fileTypeCode();
    virtual std::string firmwareString();
    virtual std::string emptyString();
    virtual std::string make() = 0;
    virtual std::string model() = 0;
    virtual std::string cameraModel();
    virtual bool whiteLevelValue(const std::string& key, double& out);
    virtual bool blackLevelArray(const std::string& key, std::vector<double>& out);
    virtual std::vector<double> blackLevels(bool combined);
    // The levels blackLevels gives, read from the IFD at path alone (its BlackLevel and the deltas under
    // path + ":DeltaH" and ":DeltaV").
    std::vector<double> blackLevelsForPath(const std::string& path, bool combined);
    virtual uint32_t isoSpeed(const std::string& key);
    virtual uint16_t lightSource(const std::string& key);
    virtual double exposureTime(const std::string& key, bool deriveFromShutter);
    virtual double shutterSpeedValue(const std::string& key);
    virtual double fNumber(const std::string& key);
    virtual double focalLength(const std::string& key);
    virtual uint32_t pixelXDimension(const std::string& key);
    virtual uint32_t pixelYDimension(const std::string& key);
    virtual bool colorCalibration(CCameraProfile& profile);
    virtual CMatrix cameraCalibration1();
    virtual CMatrix cameraCalibration2();
    virtual double baselineExposure();
    virtual uint32_t dngUInt32Property();
    virtual std::vector<double> asShotNeutral();
    virtual std::pair<double, double> asShotWhiteXY();
    virtual std::shared_ptr<CStream> streamPtr();
    virtual std::string metadataKey(const std::string& key);
    virtual bk::MutableDictionary* propertyDictionary();
    virtual bool isDNG();
    virtual uint32_t rawDataOffset();
    virtual uint32_t rawDataLength();
    virtual uint64_t rawSize();
    virtual packedRect_s activeArea();
    virtual packedRect_s cropOrigin();
    virtual packedRect_s defaultCrop();
    virtual previewRect_s previewRect();
    virtual uint32_t cfaPatternCode();
    virtual uint32_t whiteLevel();
    virtual uint32_t bitsPerSample();
    virtual uint32_t samplesPerPixel();
    virtual uint32_t compression();
    virtual std::shared_ptr<CUnpacker> createUnpacker(uint64_t sensorSize, const packedRect_s& activeRect);
    virtual bool hasSecondaryImage();
    virtual std::shared_ptr<CEmbeddedThumbnail> embeddedThumbnail(uint64_t requestedMaximumSize);
    virtual std::vector<double> makerArrayAsDoubles(const std::string& key, CTagValueParser<unsigned int>& reader,
                                                    uint32_t count);
    virtual bool isJPEGStartMarker(uint16_t marker);
    virtual CCameraPlugin* supportEntryForDNGKey(CCameraPlugin* entry, const bk::String* key);

    // A copy of the stream; throws when the parser has none.
    std::shared_ptr<CStream> stream();
    // Puts stream in place of the parser's stream and gives back the one it had (for walking a deciphered
    // copy of part of the file).
    std::shared_ptr<CStream> exchangeStream(std::shared_ptr<CStream> stream) {
        mFileStream.swap(stream);
        return stream;
    }
    // The raw image of the parsed file through the support database (autoreleased), or null.
    CRawImage* createRawImage();
    std::string modelWithoutSpaces();
    std::string cameraModelWithoutSpaces();
    uint32_t makerArrayValue(const std::string& key, CTagValueParser<unsigned int>& reader);

    // Embedded previews (see CEmbeddedThumbnail.h).
    std::shared_ptr<CEmbeddedThumbnail> makeJPEGThumbnail(const safeint32& offset, const safeuint32& length,
                                                          uint32_t orientation);
    uint64_t jpegDimensions(const safeint32& offset, const safeuint32& length);
    std::shared_ptr<CEmbeddedThumbnail> chooseThumbnail(
        const std::vector<std::shared_ptr<CEmbeddedThumbnail>>& candidates, uint64_t requestedMaximumSize);

    // Removes white space and turns "/" and ":" into "_".
    static std::string normalizedModel(std::string model);

    // The per-path value stores.
    TTagPathMap<std::vector<uint32_t>> wbRecordArrays;
    TTagPathMap<std::vector<double>> asShotMultipliers;
    TTagPathMap<std::vector<uint32_t>> makerRecordArrays;
    TTagPathMap<std::vector<uint32_t>> isoSpeeds;
    TTagPathMap<std::vector<uint16_t>> lightSources;
    TTagPathMap<std::vector<double>> whiteLevels;
    TTagPathMap<std::vector<double>> blackLevelValues;
    TTagPathMap<double> exposureTimes;
    TTagPathMap<double> shutterSpeedValues;
    TTagPathMap<double> fNumbers;
    TTagPathMap<double> apertureValues;
    TTagPathMap<double> focalLengths;
    TTagPathMap<double> captureDates;
    TTagPathMap<uint32_t> exposureModes;
    TTagPathMap<uint32_t> pixelXDimensions;
    TTagPathMap<uint32_t> pixelYDimensions;

protected:
    bk::Data* xmpData() const { return mXmpData; }

private:
    uint64_t mFileByteOrder = 0;
    uint64_t mSensorByteOrder = 0;
    uint64_t mMakerNoteOrder = 0;
    int64_t mMakerNoteOrigin = -1;
    int64_t mMakerNoteIFDStart = 0;
    std::shared_ptr<CStream> mFileStream;
    bool mThumbnailOnly;
    bk::MutableDictionary* mProperties = nullptr;
    bk::Data* mXmpData = nullptr;
};
