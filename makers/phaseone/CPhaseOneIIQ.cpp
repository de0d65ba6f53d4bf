/*
 * Opens a TIFF-based raw file, decodes its samples and adjusts them by calibration data stored in
 * the same file. The parser notes where the maker note starts, and the capture info is read from
 * there on first use, then cached and shared by the metadata answers, the unpackers and the
 * correction step. Decoding runs from createUnpacker through one of two unpack methods into 16-bit
 * rows, after which the base raw image rewrites those rows in place through lookup tables. The
 * maker note must have been visited before capture info is requested, and correction must follow a
 * fresh decode exactly once.
 */
#include "makers/phaseone/CPhaseOneIIQ.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "core/CTelmoraException.h"
#include "makers/frame/FamilyParserCreate.h"
#include "makers/frame/MakerValues.h"
#include "makers/frame/PackedRect.h"
#include "makers/frame/RowBands.h"
#include "platform/sorvex/PropertyKeys.h"
#include "rawimage/RawImageCreation.h"
#include "support/FactoryRegistry.h"
#include "unpack/CWordBitReader.h"

namespace {

// The data block of the decoder, all of it or CTelmoraException.
std::vector<uint8_t> readData(const CStreamRef& s, uint32_t offset, uint32_t size) {
    if (!s) throwTelmoraException();
    std::vector<uint8_t> data(size);
    // A short read throws as well, so the decoders can index the whole buffer without checking
    // each access. A size of 0 skips the read and gives an empty vector.
    if (size && s->readAt(data.data(), safeint32(int64_t(offset)), size, data.data(), size).value() != size)
        throwTelmoraException();
    return data;
}

// Limited to 0..65535 (not a number: 0), rounded half away from zero.
uint16_t limitAndRound(float v) {
    // Written as a negated comparison because every comparison with NaN is false, which sends NaN
    // here too. Both limits come before lround, so the value it rounds fits the result: 65534.5
    // becomes 65535.
    if (!(v > 0.0f)) return 0;
    if (v >= 65535.0f) return 65535;
    return uint16_t(std::lround(v));
}

}  // namespace

// ---- Decoders ----

CPhaseOneUnpackerBase::CPhaseOneUnpackerBase(CStreamRef stream, uint32_t dataOffset, unpackSize_s size, geomRect_t rect,
                                             const CPhaseOneCaptureInfo& info)
    : CUnpacker(std::move(stream), dataOffset, size, rect),
      mFormat(info.format()),
      mTable(info.unpackerTable()),
      mSplitColumn(info.splitColumn()),
      mCurve(info.unpackerCurve()),
      mKeys{info.key(0), info.key(1)},
      mContainerOrder(info.byteOrder()) {}

std::shared_ptr<CUnpacker> CPhaseOneUnpackerBase::create(CStreamRef stream, uint32_t dataOffset, unpackSize_s size,
                                                         geomRect_t rect, const CPhaseOneCaptureInfo* info) {
    if (!info) throwTelmoraException();
    // A container without a format tag reports -1 and so takes the uncompressed decoder. The
    // unpacker copies what it needs from the capture info in its constructor and keeps no pointer
    // to it.
    if (info->format() < 3) return std::make_shared<CPhaseOneUnpacker>(std::move(stream), dataOffset, size, rect, *info);
    return std::make_shared<CPhaseOneCompressedUnpacker>(std::move(stream), dataOffset, size, rect, *info);
}

void CPhaseOneUnpacker::unpack() {
    const unpackSize_s size = sensorSize();
    // The product is formed in 64 bits, since a 32-bit one would wrap for large dimensions and
    // could slip under the data size. Surplus data after the last row is ignored.
    const uint64_t bytes = uint64_t(size.width) * size.height * 2;
    if (bytes > dataSize().value()) throwTelmoraException();
    const std::vector<uint8_t> data = readData(stream(), dataOffset(), uint32_t(bytes));
    const bool little = mContainerOrder == kStreamLittleEndian;
    const uint16_t mask = mFormat == 1 ? 0x5555 : 0x1354;
    const bool keyed = mFormat == 1 || mFormat == 2;
    size_t at = 0;
    for (uint32_t y = 0; y < size.height; ++y) {
        uint16_t* row = unpackedPixels() + size_t(y) * unpackedRowStride();
        for (uint32_t x = 0; x < size.width; ++x, at += 2)
            row[x] = little ? uint16_t(data[at] | data[at + 1] << 8) : uint16_t(data[at] << 8 | data[at + 1]);
        if (!keyed) continue;
        // Columns are unmixed in pairs, so with an odd width the last column stays as read. Both a
        // and b are taken before either sample is written, because each result needs bits of both.
        // With mask 0x5555, a = 0x00FF and b = 0xFF00 give 0xAA55 and 0x55AA.
        for (uint32_t x = 0; x + 1 < size.width; x += 2) {
            const uint16_t a = row[x] ^ mKeys[0], b = row[x + 1] ^ mKeys[1];
            row[x] = uint16_t((a & mask) | (b & ~mask));
            row[x + 1] = uint16_t((b & mask) | (a & ~mask));
        }
    }
}

