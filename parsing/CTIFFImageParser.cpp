#include "parsing/CTIFFImageParser.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "metadata/CMetadataParser.h"
#include "parsing/CEmbeddedThumbnail.h"

namespace {

uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }

// The 36-letter 6x6 layouts of X-Trans sensors, codes 0x81818180 onwards.
const char* const kXTransLayouts[18] = {
    "GBGGRGRGRBGBGBGGRGGRGGBGBGBRGRGRGGBG", "BGGRGGGRBGBRBGGRGGRGGBGGGBRGRBRGGBGG",
    "GGRGGBRBGBRGGGRGGBGGBGGRBRGRBGGGBGGR", "GRGGBGBGBRGRGRGGBGGBGGRGRGRBGBGBGGRG",
    "RGGBGGGBRGRBRGGBGGBGGRGGGRBGBRBGGRGG", "GGBGGRBRGRBGGGBGGRGGRGGBRBGBRGGGRGGB",
    "RGRBGBGBGGRGGRGGBGBGBRGRGRGGBGGBGGRG", "GRBGBRBGGRGGRGGBGGGBRGRBRGGBGGBGGRGG",
    "RBGBRGGGRGGBGGBGGRBRGRBGGGBGGRGGRGGB", "BGBRGRGRGGBGGBGGRGRGRBGBGBGGRGGRGGBG",
    "GBRGRBRGGBGGBGGRGGGRBGBRBGGRGGRGGBGG", "BRGRBGGGBGGRGGRGGBRBGBRGGGRGGBGGBGGR",
    "GBGGRGGRGGBGBGBRGRGRGGBGGBGGRGRGRBGB", "BGGRGGRGGBGGGBRGRBRGGBGGBGGRGGGRBGBR",
    "GGRGGBGGBGGRBRGRBGGGBGGRGGRGGBRBGBRG", "GRGGBGGBGGRGRGRBGBGBGGRGGRGGBGBGBRGR",
    "RGGBGGBGGRGGGRBGBRBGGRGGRGGBGGGBRGRB", "GGBGGRGGRGGBRBGBRGGGRGGBGGBGGRBRGRBG",
};

std::string trimSpaces(const std::string& s) {
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

size_t pathDepth(const std::string& path) { return static_cast<size_t>(std::count(path.begin(), path.end(), ':')); }

template <typename T>
std::vector<T> readValuesAt(const CStreamRef& stream, uint32_t offset, uint32_t count) {
    std::vector<uint8_t> bytes = readTIFFBytes(stream, offset, uint64_t(count) * sizeof(T));
    std::vector<T> out(count);
    if (count) std::memcpy(out.data(), bytes.data(), bytes.size());
    if (stream->byteOrder() == kStreamBigEndian) {
        for (T& v : out) {
            if constexpr (sizeof(T) == 2) v = swap16(v);
            if constexpr (sizeof(T) == 4) v = swap32(v);
        }
    }
    return out;
}

}  // namespace

CTIFFImageParser::CTIFFImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly,
                                   bk::MutableDictionary* properties, bk::Data* xmp)
    : CImageParser(stream, thumbnailOnly, properties, xmp) {}

CTIFFImageParser::~CTIFFImageParser() = default;

void CTIFFImageParser::parse() {
    auto s = stream();
    if (!isThumbnailRequest()) {
        bk::MutableDictionary* d = propertyDictionary();
        if (s->session()) {
            CScopedStreamPosition position(s);
            parseMetadataFromReadSession(s->session(), d, xmpData());
        } else if (s->path().empty()) {
            CScopedStreamPosition position(s);
            CScopedStreamBaseOffset base(s, 0u);
            CScopedAutoreleasePool pool;
            if (!parseMetadataFromStream(s, d, xmpData())) throwTelmoraException();
        } else {
            parseMetadataFromPath(s->path(), d, xmpData());
        }
    }
    if (!s->isComplete() && !isThumbnailRequest()) return;
    parseTIFFStructure("");
}

uint16_t CTIFFImageParser::tiffMagic() { return 42; }

