#include "makers/epson/CEpsonERF.h"

#include <cmath>
#include <mutex>

#include "core/CTelmoraException.h"
#include "makers/frame/CTagValueParsers.h"
#include "makers/frame/FamilyParserCreate.h"
#include "makers/frame/PackedRect.h"
#include "parsing/CEmbeddedThumbnail.h"
#include "parsing/ParserTypes.h"
#include "rawimage/RawImageCreation.h"
#include "support/FactoryRegistry.h"
#include "unpack/CPacked12Unpacker.h"

namespace {

enum : uint16_t {
    kTagCropWidth = 523,
    kTagCropHeight = 524,
    kTagPreview = 640,
    kTagStoredRect = 1024,
    kTagBlackLevels = 1025,
    kTagWhiteBalance = 3712,
};

}  // namespace

CEpsonERFImageParser::CEpsonERFImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly,
                                           bk::MutableDictionary* properties, bk::Data* xmp)
    : CTIFFImageParser(stream, thumbnailOnly, properties, xmp) {}

CEpsonERFImageParser::~CEpsonERFImageParser() = default;

CImageParser* CEpsonERFImageParser::create(const std::shared_ptr<CStream>& stream, CData*, uint64_t* identificationSlot,
                                           bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp) {
    CTIFFIdentificationImageParser* id = sharedIdentification(stream, identificationSlot, thumbnailOnly);
    if (!id || id->make().find("SEIKO EPSON CORP.") == std::string::npos) return nullptr;
    auto* parser = new CEpsonERFImageParser(stream, thumbnailOnly, properties, xmp);
    parser->autorelease();
    return parser;
}

std::vector<std::string> CEpsonERFImageParser::cameraKeyParts() { return {"erf", "epson", modelWithoutSpaces()}; }

uint32_t CEpsonERFImageParser::rawDataOffset() { return firstDataOffset(kRawPath); }
uint32_t CEpsonERFImageParser::rawDataLength() { return dataByteCount(kRawPath); }
uint64_t CEpsonERFImageParser::rawSize() { return imageSizeForPath(kRawPath); }

packedRect_s CEpsonERFImageParser::activeArea() {
    return packedRect_s{packPair(storedX, storedY), packPair(storedWidth, storedHeight)};
}

packedRect_s CEpsonERFImageParser::cropOrigin() {
    const int64_t aw = int32_t(storedWidth), ah = int32_t(storedHeight);
    const int64_t cw = int32_t(cropWidth), ch = int32_t(cropHeight);
    if (aw < cw || ah < ch) throwTelmoraException();
    return packedRect_s{packPair(uint32_t((aw - cw) / 2), uint32_t((ah - ch) / 2)), packPair(cropWidth, cropHeight)};
}

std::shared_ptr<CEmbeddedThumbnail> CEpsonERFImageParser::embeddedThumbnail(uint64_t requestedMaximumSize) {
    std::vector<std::shared_ptr<CEmbeddedThumbnail>> candidates;
    if (auto t = CTIFFImageParser::embeddedThumbnail(requestedMaximumSize)) candidates.push_back(t);
    if (previewLength != 0)
        if (auto t = makeJPEGThumbnail(safeint32(int64_t(previewOffset)), previewLength, 0)) candidates.push_back(t);
    return chooseThumbnail(candidates, requestedMaximumSize);
}

bool CEpsonERFImageParser::locateMakerNote(const tiffEntry_s&) {
    auto s = stream();
    std::string header;
    if (!s->readCString(8, header) || header != "EPSON") return false;
    // The stream stands after the zero; a 16-bit word follows before the IFD.
    s->readUInt16();
    setMakerNoteIFDOffset(s->tell());
    return true;
}

