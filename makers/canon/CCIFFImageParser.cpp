/*
 * Reads a Canon CIFF heap into plain fields and answers the image parser's questions from them.
 * parse() checks the byte order mark and signature, then walkHeap() follows the directories from
 * the root heap down and hands records that are not heaps to handleRecord(). Record offsets count
 * from the start of the heap that holds them and are made absolute before they are stored. The
 * size, crop, ISO and thumbnail methods compute from those fields, so they mean something only
 * after parse(). For a thumbnail request the sensor, colour and raw data records are passed over.
 */
#include "makers/canon/CCIFFImageParser.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "makers/canon/CCanonRawImageParser.h"
#include "makers/frame/CTagValueParsers.h"
#include "metadata/makers/CMetadataParserCIFF.h"
#include "parsing/CEmbeddedThumbnail.h"
#include "unpack/CSensorData.h"

namespace {

constexpr uint16_t kRecordMakeModel = 0x080A, kRecordColorInfo1 = 0x0032, kRecordShotInfo = 0x102A,
                   kRecordWhiteSample = 0x1030, kRecordSensorInfo = 0x1031, kRecordColorBalance = 0x10A9,
                   kRecordImageInfo = 0x1810, kRecordDecoderTable = 0x1835, kRecordRawData = 0x2005,
                   kRecordPreview = 0x2007, kRecordThumbnail = 0x2008, kRecordCameraIdentifier = 0x5834,
                   kRecordColorInfo2 = 0x102C;

const char* const kColorInfo1Key = "CIFF:CanonColorInfo1";
const char* const kColorInfo2Key = "CIFF:CanonColorInfo2";
const char* const kColorBalanceKey = "CIFF:ColorBalance";
const char* const kShotInfoKey = "CIFF:CanonShotInfo";
const char* const kCIFFKey = "CIFF";

// Three bits of the type decide, and the top two are masked out. 0x300A gives 0x3000 and is a
// heap; 0x2005 gives 0x2000 and 0x5834 gives 0x1800, so both are records.
bool isSubHeap(uint16_t type) {
    const uint16_t kind = type & 0x3800;
    return kind == 0x2800 || kind == 0x3000;
}

// A position as the stream takes it; CTelmoraException from 2^31 on.
safeint32 position(uint64_t p) {
    if (p >= 0x80000000u) throwTelmoraException();
    return safeint32(int64_t(p));
}

int32_t asSigned(uint32_t v) {
    if (v >= 0x80000000u) throwTelmoraException();
    return int32_t(v);
}

}  // namespace

CCIFFImageParser::CCIFFImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly,
                                   bk::MutableDictionary* properties, bk::Data* xmp)
    : CImageParser(stream, thumbnailOnly, properties, xmp) {}

CCIFFImageParser::~CCIFFImageParser() = default;

CImageParser* CCIFFImageParser::create(const std::shared_ptr<CStream>& stream, CData* header, uint64_t*,
                                       bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp) {
    // The length is tested first because the comparison reads 14 bytes. The new parser is
    // autoreleased, so a caller that keeps it beyond the current pool must retain it.
    if (!header || header->length() < 14 ||
        std::memcmp(header->bytes(), "II\x1a\x00\x00\x00HEAPCCDR", 14) != 0)
        return nullptr;
    auto* parser = new CCIFFImageParser(stream, thumbnailOnly, properties, xmp);
    parser->autorelease();
    return parser;
}

// The parts come from the records, so parse() must have run. Without an identifier record the
// third part is 4294967295, the unsigned form of the field's initial value.
std::vector<std::string> CCIFFImageParser::cameraKeyParts() {
    char id[16];
    std::snprintf(id, sizeof id, "%u", mCameraIdentifier);
    return {"crw", "canon", id, std::to_string(int(mSensorWidth)), std::to_string(int(mSensorHeight))};
}

