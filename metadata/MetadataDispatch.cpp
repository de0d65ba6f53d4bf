#include "metadata/MetadataDispatch.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "metadata/MetadataBytes.h"
#include "metadata/MetadataDictionaries.h"
#include "metadata/MetadataKeys.h"
#include "metadata/MetadataTagTables.h"
#include "metadata/makers/CMetadataParserCIFF.h"
#include "metadata/makers/CMetadataParserNikon.h"
#include "metadata/makers/CMetadataParserPentax.h"
#include "metadata/makers/CMetadataParserSamsung.h"
#include "metadata/makers/CMetadataParserSony.h"
#include "metadata/makers/CMetadataParserMinolta.h"
#include "metadata/makers/CMetadataParserEpson.h"
#include "metadata/makers/CMetadataParserHasselblad.h"
#include "metadata/makers/CMetadataParserKodak.h"
#include "metadata/makers/CMetadataParserLeaf.h"
#include "metadata/makers/CMetadataParserPanasonic.h"
#include "metadata/makers/CMetadataParserFuji.h"
#include "metadata/makers/CMetadataParserOlympus.h"
#include "platform/sorvex/PropertyKeys.h"

namespace {

// The first length bytes of the stream (its position is kept); false on a short read.
bool streamStart(const CStreamRef& stream, uint8_t* out, uint32_t length) {
    if (!stream) return false;
    return callAtBoundary([&] { return stream->readAt(out, 0, length, out, length).value() == length; }, false);
}

template <uint32_t Length, bool (*Probe)(const uint8_t*, size_t)>
bool canParseStart(const CStreamRef& stream) {
    uint8_t bytes[Length] = {};
    return streamStart(stream, bytes, Length) && Probe(bytes, Length);
}

// Whether the TIFF header of the bytes has the given magic; *bigEndian gets the byte order.
bool tiffHeader(const uint8_t* bytes, size_t length, uint16_t magic, bool* bigEndian) {
    if (length < 4) return false;
    if (bytes[0] == 'I' && bytes[1] == 'I' && metadataLoad16(bytes + 2, false) == magic) {
        *bigEndian = false;
        return true;
    }
    if (bytes[0] == 'M' && bytes[1] == 'M' && metadataLoad16(bytes + 2, true) == magic) {
        *bigEndian = true;
        return true;
    }
    return false;
}

constexpr uint16_t kLeafPrivateTag = 34310;

bool canParseLeaf(const CStreamRef& stream) {
    if (!stream) return false;
    return callAtBoundary(
        [&] {
            uint8_t header[8] = {};
            bool bigEndian = false;
            if (!streamStart(stream, header, 8) || !tiffHeader(header, 8, 42, &bigEndian)) return false;
            const uint32_t ifd0 = metadataLoad32(header + 4, bigEndian);
            if (ifd0 > uint32_t(INT32_MAX) - 2) return false;
            uint8_t countBytes[2];
            if (stream->readAt(countBytes, safeint32(ifd0), 2u, countBytes, 2u).value() != 2) return false;
            const uint32_t count = metadataLoad16(countBytes, bigEndian);
            if (count == 0) return false;
            uint8_t entry[12];
            for (uint32_t i = 0; i < count; ++i) {
                const int64_t at = int64_t(ifd0) + 2 + int64_t(i) * 12;
                if (at > INT32_MAX) return false;
                if (stream->readAt(entry, safeint32(at), 12u, entry, 12u).value() != 12) return false;
                if (metadataLoad16(entry, bigEndian) == kLeafPrivateTag) return true;
            }
            return false;
        },
        false);
}

bool containsIgnoringCase(const std::string& text, const char* part) {
    if (!part) return false;
    const size_t n = std::strlen(part);
    if (n > text.size()) return false;
    for (size_t i = 0; i + n <= text.size(); ++i)
        if (strncasecmp(text.c_str() + i, part, n) == 0) return true;
    return false;
}

std::string makeOf(const bk::Dictionary* properties) {
    bk::String* make = stringInSubDictionary(properties, kSXImagePropertyTIFFDictionary, kSXImagePropertyTIFFMake);
    return make ? make->utf8() : std::string();
}

// Rows with a header test, in the order they are tried.
const size_t kProbedRows[] = {kMetadataRowCIFF,    kMetadataRowCanon,   kMetadataRowFuji,     kMetadataRowLeaf,
                              kMetadataRowMinolta, kMetadataRowOlympus, kMetadataRowPanasonic};

const char* const kHasselblad = "Hasselblad";
const char* const kHasselbladPtr = kHasselblad;

}  // namespace

