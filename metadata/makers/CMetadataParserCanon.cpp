/*
 * Reads a Canon maker note from an image file and turns its tags into entries of the host's
 * property dictionaries. parseMakerNoteIFD settles where the note's offsets count from and in
 * which byte order, then reads the note through tables whose rows hand the more complex tags to
 * handler methods by way of small thunks. The model ID has to be stored before the main pass,
 * because the camera info layout, the processing info and the AF geometry are chosen by it.
 * Handlers leave picture-style values in two working dictionaries, which addPictureStyle later
 * merges into the final entries and removes. The AF handlers share one numbering, in which a
 * point's index is also its bit in the 128-bit focused and selected masks.
 */
#include "metadata/makers/CMetadataParserCanon.h"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "metadata/MetadataBytes.h"
#include "metadata/MetadataDictionaries.h"
#include "metadata/MetadataDispatch.h"
#include "metadata/MetadataKeys.h"
#include "metadata/TSmallBuffer.h"
#include "platform/sorvex/MakerPropertyKeys.h"
#include "platform/sorvex/PropertyKeys.h"

namespace {

constexpr uint16_t kShort = kMetadataTypeShort, kLong = kMetadataTypeLong, kASCII = kMetadataTypeASCII,
                   kUndefined = kMetadataTypeUndefined;
constexpr uint16_t kShortOrSShort = metadataTypeMask(kMetadataTypeShort, kMetadataTypeSShort);
constexpr uint32_t kHost = kMetadataToHost;

const char* const kUniqueModelIDKey = "UniqueModelID";
const char* const kContinuousDriveKey = "ContinuousDrive";
const char* const kMaxApertureKey = "MaxAperture";
const char* const kMinApertureKey = "MinAperture";
const char* const kShotInfoKey = "_CanonMakerShotInfo";
const char* const kFileInfoKey = "_CanonFileInfo";
const char* const kImageSerialNumberKey = "ImageSerialNumber";
const char* const kPictureStyleKey = "PictureStyle";
const char* const kPhotoEffectKey = "PhotoEffect";
const char* const kColorToneKey = "ColorTone";
const char* const kSharpnessFreqKey = "SharpnessFreq";
const char* const kFilterEffectKey = "FilterEffect";
const char* const kToningEffectKey = "ToningEffect";
const char* const kAspectRatioInfoKey = "AspectRatioInfo";
const char* const kTemperatureKey = "CameraTemperatur";
const char* const kFocusUpperKey = "FocusDistanceUpper";
const char* const kFocusLowerKey = "FocusDistanceLower";

const char* const* const kMaker = &kSXImagePropertyMakerCanonDictionary;
const char* const* const kExifAux = &kSXImagePropertyExifAuxDictionary;
const char* const* const kStyleSetting = &kMetadataPictStyleSettingDictionary;
const char* const* const kNone = nullptr;
// Table rows hold the address of a key pointer, not the key itself, so a key defined here needs a
// named pointer object that lives as long as the tables do.
const char* const kUniqueModelIDPtr = kUniqueModelIDKey;
const char* const kShotInfoPtr = kShotInfoKey;
const char* const kFileInfoPtr = kFileInfoKey;
const char* const kImageSerialNumberPtr = kImageSerialNumberKey;
const char* const kPictureStylePtr = kPictureStyleKey;

// Gives null when the parser is not a Canon one, and the thunks then do nothing.
CMetadataParserCanon* canonParser(CMetadataParser* parser) { return dynamic_cast<CMetadataParserCanon*>(parser); }

// Wraps a member handler in the plain function signature that table rows take. The call text is
// pasted in as written, so it can name the parameters d, e, base and bigEndian; the path and the
// last flag are dropped.
#define CANON_THUNK(name, call)                                                                     \
    void name(CMetadataParser* parser, const std::string&, const metadataTagDescriptor_s& d,        \
              const metadataIFDEntry_s& e, int64_t base, bool bigEndian, bool) {                    \
        (void)d;                                                                                     \
        if (CMetadataParserCanon* p = canonParser(parser)) p->call;                                 \
    }
CANON_THUNK(thunkCameraSettings, handleCameraSettings(d, e, base, bigEndian))
CANON_THUNK(thunkShotInfo, handleShotInfo(d, e, base, bigEndian))
CANON_THUNK(thunkSerialNumber, handleSerialNumber(d, e, base, bigEndian))
CANON_THUNK(thunkCameraInfo, handleCameraInfo(d, e, base, bigEndian))
CANON_THUNK(thunkFileInfo, handleFileInfo(d, e, base, bigEndian))
CANON_THUNK(thunkCustomFunctions, handleCustomFunctions(d, e, base, bigEndian))
CANON_THUNK(thunkProcessingInfo, handleProcessingInfo(d, e, base, bigEndian))
CANON_THUNK(thunkAFInfo, handleAFInfo(e, base, bigEndian))
CANON_THUNK(thunkAFInfo2, handleAFInfo2(e, base, bigEndian))
CANON_THUNK(thunkAFPointInfo45, handleAFPointInfo45(e, base, bigEndian))
#undef CANON_THUNK

constexpr metadataTagDescriptor_s row(uint16_t tag, uint16_t type, uint16_t count, const char* const* dictionary,
                                      const char* const* key, metadataTagHandler handler = nullptr) {
    return {tag, type, count, dictionary, key, handler, kHost, nullptr};
}

// Kept apart from the main table so that parseMakerNoteIFD can run it alone first and have the
// model ID stored before a handler asks for it. The main table includes it again.
const metadataTagDescriptor_s kFirmwareAndModelTable[] = {
    row(0x0007, kASCII, 0, kExifAux, &kSXImagePropertyExifAuxFirmware),
    row(0x0010, kLong, 1, kMaker, &kUniqueModelIDPtr),
    kMetadataEndRow,
};

// The handlers for 0x0001, 0x000C, 0x0099 and 0x00A0 dereference the row's dictionary key, and the
// one for 0x000C its property key too, so those columns must stay non-null. The AF rows can leave
// both empty because their thunks do not pass the descriptor on. Tag 0x000D has two rows because
// it is accepted both as undefined bytes and as longs.
const metadataTagDescriptor_s kCanonTable[] = {
    row(0x0001, kShort, 0, kMaker, kNone, thunkCameraSettings),
    row(0x0004, kShort, 0, kMaker, &kShotInfoPtr, thunkShotInfo),
    metadataIncludeRow(kFirmwareAndModelTable),
    row(0x0008, kLong, 1, kMaker, &kImageSerialNumberPtr),
    row(0x0009, kASCII, 0, kExifAux, &kSXImagePropertyExifAuxOwnerName),
    row(0x000C, kLong, 1, kExifAux, &kSXImagePropertyExifAuxSerialNumber, thunkSerialNumber),
    row(0x000D, kUndefined, 0, kMaker, kNone, thunkCameraInfo),
    row(0x000D, kLong, 0, kMaker, kNone, thunkCameraInfo),
    row(0x0093, kShort, 0, kMaker, &kFileInfoPtr, thunkFileInfo),
    row(0x0095, kASCII, 0, kMaker, &kSXImagePropertyExifAuxLensModel),
    row(0x0099, kLong, 0, kMaker, kNone, thunkCustomFunctions),
    row(0x0012, kShort, 0, kNone, kNone, thunkAFInfo),
    row(0x0026, kShort, 0, kNone, kNone, thunkAFInfo2),
    row(0x003C, kShort, 0, kNone, kNone, thunkAFInfo2),
    row(0x0094, kUndefined, 0, kNone, kNone, thunkAFPointInfo45),
    row(0x00A0, kShort, 0, kStyleSetting, &kPictureStylePtr, thunkProcessingInfo),
    row(0x00B4, kShort, 1, kStyleSetting, &kSXImagePropertyExifColorSpace),
    kMetadataEndRow,
};

bk::Ref<bk::Number> integer(int64_t v) { return bk::Number::create(v); }

// A missing dictionary, key or number is skipped silently, so callers can pass the result of a
// lookup straight in.
void setNumber(bk::MutableDictionary* d, const char* key, const bk::Ref<bk::Number>& n) {
    if (d && key && n) d->setValue(key, n.get());
}

// Values of an entry's type read at its offset: 16-bit values swapped for big-endian files.
bool readWords(CMetadataParserExif& p, const metadataIFDEntry_s& e, int64_t base, bool big, uint32_t n,
                TSmallBuffer<uint16_t>& out) {
    // The buffer must already hold n elements. Callers cap n at 200, so n * 2 cannot overflow. A
    // short read rejects the whole value rather than leaving a partly filled list.
    if (!out.valid() || out.size() < n) return false;
    if (p.readAt(out.data(), base, e.valueOffset(big), n * 2) != n * 2) return false;
    // Converts in place: the two bytes of an element are loaded in the file's order and written
    // back as a host value.
    for (uint32_t i = 0; i < n; ++i) out.data()[i] = metadataLoad16(reinterpret_cast<uint8_t*>(out.data() + i), big);
    return true;
}

// The 45-point map, its point geometry and the models that use it.
struct afPoint_s {
    int16_t x, y;
};
// Rows A to E with 7, 10, 11, 10 and 7 points, in the same order as kCanonAFPointMap, so one index
// serves the map, this table and the mask bits. Positions are offsets from the centre point: C06
// is index 22, at (0, 0). Reordering one table without the other would move the points.
const afPoint_s kAFPointGeometry[45] = {
    {-585, 494}, {-386, 494}, {-188, 494}, {0, 494},    {188, 494},  {386, 494},  {584, 494},
    {-846, 247}, {-658, 247}, {-470, 247}, {-282, 247}, {-94, 247},  {94, 247},   {282, 247},
    {470, 247},  {658, 247},  {846, 247},  {-940, 0},   {-752, 0},   {-564, 0},   {-376, 0},
    {-188, 0},   {0, 0},      {188, 0},    {376, 0},    {564, 0},    {752, 0},    {940, 0},
    {-846, -247}, {-658, -247}, {-470, -247}, {-282, -247}, {-94, -247}, {94, -247}, {282, -247},
    {470, -247}, {658, -247}, {846, -247}, {-584, -494}, {-386, -494}, {-188, -494}, {0, -494},
    {188, -494}, {386, -494}, {584, -494},
};

// Frame size that the 45-point geometry is laid out for. For other models it returns false and
// leaves frame untouched, which is how callers learn that the geometry does not apply.
bool afMapFrame(int32_t model, int32_t frame[2]) {
    switch (uint32_t(model)) {
        case 0x80000001: case 0x80000174: case 0x80000232:
            frame[0] = 3504;
            frame[1] = 2336;
            return true;
        case 0x80000167: case 0x80000188:
            frame[0] = 4992;
            frame[1] = 3328;
            return true;
        default:
            return false;
    }
}

using mask128 = unsigned __int128;
// The shift needs i below 128. The AF handlers stop at 99 points, which keeps it in range.
mask128 bit(uint32_t i) { return mask128(1) << i; }

}  // namespace

