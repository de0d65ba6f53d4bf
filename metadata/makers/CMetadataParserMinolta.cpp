#include "metadata/makers/CMetadataParserMinolta.h"

#include <cstdio>
#include <cstring>

#include "core/CTelmoraException.h"
#include "metadata/MetadataBytes.h"
#include "metadata/MetadataDictionaries.h"
#include "platform/sorvex/PropertyKeys.h"

namespace {

const char* const kPreviewImageStart = "PreviewImageStart";
const char* const kPreviewImageLength = "PreviewImageLength";

CMetadataParserMinolta* minoltaParser(CMetadataParser* parser) { return dynamic_cast<CMetadataParserMinolta*>(parser); }

void thunkCameraSettings(CMetadataParser* parser, const std::string&, const metadataTagDescriptor_s&,
                         const metadataIFDEntry_s& e, int64_t base, bool bigEndian, bool) {
    if (CMetadataParserMinolta* p = minoltaParser(parser)) p->handleCameraSettings(e, base, bigEndian);
}
void thunkOrientationBlock(CMetadataParser* parser, const std::string&, const metadataTagDescriptor_s&,
                           const metadataIFDEntry_s& e, int64_t base, bool bigEndian, bool) {
    if (CMetadataParserMinolta* p = minoltaParser(parser)) p->handleOrientationWord(e, base, bigEndian, 162, 160);
}
void thunkLensID(CMetadataParser* parser, const std::string&, const metadataTagDescriptor_s&,
                 const metadataIFDEntry_s& e, int64_t, bool bigEndian, bool) {
    if (CMetadataParserMinolta* p = minoltaParser(parser)) p->handleLensID(e, bigEndian);
}

const char* const* const kNone = nullptr;

const metadataTagDescriptor_s kMakerTable[] = {
    {4, kMetadataTypeUndefined, 0, kNone, nullptr, thunkCameraSettings, kMetadataToHost, nullptr},
    {136, kMetadataTypeLong, 1, kNone, &kPreviewImageStart, nullptr, kMetadataToPath | kMetadataAddBaseOffset, nullptr},
    {137, kMetadataTypeLong, 1, kNone, &kPreviewImageLength, nullptr, kMetadataToPath, nullptr},
    {260, kMetadataTypeSRational, 1, &kSXImagePropertyExifAuxDictionary, &kSXImagePropertyExifAuxFlashCompensation,
     nullptr, kMetadataToHost, nullptr},
    {276, kMetadataTypeUndefined, 0, kNone, nullptr, thunkOrientationBlock, kMetadataToHost, nullptr},
    {268, kMetadataTypeLong, 1, kNone, nullptr, thunkLensID, kMetadataToHost, nullptr},
    kMetadataEndRow,
};

// Centre x, centre y (upward), width, height.
constexpr metadataAFArea_s kNinePoints[9] = {
    {0, 0, 85, 75},      {0, 360, 100, 25},    {650, 270, 50, 100},   {325, 0, 100, 25},  {650, -270, 50, 100},
    {0, -360, 100, 25},  {-650, -270, 50, 100}, {-325, 0, 100, 25},   {-650, 270, 50, 100},
};

uint32_t orientationForWord(uint16_t word) {
    if (word == 82) return 8;  // "R"
    if (word == 76) return 6;  // "L"
    return 1;
}

}  // namespace

CMetadataParser* CMetadataParserMinolta::create(const CStreamRef& stream, bk::MutableDictionary* properties,
                                                bk::Data* xmp) {
    return createAutoreleasedParser<CMetadataParserMinolta>(stream, properties, xmp);
}

uint64_t CMetadataParserMinolta::tiffHeaderOffset() {
    uint8_t start[8] = {};
    if (readAt(start, 0, 0, 8) != 8 || std::memcmp(start, "\0MRM", 4) != 0) return 0;
    uint8_t at48[8] = {};
    if (readAt(at48, 0, 48, 8) != 8) throwTelmoraException();
    return at48[0] == 'M' && at48[1] == 'M' ? 48 : 140;
}

bool CMetadataParserMinolta::parseMakerNoteIFD(const std::string& path, uint32_t makerNoteOffset, uint32_t,
                                               int64_t baseOffset, bool bigEndian, bool) {
    uint8_t head[20];
    if (readAt(head, baseOffset, makerNoteOffset, 20) != 20) return false;
    readIFD(path, kMakerTable, makerNoteOffset, baseOffset, bigEndian);
    addLensInfo();
    return true;
}