void CCIFFImageParser::parse() {
    auto s = stream();
    // An incomplete stream is left unread and the fields keep their initial values; the
    // directories sit at the ends of the heaps, so the walk needs the whole file.
    if (!s->isComplete()) return;
    if (!isThumbnailRequest() && propertyDictionary()) {
        if (s->session()) {
            CScopedStreamPosition saved(s);
            parseCIFFMetadataFromReadSession(s->session(), propertyDictionary(), xmpData());
        } else if (!s->path().empty()) {
            parseCIFFMetadataFromPath(s->path(), propertyDictionary(), xmpData());
        }
    }
    CScopedStreamPosition saved(s, 0, kStreamSeekSet);
    const uint16_t mark = s->readUInt16();
    uint32_t order;
    if (mark == 0x4949)
        order = kStreamLittleEndian;
    else if (mark == 0x4D4D)
        order = kStreamBigEndian;
    else
        return;
    // The order holds until parse() returns, and walkHeap() and handleRecord() rely on it for the
    // words they read.
    CScopedStreamByteOrder byteOrder(s, order);
    setByteOrder(order);
    setRawDataByteOrder(order);
    setMakerNoteByteOrder(order);
    const uint32_t headerLength = s->readUInt32();
    char signature[8];
    s->readExactly(signature, 8u, signature, 8u);
    if (std::memcmp(signature, "HEAPCCDR", 8) != 0) return;
    // The version word is not checked: files rewritten by metadata tools carry 0 there and are
    // otherwise intact heaps.
    s->readUInt32();
    s->seek(0, kStreamSeekEnd);
    const safeint32 fileSize = s->tell();
    // The root heap runs from the end of the header to the end of the file: a 26-byte header in a
    // 1000-byte file leaves 974. A header length beyond the file makes this negative; as an
    // unsigned number it is then so large that position() throws in walkHeap().
    const safeint32 rootLength = fileSize - safeint32(int64_t(headerLength));
    // Cleared here so that the heap budget belongs to one parse.
    mHeapsRead = 0;
    walkHeap(headerLength, uint32_t(rootLength.value()), 1);
}

// The last four bytes of a heap give its directory's offset from the heap's start. With start 26
// and length 974 they lie at 996, and a stored offset of 900 puts the directory at 926. A heap or
// directory that fails the bounds is skipped without an exception, so its siblings are still read;
// a position from 2^31 on throws and ends the walk.
void CCIFFImageParser::walkHeap(uint32_t start, uint32_t length, uint32_t depth) {
    auto s = stream();
    CScopedStreamPosition saved(s);
    if (length < 4) return;
    s->seek(position(uint64_t(start) + length - 4), kStreamSeekSet);
    // The directory has to end at or before the trailing offset word, so that word's position is
    // the limit for the checks below.
    const uint64_t end = uint64_t(s->tell().value());
    const uint32_t directory = s->readUInt32();
    if (depth >= kMaxHeapDepth || mHeapsRead >= kMaxHeaps) return;
    ++mHeapsRead;
    const uint64_t at = uint64_t(start) + directory;
    // Testing end < 2 first keeps end - 2 from wrapping. The sums are 64-bit, so a huge directory
    // offset fails here instead of wrapping round to a low address.
    if (end < 2 || at > end - 2) return;
    s->seek(position(at), kStreamSeekSet);
    const uint16_t count = s->readUInt16();
    // A directory is a two-byte count and ten bytes per entry: three entries at 926 end at 958.
    if (at + 10 * uint64_t(count) + 2 > end) return;
    // The root must have 2 to 10 entries and a sub-heap 1 to 50; a directory outside its range is
    // ignored as a whole.
    if (depth == 1 ? (count < 2 || count > 10) : (count < 1 || count > 50)) return;
    for (uint32_t i = 0; i < count; ++i) {
        // Seeking by index makes entry i independent of where handling the previous one left the
        // stream.
        s->seek(position(at + 2 + 10 * uint64_t(i)), kStreamSeekSet);
        const uint16_t type = s->readUInt16();
        const uint32_t size = s->readUInt32();
        const uint32_t offset = s->readUInt32();
        if (isSubHeap(type))
            walkHeap(uint32_t(position(uint64_t(start) + offset).value()), size, depth + 1);
        else
            handleRecord(start, type, size, offset);
    }
}

