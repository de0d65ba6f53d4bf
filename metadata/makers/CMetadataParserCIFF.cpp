#include "metadata/makers/CMetadataParserCIFF.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/CReadSession.h"
#include "metadata/MetadataBytes.h"
#include "metadata/MetadataDictionaries.h"
#include "metadata/MetadataDispatch.h"
#include "metadata/MetadataKeys.h"
#include "platform/sorvex/MakerPropertyKeys.h"
#include "platform/sorvex/PropertyKeys.h"

namespace {

const char kFileStart[] = "II\x1a\x00\x00\x00HEAPCCDR";
const char* const kCIFF = "{CIFF}";

enum class CIFFHandler {
    none,
    jpegImage,
    jpegThumbnail,
    makeModel,
    firmware,
    focalLength,
    shotInfo,
    cameraSettings,
    afInfo,
    serialNumber,
    date,
    imageInfo,
    measuredEV,
    modelIdentifier,
};

struct ciffRecordDescriptor_s {
    uint16_t type;
    const char* const* dictionary;
    const char* const* key;
    CIFFHandler handler;
};

const char* const kUniqueModelIDKey = "UniqueModelID";
const char* const kUniqueModelIDPtr = kUniqueModelIDKey;
const char* const* const kCIFFDict = &kSXImagePropertyCIFFDictionary;
const char* const* const kTIFFDict = &kSXImagePropertyTIFFDictionary;
const char* const* const kExifDict = &kSXImagePropertyExifDictionary;
const char* const* const kAuxDict = &kSXImagePropertyExifAuxDictionary;

const ciffRecordDescriptor_s kCIFFRecords[] = {
    {0x2007, nullptr, nullptr, CIFFHandler::jpegImage},
    {0x2008, nullptr, nullptr, CIFFHandler::jpegThumbnail},
    {0x0805, kCIFFDict, &kSXImagePropertyCIFFDescription, CIFFHandler::none},
    {0x080A, kTIFFDict, nullptr, CIFFHandler::makeModel},
    {0x080B, kAuxDict, &kSXImagePropertyExifAuxFirmware, CIFFHandler::firmware},
    {0x0810, kAuxDict, &kSXImagePropertyExifAuxOwnerName, CIFFHandler::none},
    {0x0815, kCIFFDict, &kSXImagePropertyCIFFImageName, CIFFHandler::none},
    {0x0816, kCIFFDict, &kSXImagePropertyCIFFImageFileName, CIFFHandler::none},
    {0x1010, kCIFFDict, &kSXImagePropertyCIFFReleaseMethod, CIFFHandler::none},
    {0x1011, kCIFFDict, &kSXImagePropertyCIFFReleaseTiming, CIFFHandler::none},
    {0x1029, kExifDict, &kSXImagePropertyExifFocalLength, CIFFHandler::focalLength},
    {0x102A, nullptr, nullptr, CIFFHandler::shotInfo},
    {0x102D, kCIFFDict, nullptr, CIFFHandler::cameraSettings},
    {0x1038, nullptr, nullptr, CIFFHandler::afInfo},
    {0x1804, kCIFFDict, &kSXImagePropertyCIFFRecordID, CIFFHandler::none},
    {0x1806, kCIFFDict, &kSXImagePropertyCIFFSelfTimingTime, CIFFHandler::none},
    {0x180B, kAuxDict, &kSXImagePropertyExifAuxSerialNumber, CIFFHandler::serialNumber},
    {0x180E, kTIFFDict, &kSXImagePropertyTIFFDateTime, CIFFHandler::date},
    {0x1810, nullptr, nullptr, CIFFHandler::imageInfo},
    {0x1814, nullptr, nullptr, CIFFHandler::measuredEV},
    {0x1817, kAuxDict, &kSXImagePropertyExifAuxImageNumber, CIFFHandler::none},
    {0x1834, kCIFFDict, &kUniqueModelIDPtr, CIFFHandler::none},
    {0x1834, kCIFFDict, &kUniqueModelIDPtr, CIFFHandler::modelIdentifier},
};

// The last row of the type.
const ciffRecordDescriptor_s* findRecord(uint16_t type) {
    const ciffRecordDescriptor_s* found = nullptr;
    for (const ciffRecordDescriptor_s& r : kCIFFRecords)
        if (r.type == type) found = &r;
    return found;
}

bk::Ref<bk::Number> integer(int64_t v) { return bk::Number::create(v); }
bk::Ref<bk::Number> real(float v) { return bk::Number::create(v); }

void setValue(bk::MutableDictionary* d, const char* key, const bk::Object* v) {
    if (d && key && v) d->setValue(key, v);
}

double roundHalfAway(double v) { return v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5); }

}  // namespace

