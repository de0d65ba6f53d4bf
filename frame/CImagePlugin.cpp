/*
 * Serves one host request from set-up to pixels. A set-up call takes the stream lock, obtains the
 * raw image, picks a road, and hands the host a description together with the producer that later
 * answers block requests. Description and producer must agree on size, depth and row length, so
 * what the set-up decides is kept in members that the producers read afterwards. rawImage() and
 * releaseRawImage() bracket the work: the raw image is held while in use and, on the full-image
 * roads, given back to the image store in between, so a later request may have to make it again.
 * Failures leave as exceptions, and references already taken are dropped on the way out.
 */
#include "frame/CImagePlugin.h"

#include <cmath>
#include <cstdlib>

#include "color/BuiltInColorSpaces.h"
#include "core/BasekitConversions.h"
#include "core/CHostReadSession.h"
#include "core/DictionaryValues.h"
#include "diagnostics/UsageLog.h"
#include "platform/mw/MW.h"
#include "platform/sys/Probes.h"
#include "rawimage/RawImageCreation.h"
#include "support/CMethod.h"
#include "support/ProcessingLevel.h"
#include "tiles/CInterpolator.h"
#include "tiles/CPurgableImageStore.h"

namespace {

const char* const kPreserveMargin = "PreserveMargin";

// 2 x width rounded up to 16 bytes below 128, to 32 below 512, else to 64.
uint64_t grayRowBytes(uint64_t width) {
    // A width of 50 gives 100 bytes, unit 16 and a row of 112; a width of 100 gives 200 bytes,
    // unit 32 and a row of 224. The checked integers throw on overflow instead of returning a
    // short row.
    const uint64_t bytes = (safeuint64(width) * 2u).value();
    const uint64_t unit = bytes < 128 ? 16 : bytes < 512 ? 32 : 64;
    return (safeuint64(bytes) + (unit - 1)).value() / unit * unit;
}

// Row bits / 8 rounded up to 16 bytes below 1024 bits, to 32 below 4096, else to 64.
uint64_t rgbRowBytes(uint64_t width, uint32_t bitsPerComponent) {
    const uint64_t bits = (safeuint64(width) * (3u * bitsPerComponent)).value();
    // The limits are in bits here and equal the 128 and 512 bytes of the gray rows. 40 pixels at 8
    // bits are 960 bits, or 120 bytes, rounded to 128; 100 pixels at 16 bits are 4800 bits, or 600
    // bytes, rounded to 640.
    const uint64_t unit = bits < 1024 ? 16 : bits < 4096 ? 32 : 64;
    const uint64_t bytes = (safeuint64(bits) + 7u).value() / 8;
    return (safeuint64(bytes) + (unit - 1)).value() / unit * unit;
}

// Whether r lies within (0, 0, width, height), edges included.
bool liesWithin(const geomRect_t& r, int64_t width, int64_t height) {
    // Negative sizes are refused as well as negative origins, and the sums are taken in 64 bits so
    // that origin plus size cannot wrap past the limit.
    return r.origin.x >= 0 && r.origin.y >= 0 && r.size.width >= 0 && r.size.height >= 0 &&
           int64_t(r.origin.x) + r.size.width <= width && int64_t(r.origin.y) + r.size.height <= height;
}

// A colour space of the shared ones, with one reference for the caller.
SXColorSpaceRef retainedColorSpace(SXColorSpaceRef (*getter)()) {
    mw::AutoreleasePool pool;
    // The retain comes before the pool ends, so the caller's reference outlives whatever the
    // getter left autoreleased.
    SXColorSpaceRef space = SXColorSpaceRetain(getter());
    if (!space) throwTelmoraException();
    return space;
}

// The name of a DNG compression for messages; empty for one without a name here.
const char* compressionName(uint32_t compression) {
    switch (compression) {
        case 1: return "uncompressed";
        case 7: return "lossless JPEG";
        case 8: return "deflate";
        case 9: return "VC-5";
        case 34892: return "lossy JPEG";
        case 52546: return "JPEG XL";
        default: return "";
    }
}

}  // namespace

