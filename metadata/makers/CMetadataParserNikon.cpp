#include "metadata/makers/CMetadataParserNikon.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "metadata/MetadataBytes.h"
#include "metadata/MetadataDictionaries.h"
#include "metadata/MetadataKeys.h"
#include "metadata/TSmallBuffer.h"
#include "platform/sorvex/PropertyKeys.h"

namespace {

constexpr uint16_t kByte = kMetadataTypeByte, kASCII = kMetadataTypeASCII, kShort = kMetadataTypeShort,
                   kLong = kMetadataTypeLong, kRational = kMetadataTypeRational, kUndefined = kMetadataTypeUndefined,
                   kSShort = kMetadataTypeSShort;
constexpr uint16_t kByteOrShort = metadataTypeMask(kMetadataTypeByte, kMetadataTypeShort);
constexpr uint32_t kHost = kMetadataToHost, kPath = kMetadataToPath;

const char* const kNikon98TagKey = "_Nikon98Tag";
const char* const kNikon23TagKey = "_Nikon23Tag";
const char* const kNikonCaptureTagKey = "_NikonCaptureTag";
const char* const kNikonThumbnail = "NikonThumbnail";
const char* const kPreviewImageStart = "PreviewImageStart";
const char* const kPreviewImageLength = "PreviewImageLength";
const char* const kVignetteControl = "VignetteControl";
const char* const kToneCompensation = "ToneCompensation";
const char* const kHueAdjustment = "HueAdjustment";
const char* const kPictureStyleKey = "PictureStyle";
const char* const kToningEffect = "ToningEffect";

const char* const* const kNikon = &kSXImagePropertyMakerNikonDictionary;
const char* const* const kExifAux = &kSXImagePropertyExifAuxDictionary;
const char* const* const kTemporary = &kMetadataTemporaryDictionary;
const char* const* const kStyleSetting = &kMetadataPictStyleSettingDictionary;
const char* const* const kStyleNormalized = &kMetadataPictStyleNormalizedDictionary;

CMetadataParserNikon* nikonParser(CMetadataParser* parser) { return dynamic_cast<CMetadataParserNikon*>(parser); }

// The thunks of the tables: a parser of another class does nothing.
#define NIKON_THUNK(name, call)                                                                                 \
    void name(CMetadataParser* parser, const std::string& path, const metadataTagDescriptor_s& d,              \
              const metadataIFDEntry_s& e, int64_t base, bool bigEndian, bool) {                                \
        (void)path;                                                                                              \
        (void)d;                                                                                                 \
        (void)base;                                                                                              \
        if (CMetadataParserNikon* p = nikonParser(parser)) p->call;                                             \
    }
NIKON_THUNK(thunkISOSetting, handleISOSetting(e, bigEndian))
NIKON_THUNK(thunkISOInfo, handleISOInfo(e, base, bigEndian))
NIKON_THUNK(thunkThumbnailIFD, handleThumbnailIFD(path, e, base, bigEndian))
NIKON_THUNK(thunkFlashCompensation, handleFlashCompensation(d, e, base, bigEndian))
NIKON_THUNK(thunkFlashInfo, handleFlashInfo(d, e, base, bigEndian))
NIKON_THUNK(thunkLensRange, handleLensRange(e, base, bigEndian))
NIKON_THUNK(thunkCaptureData, handleCaptureData(e, base, bigEndian))
NIKON_THUNK(thunkAFInfo, handleAFInfo(e, bigEndian))
NIKON_THUNK(thunkAFInfo2, handleAFInfo2(e, base, bigEndian))
NIKON_THUNK(thunkPictureControlName, handlePictureControlName(e, base, bigEndian))
#undef NIKON_THUNK

constexpr metadataTagDescriptor_s row(uint16_t tag, uint16_t type, uint16_t count, const char* const* dictionary,
                                      const char* const* key, metadataTagHandler handler = nullptr,
                                      uint32_t flags = kHost) {
    return {tag, type, count, dictionary, key, handler, flags, nullptr};
}

const char* const* const kNone = nullptr;

const metadataTagDescriptor_s kSharedRows[] = {
    row(2, kShort, 2, kNikon, &kSXImagePropertyMakerNikonISOSetting, thunkISOSetting),
    row(2, kUndefined, 4, kNikon, &kSXImagePropertyMakerNikonISOSetting, thunkISOSetting),
    row(3, kASCII, 0, kNikon, &kSXImagePropertyMakerNikonColorMode),
    row(4, kASCII, 0, kNikon, &kSXImagePropertyMakerNikonQuality),
    row(5, kASCII, 0, kNikon, &kSXImagePropertyMakerNikonWhiteBalanceMode),
    row(6, kASCII, 0, kNikon, &kSXImagePropertyMakerNikonSharpenMode),
    row(7, kASCII, 0, kNikon, &kSXImagePropertyMakerNikonFocusMode),
    row(8, kASCII, 0, kNikon, &kSXImagePropertyMakerNikonFlashSetting),
    row(15, kASCII, 0, kNikon, &kSXImagePropertyMakerNikonISOSelection),
    row(17, kLong, 1, kNone, &kNikonThumbnail, thunkThumbnailIFD),
    row(18, kUndefined, 0, kExifAux, &kSXImagePropertyExifAuxFlashCompensation, thunkFlashCompensation),
    row(27, kShort, 7, kTemporary, &kMetadataAutoFocusKey),
    row(136, kUndefined, 0, kNone, nullptr, thunkAFInfo),
    row(183, kUndefined, 0, kNone, nullptr, thunkAFInfo2),
    row(31, kUndefined, 8, kExifAux, &kMetadataImageStabilizationKey),
    row(30, kShort, 1, kStyleSetting, &kSXImagePropertyExifColorSpace),
    row(35, kUndefined, 0, kStyleSetting, &kNikon23TagKey),
    row(129, kASCII, 0, kStyleSetting, &kToneCompensation),
    row(146, kSShort, 1, kStyleSetting, &kHueAdjustment),
    row(169, kASCII, 0, kStyleSetting, &kPictureStyleKey, thunkPictureControlName),
    row(179, kASCII, 0, kStyleSetting, &kToningEffect),
    row(148, kSShort, 1, kStyleNormalized, &kSXImagePropertyExifSaturation),
    row(170, kASCII, 0, kStyleSetting, &kSXImagePropertyExifSaturation),
    row(128, kASCII, 0, kNikon, &kSXImagePropertyMakerNikonImageAdjustment),
    row(130, kASCII, 0, kNikon, &kSXImagePropertyMakerNikonLensAdapter),
    row(131, kByte, 1, kNikon, &kSXImagePropertyMakerNikonLensType),
    row(132, kRational, 4, kNikon, &kSXImagePropertyMakerNikonLensInfo, thunkLensRange),
    row(137, kByteOrShort, 1, kNikon, &kSXImagePropertyMakerNikonShootingMode),
    row(152, kUndefined, 0, kNikon, &kNikon98TagKey),
    row(167, kLong, 1, kNikon, &kSXImagePropertyMakerNikonShutterCount),
    row(168, kUndefined, 0, kExifAux, &kSXImagePropertyExifAuxFlashCompensation, thunkFlashInfo),
    row(172, kASCII, 0, kExifAux, &kMetadataImageStabilizationKey),
    row(3585, kUndefined, 0, kNikon, &kNikonCaptureTagKey, thunkCaptureData),
    kMetadataEndRow,
};

const metadataTagDescriptor_s kPlainFormTable[] = {
    row(133, kASCII, 0, kNikon, &kSXImagePropertyMakerNikonFocusDistance),
    row(134, kASCII, 0, kNikon, &kSXImagePropertyMakerNikonDigitalZoom),
    row(160, kLong, 4, kExifAux, &kSXImagePropertyExifAuxSerialNumber),
    metadataIncludeRow(kSharedRows),
    kMetadataEndRow,
};

const metadataTagDescriptor_s kEmbeddedHeaderTable[] = {
    row(29, kASCII, 0, kExifAux, &kSXImagePropertyExifAuxSerialNumber, nullptr, kHost | kMetadataKeepBlankText),
    row(37, kUndefined, 0, &kSXImagePropertyExifDictionary, &kSXImagePropertyExifISOSpeedRatings, thunkISOInfo),
    row(42, kShort, 1, kNikon, &kVignetteControl),
    row(133, kRational, 1, kNikon, &kSXImagePropertyMakerNikonFocusDistance),
    row(134, kRational, 1, kNikon, &kSXImagePropertyMakerNikonDigitalZoom),
    row(160, kASCII, 0, kExifAux, &kSXImagePropertyExifAuxSerialNumber),
    metadataIncludeRow(kSharedRows),
    kMetadataEndRow,
};

const metadataTagDescriptor_s kThumbnailTable[] = {
    row(513, kLong, 1, kNone, &kPreviewImageStart, nullptr, kPath | kMetadataAddBaseOffset),
    row(514, kLong, 1, kNone, &kPreviewImageLength, nullptr, kPath),
    kMetadataEndRow,
};

bool containsIgnoringCase(const std::string& text, const char* part) {
    const size_t n = std::strlen(part);
    for (size_t i = 0; i + n <= text.size(); ++i)
        if (strncasecmp(text.c_str() + i, part, n) == 0) return true;
    return false;
}

// A float stored as a number; negative zero becomes zero.
bk::Ref<bk::Number> floatNumber(float v) { return bk::Number::create(v == 0.0f ? 0.0f : v); }

bk::MutableDictionary* subDictionary(CMetadataParserExif* p, const char* key) {
    return mutableSubDictionary(p->properties(), key, false);
}

// The ISO of an ISO-information code: steps of a twelfth of a stop from the anchors the camera uses.
uint32_t isoFromInfoCode(uint32_t code) {
    double x = 1.0;
    while (code != 0) {
        double anchor = 0;
        switch (code) {
            case 36: anchor = 25; break;
            case 48: anchor = 50; break;
            case 60: anchor = 100; break;
            case 64: anchor = 125; break;
            case 68: anchor = 160; break;
            case 72: anchor = 200; break;
            case 124: anchor = 4000; break;
            case 140: anchor = 10000; break;
            default: break;
        }
        if (anchor != 0) {
            x *= anchor;
            break;
        }
        if (code >= 36 && code <= 72) {
            x *= 1.059463;
            code -= 1;
        } else if (code <= 35) {
            x /= 2;
            code += 12;
        } else {
            x *= 2;
            code -= 12;
        }
    }
    return uint32_t(std::lround(x));
}

}  // namespace