void CPhaseOneCompressedUnpacker::unpack() {
    static constexpr int kLengths[10] = {8, 7, 6, 9, 11, 10, 5, 12, 14, 13};
    const unpackSize_s size = sensorSize();
    // The table needs an entry for each row; extra entries are ignored.
    if (mTable.size() < size.height) throwTelmoraException();
    const std::vector<uint8_t> data = readData(stream(), dataOffset(), dataSize().value());
    const bool little = mContainerOrder == kStreamLittleEndian;
    // Rounds the width down to a multiple of 8: 7372 gives 7368, so columns 7368 to 7371 are read
    // with length 14.
    const uint32_t groups = size.width & ~7u;
    // A shift of 2 turns 16383 into 65532. Values from 16384 up would exceed 16 bits and are held
    // at 65535 when stored.
    const int shift = mFormat == 8 ? 0 : 2;
    for (uint32_t y = 0; y < size.height; ++y) {
        if (mTable[y] >= data.size()) throwTelmoraException();
        CWordBitReader bits(data.data() + mTable[y], data.size() - mTable[y], little);
        uint16_t* row = unpackedPixels() + size_t(y) * unpackedRowStride();
        // Predictors and lengths start afresh on each row, so a row decodes without reference to
        // the one above.
        int32_t pred[2] = {0, 0};
        int len[2] = {14, 14};
        for (uint32_t x = 0; x < size.width; ++x) {
            if (x >= groups) {
                len[0] = len[1] = 14;
            } else if ((x & 7) == 0) {
                for (int& l : len) {
                    int zeros = 0;
                    while (zeros < 5 && bits.get(1) == 0) ++zeros;
                    // The bits 0, 0, 1, 1 give zeros = 2 and index 3, so the length becomes 9.
                    // After five zeros the loop stops without reading a closing 1 bit, and the
                    // next bit picks 14 or 13.
                    if (zeros) l = kLengths[(zeros - 1) * 2 + int(bits.get(1))];
                }
            }
            int32_t& p = pred[x & 1];
            const int n = len[x & 1];
            if (n == 14) p = int32_t(bits.get(16));
            else p += int32_t(bits.get(n)) + 1 - (1 << (n - 1));
            // The check is on the predictor itself, before curve and shift. Those work on the copy
            // v, so later differences still build on the unmapped value.
            if (p < 0 || p > 0xFFFF) throwTelmoraException();
            uint32_t v = uint32_t(p);
            // Curve entries are signed 16-bit, and the cast brings an entry of -1 back to 65535.
            // Values at or beyond the curve's length pass through unmapped.
            if (mFormat == 5 && v < mCurve.size()) v = uint16_t(mCurve[v]);
            row[x] = uint16_t(std::min<uint32_t>(v << shift, 65535));
        }
        // Tested once per row, after its samples are stored, so a truncated row throws with the
        // output partly written.
        if (bits.overran()) throwTelmoraException();
    }
}

// ---- Parser ----

CPhaseOneImageParser::CPhaseOneImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly,
                                           bk::MutableDictionary* properties, bk::Data* xmp)
    : CTIFFImageParser(stream, thumbnailOnly, properties, xmp) {}

CPhaseOneImageParser::~CPhaseOneImageParser() {
    if (mCaptureInfo) mCaptureInfo->release();
}