// Entries have a fixed width of 12 characters and are read by position: the name at 0 to 2, the
// byte number at 6 and a two-digit hex mask at 8 and 9. "D09 = 6 01" is bit 0x01 of byte 6. The
// reader subtracts '0' from the digits, so the masks must be written without the letters A to F,
// and the spacing must not change.
const char* const kCanonAFPointMap =
    "A01 = 1 04  A02 = 1 08  A03 = 1 10  A04 = 1 20  A05 = 1 40  A06 = 1 80  A07 = 2 01  "
    "B01 = 2 08  B02 = 2 10  B03 = 2 20  B04 = 2 40  B05 = 2 80  B06 = 3 01  B07 = 3 02  B08 = 3 04  B09 = 3 08  "
    "B10 = 3 10  "
    "C01 = 3 20  C02 = 3 40  C03 = 3 80  C04 = 4 01  C05 = 4 02  C06 = 4 04  C07 = 4 08  C08 = 4 10  C09 = 4 20  "
    "C10 = 4 40  C11 = 4 80  "
    "D01 = 5 01  D02 = 5 02  D03 = 5 04  D04 = 5 08  D05 = 5 10  D06 = 5 20  D07 = 5 40  D08 = 5 80  D09 = 6 01  "
    "D10 = 6 02  "
    "E01 = 6 10  E02 = 6 20  E03 = 6 40  E04 = 6 80  E05 = 7 01  E06 = 7 02  E07 = 7 04  ";

// Codes count 1/32 EV, except that the fractions 12 and 20 stand for exact thirds. 44 is 32 + 12
// and gives 1 1/3. The cast to 16 bits restores the sign of a value read as unsigned, so 0xFFEC is
// -20 and gives -2/3. Sign and size are handled apart so that negative codes round to the same
// thirds.
double decodeCanonEV(int32_t code) {
    code = int16_t(code);
    const double s = code < 0 ? -1 : 1;
    const int32_t m = code < 0 ? -code : code;
    const int32_t f = m % 32, w = m / 32;
    const double t = f == 12 ? 1.0 / 3 : f == 20 ? 2.0 / 3 : f / 32.0;
    return s * (w + t);
}

// Like decodeCanonEV, but fractions from 10 to 12 count as one third and from 20 to 22 as two
// thirds. 0xFFF5 is -11 and gives -1/3 here, where decodeCanonEV would give -11/32.
double decodeCanonEVBanded(int32_t code) {
    code = int16_t(code);
    const double s = code < 0 ? -1 : 1;
    const int32_t m = code < 0 ? -code : code;
    const int32_t f = m % 32, w = m / 32;
    const double t = (f >= 10 && f <= 12) ? 1.0 / 3 : (f >= 20 && f <= 22) ? 2.0 / 3 : f / 32.0;
    return s * (w + t);
}

// Null for a code without a name. Codes 129 and 130 share their names with 1 and 2.
const char* canonPictureStyleName(uint32_t code) {
    switch (code) {
        case 0: return "None";
        case 1: case 129: return "Standard";
        case 2: case 130: return "Portrait";
        case 3: return "High Saturation";
        case 4: return "Adobe RGB";
        case 5: return "Low Saturation";
        case 6: return "CM Set 1";
        case 7: return "CM Set 2";
        case 33: return "User Def. 1";
        case 34: return "User Def. 2";
        case 35: return "User Def. 3";
        case 65: return "External 1";
        case 66: return "External 2";
        case 67: return "External 3";
        case 131: return "Landscape";
        case 132: return "Neutral";
        case 133: return "Faithful";
        case 134: return "Monochrome";
        default: return nullptr;
    }
}

// The table is indexed by the mode, so its null entries (29 and 34 to 37) hold the places of modes
// without a name and cannot be dropped. Mode 261 lies far beyond the table and is answered before
// the range check.
const char* canonShootingModeName(int32_t mode) {
    static const char* const kNames[] = {
        "Full auto",    "Manual",         "Landscape",     "Fast shutter", "Slow shutter", "Night",
        "Gray Scale",   "Sepia",          "Portrait",      "Sports",       "Macro",        "Black & White",
        "Pan focus",    "Vivid",          "Neutral",       "Flash Off",    "Long Shutter", "Super Macro",
        "Foliage",      "Indoor",         "Fireworks",     "Beach",        "Underwater",   "Snow",
        "Kids & Pets",  "Night Snapshot", "Digital Macro", "My Colors",    "Still Image",  nullptr,
        "Color Accent", "Color Swap",     "Aquarium",      "ISO 3200",     nullptr,        nullptr,
        nullptr,        nullptr,          "Creative Auto",
    };
    if (mode == 261) return "Sunset";
    if (mode < 0 || size_t(mode) >= sizeof kNames / sizeof kNames[0]) return nullptr;
    return kNames[mode];
}

