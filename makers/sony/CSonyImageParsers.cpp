#include "makers/sony/CSonyImageParsers.h"

#include <algorithm>
#include <cstring>

#include "core/CTelmoraException.h"
#include "makers/frame/FamilyParserCreate.h"
#include "makers/frame/MakerValues.h"
#include "parsing/ParserTypes.h"
#include "platform/sorvex/Sorvex.h"
#include "unpack/CPacked12SwappedUnpacker.h"
#include "unpack/CSonyA100Unpacker.h"
#include "unpack/CSonyCompressedUnpacker.h"
#include "unpack/CUnpackedUnpacker.h"

namespace {

enum : uint16_t {
    kTagSubIFDs = 330,
    kTagDNGPrivateData = 50740,
    kTagRecommendedExposureIndex = 34866,
    kTagRawFileType = 0x7000,
    kTagToneCurveBreakpoints = 0x7010,
    kTagToneCurveOffsets = 0x7011,
    kTagDistortionSetting = 0x7036,
    kTagDistortionSetting2 = 0x7981,
    kTagDistortionParameters = 0x7037,
    kTagSR2SubIFDOffset = 0x7200,
    kTagSR2SubIFDLength = 0x7201,
    kTagSR2SubIFDKey = 0x7221,
    kTagInformationBlock = 0x7250,
    kTagBlackLevels = 0x7300,
    kTagBlackLevels2 = 0x7310,
    kTagWBLevels = 0x7303,
    kTagWBLevels2 = 0x7313,
    kTagWhiteLevels = 0x7306,
    kTagModelID = 0xB001,
};

// Read in the stream's byte order: the bytes 00 4D 52 49 and 00 57 42 47 of a little-endian file.
constexpr uint32_t kInformationMark = 0x49524D00u;
constexpr uint32_t kWBGBlock = 0x47425700u;
constexpr uint32_t kReadLimit = 100000;
constexpr uint32_t kPadWords = 128;
// The seeding step of the pad: a 32-bit linear congruential generator with the format's constants
// (documented with the SR2SubIFDKey tag in ExifTool's Sony tag notes).
constexpr uint32_t kPadMultiplier = 48828125u;
constexpr uint32_t kPadIncrement = 1u;

geomRect_t toGeomRect(const packedRect_s& r) {
    return makeGeomRect(safeint32(uint64_t(r.x())).value(), safeint32(uint64_t(r.y())).value(),
                        safeint32(uint64_t(r.width())).value(), safeint32(uint64_t(r.height())).value());
}

template <typename P>
CImageParser* made(P* parser) {
    parser->autorelease();
    return parser;
}

// The four SHORT (or, where allowed, SSHORT) values of an entry of count 4.
bool fourShorts(CTIFFImageParser& parser, const tiffEntry_s& e, bool signedToo, std::vector<uint16_t>& out) {
    if (e.count != 4 || !(e.type == kTIFFShort || (signedToo && e.type == kTIFFSShort))) return false;
    out = readTIFFEntryUInt16s(e, parser.stream());
    return out.size() == 4;
}

// The key of an UNDEFINED entry of count 4: the four stored bytes read little-endian.
uint32_t keyOf(const CStreamRef& s, const tiffEntry_s& e) {
    return s->byteOrder() == kStreamLittleEndian ? e.value : __builtin_bswap32(e.value);
}

// The stored levels common to the SR2 sub-IFDs of both parsers. The ARW parser also takes SSHORT values
// and the second tag numbers.
bool handleSR2Levels(CTIFFImageParser& parser, const std::string& path, const tiffEntry_s& e, bool arw) {
    std::vector<uint16_t> v;
    const bool black = e.tag == kTagBlackLevels || (arw && e.tag == kTagBlackLevels2);
    const bool wb = e.tag == kTagWBLevels || (arw && e.tag == kTagWBLevels2);
    const bool white = e.tag == kTagWhiteLevels;
    if (!black && !wb && !white) return false;
    if (!fourShorts(parser, e, arw, v)) return true;
    if (black) parser.blackLevelValues.set(path + ":BlackLevels", std::vector<double>(v.begin(), v.end()));
    if (wb) parser.wbRecordArrays.set(path + ":WBLevels", std::vector<uint32_t>(v.begin(), v.end()));
    if (white) parser.whiteLevels.set(path + ":0x7306", {double(*std::max_element(v.begin(), v.end()))});
    return true;
}

// A stream over the plain copy of [offset, offset + length) of the file, addressed by file offsets.
class CPlacedMemoryStream final : public CStream {
public:
    CPlacedMemoryStream(const std::vector<uint8_t>& bytes, uint32_t at)
        : CStream(nullptr), mBytes(bytes), mAt(at) {}
    safeuint32 size() override { return safeuint32(uint64_t(mAt) + mBytes.size()); }
    safeuint32 read(void* destination, const safeuint32& count, const void* bufferStart,
                    const safeuint32& bufferSize) override {
        checkDestination(destination, count, bufferStart, bufferSize);
        if (mCursor < int64_t(mAt) || mCursor >= int64_t(mAt) + int64_t(mBytes.size())) return 0u;
        const size_t from = size_t(mCursor - int64_t(mAt));
        const size_t n = std::min<size_t>(count.value(), mBytes.size() - from);
        std::memmove(destination, mBytes.data() + from, n);
        mCursor += int64_t(n);
        return safeuint32(uint64_t(n));
    }
    void seek(const safeint32& offset, int whence) override {
        int64_t target = offset.value();
        if (whence == kStreamSeekCur) target += mCursor;
        else if (whence == kStreamSeekEnd) target += int64_t(mAt) + int64_t(mBytes.size());
        else if (whence != kStreamSeekSet) throwTelmoraException();
        if (target < 0) throwTelmoraException();
        mCursor = target;
    }
    safeint32 tell() override { return safeint32(mCursor); }

private:
    const std::vector<uint8_t>& mBytes;
    uint32_t mAt;
    int64_t mCursor = 0;
};

}  // namespace

