#include "makers/nikon/CNikonImageParser.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "metadata/makers/NikonCipher.h"
#include "parsing/CEmbeddedThumbnail.h"
#include "parsing/CTIFFIdentificationImageParser.h"
#include "platform/sys/Log.h"

namespace {

// Maker-note tags read for decoding.
enum : uint16_t {
    kTagISO = 0x02,
    kTagQuality = 0x04,
    kTagColorBalance1 = 0x0C,
    kTagDataDump = 0x10,
    kTagPreviewIFD = 0x11,
    kTagNRWData = 0x14,
    kTagHighSpeedCrop = 0x1B,
    kTagSerialNumber = 0x1D,
    kTagISOInfo = 0x25,
    kTagBlackLevel = 0x3D,
    kTagRawImageSize = 0x3E,
    kTagCompressionData = 0x8C,
    kTagLinearizationTable = 0x96,
    kTagNEFCompression = 0x93,
    kTagColorBalance = 0x97,
    kTagShutterCount = 0xA7,
    kTagMultipleExposure = 0xB0,
};
// IFD0 tags of the lens-correction block.
enum : uint16_t {
    kTagLensCorrection = 51157,
    kTagLensCorrectionUsed = 51158,
};
// Records of the lens-correction block.
enum : uint16_t {
    kLensRecordDistortion = 2,
    kLensRecordChromaticAberration = 3,
    kLensRecordVignette = 4,
};

const char* const kLogCategory = "nikon";
const uint32_t kReadLimit = 100000;

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

uint16_t load16(const uint8_t* p, bool bigEndian) {
    return bigEndian ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[0] | p[1] << 8);
}

// The version of a lens-correction record: two 2-character texts that must be "01" and "00".
bool knownLensRecordVersion(const CStreamRef& s, const char* what) {
    char text[4] = {};
    s->readExactly(text, 4u, text, 4u);
    const std::string major(text, 2), minor(text + 2, 2);
    if (major == "01" && minor == "00") return true;
    TELMORA_LOG_INFO(kLogCategory, "Unknown version for Nikon Lens %s Correction.  The values are major: %s and minor: %s",
                     what, major.c_str(), minor.c_str());
    return false;
}

}  // namespace

CNikonImageParser::CNikonImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly,
                                     bk::MutableDictionary* properties, bk::Data* xmp)
    : CTIFFImageParser(stream, thumbnailOnly, properties, xmp) {}

CNikonImageParser::~CNikonImageParser() {
    if (colorBalanceBlock) colorBalanceBlock->release();
}

CImageParser* CNikonImageParser::create(const std::shared_ptr<CStream>& stream, CData*, uint64_t* identificationSlot,
                                        bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp) {
    CImageParser* slot = identificationSlot ? reinterpret_cast<CImageParser*>(*identificationSlot) : nullptr;
    CTIFFIdentificationImageParser* id = identificationParserFor(stream, thumbnailOnly, slot);
    if (identificationSlot) *identificationSlot = reinterpret_cast<uint64_t>(slot);
    if (!id || id->make().find("NIKON") == std::string::npos) return nullptr;
    auto* parser = new CNikonImageParser(stream, thumbnailOnly, properties, xmp);
    parser->autorelease();
    return parser;
}

// Keys and geometry

std::vector<std::string> CNikonImageParser::cameraKeyParts() {
    std::string model = modelWithoutSpaces();
    if (startsWith(model, "NIKON")) model.erase(0, 5);
    if (startsWith(model, "COOLPIX")) model.erase(0, 7);
    std::vector<std::string> parts = {isNRW ? "nrw" : "nef", "nikon", model};
    if (isSmallRaw())
        parts.push_back("raws");
    else if (isMediumRaw())
        parts.push_back("rawm");
    return parts;
}

std::string CNikonImageParser::rawIFD() { return pathOfIFDWithSubfileType(0); }