void CEpsonERFImageParser::handleMakerNoteTag(const std::string& path, const tiffEntry_s& e) {
    CTIFFImageParser::handleMakerNoteTag(path, e);
    const bool full = !isThumbnailRequest();
    auto s = stream();
    switch (e.tag) {
        case kTagCropWidth:
            if (e.type == kTIFFLong && e.count == 1) cropWidth = e.value;
            break;
        case kTagCropHeight:
            if (e.type == kTIFFLong && e.count == 1) cropHeight = e.value;
            break;
        case kTagPreview: {
            if (e.type != kTIFFByte) break;
            const uint64_t offset = uint64_t(e.value) + s->baseOffset().value();
            if (offset > uint64_t(INT32_MAX)) throwTelmoraException();
            previewOffset = offset;
            previewLength = e.count;
            break;
        }
        case kTagStoredRect: {
            if (e.type != kTIFFUndefined || e.count != 8) break;
            CScopedStreamPosition at(s, safeint32(int64_t(tiffEntryDataOffset(e))), kStreamSeekSet);
            storedX = s->readUInt16();
            storedY = s->readUInt16();
            storedWidth = s->readUInt16();
            storedHeight = s->readUInt16();
            break;
        }
        case kTagBlackLevels:
            if (full && e.type == kTIFFLong && e.count == 4) blackLevelValues.set(path, readTIFFEntryDoubles(e, s));
            break;
        case kTagWhiteBalance: {
            if (!full || e.type != kTIFFUndefined || e.count != 256) break;
            CScopedStreamPosition at(s, safeint32(int64_t(e.value) + 48), kStreamSeekSet);
            const uint16_t r = s->readUInt16();
            const uint16_t b = s->readUInt16();
            wbRecordArrays.set(path + ":WhitePoint", {r, 256, b});
            break;
        }
        default:
            break;
    }
}

geomRect_t CRawImageEpsonRD1Base::activeRect() { return geomRectFromPacked(parser()->activeArea()); }

geomRect_t CRawImageEpsonRD1Base::cropRect() { return geomRectFromPacked(parser()->cropOrigin()); }

std::vector<double> CRawImageEpsonRD1Base::asShotWhiteBalance() {
    std::vector<uint32_t> factors;
    if (parser()->lightSource("IFD0:EXIF") == 2)
        factors = {473000, 256000, 359000};
    else if (methodVersion() > 3)
        factors = {550000, 256000, 418000};
    else
        factors = {547624, 256000, 448086};
    CEpsonWhiteBalanceTagParser reader(0, factors);
    return parser()->makerArrayAsDoubles("IFD0:EXIF:MAKERNOTE:WhitePoint", reader, 3);
}

std::vector<double> CRawImageEpsonRD1Base::blackLevelOffset() {
    std::vector<double> levels;
    if (effectiveBlackLevelSource() == 10 && parser()->blackLevelArray("IFD0:EXIF:MAKERNOTE", levels) &&
        levels.size() == 4) {
        if (methodVersion() < 2) return std::vector<double>(4, std::round((levels[0] + levels[1] + levels[2] + levels[3]) * 0.25));
        return levels;
    }
    return std::vector<double>(4, 64.0);
}

void CRawImageEpsonRD1Base::createUnpacker() {
    CRawImagePluginBase::createUnpacker();
    if (mUnpacker) return;
    const geomSize_t sensor = effectiveSensorSize();
    const unpackSize_s size{safeuint32(int64_t(sensor.width)).value(), safeuint32(int64_t(sensor.height)).value()};
    auto u = std::make_shared<CPacked12Unpacker>(parser()->streamPtr(), rawDataOffset(), size, effectiveActiveRect());
    u->setPaddedGroups(true);
    mUnpacker = u;
}

uint32_t cfaColorAtPosition(uint32_t patternCode, uint32_t position) {
    static const struct {
        uint32_t code;
        uint32_t colours[4];
    } kPatterns[] = {
        {0x94949494u, {2, 1, 1, 3}},
        {0x61616161u, {1, 2, 3, 1}},
        {0x49494949u, {1, 3, 2, 1}},
        {0x16161616u, {3, 1, 1, 2}},
    };
    if (position > 3) throwTelmoraException();
    for (const auto& p : kPatterns)
        if (p.code == patternCode) return p.colours[position];
    throwTelmoraException();
}

void installEpsonFamily() {
    static std::once_flag once;
    std::call_once(once, [] {
        provideParserFactoryMaker("CEpsonERFImageParser", makeParserFactory<CEpsonERFImageParser>);
        provideRawImageFactoryMaker("CRawImageEpsonRD1Base", makeRawImageFactory<CRawImageEpsonRD1Base>);
        registerParserCreateFunction("com.epson.raw-image", createFamilyParser<CEpsonERFImageParser>);
    });
}
