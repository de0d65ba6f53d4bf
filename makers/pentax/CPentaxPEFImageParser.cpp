#include "makers/pentax/CPentaxPEFImageParser.h"

#include "core/CTelmoraException.h"
#include "parsing/CEmbeddedThumbnail.h"
#include "makers/frame/FamilyParserCreate.h"

namespace {

enum : uint16_t {
    kTagPreviewLength = 3,
    kTagPreviewOffset = 4,
    kTagModelID = 5,
    kTagShakeReduction = 92,
    kTagDynamicRangeExpansion = 105,
    kTagBlackLevels = 512,
    kTagWhitePoint = 513,
    kTagHuffmanTable = 544,
};

}  // namespace

CPentaxPEFImageParser::CPentaxPEFImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly,
                                             bk::MutableDictionary* properties, bk::Data* xmp)
    : CTIFFImageParser(stream, thumbnailOnly, properties, xmp) {}

CPentaxPEFImageParser::~CPentaxPEFImageParser() = default;

CImageParser* CPentaxPEFImageParser::create(const std::shared_ptr<CStream>& stream, CData*,
                                            uint64_t* identificationSlot, bool thumbnailOnly,
                                            bk::MutableDictionary* properties, bk::Data* xmp) {
    CTIFFIdentificationImageParser* id = sharedIdentification(stream, identificationSlot, thumbnailOnly);
    if (!id) return nullptr;
    const std::string signature = id->makerNoteSignature(), make = id->make();
    if (signature != "AOC" && signature != "PENTAX") return nullptr;
    if (make.find("PENTAX") == std::string::npos && make.find("RICOH") == std::string::npos &&
        make.find("SAMSUNG") == std::string::npos)
        return nullptr;
    auto* parser = new CPentaxPEFImageParser(stream, thumbnailOnly, properties, xmp);
    parser->autorelease();
    return parser;
}

std::vector<std::string> CPentaxPEFImageParser::cameraKeyParts() {
    const bool samsung = make().find("SAMSUNG") != std::string::npos;
    return {"pef", samsung ? "samsung" : "pentax", std::to_string(int32_t(modelID))};
}

uint32_t CPentaxPEFImageParser::rawDataOffset() { return firstDataOffset("IFD0"); }
uint32_t CPentaxPEFImageParser::rawDataLength() { return dataByteCount("IFD0"); }
uint64_t CPentaxPEFImageParser::rawSize() { return imageSizeForPath("IFD0"); }

uint32_t CPentaxPEFImageParser::whiteLevel() {
    uint32_t bits;
    if (!bitsPerSamples.getAt("IFD0", 0, bits)) return 65535;
    return uint16_t((uint64_t(1) << (bits & 63)) - 1);
}

uint32_t CPentaxPEFImageParser::compression() {
    uint32_t value = 1;
    return compressionForPath("IFD0", value) ? value : 1;
}

std::shared_ptr<CEmbeddedThumbnail> CPentaxPEFImageParser::embeddedThumbnail(uint64_t requestedMaximumSize) {
    std::vector<std::shared_ptr<CEmbeddedThumbnail>> candidates;
    if (auto first = CTIFFImageParser::embeddedThumbnail(requestedMaximumSize)) candidates.push_back(first);
    if (previewOffset && previewLength) {
        uint32_t orientation = 0;
        orientations.get("IFD0", orientation);
        if (orientation < 1 || orientation > 8) orientation = 0;
        if (auto t = makeJPEGThumbnail(safeint32(int64_t(previewOffset)), previewLength, orientation))
            candidates.push_back(t);
    }
    if (auto t = thumbnailForIFD("IFD2")) candidates.push_back(t);
    return chooseThumbnail(candidates, requestedMaximumSize);
}

bool CPentaxPEFImageParser::locateMakerNote(const tiffEntry_s&) {
    auto s = stream();
    const safeint32 start = s->tell();
    std::string text;
    if (!s->readCString(8u, text) || (text != "AOC" && text != "PENTAX ")) return false;
    const uint16_t mark = s->readUInt16();
    if (mark != 0x4949 && mark != 0x4D4D) return false;
    setMakerNoteByteOrder(mark == 0x4D4D ? kStreamBigEndian : kStreamLittleEndian);
    if (text == "PENTAX ") {
        setMakerNoteBase(start);
        setMakerNoteIFDOffset(safeint32(int64_t(s->tell().value()) - start.value()));
    } else {
        setMakerNoteIFDOffset(s->tell());
    }
    return true;
}

