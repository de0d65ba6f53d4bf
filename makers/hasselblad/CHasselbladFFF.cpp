#include "makers/hasselblad/CHasselbladFFF.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "core/CTelmoraException.h"
#include "makers/frame/FamilyParserCreate.h"
#include "makers/frame/MakerValues.h"
#include "makers/frame/PackedRect.h"
#include "parsing/ParserTypes.h"
#include "platform/sorvex/PropertyKeys.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "support/FactoryRegistry.h"
#include "unpack/CDNGLosslessJpegUnpacker.h"
#include "unpack/CLosslessJpegUnpacker.h"
#include "unpack/CUnpackedUnpacker.h"

namespace {

enum : uint16_t {
    kTagRawData = 46275,
    kTagSourceInfo = 46279,
    kTagBlackLevel = 50714,
    kTagScale = 15,
    kTagCalibration = 25,
    kTagGainMap = 26,
    kTagGainMapSize = 27,
};

std::string modelText(uint32_t number) {
    char text[16];
    std::snprintf(text, sizeof text, "%u", number);
    return text;
}

// BlackLevel of one or four values, stored as four under the IFD's path.
void storeBlackLevel(CTIFFImageParser& parser, const std::string& path, const tiffEntry_s& e) {
    if (e.tag != kTagBlackLevel || e.type < kTIFFShort || e.type > kTIFFRational || (e.count != 1 && e.count != 4))
        return;
    std::vector<double> v = readTIFFEntryDoubles(e, parser.stream());
    if (v.size() == 1) v.assign(4, v[0]);
    if (v.size() == 4) parser.blackLevelValues.set(path, v);
}

bk::Ref<bk::Number> numberForTIFF(uint32_t value) {
    return value < 0x8000 ? createNumberFromUInt16(uint16_t(value)) : bk::Number::create(int32_t(value));
}

void addIfAbsent(bk::MutableDictionary* d, const char* key, const bk::Ref<bk::Number>& value) {
    if (!d->get(key)) d->setValue(key, value);
}

bool nameIs(const bk::String* name, const char* text) { return name && name->utf8() == text; }

// "whiteLevelFromTag" of both classes.
bk::Ref<bk::Object> whiteLevelFromTag(CRawImage& raw) {
    double stored = 0;
    if (raw.parser()->whiteLevelValue(CHasselblad3FRImageParser::kRawPath, stored))
        return bk::retained(static_cast<bk::Object*>(autoreleasedNumberFromDouble(stored)));
    const uint16_t maximum = uint16_t(raw.effectiveSensorMaximum());
    return bk::retained(
        static_cast<bk::Object*>(autoreleasedNumberFromDouble(double(maximum) * raw.whiteLevelThresholdMultiplier())));
}

std::vector<double> rawIFDBlackLevels(CImageParser& parser) {
    std::vector<double> v;
    if (parser.blackLevelArray(CHasselblad3FRImageParser::kRawPath, v) && v.size() == 4) return v;
    return {0.0, 0.0, 0.0, 0.0};
}

unpackSize_s unpackSizeOf(const geomSize_t& s) {
    return {safeuint32(int64_t(s.width)).value(), safeuint32(int64_t(s.height)).value()};
}

}  // namespace

// ---- FFF parser ----

CHasselbladFFFImageParser::CHasselbladFFFImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly,
                                                     bk::MutableDictionary* properties, bk::Data* xmp)
    : CTIFFImageParser(stream, thumbnailOnly, properties, xmp) {}

CHasselbladFFFImageParser::~CHasselbladFFFImageParser() {
    if (mSourceInfo) mSourceInfo->release();
}

CImageParser* CHasselbladFFFImageParser::create(const std::shared_ptr<CStream>& stream, CData*, uint64_t* identificationSlot,
                                                bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp) {
    CTIFFIdentificationImageParser* id = sharedIdentification(stream, identificationSlot, thumbnailOnly);
    if (!id || !id->hasTag(kTagSourceInfo)) return nullptr;
    auto* parser = new CHasselbladFFFImageParser(stream, thumbnailOnly, properties, xmp);
    parser->autorelease();
    return parser;
}