void CTIFFImageParser::parseTIFFStructure(const std::string& prefix) {
    auto s = stream();
    CScopedStreamPosition position(s, 0, kStreamSeekSet);
    uint16_t mark = s->readUInt16();
    uint32_t order;
    if (mark == 0x4949)
        order = kStreamLittleEndian;
    else if (mark == 0x4D4D)
        order = kStreamBigEndian;
    else
        return;
    setByteOrder(order);
    CScopedStreamByteOrder byteOrderGuard(s, order);
    uint16_t magic = s->readUInt16();
    if (magic != 42 && magic != tiffMagic()) return;
    mIFDsRead = 0;
    const uint32_t size = s->size().value();
    for (uint32_t n = 0;; ++n) {
        uint32_t offset = s->readUInt32();
        if (n >= kMaxChainIFDs || offset == 0 || mIFDsRead >= kMaxIFDsPerWalk) break;
        if (isThumbnailRequest() && uint32_t(offset + kPreviewTail) >= size) break;
        s->seek(safeint32(offset), kStreamSeekSet);
        readIFD(prefix + "IFD" + std::to_string(n));
    }
}

void CTIFFImageParser::willReadIFD(const std::string&) {}
void CTIFFImageParser::didReadIFD(const std::string&) {}

bool CTIFFImageParser::takeIFDBudget() {
    if (mIFDsRead >= kMaxIFDsPerWalk) return false;
    ++mIFDsRead;
    return true;
}

bool CTIFFImageParser::readIFD(const std::string& path) {
    if (pathDepth(path) > kMaxPathDepth) return true;
    if (!takeIFDBudget()) return true;
    std::vector<tiffEntry_s> entries = readIFDEntries();
    willReadIFD(path);
    for (const tiffEntry_s& e : entries) handleTag(path, e);
    didReadIFD(path);
    return true;
}

std::vector<tiffEntry_s> CTIFFImageParser::readIFDEntries() {
    auto s = stream();
    uint16_t count = s->readUInt16();
    std::vector<tiffEntry_s> entries;
    if (count > kMaxEntriesPerIFD) return entries;
    std::vector<uint8_t> raw(size_t(count) * 12);
    safeuint32 want(uint64_t(raw.size()));
    uint32_t got = raw.empty() ? 0 : s->read(raw.data(), want, raw.data(), want).value();
    // A truncated IFD is refused as a whole.
    if (got != raw.size()) return entries;
    const bool big = s->byteOrder() != kStreamLittleEndian;
    for (uint32_t i = 0; i < count; ++i) {
        tiffEntry_s e;
        std::memcpy(&e, raw.data() + 12 * size_t(i), 12);
        if (big) {
            e.tag = swap16(e.tag);
            e.type = swap16(e.type);
            e.count = swap32(e.count);
            uint64_t size = tiffTypeSize(e.type);
            if (size == 4 || uint64_t(e.count) * size >= 5) {
                e.value = swap32(e.value);
            } else if (size == 2) {
                uint16_t h[2];
                std::memcpy(h, &e.value, 4);
                h[0] = swap16(h[0]);
                h[1] = swap16(h[1]);
                std::memcpy(&e.value, h, 4);
            }
        }
        entries.push_back(e);
    }
    return entries;
}

bool CTIFFImageParser::readSubIFDs(const std::string& path, const tiffEntry_s& entry) {
    auto s = stream();
    CScopedStreamPosition position(s);
    uint32_t n = std::min(entry.count, kMaxSubIFDs);
    if (n == 0) return true;
    uint64_t p = entry.value;
    for (uint32_t i = 0; i < n; ++i) {
        if (isThumbnailRequest()) {
            safeuint64 limit(uint64_t(s->size().value()));
            limit -= uint64_t(kPreviewTail);
            if (p > limit.value()) break;
        }
        uint32_t offset;
        if (n == 1) {
            offset = static_cast<uint32_t>(p);
        } else {
            s->seek(safeint32(p), kStreamSeekSet);
            offset = s->readUInt32();
        }
        s->seek(safeint32(offset), kStreamSeekSet);
        readIFD(path + ":SUBIFD" + std::to_string(i));
        p += 4;
    }
    return true;
}

bool CTIFFImageParser::shortOrLong(const tiffEntry_s& entry, uint32_t& out) {
    if (entry.count != 1) return false;
    if (entry.type == kTIFFShort) {
        out = tiffInlineShort(entry, 0);
        return true;
    }
    if (entry.type == kTIFFLong) {
        out = entry.value;
        return true;
    }
    return false;
}