CMetadataParser* CMetadataParserNikon::create(const CStreamRef& stream, bk::MutableDictionary* properties,
                                              bk::Data* xmp) {
    return createAutoreleasedParser<CMetadataParserNikon>(stream, properties, xmp);
}

const char* CMetadataParserNikon::makerDictionaryKey() { return kSXImagePropertyMakerNikonDictionary; }

std::string CMetadataParserNikon::tiffModel() {
    bk::String* model = stringInSubDictionary(properties(), kSXImagePropertyTIFFDictionary, kSXImagePropertyTIFFModel);
    return model ? model->utf8() : std::string();
}

bool CMetadataParserNikon::parseMakerNoteIFD(const std::string& path, uint32_t makerNoteOffset, uint32_t,
                                             int64_t baseOffset, bool bigEndian, bool) {
    uint8_t head[20];
    if (readAt(head, baseOffset, makerNoteOffset, 20) != 20) return false;
    if (std::memcmp(head, "Nikon\0\x02", 7) == 0) {
        bool order = bigEndian;
        if (head[10] == 'M' && head[11] == 'M') order = true;
        if (head[10] == 'I' && head[11] == 'I') order = false;
        readIFD(path, kEmbeddedHeaderTable, 8, baseOffset + int64_t(makerNoteOffset) + 10, order);
    } else if (std::memcmp(head, "Nikon\0\0\x01\0\0", 10) == 0) {
        return false;
    } else {
        readIFD(path, kPlainFormTable, makerNoteOffset, baseOffset, bigEndian);
    }
    addLensInfo();
    return true;
}