uint32_t CNikonImageParser::rawDataOffset() { return firstDataOffset(rawIFD()); }
uint32_t CNikonImageParser::rawDataLength() { return dataByteCount(rawIFD()); }
uint64_t CNikonImageParser::rawSize() { return imageSizeForPath(rawIFD()); }

packedRect_s CNikonImageParser::activeArea() {
    if (highSpeedCropModeValue == 0) return CTIFFImageParser::activeArea();
    return packedRect_s{packPair(highSpeedCropRect[0], highSpeedCropRect[1]),
                        packPair(highSpeedCropRect[2], highSpeedCropRect[3])};
}

uint32_t CNikonImageParser::whiteLevel() {
    uint32_t bits;
    if (!bitsPerSamples.getAt(rawIFD(), 0, bits)) return CTIFFImageParser::whiteLevel();
    return uint16_t((uint64_t(1) << (bits & 63)) - 1);
}

uint32_t CNikonImageParser::bitsPerSample() {
    uint32_t bits;
    return bitsPerSamples.getAt(rawIFD(), 0, bits) ? bits : CTIFFImageParser::bitsPerSample();
}

uint32_t CNikonImageParser::compression() {
    uint32_t value;
    return compressions.get(rawIFD(), value) ? value : CTIFFImageParser::compression();
}

uint32_t CNikonImageParser::nefCompressionKind() {
    if (hasNEFCompression) return nefCompression;
    if (isNRW) return 5;
    return compression() == 34713 ? 3 : 2;
}

std::shared_ptr<CEmbeddedThumbnail> CNikonImageParser::embeddedThumbnail(uint64_t requestedMaximumSize) {
    std::vector<std::shared_ptr<CEmbeddedThumbnail>> candidates;
    if (auto first = CTIFFImageParser::embeddedThumbnail(requestedMaximumSize)) candidates.push_back(first);
    const std::string preview = pathOfIFDWithSubfileType(1);
    if (!preview.empty())
        if (auto t = thumbnailForIFD(preview)) candidates.push_back(t);
    if (auto t = thumbnailForIFD("IFD0:EXIF:MAKERNOTE:SUBIFD0")) candidates.push_back(t);
    return chooseThumbnail(candidates, requestedMaximumSize);
}

// The enciphered colour balance

std::vector<uint8_t> CNikonImageParser::decipheredColorBalance() {
    if (!colorBalanceBlock) return {};
    const auto* stored = static_cast<const uint8_t*>(colorBalanceBlock->bytes());
    std::vector<uint8_t> bytes(stored, stored + colorBalanceBlock->length());
    nikonCipher(bytes.data(), bytes.size(), serialNumber, shutterCount);
    return bytes;
}

std::vector<double> CNikonImageParser::makerArrayAsDoubles(const std::string& key,
                                                          CTagValueParser<unsigned int>& reader, uint32_t count) {
    if (count != 3) throwTelmoraException();
    const bool first = key == "encrypted", second = key == "encrypted2";
    if ((!first && !second) || !colorBalanceBlock || colorBalanceBlock->length() < kColorBalanceBlockSize ||
        colorBalanceOffset >= 316)
        return CTIFFImageParser::makerArrayAsDoubles(key, reader, count);
    const std::vector<uint8_t> plain = decipheredColorBalance();
    const bool bigEndian = colorBalanceByteOrder != kStreamLittleEndian;
    double w[4];
    for (int i = 0; i < 4; ++i) w[i] = load16(plain.data() + colorBalanceOffset + 2 * i, bigEndian);
    if (colorBalanceRGBG) std::swap(w[2], w[3]);
    // A zero level would make an infinite multiplier: such a record gives none.
    if (w[0] == 0 || w[1] == 0 || w[2] == 0 || w[3] == 0) return {};
    if (first) return {w[0] / w[1], 1.0, w[3] / w[2]};
    return {w[1] / w[0], 1.0, w[2] / w[3]};
}

// The walk