// The modes that canonShootingModeName calls "Gray Scale", "Sepia" and "Black & White".
bool isMonochromeShootingMode(int32_t mode) { return mode == 6 || mode == 7 || mode == 11; }

// Dispatch

bool CMetadataParserCanon::probeHeader(const uint8_t* bytes, size_t length) { return probeCanonHeader(bytes, length); }

bool CMetadataParserCanon::canParse(const CStreamRef& stream) {
    return callAtBoundary(
        [&] {
            uint8_t b[12];
            CScopedStreamPosition position(stream);
            // A stream that cannot supply the 12 header bytes is refused before the probe looks at
            // them.
            if (stream->read(b, 12u, b, 12u).value() != 12) return false;
            return probeHeader(b, 12);
        },
        false);
}

CMetadataParser* CMetadataParserCanon::create(const CStreamRef& stream, bk::MutableDictionary* properties,
                                              bk::Data* xmp) {
    return createAutoreleasedParser<CMetadataParserCanon>(stream, properties, xmp);
}

// Handlers ask for the dictionary through this method instead of naming it, so a derived parser
// that overrides it gets their values in its own maker dictionary. uniqueModelID looks in the same
// place.
const char* CMetadataParserCanon::makerDictionaryKey() { return kSXImagePropertyMakerCanonDictionary; }

// The ID comes from the dictionary, so it is -1 until tag 0x0010 has been stored. IDs such as
// 0x80000001 are negative as int32_t, which is why callers cast back to uint32_t before comparing.
// The -1 then becomes 0xFFFFFFFF, which is in none of the model lists here.
int32_t CMetadataParserCanon::uniqueModelID() {
    bk::Number* n = numberInSubDictionary(properties(), makerDictionaryKey(), kUniqueModelIDKey);
    return n ? int32_t(n->int64Value()) : -1;
}

// Camera settings, shot info and AF info 2 each report a focus mode, and they share this one key,
// filed in the Exif auxiliary dictionary under the Nikon key name.
void CMetadataParserCanon::setFocusMode(int32_t mode) {
    setNumber(mutableSubDictionary(properties(), kSXImagePropertyExifAuxDictionary, false),
              kSXImagePropertyMakerNikonFocusMode, integer(mode));
}

bool CMetadataParserCanon::parseMakerNoteIFD(const std::string& path, uint32_t makerNoteOffset, uint32_t length,
                                             int64_t base, bool bigEndian, bool fromPrivateData) {
    // The length of a note in DNG private data also counts the byte-order mark and the source offset
    // that precede the note.
    if (fromPrivateData) length = length >= 6 ? length - 6 : 0;
    // Without a footer these stay as the caller gave them. A private-data length under 6 has
    // become 0 by now and is handled like an unknown length.
    uint32_t ifdOffset = makerNoteOffset;
    int64_t ifdBase = base;
    bool ifdBigEndian = bigEndian;
    // With a known length, the last 8 bytes may be a footer: a TIFF byte-order mark and the offset
    // at which the note first stood. A note shorter than that is refused. If the mark is absent,
    // the note is read with the caller's offset, base and byte order.
    if (length != 0) {
        if (length < 8) return false;
        uint8_t footer[8];
        if (readAt(footer, base, makerNoteOffset + length - 8, 8) != 8) return false;
        const bool little = std::memcmp(footer, "II\x2a\x00", 4) == 0, big = std::memcmp(footer, "MM\x00\x2a", 4) == 0;
        if (little || big) {
            // The note was moved: its offsets still count from where it stood. base' = base + note - footer.
            makerNoteFooterOffset = metadataLoad32(footer + 4, big);
            // Offset and byte order are kept in members so that a later call without a length can
            // still use them.
            makerNoteFooterBigEndian = big;
            ifdOffset = uint32_t(makerNoteFooterOffset);
            // Shifts the base so that old offsets land inside the moved note. With base 0, the
            // note now at 5000 and a footer offset of 900, the new base is 4100: the directory is
            // found at 4100 + 900 = 5000, and a stored offset of 1000 leads to 5100, 100 bytes
            // into the note.
            ifdBase = base + int64_t(makerNoteOffset) - int64_t(makerNoteFooterOffset);
            ifdBigEndian = big;
        }
    } else if (makerNoteFooterOffset > 0) {
        // No length was given, but a footer offset is already known, so the same shift is applied
        // with the remembered values.
        ifdOffset = uint32_t(makerNoteFooterOffset);
        ifdBase = base + int64_t(makerNoteOffset) - int64_t(makerNoteFooterOffset);
        ifdBigEndian = makerNoteFooterBigEndian;
    } else {
        uint8_t head[20];
        if (readAt(head, base, makerNoteOffset, 20) != 20) return false;
        // With neither length nor footer, the byte order is judged from the directory's entry
        // count, on the premise that it is below 256. Thirty entries stored as 00 1E load as 7680
        // in little-endian order, which marks the note as big-endian; stored as 1E 00 they load as
        // 30.
        ifdBigEndian = metadataLoad16(head, false) > 255;
    }
    // First pass for the model ID. Camera info has a lower tag number (0x000D) than the model ID
    // (0x0010), so in a directory sorted by tag its handler would otherwise run before the model
    // is known.
    readIFD("IFD0", kFirmwareAndModelTable, makerNoteOffset, base, bigEndian);
    readIFD(path, kCanonTable, ifdOffset, ifdBase, ifdBigEndian);
    // Comes last, when the lens ID, focal range and lens text found by the handlers have been
    // stored.
    addLensInfo();
    return true;
}

// Camera settings, shot info, file info, serial number