uint32_t CTIFFImageParser::tileCountLimit() {
    // Every tile takes at least one byte of the file.
    const uint64_t size = stream()->size().value();
    return uint32_t(std::min<uint64_t>(size / kLeastTileBytes + 1, UINT32_MAX));
}

uint32_t CTIFFImageParser::absoluteOffset(uint32_t offset) {
    uint32_t base = stream()->baseOffset().value();
    if (base == 0) return offset;
    uint64_t sum = uint64_t(offset) + base;
    if (sum >= 0x80000000u) throwTelmoraException();
    return static_cast<uint32_t>(sum);
}

void CTIFFImageParser::handleTag(const std::string& path, const tiffEntry_s& e) {
    const bool preview = isThumbnailRequest();
    const bool isShort = e.type == kTIFFShort, isLong = e.type == kTIFFLong;
    uint32_t v = 0;
    switch (e.tag) {
        case 254:
            if (isLong && e.count == 1) newSubfileTypes.set(path, e.value);
            break;
        case 256:
            if (shortOrLong(e, v)) imageWidths.set(path, v);
            break;
        case 257:
            if (shortOrLong(e, v)) imageLengths.set(path, v);
            break;
        case 258:
            if (isShort && !bitsPerSamples.has(path)) {
                std::vector<uint32_t> bits;
                if (readUInt32Array(e, bits, 2000)) bitsPerSamples.set(path, bits);
            }
            break;
        case 259:
            if ((isShort || isLong) && e.count == 1) compressions.set(path, tiffInlineShort(e, 0));
            break;
        case 262:
            if (isShort && e.count == 1) photometrics.set(path, tiffInlineShort(e, 0));
            break;
        case 271:
        case 272:
            if (e.type == kTIFFAscii) {
                std::string text;
                if (readASCIIString(e, text, true)) (e.tag == 271 ? makes : models).set(path, text);
            }
            break;
        case 273:
        case 279:
            // A second occurrence would be dropped: it is not read again either.
            if ((isShort || isLong) && !(e.tag == 273 ? stripOffsets : stripByteCounts).has(path)) {
                std::vector<uint32_t> values;
                if (readUInt32Array(e, values, 32000)) {
                    if (e.tag == 273) {
                        for (uint32_t& o : values) o = absoluteOffset(o);
                        stripOffsets.set(path, values);
                    } else {
                        stripByteCounts.set(path, values);
                    }
                }
            }
            break;
        case 274:
            if (isShort && e.count == 1) orientations.set(path, tiffInlineShort(e, 0));
            break;
        case 277:
            if (isShort && e.count == 1) samplesPerPixels.set(path, tiffInlineShort(e, 0));
            break;
        case 278:
            if (shortOrLong(e, v)) rowsPerStrips.set(path, v);
            break;
        case 284:
            if (isShort && e.count == 1) planarConfigurations.set(path, tiffInlineShort(e, 0));
            break;
        case 322:
            if (!preview && shortOrLong(e, v)) tileWidths.set(path, v);
            break;
        case 323:
            if (!preview && shortOrLong(e, v)) tileLengths.set(path, v);
            break;
        case 324:
            if (!preview && isLong && !tileOffsets.has(path)) {
                std::vector<uint32_t> values;
                if (readUInt32Array(e, values, tileCountLimit())) {
                    for (uint32_t& o : values) o = absoluteOffset(o);
                    tileOffsets.set(path, values);
                }
            }
            break;
        case 325:
            if (!preview && (isShort || isLong) && !tileByteCounts.has(path)) {
                std::vector<uint32_t> values;
                if (readUInt32Array(e, values, tileCountLimit())) tileByteCounts.set(path, values);
            }
            break;
        case 330:
            if (isLong || e.type == kTIFFIFD) readSubIFDs(path, e);
            break;
        case 513:
            if (isLong && e.count == 1) jpegOffsets.set(path, absoluteOffset(e.value));
            break;
        case 514:
            if (isLong && e.count == 1) jpegLengths.set(path, e.value);
            break;
        case 700:
            if (!preview && e.type == kTIFFByte) readXMPPacket(path, e.value, e.count);
            break;
        case 33421:
            if (!preview && isShort && e.count == 2) cfaRepeatPatternDims.set(path, readTIFFEntryUInt16s(e, stream()));
            break;
        case 33422:
            if (!preview && (e.type == kTIFFByte || e.type == kTIFFUndefined) && !cfaPatterns.has(path)) {
                std::vector<uint16_t> dims;
                if (cfaRepeatPatternDims.get(path, dims) && dims.size() == 2 &&
                    uint32_t(dims[0]) * dims[1] == e.count) {
                    std::vector<uint8_t> pattern;
                    if (readUInt8Array(e, pattern, 2000)) cfaPatterns.set(path, pattern);
                }
            }
            break;
        case 33434:
            if (!preview && e.type == kTIFFRational && e.count == 1) {
                float f;
                if (readRational(e, f)) exposureTimes.set(path, double(f));
            }
            break;
        case 34665:
            if (isLong && e.count == 1) {
                CScopedStreamPosition position(stream(), safeint32(e.value), kStreamSeekSet);
                readExifIFD(path + ":EXIF");
            }
            break;
        case 50717:
            if (!preview) {
                double d;
                if (readTIFFEntryDouble(e, d, stream())) whiteLevels.setAt(path, 0, d);
            }
            break;
        case 50728:
            if (!preview) {
                std::vector<double> n = readTIFFEntryDoubles(e, stream());
                if (n.size() == 3) asShotMultipliers.set(path, {1.0 / n[0], 1.0 / n[1], 1.0 / n[2]});
            }
            break;
        default:
            break;
    }
}

