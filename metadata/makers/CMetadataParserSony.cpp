/*
 * Reads the Sony maker-note IFD with one descriptor table, two of whose rows hand the lens entries
 * to parser methods. The values land in ExifAux and in the picture style setting dictionary,
 * partly as raw numbers. The later hooks rework them in place: the lens name is settled from the
 * lens identifier, stabilization is reduced to two values, and the mode numbers become texts.
 * Those hooks therefore depend on the note having been parsed, and do little or nothing when its
 * entries are absent.
 */
#include "metadata/makers/CMetadataParserSony.h"

#include <cstdio>
#include <cstring>

#include "metadata/MetadataBytes.h"
#include "metadata/MetadataDictionaries.h"
#include "metadata/MetadataKeys.h"
#include "metadata/makers/CMetadataParserNikon.h"
#include "platform/sorvex/PropertyKeys.h"

namespace {

constexpr uint16_t kByte = kMetadataTypeByte, kLong = kMetadataTypeLong, kSRational = kMetadataTypeSRational;
const char* const kMakerSonyDictionary = "{MakerSony}";
const char* const kSceneMode = "SceneMode";
const char* const kColorMode = "ColorMode";
// Table rows hold the address of a key pointer, not the string itself, so whatever they point to
// must live as long as the table.
const char* const* const kExifAux = &kSXImagePropertyExifAuxDictionary;
const char* const* const kStyleSetting = &kMetadataPictStyleSettingDictionary;
const char* const kSceneModeKey = kSceneMode;
const char* const kColorModeKey = kColorMode;

CMetadataParserSony* sonyParser(CMetadataParser* parser) { return dynamic_cast<CMetadataParserSony*>(parser); }

void thunkLensID(CMetadataParser* parser, const std::string&, const metadataTagDescriptor_s&,
                 const metadataIFDEntry_s& e, int64_t, bool bigEndian, bool) {
    if (CMetadataParserSony* p = sonyParser(parser)) p->handleLensID(e, bigEndian);
}
void thunkLensSpec(CMetadataParser* parser, const std::string&, const metadataTagDescriptor_s&,
                   const metadataIFDEntry_s& e, int64_t base, bool bigEndian, bool) {
    if (CMetadataParserSony* p = sonyParser(parser)) p->handleLensSpec(e, base, bigEndian);
}

constexpr metadataTagDescriptor_s row(uint16_t tag, uint16_t type, uint16_t count, const char* const* dictionary,
                                      const char* const* key, metadataTagHandler handler = nullptr) {
    return {tag, type, count, dictionary, key, handler, kMetadataToHost, nullptr};
}

// The scene and colour modes are only parked here as numbers; addPictureStyle reads them back
// under the same keys and adds the texts.
const metadataTagDescriptor_s kMakerTable[] = {
    row(0x104, kSRational, 1, kExifAux, &kSXImagePropertyExifAuxFlashCompensation),
    row(0xB027, kLong, 1, kExifAux, &kSXImagePropertyExifAuxLensID, thunkLensID),
    row(0xB02A, kByte, 8, kExifAux, &kSXImagePropertyExifAuxLensModel, thunkLensSpec),
    row(0xB026, kLong, 1, kExifAux, &kMetadataImageStabilizationKey),
    row(0xB023, kLong, 1, kStyleSetting, &kSceneModeKey),
    row(0xB029, kLong, 1, kStyleSetting, &kColorModeKey),
    kMetadataEndRow,
};

std::string numberText(int64_t v) {
    // The longest 64-bit number takes 20 characters with its sign, plus the terminator.
    char text[24];
    std::snprintf(text, sizeof text, "%ld", long(v));
    return text;
}

}  // namespace