// Takes over the factory, which the destructor deletes, but keeps the host's plug-in as a plain
// pointer without a reference of its own.
CImagePlugin::CImagePlugin(SXImagePluginRef plugin, uint64_t firstValue, uint64_t maxPixelSize,
                           CImageParserBaseFactory* factory, bool isThumbnail)
    : mPlugin(plugin),
      mFirstValue(firstValue),
      mMaxPixelSize(maxPixelSize),
      mIsThumbnail(isThumbnail),
      mFactory(factory) {
    sys::probePluginCreate(isThumbnail ? 1 : 0);
}

CImagePlugin::~CImagePlugin() {
    sys::probePluginDestroy();
    // A store that fails here cannot be answered: the object goes all the same.
    callAtBoundary(
        [this] {
            CScopedAutoreleasePool pool;
            // The held raw image goes back first, while the store still has the entry that is
            // removed further down.
            releaseRawImage();
            return 0;
        },
        0);
    if (mLock) mLock->release();
    bk::release(mOptions);
    bk::release(mProperties);
    if (mImageBlockCache) mImageBlockCache->release();
    mImageBlockCache = nullptr;
    // The store knows the entry by this object's address, so one left behind could be found by a
    // later object allocated at the same place. The preview road clears the flag and has no entry
    // to remove.
    if (mUseImageStore)
        callAtBoundary(
            [this] {
                CPurgableImageStore::shared()->remove(this);
                return 0;
            },
            0);
    delete mFactory;
}

CImagePlugin* CImagePlugin::createAutoreleased(SXImagePluginRef plugin, safeuint32 firstValue,
                                               safeuint32 maxPixelSize, CImageParserBaseFactory* factory,
                                               bool thumbnail) {
    CImagePlugin* object = nullptr;
    try {
        // Unwrapping the checked integers can throw before the constructor runs, and a constructor
        // that throws never reaches the destructor. The delete below is therefore the only one on
        // the failure path.
        object = new CImagePlugin(plugin, firstValue.value(), maxPixelSize.value(), factory, thumbnail);
    } catch (...) {
        delete factory;
        throw;
    }
    object->autorelease();
    return object;
}

CImagePlugin* CImagePlugin::create(SXImagePluginRef plugin, safeuint32 firstValue, safeuint32 maxPixelSize,
                                   CImageParserBaseFactory* factory) {
    return createAutoreleased(plugin, firstValue, maxPixelSize, factory, false);
}

CImagePlugin* CImagePlugin::createForThumbnail(SXImagePluginRef plugin, safeuint32 firstValue,
                                               safeuint32 maxPixelSize, CImageParserBaseFactory* factory) {
    return createAutoreleased(plugin, firstValue, maxPixelSize, factory, true);
}

// The pointer returned is borrowed: the object keeps one reference until its destructor, so
// callers must not release it. properties() works the same way.
bk::Dictionary* CImagePlugin::options() {
    if (!mOptions && mPlugin) {
        mOptions = SXImagePluginGetOptions(mPlugin);
        bk::retain(mOptions);
    }
    return mOptions;
}

bk::MutableDictionary* CImagePlugin::properties() {
    if (!mProperties && mPlugin) {
        mProperties = SXImagePluginGetProperties(mPlugin);
        bk::retain(mProperties);
    }
    return mProperties;
}

// The member is set only after the stream has been made, so a failed call leaves it empty and the
// next call tries again. The reference returned is to the member and lasts no longer than this
// object.
const CStreamRef& CImagePlugin::stream() {
    if (mStream) return mStream;
    if (!mPlugin) throwTelmoraException();
    SXImageReadSessionRef session = SXImagePluginGetSession(mPlugin);
    if (!session) throwTelmoraException();
    CStreamRef made = CStream::createForReadSession(session);
    if (!made) throwTelmoraException();
    mStream = made;
    return mStream;
}

bool CImagePlugin::shouldUseRawDataForFullSize() {
    bk::Dictionary* o = options();
    // Both spellings of the key are accepted. The first wins when both are present, and without
    // either the answer is true.
    if (dictionaryHasKey(o, kSXImageSourceShouldUseRawDataForFullSize))
        return dictionaryBoolValue(o, kSXImageSourceShouldUseRawDataForFullSize);
    if (dictionaryHasKey(o, kSXImageSourceShouldUseRawDataForFulleSize))
        return dictionaryBoolValue(o, kSXImageSourceShouldUseRawDataForFulleSize);
    return true;
}

bk::Data* CImagePlugin::xmpSidecarData() {
    // A preview request ignores the sidecar, so makeRawImage() passes null for it to the parser
    // and to the raw image.
    if (mIsThumbnail) return nullptr;
    return dictionaryDataValue(options(), kSXImageSourceXMPSidecar);
}