bool CMetadataParserCIFF::probeHeader(const uint8_t* bytes, size_t length) { return probeCIFFHeader(bytes, length); }

bool CMetadataParserCIFF::canParse(const CStreamRef& stream) {
    return callAtBoundary(
        [&] {
            uint8_t b[14];
            CScopedStreamPosition position(stream, 0, kStreamSeekSet);
            if (stream->read(b, 14u, b, 14u).value() != 14) return false;
            return probeHeader(b, 14);
        },
        false);
}

CMetadataParser* CMetadataParserCIFF::create(const CStreamRef& stream, bk::MutableDictionary* properties, bk::Data* xmp) {
    return createAutoreleasedParser<CMetadataParserCIFF>(stream, properties, xmp);
}

const char* CMetadataParserCIFF::makerDictionaryKey() { return kSXImagePropertyCIFFDictionary; }

// Readers

uint32_t CMetadataParserCIFF::readU32At(uint64_t position, bool big) {
    uint8_t b[4];
    return readAt(b, 0, safeuint32(position).value(), 4) == 4 ? metadataLoad32(b, big) : 0;
}

uint16_t CMetadataParserCIFF::readU16At(uint64_t position, bool big) {
    uint8_t b[2];
    return readAt(b, 0, safeuint32(position).value(), 2) == 2 ? metadataLoad16(b, big) : 0;
}

int16_t CMetadataParserCIFF::readS16At(uint64_t position, bool big) { return int16_t(readU16At(position, big)); }