void CHasselbladFFFImageParser::handleTag(const std::string& path, const tiffEntry_s& e) {
    CTIFFImageParser::handleTag(path, e);
    if (e.tag == kTagRawData && e.type == kTIFFByte && path == "IFD0") {
        mRawDataOffset = e.value;
        mRawDataLength = e.count;
        mStripData = false;
    } else if (e.tag == kTagSourceInfo && e.type == kTIFFByte && path == "IFD0") {
        CScopedAutoreleasePool pool;
        auto s = stream();
        const uint64_t available = s->size().value();
        // A block running past the file is a short read.
        if (uint64_t(e.value) > available || e.count > available - e.value) throwTelmoraException();
        std::vector<uint8_t> bytes(e.count);
        if (e.count > 0 &&
            s->readAt(bytes.data(), safeint32(int64_t(e.value)), e.count, bytes.data(), e.count).value() != e.count)
            throwTelmoraException();
        CStreamRef block = CStream::createForMemory(bytes.data(), e.count);
        block->setByteOrder(s->byteOrder());
        CHasselbladSourceInfo* info = createHasselbladSourceInfo(block);
        if (info) info->retain();
        if (mSourceInfo) mSourceInfo->release();
        mSourceInfo = info;
    } else {
        storeBlackLevel(*this, path, e);
    }
}

void CHasselbladFFFImageParser::parse() {
    CTIFFImageParser::parse();
    if (!mSourceInfo) return;
    bk::MutableDictionary* props = propertyDictionary();
    bk::MutableDictionary* tiff = getOrCreateSubDictionary(props, kSXImagePropertyTIFFDictionary, false);
    bk::MutableDictionary* exif = getOrCreateSubDictionary(props, kSXImagePropertyExifDictionary, false);
    addIfAbsent(tiff, kSXImagePropertyTIFFOrientation, numberForTIFF(mSourceInfo->orientation()));
    addIfAbsent(exif, kSXImagePropertyExifISOSpeedRatings, numberForTIFF(mSourceInfo->isoSpeed()));
    if (mSourceInfo->exposureTime() > 0)
        addIfAbsent(exif, kSXImagePropertyExifExposureTime, bk::Number::create(mSourceInfo->exposureTime()));
    const double f = mSourceInfo->fNumber();
    if (f > 0) {
        addIfAbsent(exif, kSXImagePropertyExifFNumber, bk::Number::create(f));
        addIfAbsent(exif, kSXImagePropertyExifApertureValue, bk::Number::create(2.0 * std::log2(f)));
    }
    if (mSourceInfo->focalLength() > 0)
        addIfAbsent(exif, kSXImagePropertyExifFocalLength, bk::Number::create(mSourceInfo->focalLength()));
    if (!tiff->get(kSXImagePropertyTIFFDateTime))
        tiff->setValue(kSXImagePropertyTIFFDateTime, bk::String::create(mSourceInfo->captureDate()));
}

uint32_t CHasselbladFFFImageParser::isoSpeed(const std::string& key) {
    if (key == kSourceInfoKey && mSourceInfo) return mSourceInfo->isoSpeed();
    return CTIFFImageParser::isoSpeed(key);
}

double CHasselbladFFFImageParser::exposureTime(const std::string& key, bool deriveFromShutter) {
    if (key == kSourceInfoKey && mSourceInfo) return mSourceInfo->exposureTime();
    return CTIFFImageParser::exposureTime(key, deriveFromShutter);
}

std::string CHasselbladFFFImageParser::rawIFDPath() {
    for (int i = 0; i < 8; ++i) {
        const std::string path = "IFD0:SUBIFD" + std::to_string(i);
        uint32_t type = 1;
        if (newSubfileTypes.get(path, type) && type == 0) return path;
    }
    uint32_t type = 1;
    if (newSubfileTypes.get("IFD0", type) && type == 0) return "IFD0";
    return "";
}

