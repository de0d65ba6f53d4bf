#include "parsing/CImageParser.h"

#include <atomic>
#include <cmath>

#include "parsing/CEmbeddedThumbnail.h"

namespace {
std::atomic<CRawImageCreation*> gCreation{nullptr};

double meanOf(const std::vector<double>& v) {
    double sum = 0;
    for (double d : v) sum += d;
    return v.empty() ? 0.0 : sum / double(v.size());
}
}  // namespace

void CRawImageCreation::install(CRawImageCreation* creation) { gCreation.store(creation); }
CRawImageCreation* CRawImageCreation::installed() { return gCreation.load(); }

CImageParser::CImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly,
                           bk::MutableDictionary* properties, bk::Data* xmp)
    : mFileStream(stream), mThumbnailOnly(thumbnailOnly) {
    if (properties) {
        properties->retain();
        mProperties = properties;
    } else {
        mProperties = bk::MutableDictionary::create().detach();
    }
    if (xmp) {
        xmp->retain();
        mXmpData = xmp;
    }
}

CImageParser::~CImageParser() {
    bk::release(mProperties);
    bk::release(mXmpData);
    setSupportEntry(nullptr);
}

void CImageParser::setSupportEntry(CCameraPlugin* entry) {
    if (entry == supportEntry) return;
    CRawImageCreation* creation = CRawImageCreation::installed();
    if (entry && creation) creation->retainEntry(entry);
    if (supportEntry && creation) creation->releaseEntry(supportEntry);
    supportEntry = entry;
}

std::string CImageParser::cameraKey() {
    std::string key;
    for (const std::string& part : cameraKeyParts()) {
        if (key.empty())
            key = part;
        else
            key += "." + part;
    }
    return key;
}

std::vector<std::string> CImageParser::cameraKeyParts() { return {make(), model()}; }
bool CImageParser::isThumbnailRequest() { return mThumbnailOnly; }
bool CImageParser::canDecode() { return true; }
bool CImageParser::isSupportedVersion() { return true; }
bool CImageParser::isLinearRaw() { return false; }
uint64_t CImageParser::byteOrder() { return mFileByteOrder; }
void CImageParser::setByteOrder(uint64_t order) { mFileByteOrder = order; }
uint64_t CImageParser::rawDataByteOrder() { return mSensorByteOrder ? mSensorByteOrder : byteOrder(); }
void CImageParser::setRawDataByteOrder(uint64_t order) { mSensorByteOrder = order; }
uint64_t CImageParser::makerNoteByteOrder() { return mMakerNoteOrder ? mMakerNoteOrder : byteOrder(); }
void CImageParser::setMakerNoteByteOrder(uint64_t order) { mMakerNoteOrder = order; }
safeint32 CImageParser::makerNoteBase() { return safeint32(mMakerNoteOrigin); }
void CImageParser::setMakerNoteBase(const safeint32& base) { mMakerNoteOrigin = base.value(); }
safeint32 CImageParser::makerNoteIFDOffset() { return safeint32(mMakerNoteIFDStart); }
void CImageParser::setMakerNoteIFDOffset(const safeint32& offset) { mMakerNoteIFDStart = offset.value(); }
uint32_t CImageParser::fileTypeCode() { return 0x20202020; }
std::string CImageParser::firmwareString() { return emptyString(); }
std::string CImageParser::emptyString() { return std::string(); }
std::string CImageParser::cameraModel() { return model(); }

bool CImageParser::whiteLevelValue(const std::string& key, double& out) {
    return whiteLevels.getAt(metadataKey(key), 0, out);
}

bool CImageParser::blackLevelArray(const std::string& key, std::vector<double>& out) {
    return blackLevelValues.get(metadataKey(key), out);
}

namespace {

std::vector<double> combineBlackLevels(const std::vector<double>& B, const std::vector<double>& H,
                                       const std::vector<double>& V, bool combined) {
    std::vector<double> result(4, 0.0);
    if (!combined) {
        for (size_t i = 0; i < 4; ++i) {
            if (i < B.size()) result[i] += B[i];
            if (i < H.size()) result[i] += H[i];
            if (i < V.size()) result[i] += V[i];
        }
        return result;
    }
    double level = B.empty() ? 0.0 : std::round(meanOf(B));
    if (!H.empty()) level += std::round(meanOf(H));
    if (!V.empty()) level += std::floor(meanOf(V));
    for (double& r : result) r = level;
    return result;
}

}  // namespace