// Byte 0 holds the class in its low two bits and feature flags above, bytes 1-2 and 3-4 the short
// and long focal length, 5 and 6 the apertures, 7 more flags. Bytes 01 00 18 00 70 35 56 02 give
// "Sony DT 18-70mm F3.5-5.6 SAM".
std::string sonyLensSpecName(const uint8_t b[8]) {
    // The numbers are stored one decimal digit per half byte: 01 00 is 100 mm, and aperture byte
    // 28 (hex) is 2.8.
    auto digits = [](uint8_t hi, uint8_t lo) { return (hi >> 4) * 1000 + (hi & 15) * 100 + (lo >> 4) * 10 + (lo & 15); };
    auto aperture = [](uint8_t v) { return ((v & 15) + (v >> 4) * 10) / 10.0; };
    static const char* const kClass[4] = {"", "DT ", "FE ", "E "};
    std::string name = "Sony ";
    name += kClass[b[0] & 3];
    if (b[0] & 0x40) name += "PZ ";
    char text[64];
    // A long focal length of zero marks a single focal length, written without a range.
    if (b[3] || b[4])
        std::snprintf(text, sizeof text, "%d-%dmm ", digits(b[1], b[2]), digits(b[3], b[4]));
    else
        std::snprintf(text, sizeof text, "%dmm ", digits(b[1], b[2]));
    name += text;
    // Likewise a zero second aperture means one value holds for the whole lens.
    if (b[6])
        std::snprintf(text, sizeof text, "F%.1f-%.1f", aperture(b[5]), aperture(b[6]));
    else
        std::snprintf(text, sizeof text, "F%.1f", aperture(b[5]));
    name += text;
    if (b[7] & 0x04) name += " ZA";
    // These two bits form one number, so at most one motor suffix is added; 0 and 3 add none.
    if ((b[7] & 3) == 2) name += " SAM";
    if ((b[7] & 3) == 1) name += " SSM";
    if (b[0] & 0x80) name += " OSS";
    if (b[0] & 0x20) name += " LE";
    if (b[0] & 0x08) name += " II";
    return name;
}

std::string sonySceneModeText(int64_t v) {
    switch (v) {
        case 0: return "Standard";
        case 1: return "Portrait";
        case 2: return "Text";
        case 3: return "Night Scene";
        case 4: return "Sunset";
        case 5: return "Sports";
        case 6: return "Landscape";
        case 7: return "Night Portrait";
        case 8: return "Macro";
        case 9: return "Super Macro";
        case 16: return "Auto";
        case 17: return "Night View/Portrait";
        // Values in the gap from 10 to 15 also end here, so 12 gives "12".
        default: return numberText(v);
    }
}

std::string sonyColorModeText(int64_t v) {
    switch (v) {
        case 0: return "Standard";
        case 1: return "Vivid";
        case 2: return "Portrait";
        case 3: return "Landscape";
        case 4: return "Sunset";
        case 5: return "Night Portrait";
        case 6: return "Black and White";
        case 7: return "Adobe RGB";
        case 12:
        case 100: return "Neutral";
        case 101: return "Clear";
        case 102: return "Deep";
        case 103: return "Ligth";
        case 104: return "Night view";
        case 105: return "Autumn Leaves";
        default: return numberText(v);
    }
}

CMetadataParser* CMetadataParserSony::create(const CStreamRef& stream, bk::MutableDictionary* properties,
                                             bk::Data* xmp) {
    return createAutoreleasedParser<CMetadataParserSony>(stream, properties, xmp);
}

const char* CMetadataParserSony::makerDictionaryKey() { return kMakerSonyDictionary; }

bool CMetadataParserSony::readsSubIFDs() {
    // The model must already be in the TIFF dictionary when this is asked; without a model the
    // SubIFDs are read.
    bk::String* model = stringInSubDictionary(properties(), kSXImagePropertyTIFFDictionary, kSXImagePropertyTIFFModel);
    return !(model && model->utf8() == "DSLR-A100");
}

bool CMetadataParserSony::parseMakerNoteIFD(const std::string& path, uint32_t makerNoteOffset, uint32_t,
                                            int64_t baseOffset, bool bigEndian, bool) {
    uint8_t head[20];
    // A note with fewer than 20 readable bytes is refused before any property is touched.
    if (readAt(head, baseOffset, makerNoteOffset, 20) != 20) return false;
    const bool framed = std::memcmp(head, "SONY DSC \0", 10) == 0;
    // The signature sits in a 12-byte header, so a framed note at 800 has its IFD at 812; without
    // it the IFD starts at 800. The base stays unchanged either way, so value offsets do not count
    // from the note's start.
    readIFD(path, kMakerTable, framed ? makerNoteOffset + 12 : makerNoteOffset, baseOffset, bigEndian);
    addLensInfo();
    return true;
}