bool CTIFFImageParser::readExifIFD(const std::string& path) {
    if (pathDepth(path) > kMaxPathDepth) return true;
    if (!takeIFDBudget()) return true;
    for (const tiffEntry_s& e : readIFDEntries()) handleExifTag(path, e);
    return true;
}

void CTIFFImageParser::handleExifTag(const std::string& path, const tiffEntry_s& e) {
    const bool preview = isThumbnailRequest();
    if (e.tag == 37500) {
        if (e.type == kTIFFUndefined) readMakerNote(path, e);
        return;
    }
    if (preview) return;
    const bool isShort = e.type == kTIFFShort, isLong = e.type == kTIFFLong;
    float f;
    uint32_t v;
    switch (e.tag) {
        case 33434:
            if (e.type == kTIFFRational && e.count == 1 && readRational(e, f)) exposureTimes.set(path, double(f));
            break;
        case 33437:
            if (e.type == kTIFFRational && e.count == 1 && readRational(e, f)) fNumbers.set(path, double(f));
            break;
        case 34855:
            if (isShort) isoSpeeds.setAt(path, 0, uint32_t(tiffInlineShort(e, 0)));
            break;
        case 34864:
            if (isShort && isoSpeed(path) == 65535) sensitivityType = tiffInlineShort(e, 0);
            break;
        case 34865:
            if (isLong && sensitivityType <= 7 && ((0xB2 >> sensitivityType) & 1)) {
                standardOutputSensitivity = e.value;
                isoSpeeds.setAt(path, 0, e.value);
            }
            break;
        case 34866:
            if (isLong && sensitivityType <= 7 && ((0xD4 >> sensitivityType) & 1)) {
                recommendedExposureIndex = e.value;
                if (standardOutputSensitivity == 0) isoSpeeds.setAt(path, 0, e.value);
            }
            break;
        case 34867:
            if (isLong && sensitivityType <= 7 && ((0xE8 >> sensitivityType) & 1)) {
                isoSpeedValue = e.value;
                if (standardOutputSensitivity == 0 && recommendedExposureIndex == 0) isoSpeeds.setAt(path, 0, e.value);
            }
            break;
        case 37377:
            if (e.type == kTIFFSRational && e.count == 1 && readRational(e, f)) shutterSpeedValues.set(path, double(f));
            break;
        case 37378:
            if (e.type == kTIFFRational && e.count == 1 && readRational(e, f)) apertureValues.set(path, double(f));
            break;
        case 37384:
            if (isShort) lightSources.setAt(path, 0, tiffInlineShort(e, 0));
            break;
        case 37386:
            if (e.type == kTIFFRational && e.count == 1 && readRational(e, f)) focalLengths.set(path, double(f));
            break;
        case 40962:
            if (shortOrLong(e, v)) pixelXDimensions.set(path, v);
            break;
        case 40963:
            if (shortOrLong(e, v)) pixelYDimensions.set(path, v);
            break;
        case 41730:
            if (e.type == kTIFFUndefined && e.count >= 5) readExifCFAPattern(path, e);
            break;
        default:
            break;
    }
}