bool CNikonImageParser::locateMakerNote(const tiffEntry_s&) {
    auto s = stream();
    const safeint32 start = s->tell();
    std::string text;
    if (!s->readCString(8u, text) || text != "Nikon") {
        s->seek(start, kStreamSeekSet);
        setMakerNoteIFDOffset(start);
        return true;
    }
    makerNoteVersion = s->readUInt32();
    makerNoteHeader = text;
    const safeint32 base = safeint32(int64_t(s->baseOffset().value()) + s->tell().value());
    setMakerNoteBase(base);
    CScopedStreamBaseOffset baseGuard(s, safeuint32(int64_t(base.value())));
    const uint16_t mark = s->readUInt16();
    if (mark == 0x4949)
        setMakerNoteByteOrder(kStreamLittleEndian);
    else if (mark == 0x4D4D)
        setMakerNoteByteOrder(kStreamBigEndian);
    else
        return false;
    CScopedStreamByteOrder order(s, static_cast<uint32_t>(makerNoteByteOrder()));
    if (s->readUInt16() != tiffMagic()) return false;
    setMakerNoteIFDOffset(safeint32(int64_t(s->readUInt32())));
    return true;
}

bool CNikonImageParser::entryBytes(const tiffEntry_s& e, uint32_t n, std::vector<uint8_t>& out) {
    if (tiffEntryByteSize(e) < n) return false;
    if (tiffEntryByteSize(e) <= 4) {
        out.clear();
        for (uint32_t i = 0; i < n; ++i) out.push_back(tiffInlineByte(e, i));
        return true;
    }
    out = readTIFFBytes(stream(), e.value, n);
    return true;
}

