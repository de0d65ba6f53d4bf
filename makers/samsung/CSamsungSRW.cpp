/*
 * Recognises Samsung SRW raw files, reads their maker note and sets up the decoding of their
 * samples. While the TIFF base class walks the file, the parser picks up a key array from the
 * maker note and subtracts it from the white point and black levels that follow, so the keys have
 * to be met first. The results are stored under tag paths, from which the raw-image class later
 * answers for black level and white balance. That class also builds the unpacker, from its own
 * set-up numbers or through its base class. Both classes become available once
 * installSamsungFamily has run.
 */
#include "makers/samsung/CSamsungSRW.h"

#include <algorithm>
#include <mutex>

#include "core/CTelmoraException.h"
#include "makers/frame/CTagValueParsers.h"
#include "parsing/CEmbeddedThumbnail.h"
#include "makers/frame/FamilyParserCreate.h"
#include "parsing/ParserTypes.h"
#include "rawimage/RawImageCreation.h"
#include "support/FactoryRegistry.h"
#include "unpack/CPacked12SwappedUnpacker.h"
#include "unpack/CPacked12Unpacker.h"
#include "unpack/CUnpackedUnpacker.h"

namespace {

enum : uint16_t {
    kTagSubIFD = 53,
    kTagKeyArray = 40992,
    kTagWhitePoint = 40993,
    kTagBlackLevels = 41000,
};
// Serves both as the exact count the key tag must have and as the modulus for picking a key.
constexpr size_t kKeyLength = 11;

geomRect_t toGeomRect(const packedRect_s& r) {
    return makeGeomRect(safeint32(uint64_t(r.x())).value(), safeint32(uint64_t(r.y())).value(),
                        safeint32(uint64_t(r.width())).value(), safeint32(uint64_t(r.height())).value());
}

}  // namespace

CSamsungSRWImageParser::CSamsungSRWImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly,
                                               bk::MutableDictionary* properties, bk::Data* xmp)
    : CTIFFImageParser(stream, thumbnailOnly, properties, xmp) {}

CSamsungSRWImageParser::~CSamsungSRWImageParser() = default;

// Decides by the make from an identification parse shared through the slot, so a full parser is
// built only for a match. The test is a case-sensitive search for "SAMSUNG" anywhere in the make;
// null means the file is not for this parser. The returned parser is autoreleased, so a caller
// that keeps it must retain it.
CImageParser* CSamsungSRWImageParser::create(const std::shared_ptr<CStream>& stream, CData*,
                                             uint64_t* identificationSlot, bool thumbnailOnly,
                                             bk::MutableDictionary* properties, bk::Data* xmp) {
    CTIFFIdentificationImageParser* id = sharedIdentification(stream, identificationSlot, thumbnailOnly);
    if (!id || id->make().find("SAMSUNG") == std::string::npos) return nullptr;
    auto* parser = new CSamsungSRWImageParser(stream, thumbnailOnly, properties, xmp);
    parser->autorelease();
    return parser;
}

std::vector<std::string> CSamsungSRWImageParser::cameraKeyParts() { return {"srw", "samsung", modelWithoutSpaces()}; }

// Data of compression 32769 are read as little-endian 16-bit samples even in a big-endian
// container; other data follow the base class.
uint64_t CSamsungSRWImageParser::rawDataByteOrder() {
    return compression() == 32769 ? uint64_t(kStreamLittleEndian) : CTIFFImageParser::rawDataByteOrder();
}

uint32_t CSamsungSRWImageParser::rawDataOffset() { return firstDataOffset(kRawPath); }
uint32_t CSamsungSRWImageParser::rawDataLength() { return dataByteCount(kRawPath); }
uint64_t CSamsungSRWImageParser::rawSize() { return imageSizeForPath(kRawPath); }

// Derives the level from the first bits-per-sample value: 12 gives 4095 and 14 gives 16383. From
// 16 to 63 bits the cast keeps the low 16 bits, which is 65535, the same as for a missing tag. The
// & 63 keeps the shift within the 64-bit type.
uint32_t CSamsungSRWImageParser::whiteLevel() {
    uint32_t bits;
    if (!bitsPerSamples.getAt(kRawPath, 0, bits)) return 65535;
    return uint16_t((uint64_t(1) << (bits & 63)) - 1);
}