uint32_t CHasselbladFFFImageParser::rawDataOffset() {
    if (!mStripData) return uint32_t(mRawDataOffset);
    const std::string path = rawIFDPath();
    return path.empty() ? 0 : firstDataOffset(path);
}

uint32_t CHasselbladFFFImageParser::rawDataLength() {
    if (!mStripData) return uint32_t(mRawDataLength);
    const std::string path = rawIFDPath();
    return path.empty() ? 0 : dataByteCount(path);
}

uint64_t CHasselbladFFFImageParser::rawSize() { return mSourceInfo ? mSourceInfo->sensorSize() : 0; }

packedRect_s CHasselbladFFFImageParser::activeArea() {
    const uint64_t size = rawSize();
    if (!mSourceInfo) return {0, size};
    const uint32_t w = pairLow(size), h = pairHigh(size);
    const CHasselbladSourceInfo& s = *mSourceInfo;
    if (uint64_t(s.leftMargin()) + s.rightMargin() > w || uint64_t(s.topMargin()) + s.bottomMargin() > h)
        throwTelmoraException();
    return {packPair(s.leftMargin(), s.topMargin()),
            packPair(w - s.leftMargin() - s.rightMargin(), h - s.topMargin() - s.bottomMargin())};
}

packedRect_s CHasselbladFFFImageParser::defaultCrop() { return mSourceInfo ? mSourceInfo->defaultCrop() : packedRect_s{}; }

std::vector<double> CHasselbladFFFImageParser::makerArrayAsDoubles(const std::string& key,
                                                                   CTagValueParser<unsigned int>& reader, uint32_t count) {
    if (metadataKey(key) == kSourceInfoKey) return mSourceInfo ? mSourceInfo->whiteBalance() : std::vector<double>();
    return CTIFFImageParser::makerArrayAsDoubles(key, reader, count);
}

std::vector<double> CHasselbladFFFImageParser::sourceInfoValues() {
    if (!mSourceInfo) return {};
    return std::vector<double>(4, mSourceInfo->blackLevel());
}

std::vector<std::string> CHasselbladFFFImageParser::cameraKeyParts() {
    return {"fff", "hasselblad", modelText(mSourceInfo ? mSourceInfo->modelNumber() : 0)};
}

void CHasselbladFFFImageParser::stitchSensorData(CSensorData& data) const {
    if (mSourceInfo) mSourceInfo->applyStitching(data);
}

// ---- 3FR parser ----

CHasselblad3FRImageParser::CHasselblad3FRImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly,
                                                     bk::MutableDictionary* properties, bk::Data* xmp)
    : CTIFFImageParser(stream, thumbnailOnly, properties, xmp) {}

CHasselblad3FRImageParser::~CHasselblad3FRImageParser() {
    if (mHeader) mHeader->release();
}

CImageParser* CHasselblad3FRImageParser::create(const std::shared_ptr<CStream>& stream, CData*, uint64_t* identificationSlot,
                                                bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp) {
    CTIFFIdentificationImageParser* id = sharedIdentification(stream, identificationSlot, thumbnailOnly);
    if (!id) return nullptr;
    const std::string make = id->make();
    if (make.find("Hasselblad") == std::string::npos && make.find("Imacon") == std::string::npos) return nullptr;
    auto* parser = new CHasselblad3FRImageParser(stream, thumbnailOnly, properties, xmp);
    parser->autorelease();
    return parser;
}

void CHasselblad3FRImageParser::handleTag(const std::string& path, const tiffEntry_s& e) {
    CTIFFImageParser::handleTag(path, e);
    storeBlackLevel(*this, path, e);
}