float CMetadataParserCIFF::readFloatAt(uint64_t position, bool big) {
    const uint32_t bits = readU32At(position, big);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

uint8_t CMetadataParserCIFF::readU8At(uint64_t position, bool) {
    uint8_t b;
    return readAt(&b, 0, safeuint32(position).value(), 1) == 1 ? b : 0;
}

// The walk

void CMetadataParserCIFF::parse() {
    const CStreamRef& s = mStream;
    const uint32_t size = s->size().value();
    if (size < kSmallestFile || size > kLargestFile || !s->isComplete()) return;
    uint8_t start[14];
    if (readAt(start, 0, 0, 14) != 14 || std::memcmp(start, kFileStart, 14) != 0) return;
    mFileRead = true;
    mHeapsRead = 0;
    walkHeap(26, size - 26, false, 0);
    finishProperties();
    if (mXMPSidecar && mXMPSidecar->length())
        SXImagePluginReadRawXMPProps(properties(), mXMPSidecar->bytes(), mXMPSidecar->length());
}

void CMetadataParserCIFF::walkHeap(uint64_t h, uint64_t L, bool big, uint32_t depth) {
    if (depth > kMaxDepth || L < 4 || mHeapsRead >= kMaxHeaps) return;
    ++mHeapsRead;
    const uint64_t d = readU32At(h + L - 4, big);
    if (d >= L) return;
    const uint32_t count = readU16At(h + d, big);
    if (depth == 0 ? (count < 2 || count > 10 || 10 * uint64_t(count) + 6 > L - d)
                   : (count < 1 || count > 50 || 10 * uint64_t(count) + 6 != L - d))
        return;
    std::vector<uint8_t> entries(10 * size_t(count));
    if (readAt(entries.data(), 0, safeuint32(h + d + 2).value(), uint32_t(entries.size())) != entries.size()) return;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = entries.data() + 10 * size_t(i);
        const uint16_t tag = metadataLoad16(e, big);
        const uint32_t sizeField = metadataLoad32(e + 2, big), offsetField = metadataLoad32(e + 6, big);
        const bool inEntry = (tag & 0xC000) == 0x4000;
        const uint16_t kind = tag & 0x3800;
        const bool subHeap = kind == 0x2800 || kind == 0x3000;
        if (inEntry && subHeap) return;
        if (!inEntry && (sizeField >= L || offsetField >= L || uint64_t(sizeField) + offsetField >= L)) return;
        const ciffRecord_s r{tag, inEntry, offsetField, sizeField, inEntry ? 0 : h + offsetField, big};
        if (const ciffRecordDescriptor_s* row = findRecord(tag & 0x3FFF)) {
            switch (row->handler) {
                case CIFFHandler::none: {
                    if (!row->key) break;
                    bk::MutableDictionary* target =
                        mutableSubDictionary(properties(), row->dictionary ? *row->dictionary : kCIFF, false);
                    if (kind == 0x0800) {
                        char text[512] = {};
                        const uint32_t n = std::min<uint32_t>(sizeField, 511);
                        const uint32_t got = inEntry ? 0 : readAt(text, 0, safeuint32(r.position).value(), n);
                        text[got] = 0;
                        if (got && text[0]) setValue(target, *row->key, bk::String::create(text).get());
                    } else if (kind == 0x1000) {
                        setValue(target, *row->key,
                                 integer(inEntry ? (sizeField & 0xFFFF) : readU16At(r.position, big)).get());
                    } else if (kind == 0x1800) {
                        setValue(target, *row->key, integer(inEntry ? sizeField : readU32At(r.position, big)).get());
                    }
                    break;
                }
                case CIFFHandler::jpegImage: handleJPEG(r, "JPEGImage"); break;
                case CIFFHandler::jpegThumbnail: handleJPEG(r, "JPEGThumbnail"); break;
                case CIFFHandler::makeModel: handleMakeModel(r); break;
                case CIFFHandler::firmware: handleFirmware(r); break;
                case CIFFHandler::focalLength: handleFocalLength(r, e); break;
                case CIFFHandler::shotInfo: handleShotInfo(r); break;
                case CIFFHandler::cameraSettings: handleCameraSettings(r); break;
                case CIFFHandler::afInfo: handleAFInfo(r); break;
                case CIFFHandler::serialNumber: handleSerialNumber(r); break;
                case CIFFHandler::date: handleDate(r); break;
                case CIFFHandler::imageInfo: handleImageInfo(r); break;
                case CIFFHandler::measuredEV: handleMeasuredEV(r); break;
                case CIFFHandler::modelIdentifier: handleModelIdentifier(r); break;
            }
        }
        if (subHeap) walkHeap(r.position, sizeField, big, depth + 1);
    }
}

// Record handlers

void CMetadataParserCIFF::handleJPEG(const ciffRecord_s& r, const char* kind) {
    bk::MutableDictionary* paths = pathProperties();
    paths->setValue(std::string(kind) + "/Offset", integer(int64_t(r.position)).get());
    paths->setValue(std::string(kind) + "/Length", integer(int64_t(r.sizeField)).get());
}

void CMetadataParserCIFF::handleMakeModel(const ciffRecord_s& r) {
    char text[65] = {};
    const uint32_t got = r.inEntry ? 0 : readAt(text, 0, safeuint32(r.position).value(), 64);
    if (!got) return;
    text[got] = 0;
    const std::string make = text;
    const std::string model = make.size() + 1 < got ? std::string(text + make.size() + 1) : std::string();
    bk::MutableDictionary* tiff = mutableSubDictionary(properties(), kSXImagePropertyTIFFDictionary, false);
    if (make.size() < 40) setValue(tiff, kSXImagePropertyTIFFMake, bk::String::create(make).get());
    if (make.size() + model.size() + 2 < 64) setValue(tiff, kSXImagePropertyTIFFModel, bk::String::create(model).get());
}