// A missing tag counts as 1, which is TIFF's number for uncompressed data.
uint32_t CSamsungSRWImageParser::compression() {
    uint32_t value = 1;
    return compressionForPath(kRawPath, value) ? value : 1;
}

// The packed size holds the width in its low half and the height in its high half. Compressions
// other than the two handled here give null, and that includes the default of 1.
std::shared_ptr<CUnpacker> CSamsungSRWImageParser::createUnpacker(uint64_t sensorSize, const packedRect_s& activeRect) {
    const unpackSize_s size{pairLow(sensorSize), pairHigh(sensorSize)};
    const geomRect_t rect = toGeomRect(activeRect);
    switch (compression()) {
        case 32769:
            return std::make_shared<CUnpackedUnpacker>(streamPtr(), rawDataOffset(), size, rect, 16);
        case 32770: {
            auto u = std::make_shared<CPacked12Unpacker>(streamPtr(), rawDataOffset(), size, rect);
            u->setSkipBytes(0);
            u->setFieldCount(1);
            return u;
        }
        default:
            return nullptr;
    }
}

// Places without a usable thumbnail are left out, and the choice among the rest depends on the
// requested size. The maker note's sub-IFD can be found here because handleMakerNoteTag reads tag
// 53.
std::shared_ptr<CEmbeddedThumbnail> CSamsungSRWImageParser::embeddedThumbnail(uint64_t requestedMaximumSize) {
    std::vector<std::shared_ptr<CEmbeddedThumbnail>> candidates;
    for (const char* path : {"IFD0:SUBIFD0", "IFD0:EXIF:MAKERNOTE:SUBIFD0", "IFD1:SUBIFD0"})
        if (auto t = thumbnailForIFD(path)) candidates.push_back(t);
    return chooseThumbnail(candidates, requestedMaximumSize);
}

// Expects the stream to stand at the start of the maker note. The directory begins right there,
// and offsets inside it count from that point: with a stream base of 0 and a note at 900, offset
// 100 means position 1000.
bool CSamsungSRWImageParser::locateMakerNote(const tiffEntry_s&) {
    auto s = stream();
    setMakerNoteByteOrder(s->byteOrder());
    setMakerNoteBase(safeint32(int64_t(s->baseOffset().value()) + s->tell().value()));
    setMakerNoteIFDOffset(0);
    return true;
}

// A thumbnail request skips the keys and both levels. A tag with an unexpected type or count is
// passed over silently, but a well-formed white point or black level without a complete key array
// throws.
void CSamsungSRWImageParser::handleMakerNoteTag(const std::string& path, const tiffEntry_s& e) {
    CTIFFImageParser::handleMakerNoteTag(path, e);
    const bool full = !isThumbnailRequest();
    auto s = stream();
    switch (e.tag) {
        case kTagSubIFD:
            if (e.type == kTIFFLong && e.count == 1) readSubIFDs(path, e);
            break;
        case kTagKeyArray: {
            if (!full || e.type != kTIFFLong || e.count != kKeyLength) break;
            // Eleven 4-byte numbers do not fit a TIFF entry's value field, so the value is an
            // offset to them.
            CScopedStreamPosition at(s, safeint32(int64_t(e.value)), kStreamSeekSet);
            // Clearing first lets a repeated key tag replace the keys; appending would break the
            // length check of the later tags.
            keyArray.clear();
            for (size_t i = 0; i < kKeyLength; ++i) keyArray.push_back(s->readUInt32());
            break;
        }
        case kTagWhitePoint: {
            if (!full || e.type != kTIFFLong || e.count != 4) break;
            if (keyArray.size() != kKeyLength) throwTelmoraException();
            CScopedStreamPosition at(s, safeint32(int64_t(e.value)), kStreamSeekSet);
            for (uint32_t i = 0; i < 4; ++i) {
                const uint32_t w = s->readUInt32();
                wbRecordArrays.setAt(path + ":WhitePoint", i, w);
                // The white point uses keys 4 to 7, the black levels below use keys 0 to 3. The
                // subtraction is unsigned and wraps modulo 2^32. The stored form is kept beside
                // the decrypted one under its own path.
                wbRecordArrays.setAt(path + ":WhitePointDecrypted", i, w - keyArray[(i + 4) % kKeyLength]);
            }
            break;
        }
        case kTagBlackLevels: {
            if (!full || e.type != kTIFFSLong || e.count != 4) break;
            if (keyArray.size() != kKeyLength) throwTelmoraException();
            CScopedStreamPosition at(s, safeint32(int64_t(e.value)), kStreamSeekSet);
            std::vector<double> levels;
            for (uint32_t i = 0; i < 4; ++i) {
                // Widened to 64 bits so that a signed level and an unsigned key subtract without
                // wrapping. A stored 1100 with key 1000 gives 100; a stored 900 would give -100
                // and is raised to 0.
                const int64_t b = int64_t(s->readInt32()) - int64_t(keyArray[i]);
                levels.push_back(double(std::max<int64_t>(b, 0)));
            }
            blackLevelValues.set(path + ":BlackLevel", levels);
            break;
        }
        default:
            break;
    }
}