void CHasselblad3FRImageParser::handleMakerNoteTag(const std::string& path, const tiffEntry_s& e) {
    CTIFFImageParser::handleMakerNoteTag(path, e);
    auto s = stream();
    switch (e.tag) {
        case kTagScale: {
            if (e.type != kTIFFLong || e.count < 7) break;
            uint8_t b[4];
            if (s->readAt(b, safeint32(int64_t(e.value) + 24), 4u, b, 4u).value() != 4) break;
            const bool big = s->byteOrder() == kStreamBigEndian;
            const uint32_t v = big ? uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]
                                   : uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0];
            mScale = v / 256.0;
            break;
        }
        case kTagCalibration: {
            if (e.type != kTIFFUndefined) break;
            CScopedStreamPosition at(s, safeint32(int64_t(e.value)), kStreamSeekSet);
            CHasselbladCalibrationHeader* header = createHasselbladCalibrationHeader(s, e.count);
            if (header) header->retain();
            if (mHeader) mHeader->release();
            mHeader = header;
            break;
        }
        case kTagGainMap: {
            if ((e.type != kTIFFSByte && e.type != kTIFFUndefined) || e.count < 2) break;
            if (e.count >= kGainMapLimit) throwTelmoraException();
            mGainData.reset();
            // Only the bytes the file holds are read.
            const uint64_t size = s->size().value();
            const uint32_t available = uint32_t(std::min<uint64_t>(e.count, e.value < size ? size - e.value : 0));
            std::vector<uint8_t> bytes(available);
            const uint32_t read =
                available == 0 ? 0 : s->readAt(bytes.data(), safeint32(int64_t(e.value)), available, bytes.data(), available).value();
            // Only the samples read are kept: a map the file cuts short is no map.
            auto samples = std::make_shared<std::vector<uint16_t>>(read / 2);
            const bool big = s->byteOrder() == kStreamBigEndian;
            for (size_t i = 0; i < samples->size(); ++i)
                (*samples)[i] = big ? uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]) : uint16_t(bytes[2 * i + 1] << 8 | bytes[2 * i]);
            mGainData = std::move(samples);
            break;
        }
        case kTagGainMapSize:
            if (e.type != kTIFFShort || e.count < 2) break;
            mGainMapHeight = tiffInlineShort(e, 0);
            mGainMapWidth = tiffInlineShort(e, 1);
            break;
        default:
            break;
    }
}

uint32_t CHasselblad3FRImageParser::rawDataOffset() { return firstDataOffset(kRawPath); }

uint32_t CHasselblad3FRImageParser::rawDataLength() {
    const uint64_t size = stream()->size().value();
    const uint32_t offset = rawDataOffset();
    const uint64_t rest = offset < size ? size - offset : 0;
    return uint32_t(std::min<uint64_t>(rest, dataByteCount(kRawPath)));
}

uint64_t CHasselblad3FRImageParser::rawSize() {
    if (mHeader) return packPair(mHeader->sensorWidth(), mHeader->sensorHeight());
    return imageSizeForPath(kRawPath);
}

packedRect_s CHasselblad3FRImageParser::activeArea() {
    if (!mHeader) throwTelmoraException();
    const uint64_t size = rawSize();
    const int64_t w = pairLow(size), h = pairHigh(size);
    const int64_t l = mHeader->cropLeft(), t = mHeader->cropTop();
    const int64_t iw = w - l - mHeader->rightMargin(), ih = h - t - mHeader->bottomMargin();
    if (iw < 0 || ih < 0) throwTelmoraException();
    if (l >= 8 && t >= 8 && l - 8 + iw + 16 <= w && t - 8 + ih + 16 <= h)
        return {packPair(uint32_t(l - 8), uint32_t(t - 8)), packPair(uint32_t(iw + 16), uint32_t(ih + 16))};
    return {packPair(uint32_t(l), uint32_t(t)), packPair(uint32_t(iw), uint32_t(ih))};
}

packedRect_s CHasselblad3FRImageParser::defaultCrop() {
    if (!mHeader) return {0, rawSize()};
    return {packPair(mHeader->cropLeft(), mHeader->cropTop()), packPair(mHeader->cropWidth(), mHeader->cropHeight())};
}