void CPentaxPEFImageParser::handleMakerNoteTag(const std::string& path, const tiffEntry_s& e) {
    CTIFFImageParser::handleMakerNoteTag(path, e);
    const bool full = !isThumbnailRequest();
    auto s = stream();
    switch (e.tag) {
        case kTagPreviewLength:
            if (e.type == kTIFFLong && e.count == 1) previewLength = e.value;
            break;
        case kTagPreviewOffset:
            if (e.type == kTIFFLong && e.count == 1) previewOffset = e.value;
            break;
        case kTagModelID:
            if (e.type == kTIFFLong && e.count == 1) modelID = e.value;
            break;
        case kTagShakeReduction:
            if (e.type != kTIFFByte || e.count < 2) break;
            if (tiffEntryIsInline(e)) {
                shakeReduction = tiffInlineByte(e, 1);
            } else {
                const std::vector<uint8_t> b = readTIFFBytes(s, e.value + 1, 1);
                shakeReduction = b.empty() ? 0 : b[0];
            }
            break;
        case kTagDynamicRangeExpansion: {
            if (!full || e.type != kTIFFUndefined || e.count < 1) break;
            const uint8_t first = e.count <= 4 ? tiffInlineByte(e, 0) : readTIFFBytes(s, e.value, 1).at(0);
            if (first) makerDoubles.set(path + ":ExpandedDynamicRange", 0.5);
            break;
        }
        case kTagBlackLevels:
            if (full && e.type == kTIFFShort && e.count == 4) blackLevelValues.set(path, readTIFFEntryDoubles(e, s));
            break;
        case kTagWhitePoint: {
            if (!full || e.type != kTIFFShort || e.count != 4) break;
            CScopedStreamPosition at(s, safeint32(int64_t(e.value)), kStreamSeekSet);
            for (uint32_t i = 0; i < 4; ++i) wbRecordArrays.setAt(path + ":WhitePoint", i, uint32_t(s->readUInt16()));
            break;
        }
        case kTagHuffmanTable:
            if (full && e.type == kTIFFUndefined) readHuffmanTable(e);
            break;
        default:
            break;
    }
}

std::vector<uint8_t> CPentaxPEFImageParser::huffmanTableFromCodes(const std::vector<uint16_t>& codes,
                                                                  const std::vector<uint8_t>& lengths) {
    const size_t n = codes.size();
    if (lengths.size() != n) throwTelmoraException();
    std::vector<uint8_t> table(16, 0);
    for (uint8_t l : lengths) {
        // A length outside 1..16 gives no usable table.
        if (l < 1 || l > 16) throwTelmoraException();
        ++table[l - 1u];
    }
    uint32_t v = 0;
    for (uint32_t length = 1; length <= 16; ++length) {
        for (uint32_t k = 0; k < table[length - 1]; ++k) {
            for (size_t j = 0; j < n; ++j) {
                if (codes[j] == v) {
                    table.push_back(uint8_t(j));
                    break;
                }
            }
            v += uint32_t(1) << ((12 - length) & 31);
        }
    }
    if (table.size() != 16 + n) throwTelmoraException();
    table.push_back(255);
    return table;
}

void CPentaxPEFImageParser::readHuffmanTable(const tiffEntry_s& e) {
    auto s = stream();
    CScopedStreamPosition at(s, safeint32(int64_t(e.value)), kStreamSeekSet);
    const uint16_t h = s->readUInt16();
    const uint32_t n = (uint32_t(h) + 12) & 15;
    if (e.count < 3 * n + 14) return;
    s->seek(12, kStreamSeekCur);
    std::vector<uint16_t> codes(n);
    for (uint16_t& c : codes) c = s->readUInt16();
    std::vector<uint8_t> lengths(n);
    if (n) s->readExactly(lengths.data(), n, lengths.data(), n);
    huffmanTable = huffmanTableFromCodes(codes, lengths);
}