CImageParser* CPhaseOneImageParser::create(const std::shared_ptr<CStream>& stream, CData* header, uint64_t*,
                                           bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp) {
    uint8_t h[16] = {};
    if (header) {
        if (header->length() < 16) return nullptr;
        std::memcpy(h, header->bytes(), 16);
    } else if (!stream || stream->readAt(h, 0, 16u, h, 16u).value() != 16) {
        return nullptr;
    }
    // One letter of the container's mark, byte 12 in little-endian files and byte 15 in big-endian
    // ones, is not compared. Which marks are accepted is settled later, when the container itself
    // is read.
    const bool little = std::memcmp(h, "II\x2A\x00", 4) == 0 && std::memcmp(h + 8, "IIII", 4) == 0 &&
                        std::memcmp(h + 13, "waR", 3) == 0;
    const bool big = std::memcmp(h, "MM\x00\x2A", 4) == 0 && std::memcmp(h + 8, "MMMM", 4) == 0 &&
                     std::memcmp(h + 12, "Raw", 3) == 0;
    if (!little && !big) return nullptr;
    auto* parser = new CPhaseOneImageParser(stream, thumbnailOnly, properties, xmp);
    parser->autorelease();
    return parser;
}

bool CPhaseOneImageParser::readMakerNoteIFD(const std::string&) {
    auto s = stream();
    // Adds the stream's base offset to the current position. Until this has run the offset is -1
    // and captureInfo() throws.
    mCaptureInfoOffset = int64_t(s->tell().value()) + int64_t(s->baseOffset().value());
    return true;
}

CPhaseOneCaptureInfo* CPhaseOneImageParser::captureInfo() {
    if (mCaptureInfo) return mCaptureInfo;
    if (mCaptureInfoOffset < 0 || mCaptureInfoOffset > INT32_MAX) throwTelmoraException();
    auto s = stream();
    CScopedStreamPosition at(s, safeint32(mCaptureInfoOffset), kStreamSeekSet);
    CPhaseOneCaptureInfo* info = createPhaseOneCaptureInfo(s);
    if (!info) throwTelmoraException();
    // This reference belongs to the parser and is given back in its destructor. A failed read
    // caches nothing, so the next call tries again.
    info->retain();
    mCaptureInfo = info;
    return info;
}

CPhaseOneCaptureImageParser::CPhaseOneCaptureImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly,
                                                         bk::MutableDictionary* properties, bk::Data* xmp)
    : CImageParser(stream, thumbnailOnly, properties, xmp) {}

CPhaseOneCaptureImageParser::~CPhaseOneCaptureImageParser() {
    if (mCaptureInfo) mCaptureInfo->release();
}

CPhaseOneCaptureInfo* CPhaseOneCaptureImageParser::captureInfo() {
    if (mCaptureInfo) return mCaptureInfo;
    auto s = stream();
    CScopedStreamPosition at(s, 0, kStreamSeekSet);
    CPhaseOneCaptureInfo* info = createPhaseOneCaptureInfo(s);
    if (!info) throwTelmoraException();
    info->retain();
    mCaptureInfo = info;
    return info;
}

void CPhaseOneImageParser::parse() {
    CTIFFImageParser::parse();
    bk::MutableDictionary* tiff = getOrCreateSubDictionary(propertyDictionary(), kSXImagePropertyTIFFDictionary, false);
    // An orientation already found in the TIFF tags wins. The capture info is consulted only when
    // there is none, and parse() then throws if the container cannot be read.
    if (!tiff->get(kSXImagePropertyTIFFOrientation))
        tiff->setValue(kSXImagePropertyTIFFOrientation, createNumberFromUInt16(uint16_t(captureInfo()->orientation())));
}

uint32_t CPhaseOneImageParser::isoSpeed(const std::string&) { return captureInfo()->isoSpeed(); }

double CPhaseOneImageParser::exposureTime(const std::string& key, bool deriveFromShutter) {
    const std::string path = metadataKey(key);
    double v;
    if (exposureTimes.get(path, v) && v > 0) return v;
    // The shutter value is a base-2 logarithm of speed, so 7 gives 1/128 s. Values of -100 or less
    // are passed on to the TIFF parser's own lookup.
    if (deriveFromShutter && shutterSpeedValues.get(path, v) && v > -100.0) return std::pow(2.0, -v);
    return CTIFFImageParser::exposureTime(key, deriveFromShutter);
}

uint32_t CPhaseOneImageParser::rawDataOffset() { return uint32_t(captureInfo()->rawDataOffset()); }
uint32_t CPhaseOneImageParser::rawDataLength() { return captureInfo()->rawDataLength(); }

uint64_t CPhaseOneImageParser::rawSize() {
    const CPhaseOneCaptureInfo* c = captureInfo();
    return packPair(c->sensorWidth(), c->sensorHeight());
}

