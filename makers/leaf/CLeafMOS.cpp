#include "makers/leaf/CLeafMOS.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/CTelmoraException.h"
#include "makers/frame/CTagValueParsers.h"
#include "makers/frame/FamilyParserCreate.h"
#include "makers/frame/MakerValues.h"
#include "makers/frame/PackedRect.h"
#include "parsing/CEmbeddedThumbnail.h"
#include "parsing/ParserTypes.h"
#include "platform/sorvex/PropertyKeys.h"
#include "rawimage/RawImageCreation.h"
#include "support/FactoryRegistry.h"
#include "unpack/CLosslessJpegUnpacker.h"
#include "unpack/CUnpackedUnpacker.h"

namespace {

constexpr uint16_t kTagLeafTree = 34310;
constexpr uint32_t kMark = 0x504B5453;  // "PKTS"
constexpr const char* kRawPath = "IFD0";

bool isSkipped(const std::string& name) {
    return name == "CaptureObj_selection" || name == "CaptureObj_tone_curve" || name == "CaptureObj_sharpness" ||
           name == "ShootObj_color_setup" || name == "ShootObj_save_setup";
}

// The CFA pattern for the raw data rotation and the mosaic digits; empty for mosaics of no known form.
std::vector<uint8_t> patternFor(int32_t rotation, const uint8_t (&m)[4]) {
    const int32_t r = ((rotation % 360) + 360) % 360;
    const bool first = m[0] == 1 && m[1] == 3 && m[2] == 2 && m[3] == 0;
    const bool second = m[0] == 2 && m[1] == 0 && m[2] == 1 && m[3] == 3;
    if (!first && !second) return {};
    switch (r) {
        case 90:
            return first ? std::vector<uint8_t>{1, 0, 2, 1} : std::vector<uint8_t>{0, 1, 1, 2};
        case 180:
            return first ? std::vector<uint8_t>{2, 1, 1, 0} : std::vector<uint8_t>{1, 0, 2, 1};
        case 270:
            return first ? std::vector<uint8_t>{1, 2, 0, 1} : std::vector<uint8_t>{2, 1, 1, 0};
        default:
            return first ? std::vector<uint8_t>{0, 1, 1, 2} : std::vector<uint8_t>{1, 2, 0, 1};
    }
}

}  // namespace

CLeafMOSImageParser::CLeafMOSImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly,
                                         bk::MutableDictionary* properties, bk::Data* xmp)
    : CTIFFImageParser(stream, thumbnailOnly, properties, xmp) {}

CLeafMOSImageParser::~CLeafMOSImageParser() = default;

CImageParser* CLeafMOSImageParser::create(const std::shared_ptr<CStream>& stream, CData*, uint64_t*, bool thumbnailOnly,
                                          bk::MutableDictionary* properties, bk::Data* xmp) {
    uint8_t head[8] = {};
    if (stream->readAt(head, 0, 8u, head, 8u).value() != 8) return nullptr;
    const bool big = head[0] == 'M' && head[1] == 'M';
    if (!big && !(head[0] == 'I' && head[1] == 'I')) return nullptr;
    auto u16 = [big](const uint8_t* p) { return uint16_t(big ? p[0] << 8 | p[1] : p[1] << 8 | p[0]); };
    auto u32 = [big](const uint8_t* p) {
        return big ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                   : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    };
    if (u16(head + 2) != 42) return nullptr;
    const uint32_t ifd0 = u32(head + 4);
    if (ifd0 > uint32_t(INT32_MAX) - 2) return nullptr;
    uint8_t countBytes[2];
    if (stream->readAt(countBytes, safeint32(int64_t(ifd0)), 2u, countBytes, 2u).value() != 2) return nullptr;
    const uint32_t count = std::min<uint32_t>(u16(countBytes), kMaxEntriesPerIFD);
    bool found = false;
    for (uint32_t i = 0; i < count && !found; ++i) {
        uint8_t entry[2];
        const int64_t at = int64_t(ifd0) + 2 + int64_t(i) * 12;
        if (at > INT32_MAX || stream->readAt(entry, safeint32(at), 2u, entry, 2u).value() != 2) return nullptr;
        found = u16(entry) == kTagLeafTree;
    }
    if (!found) return nullptr;
    auto* parser = new CLeafMOSImageParser(stream, thumbnailOnly, properties, xmp);
    parser->autorelease();
    return parser;
}