// The SR2 sub-IFD scheme

std::vector<uint32_t> sr2Pad(uint32_t key) {
    std::vector<uint32_t> pad(kPadWords, 0);
    for (int p = 0; p < 4; ++p) {
        key = key * kPadMultiplier + kPadIncrement;
        pad[size_t(p)] = key;
    }
    pad[3] = pad[3] << 1 | (pad[0] ^ pad[2]) >> 31;
    for (size_t p = 4; p < kPadWords - 1; ++p)
        pad[p] = (pad[p - 4] ^ pad[p - 2]) << 1 | (pad[p - 3] ^ pad[p - 1]) >> 31;
    return pad;
}

void sr2Decipher(uint8_t* bytes, size_t length, uint32_t key) {
    std::vector<uint32_t> pad = sr2Pad(key);
    const size_t words = length / 4;
    for (size_t i = 0; i < words; ++i) {
        const uint32_t w = pad[i % kPadWords] ^ pad[(i + 64) % kPadWords];
        pad[(i + 127) % kPadWords] = w;
        uint8_t* p = bytes + 4 * i;
        const uint32_t plain = (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]) ^ w;
        p[0] = uint8_t(plain >> 24);
        p[1] = uint8_t(plain >> 16);
        p[2] = uint8_t(plain >> 8);
        p[3] = uint8_t(plain);
    }
}

std::vector<uint8_t> sr2SubIFDBytes(const CStreamRef& stream, uint32_t offset, uint32_t length, uint32_t key,
                                    const sr2Lengths_s& accepted) {
    if (offset == 0 || length == 0 || length < accepted.minimum || length > accepted.maximum) return {};
    if (accepted.multipleOf4 && length % 4 != 0) return {};
    // Zero-filled first: a partial last word is neither read nor deciphered.
    std::vector<uint8_t> bytes(length, 0);
    const uint32_t whole = length / 4 * 4;
    CScopedStreamPosition at(stream, safeint32(int64_t(offset)), kStreamSeekSet);
    stream->readExactly(bytes.data(), whole, bytes.data(), safeuint32(uint64_t(bytes.size())));
    sr2Decipher(bytes.data(), whole, key);
    return bytes;
}