void CCIFFImageParser::handleRecord(uint32_t start, uint16_t type, uint32_t length, uint32_t offset) {
    auto s = stream();
    CScopedStreamPosition saved(s);
    const uint64_t data = uint64_t(start) + offset;
    // Types from 0x4000 on carry their value in the descriptor itself, so their offset is no
    // position and must not be sought. The camera identifier below is read that way, from the size
    // field.
    if (type < 0x4000) s->seek(position(data), kStreamSeekSet);
    const bool preview = isThumbnailRequest();
    switch (type) {
        case kRecordMakeModel: {
            std::string make, model;
            s->readCString(length, make);
            // What is left after the make and its terminating zero: 32 bytes with "Canon" leave 26
            // for the model. The sum is signed because a make that fills the record gives -1, and
            // then no model is read.
            const int64_t rest = int64_t(length) - 1 - int64_t(make.size());
            if (rest > 0) s->readCString(uint32_t(rest), model);
            mMake = make;
            mModel = model;
            break;
        }
        case kRecordColorInfo1:
        case kRecordColorInfo2:
        case kRecordColorBalance: {
            if (preview) break;
            const bool balance = type == kRecordColorBalance;
            // This record starts with a word that is not kept, so 10 bytes hold four values. The
            // others are words from their first byte.
            if (balance) s->readUInt16();
            const uint32_t n = balance ? (length >= 2 ? (length - 2) / 2 : 0) : length / 2;
            // The words must be there before they are kept.
            if (uint64_t(s->tell().value()) + 2 * uint64_t(n) > s->size().value()) throwTelmoraException();
            for (uint32_t i = 0; i < n; ++i)
                wbRecordArrays.setAt(balance                        ? kColorBalanceKey
                                     : type == kRecordColorInfo2 ? kColorInfo2Key
                                                                 : kColorInfo1Key,
                                     i, uint32_t(s->readUInt16()));
            break;
        }
        case kRecordShotInfo: {
            // More than five bytes means at least three words, so words 1 and 2 come from the file
            // and not from the zero fill.
            if (preview || length <= 5) break;
            uint16_t w[25] = {};
            const uint32_t n = std::min<uint32_t>(length / 2, 25);
            for (uint32_t i = 0; i < n; ++i) w[i] = s->readUInt16();
            mShotWord1 = w[1];
            mShotWord2 = w[2];
            // 50 bytes are needed for word 24 to be present. A nonzero word 24 is the time in
            // tenths of a second, so 300 gives 30 s; otherwise word 22 is converted as a code. The
            // shutter value is the negated base-2 logarithm: 0.125 s gives 3.
            if (length > 49) {
                const int16_t code = int16_t(w[22]), tenths = int16_t(w[24]);
                const float time = tenths != 0 ? float(tenths) / 10.0f : canonExposureTimeForCode(code);
                exposureTimes.set(kCIFFKey, double(time));
                shutterSpeedValues.set(kCIFFKey, -std::log2(double(time)));
            }
            if (length > 15) makerRecordArrays.setAt(kShotInfoKey, 0, uint32_t(w[7]));
            break;
        }
        case kRecordWhiteSample:
            if (!preview) readWhiteSample();
            break;
        case kRecordSensorInfo: {
            if (preview) break;
            // The nine words below take 18 bytes. A size outside the range throws and so ends the
            // walk, unlike an unusable directory, which is just skipped.
            if (length < 18 || length > 255) throwTelmoraException();
            uint16_t w[9];
            for (uint16_t& v : w) v = s->readUInt16();
            mSensorWidth = w[1];
            mSensorHeight = w[2];
            mCropLeft = w[5];
            mCropTop = w[6];
            mCropRight = w[7];
            mCropBottom = w[8];
            break;
        }
        case kRecordImageInfo:
            s->readUInt32();
            s->readUInt32();
            s->readUInt32();
            // The rotation is the fourth long, so three are read past. embeddedThumbnail()
            // compares it with 90, 180 and 270 degrees.
            mRotation = int32_t(s->readUInt32());
            break;
        case kRecordDecoderTable:
            if (!preview) mDecoderTable = s->readUInt32();
            break;
        case kRecordRawData:
            if (!preview) {
                mRawDataOffset = uint32_t(position(data).value());
                mRawDataLength = length;
            }
            break;
        case kRecordPreview:
            mPreviewOffset = uint32_t(position(data).value());
            mPreviewLength = length;
            break;
        case kRecordThumbnail:
            mThumbnailOffset = uint32_t(position(data).value());
            mThumbnailLength = length;
            break;
        case kRecordCameraIdentifier:
            mCameraIdentifier = length;
            break;
        default:
            break;
    }
}