void CMetadataParserSony::handleLensID(const metadataIFDEntry_s& e, bool bigEndian) {
    if (e.type != kLong || e.count != 1) return;
    // Widening to 64 bits keeps large unsigned identifiers positive: 0xFFFFFFFF is stored as
    // 4294967295, not -1.
    mutableSubDictionary(properties(), kSXImagePropertyExifAuxDictionary, false)
        ->setValue(kSXImagePropertyExifAuxLensID, bk::Number::create(int64_t(metadataLoad32(e.value, bigEndian))));
}

void CMetadataParserSony::handleLensSpec(const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian) {
    uint8_t spec[8];
    // Eight bytes do not fit in the entry's four-byte value field, so they are fetched through its
    // offset. The name made from them is provisional: finishProperties replaces or removes it when
    // a lens identifier exists.
    if (e.count < 8 || !readEntryBytes(e, 8, baseOffset, bigEndian, spec)) return;
    mutableSubDictionary(properties(), kSXImagePropertyExifAuxDictionary, false)
        ->setValue(kSXImagePropertyExifAuxLensModel, bk::String::create(sonyLensSpecName(spec)));
}

void CMetadataParserSony::addImageStabilization() {
    auto* aux = bk::as<bk::MutableDictionary>(properties()->get(kSXImagePropertyExifAuxDictionary));
    const bk::Number* n = aux ? bk::as<bk::Number>(aux->get(kMetadataImageStabilizationKey)) : nullptr;
    if (!n) return;
    // Every nonzero value becomes 3 and zero stays 0, so running this twice changes nothing
    // further. An absent value is not invented.
    aux->setValue(kMetadataImageStabilizationKey, bk::Number::create(int32_t(n->int64Value() != 0 ? 3 : 0)));
}

void CMetadataParserSony::finishProperties() {
    bk::MutableDictionary* props = properties();
    bk::String* exifLensModel = stringInSubDictionary(props, kSXImagePropertyExifDictionary, "LensModel");
    auto* aux = bk::as<bk::MutableDictionary>(props->get(kSXImagePropertyExifAuxDictionary));
    const bk::Number* id = aux ? bk::as<bk::Number>(aux->get(kSXImagePropertyExifAuxLensID)) : nullptr;
    // Without an identifier the name composed by handleLensSpec stays as the final one.
    if (id) {
        bk::Ref<bk::String> name = sonyLensName(this, id->int64Value());
        // When the database name contains the Exif LensModel text, the ExifAux copy is dropped.
        // Otherwise the database name wins, and an identifier without a name also removes the
        // composed one.
        if (exifLensModel && name && name->utf8().find(exifLensModel->utf8()) != std::string::npos)
            aux->removeValue(kSXImagePropertyExifAuxLensModel);
        else if (name)
            aux->setValue(kSXImagePropertyExifAuxLensModel, name);
        else
            aux->removeValue(kSXImagePropertyExifAuxLensModel);
    }
    // The base class runs last so that it works on the settled lens name.
    CMetadataParserExif::finishProperties();
}

void CMetadataParserSony::addPictureStyle() {
    bk::MutableDictionary* props = properties();
    bool monochrome = false;
    if (const bk::Number* s = numberInSubDictionary(props, kMetadataPictStyleSettingDictionary, kSceneMode)) {
        const int64_t v = s->int64Value();
        setPictureStyleEntry(kMetadataPictureStyleDictionary, kSceneMode, sonySceneModeText(v).c_str(), float(v),
                             float(v));
    }
    if (const bk::Number* c = numberInSubDictionary(props, kMetadataPictStyleSettingDictionary, kColorMode)) {
        const int64_t v = c->int64Value();
        setPictureStyleEntry(kMetadataPictureStyleDictionary, kColorMode, sonyColorModeText(v).c_str(), float(v),
                             float(v));
        // 6 is the mode that sonyColorModeText calls "Black and White"; it also sets the
        // monochrome entry below.
        monochrome = v == 6;
    }
    if (monochrome) setPictureStyleInt(kMetadataMonochromeKey, 1);
    CMetadataParserExif::addPictureStyle();
}