void CTIFFImageParser::readExifCFAPattern(const std::string& path, const tiffEntry_s& e) {
    auto s = stream();
    CScopedStreamPosition position(s, safeint32(tiffEntryDataOffset(e)), kStreamSeekSet);
    uint16_t w = s->readUInt16(), h = s->readUInt16();
    if (e.count != uint32_t(w) * h + 4) {
        w = swap16(w);
        h = swap16(h);
    }
    if (e.count != uint32_t(w) * h + 4 || w != 2 || h != 2) return;
    std::vector<uint8_t> pattern(4);
    s->readExactly(pattern.data(), 4u, pattern.data(), 4u);
    cfaRepeatPatternDims.set(path, {2, 2});
    cfaPatterns.set(path, pattern);
}

void CTIFFImageParser::readMakerNote(const std::string& path, const tiffEntry_s& e) {
    auto s = stream();
    CScopedStreamPosition first(s, safeint32(tiffEntryDataOffset(e)), kStreamSeekSet);
    if (!locateMakerNote(e)) return;
    CScopedStreamByteOrder order(s, static_cast<uint32_t>(makerNoteByteOrder()));
    safeint32 base = makerNoteBase();
    CScopedStreamBaseOffset baseGuard(s, base == -1 ? safeuint32(0xFFFFFFFFu) : safeuint32(base));
    CScopedStreamPosition at(s, makerNoteIFDOffset(), kStreamSeekSet);
    readMakerNoteIFD(path + ":MAKERNOTE");
    didReadMakerNote();
}

bool CTIFFImageParser::locateMakerNote(const tiffEntry_s&) {
    setMakerNoteIFDOffset(stream()->tell());
    return true;
}

void CTIFFImageParser::didReadMakerNote() {}

bool CTIFFImageParser::readMakerNoteIFD(const std::string& path) {
    if (pathDepth(path) > kMaxPathDepth) return true;
    if (!takeIFDBudget()) return true;
    for (const tiffEntry_s& e : readIFDEntries()) handleMakerNoteTag(path, e);
    return true;
}

void CTIFFImageParser::handleMakerNoteTag(const std::string&, const tiffEntry_s&) {}

bool CTIFFImageParser::readUInt32Array(const tiffEntry_s& e, std::vector<uint32_t>& out, uint32_t maximum) {
    if (e.type == kTIFFShort) {
        out.clear();
        if (e.count < 3) {
            for (uint32_t i = 0; i < e.count; ++i) out.push_back(tiffInlineShort(e, i));
            return true;
        }
        if (e.count >= maximum) throwTelmoraException();
        for (uint16_t v : readValuesAt<uint16_t>(stream(), tiffEntryDataOffset(e), e.count)) out.push_back(v);
        return true;
    }
    if (e.type == kTIFFLong) {
        out.clear();
        if (e.count < 2) {
            out.push_back(e.value);
            return true;
        }
        if (e.count >= maximum) throwTelmoraException();
        out = readValuesAt<uint32_t>(stream(), tiffEntryDataOffset(e), e.count);
        return true;
    }
    return false;
}

bool CTIFFImageParser::readUInt16Array(const tiffEntry_s& e, std::vector<uint16_t>& out, uint32_t maximum) {
    if (e.type != kTIFFShort) return false;
    out.clear();
    if (e.count < 3) {
        for (uint32_t i = 0; i < e.count; ++i) out.push_back(tiffInlineShort(e, i));
        return true;
    }
    if (e.count >= maximum) throwTelmoraException();
    out = readValuesAt<uint16_t>(stream(), tiffEntryDataOffset(e), e.count);
    return true;
}

bool CTIFFImageParser::readUInt8Array(const tiffEntry_s& e, std::vector<uint8_t>& out, uint32_t maximum) {
    if (e.type != kTIFFByte && e.type != kTIFFUndefined) return false;
    out.clear();
    if (e.count < 5) {
        for (uint32_t i = 0; i < e.count; ++i) out.push_back(tiffInlineByte(e, i));
        return true;
    }
    if (e.count >= maximum) throwTelmoraException();
    out = readTIFFBytes(stream(), tiffEntryDataOffset(e), e.count);
    return true;
}