void CLeafMOSImageParser::handleTag(const std::string& path, const tiffEntry_s& e) {
    if (e.tag == 259 && e.type == kTIFFShort && e.count == 1 && tiffInlineShort(e, 0) == 99) throwTelmoraException();
    CTIFFImageParser::handleTag(path, e);
    if (e.tag != kTagLeafTree || path != "IFD0" || (e.type != kTIFFAscii && e.type != kTIFFByte)) return;
    walkTree(tiffEntryDataOffset(e), e.count, 0);
    deriveCFAAndOrientation();
}

bool CLeafMOSImageParser::walkDone() {
    if (isThumbnailRequest()) return mSeen[kRawRotation] && mSeen[kRotationAngle] && mSeen[kPreview];
    for (bool seen : mSeen)
        if (!seen) return false;
    return true;
}

void CLeafMOSImageParser::walkTree(uint64_t start, uint64_t length, uint32_t depth) {
    if (depth > kMaxTreeDepth) return;
    auto s = stream();
    const bool full = !isThumbnailRequest();
    uint64_t at = start, remaining = length;
    while (remaining > kRecordHeadBytes && !walkDone()) {
        if (at > uint64_t(INT32_MAX)) throwTelmoraException();
        CScopedStreamPosition position(s, safeint32(int64_t(at)), kStreamSeekSet);
        if (s->readUInt32() != kMark) return;
        s->readUInt32();
        char nameBytes[33] = {};
        s->readExactly(nameBytes, 32u, nameBytes, 33u);
        const std::string name(nameBytes, strnlen(nameBytes, 32));
        s->seek(8, kStreamSeekCur);
        const uint64_t size = s->readUInt32();
        const uint64_t data = at + kRecordHeadBytes;
        auto text = [&]() {
            char value[40] = {};
            const uint32_t n = uint32_t(std::min<uint64_t>(size, 39));
            s->readExactly(value, n, value, 40u);
            return std::string(value, strnlen(value, n));
        };
        if (name == "ShootObj_back_type") {
            if (full) {
                unsigned v = 0;
                mBackNumber = std::sscanf(text().c_str(), "%u", &v) == 1 ? v : 0;
                mSeen[kBackType] = true;
            }
        } else if (name == "CaptProf_number_of_planes") {
            if (full) {
                unsigned v = 0;
                if (std::sscanf(text().c_str(), "%u", &v) == 1 && v >= 2) mBackNumber = 2;
                mSeen[kPlanes] = true;
            }
        } else if (name == kNeutralsKey) {
            if (full) {
                int a, b, c, d;
                if (std::sscanf(text().c_str(), "%d%d%d%d", &a, &b, &c, &d) == 4)
                    wbRecordArrays.set(kNeutralsKey, {uint32_t(b), uint32_t(c), uint32_t(c), uint32_t(d)});
                mSeen[kNeutrals] = true;
            }
        } else if (name == "CaptProf_raw_data_rotation" || name == "ImgProf_rotation_angle") {
            const bool raw = name == "CaptProf_raw_data_rotation";
            int v = 0;
            if (std::sscanf(text().c_str(), "%d", &v) == 1) (raw ? rawRotation : rotationAngle) = v;
            mSeen[raw ? kRawRotation : kRotationAngle] = true;
        } else if (name == "CaptProf_mosaic_pattern") {
            if (full) {
                const std::string t = text();
                if (t.size() >= 8) {
                    for (int i = 0; i < 4; ++i) mosaic[i] = uint8_t(t[size_t(1 + 2 * i)] - '0');
                    mosaicKnown = true;
                }
                mSeen[kMosaic] = true;
            }
        } else if (name == "JPEG_preview_data") {
            previewOffset = data;
            previewLength = size;
            mSeen[kPreview] = true;
        } else if (name == kIsoKey) {
            if (full) {
                static const uint32_t kIsos[7] = {12, 25, 50, 100, 200, 400, 800};
                unsigned i = 0;
                if (std::sscanf(text().c_str(), "%u", &i) == 1 && i < 7) isoSpeeds.setAt(kIsoKey, 0, kIsos[i]);
                mSeen[kIso] = true;
            }
        } else if (!isSkipped(name) && size >= 53) {
            walkTree(data, std::min(size, remaining - kRecordHeadBytes), depth + 1);
        }
        if (size > remaining - kRecordHeadBytes) return;
        remaining -= kRecordHeadBytes + size;
        at = data + size;
    }
}