void CMetadataParserCanon::handleCameraSettings(const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e,
                                                int64_t base, bool big) {
    // The elements are read as 16-bit words, so a value of another type is ignored.
    if (e.type != kMetadataTypeShort && e.type != kMetadataTypeSShort) return;
    // Bounds the read to 400 bytes however large the stored count is. The list may be shorter than
    // the indexes used below, so each group of elements is guarded by its own test of n.
    const uint32_t n = std::min<uint32_t>(e.count, 200);
    if (n < 3) return;
    TSmallBuffer<uint16_t> v(n);
    if (!readWords(*this, e, base, big, n, v)) return;
    // Signed view of an element. v.at gives the same bits unsigned, which the codes and sentinels
    // below are compared with.
    auto s = [&](uint32_t i) { return int32_t(int16_t(v.at(i))); };
    bk::MutableDictionary* props = properties();
    bk::MutableDictionary* style = mutableSubDictionary(props, kMetadataPictStyleSettingDictionary, false);
    // Lambdas, so that these dictionaries are asked for only once there is a value to put in them.
    auto exif = [&] { return mutableSubDictionary(props, kSXImagePropertyExifDictionary, false); };
    auto aux = [&] { return mutableSubDictionary(props, kSXImagePropertyExifAuxDictionary, false); };
    // Contrast, saturation, sharpness and colour tone count only from -15 to 15. A filler such as
    // 0x7FFF (32767) falls outside and is not stored.
    auto inRange = [](int32_t x) { return x >= -15 && x <= 15; };

    if (n > 5) setNumber(mutableSubDictionary(props, *d.dictionaryKey, false), kContinuousDriveKey, integer(v.at(5)));
    // Codes 3 and 6 become focus mode 0, the others from 0 to 6 become mode 1. The range test
    // protects the array index.
    if (n > 7 && s(7) >= 0 && s(7) <= 6) setFocusMode(std::array<int32_t, 7>{1, 1, 1, 0, 1, 1, 0}[size_t(s(7))]);
    if (n > 11) setNumber(style, kPictureStyleKey, integer(s(11)));
    if (n > 13 && inRange(s(13))) setNumber(style, kSXImagePropertyExifContrast, integer(s(13)));
    if (n > 14 && inRange(s(14))) setNumber(style, kSXImagePropertyExifSaturation, integer(s(14)));
    if (n > 15 && inRange(s(15))) setNumber(style, kSXImagePropertyExifSharpness, integer(s(15)));
    // From here on element 16 is read without a further test of n.
    if (n <= 16) return;
    // Accepts 0 to 6 and 100, the codes for which addPictureStyle has a name.
    if (n > 40 && (v.at(40) < 7 || v.at(40) == 100)) setNumber(style, kPhotoEffectKey, integer(v.at(40)));
    if (n > 42 && inRange(s(42))) setNumber(style, kColorToneKey, integer(s(42)));
    // An ISO stored directly carries 0x4000 on top: 0x4190 gives 0x190, which is 400. Smaller
    // values and 0x7FFF hold no such number, and an ISO that is already in the Exif dictionary is
    // kept.
    if (v.at(16) >= 0x4001 && v.at(16) != 0x7FFF &&
        !hasKeyInSubDictionary(props, kSXImagePropertyExifDictionary, kSXImagePropertyExifISOSpeedRatings))
        mutableArrayInDictionary(exif(), kSXImagePropertyExifISOSpeedRatings)->append(integer(v.at(16) - 0x4000).get());
    // Runs after element 7 on purpose, so that a code recognised here replaces the mode derived
    // from that one. Other codes leave it as it was.
    if (n > 19) {
        const int32_t m = s(19);
        if (m == 0x2005 || (m >= 0x3001 && m <= 0x3004) || m == 0x4001)
            setFocusMode(1);
        else if (m == 0x3000)
            setFocusMode(0);
        else if (m == 0x4006)
            setFocusMode(2);
    }
    // Translates to the Exif numbering of exposure programs, where 1 is manual, 2 is program, 3 is
    // aperture priority and 4 is shutter priority. Canon's 1, 2, 3, 4 and 5 become 2, 4, 3, 1 and
    // 5. Zero and codes above 5 store nothing.
    if (n > 20 && v.at(20) >= 1 && v.at(20) <= 5)
        setNumber(exif(), kSXImagePropertyExifExposureProgram,
                  integer(std::array<int32_t, 5>{2, 4, 3, 1, 5}[size_t(v.at(20) - 1)]));
    if (n > 22 && v.at(22) != 0 && v.at(22) != 0xFFFF) setNumber(aux(), kSXImagePropertyExifAuxLensID, integer(v.at(22)));
    // Element 25 is the number of units per millimetre. With 3360, 768 and 32 in elements 23 to
    // 25, the range passed on is 24 to 105. Requiring it to be non-zero also rules out a division
    // by zero.
    if (n > 25 && v.at(23) && v.at(24) && v.at(25))
        setLensInfo(double(v.at(24)) / v.at(25), double(v.at(23)) / v.at(25), 0, 0);
    if (n >= 28) {
        bk::MutableDictionary* maker = mutableSubDictionary(props, makerDictionaryKey(), false);
        if (v.at(26) != 0xFFFF) {
            // The code is an aperture in EV, and the f-number is 2 to the power of half of it: 128
            // decodes to 4 EV and gives f/4. The sentinel 0xFFFF has to be tested first, since it
            // would decode to -1/32 EV.
            const double f = std::pow(2.0, decodeCanonEV(v.at(26)) / 2);
            setNumber(maker, kMaxApertureKey, bk::Number::create(f));
            if (!hasKeyInSubDictionary(props, kSXImagePropertyExifDictionary, kSXImagePropertyExifMaxApertureValue))
                setNumber(exif(), kSXImagePropertyExifMaxApertureValue, bk::Number::create(f));
        }
        if (v.at(27) != 0xFFFF)
            setNumber(maker, kMinApertureKey, bk::Number::create(std::pow(2.0, decodeCanonEV(v.at(27)) / 2)));
    }
    if (n > 34) {
        // Maps 0, 1, 2 and 3 to 0, 3, 259 and 2. Values outside that range, negative ones
        // included, are stored as 3.
        const int32_t x = s(34);
        setNumber(aux(), kMetadataImageStabilizationKey,
                  integer(x >= 0 && x <= 3 ? std::array<int32_t, 4>{0, 3, 259, 2}[size_t(x)] : 3));
    }
}

void CMetadataParserCanon::handleShotInfo(const metadataTagDescriptor_s&, const metadataIFDEntry_s& e, int64_t base,
                                          bool big) {
    // Same reading rules as for the camera settings: 16-bit types, at least 3 and at most 200
    // elements, and nothing is stored after a short read.
    if (e.type != kMetadataTypeShort && e.type != kMetadataTypeSShort) return;
    const uint32_t n = std::min<uint32_t>(e.count, 200);
    if (n < 3) return;
    TSmallBuffer<uint16_t> v(n);
    if (!readWords(*this, e, base, big, n, v)) return;
    bk::MutableDictionary* props = properties();
    // A fallback for files that have no ISO yet. Both elements are exponents in 1/32 steps, and
    // the result is 100 * 2^(v1/32) * 2^(v2/32) / 32. With v1 = 32 and v2 = 160 the factors are 2
    // and 32, which gives ISO 200.
    if (!hasKeyInSubDictionary(props, kSXImagePropertyExifDictionary, kSXImagePropertyExifISOSpeedRatings)) {
        const float automatic = std::pow(2.0f, float(v.at(1)) / 32.0f), b = std::pow(2.0f, float(v.at(2)) / 32.0f);
        const float iso = std::nearbyint(((b * 100.0f) * 0.03125f * (automatic * 100.0f)) / 100.0f);
        bk::Ref<bk::Number> value = integer(int64_t(iso));
        mutableSubDictionary(props, kSXImagePropertyExifDictionary, false)
            ->setValue(kSXImagePropertyExifISOSpeedRatings, bk::Array::create({value.get()}));
    }
    if (n >= 8)
        setNumber(mutableSubDictionary(props, makerDictionaryKey(), false), kSXImagePropertyCIFFWhiteBalanceIndex,
                  integer(v.at(7)));
    // Codes 0x3000 to 0x3007 are recognised: the first is focus mode 0, the other seven are mode
    // 1.
    if (n >= 15 && v.at(14) >= 0x3000 && v.at(14) - 0x3000 <= 7) setFocusMode(v.at(14) == 0x3000 ? 0 : 1);
    // Flash compensation uses the banded decoding, so that codes close to a third of a stop still
    // give the exact third.
    if (n >= 16)
        setNumber(mutableSubDictionary(props, kSXImagePropertyExifAuxDictionary, false),
                  kSXImagePropertyExifAuxFlashCompensation, bk::Number::create(decodeCanonEVBanded(v.at(15))));
}