void CMetadataParserCIFF::handleFirmware(const ciffRecord_s& r) {
    if (r.inEntry || r.sizeField < 1 || r.sizeField > 511) return;
    bk::Ref<bk::String> text = readStringAt(0, safeuint32(r.position).value(), r.sizeField, true);
    if (!text) return;
    std::string t = text->utf8();
    static const char kPrefix[] = "Firmware Version ";
    if (t.find(kPrefix) != std::string::npos) t = t.size() > 17 ? t.substr(17) : std::string();
    setValue(mutableSubDictionary(properties(), kSXImagePropertyExifAuxDictionary, false), kSXImagePropertyExifAuxFirmware,
             bk::String::create(t).get());
}

void CMetadataParserCIFF::handleFocalLength(const ciffRecord_s& r, const uint8_t* entry) {
    setValue(mutableSubDictionary(properties(), kSXImagePropertyExifDictionary, false), kSXImagePropertyExifFocalLength,
             integer(metadataLoad16(entry + 4, r.bigEndian)).get());
}

void CMetadataParserCIFF::handleModelIdentifier(const ciffRecord_s& r) {
    const uint32_t value = r.inEntry ? r.sizeField : readU32At(r.position, r.bigEndian);
    mUniqueModel = value;
    if (value) setValue(mutableSubDictionary(properties(), kCIFF, false), kUniqueModelIDKey, integer(value).get());
}

void CMetadataParserCIFF::handleSerialNumber(const ciffRecord_s& r) {
    mSerial = r.inEntry ? r.sizeField : readU32At(r.position, r.bigEndian);
    char text[24];
    std::snprintf(text, sizeof text, "%010ld", long(mSerial));
    setValue(mutableSubDictionary(properties(), kSXImagePropertyExifAuxDictionary, false),
             kSXImagePropertyExifAuxSerialNumber, bk::String::create(text).get());
}