packedRect_s CPhaseOneImageParser::activeArea() {
    const CPhaseOneCaptureInfo* c = captureInfo();
    return {packPair(c->activeX(), c->activeY()), packPair(c->activeWidth(), c->activeHeight())};
}

std::vector<double> CPhaseOneImageParser::makerArrayAsDoubles(const std::string& key, CTagValueParser<unsigned int>& reader,
                                                              uint32_t count) {
    // This key stands for no real tag: the reader and count are ignored, and the result is empty
    // when the container has no white balance.
    if (metadataKey(key) == kCaptureInfoKey) return captureInfo()->whiteBalance();
    return CTIFFImageParser::makerArrayAsDoubles(key, reader, count);
}

std::shared_ptr<CUnpacker> CPhaseOneImageParser::createUnpacker(uint64_t sensorSize, const packedRect_s& activeRect) {
    const unpackSize_s size{pairLow(sensorSize), pairHigh(sensorSize)};
    std::shared_ptr<CUnpacker> u =
        CPhaseOneUnpackerBase::create(streamPtr(), rawDataOffset(), size, geomRectFromPacked(activeRect), captureInfo());
    // Needed before unpacking, since both decoders take their data size from here. The byte order
    // set next does not steer them; they use the container's own order.
    u->setDataSize(rawDataLength());
    u->setByteOrder(static_cast<uint32_t>(rawDataByteOrder()));
    return u;
}

std::vector<std::string> CPhaseOneImageParser::cameraKeyParts() { return {"iq", "phaseone", modelWithoutSpaces()}; }

// ---- Corrections ----

void applyPhaseOneCalibration(const CPhaseOneCaptureInfo& info, CSensorData& data) {
    const CPhaseOneCalibration* cal = info.calibration();
    // Refused before any sample changes.
    if (cal->hasDualCorrection() || cal->needsUnsupportedCorrection()) throwTelmoraException();
    const bool twoOutput = cal->hasTwoOutputCoefficients();
    // The polynomial applies only with output selection off, while the two-output correction
    // applies either way with different coefficients.
    const bool polynomial = cal->hasLinearityPolynomial() && !info.outputSelection();
    if (!twoOutput && !polynomial) return;
    const uint32_t W = info.sensorWidth(), H = info.sensorHeight();
    if (W >= 10000 || H >= 10000) throwTelmoraException();
    const float black = info.format() >= 3 ? float(info.blackValue()) : 0.0f;
    uint32_t first = 0, end = 0;
    float c0 = 0, s = 0, c2 = 0;
    if (twoOutput) {
        const auto& v = cal->twoOutputCoefficients().values;
        // Coefficients are stored in pairs, so pick takes values 0, 2 and 4 with output selection
        // on, or 1, 3 and 5 with it off. Values 6 and 7 are a temperature slope and reference
        // shared by both.
        const int pick = info.outputSelection() ? 0 : 1;
        c0 = v[size_t(pick)];
        const float c1 = v[size_t(2 + pick)];
        c2 = v[size_t(4 + pick)];
        s = c1 + v[6] * (float(info.temperature()) - v[7]);
        const uint32_t split = info.splitColumn();
        // The sign of s chooses the side of the split to correct: columns before it when negative,
        // from it onwards otherwise. An empty range throws, for example a split of 0 with s
        // negative.
        first = s < 0 ? 0 : split;
        end = s < 0 ? split : W;
        if (first >= W || end > W || first >= end) throwTelmoraException();
    }
    // Only data of at least the sensor's size are corrected.
    if (data.width() < W || data.height() < H || data.samplesPerPixel() != 1) return;
    // Both corrections depend on the sample's value alone, so each is a table over 0..65535 evaluated with
    // the per-sample arithmetic, applied to bands of rows in parallel.
    auto applyTable = [&](const std::vector<uint16_t>& table, uint32_t from, uint32_t to) {
        forRowBands(H, [&](uint32_t firstRow, uint32_t endRow) {
            for (uint32_t y = firstRow; y < endRow; ++y) {
                uint16_t* row = data.row(y);
                for (uint32_t x = from; x < to; ++x) row[x] = table[row[x]];
            }
        });
    };
    std::vector<uint16_t> table(65536);
    if (twoOutput) {
        for (uint32_t i = 0; i < 65536; ++i) {
            const float v = float(i), d = v - black;
            const float q = c2 * d * d + s * d + c0;
            float out;
            if (s < 0) {
                const float sum = q + v;
                // The floor of 0.001 keeps the divisor positive. With v = 1000 and q = -200 the
                // sum is 800 and the result 1250; with v = 100 and q = -200 the floor applies and
                // the huge quotient ends up at 65535.
                const float m = std::isnan(sum) ? 0.001f : std::max(0.001f, sum);
                out = v - v * q / m;
            } else {
                out = v + q;
            }
            table[i] = limitAndRound(out);
        }
        applyTable(table, first, end);
    }
    // Runs second and reuses the table, so the first correction must already be applied. The
    // polynomial therefore sees samples the two-output step has changed, and it covers the full
    // width.
    if (polynomial) {
        const std::vector<float>& a = cal->polynomial();
        for (uint32_t i = 0; i < 65536; ++i) {
            const float x = float(i) - black;
            table[i] = limitAndRound(float(i) + a[0] + a[1] * x + a[2] * x * x + a[3] * x * x * x);
        }
        applyTable(table, 0, W);
    }
}

