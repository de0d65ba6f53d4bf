/*
 * Reads the maker-note IFD through a descriptor table whose rows call back into the parser through
 * plain function thunks. The lens row writes straight to ExifAux, while the thumbnail row reads a
 * nested IFD and leaves its start and length in the path properties. The embedded image lookup
 * finds them again by their full path, so it can offer this preview only after the note has been
 * parsed.
 */
#include "metadata/makers/CMetadataParserSamsung.h"

#include <cstdio>

#include "metadata/MetadataBytes.h"
#include "metadata/MetadataDictionaries.h"
#include "metadata/makers/CMetadataParserNikon.h"
#include "platform/sorvex/PropertyKeys.h"

namespace {

const char* const kSamsungThumbnail = "SamsungThumbnail";
const char* const kPreviewImageStart = "PreviewImageStart";
const char* const kPreviewImageLength = "PreviewImageLength";

// Handlers receive the base class; for a parser of another type the cast gives null and the thunks
// do nothing.
CMetadataParserSamsung* samsungParser(CMetadataParser* parser) { return dynamic_cast<CMetadataParserSamsung*>(parser); }

void thunkThumbnailIFD(CMetadataParser* parser, const std::string& path, const metadataTagDescriptor_s&,
                       const metadataIFDEntry_s& e, int64_t base, bool bigEndian, bool) {
    if (CMetadataParserSamsung* p = samsungParser(parser)) p->handleThumbnailIFD(path, e, base, bigEndian);
}
void thunkLensType(CMetadataParser* parser, const std::string&, const metadataTagDescriptor_s&,
                   const metadataIFDEntry_s& e, int64_t, bool bigEndian, bool) {
    if (CMetadataParserSamsung* p = samsungParser(parser)) p->handleLensType(e, bigEndian);
}

const char* const* const kNone = nullptr;
const char* const kThumbnailKey = kSamsungThumbnail;

const metadataTagDescriptor_s kMakerTable[] = {
    {53, kMetadataTypeLong, 1, kNone, &kThumbnailKey, thunkThumbnailIFD, kMetadataToHost, nullptr},
    {40963, kMetadataTypeShort, 1, kNone, nullptr, thunkLensType, kMetadataToHost, nullptr},
    kMetadataEndRow,
};

// Only the start takes the base offset: it is a position counted from the note, while the length
// is a plain size.
const metadataTagDescriptor_s kThumbnailTable[] = {
    {513, kMetadataTypeLong, 1, kNone, &kPreviewImageStart, nullptr, kMetadataToPath | kMetadataAddBaseOffset, nullptr},
    {514, kMetadataTypeLong, 1, kNone, &kPreviewImageLength, nullptr, kMetadataToPath, nullptr},
    kMetadataEndRow,
};

}  // namespace

CMetadataParser* CMetadataParserSamsung::create(const CStreamRef& stream, bk::MutableDictionary* properties,
                                                bk::Data* xmp) {
    return createAutoreleasedParser<CMetadataParserSamsung>(stream, properties, xmp);
}

bool CMetadataParserSamsung::parseMakerNoteIFD(const std::string& path, uint32_t makerNoteOffset, uint32_t,
                                               int64_t baseOffset, bool bigEndian, bool) {
    // The note's position goes into the base and the IFD offset becomes 0, so offsets inside the
    // note count from its start: with base 12 and a note at 800, entry offset 100 means 912.
    readIFD(path, kMakerTable, 0, baseOffset + int64_t(makerNoteOffset), bigEndian);
    addLensInfo();
    return true;
}

void CMetadataParserSamsung::handleThumbnailIFD(const std::string& path, const metadataIFDEntry_s& e,
                                                int64_t baseOffset, bool bigEndian) {
    if (e.count == 0) return;
    // The name appended to the path must match the keys that embeddedImage builds, or the preview
    // is not found.
    readIFD(path + "/" + kSamsungThumbnail, kThumbnailTable, e.valueOffset(bigEndian), baseOffset, bigEndian);
}

void CMetadataParserSamsung::handleLensType(const metadataIFDEntry_s& e, bool bigEndian) {
    if (e.count != 1) return;
    // A single 16-bit value sits in the entry itself, in the note's byte order: bytes 00 07 are 7
    // big-endian but 1792 little-endian.
    const uint16_t type = metadataLoad16(e.value, bigEndian);
    bk::MutableDictionary* aux = mutableSubDictionary(properties(), kSXImagePropertyExifAuxDictionary, false);
    aux->setValue(kSXImagePropertyExifAuxLensID, bk::Number::create(int32_t(type)));
    // The identifier is kept even when no name is known; LensModel then stays as it was.
    if (bk::Ref<bk::String> name = samsungLensName(this, type)) aux->setValue(kSXImagePropertyExifAuxLensModel, name);
}

std::shared_ptr<CEmbeddedThumbnail> CMetadataParserSamsung::embeddedImage(uint64_t requestedSize) {
    std::vector<std::shared_ptr<CEmbeddedThumbnail>> candidates;
    if (auto first = CMetadataParserExif::embeddedImage(requestedSize)) candidates.push_back(first);
    char key[128];
    std::snprintf(key, sizeof key, "IFD0/%s", kSXImagePropertyTIFFOrientation);
    const bk::Number* o = pathProperties()->getNumber(key);
    // A missing orientation, or one outside the Exif range 1 to 8, is passed on as 0.
    int64_t orientation = o ? o->int64Value() : 0;
    if (orientation < 1 || orientation > 8) orientation = 0;
    char startKey[128], lengthKey[128];
    std::snprintf(startKey, sizeof startKey, "IFD0/Exif/Makernote/%s/%s", kSamsungThumbnail, kPreviewImageStart);
    std::snprintf(lengthKey, sizeof lengthKey, "IFD0/Exif/Makernote/%s/%s", kSamsungThumbnail, kPreviewImageLength);
    const bk::Number* start = pathProperties()->getNumber(startKey);
    const bk::Number* length = pathProperties()->getNumber(lengthKey);
    // Both numbers are narrowed to 32 bits below, so the range is checked first; a start of -1
    // would otherwise turn into 4294967295.
    if (start && length && start->int64Value() >= 0 && length->int64Value() >= 0 && start->int64Value() <= INT32_MAX &&
        length->int64Value() <= INT32_MAX)
        if (auto preview = jpegPreviewAt(uint32_t(start->int64Value()), uint32_t(length->int64Value()),
                                         uint32_t(orientation)))
            candidates.push_back(preview);
    if (auto sub = previewForPath("IFD1/SubIFD0")) candidates.push_back(sub);
    return chooseEmbeddedImage(candidates, requestedSize);
}
