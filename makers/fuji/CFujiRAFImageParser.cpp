#include "makers/fuji/CFujiRAFImageParser.h"

#include <cmath>
#include <cstring>

#include "core/CTelmoraException.h"
#include "lens/CFujiLensCorrectionFilter.h"
#include "makers/frame/FamilyParserCreate.h"
#include "parsing/CEmbeddedThumbnail.h"

namespace {

enum : uint16_t {
    kRecordSensorSize = 0x100,
    kRecordActiveSize = 0x121,
    kRecordWBLevels = 0x2FF0,
    kTagSubIFD = 0xF000,
    kTagWidth = 0xF001,
    kTagHeight = 0xF002,
    kTagBits = 0xF003,
    kTagStripOffsets = 0xF007,
    kTagStripByteCounts = 0xF008,
    kTagCFACode = 0xF009,
    kTagBlackLevel = 0xF00A,
    kTagDistortion = 0xF00B,
    kTagWBLevels = 0xF00E,
    kTagChromaticAberration = 0xF00F,
    kTagVignetting = 0xF010,
    kTagDynamicRange = 0x1403,
    kTagDynamicRangeSetting = 0x140B,
};

constexpr uint32_t kMaxBitsValues = 2000;
constexpr uint32_t kMaxStripValues = 32000;
constexpr uint32_t kRecordPoints = 16;

bool startsWithFujifilm(const uint8_t* bytes, size_t length) {
    return length >= 8 && std::memcmp(bytes, "FUJIFILM", 8) == 0;
}

uint32_t wordAt(const CStreamRef& s, int32_t at) {
    s->seek(at, kStreamSeekSet);
    return s->readUInt32();
}

bool allFinite(const std::vector<double>& v) {
    for (double x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

template <size_t N>
void copyRun(float (&to)[N], const std::vector<double>& from) {
    for (size_t i = 0; i < N; ++i) to[i] = i < from.size() ? float(from[i]) : 0.0f;
}

void checkPoints(size_t n) {
    if (n > kRecordPoints) throwTelmoraException();
}

}  // namespace

CFujiRAFImageParser::CFujiRAFImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly,
                                         bk::MutableDictionary* properties, bk::Data* xmp)
    : CTIFFImageParser(stream, thumbnailOnly, properties, xmp) {}

CFujiRAFImageParser::~CFujiRAFImageParser() = default;

CImageParser* CFujiRAFImageParser::create(const std::shared_ptr<CStream>& stream, CData* header, uint64_t*,
                                          bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp) {
    if (header) {
        if (!startsWithFujifilm(static_cast<const uint8_t*>(header->bytes()), header->length())) return nullptr;
    } else {
        if (!stream || stream->size().value() < 8) return nullptr;
        uint8_t b[8] = {};
        CScopedStreamPosition at(stream, 0, kStreamSeekSet);
        stream->readExactly(b, 8u, b, 8u);
        if (!startsWithFujifilm(b, 8)) return nullptr;
    }
    auto* parser = new CFujiRAFImageParser(stream, thumbnailOnly, properties, xmp);
    parser->autorelease();
    return parser;
}

std::vector<std::string> CFujiRAFImageParser::cameraKeyParts() { return {"raf", "fuji", modelWithoutSpaces()}; }

void CFujiRAFImageParser::parse() {
    auto s = stream();
    if (!s->isComplete() && !isThumbnailRequest()) {
        CTIFFImageParser::parse();
        return;
    }
    uint32_t offsets[2], lengths[2];
    {
        CScopedStreamPosition keep(s);
        CScopedStreamByteOrder order(s, kStreamBigEndian);
        offsets[0] = wordAt(s, 100);
        lengths[0] = s->readUInt32();
        const uint32_t kind0 = s->readUInt32();
        offsets[1] = wordAt(s, 128);
        lengths[1] = s->readUInt32();
        const uint32_t kind1 = s->readUInt32();
        if (kind0 == 2 || kind1 == 2) throwTelmoraException();
        const uint32_t directory = wordAt(s, 92);
        if (!isThumbnailRequest()) readDirectory(directory);
        mJpegOffset = wordAt(s, 84);
        mJpegLength = s->readUInt32();
    }
    {
        CScopedStreamBaseOffset base(s, safeuint32(uint64_t(mJpegOffset) + 12));
        CTIFFImageParser::parse();
    }
    mCurrentBlock = 0;
    readBlock(offsets[0], lengths[0]);
    mCurrentBlock = 1;
    readBlock(offsets[1], lengths[1]);
}

void CFujiRAFImageParser::readDirectory(uint32_t offset) {
    auto s = stream();
    s->seek(safeint32(uint64_t(offset)), kStreamSeekSet);
    const int32_t count = s->readInt32();
    if (count < 0) throwTelmoraException();
    if (count < 1 || count > kMaxRecords) return;
    const uint64_t end = uint64_t(s->tell().value()) + 4 * uint64_t(count);
    if (end > s->size().value()) return;
    for (int32_t i = 0; i < count; ++i) {
        const uint16_t tag = s->readUInt16();
        const uint16_t size = s->readUInt16();
        const safeint32 next = safeint32(int64_t(s->tell().value()) + size);
        if (tag == kRecordSensorSize && size == 4) {
            mSensorHeight = s->readUInt16();
            mSensorWidth = s->readUInt16();
        } else if (tag == kRecordActiveSize && size == 4) {
            mActiveHeight = s->readUInt16();
            mActiveWidth = s->readUInt16();
        } else if (tag == kRecordWBLevels) {
            for (uint32_t k = 0; k < 4; ++k) wbRecordArrays.setAt(kWBLevelsKey, k, uint32_t(s->readUInt16()));
        }
        s->seek(next, kStreamSeekSet);
    }
}

void CFujiRAFImageParser::readBlock(uint32_t offset, uint32_t length) {
    if (offset == 0) return;
    auto s = stream();
    CScopedStreamPosition keep(s);
    CScopedStreamBaseOffset base(s, safeuint32(uint64_t(offset)));
    CScopedStreamByteOrder order(s, kStreamBigEndian);
    s->seek(0, kStreamSeekSet);
    const uint16_t mark = s->readUInt16(), magic = s->readUInt16();
    if ((mark == 0x4949 && magic == 0x2A00) || (mark == 0x4D4D && magic == 0x002A)) {
        // The block's IFDs are named from "IFD0" again; its sub-IFD fills the current block.
        parseTIFFStructure("");
        return;
    }
    current().rawOffset = offset;
    current().rawLength = length;
}

uint32_t CFujiRAFImageParser::rawDataOffset() { return safeuint32(mBlocks[0].rawOffset).value(); }

uint32_t CFujiRAFImageParser::rawDataLength() {
    return safeuint32(mBlocks[0].rawLength + mBlocks[1].rawLength).value();
}

uint64_t CFujiRAFImageParser::rawSize() {
    return packPair(mSensorWidth, mSensorHeight * (hasExtendedRawData() ? 2 : 1));
}

packedRect_s CFujiRAFImageParser::activeArea() {
    return {packPair(8, 8), packPair(mActiveWidth, mActiveHeight * (hasExtendedRawData() ? 2 : 1))};
}

uint32_t CFujiRAFImageParser::cfaPatternCode() {
    const uint32_t v = mBlocks[0].cfaCode;
    if (hasExtendedRawData()) {
        static const uint32_t kWide[4] = {0x12121212, 0x31313131, 0x21212121, 0x13131313};
        return v < 4 ? kWide[v] : 0;
    }
    static const uint32_t kBayer[4] = {0x94949494, 0x61616161, 0x49494949, 0x16161616};
    if (v < 4) return kBayer[v];
    if (v >= 128 && v < 128 + 18) return 0x81818180 + (v - 128);
    return 0;
}

std::shared_ptr<CEmbeddedThumbnail> CFujiRAFImageParser::embeddedThumbnail(uint64_t requestedMaximumSize) {
    std::vector<std::shared_ptr<CEmbeddedThumbnail>> candidates;
    if (auto inherited = CTIFFImageParser::embeddedThumbnail(requestedMaximumSize)) candidates.push_back(inherited);
    if (mJpegOffset > uint32_t(INT32_MAX)) throwTelmoraException();
    if (auto jpeg = makeJPEGThumbnail(safeint32(int64_t(mJpegOffset)), mJpegLength, 0)) candidates.push_back(jpeg);
    return chooseThumbnail(candidates, requestedMaximumSize);
}

void CFujiRAFImageParser::handleTag(const std::string& path, const tiffEntry_s& e) {
    if (e.tag != kTagSubIFD) {
        CTIFFImageParser::handleTag(path, e);
        return;
    }
    if (e.type != kTIFFIFD) return;
    if (e.value > uint32_t(INT32_MAX)) throwTelmoraException();
    if (!takeIFDBudget()) return;
    std::vector<tiffEntry_s> entries;
    {
        CScopedStreamPosition at(stream(), safeint32(int64_t(e.value)), kStreamSeekSet);
        entries = readIFDEntries();
    }
    for (const tiffEntry_s& entry : entries) handleFujiEntry(path, entry);
}

void CFujiRAFImageParser::handleFujiEntry(const std::string& path, const tiffEntry_s& e) {
    auto s = stream();
    const uint32_t inlineOrValue = e.type == kTIFFShort ? tiffInlineShort(e, 0) : e.value;
    switch (e.tag) {
        case kTagWidth:
            imageWidths.set(path, inlineOrValue);
            return;
        case kTagHeight:
            imageLengths.set(path, inlineOrValue);
            return;
        case kTagBits: {
            if (e.type != kTIFFLong) return;
            if (e.count >= kMaxBitsValues) throwTelmoraException();
            std::vector<uint32_t> bits;
            if (readUInt32Array(e, bits, kMaxBitsValues)) bitsPerSamples.set(path, bits);
            return;
        }
        case kTagStripOffsets:
        case kTagStripByteCounts: {
            if (e.type != kTIFFShort && e.type != kTIFFLong) return;
            if (e.count >= kMaxStripValues) throwTelmoraException();
            std::vector<uint32_t> values;
            if (!readUInt32Array(e, values, kMaxStripValues) || values.empty()) return;
            if (e.tag == kTagStripOffsets) {
                const uint64_t base = s->baseOffset().value();
                for (uint32_t& v : values) v = safeuint32(uint64_t(v) + base).value();
                current().rawOffset = values.front();
            } else {
                uint64_t sum = 0;
                for (uint32_t v : values) sum += v;
                current().rawLength = sum;
            }
            return;
        }
        case kTagCFACode:
            if (e.type == kTIFFLong && e.count == 1) current().cfaCode = e.value;
            return;
        case kTagBlackLevel: {
            if (e.type != kTIFFLong || (e.count != 4 && e.count != 36)) return;
            std::vector<double> levels = readTIFFEntryDoubles(e, s);
            levels.resize(4);
            blackLevelValues.set(path, levels);
            return;
        }
        case kTagWBLevels: {
            if (e.type != kTIFFLong || e.count != 3) return;
            std::vector<uint32_t> v;
            if (!readUInt32Array(e, v, 4) || v.size() != 3) return;
            const uint32_t a = uint16_t(v[0]), b = uint16_t(v[1]), c = uint16_t(v[2]);
            wbRecordArrays.set(path, {b, a, a, c});
            return;
        }
        case kTagDistortion: {
            fujiDistortionTable_s& t = current().distortion;
            std::vector<std::vector<double>> runs;
            t.hasEffect = false;
            if (!readTable(e, 2, t.maxDistance, runs)) return;
            t.lengthRatio = runs[0];
            t.factor = runs[1];
            t.hasEffect = allFinite(t.lengthRatio) && tableHasEffect(t.factor);
            return;
        }
        case kTagChromaticAberration: {
            fujiCATable_s& t = current().ca;
            std::vector<std::vector<double>> runs;
            t.hasEffect = false;
            if (!readTable(e, 3, t.maxDistance, runs)) return;
            t.CA_LR = runs[0];
            t.CA_red = runs[1];
            t.CA_blu = runs[2];
            t.hasEffect = allFinite(t.CA_LR) && allFinite(t.CA_red) && allFinite(t.CA_blu) &&
                          (tableHasEffect(t.CA_red) || tableHasEffect(t.CA_blu));
            return;
        }
        case kTagVignetting: {
            fujiVignettingTable_s& t = current().vignetting;
            std::vector<std::vector<double>> runs;
            if (!readTable(e, 2, t.maxDistance, runs)) return;
            t.pairs.clear();
            for (size_t i = 0; i < runs[0].size(); ++i) t.pairs.emplace_back(runs[0][i], runs[1][i]);
            return;
        }
        default:
            return;
    }
}

bool CFujiRAFImageParser::readTable(const tiffEntry_s& e, uint32_t runs, uint32_t& maxDistance,
                                    std::vector<std::vector<double>>& values) {
    if (e.type != kTIFFSRational || e.count < 2) return false;
    const uint32_t at = tiffEntryDataOffset(e);
    if (at > uint32_t(INT32_MAX)) throwTelmoraException();
    auto s = stream();
    CScopedStreamPosition keep(s, safeint32(int64_t(at)), kStreamSeekSet);
    const int32_t distance = s->readInt32();
    const int32_t n = s->readInt32();
    if (n < 0) throwTelmoraException();
    // The values must be in the file before anything is allocated.
    const uint64_t bytes = uint64_t(runs) * uint64_t(n) * 8;
    if (uint64_t(s->tell().value()) + bytes > s->size().value()) throwTelmoraException();
    values.assign(runs, std::vector<double>(size_t(n)));
    for (uint32_t r = 0; r < runs; ++r)
        for (int32_t i = 0; i < n; ++i) {
            const int32_t num = s->readInt32(), den = s->readInt32();
            values[r][size_t(i)] = double(num) / double(den);
        }
    maxDistance = uint32_t(distance);
    return true;
}

bool CFujiRAFImageParser::tableHasEffect(const std::vector<double>& values) {
    // A table with a value that is not finite (a zero denominator) does nothing.
    if (!allFinite(values)) return false;
    for (double v : values)
        if (std::fabs(v) > 0.0001) return true;
    return false;
}

std::shared_ptr<CImageFilter> CFujiRAFImageParser::lensFilter(bool doubledHeight) {
    if (!hasLensCorrectionTables()) return nullptr;
    const fujiDistortionTable_s& t = mBlocks[0].distortion;
    const packedRect_s crop = defaultCrop();
    const lensImageSize_s size{crop.width(), doubledHeight ? uint32_t(crop.height() * 2u) : crop.height()};
    return std::make_shared<CFujiLensCorrectionFilter>(size, size, t.maxDistance, uint32_t(t.lengthRatio.size()),
                                                       t.lengthRatio, t.factor);
}

std::shared_ptr<CImageFilter> CFujiRAFImageParser::distortionCorrection() { return lensFilter(false); }

std::shared_ptr<CImageFilter> CFujiRAFImageParser::distortionCorrectionDoubledHeight() { return lensFilter(true); }

fujiCAParameters_s CFujiRAFImageParser::fujiCAParameters() {
    const fujiCATable_s& t = mBlocks[0].ca;
    checkPoints(t.CA_LR.size());
    fujiCAParameters_s r{};
    r.FujiCAEnable = t.hasEffect ? 1 : 0;
    r.numberOfPoints = int32_t(t.CA_LR.size());
    r.maxDistance = int32_t(t.maxDistance);
    copyRun(r.CA_LR, t.CA_LR);
    copyRun(r.CA_red, t.CA_red);
    copyRun(r.CA_blu, t.CA_blu);
    return r;
}

fujiLensParameters_s CFujiRAFImageParser::fujiLensParameters() {
    const fujiDistortionTable_s& t = mBlocks[0].distortion;
    checkPoints(t.lengthRatio.size());
    fujiLensParameters_s r{};
    r.FujiLensCorrectionEnable = t.hasEffect ? 1 : 0;
    r.maxDistance = int32_t(t.maxDistance);
    r.numberOfPoints = int32_t(t.lengthRatio.size());
    copyRun(r.lengthRatio, t.lengthRatio);
    copyRun(r.factor, t.factor);
    return r;
}

bool CFujiRAFImageParser::locateMakerNote(const tiffEntry_s&) {
    auto s = stream();
    std::string text;
    if (!s->readCString(8u, text) || text != "FUJIFILM") return false;
    s->readUInt32();
    setMakerNoteByteOrder(kStreamLittleEndian);
    setMakerNoteIFDOffset(s->tell());
    return true;
}

void CFujiRAFImageParser::handleMakerNoteTag(const std::string& path, const tiffEntry_s& e) {
    CTIFFImageParser::handleMakerNoteTag(path, e);
    if ((e.tag == kTagDynamicRange || e.tag == kTagDynamicRangeSetting) && e.type == kTIFFShort && e.count == 1)
        mAutomaticDynamicRange = tiffInlineShort(e, 0);
}