// Handlers

void CMetadataParserNikon::handleISOSetting(const metadataIFDEntry_s& e, bool bigEndian) {
    if (e.type != kShort || e.count != 2) return;
    const uint32_t flag = metadataLoad16(e.value, bigEndian);
    uint32_t iso = metadataLoad16(e.value + 2, bigEndian);
    uint32_t exifISO = iso != 0 && flag < 2 ? iso : 0;
    bk::MutableDictionary* nikon = subDictionary(this, kSXImagePropertyMakerNikonDictionary);
    if ((iso == 0 || iso == 6400) && containsIgnoringCase(tiffModel(), "P7000")) {
        bk::Array* ratings = arrayInSubDictionary(currentExifDictionary(), nullptr, kSXImagePropertyExifISOSpeedRatings);
        const bk::Number* first = ratings ? ratings->atAs<bk::Number>(0) : nullptr;
        if (first && first->int64Value() == 0) {
            if (bk::MutableDictionary* exif = exifDictionary(false)) exif->removeValue(kSXImagePropertyExifISOSpeedRatings);
            iso = exifISO = 6400;
        }
    }
    nikon->removeValue(kSXImagePropertyMakerNikonISOSetting);
    if (exifISO > 0 && !hasKeyInSubDictionary(properties(), kSXImagePropertyExifDictionary,
                                              kSXImagePropertyExifISOSpeedRatings))
        mutableArrayInDictionary(exifDictionary(true), kSXImagePropertyExifISOSpeedRatings)
            ->append(bk::Number::create(int32_t(exifISO)).get());
    bk::Ref<bk::Number> a = bk::Number::create(int32_t(flag)), b = bk::Number::create(int32_t(iso));
    nikon->setValue(kSXImagePropertyMakerNikonISOSetting, bk::Array::create({a.get(), b.get()}));
}