uint32_t CHasselblad3FRImageParser::compression() {
    uint32_t value = 0;
    return compressionForPath(kRawPath, value) ? value : 0;
}

double CHasselblad3FRImageParser::exposureTime(const std::string& key, bool) {
    double v;
    return exposureTimes.get(metadataKey(key), v) ? v : -1.0;
}

std::vector<std::string> CHasselblad3FRImageParser::cameraKeyParts() {
    return {"3fr", "hasselblad", modelText(mHeader ? mHeader->modelNumber() : 0)};
}

std::shared_ptr<CSensorData> CHasselblad3FRImageParser::calibrationGainMap() {
    if (!mGainData || mGainMapWidth == 0 || mGainMapHeight == 0) return nullptr;
    if (mGainData->size() < size_t(mGainMapWidth) * mGainMapHeight) return nullptr;
    auto storage = CSensorStorage::wrap(mGainData->data(), mGainData->size() * 2, mGainData);
    return std::make_shared<CSensorData>(storage, safeuint32(0u), mGainMapHeight, mGainMapWidth, mGainMapWidth);
}

// ---- FFF raw images ----

CHasselbladFFFImageParser* CRawImageHasselbladFFFBase::fffParser() {
    return dynamic_cast<CHasselbladFFFImageParser*>(parser());
}

void CRawImageHasselbladFFFBase::createUnpacker() {
    CRawImagePluginBase::createUnpacker();
    if (mUnpacker) return;
    CHasselbladFFFImageParser* p = fffParser();
    if (!p) return;
    const unpackSize_s size = unpackSizeOf(effectiveSensorSize());
    if (p->stripData())
        mUnpacker = std::make_shared<CHasselbladUnpacker>(p->streamPtr(), rawDataOffset(), size, effectiveActiveRect());
    else
        mUnpacker = std::make_shared<CUnpackedUnpacker>(p->streamPtr(), rawDataOffset(), size, effectiveActiveRect());
}

void CRawImageHasselbladFFFBase::stitchOnce() {
    std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
    if (mUnpackState != 1 || !mUnpacker) return;
    std::shared_ptr<CSensorData> data = mUnpacker->unpaddedSensorData();
    if (!data || mStitched.lock() == data) return;
    if (CHasselbladFFFImageParser* p = fffParser()) p->stitchSensorData(*data);
    mStitched = data;
}

void CRawImageHasselbladFFFBase::unpack() {
    std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
    const bool fresh = mUnpackState == 0;
    CRawImagePluginBase::unpack();
    // Every path to the samples (padding or the processing view) finds them stitched.
    if (fresh) stitchOnce();
}

bool CRawImageHasselbladFFFBase::prepareBlackLevels() {
    std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
    CRawImagePluginBase::prepareBlackLevels();
    unpack();
    stitchOnce();
    return true;
}

bool CRawImageHasselbladFFFBase::stitched() {
    std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
    if (mUnpackState != 1 || !mUnpacker) return false;
    return mStitched.lock() == mUnpacker->unpaddedSensorData();
}

std::vector<double> CRawImageHasselbladFFFBase::asShotWhiteBalance() {
    CTagValueParser<unsigned int> reader;
    return parser()->makerArrayAsDoubles(CHasselbladFFFImageParser::kSourceInfoKey, reader, 3);
}

uint32_t CRawImageHasselbladFFFBase::isoSpeed() { return parser()->isoSpeed(CHasselbladFFFImageParser::kSourceInfoKey); }

double CRawImageHasselbladFFFBase::exposureTime() {
    return parser()->exposureTime(CHasselbladFFFImageParser::kSourceInfoKey, false);
}

std::vector<double> CRawImageHasselbladFFFBase::measuredBlackNoise() {
    if (CHasselbladFFFImageParser* p = fffParser()) {
        std::vector<double> v = p->sourceInfoValues();
        if (v.size() == 4) return v;
    }
    return CRawImagePluginBase::measuredBlackNoise();
}