// Header tests

bool probeCIFFHeader(const uint8_t* bytes, size_t length) {
    return length >= 14 && std::memcmp(bytes, "II\x1a\0\0\0HEAPCCDR", 14) == 0;
}

bool probeCanonHeader(const uint8_t* bytes, size_t length) {
    if (length < 12) return false;
    return (std::memcmp(bytes, "II\x2a\0", 4) == 0 && std::memcmp(bytes + 8, "CR\x02\0", 4) == 0) ||
           (std::memcmp(bytes, "MM\0\x2a", 4) == 0 && std::memcmp(bytes + 8, "\xba\xb0\xac\xbb", 4) == 0);
}

bool probeFujiHeader(const uint8_t* bytes, size_t length) {
    return length >= 8 && std::memcmp(bytes, "FUJIFILM", 8) == 0;
}

bool probeLeafHeader(const uint8_t* bytes, size_t length) {
    bool bigEndian = false;
    if (!tiffHeader(bytes, length, 42, &bigEndian) || length < 8) return false;
    const uint64_t ifd0 = metadataLoad32(bytes + 4, bigEndian);
    if (ifd0 + 2 > length) return false;
    const uint32_t count = metadataLoad16(bytes + ifd0, bigEndian);
    if (count == 0 || ifd0 + 2 + uint64_t(count) * 12 > length) return false;
    for (uint32_t i = 0; i < count; ++i)
        if (metadataLoad16(bytes + ifd0 + 2 + i * 12, bigEndian) == kLeafPrivateTag) return true;
    return false;
}

bool probeMinoltaHeader(const uint8_t* bytes, size_t length) {
    return length >= 4 && std::memcmp(bytes, "\0MRM", 4) == 0;
}

bool probeOlympusHeader(const uint8_t* bytes, size_t length) {
    return length >= 4 &&
           (std::memcmp(bytes, "MMOR", 4) == 0 || std::memcmp(bytes, "IIRO", 4) == 0 || std::memcmp(bytes, "IIRS", 4) == 0);
}

bool probePanasonicHeader(const uint8_t* bytes, size_t length) {
    return length >= 4 && (std::memcmp(bytes, "IIU\0", 4) == 0 || std::memcmp(bytes, "MM\0U", 4) == 0);
}

extern const metadataParserRow kMetadataParserRows[kMetadataRowCount] = {
    {probeCIFFHeader, canParseStart<14, probeCIFFHeader>, CMetadataParserCIFF::create, "canon", nullptr, nullptr},
    {probeCanonHeader, canParseStart<12, probeCanonHeader>, CMetadataParserCanon::create, "canon", nullptr, nullptr},
    {nullptr, nullptr, CMetadataParserEpson::create, "epson", nullptr, nullptr},
    {probeFujiHeader, canParseStart<8, probeFujiHeader>, CMetadataParserFuji::create, "fujifilm", nullptr, nullptr},
    {nullptr, nullptr, CMetadataParserHasselblad::create, "hasselblad", nullptr, nullptr},
    {nullptr, nullptr, CMetadataParserKodak::create, "kodak", nullptr, nullptr},
    {probeLeafHeader, canParseLeaf, CMetadataParserLeaf::create, "leaf", nullptr, nullptr},
    {probeMinoltaHeader, canParseStart<4, probeMinoltaHeader>, CMetadataParserMinolta::create, "minolta", nullptr,
     nullptr},
    {nullptr, nullptr, CMetadataParserNikon::create, "nikon", nullptr, nullptr},
    {probeOlympusHeader, canParseStart<4, probeOlympusHeader>, CMetadataParserOlympus::create, "olympus", nullptr, nullptr},
    {probePanasonicHeader, canParseStart<4, probePanasonicHeader>, CMetadataParserPanasonic::create, "panasonic", "leica", nullptr},
    {nullptr, nullptr, CMetadataParserPentax::create, "pentax", "samsung techwin", "ricoh"},
    {nullptr, nullptr, CMetadataParserSamsung::create, "samsung", nullptr, nullptr},
    {nullptr, nullptr, CMetadataParserSony::create, "sony", nullptr, nullptr},
};

