#include "metadata/makers/CMetadataParserEpson.h"

#include <cstdio>
#include <cstring>

#include "metadata/MetadataDictionaries.h"
#include "platform/sorvex/PropertyKeys.h"

namespace {

const char* const kMakerEpson = "{MakerEpson}";
const char* const kSoftwareRelease = "SoftwareRelease";
const char* const kThumbnail = "Thumbnail";

void thunkThumbnail(CMetadataParser* parser, const std::string& path, const metadataTagDescriptor_s&,
                    const metadataIFDEntry_s& e, int64_t base, bool bigEndian, bool) {
    auto* p = dynamic_cast<CMetadataParserEpson*>(parser);
    if (!p) return;
    char key[256];
    std::snprintf(key, sizeof key, "%s/%s/%s", path.c_str(), kThumbnail, "Offset");
    p->pathProperties()->setValue(key, bk::Number::create(int64_t(e.valueOffset(bigEndian)) + base));
    std::snprintf(key, sizeof key, "%s/%s/%s", path.c_str(), kThumbnail, "Length");
    p->pathProperties()->setValue(key, bk::Number::create(int64_t(e.count)));
}

const char* const kMakerEpsonKey = kMakerEpson;

const metadataTagDescriptor_s kMakerTable[] = {
    {525, kMetadataTypeASCII, 0, &kMakerEpsonKey, &kSoftwareRelease, nullptr, kMetadataToHost, nullptr},
    {640, kMetadataTypeByte, 0, nullptr, nullptr, thunkThumbnail, kMetadataToHost, nullptr},
    kMetadataEndRow,
};

}  // namespace

CMetadataParser* CMetadataParserEpson::create(const CStreamRef& stream, bk::MutableDictionary* properties,
                                              bk::Data* xmp) {
    return createAutoreleasedParser<CMetadataParserEpson>(stream, properties, xmp);
}

bool CMetadataParserEpson::parseMakerNoteIFD(const std::string& path, uint32_t makerNoteOffset, uint32_t,
                                             int64_t baseOffset, bool bigEndian, bool) {
    uint8_t head[20];
    if (readAt(head, baseOffset, makerNoteOffset, 20) != 20) return false;
    if (std::memcmp(head, "EPSON", 5) == 0 && makerNoteOffset <= UINT32_MAX - 8)
        readIFD(path, kMakerTable, makerNoteOffset + 8, baseOffset, bigEndian);
    addLensInfo();
    return true;
}

std::shared_ptr<CEmbeddedThumbnail> CMetadataParserEpson::embeddedImage(uint64_t requestedSize) {
    std::vector<std::shared_ptr<CEmbeddedThumbnail>> candidates;
    if (auto first = CMetadataParserExif::embeddedImage(requestedSize)) candidates.push_back(first);
    char offsetKey[128], lengthKey[128];
    std::snprintf(offsetKey, sizeof offsetKey, "IFD0/Exif/Makernote/%s/Offset", kThumbnail);
    std::snprintf(lengthKey, sizeof lengthKey, "IFD0/Exif/Makernote/%s/Length", kThumbnail);
    const bk::Number* offset = pathProperties()->getNumber(offsetKey);
    const bk::Number* length = pathProperties()->getNumber(lengthKey);
    int64_t orientation = intInSubDictionary(properties(), nullptr, kSXImagePropertyOrientation);
    if (orientation < 0 || orientation > 8) orientation = 0;
    if (offset && length && offset->int64Value() >= 0 && offset->int64Value() <= INT32_MAX && length->int64Value() >= 0 &&
        length->int64Value() <= INT32_MAX)
        if (auto preview = jpegPreviewAt(uint32_t(offset->int64Value()), uint32_t(length->int64Value()),
                                         uint32_t(orientation)))
            candidates.push_back(preview);
    return chooseEmbeddedImage(candidates, requestedSize);
}