void CMetadataParserCanon::handleFileInfo(const metadataTagDescriptor_s&, const metadataIFDEntry_s& e, int64_t base,
                                          bool big) {
    if (e.type != kMetadataTypeShort && e.type != kMetadataTypeSShort) return;
    const uint32_t n = std::min<uint32_t>(e.count, 50);
    if (n < 3) return;
    TSmallBuffer<uint16_t> v(n);
    if (!readWords(*this, e, base, big, n, v)) return;
    bk::MutableDictionary* props = properties();
    // Read as signed, so numbers from 0x8000 upward turn negative and are dropped by the test
    // below. The number replaces a stored one only if it is larger; handleCameraInfo keeps the
    // same rule, so the larger number wins whichever tag is read first.
    const int32_t number = int16_t(v.at(2));
    if (number >= 2 && number > intInSubDictionary(props, kSXImagePropertyExifAuxDictionary, kSXImagePropertyExifAuxImageNumber))
        setNumber(mutableSubDictionary(props, kSXImagePropertyExifAuxDictionary, false),
                  kSXImagePropertyExifAuxImageNumber, integer(number));
    bk::MutableDictionary* style = mutableSubDictionary(props, kMetadataPictStyleSettingDictionary, false);
    // The limits on both values match the five-entry name tables that addPictureStyle indexes with
    // them.
    if (n >= 15 && v.at(14) < 5) setNumber(style, kFilterEffectKey, integer(v.at(14)));
    if (n >= 16 && v.at(15) <= 4) setNumber(style, kToningEffectKey, integer(v.at(15)));
}

void CMetadataParserCanon::handleSerialNumber(const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e,
                                              int64_t base, bool big) {
    // The general reader runs first. A single long is then stored again straight from the entry,
    // where a 4-byte value sits in the offset field itself. Widening from unsigned keeps serial
    // numbers of 0x80000000 and above positive.
    readValue("IFD0/Exif/Makernote", d, e, base, big);
    if (e.type != kMetadataTypeLong || e.count != 1) return;
    setNumber(mutableSubDictionary(properties(), *d.dictionaryKey, false), *d.propertyKey,
              integer(int64_t(e.valueOffset(big))));
}

// Camera info: fields at byte offsets of the block, by model.

namespace {

// Byte offsets into the camera info block for one model or two that share a layout. An offset of
// -1 means that the model has no such field, and a second model of 0 means there is none.
struct cameraInfoLayout_s {
    uint32_t models[2];
    int32_t lensID, lensText, normStyle, sharpness, sharpFreq, saturation, colorTone, contrast, temperature,
        focusUpper, focusLower, imageNumber16, imageNumber32;
};

// The columns follow the order of the struct's fields, so a new field has to be added at the same
// place in every row.
const cameraInfoLayout_s kCameraInfoLayouts[] = {
    {{0x80000001, 0}, 13, -1, 75, 66, 65, -1, -1, -1, -1, -1, -1, -1, -1},
    {{0x80000167, 0}, 13, -1, 81, 72, 71, -1, -1, -1, -1, -1, -1, -1, -1},
    {{0x80000169, 0x80000215}, 273, -1, 134, -1, -1, -1, -1, -1, 24, 67, 69, -1, 374},
    {{0x80000174, 0x80000188}, 12, -1, 108, 114, -1, 110, 111, 115, -1, -1, -1, -1, -1},
    {{0x80000176, 0}, 222, 2355, -1, -1, -1, -1, -1, -1, 24, 67, 69, -1, -1},
    {{0x80000190, 0}, 214, 2347, -1, -1, -1, -1, -1, -1, 24, 67, 69, -1, -1},
    {{0x80000213, 0}, 151, -1, 108, -1, -1, -1, -1, -1, 23, -1, -1, 208, -1},
    {{0x80000218, 0}, 230, -1, 167, -1, -1, -1, -1, -1, 25, 80, 82, -1, -1},
    {{0x80000232, 0}, 12, -1, 115, 116, -1, 118, 119, 117, -1, -1, -1, -1, -1},
    {{0x80000250, 0}, 274, -1, -1, -1, -1, -1, -1, -1, 25, 84, 86, -1, -1},
    {{0x80000252, 0}, 246, -1, 171, -1, -1, -1, -1, -1, 25, 80, 82, -1, -1},
    {{0x80000254, 0}, 226, 2359, -1, -1, -1, -1, -1, -1, 24, 67, 69, -1, -1},
    {{0x80000261, 0}, 234, -1, 167, -1, -1, -1, -1, -1, 25, 80, 82, -1, -1},
    {{0x80000270, 0}, 255, -1, 176, -1, -1, -1, -1, -1, 25, 84, 86, -1, -1},
    {{0x80000281, 0}, 335, -1, -1, -1, -1, -1, -1, -1, 25, 84, 86, -1, -1},
    {{0x80000287, 0}, 232, -1, -1, -1, -1, -1, -1, -1, 25, 85, 87, -1, -1},
};

}  // namespace

void CMetadataParserCanon::handleCameraInfo(const metadataTagDescriptor_s&, const metadataIFDEntry_s& e, int64_t base,
                                            bool big) {
    const uint32_t model = uint32_t(uniqueModelID());
    const cameraInfoLayout_s* layout = nullptr;
    // The second ID is compared only when it is non-zero. An unknown model matches no row, and the
    // block is then ignored, because its offsets mean nothing without a layout.
    for (const cameraInfoLayout_s& l : kCameraInfoLayouts)
        if (l.models[0] == model || (l.models[1] && l.models[1] == model)) layout = &l;
    if (!layout) return;
    // The block may be typed as bytes or as longs, so its size in bytes comes from type and count
    // together.
    const uint64_t size = uint64_t(metadataTypeSize(e.type)) * e.count;
    const uint32_t at = e.valueOffset(big);
    bk::MutableDictionary* props = properties();
    bk::MutableDictionary* style = mutableSubDictionary(props, kMetadataPictStyleSettingDictionary, false);
    // The one gate for the fields of fixed width: it refuses an absent field (-1), a field that
    // would reach past the block and a short read. The sum is done in 64 bits so that it cannot
    // wrap.
    auto field = [&](int32_t offset, uint32_t width, uint8_t* out) {
        return offset >= 0 && uint64_t(offset) + width <= size &&
               readAt(out, base, uint32_t(uint64_t(at) + uint64_t(offset)), width) == width;
    };
    uint8_t b[4];
    auto u8 = [&](int32_t offset, int32_t& out) {
        if (!field(offset, 1, b)) return false;
        out = b[0];
        return true;
    };
    auto s8 = [&](int32_t offset, int32_t& out) {
        if (!field(offset, 1, b)) return false;
        out = int8_t(b[0]);
        return true;
    };
    // Set only when u8 or s8 returns true, so the conditions below must call the reader before
    // they look at x.
    int32_t x;
    if (field(layout->lensID, 2, b)) {
        // The lens ID is stored in the opposite byte order to the rest of the file. In a
        // little-endian file the bytes 00 E0 are lens 224. The values 0 and 0xFFFF mean no lens.
        const uint16_t id = metadataLoad16(b, !big);
        if (id != 0 && id != 0xFFFF)
            setNumber(mutableSubDictionary(props, kSXImagePropertyExifAuxDictionary, false), kSXImagePropertyExifAuxLensID,
                      integer(id));
    }
    if (layout->lensText >= 0 && uint64_t(layout->lensText) < size) {
        // The text ends at the block's end.
        char text[65] = {};
        // At most 64 bytes are read into a buffer of 65, which leaves room for the terminator when
        // the text fills it.
        const uint32_t want = uint32_t(std::min<uint64_t>(64, size - uint64_t(layout->lensText)));
        const uint32_t got = readAt(text, base, at + uint32_t(layout->lensText), want);
        text[got] = 0;
        if (got && !isBlankCString(text))
            if (bk::Ref<bk::String> s = bk::String::create(text))
                mutableSubDictionary(props, kSXImagePropertyExifAuxDictionary, false)
                    ->setValue(kSXImagePropertyExifAuxLensModel, s.get());
    }
    // Goes into the normalized dictionary, not the settings one, because these are picture-style
    // codes while the settings entry under the same key holds a shooting mode.
    if (u8(layout->normStyle, x))
        setNumber(mutableSubDictionary(props, kMetadataPictStyleNormalizedDictionary, false), kPictureStyleKey, integer(x));
    if (s8(layout->sharpness, x) && x >= -15 && x <= 15) setNumber(style, kSXImagePropertyExifSharpness, integer(x));
    if (s8(layout->sharpFreq, x)) setNumber(style, kSharpnessFreqKey, integer(x));
    if (s8(layout->saturation, x) && x >= -15 && x <= 15) setNumber(style, kSXImagePropertyExifSaturation, integer(x));
    if (s8(layout->colorTone, x)) setNumber(style, kColorToneKey, integer(x));
    if (s8(layout->contrast, x)) setNumber(style, kSXImagePropertyExifContrast, integer(x));
    bk::MutableDictionary* maker = nullptr;
    // Fetches the maker dictionary on first use and keeps it, so a model without these fields does
    // not ask for it.
    auto makerDict = [&] { return maker ? maker : (maker = mutableSubDictionary(props, makerDictionaryKey(), false)); };
    // The byte is biased by 128: 148 is 20 degrees and 118 is -10.
    if (u8(layout->temperature, x)) setNumber(makerDict(), kTemperatureKey, integer(x - 128));
    // Focus distances are also stored in the opposite byte order, in hundredths. The bytes 01 2C
    // in a little-endian file are 300 and give 3.0.
    if (field(layout->focusUpper, 2, b))
        setNumber(makerDict(), kFocusUpperKey, bk::Number::create(float(metadataLoad16(b, !big)) / 100.0f));
    if (field(layout->focusLower, 2, b))
        setNumber(makerDict(), kFocusLowerKey, bk::Number::create(float(metadataLoad16(b, !big)) / 100.0f));
    // Unlike the lens ID and the distances, image numbers follow the file's own byte order. The
    // default of 0 fails the test below, so a model without the field stores nothing.
    int64_t number = 0;
    if (field(layout->imageNumber16, 2, b)) number = metadataLoad16(b, big);
    if (field(layout->imageNumber32, 4, b)) number = metadataLoad32(b, big);
    if (number >= 2 && number > intInSubDictionary(props, kSXImagePropertyExifAuxDictionary, kSXImagePropertyExifAuxImageNumber))
        setNumber(mutableSubDictionary(props, kSXImagePropertyExifAuxDictionary, false), kSXImagePropertyExifAuxImageNumber,
                  integer(number));
}