void readSR2SubIFD(CTIFFImageParser& parser, const std::string& path, uint32_t offset, uint32_t length, uint32_t key,
                   const sr2Lengths_s& accepted) {
    const std::vector<uint8_t> plain = sr2SubIFDBytes(parser.stream(), offset, length, key, accepted);
    if (plain.empty()) return;
    auto placed = std::make_shared<CPlacedMemoryStream>(plain, offset);
    placed->setByteOrder(kStreamLittleEndian);
    placed->seek(safeint32(int64_t(offset)), kStreamSeekSet);
    struct restore_s {
        CTIFFImageParser& parser;
        std::shared_ptr<CStream> file;
        ~restore_s() { parser.exchangeStream(file); }
    } restore{parser, parser.exchangeStream(placed)};
    parser.readIFD(path);
}

// ARW

CSonyARWImageParser::CSonyARWImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly,
                                         bk::MutableDictionary* properties, bk::Data* xmp)
    : CTIFFImageParser(stream, thumbnailOnly, properties, xmp) {}

CSonyARWImageParser::~CSonyARWImageParser() = default;

CImageParser* CSonyARWImageParser::create(const std::shared_ptr<CStream>& stream, CData*, uint64_t* identificationSlot,
                                          bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp) {
    CTIFFIdentificationImageParser* id = sharedIdentification(stream, identificationSlot, thumbnailOnly);
    if (!id) return nullptr;
    const std::string make = id->make(), model = id->model();
    if (make.find("SONY") == std::string::npos && make.find("HASSELBLAD") == std::string::npos) return nullptr;
    if (model.find("DSC-R1") != std::string::npos || !id->hasTag(kTagDNGPrivateData)) return nullptr;
    return made(new CSonyARWImageParser(stream, thumbnailOnly, properties, xmp));
}

std::vector<std::string> CSonyARWImageParser::cameraKeyParts() {
    return {"arw", "sony", std::to_string(int32_t(sonyModelID))};
}

uint32_t CSonyARWImageParser::rawDataOffset() {
    if (a100RawDataOffset) return safeuint32(a100RawDataOffset).value();
    return firstDataOffset(kRawPath);
}

uint32_t CSonyARWImageParser::rawDataLength() { return a100RawDataOffset ? 0 : dataByteCount(kRawPath); }

uint64_t CSonyARWImageParser::rawSize() { return imageSizeForPath(a100RawDataOffset ? "IFD0" : kRawPath); }

uint32_t CSonyARWImageParser::rawFileType() {
    uint16_t type = 0;
    sonyRawFileType.get(kRawPath, type);
    return type;
}

std::shared_ptr<CUnpacker> CSonyARWImageParser::createUnpacker(uint64_t sensorSize, const packedRect_s& activeRect) {
    const CStreamRef s = streamPtr();
    const uint32_t offset = rawDataOffset();
    const unpackSize_s size{pairLow(sensorSize), pairHigh(sensorSize)};
    const geomRect_t rect = toGeomRect(activeRect);
    std::shared_ptr<CUnpacker> unpacker;
    const auto a100 = [&] { return std::make_shared<CSonyA100Unpacker>(s, offset, size, rect); };
    if (!hasRawFileType()) return a100();
    std::vector<uint16_t> breakpoints, offsets;
    switch (rawFileType()) {
        case 0:
            unpacker = std::make_shared<CUnpackedUnpacker>(s, offset, size, rect);
            break;
        case 1: {
            auto packed = std::make_shared<CPacked12SwappedUnpacker>(s, offset, size, rect);
            packed->setSkipBytes(0);
            packed->setFieldCount(1);
            unpacker = packed;
            break;
        }
        case 2:
            if (toneCurveBreakpoints.get(kRawPath, breakpoints) && toneCurveOffsets.get(kRawPath, offsets)) {
                auto compressed = std::make_shared<CSonyCompressedUnpacker>(s, offset, size, rect);
                compressed->setCurveBreakpoints(breakpoints);
                compressed->setCurveOffsets(offsets);
                unpacker = compressed;
                break;
            }
            return a100();
        case 3:
            return a100();
        default:
            return nullptr;
    }
    unpacker->setDataSize(safeuint32(uint64_t(rawDataLength())));
    unpacker->setByteOrder(static_cast<uint32_t>(rawDataByteOrder()));
    return unpacker;
}