void CLeafMOSImageParser::deriveCFAAndOrientation() {
    if (!isThumbnailRequest() && mosaicKnown) {
        cfaRepeatPatternDims.set("IFD0:EXIF", {2, 2});
        const std::vector<uint8_t> pattern = patternFor(rawRotation, mosaic);
        if (!pattern.empty()) cfaPatterns.set("IFD0:EXIF", pattern);
    }
    if (rawRotation != 0 || rotationAngle != 0) {
        const int64_t angle = ((int64_t(rotationAngle) - rawRotation) % 360 + 360) % 360;
        if (angle == 0) orientation = 1;
        else if (angle == 90) orientation = 6;
        else if (angle == 180) orientation = 3;
        else if (angle == 270) orientation = 8;
    }
}

void CLeafMOSImageParser::parse() {
    CTIFFImageParser::parse();
    if (isThumbnailRequest()) return;
    bk::MutableDictionary* props = propertyDictionary();
    bk::MutableDictionary* tiff = getOrCreateSubDictionary(props, kSXImagePropertyTIFFDictionary, false);
    bk::MutableDictionary* exif = getOrCreateSubDictionary(props, kSXImagePropertyExifDictionary, false);
    tiff->setValue(kSXImagePropertyTIFFMake, bk::String::create("Leaf"));
    if (const char* name = hostModelName(mBackNumber)) tiff->setValue(kSXImagePropertyTIFFModel, bk::String::create(name));
    bk::Ref<bk::Number> iso = bk::Number::create(int32_t(isoSpeed(kIsoKey)));
    exif->setValue(kSXImagePropertyExifISOSpeedRatings, bk::Array::create({static_cast<const bk::Object*>(iso.get())}));
    if (orientation != 0) {
        bk::Ref<bk::Number> o = bk::Number::create(int16_t(orientation));
        props->setValue(kSXImagePropertyTIFFOrientation, o);
        tiff->setValue(kSXImagePropertyTIFFOrientation, o);
    }
}

double CLeafMOSImageParser::exposureTime(const std::string& key, bool deriveFromShutter) {
    double v;
    if (exposureTimes.get("XMP:exif", v)) return v;
    if (deriveFromShutter && shutterSpeedValues.get("XMP:exif", v) && v > -100.0) return std::pow(2.0, -v);
    return CTIFFImageParser::exposureTime(key, deriveFromShutter);
}

std::string CLeafMOSImageParser::make() { return mBackNumber == 32 || mBackNumber == 35 ? "Mamiya" : "Leaf"; }

std::string CLeafMOSImageParser::backName(uint32_t number) {
    switch (number) {
        case 1: return "DCB2";
        case 2: return "Volare";
        case 3: return "Cantare";
        case 4: return "CMost";
        case 5: return "Valeo 6";
        case 6: return "Valeo 11";
        case 7: return "Valeo 22";
        case 8: return "Valeo 11p";
        case 9: return "Valeo 17";
        case 10: return "Valeo 4";
        case 11: return "Aptus 17";
        case 12: return "Aptus 22";
        case 13: return "Aptus 75";
        case 14: return "Aptus 65";
        case 15: return "Aptus 54S";
        case 16: return "Aptus 65S";
        case 17: return "Aptus 75S";
        case 18: return "AFi 5";
        case 19: return "AFi 6";
        case 20: return "AFi 7";
        case 21: return "AFi-II 7";
        case 22: return "Aptus-II 7";
        case 24: return "Aptus-II 6";
        case 25:
        case 27: return "AFi-II 10";
        case 26: return "AFi-II 6";
        case 28: return "AFi-II 5";
        case 32: return "DM22";
        case 34: return "AFi-II 8";
        case 35: return "DM40";
        default: return "";
    }
}

const char* CLeafMOSImageParser::hostModelName(uint32_t number) {
    static const char* const kNames[21] = {nullptr,    "DCB2",     "Volare",   "Cantare",   "CMost",     "Valeo 6",
                                           "Valeo 11", "Valeo 22", "Valeo 17", "Valeo 17",  "Valeo 4",   "Aptus 17",
                                           "Aptus 22", "Aptus 75", "Aptus 65", "Aptus 54S", "Aptus 65S", "Aptus 75S",
                                           "AFi 5",    "AFi 6",    "AFi 7"};
    return number <= 20 ? kNames[number] : nullptr;
}