// Expects the stream at the start of the record, where handleRecord() has put it. Six header words
// come first, and samples other than 8 x 8 at 10 or 12 bits leave mWhiteSample empty.
void CCIFFImageParser::readWhiteSample() {
    auto s = stream();
    uint16_t h[6];
    for (uint16_t& v : h) v = s->readUInt16();
    const uint32_t width = h[1], height = h[2], bits = h[5];
    if (width != 8 || height != 8 || (bits != 10 && bits != 12)) return;
    auto storage = allocateSensorStorage(128);
    uint16_t* out = reinterpret_cast<uint16_t*>(storage->bytes());
    uint64_t acc = 0;
    uint32_t valid = 0, words = 0;
    const uint16_t masks[2] = {CCanonG6WhiteBalanceTagParser::kFirstMask, CCanonG6WhiteBalanceTagParser::kSecondMask};
    // Samples are packed from the high bit down across 16-bit words, which are XORed with the two
    // masks in turn. At 10 bits the first word leaves 6 bits over, the second raises that to 22,
    // and two samples follow before another read. Bits already used stay in acc above the valid
    // ones and are masked off, so 64 samples take 40 words, or 48 at 12 bits.
    for (uint32_t i = 0; i < 64; ++i) {
        if (valid < bits) {
            acc = acc << 16 | uint16_t(s->readUInt16() ^ masks[words++ & 1]);
            valid += 16;
        }
        valid -= bits;
        out[i] = uint16_t((acc >> valid) & ((1u << bits) - 1));
    }
    mWhiteSample = std::make_shared<CSensorData>(storage, 0u, 8, 8, 8);
}

uint32_t CCIFFImageParser::isoSpeed(const std::string& key) {
    const double w1 = mShotWord1, w2 = mShotWord2;
    // Word 2 counts in 1/32 stops: 160 gives 2^5 * 3.125 = 100. The value 268 would come out as
    // 1037 and is set to 1000 instead.
    if (key == "CIFFv2") return mShotWord2 == 268 ? 1000 : uint32_t(std::lround(std::pow(2.0, w2 / 32) * 100 * 0.03125));
    if (key == kCIFFKey) {
        const double b = mShotWord2 == 268 ? 1000.0 : std::pow(2.0, w2 / 32) * 100 * 0.03125;
        // 32 in word 1 is one stop, turning ISO 100 into 200.
        return uint32_t(std::lround(b * std::pow(2.0, w1 / 32) * 100 / 100));
    }
    uint32_t v = 0;
    return isoSpeeds.getAt(key, 0, v) ? v : 0;
}

uint64_t CCIFFImageParser::rawSize() { return packPair(uint32_t(asSigned(mSensorWidth)), uint32_t(asSigned(mSensorHeight))); }

packedRect_s CCIFFImageParser::activeArea() {
    packedRect_s area;
    if (canonImageArea(mSensorWidth, mSensorHeight, mCropLeft, mCropTop, mCropRight, mCropBottom, area)) return area;
    return CImageParser::activeArea();
}

packedRect_s CCIFFImageParser::defaultCrop() {
    // The stored edges are inclusive, hence the + 1: left 20 and right 119 give a width of 100. A
    // right edge too far below the left wraps to a huge unsigned number, which asSigned() rejects
    // with an exception.
    const uint32_t w = uint32_t(asSigned(mCropRight + 1 - mCropLeft)), h = uint32_t(asSigned(mCropBottom + 1 - mCropTop));
    return {packPair(uint32_t(asSigned(mCropLeft)), uint32_t(asSigned(mCropTop))), packPair(w, h)};
}

std::shared_ptr<CEmbeddedThumbnail> CCIFFImageParser::embeddedThumbnail(uint64_t requestedMaximumSize) {
    // Degrees become EXIF orientation codes; an angle other than these three counts as upright.
    const uint32_t orientation = mRotation == 270 ? 8 : mRotation == 180 ? 3 : mRotation == 90 ? 6 : 1;
    std::vector<std::shared_ptr<CEmbeddedThumbnail>> candidates;
    for (const auto& block : {std::pair{mPreviewOffset, mPreviewLength}, {mThumbnailOffset, mThumbnailLength}}) {
        const uint32_t offset = block.first, length = block.second;
        // A length of zero means that the record was not found. A block that yields no thumbnail
        // is dropped too, so the other one can still be chosen.
        if (length == 0) continue;
        auto c = callAtBoundary(
            [&] { return makeJPEGThumbnail(safeint32(int64_t(offset)), safeuint32(length), orientation); },
            std::shared_ptr<CEmbeddedThumbnail>());
        if (c) candidates.push_back(c);
    }
    return chooseThumbnail(candidates, requestedMaximumSize);
}