bool CImagePlugin::shouldForceBanding() {
    // The environment is read once per process, at the first call; changing the variable later has
    // no effect.
    static const bool forced = std::getenv("TELMORA_FORCE_BANDING") != nullptr;
    if (forced) return true;
    return !dictionaryBoolValue(options(), kSXImageSourceShouldCache);
}

void CImagePlugin::setImage(SXImageRef image) {
    if (mPlugin) SXImagePluginSetImage(mPlugin, image);
}

bool CImagePlugin::initThumbnailFromJPEG(uint64_t offset, uint64_t length, uint64_t maxPixelSize) {
    // Zero and 0xFFFFFFFF or more are refused as offsets, so 0xFFFFFFFE is the last one passed on
    // to the host.
    if (offset == 0 || offset >= 0xFFFFFFFFu || !mPlugin) return false;
    return SXImagePluginInitThumbJPEGAtOffset(mPlugin, offset, length, maxPixelSize) != 0;
}

// ---- Raw image ---------------------------------------------------------------------------------------

CRawImage* CImagePlugin::rawImage() {
    // Either way of getting the raw image ends in the same state: one reference owned by this
    // object and, when the store is used, one hold in the store. releaseRawImage() undoes exactly
    // these two, so a new way of obtaining the image has to take both.
    if (!mRawImage) {
        CScopedAutoreleasePool pool;
        CRawImage* raw = mUseImageStore ? CPurgableImageStore::shared()->getAndRetain(this) : nullptr;
        if (raw) raw->retain();
        else raw = makeRawImage();
        // Assigned only after the image was obtained, so an exception above leaves the member null
        // and the next call starts afresh.
        mRawImage = raw;
        // Kept when the raw image is made again after the store gave it up.
        if (mReductionLevel != 0) mRawImage->setSubsampleFactor(mReductionLevel);
    }
    // Done on every call, not just when the image was fetched, so that an image already held gets
    // the lock too.
    if (mLock) mRawImage->setBlockLock(mLock);
    return mRawImage;
}

namespace {

// The usage message of one open; reading what it reports may not fail the open.
void reportOpen(CImagePlugin& plugin, CImageParser* parser, CRawImage* supported, bk::Dictionary* properties) {
    try {
        // An incomplete stream is not reported.
        if (!parser || !plugin.stream()->isComplete()) return;
        // These values stay as they are when the camera is not supported: version 0xFFFFFFFF and
        // not the newest.
        uint32_t version = 0xFFFFFFFF;
        bool newest = false;
        if (supported) {
            const int32_t index = supported->methodVersion();
            version = uint32_t(methodMajorVersion(index));
            const std::vector<std::string> methods = supported->supportedMethods();
            const bk::String* current = methodVersionString(index);
            // Newest means that the method in use equals the first entry of the supported list; an
            // empty list or a missing version string counts as not newest.
            newest = !methods.empty() && current && methods.front() == stringFromBKString(current);
        }
        logRawImageOpen(supported ? 1 : 0, parser->make(), parser->model(), parser->cameraKey(),
                        parser->cameraModel(), properties, version, newest);
    } catch (...) {
    }
}

// The console line of a camera that no support record serves.
void logNoCameraRecord(CImageParser* parser) {
    try {
        if (!parser) return;
        std::string camera = parser->make() + " " + parser->model();
        // Trims the joining space when one part is empty: "" and "X100" give " X100", then "X100,
        // ". When both are empty the first erase removes the lone space, the second search finds
        // nothing, and npos + 1 wraps to 0, which is a valid position in an empty string.
        camera.erase(0, camera.find_first_not_of(' '));
        camera.erase(camera.find_last_not_of(' ') + 1);
        if (!camera.empty()) camera += ", ";
        mw::log("CImagePlugin::rawImage: no camera record for %scamera key %s", camera.c_str(),
                parser->cameraKey().c_str());
    } catch (...) {
    }
}

}  // namespace

