#include "rawimage/CRawImage.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>

#include "core/BasekitConversions.h"
#include "color/BuiltInColorSpaces.h"
#include "core/DictionaryValues.h"
#include "core/HostFacts.h"
#include "parsing/CEmbeddedThumbnail.h"
#include "platform/sorvex/Sorvex.h"
#include "rawimage/CClientOverrides.h"
#include "rawimage/CRawProperties.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "support/ProcessingLevel.h"

namespace {

const char* const kExifPath = "IFD0:EXIF";

bool contains(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// The bits of a host option number; a missing key or a value that is no number counts as 0.
int32_t optionBits(const bk::Dictionary* options, const char* key) {
    bk::Number* n = options ? options->getNumber(key) : nullptr;
    return n ? n->int32Value() : 0;
}

#ifndef TELMORA_ENGINE_METHODS
#define TELMORA_ENGINE_METHODS ""
#endif

std::mutex gRoadsMutex;
std::optional<std::vector<std::string>> gTestRoads;

}  // namespace

bool buildHasMethodRoad(const std::string& version) {
    {
        std::lock_guard<std::mutex> guard(gRoadsMutex);
        if (gTestRoads) return contains(*gTestRoads, version);
    }
    // The build's list, comma-separated.
    std::istringstream list(TELMORA_ENGINE_METHODS);
    for (std::string item; std::getline(list, item, ',');)
        if (item == version) return true;
    return false;
}

void setMethodRoadsForTesting(const std::vector<std::string>* versions) {
    std::lock_guard<std::mutex> guard(gRoadsMutex);
    if (versions) gTestRoads = *versions;
    else gTestRoads.reset();
}

CRawImage::CRawImage(CImageParser* parser) {
    if (!parser || !parser->supportEntry) throwTelmoraException();
    mRequestedMethod = std::make_shared<CMethod>(CMethodRef());
    mCameraPlugin = parser->supportEntry;
    mCameraPlugin->retain();
    // The record's expressions read this raw image; the resolver is removed again by the destructor.
    mCameraPlugin->setVariableResolver([this](const bk::String* name) { return valueForKey(name); });
    parser->retain();
    mParser = parser;
}

CRawImage::~CRawImage() {
    releaseInterpolator();
    // The properties may outlive this raw image; their expressions no longer reach it then.
    if (mProperties) {
        mProperties->setResolverBlock(nullptr);
        mProperties->release();
    }
    mProperties = nullptr;
    if (mBlockLock) mBlockLock->release();
    mBlockLock = nullptr;
    if (mParser) mParser->release();
    mParser = nullptr;
    if (mClientOverrides) mClientOverrides->release();
    mClientOverrides = nullptr;
    bk::release(mPropertiesHint);
    mPropertiesHint = nullptr;
    if (mCameraPlugin) {
        mCameraPlugin->setVariableResolver(nullptr);
        mCameraPlugin->release();
    }
    mCameraPlugin = nullptr;
}

// Identity

bool CRawImage::isSupported() { return true; }
uint64_t CRawImage::byteOrder() { return parser()->byteOrder(); }
uint64_t CRawImage::imageDataByteOrder() { return parser()->rawDataByteOrder(); }
uint64_t CRawImage::makerNoteByteOrder() { return parser()->makerNoteByteOrder(); }
CCameraPlugin* CRawImage::cameraPlugin() { return mCameraPlugin; }

std::string CRawImage::cameraKey() {
    bk::String* key = mCameraPlugin ? mCameraPlugin->cameraKey() : nullptr;
    return key ? key->utf8() : std::string();
}

std::string CRawImage::methodCameraKey() {
    if (mRequestedMethod && !mRequestedMethod->isDng()) return cameraKeyForMethod();
    return std::string();
}

std::string CRawImage::cameraKeyForMethod() { return cameraKey(); }

CImageParser* CRawImage::parser() {
    if (!mParser) throwTelmoraException();
    return mParser;
}

bool CRawImage::isDNG() { return parser()->isDNG(); }
bool CRawImage::isSupportedAsLinearizedDNG() { return false; }
bool CRawImage::useDngBaseLineExposureTag() { return false; }
std::string CRawImage::make() { return parser()->make(); }
std::string CRawImage::model() { return parser()->model(); }
std::string CRawImage::cameraModel() { return parser()->cameraModel(); }
bool CRawImage::applyLensCorrectionFilterFix() { return false; }
bool CRawImage::hasSecondaryImage() { return parser()->hasSecondaryImage(); }
uint32_t CRawImage::isoSpeed() { return parser()->isoSpeed(kExifPath); }
double CRawImage::exposureTime() { return parser()->exposureTime(kExifPath, true); }
double CRawImage::fNumber() { return parser()->fNumber(kExifPath); }

std::shared_ptr<CEmbeddedThumbnail> CRawImage::embeddedThumbnail(uint64_t maximumSize) {
    return parser()->embeddedThumbnail(maximumSize);
}

bool CRawImage::supportsVendorLensCACorrection() { return false; }
bool CRawImage::supportsVendorLensDistortionCorrection() { return false; }
bool CRawImage::supportsVendorLensVignettingCorrection() { return false; }
bool CRawImage::upgradesLevelZero() { return true; }
double CRawImage::pixelPitchInMicrons() { return 0.0; }
uint32_t CRawImage::rawDataOffset() { return parser()->rawDataOffset(); }
uint32_t CRawImage::rawDataLength() { return parser()->rawDataLength(); }

// Methods

CMethodRef CRawImage::method() {
    if (CMethodRef current = copyCurrentThreadMethod()) return current;
    std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
    if (mResolvedMethod) return mResolvedMethod;
    CScopedAutoreleasePool pool;
    bk::AutoreleasePool bkPool;
    std::vector<std::string> supported = supportedMethods();
    if (supported.empty()) throwTelmoraException();
    if (!mRequestedMethod || mRequestedMethod->isBest()) {
        mResolvedMethod = std::make_shared<CMethod>(supported.front(), CMethodRef());
        return mResolvedMethod;
    }
    // The requested method itself is kept, so "6.dng" and "6" resolve to whichever was asked for.
    const int wanted = mRequestedMethod->number();
    for (const std::string& text : supported) {
        if (CMethod(text, CMethodRef()).number() == wanted) {
            mResolvedMethod = mRequestedMethod;
            return mResolvedMethod;
        }
    }
    throwTelmoraException();
}

int32_t CRawImage::methodVersion() { return method()->number(); }
bool CRawImage::isDngMethod() { return method()->isDng(); }

void CRawImage::setRequestedMethod(const CMethodRef& requested) { mRequestedMethod = requested; }

std::vector<std::string> CRawImage::supportedMethods() {
    std::vector<std::string> methods = mCameraPlugin->supportedMethods();
    if (!isDNG()) return methods;

    bool hasV6 = false, hasV2 = false;
    for (const std::string& text : methods) {
        int value = std::atoi(text.c_str());
        hasV6 = hasV6 || value >= 6;
        hasV2 = hasV2 || value >= 2;
    }
    const bool linear = isLinearRaw();
    const bool acceptable = parser()->isSupportedVersion() || (linear && isSupportedAsLinearizedDNG());
    const bool empty = methods.empty();

    if (empty || hasV6 || !acceptable) {
        CClientBundle* host = CClientBundle::shared();
        if (host->hostAllowsV7Methods() && buildHasMethodRoad("7")) methods.push_back("7.dng");
        if (host->hostAllowsV6Methods() && buildHasMethodRoad("6")) methods.push_back("6.dng");
    }
    if (acceptable && !linear && (empty || hasV6 || hasV2) && buildHasMethodRoad("2")) methods.push_back("2.dng");
    sortMethodVersions(methods);
    return methods;
}

// Geometry

bool CRawImage::hasThumbnailCropRect() { return false; }

double CRawImage::subsampleScale() {
    uint32_t factor = subsampleFactor();
    return factor >= 2 ? 1.0 / double(factor) : 1.0;
}

uint32_t CRawImage::subsampleFactor() {
    if (isLinearRaw() && methodVersion() < 7) return 0;
    return mSubsampleFactor;
}

void CRawImage::setSubsampleFactor(uint32_t factor) {
    mSubsampleFactor = factor >= 8 ? 8 : factor >= 4 ? 4 : factor >= 2 ? 2 : 0;
}

geomPoint_t CRawImage::aspectScale() { return geomPoint_t{1, 1}; }
geomSize_t CRawImage::patternSize() { return geomSize_t{4, 2}; }
uint32_t CRawImage::bitsPerSample() { return parser()->bitsPerSample(); }
uint32_t CRawImage::samplesPerPixel() { return parser()->samplesPerPixel(); }
uint32_t CRawImage::compression() { return parser()->compression(); }
uint32_t CRawImage::interpolatorMargin() { return 8; }
uint32_t CRawImage::channelCount() { return 3; }

bool CRawImage::isLinearRaw() { return parser()->isLinearRaw(); }
uint32_t CRawImage::cfaPattern() { return parser()->cfaPatternCode(); }

std::vector<std::string> CRawImage::supportedKalvoLevels() {
    std::vector<std::string> levels = {"0", "1"};
    if (methodVersion() >= 7 && !isLinearRaw()) {
        levels.push_back("1.5");
        levels.push_back("2");
        levels.push_back("3");
    }
    return levels;
}

// Lens correction and gain maps

uint32_t CRawImage::lensCorrectionFilter() {
    uint32_t kind = 0;
    if (mCameraPlugin->lensCorrectionFilter(kind, [] { return bk::Ref<bk::Object>(bk::Number::create(int32_t(0))); }))
        return kind;
    return 0;
}

std::vector<double> CRawImage::lensCorrectionParameters() {
    std::vector<double> values;
    if (mCameraPlugin->lensCorrectionParameters(
            values, [] { return bk::Ref<bk::Object>(arrayFromDoubleVector({})); }))
        return values;
    return {};
}

bool CRawImage::applyGainMap() {
    bool apply = false;
    if (mCameraPlugin->applyGainMap(apply, [] { return bk::Ref<bk::Object>(bk::retained(bk::Boolean::of(false))); }))
        return apply;
    return isDngMethod() && methodVersion() >= 7;
}

uint32_t CRawImage::gainMapFilter() {
    uint32_t kind = 0;
    if (mCameraPlugin->gainMapFilter(kind, [] { return bk::Ref<bk::Object>(bk::Number::create(int32_t(0))); }))
        return kind;
    return isDngMethod() && methodVersion() >= 7 ? 1 : 0;
}

SXColorSpaceRef CRawImage::outputColorSpace() {
    return methodVersion() < 8 ? adobeRGB1998ColorSpace() : p3D65ColorSpace();
}

// Rendering properties

CRawProperties* CRawImage::rawProperties() {
    std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
    if (mProperties) return mProperties;
    CScopedAutoreleasePool pool;
    bk::AutoreleasePool bkPool;
    CCameraPlugin* plugin = (!mRequestedMethod || mRequestedMethod->isDng())
                                ? lookupCameraPlugin("dng.adobe.generic")
                                : mCameraPlugin;
    if (!plugin) throwTelmoraException();
    CRawProperties* properties = CRawProperties::create(plugin->rawPropertiesDictionary());
    properties->setResolverBlock([this](const bk::String* name) { return valueForKey(name); });
    properties->retain();
    mProperties = properties;
    return mProperties;
}

CNoiseCharacterization* CRawImage::noiseCharacterization() { return rawProperties()->noiseCharacterization(); }

// Options

CClientOverrides* CRawImage::clientOverrides() {
    // Made on first use by whichever thread asks first.
    std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
    if (!mClientOverrides) {
        mClientOverrides = CClientOverrides::create(nullptr);
        mClientOverrides->retain();
    }
    return mClientOverrides;
}

void CRawImage::setClientOverrides(const bk::Dictionary* options) {
    CClientOverrides* made = CClientOverrides::create(options);
    made->retain();
    std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
    if (mClientOverrides) mClientOverrides->release();
    mClientOverrides = made;
}

void CRawImage::setKalvoLevel(int32_t level) {
    // Only the five level indexes exist; anything else is refused like a level the image does not offer.
    if (level < 0 || level > 4) throwTelmoraException();
    std::vector<std::string> levels = supportedKalvoLevels();
    if (!contains(levels, kalvoLevelString(level)->utf8())) throwTelmoraException();
    mRequestedKalvoLevel = mEffectiveKalvoLevel = level;
    if (methodVersion() > 8) {
        if (contains(levels, "3")) mEffectiveKalvoLevel = kalvoMode3;
        else if (contains(levels, "2")) mEffectiveKalvoLevel = kalvoMode2;
    }
    if (contains(levels, "3") && subsampleScale() < 1.0) mEffectiveKalvoLevel = kalvoMode3;
}

bool CRawImage::setOptions(const bk::Dictionary* options) {
    CScopedAutoreleasePool pool;
    bk::AutoreleasePool bkPool;
    setRequestedMethod(CMethod::fromOptions(options));
    mVendorLensCADisabled = optionBits(options, kSXImageSourceDisableVendorLensCACorrection) & 1;
    mVendorLensDistortionDisabled = optionBits(options, kSXImageSourceDisableVendorLensDistortionCorrection) & 4;
    mVendorLensVignettingDisabled = optionBits(options, kSXImageSourceDisableVendorLensVignettingCorrection) & 2;
    mAltMode = dictionaryBoolValue(options, kSXImageSourceAltMode);
    setKalvoLevel(static_cast<int32_t>(kalvoLevelFromValue(options ? options->get(kSXImageSourceShouldExtendRaw) : nullptr)));
    mReconstructionDefaults = dictionaryBoolValue(options, kSXImageSourceRawReconstructionDefaults);
    mAddThumbnailInformation = dictionaryBoolValue(options, kSXImageSourceAddThumbnailInformation);
    setClientOverrides(dictionaryDictionaryValue(options, kSXImageSourceRawReconstructionOptions));
    bk::String* hint = dictionaryStringValue(options, kSXImageSourceRawPropertiesHint);
    if (hint) hint->retain();
    bk::release(mPropertiesHint);
    mPropertiesHint = hint;
    if (dictionaryHasKey(options, kSXImageSourceSubsampleFactor))
        setSubsampleFactor(static_cast<uint32_t>(dictionaryInt32Value(options, kSXImageSourceSubsampleFactor)));
    return true;
}

bool CRawImage::isImportOnly() const { return mPropertiesHint && *mPropertiesHint == "ImportOnly"; }

void CRawImage::setBlockLock(CLock* lock) {
    if (lock == mBlockLock) return;
    if (lock) lock->retain();
    if (mBlockLock) mBlockLock->release();
    mBlockLock = lock;
}

std::vector<std::string> supportedMethodsForCameraKey(const std::string& cameraKey) {
    CScopedAutoreleasePool pool;
    bk::AutoreleasePool bkPool;
    CCameraPlugin* plugin = lookupCameraPlugin(cameraKey);
    return plugin ? plugin->supportedMethods() : std::vector<std::string>();
}