void CSonyARWImageParser::handleTag(const std::string& path, const tiffEntry_s& e) {
    const bool thumbnail = isThumbnailRequest();
    auto s = stream();
    switch (e.tag) {
        case kTagSubIFDs: {
            if (thumbnail) return;
            uint32_t width = 0;
            if (model() == "DSLR-A100" && imageWidths.get("IFD0", width) && width == 3872) {
                a100RawDataOffset = e.value;
                return;
            }
            break;
        }
        case kTagDNGPrivateData:
            if (path != "IFD0" || e.type != kTIFFByte || e.count != 4 || thumbnail) break;
            readPrivateBlock(path + ":DNGPrivate", keyOf(s, e));
            return;
        case kTagRawFileType:
            if (path != kRawPath || e.type != kTIFFShort || e.count != 1 || thumbnail) break;
            sonyRawFileType.set(path, tiffInlineShort(e, 0));
            return;
        case kTagToneCurveBreakpoints:
        case kTagToneCurveOffsets: {
            if (path != kRawPath || e.type != kTIFFShort || e.count != 4 || thumbnail) break;
            std::vector<uint16_t> v;
            if (readUInt16Array(e, v, kReadLimit) && v.size() == 4)
                (e.tag == kTagToneCurveBreakpoints ? toneCurveBreakpoints : toneCurveOffsets).set(path, v);
            return;
        }
        case kTagDistortionSetting:
        case kTagDistortionSetting2:
            if (e.type != kTIFFShort || e.count != 1) break;
            distortionSettingValue = tiffInlineShort(e, 0);
            return;
        case kTagDistortionParameters: {
            if (e.type != kTIFFSShort || e.count != 17) break;
            CScopedStreamPosition at(s, safeint32(int64_t(e.value)), kStreamSeekSet);
            const int16_t n = s->readInt16();
            if (n > 16) return;
            for (int16_t i = 0; i < n; ++i) distortionParameters.push_back(s->readInt16());
            return;
        }
        case kTagSR2SubIFDOffset:
            if (e.type != kTIFFLong || e.count != 1) break;
            sr2SubIFDOffset = e.value;
            return;
        case kTagSR2SubIFDLength:
            if (e.type != kTIFFLong || e.count != 1) break;
            sr2SubIFDLength = e.value;
            return;
        case kTagSR2SubIFDKey:
            if (e.type != kTIFFUndefined || e.count != 4) break;
            readSR2SubIFD(*this, path + ":SR2SubIFD", sr2SubIFDOffset, sr2SubIFDLength, keyOf(s, e), kARWLengths);
            return;
        case kTagInformationBlock:
            if (thumbnail) break;
            readInformationBlock(path + ":MRWInfo", e.value);
            return;
        default:
            if (handleSR2Levels(*this, path, e, true)) return;
            break;
    }
    CTIFFImageParser::handleTag(path, e);
}

void CSonyARWImageParser::readPrivateBlock(const std::string& path, uint32_t offset) {
    auto s = stream();
    CScopedStreamPosition at(s, safeint32(int64_t(offset)), kStreamSeekSet);
    if (s->readUInt32() == kInformationMark) {
        readInformationBlock(path + ":MRWInfo", offset);
        return;
    }
    s->seek(safeint32(int64_t(offset)), kStreamSeekSet);
    readIFD(path + ":SR2Private");
}