void CMetadataParserMinolta::handleOrientationWord(const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian,
                                                   uint32_t least, uint32_t at) {
    if (e.count < least) return;
    uint8_t word[2];
    const uint64_t position = uint64_t(e.valueOffset(bigEndian)) + at;
    if (position > UINT32_MAX || readAt(word, baseOffset, uint32_t(position), 2) != 2) return;
    const bk::Ref<bk::Number> orientation = bk::Number::create(int16_t(orientationForWord(metadataLoad16(word, bigEndian))));
    mutableSubDictionary(properties(), kSXImagePropertyTIFFDictionary, false)
        ->setValue(kSXImagePropertyTIFFOrientation, orientation.get());
    properties()->setValue(kSXImagePropertyOrientation, orientation.get());
}

void CMetadataParserMinolta::handleCameraSettings(const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian) {
    handleOrientationWord(e, baseOffset, bigEndian, 142, 140);
    if (e.count < 142) return;
    uint8_t head[34];
    if (readAt(head, baseOffset, e.valueOffset(bigEndian), 34) != 34) return;
    minoltaAFPoints(metadataLoad16(head + 32, bigEndian));
}

void CMetadataParserMinolta::handleLensID(const metadataIFDEntry_s& e, bool bigEndian) {
    mutableSubDictionary(properties(), kSXImagePropertyExifAuxDictionary, false)
        ->setValue(kSXImagePropertyExifAuxLensID, bk::Number::create(int64_t(metadataLoad32(e.value, bigEndian))));
}

void CMetadataParserMinolta::minoltaAFPoints(uint32_t pointValue) {
    bk::String* model = stringInSubDictionary(properties(), kSXImagePropertyTIFFDictionary, kSXImagePropertyTIFFModel);
    if (!model) return;
    const std::string name = model->utf8();
    std::vector<metadataAFArea_s> areas;
    int32_t frameWidth = 0, frameHeight = 0;
    metadataAFArea_s area;
    for (uint32_t i = 0; minoltaAFPoint(name, i, &area, &frameWidth, &frameHeight); ++i) areas.push_back(area);
    if (areas.empty()) return;
    setAFAreas(areas, true);
    if (pointValue != 0 && pointValue <= areas.size()) setFocusedAFPoints((unsigned __int128)1 << (pointValue - 1), true);
    setAFImageSize(frameWidth, frameHeight, true);
}

void CMetadataParserMinolta::finishProperties() {
    if (bk::Number* id = numberInSubDictionary(properties(), kSXImagePropertyExifAuxDictionary, kSXImagePropertyExifAuxLensID))
        if (bk::Ref<bk::String> name = minoltaLensName(this, uint32_t(id->int64Value())))
            mutableSubDictionary(properties(), kSXImagePropertyExifAuxDictionary, false)
                ->setValue(kSXImagePropertyExifAuxLensModel, name);
    CMetadataParserExif::finishProperties();
}

std::shared_ptr<CEmbeddedThumbnail> CMetadataParserMinolta::embeddedImage(uint64_t requestedSize) {
    std::vector<std::shared_ptr<CEmbeddedThumbnail>> candidates;
    if (auto first = CMetadataParserExif::embeddedImage(requestedSize)) candidates.push_back(first);
    char startKey[128], lengthKey[128];
    std::snprintf(startKey, sizeof startKey, "IFD0/Exif/Makernote/%s", kPreviewImageStart);
    std::snprintf(lengthKey, sizeof lengthKey, "IFD0/Exif/Makernote/%s", kPreviewImageLength);
    const bk::Number* start = pathProperties()->getNumber(startKey);
    const bk::Number* length = pathProperties()->getNumber(lengthKey);
    int64_t orientation = intInSubDictionary(properties(), nullptr, kSXImagePropertyOrientation);
    if (orientation < 0 || orientation > 8) orientation = 0;
    if (start && length && start->int64Value() >= 0 && length->int64Value() >= 0 && start->int64Value() <= INT32_MAX &&
        length->int64Value() <= INT32_MAX)
        if (auto preview = jpegPreviewAt(uint32_t(start->int64Value()), uint32_t(length->int64Value()),
                                         uint32_t(orientation)))
            candidates.push_back(preview);
    return chooseEmbeddedImage(candidates, requestedSize);
}

bool minoltaAFPoint(const std::string& model, uint32_t index, metadataAFArea_s* area, int32_t* frameWidth,
                    int32_t* frameHeight) {
    if (model != "ALPHA SWEET DIGITAL" && model != "ALPHA-7 DIGITAL" && model != "MAXXUM 7D") return false;
    if (index >= 9) return false;
    if (area) *area = kNinePoints[index];
    if (frameWidth) *frameWidth = CMetadataParserMinolta::kAFFrameWidth;
    if (frameHeight) *frameHeight = CMetadataParserMinolta::kAFFrameHeight;
    return true;
}