void CMetadataParserNikon::handleISOInfo(const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian) {
    if (e.count < 4) return;
    uint8_t bytes[6] = {};
    const uint32_t wanted = e.count >= 6 ? 6 : 1;
    if (e.count <= 4) {
        std::memcpy(bytes, e.value, 4);
    } else if (readAt(bytes, baseOffset, e.valueOffset(bigEndian), wanted) != wanted) {
        return;
    }
    const uint32_t iso = isoFromInfoCode(bytes[0]);
    bool expansion = false;
    if (e.count >= 6) expansion = (metadataLoad16(bytes + 4, bigEndian) & 0x300) == 0x100;
    if (iso > 0 && !hasKeyInSubDictionary(properties(), kSXImagePropertyExifDictionary,
                                          kSXImagePropertyExifISOSpeedRatings))
        mutableArrayInDictionary(exifDictionary(true), kSXImagePropertyExifISOSpeedRatings)
            ->append(bk::Number::create(int32_t(iso)).get());
    bk::MutableDictionary* nikon = subDictionary(this, kSXImagePropertyMakerNikonDictionary);
    if (nikon->containsKey(kSXImagePropertyMakerNikonISOSetting)) return;
    bk::Ref<bk::Number> value = bk::Number::create(int32_t(iso));
    if (expansion)
        nikon->setValue(kSXImagePropertyMakerNikonISOSetting,
                        bk::Array::create({bk::Number::create(int32_t(1)).get(), value.get()}));
    else
        nikon->setValue(kSXImagePropertyMakerNikonISOSetting, bk::Array::create({value.get()}));
}

void CMetadataParserNikon::handleThumbnailIFD(const std::string& path, const metadataIFDEntry_s& e, int64_t baseOffset,
                                              bool bigEndian) {
    if (e.count == 0) return;
    readIFD(path + "/" + kNikonThumbnail, kThumbnailTable, e.valueOffset(bigEndian), baseOffset, bigEndian);
}

void CMetadataParserNikon::handleFlashCompensation(const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e,
                                                   int64_t baseOffset, bool bigEndian) {
    if (e.count < 3) return;
    uint8_t bytes[4] = {};
    if (!readEntryBytes(e, e.count <= 4 ? e.count : 3, baseOffset, bigEndian, bytes)) return;
    const int8_t b0 = int8_t(bytes[0]), b1 = int8_t(bytes[1]), b2 = int8_t(bytes[2]);
    const float value = b2 != 0 ? float(b0) * float(b1) / float(b2) : 0.0f;
    subDictionary(this, *d.dictionaryKey)->setValue(*d.propertyKey, floatNumber(value));
}