void CSonyARWImageParser::readInformationBlock(const std::string& path, uint32_t offset) {
    auto s = stream();
    CScopedStreamPosition at(s, safeint32(int64_t(offset)), kStreamSeekSet);
    if (s->readUInt32() != kInformationMark) return;
    const uint64_t end = uint64_t(offset) + 8 + s->readUInt32();
    if (end > INT32_MAX) throwTelmoraException();
    uint64_t position = uint64_t(offset) + 8;
    while (position + 8 <= end) {
        s->seek(safeint32(int64_t(position)), kStreamSeekSet);
        const uint32_t tag = s->readUInt32(), size = s->readUInt32();
        if (tag == kWBGBlock) {
            s->readUInt32();
            std::vector<uint32_t> wbg;
            for (int i = 0; i < 4; ++i) wbg.push_back(s->readUInt16());
            wbRecordArrays.set(path + ":WBG", wbg);
        }
        position += 8 + uint64_t(size);
    }
}

void CSonyARWImageParser::handleExifTag(const std::string& path, const tiffEntry_s& e) {
    if (e.tag == kTagRecommendedExposureIndex) {
        if (e.type == kTIFFLong) isoSpeeds.setAt(path, 0, e.value);
        return;
    }
    CTIFFImageParser::handleExifTag(path, e);
}

bool CSonyARWImageParser::locateMakerNote(const tiffEntry_s&) {
    if (isThumbnailRequest()) return false;
    auto s = stream();
    const safeint32 start = s->tell();
    char text[9] = {};
    const uint32_t got = s->read(text, 9u, text, 9u).value();
    const bool framed = got == 9 && std::memcmp(text, "SONY DSC ", 9) == 0;
    const safeint32 ifd = framed ? safeint32(int64_t(start.value()) + 12) : start;
    s->seek(ifd, kStreamSeekSet);
    setMakerNoteIFDOffset(ifd);
    return true;
}

void CSonyARWImageParser::handleMakerNoteTag(const std::string& path, const tiffEntry_s& e) {
    CTIFFImageParser::handleMakerNoteTag(path, e);
    if (e.tag == kTagModelID && e.type == kTIFFShort && e.count == 1) sonyModelID = tiffInlineShort(e, 0);
}

// SR2

CSonySR2ImageParser::CSonySR2ImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly,
                                         bk::MutableDictionary* properties, bk::Data* xmp)
    : CTIFFImageParser(stream, thumbnailOnly, properties, xmp) {}

CSonySR2ImageParser::~CSonySR2ImageParser() = default;

CImageParser* CSonySR2ImageParser::create(const std::shared_ptr<CStream>& stream, CData*, uint64_t* identificationSlot,
                                          bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp) {
    CTIFFIdentificationImageParser* id = sharedIdentification(stream, identificationSlot, thumbnailOnly);
    if (!id || id->make().find("SONY") == std::string::npos || !id->hasTag(kTagDNGPrivateData) ||
        id->model() != "DSC-R1")
        return nullptr;
    return made(new CSonySR2ImageParser(stream, thumbnailOnly, properties, xmp));
}

std::vector<std::string> CSonySR2ImageParser::cameraKeyParts() { return {"sr2", "sony", modelWithoutSpaces()}; }
uint32_t CSonySR2ImageParser::rawDataOffset() { return firstDataOffset(CSonyARWImageParser::kRawPath); }
uint32_t CSonySR2ImageParser::rawDataLength() { return dataByteCount(CSonyARWImageParser::kRawPath); }
uint64_t CSonySR2ImageParser::rawSize() { return imageSizeForPath(CSonyARWImageParser::kRawPath); }

uint32_t CSonySR2ImageParser::compression() {
    uint32_t value = 1;
    return compressionForPath(CSonyARWImageParser::kRawPath, value) ? value : 1;
}

std::shared_ptr<CUnpacker> CSonySR2ImageParser::createUnpacker(uint64_t sensorSize, const packedRect_s& activeRect) {
    if (compression() != 1) return CTIFFImageParser::createUnpacker(sensorSize, activeRect);
    return std::make_shared<CUnpackedUnpacker>(streamPtr(), rawDataOffset(),
                                               unpackSize_s{pairLow(sensorSize), pairHigh(sensorSize)},
                                               toGeomRect(activeRect));
}