std::vector<double> CRawImageSamsungSRWBase::asShotWhiteBalance() {
    CRemapWhiteBalanceTagParser remap(0, 0);
    return parser()->makerArrayAsDoubles(whiteBalancePath(), remap, 3);
}

// The maker note's levels count only when the black level source is 10 and exactly four are
// present; otherwise the answer is four zeros.
std::vector<double> CRawImageSamsungSRWBase::blackLevelOffset() {
    std::vector<double> levels;
    if (effectiveBlackLevelSource() == 10 && parser()->blackLevelArray("IFD0:EXIF:MAKERNOTE:BlackLevel", levels) &&
        levels.size() == 4)
        return levels;
    return std::vector<double>(4, 0.0);
}

// The first set-up number picks the unpacker: 4 takes one further number, 5 takes the field count
// and then the skip bytes. An empty list or another number leaves the choice to the base class.
void CRawImageSamsungSRWBase::createUnpacker() {
    const std::vector<int32_t> setup = unpackerSetup();
    const CStreamRef stream = parser()->streamPtr();
    const geomSize_t sensor = effectiveSensorSize();
    const unpackSize_s size{safeuint32(int64_t(sensor.width)).value(), safeuint32(int64_t(sensor.height)).value()};
    const geomRect_t rect = effectiveActiveRect();
    if (!setup.empty() && setup[0] == 4) {
        // Negative numbers are refused before the cast, which would turn -1 into 4294967295.
        if (setup.size() < 2 || setup[1] < 0) throwTelmoraException();
        mUnpacker = std::make_shared<CUnpackedUnpacker>(stream, rawDataOffset(), size, rect, uint32_t(setup[1]));
    } else if (!setup.empty() && setup[0] == 5) {
        if (setup.size() < 3 || setup[1] < 0 || setup[2] < 0) throwTelmoraException();
        auto u = std::make_shared<CPacked12SwappedUnpacker>(stream, rawDataOffset(), size, rect);
        u->setFieldCount(uint32_t(setup[1]));
        u->setSkipBytes(uint32_t(setup[2]));
        mUnpacker = u;
    } else {
        CRawImagePluginBase::createUnpacker();
    }
    // Reached on every branch, so a base class that found no unpacker also ends in an exception,
    // not in a null pointer used later.
    if (!mUnpacker) throwTelmoraException();
}

void installSamsungFamily() {
    static std::once_flag once;
    // Repeated or concurrent calls register the family only once.
    std::call_once(once, [] {
        provideParserFactoryMaker("CSamsungSRWImageParser", makeParserFactory<CSamsungSRWImageParser>);
        provideRawImageFactoryMaker("CRawImageSamsungSRWBase", makeRawImageFactory<CRawImageSamsungSRWBase>);
        registerParserCreateFunction("com.samsung.raw-image", createFamilyParser<CSamsungSRWImageParser>);
    });
}