void CNikonImageParser::handleMakerNoteTag(const std::string& path, const tiffEntry_s& e) {
    CTIFFImageParser::handleMakerNoteTag(path, e);
    if (isThumbnailRequest() && e.tag != kTagQuality && e.tag != kTagPreviewIFD && e.tag != kTagBlackLevel &&
        e.tag != kTagNEFCompression)
        return;
    auto s = stream();
    switch (e.tag) {
        case kTagISO: {
            if ((e.type != kTIFFShort && e.type != kTIFFUndefined) || e.count < 1) break;
            const bool isShort = e.type == kTIFFShort;
            const uint32_t e0 = isShort ? tiffInlineShort(e, 0) : tiffInlineByte(e, 0);
            const uint32_t e1 = isShort ? tiffInlineShort(e, 1) : tiffInlineByte(e, 1);
            if (e0 > 1) break;
            if (!isShort && e.count >= 2 && e0 == 0 && e1 == 0) break;
            isoSpeeds.setAt(path, 0, e.count != 1 ? e1 : e0);
            break;
        }
        case kTagQuality: {
            std::string text;
            if (e.type == kTIFFAscii && readASCIIString(e, text, false) && text == "NRW") isNRW = true;
            break;
        }
        case kTagColorBalance1: {
            if (e.type != kTIFFRational || e.count != 4) break;
            CScopedStreamPosition at(s, safeint32(int64_t(e.value)), kStreamSeekSet);
            uint32_t n[4], d[4];
            for (int i = 0; i < 4; ++i) {
                n[i] = s->readUInt32();
                d[i] = s->readUInt32();
            }
            if (!(d[0] == d[1] && d[1] == d[2] && d[2] == d[3]))
                for (int i = 0; i < 4; ++i) n[i] = d[i] == 0 ? 256 : uint32_t(std::lround(double(n[i]) / d[i] * 256.0));
            wbRecordArrays.set(path + ":ColorBalance1", {n[0], n[2], n[1], n[3]});
            break;
        }
        case kTagDataDump: {
            if (e.type != kTIFFUndefined || e.count < 132) break;
            CScopedStreamPosition at(s, safeint32(int64_t(e.value) + 128), kStreamSeekSet);
            const uint16_t a = s->readUInt16(), b = s->readUInt16();
            wbRecordArrays.set(path + ":DataDump", {a, 256, b});
            break;
        }
        case kTagPreviewIFD:
            if (e.type == kTIFFLong && e.count == 1) readSubIFDs(path, e);
            break;
        case kTagNRWData:
            readNRWRecord(path, e);
            break;
        case kTagHighSpeedCrop: {
            std::vector<uint16_t> v;
            if (e.type != kTIFFShort || e.count < 7 || !readUInt16Array(e, v, kReadLimit) || v.size() < 7) break;
            highSpeedCropModeValue = v[0];
            highSpeedCropRect[0] = 0;
            highSpeedCropRect[1] = 0;
            highSpeedCropRect[2] = v[3];
            highSpeedCropRect[3] = v[4];
            break;
        }
        case kTagSerialNumber: {
            std::vector<uint8_t> bytes;
            if (!entryBytes(e, e.count, bytes)) break;
            uint32_t serial = 0;
            for (uint8_t b : bytes) {
                if (b == 0) break;
                serial = serial * 10u + (b >= '0' && b <= '9' ? uint32_t(b - '0') : uint32_t(b % 10));
            }
            serialNumber = serial;
            break;
        }
        case kTagISOInfo:
            readISOInfo(path, e);
            break;
        case kTagBlackLevel: {
            std::vector<uint16_t> v;
            if (e.type != kTIFFShort || e.count != 4 || !readUInt16Array(e, v, kReadLimit)) break;
            const uint32_t bits = bitsPerSample();
            if (bits != 12 && bits != 14) break;
            std::vector<double> levels;
            for (uint16_t level : v) levels.push_back(double(level >> (14 - bits)));
            blackLevelValues.set(path + ":BLACKLEVELS", levels);
            break;
        }
        case kTagRawImageSize:
            if (e.count == 1) rawImageSizeKind = tiffInlineShort(e, 0);
            break;
        case kTagCompressionData:
        case kTagLinearizationTable: {
            const uint64_t offset = uint64_t(s->baseOffset().value()) + e.value;
            if (offset > UINT32_MAX) throwTelmoraException();
            compressionDataOffsetValue = int64_t(offset);
            break;
        }
        case kTagNEFCompression:
            hasNEFCompression = true;
            nefCompression = tiffInlineShort(e, 0);
            break;
        case kTagColorBalance:
            readColorBalance(path, e);
            break;
        case kTagShutterCount:
            shutterCount = e.value;
            break;
        case kTagMultipleExposure: {
            if (e.type != kTIFFUndefined || e.count != 16) break;
            CScopedStreamPosition at(s, safeint32(int64_t(e.value)), kStreamSeekSet);
            s->readInt32();
            multipleExposure = s->readInt32() != 0;
            break;
        }
        default:
            break;
    }
}

void CNikonImageParser::readNRWRecord(const std::string& path, const tiffEntry_s& e) {
    if (tiffEntryIsInline(e)) return;
    auto s = stream();
    CScopedStreamPosition at(s, safeint32(int64_t(e.value)), kStreamSeekSet);
    std::string text;
    if (s->readCString(4u, text) && text == "NRW ") {
        uint8_t c[4];
        s->readExactly(c, 4u, c, 4u);
        const uint32_t version = uint32_t(c[0] - '0') << 24 | uint32_t(c[1] - '0') << 16 | uint32_t(c[2] - '0') << 8 |
                                 uint32_t(c[3] - '0');
        isNRW = true;
        const uint32_t record = version > 0x10000 ? 56 : 5096;
        if (e.type != kTIFFUndefined || uint64_t(e.count) < uint64_t(record) + 16) return;
        s->seek(safeint32(int64_t(e.value) + record), kStreamSeekSet);
        const uint32_t a = s->readUInt32(), b = s->readUInt32(), cc = s->readUInt32(), d = s->readUInt32();
        wbRecordArrays.set(path + ":0x14", {4 * a, b + cc, 4 * d});
        return;
    }
    if (e.type != kTIFFUndefined || e.count != 2560) return;
    s->seek(safeint32(int64_t(e.value) + 1248), kStreamSeekSet);
    CScopedStreamByteOrder order(s, kStreamBigEndian);
    const uint16_t a = s->readUInt16(), b = s->readUInt16();
    wbRecordArrays.set(path + ":0x14", {a, 256, b});
}