std::string CLeafMOSImageParser::model() { return backName(mBackNumber); }

uint32_t CLeafMOSImageParser::rawDataOffset() { return firstDataOffset(kRawPath); }
uint32_t CLeafMOSImageParser::rawDataLength() { return dataByteCount(kRawPath); }
uint64_t CLeafMOSImageParser::rawSize() { return imageSizeForPath(kRawPath); }

uint32_t CLeafMOSImageParser::compression() {
    uint32_t value = 1;
    return compressionForPath(kRawPath, value) ? value : 1;
}

packedRect_s CLeafMOSImageParser::defaultCrop() {
    const uint64_t size = rawSize();
    const uint32_t w = pairLow(size), h = pairHigh(size);
    return packedRect_s{packPair(4, 4), packPair(w >= 8 ? w - 8 : 0, h >= 8 ? h - 8 : 0)};
}

std::shared_ptr<CEmbeddedThumbnail> CLeafMOSImageParser::embeddedThumbnail(uint64_t requestedMaximumSize) {
    std::vector<std::shared_ptr<CEmbeddedThumbnail>> candidates;
    if (auto t = CTIFFImageParser::embeddedThumbnail(requestedMaximumSize)) candidates.push_back(t);
    if (mSeen[kPreview] && previewLength != 0 && previewOffset <= uint64_t(INT32_MAX) && previewLength <= UINT32_MAX) {
        const uint32_t o = orientation == 6 ? 8 : orientation == 8 ? 6 : orientation;
        if (auto t = makeJPEGThumbnail(safeint32(int64_t(previewOffset)), safeuint32(uint64_t(previewLength)), o))
            candidates.push_back(t);
    }
    return chooseThumbnail(candidates, requestedMaximumSize);
}

std::vector<std::string> CLeafMOSImageParser::cameraKeyParts() {
    return {"mos", "leaf", std::to_string(mBackNumber)};
}

std::shared_ptr<CUnpacker> CLeafMOSImageParser::createLosslessJPEGUnpacker() {
    if (compression() != 7) return nullptr;
    const uint64_t size = rawSize();
    const packedRect_s active = activeArea();
    auto u = std::make_shared<CLosslessJpegRestartUnpacker>(streamPtr(), rawDataOffset(),
                                                            unpackSize_s{pairLow(size), pairHigh(size)},
                                                            geomRectFromPacked(active));
    u->setDataSize(rawDataLength());
    return u;
}

void CRawImageLeafBase::createUnpacker() {
    CRawImagePluginBase::createUnpacker();
    if (mUnpacker) return;
    const geomSize_t sensor = effectiveSensorSize();
    const unpackSize_s size{safeuint32(int64_t(sensor.width)).value(), safeuint32(int64_t(sensor.height)).value()};
    switch (compression()) {
        case 1:
            mUnpacker = std::make_shared<CUnpackedUnpacker>(parser()->streamPtr(), rawDataOffset(), size, effectiveActiveRect());
            break;
        case 7:
            mUnpacker =
                std::make_shared<CLosslessJpegRestartUnpacker>(parser()->streamPtr(), rawDataOffset(), size, effectiveActiveRect());
            break;
        default:
            break;
    }
}

uint32_t CRawImageLeafBase::isoSpeed() { return parser()->isoSpeed(CLeafMOSImageParser::kIsoKey); }

std::vector<double> CRawImageLeafBase::asShotWhiteBalance() {
    CCanonD30WhiteBalanceTagParser reader(0);
    return parser()->makerArrayAsDoubles(CLeafMOSImageParser::kNeutralsKey, reader, 3);
}

void installLeafFamily() {
    static std::once_flag once;
    std::call_once(once, [] {
        provideParserFactoryMaker("CLeafMOSImageParser", makeParserFactory<CLeafMOSImageParser>);
        provideRawImageFactoryMaker("CRawImageLeafBase", makeRawImageFactory<CRawImageLeafBase>);
        provideRawImageFactoryMaker("CRawImageMamiyaDM22", makeRawImageFactory<CRawImageMamiyaDM22>);
        provideRawImageFactoryMaker("CRawImageMamiyaDM40", makeRawImageFactory<CRawImageMamiyaDM40>);
        registerParserCreateFunction("com.leafamerica.raw-image", createFamilyParser<CLeafMOSImageParser>);
    });
}