std::vector<double> CImageParser::blackLevels(bool combined) {
    auto firstOf = [this](const char* a, const char* b) {
        std::vector<double> v;
        if (!blackLevelArray(a, v)) blackLevelArray(b, v);
        return v;
    };
    return combineBlackLevels(firstOf("IFD0:SUBIFD0", "IFD0"), firstOf("IFD0:SUBIFD0:DeltaH", "IFD0:DeltaH"),
                              firstOf("IFD0:SUBIFD0:DeltaV", "IFD0:DeltaV"), combined);
}

std::vector<double> CImageParser::blackLevelsForPath(const std::string& path, bool combined) {
    std::vector<double> B, H, V;
    blackLevelArray(path, B);
    blackLevelArray(path + ":DeltaH", H);
    blackLevelArray(path + ":DeltaV", V);
    return combineBlackLevels(B, H, V, combined);
}

uint32_t CImageParser::isoSpeed(const std::string& key) {
    uint32_t v = 0;
    return isoSpeeds.getAt(metadataKey(key), 0, v) ? v : 0;
}

uint16_t CImageParser::lightSource(const std::string& key) {
    uint16_t v = 0;
    return lightSources.getAt(metadataKey(key), 0, v) ? v : 0;
}

double CImageParser::exposureTime(const std::string& key, bool deriveFromShutter) {
    double v;
    if (exposureTimes.get(metadataKey(key), v)) return v;
    if (!deriveFromShutter) return -1.0;
    double s = shutterSpeedValue(key);
    return s > -100.0 ? std::pow(2.0, -s) : -1.0;
}

double CImageParser::shutterSpeedValue(const std::string& key) {
    double v;
    return shutterSpeedValues.get(metadataKey(key), v) ? v : -101.0;
}

double CImageParser::fNumber(const std::string& key) {
    double v;
    std::string k = metadataKey(key);
    if (fNumbers.get(k, v)) return v;
    double a = -1.0;
    apertureValues.get(k, a);
    return std::pow(2.0, a * 0.5);
}

double CImageParser::focalLength(const std::string& key) {
    double v;
    return focalLengths.get(metadataKey(key), v) ? v : -1.0;
}

uint32_t CImageParser::pixelXDimension(const std::string& key) {
    uint32_t v;
    return pixelXDimensions.get(metadataKey(key), v) ? v : 0;
}

uint32_t CImageParser::pixelYDimension(const std::string& key) {
    uint32_t v;
    return pixelYDimensions.get(metadataKey(key), v) ? v : 0;
}

bool CImageParser::colorCalibration(CCameraProfile&) { return false; }
CMatrix CImageParser::cameraCalibration1() { return CMatrix::identity(3); }
CMatrix CImageParser::cameraCalibration2() { return CMatrix::identity(3); }
double CImageParser::baselineExposure() { return 0.0; }
uint32_t CImageParser::dngUInt32Property() { return 0; }
std::vector<double> CImageParser::asShotNeutral() { return {}; }

std::pair<double, double> CImageParser::asShotWhiteXY() {
    static const std::pair<double, double> kZero(0.0, 0.0);
    return kZero;
}

std::shared_ptr<CStream> CImageParser::streamPtr() { return stream(); }
std::string CImageParser::metadataKey(const std::string& key) { return key; }

bk::MutableDictionary* CImageParser::propertyDictionary() {
    if (!mProperties) throwTelmoraException();
    return mProperties;
}