void CNikonImageParser::readISOInfo(const std::string& path, const tiffEntry_s& e) {
    std::vector<uint8_t> bytes;
    if (e.type != kTIFFUndefined || e.count < 4 || !entryBytes(e, e.count >= 6 ? 6 : 1, bytes)) return;
    const uint8_t b = bytes[0];
    uint32_t iso;
    double adjustment;
    if (b == 0x3C) {
        iso = 100;
        adjustment = -0.5;
    } else if (b == 0x40) {
        iso = 125;
        adjustment = -0.17;
    } else if (b == 0x44) {
        iso = 160;
        adjustment = 0.17;
    } else {
        iso = uint32_t(std::pow(2.0, double(b) / 12.0 - 5.0) * 100.0);
        adjustment = 0.5;
    }
    const std::string key = path + ":ISOInfo";
    isoSpeeds.setAt(key, 0, iso);
    makerDoubles.set(key, adjustment);
    if (isoSpeeds.size(path).value() == 0) isoSpeeds.setAt(path, 0, iso);
    if (e.count < 6) return;
    const uint16_t x = load16(bytes.data() + 4, stream()->byteOrder() == kStreamBigEndian);
    static const double kUp[8] = {0.03, 0.05, 0.07, 0.1, 0.13, 0.15, 0.17, 0.2};
    static const double kDown[4] = {-0.03, -0.05, -0.07, -0.1};
    const std::string expansion = path + ":ISOExpansion";
    if (x >= 0x101 && x <= 0x108)
        makerDoubles.set(expansion, kUp[x - 0x101]);
    else if (x >= 0x201 && x <= 0x204)
        makerDoubles.set(expansion, kDown[x - 0x201]);
    else if (x == 0)
        makerDoubles.set(expansion, 0.0);
}

void CNikonImageParser::readColorBalance(const std::string& path, const tiffEntry_s& e) {
    if (tiffEntryIsInline(e)) return;
    auto s = stream();
    CScopedStreamPosition at(s, safeint32(int64_t(e.value)), kStreamSeekSet);
    uint32_t version = 0;
    for (int i = 0; i < 4; ++i) version = version * 16 + uint32_t(s->readUInt8() - '0');
    const std::string key = path + ":ColorBalance";
    auto skip = [&](int32_t n) { s->seek(safeint32(n), kStreamSeekCur); };
    auto levels = [&](const std::string& suffix, const int order[4]) {
        uint32_t p[4];
        for (uint32_t& v : p) v = s->readUInt16();
        wbRecordArrays.set(key + suffix, {p[order[0]], p[order[1]], p[order[2]], p[order[3]]});
    };
    switch (version) {
        case 0x502: {
            skip(52);
            s->readUInt16();
            const double black = s->readUInt16();
            s->readUInt16();
            blackLevelValues.set(path + ":BLACKLEVELS", {black, black, black, black});
            return;
        }
        case 0x100: {
            static const int order[4] = {0, 2, 1, 3};
            skip(68);
            levels(":100", order);
            return;
        }
        case 0x102: {
            static const int order[4] = {0, 1, 3, 2};
            skip(6);
            levels(":102", order);
            return;
        }
        case 0x103: {
            static const int order[4] = {0, 1, 2, 3};
            skip(16);
            levels(":103", order);
            return;
        }
        default:
            break;
    }
    if (version < 0x200 || version > 0x2FF) return;
    if (version == 0x205) {
        colorBalanceOffset = 14;
    } else if (version == 0x218) {
        // Enciphered from the record's start, the levels stored red, green, blue, green.
        colorBalanceOffset = 224;
        colorBalanceRGBG = true;
    } else {
        skip(280);
        colorBalanceOffset = version == 0x209 || version == 0x212 || version == 0x214   ? 10
                             : version == 0x216 || version == 0x217 ? 4
                                                                    : 6;
    }
    // One enciphered record per file.
    if (colorBalanceBlock) throwTelmoraException();
    CData* block = CData::data(kColorBalanceBlockSize);
    s->readExactly(block->mutableBytes(), kColorBalanceBlockSize, block->mutableBytes(), kColorBalanceBlockSize);
    block->retain();
    colorBalanceBlock = block;
    colorBalanceByteOrder = s->byteOrder();
}