// Custom functions and processing info

void CMetadataParserCanon::handleCustomFunctions(const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e,
                                                 int64_t base, bool big) {
    const uint32_t at = e.valueOffset(big);
    uint8_t head[2];
    // The first word is the length of the whole block, itself included, and it governs the read in
    // place of the entry's count. The limits leave room for the 8-byte header and keep the buffer
    // under 4 KiB.
    if (readAt(head, base, at, 2) != 2) return;
    const uint32_t L = metadataLoad16(head, big);
    if (L < 9 || L > 4095) return;
    TSmallBuffer<uint8_t> block(L);
    if (!block.valid() || readAt(block.data(), base, at, L) != L) return;
    auto u32 = [&](uint64_t p) { return metadataLoad32(block.data() + p, big); };
    uint64_t g = 8;
    // Walks the groups after the header. A group's size counts from its own size field, so a group
    // at 8 with size 20 ends at 8 + 4 + 20 = 32, and its records start at 20. The size is at least
    // 8, which moves g forward by at least 12 and so guarantees that the loop ends.
    while (g < L) {
        if (g + 12 > L) return;
        const uint64_t S = u32(g + 4);
        if (S < 8 || S > L) return;
        const uint64_t end = g + 4 + S;
        if (end > L) return;
        uint64_t p = g + 12;
        // A record is a tag, a count and that many 4-byte values. In the group from 8 to 32, a
        // record at 20 with one value takes 12 bytes and ends exactly at 32. A count that would
        // pass the group's end stops the walk, and what was stored before that stays.
        while (p + 8 < end) {
            const uint32_t tag = u32(p);
            const uint64_t k = u32(p + 4);
            if (k >= L || p + 8 + 4 * k > end) return;
            if (tag == 0x080E && k > 0)
                setNumber(mutableSubDictionary(properties(), *d.dictionaryKey, false), kAspectRatioInfoKey,
                          integer(u32(p + 8)));
            p += 8 + 4 * k;
        }
        g = end;
    }
}

void CMetadataParserCanon::handleProcessingInfo(const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e,
                                                int64_t base, bool big) {
    // Sizes here are in bytes of 16-bit elements: 6 bytes are needed to reach element 2, 8 for
    // element 3 and 22 for element 10.
    const uint64_t size = 2 * uint64_t(e.count);
    const uint32_t at = e.valueOffset(big);
    bk::MutableDictionary* style = mutableSubDictionary(properties(), *d.dictionaryKey, false);
    auto element = [&](uint32_t i, uint16_t& out) {
        uint8_t b[2];
        if (readAt(b, base, at + 2 * i, 2) != 2) return false;
        out = metadataLoad16(b, big);
        return true;
    };
    uint16_t v;
    const uint32_t model = uint32_t(uniqueModelID());
    // For these two models element 2 is not taken as sharpness. They therefore skip the 6-byte
    // test too, and the 8-byte test further down still protects element 3.
    if (model != 0x80000175 && model != 0x80000189) {
        if (size < 6) return;
        if (element(2, v) && int16_t(v) >= -15 && int16_t(v) <= 15)
            setNumber(style, kSXImagePropertyExifSharpness, integer(int16_t(v)));
    }
    if (size >= 22) {
        // The long form carries a picture-style code, which addPictureStyle prefers to the
        // shooting mode in most cases. Both the long and the short form go on to element 3.
        if (element(10, v))
            setNumber(mutableSubDictionary(properties(), kMetadataPictStyleNormalizedDictionary, false),
                      kPictureStyleKey, integer(v));
    } else if (size < 8) {
        return;
    }
    if (element(3, v)) setNumber(style, kSharpnessFreqKey, integer(int16_t(v)));
}

// AF

bool CMetadataParserCanon::afPointRect45(int32_t modelId, const char* name, metadataAFArea_s& rect, int32_t frame[2]) {
    // The frame is filled in before the name is examined, so it can be set even when the name is
    // refused.
    if (!afMapFrame(modelId, frame) || !name) return false;
    const int c0 = name[0], c1 = c0 ? name[1] : 0, c2 = c1 ? name[2] : 0;
    // Added to the point number, k gives the index in the geometry table: A01 is 1 - 1 = 0, C06 is
    // 6 + 16 = 22 and E07 is 7 + 37 = 44. A name that is cut short reads as zero characters, which
    // gives a negative index and is refused by the range test.
    const int k = c0 <= 'A' ? -1 : c0 == 'B' ? 6 : c0 == 'C' ? 16 : c0 == 'D' ? 27 : 37;
    const int index = 10 * (c1 - '0') + (c2 - '0') + k;
    if (index < 0 || index > 44) return false;
    rect = {kAFPointGeometry[index].x, kAFPointGeometry[index].y, 118, 164};
    return true;
}