// ---- Raw images ----

CPhaseOneCaptureInfo* CRawImagePhaseOneBase::captureInfo() {
    if (auto* p = dynamic_cast<CPhaseOneImageParser*>(parser())) return p->captureInfo();
    if (auto* p = dynamic_cast<CPhaseOneCaptureImageParser*>(parser())) return p->captureInfo();
    throwTelmoraException();
}

std::vector<double> CRawImagePhaseOneBase::asShotWhiteBalance() {
    CTagValueParser<unsigned int> reader;
    return parser()->makerArrayAsDoubles(CPhaseOneImageParser::kCaptureInfoKey, reader, 3);
}

geomRect_t CRawImagePhaseOneBase::v2BlackSampleArea() {
    const geomRect_t active = effectiveActiveRect();
    int32_t x = active.origin.x, w = active.size.width;
    const int32_t y = active.origin.y;
    // Leaves five rows free above and below the area and keeps its height even: an active top of
    // 36 or 37 gives 26 rows starting at row 5. A top of 11 or less leaves no rows and returns an
    // empty area.
    const int32_t h = (y & 1) ? y - 11 : y - 10;
    if (h <= 0 || w <= 0) return makeGeomRect(x, 5, 0, 0);
    if (int64_t(h) * w >= 4001) {
        // Narrows the area around its centre to about 4000 samples, removing an even number of
        // columns. For 26 rows of 7300 columns, e is 7147, so 7146 columns go and 154 remain,
        // which makes 4004 samples.
        const int32_t e = w - 4000 / h;
        w -= e - e % 2;
        x += e / 2;
    }
    return makeGeomRect(x, 5, w, h);
}

void CRawImagePhaseOneBase::unpack() {
    std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
    const bool fresh = mUnpackState == 0;
    CRawImagePluginBase::unpack();
    // Only the call that moves the state from 0 to 1 corrects, so repeated calls do not apply the
    // calibration twice. The lock spans decoding and correction together.
    if (!fresh || mUnpackState != 1 || !mUnpacker || isDNG()) return;
    try {
        std::shared_ptr<CSensorData> data = mUnpacker->unpaddedSensorData();
        if (!data) throwTelmoraException();
        applyPhaseOneCalibration(*captureInfo(), *data);
    } catch (...) {
        // No request may get samples the calibration did not (fully) correct.
        dropSensorData();
        throw;
    }
}

std::vector<double> CRawImagePhaseOneIQ::blackLevelOffset() {
    auto* p = dynamic_cast<CPhaseOneImageParser*>(parser());
    if (!p) return {0, 0, 0, 0};
    const CPhaseOneCaptureInfo* c = p->captureInfo();
    return std::vector<double>(4, c->format() >= 3 ? double(c->blackValue()) : 0.0);
}

// Calls past the direct base class, so no calibration is looked up and a container without one
// does not raise here.
void CRawImagePhaseOneIQ::unpack() { CRawImagePluginBase::unpack(); }

void installPhaseOneFamily() {
    static std::once_flag once;
    std::call_once(once, [] {
        provideParserFactoryMaker("CPhaseOneImageParser", makeParserFactory<CPhaseOneImageParser>);
        provideRawImageFactoryMaker("CRawImagePhaseOneBase", makeRawImageFactory<CRawImagePhaseOneBase>);
        provideRawImageFactoryMaker("CRawImagePhaseOneIQ", makeRawImageFactory<CRawImagePhaseOneIQ>);
        registerParserCreateFunction("com.phaseone.raw-image", createFamilyParser<CPhaseOneImageParser>);
    });
}