// IFD0: the lens-correction block

void CNikonImageParser::handleTag(const std::string& path, const tiffEntry_s& e) {
    if (e.tag == kTagLensCorrectionUsed) {
        if (e.type == kTIFFByte && e.count == 1) hasTag51158Value = tiffInlineByte(e, 0) == 1;
        return;
    }
    if (e.tag == kTagLensCorrection) {
        if (e.type == kTIFFUndefined && !tiffEntryIsInline(e)) readLensCorrectionBlock(e);
        return;
    }
    CTIFFImageParser::handleTag(path, e);
}

void CNikonImageParser::readLensCorrectionBlock(const tiffEntry_s& e) {
    auto s = stream();
    CScopedStreamPosition at(s, safeint32(int64_t(e.value)), kStreamSeekSet);
    std::string text;
    if (!s->readCString(6u, text) || text != "Nikon") return;
    if (s->readInt16() != 0x0100 || s->readInt16() != 0) return;
    const int64_t origin = s->tell().value();
    if (s->readUInt32() != 0x002A4949u || s->readUInt32() != 8) return;
    lensDataPresent = true;
    for (const tiffEntry_s& r : readIFDEntries()) {
        if (r.tag < 1 || r.tag > 4 || r.type != kTIFFUndefined) continue;
        s->seek(safeint32(origin + int64_t(r.value)), kStreamSeekSet);
        switch (r.tag) {
            case kLensRecordDistortion: {
                if (!knownLensRecordVersion(s, "Distortion")) break;
                distortionFlag = s->readUInt8();
                if (distortionFlag == 0) break;
                distortionValue1 = s->readUInt8();
                distortionCount = s->readUInt8();
                if (distortionCount < 2) break;
                distortionValue2 = s->readUInt8();
                for (uint32_t i = 0; i < distortionCount; ++i) {
                    const int32_t n = s->readInt32(), d = s->readInt32();
                    if (n == 0 && d == 0) break;
                    distortionCoefficientValues.push_back(double(n) / double(d));
                }
                s->readUInt16();
                break;
            }
            case kLensRecordChromaticAberration: {
                if (!knownLensRecordVersion(s, "CA")) break;
                if (s->readUInt8() == 0) break;
                const uint32_t count = s->readUInt8();
                if (count < 2 || s->readUInt8() == 0 || s->readUInt8() != 0) break;
                // Two lists of count / 2 pairs, which nothing uses.
                for (uint32_t i = 0; i < 2 * (count / 2); ++i) {
                    s->readInt32();
                    s->readInt32();
                }
                s->readUInt16();
                break;
            }
            case kLensRecordVignette: {
                if (!knownLensRecordVersion(s, "Vignette")) break;
                vignetteFlag = s->readUInt8();
                vignetteCount = s->readUInt8();
                if (vignetteCount < 2) break;
                vignetteValue = s->readUInt8();
                vignetteScale = float(s->readUInt8()) / 100.0f;
                vignetteEntries.clear();
                for (uint32_t i = 0; i < vignetteCount; ++i) {
                    const int32_t n = s->readInt32(), d = s->readInt32();
                    if (n == 0 && d == 0) continue;
                    vignetteEntries.push_back(float(n) / float(d));
                }
                s->readUInt16();
                break;
            }
            default:
                break;
        }
    }
}