// Tells whether the stored y coordinates have to be negated. Two lists of model IDs decide first.
// Other models, and files without an ID, are judged by the TIFF model name, so that name must be
// in the dictionary by then; without one the axis is not flipped.
bool CMetadataParserCanon::flipsAFYAxis() {
    switch (uint32_t(uniqueModelID())) {
        case 0x80000001: case 0x80000167: case 0x80000168: case 0x80000169: case 0x80000170: case 0x80000174:
        case 0x80000175: case 0x80000176: case 0x80000188: case 0x80000189: case 0x80000190: case 0x80000213:
        case 0x80000215: case 0x80000218: case 0x80000232: case 0x80000234: case 0x80000236: case 0x80000252:
        case 0x80000254: case 0x80000261: case 0x01140000: case 0x01668000:
            return false;
        case 0x01100000: case 0x01110000: case 0x01120000: case 0x01190000: case 0x01290000: case 0x01310000:
        case 0x01370000: case 0x01380000: case 0x01390000: case 0x01400000: case 0x01980000: case 0x02230000:
        case 0x02460000: case 0x02490000: case 0x02700000: case 0x02720000: case 0x03010000: case 0x04040000:
            return true;
        default: {
            bk::String* model = stringInSubDictionary(properties(), kSXImagePropertyTIFFDictionary, kSXImagePropertyTIFFModel);
            if (!model) return false;
            std::string upper = model->utf8();
            // The cast matters because toupper is undefined for negative char values.
            for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
            return upper.find("POWERSHOT") != std::string::npos;
        }
    }
}

namespace {

// The AF handlers' common reading: the whole value (at most 16384 bytes), 16-bit values swapped.
struct afValue_s {
    // at() and sat() do not check their index, so callers test has() or the count first. An odd
    // last byte does not count as an element.
    std::vector<uint8_t> bytes;
    bool big = false;
    size_t count() const { return bytes.size() / 2; }
    bool has(size_t i) const { return i < count(); }
    uint16_t at(size_t i) const { return metadataLoad16(bytes.data() + 2 * i, big); }
    int32_t sat(size_t i) const { return int16_t(at(i)); }
};

bool readAFValue(CMetadataParserExif& p, const metadataIFDEntry_s& e, int64_t base, bool big, afValue_s& out) {
    const uint64_t bytes = uint64_t(metadataTypeSize(e.type)) * e.count;
    // An empty value and one above 16384 bytes are refused before memory is reserved. The limit
    // also makes the narrowing casts below exact.
    if (bytes > 16384 || bytes == 0) return false;
    out.bytes.assign(size_t(bytes), 0);
    out.big = big;
    return p.readAt(out.bytes.data(), base, e.valueOffset(big), uint32_t(bytes)) == bytes;
}

int32_t nonNegative(int32_t v) {
    // A negative area size leaves the handler by exception, so the areas gathered up to that point
    // are not stored.
    if (v < 0) throwTelmoraException();
    return v;
}

}  // namespace

// Layout in words: the point count N, the valid count, the image size at 4 and 5, one area size
// for all points at 6 and 7, then N x values, N y values and the focus mask. The image size is
// stored even when N is out of range.
void CMetadataParserCanon::handleAFInfo(const metadataIFDEntry_s& e, int64_t base, bool big) {
    afValue_s v;
    if (!readAFValue(*this, e, base, big, v) || v.count() < 8) return;
    const int32_t model = uniqueModelID();
    const bool flip = flipsAFYAxis();
    const uint32_t N = v.at(0), valid = v.at(1);
    setAFImageSize(v.sat(4), v.sat(5), true);
    if (N < 1 || N > 99) return;
    std::vector<metadataAFArea_s> areas;
    for (uint32_t i = 0; i < N; ++i) {
        // In a value that is cut short, points without a y coordinate are left out, so the list
        // can be shorter than N.
        if (!v.has(8 + N + i)) continue;
        const int32_t y = v.sat(8 + N + i);
        areas.push_back({v.sat(8 + i), flip ? -y : y, nonNegative(v.sat(6)), nonNegative(v.sat(7))});
    }
    const bool mapModel = uint32_t(model) == 0x80000188 || uint32_t(model) == 0x80000174;
    unsigned __int128 mask = 0;
    uint32_t skipped = 0;
    // The mask follows 8 header words and 2N coordinates, which makes 16 + 4N bytes. With 9 points
    // it starts at byte 52.
    const size_t maskStart = 16 + 4 * size_t(N);
    // Every byte of the mask is read, the last one too.
    for (uint32_t k = 0; 8 * k < N; ++k) {
        if (maskStart + k >= v.bytes.size()) break;
        const uint8_t byte = v.bytes[maskStart + k];
        for (uint32_t j = 0; j < 8; ++j) {
            const uint32_t point = 8 * k + j;
            if (point >= N) break;
            // On the two mapped models a y of -1 marks a place that is not a point. Later bits
            // move down by the number skipped: with place 3 skipped, the bit of place 4 becomes
            // bit 3. Neither model flips the axis, so -1 is still the stored value here.
            if (mapModel && point < areas.size() && areas[point].centreY == -1) {
                ++skipped;  // not a real point
                continue;
            }
            if (byte & (1u << j)) mask |= bit(point - skipped);
        }
    }
    if (mapModel && valid > 0) {
        const uint32_t c = std::min(N, valid);
        for (uint32_t i = 0; i < c; ++i) {
            metadataAFArea_s rect;
            int32_t frame[2];
            // The name is taken before i is tested against 45, so the index is capped to keep the
            // pointer inside the map.
            const std::string name(kCanonAFPointMap + 12 * std::min<uint32_t>(i, 44), 3);
            if (i >= 45 || !afPointRect45(model, name.c_str(), rect, frame)) continue;
            if (i >= areas.size()) return;
            // Only the centres are replaced by the table's geometry; width and height stay as the
            // file gave them.
            areas[i].centreX = rect.centreX;
            areas[i].centreY = rect.centreY;
        }
    }
    setFocusedAFPoints(mask, true);
    setAFAreas(areas, true);
}

// Here each point has its own size. Four lists of N words follow the 8 header words: widths,
// heights, x and y. With N = 9 they start at words 8, 17, 26 and 35, and the masks start at word
// 44. The lists are spaced by N even though only the first min(N, V) points are used.
void CMetadataParserCanon::handleAFInfo2(const metadataIFDEntry_s& e, int64_t base, bool big) {
    afValue_s v;
    if (!readAFValue(*this, e, base, big, v) || v.count() < 8) return;
    const bool flip = flipsAFYAxis();
    const uint32_t M = v.at(1), N = v.at(2), V = v.at(3);
    const uint32_t c = std::min(N, V);
    setAFImageSize(v.sat(6), v.sat(7), true);
    if (M == 0)
        setFocusMode(0);
    else if (M == 2 || M == 4)
        setFocusMode(1);
    else if (M == 5)
        setFocusMode(2);
    // Also keeps the masks within 128 bits: 99 points take 13 bytes, which is 104 bits.
    if (N < 1 || N > 99) return;
    std::vector<metadataAFArea_s> areas;
    for (uint32_t i = 0; i < c; ++i) {
        int32_t w = 0, h = 0, x = 0, y = 0;
        // Testing the height is enough for both values, since the widths come earlier. Missing
        // values stay 0 and the area is still added, so that areas and mask bits keep the same
        // index.
        if (v.has(8 + N + i)) {
            w = v.sat(8 + i);
            h = v.sat(8 + N + i);
        }
        if (v.has(8 + 3 * size_t(N) + i)) {
            x = v.sat(8 + 2 * N + i);
            y = v.sat(8 + 3 * N + i);
        }
        areas.push_back({x, flip ? -y : y, nonNegative(w), nonNegative(h)});
    }
    setAFAreas(areas, true);
    // Masks of c bits, byte by byte as stored, every byte of them read (the last one too); they take
    // whole 16-bit words.
    const size_t maskBytes = (size_t(c) + 7) / 8;
    auto readMask = [&](size_t start, unsigned __int128& mask) {
        for (size_t k = 0; k < maskBytes && start + k < v.bytes.size(); ++k)
            for (uint32_t j = 0; j < 8; ++j)
                if (v.bytes[start + k] & (1u << j)) mask |= bit(uint32_t(8 * k + j));
    };
    unsigned __int128 focused = 0;
    const size_t focusedStart = 2 * (8 + 4 * size_t(N));
    readMask(focusedStart, focused);
    // A mask occupies whole words, so the selected mask starts at the next word boundary. With 7
    // points the focused mask is 1 byte at byte 88, and the selected one starts at 90.
    const size_t words = (maskBytes + 1) / 2;
    setFocusedAFPoints(focused, true);
    const size_t selectedStart = 2 * (8 + 4 * size_t(N) + words);
    // A value may end after the focused mask; the selected points are then left unset.
    if (selectedStart >= v.bytes.size()) return;
    unsigned __int128 selected = 0;
    readMask(selectedStart, selected);
    setSelectedAFPoints(selected, true);
}