// A new raw image from the stream with the host's options, held (one reference) and, for a full-image
// request, stored in use. It is stored only once configured, so that a failure leaves nothing behind.
CRawImage* CImagePlugin::makeRawImage() {
    CImageParser* parser = nullptr;
    // A preview passes no property dictionary, so making its raw image adds nothing to the host's
    // properties.
    bk::MutableDictionary* props = mIsThumbnail ? nullptr : properties();
    if (mFactory) {
        // The record's own family decides: a file its parser refuses goes to no other record.
        parser = mFactory->createParserForStream(stream(), mIsThumbnail, props, xmpSidecarData());
        if (!parser) throwTelmoraException();
    }
    CMethodRef method = CMethod::fromOptions(options());
    CRawImage* raw = createRawImageFromStream(stream(), parser, method, mIsThumbnail, props, xmpSidecarData());
    if (!raw) {
        if (mUseImageStore) reportOpen(*this, parser, nullptr, props);
        throwTelmoraException();
    }
    // Taken before the configuration starts, so the catch block has one reference to give back
    // whichever step fails. On success it passes to rawImage().
    raw->retain();
    try {
        // Options, the support check and the choice of method concern full images only; a preview
        // can thus be served for a camera whose raw data are not supported.
        if (!mIsThumbnail) {
            if (!raw->setOptions(options())) throwTelmoraException();
            if (!raw->isSupported()) {
                if (mUseImageStore) reportOpen(*this, parser, nullptr, props);
                logNoCameraRecord(raw->parser());
                throwTelmoraException();
            }
            raw->method();  // resolved now, on this thread
        }
        if (mUseImageStore) CPurgableImageStore::shared()->setAndRetain(this, raw);
    } catch (...) {
        raw->release();
        throw;
    }
    return raw;
}

// Does nothing when no image is held, so repeated calls are harmless. Afterwards any raw pointer a
// caller got from rawImage() must be fetched again.
void CImagePlugin::releaseRawImage() {
    CRawImage* raw = mRawImage;
    if (!raw) return;
    // Cleared before the store is called: if releaseValue() throws, the member no longer points at
    // an image whose reference is about to go.
    mRawImage = nullptr;
    // Drops this object's reference on leaving the function, also by exception, and only after the
    // store has dealt with the image, which therefore stays alive during that call.
    struct Release {
        CRawImage* raw;
        ~Release() { raw->release(); }
    } release{raw};
    if (mUseImageStore) CPurgableImageStore::shared()->releaseValue(raw);
}

CImageBlockCache* CImagePlugin::imageBlockCache() {
    CRawImage* raw = rawImage();
    // A cache over a raw image that the store has given up would read samples that nothing keeps in
    // memory any more: the cache follows the raw image in use.
    if (mImageBlockCache && mImageBlockCache->rawImage() == raw) return mImageBlockCache;
    int32_t offsetX = 0, offsetY = 0;
    // An odd crop origin gives an offset of -1 on that axis, an even one 0: origin (13, 8) gives
    // (-1, 0), and 13 - 1 is even again. Without block tiles both offsets stay 0.
    if (raw->interpolator()->useBlockTiles()) {
        const geomPoint_t origin = raw->alignedCropRectForBlocks().origin;
        offsetX = (origin.x & 1) ? -1 : 0;
        offsetY = (origin.y & 1) ? -1 : 0;
    }
    // The new cache is made and retained before the old one is released, so a failure in between
    // leaves the old one in place.
    CImageBlockCache* made = CImageBlockCache::create(raw, offsetX, offsetY);
    made->retain();
    if (mImageBlockCache) mImageBlockCache->release();
    mImageBlockCache = made;
    return made;
}

void CImagePlugin::checkGeometry(CRawImage* raw) {
    const geomSize_t sensor = raw->effectiveSensorSize();
    const geomRect_t active = raw->effectiveActiveRect();
    if (!liesWithin(active, sensor.width, sensor.height)) throwTelmoraException();
    // The crop's origin counts from the corner of the active area, which is why it is compared
    // with the active size and not with the sensor.
    geomRect_t crop = raw->effectiveCropRect();
    const double xs = raw->xScale(), ys = raw->yScale();
    // Written as negations so that NaN fails too. A zero scale must not reach the divisions below.
    if (!(xs > 0) || !(ys > 0)) throwTelmoraException();
    const double w = std::trunc(crop.size.width / xs), h = std::trunc(crop.size.height / ys);
    // The range is checked before the casts because converting an out-of-range or NaN double to an
    // integer is undefined. A crop width of 5000 with an x scale of 2 becomes 2500.
    if (!(w >= 0 && h >= 0 && w <= 0x7FFFFFFF && h <= 0x7FFFFFFF)) throwTelmoraException();
    crop.size = {int32_t(w), int32_t(h)};
    if (!liesWithin(crop, active.size.width, active.size.height)) throwTelmoraException();
}

