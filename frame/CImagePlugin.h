#pragma once
// The plug-in's side of one host request: the full image of a file or its preview. It makes the parser
// through the record's factory, lets the raw-image creation build the raw image, applies the host's
// options, describes the output to the host and installs the block callbacks through which the host
// asks for pixels (see BlockSetCallbacks.h). Three roads: rendered RGB tiles, the 16-bit sensor samples
// in one block, and the embedded preview.

#include <cstdint>
#include <memory>

#include "core/CObject.h"
#include "core/CStream.h"
#include "core/SafeInt.h"
#include "parsing/CEmbeddedThumbnail.h"
#include "platform/sorvex/Sorvex.h"
#include "rawimage/CRawImage.h"
#include "support/FactoryRegistry.h"
#include "tiles/CImageBlockCache.h"
#include "tiles/CImageBlockSet.h"

class CImagePlugin final : public CObject {
public:
    // The producers the block callback calls, one per road.
    using Producer = CImageBlockSet* (CImagePlugin::*)(SXImageProviderRef provider, const geomRect_t& rect,
                                                        const geomSize_t& size);

    // A new object, autoreleased; it owns factory from here on (also when creation fails).
    static CImagePlugin* create(SXImagePluginRef plugin, safeuint32 firstValue, safeuint32 maxPixelSize,
                                CImageParserBaseFactory* factory);
    static CImagePlugin* createForThumbnail(SXImagePluginRef plugin, safeuint32 firstValue, safeuint32 maxPixelSize,
                                            CImageParserBaseFactory* factory);

    // The rendered or sensor-data road: true once the block callbacks are installed; failures throw.
    bool initRawImage();
    // The preview road: true when a JPEG preview went to the host or the block callbacks are installed;
    // false when there is no usable preview or no property dictionary.
    bool initThumbnailImage();

    uint64_t maxPixelSize() const { return mMaxPixelSize; }
    void setMaxPixelSize(uint64_t value) { mMaxPixelSize = value; }
    uint64_t firstValue() const { return mFirstValue; }
    bool isThumbnail() const { return mIsThumbnail; }
    SXImagePluginRef plugin() const { return mPlugin; }
    CLock* lock() const { return mLock; }

    // The host's options and property dictionary, fetched once (a null answer is asked again).
    bk::Dictionary* options();
    bk::MutableDictionary* properties();
    // The stream over the host's read session, made once; CTelmoraException without one.
    const CStreamRef& stream();

    bool shouldUseRawDataForFullSize();
    bk::Data* xmpSidecarData();
    bool shouldForceBanding();
    void emptyHook() {}
    void setImage(SXImageRef image);
    bool initThumbnailFromJPEG(uint64_t offset, uint64_t length, uint64_t maxPixelSize);
    uint32_t bitsPerComponent() const { return mBitsPerComponent; }

    // The raw image, held by the object until released; never null (failures throw). Between requests
    // a full-image object parks it in the purgeable image store under its own address.
    CRawImage* rawImage();
    // Hands the held raw image back to the store and forgets it.
    void releaseRawImage();
    // The tile cache of the rendered road over the current raw image, made on first use.
    CImageBlockCache* imageBlockCache();

    // Producers.
    CImageBlockSet* copyRenderedImageBlockSet(SXImageProviderRef provider, const geomRect_t& rect,
                                              const geomSize_t& size);
    CImageBlockSet* copySensorDataImageBlockSet(SXImageProviderRef provider, const geomRect_t& rect,
                                                const geomSize_t& size);
    CImageBlockSet* createThumbnailImage(SXImageProviderRef provider, const geomRect_t& rect, const geomSize_t& size);

    // Hands the image description and the block callbacks to the host (BlockSetCallbacks.cpp). Throws
    // when the callbacks cannot be installed.
    void setImageBlockProc(const imageProviderInfo_s& info, Producer producer);

    // Image descriptions of the roads; each holds a reference to its colour space, which the caller
    // releases (bk::release) after handing the description over. The sensor-data description of
    // linear raw data is 16-bit RGB without a colour space.
    imageProviderInfo_s grayImageProviderInfo(bool withMargins);
    imageProviderInfo_s rgbImageProviderInfo();

    // The geometry a full image needs: the active rectangle within the sensor, the crop (scaled by the
    // pixel aspect) within the active size. CTelmoraException otherwise.
    static void checkGeometry(CRawImage* raw);

private:
    CImagePlugin(SXImagePluginRef plugin, uint64_t firstValue, uint64_t maxPixelSize,
                 CImageParserBaseFactory* factory, bool isThumbnail);
    ~CImagePlugin() override;
    // Takes the factory (deleted when the plug-in cannot be made).
    static CImagePlugin* createAutoreleased(SXImagePluginRef plugin, safeuint32 firstValue, safeuint32 maxPixelSize,
                                            CImageParserBaseFactory* factory, bool thumbnail);

    CRawImage* makeRawImage();
    std::shared_ptr<CSensorData> sensorDataForOutput();
    // Every road needs the sensor data: a file whose data no decoder serves is refused at the set-up, with
    // a console line naming its compression.
    void checkDecoder(CRawImage* raw);

    CRawImage* mRawImage = nullptr;
    SXImagePluginRef mPlugin;
    uint64_t mFirstValue;
    uint64_t mMaxPixelSize;
    uint32_t mReductionLevel = 0;
    CStreamRef mStream;
    uint32_t mBitsPerComponent = 0;
    std::shared_ptr<CEmbeddedThumbnail> mThumbnail;
    bool mUseImageStore = true;
    bool mIsThumbnail;
    CLock* mLock = nullptr;
    bk::Dictionary* mOptions = nullptr;
    bk::MutableDictionary* mProperties = nullptr;
    CImageBlockCache* mImageBlockCache = nullptr;
    CImageParserBaseFactory* mFactory;
    // Whether the sensor-data road hands out the whole sensor image (margins included).
    bool mSensorOutputWithMargins = false;
};

// The strip preview as one 8-bit RGB block (rows of 3 x width bytes) over (0, 0, width, height).
CImageBlockSet* createStripPreviewBlockSet(CEmbeddedThumbnail& preview, const CStreamRef& stream,
                                           SXImageProviderRef provider, const geomRect_t& rect,
                                           const geomSize_t& size);