bool CTIFFImageParser::readASCIIString(const tiffEntry_s& e, std::string& out, bool trim) {
    std::string text;
    if (e.count < 5) {
        for (uint32_t i = 0; i < e.count; ++i) {
            char c = static_cast<char>(tiffInlineByte(e, i));
            if (c == 0) break;
            text += c;
        }
    } else {
        auto s = stream();
        CScopedStreamPosition position(s, safeint32(e.value), kStreamSeekSet);
        if (!s->readCString(e.count, text)) return false;
    }
    out = trim ? trimSpaces(text) : text;
    return true;
}

bool CTIFFImageParser::readRational(const tiffEntry_s& e, float& out) {
    if (e.type != kTIFFRational && e.type != kTIFFSRational) return false;
    auto v = readValuesAt<uint32_t>(stream(), tiffEntryDataOffset(e), 2);
    double q = e.type == kTIFFRational ? double(v[0]) / double(v[1])
                                       : double(static_cast<int32_t>(v[0])) / double(static_cast<int32_t>(v[1]));
    out = static_cast<float>(q);
    return true;
}

bool CTIFFImageParser::readRationalArray(const tiffEntry_s& e, std::vector<float>& out, uint32_t maximum) {
    if (e.count >= maximum) throwTelmoraException();
    if (e.type != kTIFFRational && e.type != kTIFFSRational) return false;
    out.clear();
    if (e.count == 0) return true;
    auto v = readValuesAt<uint32_t>(stream(), tiffEntryDataOffset(e), safeuint32(uint64_t(e.count) * 2).value());
    for (uint32_t i = 0; i < e.count; ++i) {
        double q = e.type == kTIFFRational
                       ? double(v[2 * i]) / double(v[2 * i + 1])
                       : double(static_cast<int32_t>(v[2 * i])) / double(static_cast<int32_t>(v[2 * i + 1]));
        out.push_back(static_cast<float>(q));
    }
    return true;
}

bool CTIFFImageParser::compressionForPath(const std::string& path, uint32_t& out) {
    return compressions.get(path, out);
}
bool CTIFFImageParser::photometricForPath(const std::string& path, uint32_t& out) {
    return photometrics.get(path, out);
}
bool CTIFFImageParser::uint32ForPathAtIndex(const std::string& path, uint32_t index, uint32_t& out) {
    return bitsPerSamples.getAt(path, index, out);
}

uint64_t CTIFFImageParser::imageSizeForPath(const std::string& path) {
    uint32_t w, h;
    if (!imageWidths.get(path, w) || !imageLengths.get(path, h)) return 0;
    if (w >= 0x80000000u || h >= 0x80000000u) throwTelmoraException();
    return packPair(w, h);
}

uint32_t CTIFFImageParser::firstDataOffset(const std::string& path) {
    uint32_t v;
    if (stripOffsets.getAt(path, 0, v)) return v;
    if (tileOffsets.getAt(path, 0, v)) return v;
    return 0;
}

uint32_t CTIFFImageParser::dataByteCount(const std::string& path) {
    std::vector<uint32_t> counts;
    if (!stripByteCounts.get(path, counts) || counts.empty()) {
        counts.clear();
        tileByteCounts.get(path, counts);
    }
    uint32_t sum = 0;
    for (uint32_t c : counts) sum += c;
    return sum;
}

std::string CTIFFImageParser::pathOfIFDWithSubfileType(uint32_t value) {
    for (int i = 0; i <= 8; ++i) {
        std::string path = i < 8 ? "IFD0:SUBIFD" + std::to_string(i) : "IFD0";
        uint32_t t;
        if (newSubfileTypes.get(path, t) && t == value) return path;
    }
    return std::string();
}

uint32_t CTIFFImageParser::cfaPatternCodeForBytes(const std::vector<uint8_t>& p) {
    if (p.size() == 4) {
        if (p == std::vector<uint8_t>{0, 1, 1, 2}) return 0x94949494;
        if (p == std::vector<uint8_t>{1, 0, 2, 1}) return 0x61616161;
        if (p == std::vector<uint8_t>{1, 2, 0, 1}) return 0x49494949;
        if (p == std::vector<uint8_t>{2, 1, 1, 0}) return 0x16161616;
        return 0;
    }
    if (p.size() != 36) return 0;
    std::string letters;
    for (uint8_t b : p) letters += b == 0 ? 'R' : b == 1 ? 'G' : b == 2 ? 'B' : 'X';
    for (uint32_t i = 0; i < 18; ++i)
        if (letters == kXTransLayouts[i]) return 0x81818180u + i;
    return 0;
}