void CMetadataParserCIFF::handleDate(const ciffRecord_s& r) {
    if (r.inEntry) return;
    const time_t t = time_t(readU32At(r.position, r.bigEndian));
    struct tm utc;
    if (!gmtime_r(&t, &utc)) return;
    char text[80];
    std::snprintf(text, sizeof text, "%.2d:%.2d:%.2d %.2d:%.2d:%.2d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec);
    setValue(mutableSubDictionary(properties(), kSXImagePropertyTIFFDictionary, false), kSXImagePropertyTIFFDateTime,
             bk::String::create(text).get());
}

void CMetadataParserCIFF::handleImageInfo(const ciffRecord_s& r) {
    if (r.inEntry) return;
    const uint32_t rotation = readU32At(r.position + 12, r.bigEndian);
    const int32_t orientation = rotation == 90 ? 6 : rotation == 180 ? 3 : rotation == 270 ? 8 : 0;
    if (!orientation) return;
    properties()->setValue(kSXImagePropertyOrientation, integer(orientation).get());
    setValue(mutableSubDictionary(properties(), kSXImagePropertyTIFFDictionary, false), kSXImagePropertyTIFFOrientation,
             integer(orientation).get());
}

void CMetadataParserCIFF::handleMeasuredEV(const ciffRecord_s& r) {
    const uint32_t bits = r.inEntry ? r.sizeField : readU32At(r.position, r.bigEndian);
    float f;
    std::memcpy(&f, &bits, 4);
    setValue(mutableSubDictionary(properties(), kCIFF, false), kSXImagePropertyCIFFMeasuredEV, real(f).get());
}

void CMetadataParserCIFF::handleShotInfo(const ciffRecord_s& r) {
    if (r.inEntry) return;
    const uint64_t p = r.position;
    const bool big = r.bigEndian;
    // Words past the record are not its values.
    auto has = [&](uint32_t at) { return uint64_t(at) + 2 <= r.sizeField; };
    bk::MutableDictionary* props = properties();
    bk::MutableDictionary* exif = mutableSubDictionary(props, kSXImagePropertyExifDictionary, false);
    if (has(4)) {
        const uint16_t c = readU16At(p + 4, big);
        const double value = c == 268 ? 1000 : std::pow(2.0, double(float(c) * 0.03125f)) * 50 * 0.0625;
        // Kept to 16 bits; codes of absurd ISOs (beyond any integer) give 0 rather than an undefined conversion.
        const uint16_t iso = value < 9.0e18 ? uint16_t(int64_t(value)) : 0;
        bk::Ref<bk::Number> n = integer(iso);
        exif->setValue(kSXImagePropertyExifISOSpeedRatings, bk::Array::create({n.get()}));
    }
    if (has(14))
        setValue(mutableSubDictionary(props, kCIFF, false), kSXImagePropertyCIFFWhiteBalanceIndex,
                 integer(readU16At(p + 14, big)).get());
    float f = 0;
    if (has(8)) {
        f = std::pow(2.0f, float(readU16At(p + 8, big)) * 0.03125f * 0.5f);
        f = f > 10 ? float(roundHalfAway(f)) : float(roundHalfAway(f * 10.0) / 10.0);
    }
    if (has(12))
        setValue(exif, kSXImagePropertyExifExposureBiasValue,
                 real(float(roundHalfAway(readS16At(p + 12, big) * 0.03125 * 6) / 6)).get());
    if (has(28)) {
        const uint16_t code = readU16At(p + 28, big);
        if ((code & 0xFFF0) == 0x3000) mAFPointCode = code & 15;
    }
    if (has(30))
        setValue(mutableSubDictionary(props, kSXImagePropertyExifAuxDictionary, false),
                 kSXImagePropertyExifAuxFlashCompensation,
                 real(float(roundHalfAway(readS16At(p + 30, big) * 0.03125 * 6) / 6)).get());
    if (has(8)) {
        setValue(exif, kSXImagePropertyExifApertureValue, real(float(2 * std::log2(f))).get());
        setValue(exif, kSXImagePropertyExifFNumber, real(f).get());
    }
    if (has(44)) {
        float t = canonExposureTimeForCode(readS16At(p + 44, big));
        if (has(48) && readS16At(p + 48, big) != 0) t = float(readS16At(p + 48, big)) / 10.0f;
        setValue(exif, kSXImagePropertyExifShutterSpeedValue, real(float(-std::log2(t))).get());
        setValue(exif, kSXImagePropertyExifExposureTime, real(t).get());
    }
}

void CMetadataParserCIFF::handleCameraSettings(const ciffRecord_s& r) {
    if (r.inEntry) return;
    bk::MutableDictionary* props = properties();
    bk::MutableDictionary* exif = mutableSubDictionary(props, kSXImagePropertyExifDictionary, false);
    bk::MutableDictionary* aux = mutableSubDictionary(props, kSXImagePropertyExifAuxDictionary, false);
    bk::MutableDictionary* ciff = mutableSubDictionary(props, kCIFF, false);
    bk::MutableDictionary* style = mutableSubDictionary(props, kMetadataPictStyleSettingDictionary, false);
    const uint32_t count = r.sizeField / 2;
    // Elements past the record are not its values.
    auto has = [&](uint32_t i) { return i < count; };
    auto u = [&](uint32_t i) { return readU16At(r.position + 2 * uint64_t(i), r.bigEndian); };
    auto s = [&](uint32_t i) { return int32_t(readS16At(r.position + 2 * uint64_t(i), r.bigEndian)); };
    if (has(4)) {
        const uint16_t flash = u(4);
        if (flash == 0 || flash == 2) setValue(exif, kSXImagePropertyExifFlash, integer(flash == 0 ? 0 : 1).get());
    }
    if (has(5)) setValue(ciff, kSXImagePropertyCIFFContinuousDrive, integer(s(5)).get());
    if (has(7)) {
        const int32_t focus = s(7);
        setValue(ciff, kSXImagePropertyCIFFFocusMode, integer(focus).get());
        if (focus >= 0 && focus < 7) setFocusMode(std::array<int32_t, 7>{1, 1, 1, 0, 1, 1, 0}[size_t(focus)]);
    }
    const int32_t mode = has(11) ? s(11) : -1;
    if (has(11))
        if (const char* name = canonShootingModeName(mode))
            setValue(style, "PictureStyle", bk::String::create(name).get());
    if (has(15)) setValue(style, kSXImagePropertyExifSharpness, integer(s(15)).get());
    if (has(13)) setValue(style, kSXImagePropertyExifContrast, integer(s(13)).get());
    if (has(14)) setValue(style, kSXImagePropertyExifSaturation, integer(s(14)).get());
    if (has(42)) setValue(style, "ColorTone", integer(s(42)).get());
    setValue(style, kMetadataMonochromeKey, integer(isMonochromeShootingMode(mode) ? 1 : 0).get());
    if (has(19)) {
        const int32_t af = s(19);
        if (af == 0x3001) {
            setFocusMode(1);
        } else if (af >= 0x3002 && af <= 0x3004) {
            setThreePointAFAreas(ThreePointKind::selected, 1u << (af - 0x3002));
            setFocusMode(1);
        } else if (af == 0x4006) {
            setFocusMode(2);
        } else if (af != 0x3000) {
            setFocusMode(1);
        }
    }
    if (has(17)) {
        const uint16_t metering = u(17);
        if (metering >= 1 && metering <= 5)
            setValue(exif, kSXImagePropertyExifMeteringMode,
                     integer(std::array<int32_t, 5>{3, 1, 5, 6, 2}[metering - 1]).get());
        else
            setValue(ciff, kSXImagePropertyCIFFMeteringMode, integer(metering).get());
    }
    if (has(20)) {
        const uint16_t program = u(20);
        if (program >= 1 && program <= 5)
            setValue(exif, kSXImagePropertyExifExposureProgram,
                     integer(std::array<int32_t, 5>{2, 4, 3, 1, 5}[program - 1]).get());
        else
            setValue(ciff, kSXImagePropertyCIFFShootingMode, integer(program).get());
    }
    if (has(25)) {
        const uint16_t lens = u(22), longFocal = u(23), shortFocal = u(24), units = u(25);
        if (units != 0) setLensInfo(double(float(shortFocal) / float(units)), double(float(longFocal) / float(units)), 0, 0);
        if (units >= 2) mFocalUnits = units;
        if (lens != 0 && lens != 0xFFFF) setValue(aux, kSXImagePropertyExifAuxLensID, integer(lens).get());
    }
    if (has(26)) {
        const double f = std::pow(2.0, decodeCanonEV(s(26)) / 2);
        setValue(exif, kSXImagePropertyExifMaxApertureValue, bk::Number::create(f).get());
        setValue(ciff, "MaxAperture", bk::Number::create(f).get());
    }
    if (has(27)) setValue(ciff, "MinAperture", bk::Number::create(std::pow(2.0, decodeCanonEV(s(27)) / 2)).get());
    if (has(34)) {
        const int32_t x = s(34);
        setValue(aux, kMetadataImageStabilizationKey,
                 integer(x >= 0 && x <= 3 ? std::array<int32_t, 4>{0, 3, 259, 2}[size_t(x)] : 3).get());
    }
}

void CMetadataParserCIFF::handleAFInfo(const ciffRecord_s& r) {
    if (r.inEntry) return;
    const uint64_t p = r.position;
    const bool big = r.bigEndian;
    const uint32_t N = readU16At(p, big);
    if (N < 1 || N > 64) return;
    const bool flip = flipsAFYAxis();
    const int32_t frameW = readU16At(p + 8, big), frameH = readU16At(p + 10, big);
    const int32_t areaW = readU16At(p + 12, big), areaH = readU16At(p + 14, big);
    std::vector<metadataAFArea_s> areas;
    for (uint32_t i = 0; i < N; ++i) {
        const int32_t x = readS16At(p + 16 + 2 * i, big), y = readS16At(p + 16 + 2 * N + 2 * i, big);
        areas.push_back({x, flip ? -y : y, areaW, areaH});
    }
    // Every byte of the mask, the last one too.
    unsigned __int128 mask = 0;
    for (uint32_t k = 0; 8 * k < N; ++k) {
        const uint8_t byte = readU8At(p + 16 + 4 * N + k, big);
        for (uint32_t j = 0; j < 8; ++j)
            if (byte & (1u << j)) mask |= static_cast<unsigned __int128>(1) << (8 * k + j);
    }
    setFocusedAFPoints(mask, true);
    setAFAreas(areas, true);
    setAFImageSize(frameW, frameH, true);
}

void CMetadataParserCIFF::setThreePointAFAreas(ThreePointKind kind, uint32_t mask) {
    setAFAreas({{90, 0, 15, 30}, {0, 0, 15, 30}, {-90, 0, 15, 30}}, true);
    if (kind == ThreePointKind::focused)
        setFocusedAFPoints(mask, true);
    else
        setSelectedAFPoints(mask, true);
}

// Finishing and previews

void CMetadataParserCIFF::finishProperties() {
    if (mUniqueModel == 0x01668000 || mUniqueModel == 0x01140000) {
        setThreePointAFAreas(ThreePointKind::focused, mAFPointCode);
        if (mAFPointCode != 0) setFocusMode(1);
    }
    CMetadataParserCanon::finishProperties();
    bk::MutableDictionary* props = properties();
    if (mFocalUnits >= 2)
        if (bk::Number* focal = numberInSubDictionary(props, kSXImagePropertyExifDictionary, kSXImagePropertyExifFocalLength))
            setValue(mutableSubDictionary(props, kSXImagePropertyExifDictionary, false), kSXImagePropertyExifFocalLength,
                     real(float(focal->int64Value()) / float(mFocalUnits)).get());
    if (mSerial != 0 && mUniqueModel == 0x01140000) {
        char text[24];
        std::snprintf(text, sizeof text, "%04lX%05u", long(mSerial / 65536), unsigned(mSerial % 65536));
        setValue(mutableSubDictionary(props, kSXImagePropertyExifAuxDictionary, false),
                 kSXImagePropertyExifAuxSerialNumber, bk::String::create(text).get());
    }
    props->removeValue(kMetadataTemporaryDictionary);
}

std::shared_ptr<CEmbeddedThumbnail> CMetadataParserCIFF::embeddedImage(uint64_t requestedSize) {
    const int32_t orientation = int32_t(intInSubDictionary(properties(), nullptr, kSXImagePropertyOrientation));
    std::vector<std::shared_ptr<CEmbeddedThumbnail>> candidates;
    for (const char* kind : {"JPEGImage", "JPEGThumbnail"}) {
        bk::Number* offset = pathProperties()->getNumber(std::string(kind) + "/Offset");
        bk::Number* length = pathProperties()->getNumber(std::string(kind) + "/Length");
        if (!offset || !length) continue;
        if (auto c = jpegPreviewAt(safeuint32(offset->int64Value()).value(), safeuint32(length->int64Value()).value(),
                                   uint32_t(orientation)))
            candidates.push_back(c);
    }
    return chooseEmbeddedImage(candidates, requestedSize);
}

// Entry points

namespace {

void parseOver(const std::function<CStreamRef()>& open, bk::MutableDictionary* properties, bk::Data* xmp) {
    if (!properties) return;
    bk::AutoreleasePool values;
    CScopedAutoreleasePool pool;
    callAtBoundary(
        [&] {
            CStreamRef stream = open();
            CScopedStreamBaseOffset base(stream, 0u);
            auto* parser = new CMetadataParserCIFF(stream, properties, xmp);
            parser->autorelease();
            parser->parse();
            return true;
        },
        false);
    removeTemporaryProperties(properties);
}

}  // namespace

void parseCIFFMetadataFromReadSession(CReadSession* session, bk::MutableDictionary* properties, bk::Data* xmp) {
    parseOver([&] { return CStream::createForReadSession(session); }, properties, xmp);
}

void parseCIFFMetadataFromPath(const std::string& path, bk::MutableDictionary* properties, bk::Data* xmp) {
    parseOver([&] { return CStream::createForPath(path.c_str()); }, properties, xmp);
}