void CSonySR2ImageParser::handleTag(const std::string& path, const tiffEntry_s& e) {
    CTIFFImageParser::handleTag(path, e);
    auto s = stream();
    switch (e.tag) {
        case kTagDNGPrivateData: {
            if (path != "IFD0" || e.type != kTIFFByte || e.count != 4) return;
            CScopedStreamPosition at(s, safeint32(int64_t(keyOf(s, e))), kStreamSeekSet);
            readIFD("IFD0:SR2Private");
            return;
        }
        case kTagSR2SubIFDOffset:
            if (e.type == kTIFFLong && e.count == 1) sr2SubIFDOffset = e.value;
            return;
        case kTagSR2SubIFDLength:
            if (e.type == kTIFFLong && e.count == 1) sr2SubIFDLength = e.value;
            return;
        case kTagSR2SubIFDKey:
            if (e.type != kTIFFUndefined || e.count != 4) return;
            readSR2SubIFD(*this, path + ":SR2SubIFD", sr2SubIFDOffset, sr2SubIFDLength, keyOf(s, e),
                          kSR2FileLengths);
            return;
        case 0x74A0:
        case 0x74A1:
        case 0x74A2:
        case 0x74A3: {
            double value = 0;
            if (e.type != kTIFFRational || e.count != 1 || !propertyDictionary() ||
                !readTIFFEntryDouble(e, value, s))
                return;
            static const uint32_t kIndex[4] = {2, 3, 0, 1};
            setLensInfo(kIndex[e.tag - 0x74A0], value);
            return;
        }
        default:
            handleSR2Levels(*this, path, e, false);
            return;
    }
}

void CSonySR2ImageParser::setLensInfo(uint32_t index, double value) {
    bk::MutableDictionary* aux = getOrCreateSubDictionary(propertyDictionary(), kSXImagePropertyExifAuxDictionary, false);
    if (!aux) return;
    bk::Ref<bk::MutableArray> info = bk::MutableArray::create();
    if (auto* stored = dynamic_cast<bk::Array*>(aux->valueForKey(bk::str("LensInfo").get())))
        for (size_t i = 0; i < stored->count(); ++i) info->append(stored->at(i));
    while (info->count() <= index) info->append(bk::Number::create(int32_t(0)).get());
    info->replace(index, bk::Number::create(value).get());
    aux->setValue("LensInfo", info);
}

// SRF

CSonySRFImageParser::CSonySRFImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly,
                                         bk::MutableDictionary* properties, bk::Data* xmp)
    : CTIFFImageParser(stream, thumbnailOnly, properties, xmp) {}

CSonySRFImageParser::~CSonySRFImageParser() = default;

CImageParser* CSonySRFImageParser::create(const std::shared_ptr<CStream>& stream, CData*, uint64_t* identificationSlot,
                                          bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp) {
    CTIFFIdentificationImageParser* id = sharedIdentification(stream, identificationSlot, thumbnailOnly);
    if (!id || id->make().find("SONY") == std::string::npos || id->hasTag(kTagDNGPrivateData)) return nullptr;
    return made(new CSonySRFImageParser(stream, thumbnailOnly, properties, xmp));
}

std::vector<std::string> CSonySRFImageParser::cameraKeyParts() { return {"srf", "sony", modelWithoutSpaces()}; }
uint32_t CSonySRFImageParser::rawDataOffset() { return safeuint32(srfRawDataOffset).value(); }
uint64_t CSonySRFImageParser::rawSize() { return imageSizeForPath("IFD0"); }

bool CSonySRFImageParser::locateMakerNote(const tiffEntry_s& e) {
    srfRawDataOffset = uint64_t(tiffEntryDataOffset(e)) + e.count;
    return CTIFFImageParser::locateMakerNote(e);
}