bool CTIFFImageParser::rawCFAPatternBytes(std::vector<uint8_t>& pattern) {
    return cfaPatterns.get(pathOfIFDWithSubfileType(0), pattern) || cfaPatterns.get("IFD0:SUBIFD0", pattern) ||
           cfaPatterns.get("IFD0:EXIF", pattern);
}

uint32_t CTIFFImageParser::cfaPatternCode() {
    std::vector<uint8_t> pattern;
    if (!rawCFAPatternBytes(pattern)) return CImageParser::cfaPatternCode();
    return cfaPatternCodeForBytes(pattern);
}

std::shared_ptr<CEmbeddedThumbnail> CTIFFImageParser::thumbnailForIFD(const std::string& path) {
    uint32_t bits;
    if (bitsPerSamples.getAt(path, 0, bits) && bits != 8) return nullptr;
    uint32_t orientation = 0;
    if (!orientations.get(path, orientation)) orientations.get("IFD0", orientation);
    if (orientation < 1 || orientation > 8) orientation = 0;
    uint32_t width, height, comp;
    std::vector<uint32_t> offsets, counts;
    if (imageWidths.get(path, width) && imageLengths.get(path, height) && compressions.get(path, comp) &&
        stripOffsets.get(path, offsets) && stripByteCounts.get(path, counts) && !offsets.empty() &&
        !counts.empty()) {
        if (comp == 6 || comp == 7) {
            if (offsets[0] >= 0x80000000u) throwTelmoraException();
            return makeJPEGThumbnail(safeint32(offsets[0]), safeuint32(counts[0]), orientation);
        }
        uint32_t planar = 1, photometric = 2;
        planarConfigurations.get(path, planar);
        photometrics.get(path, photometric);
        if (comp != 1 || planar != 1 || photometric != 2) return nullptr;
        std::vector<uint32_t> byteCounts;
        safeuint32 total = 0u;
        for (size_t i = 0; i < offsets.size(); ++i) {
            uint32_t c = i < counts.size() ? counts[i] : counts.back();
            byteCounts.push_back(c);
            total += c;
        }
        uint32_t size = stream()->size().value();
        if (total.value() > size) throwTelmoraException();
        if (offsets[0] > size - total.value()) return nullptr;
        if (width >= 0x80000000u || height >= 0x80000000u) throwTelmoraException();
        auto strips =
            std::make_shared<CEmbeddedTIFFThumbnail>(packPair(width, height), orientation, offsets, byteCounts);
        if (!strips->fillsImage()) return nullptr;
        return strips;
    }
    uint32_t jpegOffset, jpegLength;
    if (jpegOffsets.get(path, jpegOffset) && jpegLengths.get(path, jpegLength))
        return makeJPEGThumbnail(safeint32(jpegOffset), safeuint32(jpegLength), orientation);
    return nullptr;
}

std::shared_ptr<CEmbeddedThumbnail> CTIFFImageParser::embeddedThumbnail(uint64_t requestedMaximumSize) {
    auto a = thumbnailForIFD("IFD0");
    auto b = thumbnailForIFD("IFD1");
    if (a && a->orientation() && b && b->orientation() == 0) b->setOrientation(a->orientation());
    std::vector<std::shared_ptr<CEmbeddedThumbnail>> candidates;
    if (a) candidates.push_back(a);
    if (b) candidates.push_back(b);
    return chooseThumbnail(candidates, requestedMaximumSize);
}

std::string CTIFFImageParser::make() {
    std::string v;
    makes.get("IFD0", v);
    return v;
}

std::string CTIFFImageParser::model() {
    std::string v;
    models.get("IFD0", v);
    return v;
}

uint32_t CTIFFImageParser::samplesPerPixel() {
    uint32_t v;
    return samplesPerPixels.get("IFD0", v) ? v : 1;
}

uint32_t CTIFFImageParser::rawDataLength() {
    uint32_t size = stream()->size().value();
    uint32_t offset = rawDataOffset();
    if (size > offset) return size - offset;
    throwTelmoraException();
}