// The samples as the set-up described them: the whole sensor image with margins, else the active area.
// The raw image decodes once; padded data have no unpadded view left, so a later request for the whole
// image decodes again. The active area is a view of the decoded samples while they are not padded: the
// same samples as the padded layout, without its copy.
std::shared_ptr<CSensorData> CImagePlugin::sensorDataForOutput() {
    CRawImage* raw = rawImage();
    if (!mSensorOutputWithMargins) {
        // Unpack state 2 means that the samples are already padded, so they can be handed out as
        // they are.
        if (raw->unpackState() == 2) return raw->paddedSensorData();
        return CSensorData::copyRect(raw->unpaddedSensorData(), raw->effectiveActiveRect());
    }
    if (raw->unpackState() == 2) raw->dropSensorData();
    return raw->unpaddedSensorData();
}

void CImagePlugin::checkDecoder(CRawImage* raw) {
    // Only the presence of a decoder is tested; nothing is decoded. The message reads "compression
    // 7 (lossless JPEG)" for a named value and just the number for others.
    if (raw->unpacker()) return;
    const uint32_t compression = raw->compression();
    const char* name = compressionName(compression);
    mw::log("CImagePlugin::initRawImage: no decoder for compression %u%s%s%s", compression, *name ? " (" : "", name,
            *name ? ")" : "");
    throwTelmoraException();
}

// ---- Set-up ------------------------------------------------------------------------------------------

imageProviderInfo_s CImagePlugin::grayImageProviderInfo(bool withMargins) {
    CRawImage* raw = rawImage();
    geomSize_t size = withMargins ? raw->effectiveSensorSize() : raw->effectiveActiveRect().size;
    if (size.width <= 0 || size.height <= 0) throwTelmoraException();
    // Zeroed first, so the linear branch below returns a null colour space without setting it.
    imageProviderInfo_s info{};
    info.width = uint64_t(size.width);
    info.height = uint64_t(size.height);
    info.bitsPerComponent = 16;
    info.flag61 = 1;
    if (raw->isLinearRaw()) {
        // Linear raw samples are three per pixel: 16-bit RGB of the camera, which has no colour space of its
        // own here.
        info.bitsPerPixel = 48;
        info.bytesPerRow = rgbRowBytes(info.width, 16);
        info.pixelFormat = kSXPixelFormatRGB;
        return info;
    }
    info.bitsPerPixel = 16;
    // A width of 6000 needs 12000 bytes and gets rows of 12032.
    info.bytesPerRow = grayRowBytes(info.width);
    info.pixelFormat = kSXPixelFormatGray16;
    // Taken last, after every step that can throw, so that no reference is lost on a failure.
    info.colorSpace = retainedColorSpace(calibratedGrayColorSpace);
    return info;
}

imageProviderInfo_s CImagePlugin::rgbImageProviderInfo() {
    CRawImage* raw = rawImage();
    const geomSize_t size = raw->targetSize();
    if (size.width <= 0 || size.height <= 0) throwTelmoraException();
    imageProviderInfo_s info{};
    info.width = uint64_t(size.width);
    info.height = uint64_t(size.height);
    // Reads the depth chosen by initRawImage(), which must be set before this call; 8 or 16 bits
    // make 24 or 48 per pixel.
    info.bitsPerComponent = mBitsPerComponent;
    info.bitsPerPixel = 3u * mBitsPerComponent;
    info.bytesPerRow = rgbRowBytes(info.width, mBitsPerComponent);
    info.pixelFormat = kSXPixelFormatRGB;
    // Levels above 0 hand out the values the filter chain takes, described by the level-0 conversion of
    // them; level 0 the raw image's output space.
    if (raw->effectiveKalvoLevel() != 0 && !raw->isKalvoLevelZero()) {
        mw::AutoreleasePool pool;
        // This result is used without a further retain, while the shared output space below is
        // retained; both branches must end with one reference for the caller. A missing level
        // space falls back to linear sRGB, a missing output space is an error.
        info.colorSpace = raw->levelColorSpace(safeuint32(raw->effectiveKalvoLevel()).value());
        if (!info.colorSpace) info.colorSpace = retainedColorSpace(linearSRGBColorSpace);
    } else {
        mw::AutoreleasePool pool;
        info.colorSpace = SXColorSpaceRetain(raw->outputColorSpace());
        if (!info.colorSpace) throwTelmoraException();
    }
    info.flag61 = 1;
    return info;
}