std::vector<double> CRawImageHasselbladFFFBase::blackLevelOffset() { return rawIFDBlackLevels(*parser()); }

uint32_t CRawImageHasselbladFFFBase::cfaPattern() {
    static constexpr uint32_t kCodes[4] = {0x94949494u, 0x49494949u, 0x61616161u, 0x16161616u};
    const geomRect_t r = effectiveActiveRect();
    return kCodes[(r.origin.y & 1) + 2 * (r.origin.x & 1)];
}

bk::Ref<bk::Object> CRawImageHasselbladFFFBase::valueForKey(const bk::String* name) {
    if (nameIs(name, "whiteLevelFromTag")) return whiteLevelFromTag(*this);
    return CRawImagePluginBase::valueForKey(name);
}

// ---- 3FR raw images ----

bool CRawImageHasselblad3FRBase::scanNamesPairPredictor(const uint8_t* b, size_t n) {
    if (n < 2 || b[0] != 0xFF || b[1] != 0xD8) return false;
    size_t at = 2;
    while (at + 16 <= n) {
        if (b[at] == 0xFF && b[at + 1] == 0xFF) {
            ++at;
            continue;
        }
        if (b[at] != 0xFF || b[at + 1] == 0x00) return false;
        const uint32_t length = uint32_t(b[at + 2]) << 8 | b[at + 3];
        if (length < 2 || length - 2 > 255) return false;
        if (b[at + 1] == 0xC3 && length == 11 && at + 2 + length < n && b[at + 2 + length] != 0xFF) {
            // The pair form's byte after the frame header of its single component.
            at += 3 + length;
            continue;
        }
        if (b[at + 1] == 0xDA) {
            const size_t body = at + 4;
            if (body >= n) return false;
            const uint32_t ns = b[body];
            if (ns < 1 || ns > 3 || length - 2 != 2 * ns + 4) return false;
            const size_t predictor = body + 1 + 2 * ns;
            return predictor < n && b[predictor] == 8;
        }
        at += 2 + length;
    }
    return false;
}

void CRawImageHasselblad3FRBase::createUnpacker() {
    CRawImagePluginBase::createUnpacker();
    if (mUnpacker) return;
    auto* p = dynamic_cast<CHasselblad3FRImageParser*>(parser());
    if (!p) return;
    const unpackSize_s size = unpackSizeOf(effectiveSensorSize());
    const geomRect_t rect = effectiveActiveRect();
    const uint32_t offset = rawDataOffset();
    switch (p->compression()) {
        case 7: {
            uint8_t head[4096] = {};
            const uint32_t read = p->streamPtr()->readAt(head, safeint32(int64_t(offset)), 4096u, head, 4096u).value();
            if (scanNamesPairPredictor(head, read)) {
                auto u = std::make_shared<CHasselbladUnpacker>(p->streamPtr(), offset, size, rect);
                if (CHasselbladCalibrationHeader* header = p->calibrationHeader()) {
                    header->retain();
                    u->setRetainedObject(std::shared_ptr<const void>(header, [](const void* h) {
                        static_cast<CHasselbladCalibrationHeader*>(const_cast<void*>(h))->release();
                    }));
                }
                mUnpacker = u;
            } else {
                mUnpacker = std::make_shared<CLjpgUnpacker>(p->streamPtr(), offset, size, rect, "", "");
            }
            break;
        }
        case 1:
            mUnpacker = std::make_shared<CUnpackedUnpacker>(p->streamPtr(), offset, size, rect);
            break;
        default:
            break;
    }
}