CMetadataParser* createPentaxMetadataParser(const CStreamRef& stream, bk::MutableDictionary* properties, bk::Data* xmp) {
    const metadataParserRow& row = kMetadataParserRows[kMetadataRowPentax];
    return row.create ? row.create(stream, properties, xmp) : nullptr;
}

// Make and model

namespace {
const metadataTagDescriptor_s kMakeModelTable[] = {
    {271, kMetadataTypeASCII, 0, &kSXImagePropertyTIFFDictionary, &kSXImagePropertyTIFFMake, nullptr, kMetadataToHost,
     nullptr},
    {272, kMetadataTypeASCII, 0, &kSXImagePropertyTIFFDictionary, &kSXImagePropertyTIFFModel, nullptr, kMetadataToHost,
     nullptr},
    {46279, kMetadataTypeByte, 0, &kSXImagePropertyTIFFDictionary, &kSXImagePropertyTIFFMake,
     CMetadataParserMakeModel::handleMake, kMetadataToHost, nullptr},
    kMetadataEndRow,
};
}  // namespace

CMetadataParserMakeModel* CMetadataParserMakeModel::create(const CStreamRef& stream, bk::MutableDictionary* properties,
                                                           bk::Data* xmp) {
    return createAutoreleasedParser<CMetadataParserMakeModel>(stream, properties, xmp);
}

const metadataTagDescriptor_s* CMetadataParserMakeModel::ifd0Table() { return kMakeModelTable; }

bool CMetadataParserMakeModel::isIFD0Table(const metadataTagDescriptor_s* table) { return table == kMakeModelTable; }

void CMetadataParserMakeModel::handleMake(CMetadataParser* parser, const std::string&, const metadataTagDescriptor_s&,
                                          const metadataIFDEntry_s&, int64_t, bool, bool) {
    auto* p = dynamic_cast<CMetadataParserExif*>(parser);
    if (!p) return;
    mutableSubDictionary(p->properties(), kSXImagePropertyTIFFDictionary, false)
        ->setValue(kSXImagePropertyTIFFMake, bk::String::create(kHasselbladPtr));
}

// The dispatcher

CMetadataParser* createMetadataParserWithRows(std::span<const metadataParserRow> rows, const CStreamRef& stream,
                                              bk::MutableDictionary* properties, bk::Data* xmp, bool keepExifCopy) {
    bk::AutoreleasePool scope;
    bk::Ref<bk::MutableDictionary> own;
    if (!properties) {
        own = bk::MutableDictionary::create();
        properties = own.get();
    }
    auto rowCreate = [&](const metadataParserRow& row, bk::MutableDictionary* into) -> CMetadataParser* {
        return row.create ? row.create(stream, into, xmp) : nullptr;
    };
    std::string make = makeOf(properties);
    bool triedMakeModel = false;
    CMetadataParser* result = nullptr;
    for (int pass = 0; pass < 3 && !result; ++pass) {
        if (!make.empty()) {
            for (const metadataParserRow& row : rows) {
                if (!containsIgnoringCase(make, row.make1) && !containsIgnoringCase(make, row.make2) &&
                    !containsIgnoringCase(make, row.make3))
                    continue;
                bk::Ref<bk::MutableDictionary> trialProperties = bk::MutableDictionary::create();
                CMetadataParser* trial = rowCreate(row, trialProperties.get());
                if (!trial) continue;
                trial->parse();
                if (!trial->isAccepted()) continue;
                if (keepExifCopy)
                    if (bk::Dictionary* exif = trialProperties->getDictionary(kSXImagePropertyExifDictionary))
                        properties->setValue(kMetadataExifPropertiesKey, exif);
                if (CMetadataParser* chosen = rowCreate(row, properties)) {
                    chosen->makerNoteFooterOffset = trial->makerNoteFooterOffset;
                    chosen->makerNoteFooterBigEndian = trial->makerNoteFooterBigEndian;
                    return chosen;
                }
                break;
            }
        }
        for (size_t index : kProbedRows) {
            if (index >= rows.size() || !rows[index].canParse || !rows[index].canParse(stream)) continue;
            result = rowCreate(rows[index], properties);
            break;
        }
        if (!result && !triedMakeModel) {
            triedMakeModel = true;
            if (CMetadataParserMakeModel* m = CMetadataParserMakeModel::create(stream, properties, xmp)) {
                m->parse();
                make = makeOf(properties);
                // A DNG of a maker with a parser goes to the next pass, which tries that maker's parser on it
                // (the maker note the DNG keeps in its private data); other DNGs take the plain parser.
                const bool makerParser = std::any_of(rows.begin(), rows.end(), [&](const metadataParserRow& row) {
                    return row.create && (containsIgnoringCase(make, row.make1) || containsIgnoringCase(make, row.make2) ||
                                          containsIgnoringCase(make, row.make3));
                });
                if (m->isDNG() && !makerParser) result = CMetadataParserExif::create(stream, properties, xmp);
            }
        }
    }
    return result ? result : CMetadataParserExif::create(stream, properties, xmp);
}