bool CImagePlugin::initRawImage() {
    if (mIsThumbnail) throwTelmoraException();
    // Held for the whole set-up, since making the raw image reads the stream.
    CScopedStreamLock streamLock(stream());
    CRawImage* raw = rawImage();
    reportOpen(*this, raw->parser(), raw, properties());
    checkGeometry(raw);
    checkDecoder(raw);
    const uint32_t level = uint32_t(raw->effectiveKalvoLevel());
    raw->addImageProperties(level, properties());

    imageProviderInfo_s info{};
    Producer producer = nullptr;
    // The sensor-data road hands the whole reconstruction parameter set over as the {Raw} dictionary; it is
    // made before the block procedure is installed, so a failure leaves none behind.
    bk::Ref<bk::MutableDictionary> parameters;
    if (raw->altMode()) {
        parameters = raw->reconstructionParameterDictionary(level);
        // Kept in the member because sensorDataForOutput() reads it at request time: the samples
        // must have the size described here. At level 3 it stays false and the active area is
        // used.
        mSensorOutputWithMargins = dictionaryBoolValue(options(), kPreserveMargin);
        info = grayImageProviderInfo(mSensorOutputWithMargins);
        producer = &CImagePlugin::copySensorDataImageBlockSet;
    } else if (kalvoLevelIs3(uint32_t(raw->requestedKalvoLevel()))) {
        info = grayImageProviderInfo(false);
        producer = raw->usesFilterChain() ? &CImagePlugin::copyRenderedImageBlockSet
                                          : &CImagePlugin::copySensorDataImageBlockSet;
    } else {
        if (raw->subsampleFactor() == 0 && mMaxPixelSize != 0) {
            // The smallest reduction whose output is still larger than the host wants, or none.
            for (uint32_t factor : {8u, 4u, 2u, 1u, 0u}) {
                raw->setSubsampleFactor(factor);
                const geomSize_t t = raw->targetSize();
                if (uint64_t(t.width) > mMaxPixelSize || uint64_t(t.height) > mMaxPixelSize) break;
            }
        }
        // Eight bits only when the host gave a limit and a reduction is in force. This has to
        // precede rgbImageProviderInfo(), which derives pixel and row sizes from it.
        mBitsPerComponent = (mMaxPixelSize == 0 || raw->subsampleFactor() == 0) ? 16 : 8;
        info = rgbImageProviderInfo();
        // rawImage() applies this again to a remade image; otherwise its output would no longer
        // match the size described to the host.
        mReductionLevel = raw->subsampleFactor();
        producer = &CImagePlugin::copyRenderedImageBlockSet;
    }
    try {
        setImageBlockProc(info, producer);
    } catch (...) {
        bk::release(info.colorSpace);
        throw;
    }
    bk::release(info.colorSpace);
    if (parameters) setOrRemoveDictionaryValue(properties(), kSXImagePropertyRawDictionary, parameters.get());
    // The image is not held between the set-up and the first block request; the producers fetch it
    // again through rawImage().
    releaseRawImage();
    return true;
}