void CMetadataParserCanon::handleAFPointInfo45(const metadataIFDEntry_s& e, int64_t base, bool big) {
    afValue_s v;
    // Byte 0 is the code of the selected point and bytes 1 to 7 hold the focused bits, so 8 bytes
    // are required.
    if (!readAFValue(*this, e, base, big, v) || v.bytes.size() < 8) return;
    const uint8_t b = v.bytes[0];
    char letter;
    int start;
    // The code falls in a band per row, and two codes share a point: 74 lies in row C from 62, and
    // (74 - 62) / 2 = 6 makes it C06. Codes outside the bands, and 0xBF and 0xFF, become "X00",
    // which is not in the map, so no point is selected.
    if (b == 0xBF || b == 0xFF) letter = 'X', start = 0;
    else if (b < 31) letter = 'A', start = 2;
    else if (b < 62) letter = 'B', start = 31;
    else if (b < 95) letter = 'C', start = 62;
    else if (b < 130) letter = 'D', start = 95;
    else if (b < 145) letter = 'E', start = 130;
    else letter = 'X', start = 0;
    char name[8];
    std::snprintf(name, sizeof name, "%c%.2d", letter, (b - start) / 2);
    for (uint32_t i = 0; i < 45; ++i)
        if (std::strncmp(kCanonAFPointMap + 12 * i, name, 3) == 0) {
            setSelectedAFPoints(bit(i), false);
            break;
        }
    unsigned __int128 focused = 0;
    for (uint32_t k = 0; k < 45; ++k) {
        const char* entry = kCanonAFPointMap + 12 * k;
        const size_t d = size_t(entry[6] - '0');
        // Combines the two hex digits of the map entry, so "80" becomes 8 * 16 + 0 = 128.
        const uint32_t mask = uint32_t(entry[8] - '0') * 16 + uint32_t(entry[9] - '0');
        if (d < v.bytes.size() && (v.bytes[d] & mask)) focused |= bit(k);
    }
    setFocusedAFPoints(focused, false);
    const int32_t model = uniqueModelID();
    std::vector<metadataAFArea_s> areas;
    int32_t frame[2] = {0, 0};
    for (uint32_t k = 0; k < 45; ++k) {
        metadataAFArea_s rect;
        const std::string point(kCanonAFPointMap + 12 * k, 3);
        // Fails on the first point when the model has no frame size. The list is then empty, and
        // the handler ends with the masks stored but no areas and no image size.
        if (!afPointRect45(model, point.c_str(), rect, frame)) break;
        areas.push_back(rect);
    }
    if (areas.empty()) return;
    setAFAreas(areas, false);
    setAFImageSize(frame[0], frame[1], false);
}

// Picture styles

void CMetadataParserCanon::addPictureStyle() {
    bk::MutableDictionary* props = properties();
    bk::Dictionary* setting = props->getDictionary(kMetadataPictStyleSettingDictionary);
    // -1 means that no shooting mode was stored. An entry that is there but is not a number counts
    // as 0.
    int32_t mode = -1;
    if (setting && setting->containsKey(kPictureStyleKey)) {
        const bk::Number* n = setting->getNumber(kPictureStyleKey);
        mode = n ? n->int32Value() : 0;
    }
    bool mono = isMonochromeShootingMode(mode);
    if (bk::Number* normalized = numberInSubDictionary(props, kMetadataPictStyleNormalizedDictionary, kPictureStyleKey)) {
        const int32_t code = normalized->int32Value();
        if (code == 134) mono = true;
        // The normalized code is used if it is non-zero or if the mode is only 0 or 1. Mode 8 with
        // code 132 gives "Neutral"; mode 2 with code 0 falls through to "Landscape". Resetting
        // mode to -1 keeps the next branch from replacing the entry.
        if (mode == 0 || mode == 1 || code != 0) {
            setPictureStyleEntry(kMetadataPictureStyleDictionary, kPictureStyleKey, canonPictureStyleName(uint32_t(code)),
                                 float(code), float(code));
            mode = -1;
        }
    }
    // Adding 4096 keeps shooting modes apart from picture-style codes under the same key: mode 2
    // is stored as 4098, while style 2 is stored as 2.
    if (mode >= 2)
        setPictureStyleEntry(kMetadataPictureStyleDictionary, kPictureStyleKey, canonShootingModeName(mode),
                             float(mode + 4096), float(mode + 4096));
    if (setting) {
        // Stores a named entry if the setting is present. The name functions return null for a
        // code they do not know, and the number is passed on all the same.
        auto named = [&](const char* key, const char* (*name)(int32_t)) {
            if (!setting->containsKey(key)) return;
            const bk::Number* n = setting->getNumber(key);
            const int32_t x = n ? n->int32Value() : 0;
            setPictureStyleEntry(kMetadataPictureStyleDictionary, key, name(x), float(x), float(x));
        };
        named(kPhotoEffectKey, [](int32_t e) -> const char* {
            switch (e) {
                case 0: return "Off";
                case 1: return "Vivid";
                case 2: return "Neutral";
                case 3: return "Smooth";
                case 4: return "Sepia";
                case 5: return "B & W";
                case 6: return "Custom";
                case 100: return "My Color Data";
                default: return nullptr;
            }
        });
        // Effects 4 and 5, "Sepia" and "B & W", make the picture monochrome whatever the mode or
        // style said.
        if (const bk::Number* e = setting->getNumber(kPhotoEffectKey))
            if (e->int32Value() == 4 || e->int32Value() == 5) mono = true;
        for (const char* key : {kColorToneKey, kSharpnessFreqKey})
            if (setting->containsKey(key)) {
                const bk::Number* n = setting->getNumber(key);
                setPictureStyleInt(key, n ? n->int32Value() : 0);
            }
        named(kFilterEffectKey, [](int32_t f) -> const char* {
            // The unsigned comparison turns a negative code into a large one, so a single test
            // covers both ends of the table.
            static const char* const kNames[] = {"None", "Yellow", "Orange", "Red", "Green"};
            return uint32_t(f) < 5 ? kNames[f] : nullptr;
        });
        named(kToningEffectKey, [](int32_t t) -> const char* {
            static const char* const kNames[] = {"None", "Sepia", "Blue", "Purple", "Green"};
            return uint32_t(t) < 5 ? kNames[t] : nullptr;
        });
    }
    // The monochrome flag and the colour space are added only when a picture-style dictionary
    // exists, so a file without style data does not get one just for them. A flag that is already
    // there is kept.
    if (props->getDictionary(kMetadataPictureStyleDictionary)) {
        if (!hasKeyInSubDictionary(props, kMetadataPictureStyleDictionary, kMetadataMonochromeKey))
            setPictureStyleInt(kMetadataMonochromeKey, mono ? 1 : 0);
        addPictureStyleColorSpace();
    }
    // These two dictionaries only carry values from the handlers to this method. They go last,
    // because setting points into the first of them and the colour space from tag 0x00B4 is filed
    // there as well.
    props->removeValue(kMetadataPictStyleSettingDictionary);
    props->removeValue(kMetadataPictStyleNormalizedDictionary);
}