bool CImageParser::isDNG() { return false; }
uint32_t CImageParser::rawDataOffset() { return 0; }
uint32_t CImageParser::rawDataLength() { return 0; }
uint64_t CImageParser::rawSize() { return 0; }
packedRect_s CImageParser::activeArea() { return {0, rawSize()}; }
packedRect_s CImageParser::cropOrigin() { return activeArea(); }
packedRect_s CImageParser::defaultCrop() { return {0, rawSize()}; }
previewRect_s CImageParser::previewRect() { return {}; }
uint32_t CImageParser::cfaPatternCode() { return 0; }
uint32_t CImageParser::whiteLevel() { return 65535; }
uint32_t CImageParser::bitsPerSample() { return 16; }
uint32_t CImageParser::samplesPerPixel() { return 1; }
uint32_t CImageParser::compression() { return 0; }
std::shared_ptr<CUnpacker> CImageParser::createUnpacker(uint64_t, const packedRect_s&) { return nullptr; }
bool CImageParser::hasSecondaryImage() { return false; }
std::shared_ptr<CEmbeddedThumbnail> CImageParser::embeddedThumbnail(uint64_t) { return nullptr; }

std::vector<double> CImageParser::makerArrayAsDoubles(const std::string& key, CTagValueParser<unsigned int>& reader,
                                                      uint32_t count) {
    std::string k = metadataKey(key);
    std::vector<uint32_t> record;
    wbRecordArrays.get(k, record);
    std::vector<unsigned int> values;
    if (reader.readValues(record, count, values)) return std::vector<double>(values.begin(), values.end());
    std::vector<double> multipliers;
    if (asShotMultipliers.get(k, multipliers) && multipliers.size() == 3) return multipliers;
    return {};
}

bool CImageParser::isJPEGStartMarker(uint16_t marker) { return marker == 0xFFD8; }
CCameraPlugin* CImageParser::supportEntryForDNGKey(CCameraPlugin* entry, const bk::String*) { return entry; }

std::shared_ptr<CStream> CImageParser::stream() {
    if (!mFileStream) throwTelmoraException();
    return mFileStream;
}

uint32_t CImageParser::makerArrayValue(const std::string& key, CTagValueParser<unsigned int>& reader) {
    std::vector<uint32_t> record;
    makerRecordArrays.get(metadataKey(key), record);
    unsigned int v = 0;
    return reader.readValue(record, v) ? v : 0;
}

std::string CImageParser::normalizedModel(std::string model) {
    std::string out;
    for (char c : model) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u == ' ' || u == '\t' || u == '\n' || u == '\v' || u == '\f' || u == '\r') continue;
        out += (c == '/' || c == ':') ? '_' : c;
    }
    return out;
}

std::string CImageParser::modelWithoutSpaces() { return normalizedModel(model()); }
std::string CImageParser::cameraModelWithoutSpaces() { return normalizedModel(cameraModel()); }

CRawImage* CImageParser::createRawImage() {
    if (!canDecode()) return nullptr;
    CRawImageCreation* creation = CRawImageCreation::installed();
    if (!creation) return nullptr;
    std::string key = cameraKey();
    bk::Ref<bk::String> keyString = bk::String::create(key);
    if (!keyString) throwTelmoraException();
    CCameraPlugin* entry = creation->cameraPluginForKey(key);
    if (key.rfind("dng.", 0) == 0) entry = supportEntryForDNGKey(entry, keyString.get());
    const bool dng = isDNG();
    const bool linear = isLinearRaw();
    auto generic = [&]() -> CRawImage* {
        CCameraPlugin* g = creation->cameraPluginForKey("dng.adobe.generic");
        if (!g) return nullptr;
        setSupportEntry(g);
        CRawImage* raw = creation->createAdobeDNGRawImage(this);
        creation->autorelease(raw);
        return raw;
    };
    if (entry && creation->isSupportedByThisVersion(entry)) {
        setSupportEntry(entry);
        CRawImage* raw = creation->createRawImageByClassName(this);
        if (!raw) return nullptr;
        creation->autorelease(raw);
        if (!(dng && linear)) return raw;
        if (creation->isSupportedAsLinearizedDNG(raw)) return raw;
        CRawImage* g = generic();
        return g ? g : raw;
    }
    if (dng && (cfaPatternCode() & 0xFFFFFF00u) != 0x81818100u) return generic();
    CCameraPlugin* unsupported = creation->cameraPluginForKey("unsupported");
    if (!unsupported) return nullptr;
    setSupportEntry(unsupported);
    CRawImage* raw = creation->createUnsupportedRawImage(this);
    creation->autorelease(raw);
    return raw;
}