bool CImagePlugin::initThumbnailImage() {
    if (!mIsThumbnail) throwTelmoraException();
    CScopedStreamLock streamLock(stream());
    // Must come before rawImage(), which would otherwise look in the store and enter the preview's
    // raw image there.
    mUseImageStore = false;
    CRawImage* raw = rawImage();
    if (!mThumbnail) mThumbnail = raw->embeddedThumbnail(mMaxPixelSize);
    if (!mThumbnail) return false;
    bk::MutableDictionary* props = properties();
    if (!props) return false;
    // Orientations 0 and 1 leave the host's properties untouched. For others an existing TIFF
    // dictionary is copied first, so that its remaining entries are kept.
    if (mThumbnail->orientation() >= 2) {
        bk::Ref<bk::MutableDictionary> tiff;
        if (bk::Dictionary* existing = props->getDictionary(kSXImagePropertyTIFFDictionary))
            tiff = existing->mutableCopy();
        else
            tiff = bk::MutableDictionary::create();
        tiff->setValue(kSXImagePropertyTIFFOrientation, bk::Number::create(int32_t(mThumbnail->orientation())));
        props->setValue(kSXImagePropertyTIFFDictionary, tiff.get());
    }
    // A JPEG preview is handed to the host by offset and length, without a producer; a refused
    // offset makes the whole call false.
    if (dynamic_cast<CEmbeddedJPEGThumbnail*>(mThumbnail.get()))
        return initThumbnailFromJPEG(mThumbnail->dataOffset(), mThumbnail->dataLength(), mMaxPixelSize);
    if (!dynamic_cast<CEmbeddedTIFFThumbnail*>(mThumbnail.get())) return false;
    if (mThumbnail->width() == 0 || mThumbnail->height() == 0) return false;
    imageProviderInfo_s info{};
    info.width = mThumbnail->width();
    info.height = mThumbnail->height();
    info.bitsPerComponent = 8;
    info.bitsPerPixel = 24;
    // Rows carry no padding here, unlike the other roads: 160 pixels give 480 bytes.
    // createStripPreviewBlockSet() insists on the same length.
    info.bytesPerRow = (safeuint64(info.width) * 3u).value();
    info.pixelFormat = kSXPixelFormatRGB;
    info.colorSpace = SXColorSpaceCreateWithName(kSXColorSpaceSRGB);
    if (!info.colorSpace) throwTelmoraException();
    try {
        setImageBlockProc(info, &CImagePlugin::createThumbnailImage);
    } catch (...) {
        bk::release(info.colorSpace);
        throw;
    }
    bk::release(info.colorSpace);
    return true;
}

// ---- Producers ---------------------------------------------------------------------------------------

// The raw image goes back to the store also when the request fails, so that it does not stay in use.
CImageBlockSet* CImagePlugin::copyRenderedImageBlockSet(SXImageProviderRef provider, const geomRect_t& rect,
                                                        const geomSize_t& size) {
    CImageBlockSet* set = nullptr;
    try {
        set = CImageBlockSet::create(provider, rect, size);
        imageBlockCache()->copyBlocksForRequest(set);
    } catch (...) {
        // The release runs inside its own boundary so that a second failure cannot replace the
        // first exception, which is then rethrown.
        callAtBoundary(
            [this] {
                releaseRawImage();
                return 0;
            },
            0);
        throw;
    }
    releaseRawImage();
    return set;
}

CImageBlockSet* CImagePlugin::copySensorDataImageBlockSet(SXImageProviderRef provider, const geomRect_t& rect,
                                                          const geomSize_t& size) {
    // The samples must be fetched before the raw image is released, because sensorDataForOutput()
    // works on the held image.
    CImageBlockSet* set = CImageBlockSet::createWithSensorData(provider, rect, size, sensorDataForOutput());
    releaseRawImage();
    return set;
}

CImageBlockSet* CImagePlugin::createThumbnailImage(SXImageProviderRef provider, const geomRect_t& rect,
                                                   const geomSize_t& size) {
    // The preview was found by initThumbnailImage(), which has to have run on this object.
    if (!mThumbnail) throwTelmoraException();
    return createStripPreviewBlockSet(*mThumbnail, stream(), provider, rect, size);
}

CImageBlockSet* createStripPreviewBlockSet(CEmbeddedThumbnail& preview, const CStreamRef& stream,
                                           SXImageProviderRef provider, const geomRect_t& rect,
                                           const geomSize_t& size) {
    CImageBlockSet* set = CImageBlockSet::create(provider, rect, size);
    const int32_t width = safeint32(preview.width()).value(), height = safeint32(preview.height()).value();
    CImageBlock* block = CImageBlock::create(makeGeomRect(0, 0, width, height), set->bitsPerComponent());
    // Row alignment is switched off before the pixels are asked for, because readPixels() is given
    // no row length and so relies on rows that follow each other directly. For a width of 100 the
    // check below expects exactly 300 bytes.
    block->setRowAlignment(false);
    set->addBlock(block);
    uint8_t* pixels = block->pixels();
    if (block->bitsPerComponent() != 8) throwTelmoraException();
    if (uint64_t(block->rowBytes()) != uint64_t(width) * 3) throwTelmoraException();
    CScopedStreamLock lock(stream);
    preview.readPixels(stream, pixels);
    return set;
}