void CMetadataParserNikon::handleFlashInfo(const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e,
                                           int64_t baseOffset, bool bigEndian) {
    if (e.count < 11 || e.count > 16384) return;
    TSmallBuffer<uint8_t> bytes(e.count);
    if (!bytes.valid() || !readEntryBytes(e, e.count, baseOffset, bigEndian, bytes.data())) return;
    uint32_t version = 0;
    for (int i = 0; i < 4; ++i) version = version * 10 + (bytes.at(i) & 0x0F);
    if (version < 100 || version > 105) return;
    const float value = float(int8_t(bytes.at(10))) / -6.0f;
    bk::MutableDictionary* target = subDictionary(this, *d.dictionaryKey);
    if (!target->containsKey(*d.propertyKey)) target->setValue(*d.propertyKey, floatNumber(value));
}

void CMetadataParserNikon::handleLensRange(const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian) {
    if (e.count < 4) return;
    uint8_t bytes[32];
    if (readAt(bytes, baseOffset, e.valueOffset(bigEndian), 32) != 32) return;
    double v[4];
    for (int i = 0; i < 4; ++i) {
        const uint32_t n = metadataLoad32(bytes + 8 * i, bigEndian), d = metadataLoad32(bytes + 8 * i + 4, bigEndian);
        v[i] = double(n) / double(d);
    }
    setLensInfo(v[0], v[1], v[2], v[3]);
}

void CMetadataParserNikon::handleCaptureData(const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian) {
    if (e.count > 16384 || e.count < 45) return;
    TSmallBuffer<uint8_t> value(e.count);
    if (!value.valid() || !readEntryBytes(e, e.count, baseOffset, bigEndian, value.data())) return;
    const uint8_t* v = value.data();
    const int64_t end = e.count;
    for (int64_t header = 22; header + 22 <= end;) {
        const uint32_t id = metadataLoad32(v + header, false);
        const int64_t size = metadataLoad32(v + header + 18, false);
        const int64_t data = header + 22;
        if (size - 4 < 0 || data + size - 4 > end) break;
        if (id == 0x76A43207 && data + 2 <= end) {
            const uint32_t r = (uint32_t(metadataLoad16(v + data, false)) + 360) % 360;
            const int16_t orientation = r == 90 ? 6 : r == 180 ? 3 : r == 270 ? 8 : 0;
            if (orientation)
                subDictionary(this, kSXImagePropertyTIFFDictionary)
                    ->setValue(kSXImagePropertyTIFFOrientation, bk::Number::create(orientation));
        }
        header = data + size - 4;
        if (header + 22 >= end) break;
    }
}

// Finishing

void CMetadataParserNikon::addLensInfo() {
    bk::MutableDictionary* props = properties();
    uint64_t serial = 0;
    if (auto* aux = bk::as<bk::MutableDictionary>(props->get(kSXImagePropertyExifAuxDictionary))) {
        if (bk::String* text = aux->getString(kSXImagePropertyExifAuxSerialNumber)) {
            const std::string s = text->utf8();
            if (s.size() < 256) {
                for (unsigned char c : s) {
                    if (c == 0) break;
                    serial = serial * 10 + (c >= '0' && c <= '9' ? uint64_t(c - '0') : uint64_t(c % 10));
                }
                if (isBlankCString(s.c_str())) aux->removeValue(kSXImagePropertyExifAuxSerialNumber);
            }
        }
    }
    auto* nikon = bk::as<bk::MutableDictionary>(props->get(kSXImagePropertyMakerNikonDictionary));
    if (!nikon) return;
    const int64_t lensType = intInSubDictionary(nikon, nullptr, kSXImagePropertyMakerNikonLensType);
    uint32_t shutterCount = 0;
    if (bk::Number* count = numberInSubDictionary(nikon, nullptr, kSXImagePropertyMakerNikonShutterCount)) {
        shutterCount = uint32_t(count->int64Value());
        subDictionary(this, kSXImagePropertyExifAuxDictionary)->setValue(kSXImagePropertyExifAuxImageNumber, count);
    }
    bk::Array* record = nikon->getArray(kNikon98TagKey);
    if (record && record->count() > 0) {
        TSmallBuffer<uint8_t> bytes(record->count());
        if (bytes.valid()) {
            for (size_t i = 0; i < record->count(); ++i) {
                const bk::Number* n = record->atAs<bk::Number>(i);
                bytes.at(i) = n ? uint8_t(n->int64Value()) : 0;
            }
            addLensData(bytes.data(), uint32_t(bytes.size()), shutterCount, serial, uint8_t(lensType));
        }
    }
    nikon->removeValue(kNikon98TagKey);
}