CMetadataParser* createMetadataParser(const CStreamRef& stream, bk::MutableDictionary* properties, bk::Data* xmp,
                                      bool keepExifCopy) {
    return createMetadataParserWithRows(kMetadataParserRows, stream, properties, xmp, keepExifCopy);
}

// Entry points

namespace {

// Runs the chosen parser over the stream; false when none could be made. Exceptions of the parse are
// dropped; what was written stays, except the temporary values.
bool parseOver(const std::function<CStreamRef()>& open, bool atBaseZero, bk::MutableDictionary* properties,
               bk::Data* xmp) {
    bk::AutoreleasePool values;
    CScopedAutoreleasePool pool;
    bk::Ref<bk::MutableDictionary> own;
    if (!properties) {
        own = bk::MutableDictionary::create();
        properties = own.get();
    }
    bool made = true;
    callAtBoundary(
        [&] {
            CStreamRef stream = open();
            CScopedStreamBaseOffset base(stream, atBaseZero ? safeuint32(0u) : safeuint32(0xFFFFFFFFu));
            CMetadataParser* parser = createMetadataParser(stream, properties, xmp, false);
            if (!parser) made = false;
            if (!parser) throwTelmoraException();
            parser->parse();
            return true;
        },
        false);
    removeTemporaryProperties(properties);
    return made;
}

}  // namespace

void parseMetadataFromReadSession(CReadSession* session, bk::MutableDictionary* properties, bk::Data* xmp) {
    parseOver([&] { return CStream::createForReadSession(session); }, true, properties, xmp);
}

void parseMetadataFromPath(const std::string& path, bk::MutableDictionary* properties, bk::Data* xmp) {
    parseOver([&] { return CStream::createForPath(path.c_str()); }, true, properties, xmp);
}

bool parseMetadataFromStream(const CStreamRef& stream, bk::MutableDictionary* properties, bk::Data* xmp) {
    return parseOver([&] { return stream; }, false, properties, xmp);
}

TELMORA_EXPORT void ReadMakerNoteProps(SXImageReadSessionRef readSession, BKMutableDictionaryRef properties,
                                       uint32_t makerNoteOffset, int64_t baseOffset, SXBool byteSwapped) {
    if (!readSession || !properties) return;
    callAtBoundary(
        [&] {
            bk::AutoreleasePool values;
            CScopedAutoreleasePool pool;
            callAtBoundary(
                [&] {
                    CStreamRef stream = CStream::createForReadSession(readSession);
                    CMetadataParser* parser = createMetadataParser(stream, properties, nullptr, true);
                    if (!parser) return false;
                    bk::Ref<bk::Dictionary> exif =
                        bk::retained(bk::as<bk::Dictionary>(properties->get(kMetadataExifPropertiesKey)));
                    properties->removeValue(kMetadataExifPropertiesKey);
                    parser->parseMakerNote(makerNoteOffset, 0, baseOffset, byteSwapped != 0, false, exif.get());
                    return true;
                },
                false);
            removeTemporaryProperties(properties);
            return true;
        },
        false);
}