void CRawImageHasselblad3FRBase::unpack() {
    std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
    CRawImagePluginBase::unpack();
    if (mUnpackState != 1) return;
    auto* p = dynamic_cast<CHasselblad3FRImageParser*>(parser());
    CHasselbladCalibrationHeader* header = p ? p->calibrationHeader() : nullptr;
    const bool stitching = requireStiching();
    if (!header && !stitching) return;
    try {
        std::shared_ptr<CSensorData> data = mUnpacker ? mUnpacker->unpaddedSensorData() : nullptr;
        if (!data) throwTelmoraException();
        // Each decoded image is corrected once; the marks follow the samples, not the raw image.
        if (header && mCalibrated.lock() != data) {
            header->applyGainCorrection(*data);
            header->applyFlatField(*data);
            header->correctDefectColumns(*data);
            mCalibrated = data;
        }
        if (stitching && mStitched.lock() != data) {
            data->stitch();
            mStitched = data;
        }
    } catch (...) {
        // Half-corrected samples are not kept: the next request decodes and corrects again.
        dropSensorData();
        throw;
    }
}

bool CRawImageHasselblad3FRBase::calibrationApplied() {
    std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
    return mUnpackState == 1 && mUnpacker && mCalibrated.lock() == mUnpacker->unpaddedSensorData();
}

bool CRawImageHasselblad3FRBase::stitchingApplied() {
    std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
    return mUnpackState == 1 && mUnpacker && mStitched.lock() == mUnpacker->unpaddedSensorData();
}

std::vector<double> CRawImageHasselblad3FRBase::measuredBlackNoise() {
    auto* p = dynamic_cast<CHasselblad3FRImageParser*>(parser());
    std::shared_ptr<CSensorData> g = p ? p->calibrationGainMap() : nullptr;
    if (!g) return {};
    const geomRect_t rect = v2BlackSampleArea();
    // No samples to measure.
    if (rect.size.width <= 0 || rect.size.height <= 0) return {};
    std::array<double, 4> means = g->meanPerCFAPhase(rect);
    const bool old = methodVersion() < 3;
    if (old)
        for (double& m : means) m = double(float(m));
    const std::array<double, 4> d = g->robustStdDevPerCFAPhase(rect, means, old);
    const double a = (d[0] + d[2]) / 2, b = (d[1] + d[3]) / 2;
    return {a, b, a, b};
}

std::vector<double> CRawImageHasselblad3FRBase::blackLevelOffset() { return rawIFDBlackLevels(*parser()); }

std::vector<double> CRawImageHasselblad3FRBase::asShotWhiteBalance() {
    CTagValueParser<unsigned int> reader;
    return parser()->makerArrayAsDoubles("IFD0", reader, 3);
}

geomRect_t CRawImageHasselblad3FRBase::activeRect() {
    auto* p = dynamic_cast<CHasselblad3FRImageParser*>(parser());
    if (p && !p->calibrationHeader()) return geomRectFromPacked(p->defaultCrop());
    return CRawImagePluginBase::activeRect();
}

bool CRawImageHasselblad3FRBase::requireStiching() {
    bool v = false;
    return mCameraPlugin && mCameraPlugin->requireStiching(v, nullptr) && v;
}

bk::Ref<bk::Object> CRawImageHasselblad3FRBase::valueForKey(const bk::String* name) {
    if (nameIs(name, "whiteLevelFromTag")) return whiteLevelFromTag(*this);
    return CRawImagePluginBase::valueForKey(name);
}

void installHasselbladFamily() {
    static std::once_flag once;
    std::call_once(once, [] {
        provideParserFactoryMaker("CHasselbladFFFImageParser", makeParserFactory<CHasselbladFFFImageParser>);
        provideParserFactoryMaker("CHasselblad3FRImageParser", makeParserFactory<CHasselblad3FRImageParser>);
        provideRawImageFactoryMaker("CRawImageHasselbladFFFBase", makeRawImageFactory<CRawImageHasselbladFFFBase>);
        provideRawImageFactoryMaker("CRawImageHasselblad3FRBase", makeRawImageFactory<CRawImageHasselblad3FRBase>);
        registerParserCreateFunction("com.hasselblad.fff-raw-image", createFamilyParser<CHasselbladFFFImageParser>);
        registerParserCreateFunction("com.hasselblad.3fr-raw-image", createFamilyParser<CHasselblad3FRImageParser>);
    });
}