void CMetadataParserNikon::addImageStabilization() {
    auto* aux = bk::as<bk::MutableDictionary>(properties()->get(kSXImagePropertyExifAuxDictionary));
    bk::Object* value = aux ? aux->get(kMetadataImageStabilizationKey) : nullptr;
    if (!value) return;
    if (bk::String* text = bk::as<bk::String>(value)) {
        std::string t = text->utf8();
        const int32_t v = lookupSettingText(NikonSettingTable::stabilization, t);
        if (v == kNikonSettingNotFound)
            aux->removeValue(kMetadataImageStabilizationKey);
        else
            aux->setValue(kMetadataImageStabilizationKey, bk::Number::create(v));
        return;
    }
    bk::Array* array = bk::as<bk::Array>(value);
    const bk::Number* item = array && array->count() >= 5 ? array->atAs<bk::Number>(4) : nullptr;
    const int64_t v = item ? item->int64Value() : -1;
    if (v == 1)
        aux->setValue(kMetadataImageStabilizationKey, bk::Number::create(int32_t(3)));
    else if (v == 2)
        aux->setValue(kMetadataImageStabilizationKey, bk::Number::create(int32_t(0)));
    else
        aux->removeValue(kMetadataImageStabilizationKey);
}

void CMetadataParserNikon::finishProperties() {
    bk::MutableDictionary* props = properties();
    if (!hasKeyInSubDictionary(props, kSXImagePropertyExifAuxDictionary, kSXImagePropertyMakerNikonFocusMode)) {
        if (bk::String* mode = stringInSubDictionary(props, kSXImagePropertyMakerNikonDictionary,
                                                     kSXImagePropertyMakerNikonFocusMode))
            subDictionary(this, kSXImagePropertyExifAuxDictionary)
                ->setValue(kSXImagePropertyMakerNikonFocusMode,
                           bk::Number::create(int32_t(containsIgnoringCase(mode->utf8(), "MANUAL") ? 0 : 1)));
    }
    CMetadataParserExif::finishProperties();
}

std::shared_ptr<CEmbeddedThumbnail> CMetadataParserNikon::embeddedImage(uint64_t requestedSize) {
    std::vector<std::shared_ptr<CEmbeddedThumbnail>> candidates;
    if (auto first = CMetadataParserExif::embeddedImage(requestedSize)) candidates.push_back(first);
    char startKey[128], lengthKey[128];
    std::snprintf(startKey, sizeof startKey, "IFD0/Exif/Makernote/%s/%s", kNikonThumbnail, kPreviewImageStart);
    std::snprintf(lengthKey, sizeof lengthKey, "IFD0/Exif/Makernote/%s/%s", kNikonThumbnail, kPreviewImageLength);
    const bk::Number* start = pathProperties()->getNumber(startKey);
    const bk::Number* length = pathProperties()->getNumber(lengthKey);
    if (start && length && start->int64Value() >= 0 && length->int64Value() >= 0 &&
        start->int64Value() <= INT32_MAX && length->int64Value() <= INT32_MAX) {
        const int64_t orientation = intInSubDictionary(properties(), nullptr, kSXImagePropertyOrientation);
        if (auto preview = jpegPreviewAt(uint32_t(start->int64Value()), uint32_t(length->int64Value()),
                                         uint32_t(orientation < 0 ? 0 : orientation)))
            candidates.push_back(preview);
    }
    return chooseEmbeddedImage(candidates, requestedSize);
}
