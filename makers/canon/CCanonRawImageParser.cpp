/*
 * Parses Canon's TIFF-based raw files: a shared base class on top of the TIFF parser, and one
 * subclass each for CR2 and TIF files. As directories are read, handleTag() takes the slice widths
 * and handleMakerNoteTag() the camera's records; the subclass versions call the base first and
 * then add their own tags. Results go into fields and keyed tables that the key, size, crop and
 * ISO methods read afterwards. The slice widths are checked against the sensor width, so the
 * sensor record has to be handled before the raw directory's slice tag.
 */
#include "makers/canon/CCanonRawImageParser.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint16_t kTagSlices = 0xC640;
constexpr uint16_t kTagModelIdentifier = 0x0010, kTagFileInfo = 0x0093, kTagSensorInfo = 0x00E0;
constexpr uint16_t kTagShotInfo = 0x0004, kTagFirmware = 0x0007, kTagG9WhiteBalance = 0x0029,
                   kTagCustomFunctions = 0x0099, kTagAspectInfo = 0x009A, kTagColorBalance = 0x4001,
                   kTagCustomFunctions2 = 0x4018, kTagMultipleExposure = 0x4021;
constexpr uint16_t kTagTIFWhiteBalanceTable = 0x00A4, kTagTIFProcessing = 0x00A0, kTagTIFRawOffset = 0x0081;

const char* const kDualPixelVariable = "TELMORA_DUALPIXEL_SECOND_IMAGE";

std::string makerKey(const char* suffix) { return std::string(CCanonRawImageParser::kMakerNotePath) + suffix; }

// The entry's values as 16- or 32-bit words read at its value offset (the stream position is restored).
std::vector<uint16_t> wordsAt(const CStreamRef& s, safeint32 offset, uint32_t count) {
    CScopedStreamPosition position(s, offset, kStreamSeekSet);
    // The memory is taken before a word is read, so callers bound the count first; the largest
    // they ask for is 8192.
    std::vector<uint16_t> words(count);
    for (uint16_t& w : words) w = s->readUInt16();
    return words;
}

std::vector<uint32_t> longsAt(const CStreamRef& s, safeint32 offset, uint32_t count) {
    CScopedStreamPosition position(s, offset, kStreamSeekSet);
    std::vector<uint32_t> words(count);
    for (uint32_t& w : words) w = s->readUInt32();
    return words;
}

// A missing or short header simply does not match. memcmp is needed because the patterns contain
// zero bytes, at which a string comparison would stop.
bool headerHas(CData* header, const char* bytes, size_t at) {
    return header && header->length() >= at + 4 &&
           std::memcmp(static_cast<const uint8_t*>(header->bytes()) + at, bytes, 4) == 0;
}

int32_t nonNegative(uint32_t v) {
    const int32_t s = int32_t(v);
    if (s < 0) throwTelmoraException();
    return s;
}

}  // namespace

// The edges are inclusive and must lie inside the sensor; otherwise the result is false and area
// is left untouched. An odd left or top moves up to the next even number, so the area starts on
// the same phase of a 2 x 2 colour pattern as the sensor's corner. Left 71 and right 4000 give x =
// 72 and a width of 3929.
bool canonImageArea(uint32_t sensorWidth, uint32_t sensorHeight, uint32_t left, uint32_t top, uint32_t right,
                    uint32_t bottom, packedRect_s& area) {
    if (!(left < right && right < sensorWidth && top < bottom && bottom < sensorHeight)) return false;
    const uint32_t x = left + (left & 1), y = top + (top & 1);
    if (x > right || y > bottom) return false;
    area = {packPair(x, y), packPair(right + 1 - x, bottom + 1 - y)};
    return true;
}

// Both words count in 1/32 stops. Words 0 and 160 give a base of 3200 and an automatic factor of
// 100, thus ISO 100; raising word 1 to 32 doubles that to 200.
uint32_t canonShotInfoISO(uint16_t w1, uint16_t w2) {
    const float base = std::pow(2.0f, float(w2) / 32.0f) * 100.0f;
    const float automatic = std::pow(2.0f, float(w1) / 32.0f) * 100.0f;
    const float iso = std::nearbyint(base * 0.03125f * automatic / 100.0f);
    // Words of no real camera can ask for more than 32 bits (or infinity): no ISO then.
    return iso < 4294967296.0f ? uint32_t(iso) : 0;
}

// Text before the first digit or dot is skipped and parts that are absent count as 0. "Firmware
// Version 1.0.4" gives 1000004 and "1.1" gives 1001000, so versions compare as plain integers
// while the later parts stay below 1000.
int32_t canonFirmwareVersion(const std::string& text) {
    const size_t start = text.find_first_of("0123456789.");
    if (start == std::string::npos) return 0;
    int a = 0, b = 0, c = 0;
    std::sscanf(text.c_str() + start, "%d.%d.%d", &a, &b, &c);
    return int32_t((int64_t(a) * 1000 + b) * 1000 + c);
}

// Gives the index of the first of four black levels in the colour balance words, chosen by the
// version in word 0. Version 10 has two layouts, told apart by the number of words. A version not
// listed gives -1, and the caller then stores no levels.
int32_t canonBlackLevelPosition(uint16_t version, size_t count) {
    switch (version) {
        case 0xFFFD: return 264;
        case 1: return 196;
        case 2: case 3: case 4: case 5: case 6: case 7: case 9: return 231;
        case 10: return count >= 1300 ? 504 : 479;
        case 11: return 276;
        case 12: return 778;
        case 13: case 15: return 326;
        case 14: return 556;
        case 16: return 329;
        default: return -1;
    }
}

// The shared parser

CCanonRawImageParser::CCanonRawImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly,
                                           bk::MutableDictionary* properties, bk::Data* xmp)
    : CTIFFImageParser(stream, thumbnailOnly, properties, xmp) {}

CCanonRawImageParser::~CCanonRawImageParser() = default;

// Right only for entries whose data exceeds four bytes, since TIFF keeps smaller data in the value
// field itself. Callers therefore require a type and count that ensure this, such as three shorts
// or two longs.
safeint32 CCanonRawImageParser::valueOffset(const tiffEntry_s& e) { return safeint32(int64_t(nonNegative(e.value))); }

// Having the variable set is enough, whatever its value. handleTag() makes the matching choice
// when it ignores the slices of the other directory.
std::string CCanonRawImageParser::rawIFDPath() { return std::getenv(kDualPixelVariable) ? "IFD4" : "IFD3"; }

bool CCanonRawImageParser::hasSecondaryImage() {
    uint16_t v = 0;
    return mFileInfo.get(makerKey(":FILEINFO"), v) && v != 0;
}

// Looks for the lossless JPEG frame header within the first 256 bytes of the raw data. The first
// call outside a thumbnail request fixes the answer, a failed read included, so rawDataOffset()
// must already be right by then.
bool CCanonRawImageParser::isSRaw() {
    if (isThumbnailRequest()) return false;
    if (mSRawTested) return mIsSRaw;
    mSRawTested = true;
    mIsSRaw = callAtBoundary(
        [&] {
            uint8_t b[256];
            auto s = stream();
            if (s->readAt(b, safeint32(int64_t(rawDataOffset())), 256u, b, 256u).value() != 256) return false;
            if (b[0] != 0xFF || b[1] != 0xD8) return false;
            int budget = 256;
            size_t pos = 2;
            // Each step covers one segment: a two-byte marker, then a length that counts itself
            // but not the marker. A segment at 2 with length 66 takes 68 bytes, so the next starts
            // at 70 and the budget falls from 256 to 188.
            while (pos + 4 <= sizeof b) {
                const uint32_t marker = uint32_t(b[pos]) << 8 | b[pos + 1];
                if (marker < 0xFF01) return false;
                const int length = int(uint32_t(b[pos + 2]) << 8 | b[pos + 3]);
                if (length - 2 > budget - 4) return false;
                budget -= length + 2;
                if (marker == 0xFFC3) {
                    if (pos + 11 >= sizeof b) return false;
                    // After marker and length come the precision (one byte), height and width (two
                    // each), which puts the component count at + 9 and the first component's
                    // sampling factors at + 11. Three components with the first not sampled 1 x 1
                    // (0x11) mean sRaw.
                    const uint8_t components = b[pos + 9];
                    if (components != 0) return components == 3 && b[pos + 11] != 0x11;
                }
                // The frame header comes before the start of scan, so at 0xFFDA the search is
                // over.
                if (marker == 0xFFDA || budget < 5) return false;
                pos += size_t(length) + 2;
            }
            return false;
        },
        false);
    return mIsSRaw;
}

void CCanonRawImageParser::handleTag(const std::string& path, const tiffEntry_s& e) {
    CTIFFImageParser::handleTag(path, e);
    if (e.tag != kTagSlices || isThumbnailRequest() || e.type != kTIFFShort || e.count != 3) return;
    // The slices of the raw image that rawIFDPath() does not select are ignored, or they would
    // replace those of the selected one.
    if (path == (std::getenv(kDualPixelVariable) ? "IFD3" : "IFD4")) return;
    const std::vector<uint16_t> w = wordsAt(stream(), valueOffset(e), 3);
    if (w[0] == 0) return;
    // Word 0 is the number of slices of width word 1, and one more of width word 2 follows: 2,
    // 1728, 1904 gives 1728, 1728, 1904, together 5360.
    mSliceWidths.assign(w[0], w[1]);
    mSliceWidths.push_back(w[2]);
    // For sRaw the widths are kept without the comparison. For other files they must add up to the
    // sensor width exactly, or an exception is thrown.
    if (isSRaw()) return;
    safeuint32 sum = 0u;
    for (uint32_t width : mSliceWidths) sum += width;
    if (sum.value() != mSensorWidth) throwTelmoraException();
}

bool CCanonRawImageParser::locateMakerNote(const tiffEntry_s& e) {
    // Thumbnail requests do without the maker note, so the fields filled from it keep their
    // initial values.
    if (isThumbnailRequest()) return false;
    return CTIFFImageParser::locateMakerNote(e);
}

void CCanonRawImageParser::handleMakerNoteTag(const std::string&, const tiffEntry_s& e) {
    auto s = stream();
    switch (e.tag) {
        case kTagModelIdentifier:
            // A single long fits in the value field, so it is taken directly and no offset is
            // followed.
            if (e.type == kTIFFLong && e.count == 1) mModelIdentifier = int32_t(e.value);
            break;
        case kTagFileInfo: {
            // The record's size in bytes, then its words; at least eight are needed, and no more are read
            // than the entry holds.
            if (e.type != kTIFFShort || e.count < 9) break;
            const std::vector<uint16_t> size = wordsAt(s, valueOffset(e), 1);
            const uint32_t length = size[0];
            // 18 bytes are the size word and the eight words after it, the least that makes
            // words[8] below exist.
            if (length >= 100 || length % 2 != 0 || length < 18) break;
            // The smaller of what the record claims and what the entry holds. Both are at least 8:
            // a length of 18 gives 18 / 2 - 1 = 8, and the entry count is at least 9.
            const uint32_t n = std::min(length / 2 - 1, e.count - 1);
            const std::vector<uint16_t> words = wordsAt(s, valueOffset(e), n + 1);
            mFileInfo.set(makerKey(":FILEINFO"), words[8]);
            break;
        }
        case kTagSensorInfo: {
            if (e.type != kTIFFShort || e.count < 3) break;
            const std::vector<uint16_t> first = wordsAt(s, valueOffset(e), 1);
            if (first[0] <= 8) break;
            const std::vector<uint16_t> w = wordsAt(s, valueOffset(e), 9);
            mSensorWidth = w[1];
            mSensorHeight = w[2];
            mCropLeft = w[5];
            mCropTop = w[6];
            mCropRight = w[7];
            mCropBottom = w[8];
            // Edges out of order or outside the sensor throw before mSensorInfoValid is set, so a
            // true flag means that 0 <= left < right < width, and the same for the rows.
            if (mSensorWidth >= 10000 || mSensorHeight >= 10000 || !(mCropLeft < mCropRight && mCropRight < mSensorWidth) ||
                !(mCropTop < mCropBottom && mCropBottom < mSensorHeight))
                throwTelmoraException();
            mSensorInfoValid = true;
            // Until a slice tag replaces it, the image counts as one slice as wide as the sensor.
            if (mSliceWidths.empty()) mSliceWidths = {mSensorWidth};
            break;
        }
        default:
            break;
    }
}

// CR2

CImageParser* CCanonCR2ImageParser::create(const std::shared_ptr<CStream>& stream, CData* header, uint64_t*,
                                           bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp) {
    // A little-endian TIFF header at 0 and the CR2 mark at 8, so at least 12 header bytes are
    // needed. The new parser is autoreleased and must be retained to outlive the current pool.
    if (!headerHas(header, "CR\x02\x00", 8) || !headerHas(header, "II\x2a\x00", 0)) return nullptr;
    auto* parser = new CCanonCR2ImageParser(stream, thumbnailOnly, properties, xmp);
    parser->autorelease();
    return parser;
}

std::vector<std::string> CCanonCR2ImageParser::cameraKeyParts() {
    char id[16];
    // The identifier is kept signed but printed unsigned: 0x80000001 reads 2147483649, not a
    // negative number. An sRaw file has the word "sraw" in its key where others have the sensor
    // size.
    std::snprintf(id, sizeof id, "%u", uint32_t(mModelIdentifier));
    std::vector<std::string> parts = {"cr2", "canon", id};
    if (isSRaw()) {
        parts.push_back("sraw");
    } else {
        parts.push_back(std::to_string(int(mSensorWidth)));
        parts.push_back(std::to_string(int(mSensorHeight)));
    }
    return parts;
}

uint32_t CCanonCR2ImageParser::isoSpeed(const std::string& key) {
    uint32_t iso = 0;
    // The value computed from the shot record wins over the one the TIFF parser gives. It is there
    // only for high speeds; see the ShotInfo case below.
    if (isoSpeeds.getAt(makerKey(":ShotInfo"), 0, iso)) return iso;
    return CTIFFImageParser::isoSpeed(key);
}

uint32_t CCanonCR2ImageParser::rawDataOffset() { return firstDataOffset(rawIFDPath()); }
uint32_t CCanonCR2ImageParser::rawDataLength() { return dataByteCount(rawIFDPath()); }
uint64_t CCanonCR2ImageParser::rawSize() { return packPair(mSensorWidth, mSensorHeight); }

packedRect_s CCanonCR2ImageParser::activeArea() {
    packedRect_s area;
    // An sRaw file, or one whose sensor record was not accepted, gets the area of the base class.
    if (mSensorInfoValid && !isSRaw() &&
        canonImageArea(mSensorWidth, mSensorHeight, mCropLeft, mCropTop, mCropRight, mCropBottom, area))
        return area;
    return CCanonRawImageParser::activeArea();
}

// The edges are inclusive, and unlike in activeArea() an odd left or top is kept: left 71 and
// right 4000 give a width of 3930.
packedRect_s CCanonCR2ImageParser::defaultCrop() {
    return {packPair(mCropLeft, mCropTop),
            packPair(uint32_t(mCropRight) + 1 - mCropLeft, uint32_t(mCropBottom) + 1 - mCropTop)};
}

// The aspect rectangle as fractions of the default crop: a top of 100 in a crop 1000 rows high
// gives 0.1. The divisions are made in double so that the fractions survive.
previewRect_s CCanonCR2ImageParser::previewRect() {
    const packedRect_s crop = defaultCrop();
    const double w = crop.width(), h = crop.height();
    return {mAspectLeft / w, mAspectTop / h, mAspectWidth / w, mAspectHeight / h};
}

std::vector<int32_t> CCanonCR2ImageParser::storedValuePair() {
    return {mAspectLeft, mAspectTop, mAspectWidth, mAspectHeight};
}

// Reads from the current stream position, which the caller sets. After two leading words come w[1]
// groups: number, size, entry count, then entries of id, value count n and n values. False means a
// bad word count, an entry running past the record, or an entry 515 without exactly one value;
// flags met before that stay set.
bool CCanonCR2ImageParser::readCF2Record(const std::string&, uint32_t count) {
    if (count < 4 || count > 259) return false;
    CScopedAutoreleasePool pool;
    auto s = stream();
    std::vector<uint32_t> w(count);
    for (uint32_t& v : w) v = s->readUInt32();
    const uint32_t groups = w[1];
    uint64_t p = 2;
    for (uint32_t k = 1; k <= groups; ++k) {
        // Groups must be numbered 1, 2, 3 and so on; the first header that does not fit ends the
        // reading, with what was found kept. It also bounds the loop: p grows by at least three
        // words a round, so a huge group count soon runs into the end.
        if (p + 3 >= count || w[p] != k || w[p + 1] < 8) return true;
        const uint32_t entries = w[p + 2];
        uint64_t q = p + 3;
        for (uint32_t e = 0; e < entries; ++e) {
            if (q + 2 >= count) break;
            const uint32_t id = w[q], n = w[q + 1];
            // The sum is 64-bit, so an n near 2^32 is caught here instead of wrapping round and
            // passing.
            if (q + 2 + uint64_t(n) > count) return false;
            if (id == 259 && n > 0) mFlag259 = w[q + 2] != 0;
            if (id == 515) {
                if (n != 1) return false;
                mFlag515 = w[q + 2] != 0;
            }
            // Two words of entry header plus the values: an entry with one value at word 5 puts
            // the next at word 8.
            q += 2 + uint64_t(n);
        }
        p = q;
    }
    return true;
}

void CCanonCR2ImageParser::handleMakerNoteTag(const std::string& path, const tiffEntry_s& e) {
    CCanonRawImageParser::handleMakerNoteTag(path, e);
    auto s = stream();
    switch (e.tag) {
        case kTagShotInfo: {
            if (e.type != kTIFFShort || e.count > 256 || e.count < 3) break;
            const std::vector<uint16_t> w = wordsAt(s, valueOffset(e), e.count);
            const std::string key = makerKey(":ShotInfo");
            // Word 2 at 448 stands for 2^14 * 3.125 = ISO 51200 without the automatic factor. Up
            // to there nothing is stored, and isoSpeed() falls back to the TIFF value.
            if (w[2] > 448) isoSpeeds.setAt(key, 0, canonShotInfoISO(w[1], w[2]));
            if (w.size() >= 8) makerRecordArrays.setAt(key, 0, uint32_t(w[7]));
            break;
        }
        case kTagFirmware: {
            std::string text;
            if (e.type == kTIFFAscii && readASCIIString(e, text, true)) mFirmwareVersion = canonFirmwareVersion(text);
            break;
        }
        case kTagG9WhiteBalance: {
            if (e.type != kTIFFLong || e.count > 8192 || e.count < 2) break;
            const std::vector<uint32_t> w = longsAt(s, valueOffset(e), e.count);
            const std::string key = makerKey(":G9WhiteBalance");
            for (size_t i = 0; i < w.size(); ++i) wbRecordArrays.setAt(key, i, w[i]);
            break;
        }
        case kTagCustomFunctions:
            if (e.type == kTIFFLong && e.count >= 2) {
                // readCF2Record() reads from wherever the stream stands, so it is placed at the
                // entry's data here and put back when the case ends.
                CScopedStreamPosition position(s, safeint32(int64_t(tiffEntryDataOffset(e))), kStreamSeekSet);
                readCF2Record(makerKey(":CF2"), e.count);
            }
            break;
        case kTagColorBalance: {
            // Stored as 16-bit words, or by some cameras as bytes of them.
            const uint32_t n = e.type == kTIFFShort ? e.count : e.type == kTIFFUndefined ? e.count / 2 : 0;
            if (n > 8192 || n < 3) break;
            const std::vector<uint16_t> w = wordsAt(s, valueOffset(e), n);
            const std::string key = makerKey(":ColorBalance1");
            for (size_t i = 0; i < w.size(); ++i) wbRecordArrays.setAt(key, i, uint32_t(w[i]));
            // Word 0 is the version that selects the position. The four levels must fit: version 1
            // starts at 196 and so needs at least 200 words, or nothing is stored.
            const int32_t p = canonBlackLevelPosition(w[0], w.size());
            if (p >= 0 && size_t(p) + 4 <= w.size())
                blackLevelValues.set(makerKey(":BLACKLEVELS"), {double(w[size_t(p)]), double(w[size_t(p) + 1]),
                                                                double(w[size_t(p) + 2]), double(w[size_t(p) + 3])});
            break;
        }
        case kTagAspectInfo: {
            if (e.type != kTIFFLong || e.count != 5) break;
            const std::vector<uint32_t> w = longsAt(s, valueOffset(e), 5);
            // Word 0 is not used. Values from 2^31 on throw, so the four fields are not negative
            // after a successful read.
            mAspectWidth = nonNegative(w[1]);
            mAspectHeight = nonNegative(w[2]);
            mAspectLeft = nonNegative(w[3]);
            mAspectTop = nonNegative(w[4]);
            if (mAspectLeft >= mAspectWidth || mAspectTop >= mAspectHeight) throwTelmoraException();
            // This comparison needs the sensor record to have been handled already; without it
            // only the check above applies.
            if (mSensorInfoValid && (mAspectWidth > mSensorWidth || mAspectHeight > mSensorHeight ||
                                     mAspectLeft > mCropRight || mAspectTop > mCropBottom))
                throwTelmoraException();
            break;
        }
        case kTagCustomFunctions2:
            // The flag is the fourth word. Entry 515 of the older custom function record sets the
            // same field, so when both occur the one handled last holds.
            if (e.type == kTIFFLong && e.count > 3) mFlag515 = longsAt(s, valueOffset(e), 4)[3] != 0;
            break;
        case kTagMultipleExposure:
            if (e.type == kTIFFLong && e.count == 5) {
                const std::vector<uint32_t> w = longsAt(s, valueOffset(e), 2);
                // 20 is the size in bytes of the five longs that the count check asks for; with
                // another value in word 0 the flag is left alone.
                if (w[0] == 20) mMultipleExposure = w[1] != 0;
            }
            break;
        default:
            break;
    }
}

// TIF

CImageParser* CCanonTIFImageParser::create(const std::shared_ptr<CStream>& stream, CData* header, uint64_t*,
                                           bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp) {
    // A big-endian TIFF header at 0 plus a fixed four-byte mark at 8, so an ordinary TIFF file
    // without the mark is not claimed.
    if (!headerHas(header, "\xba\xb0\xac\xbb", 8) || !headerHas(header, "MM\x00\x2a", 0)) return nullptr;
    auto* parser = new CCanonTIFImageParser(stream, thumbnailOnly, properties, xmp);
    parser->autorelease();
    return parser;
}

std::vector<std::string> CCanonTIFImageParser::cameraKeyParts() {
    char id[16];
    std::snprintf(id, sizeof id, "%u", uint32_t(mModelIdentifier));
    // No sensor size here, unlike the CR2 key: the model identifier alone tells the cameras apart.
    return {"tif", "canon", id};
}

uint32_t CCanonTIFImageParser::rawDataOffset() { return uint32_t(mRawDataOffset); }

void CCanonTIFImageParser::handleMakerNoteTag(const std::string& path, const tiffEntry_s& e) {
    CCanonRawImageParser::handleMakerNoteTag(path, e);
    auto s = stream();
    switch (e.tag) {
        case kTagTIFWhiteBalanceTable:
            if (e.type == kTIFFShort && e.count >= 3) {
                const safeint64 start = int64_t(tiffEntryDataOffset(e));
                // Three words are taken from the start of each group of 24 words (48 bytes) and
                // stored without gaps, group g at index 3g.
                for (uint32_t g = 0;; ++g) {
                    const safeint64 at = start + safeint64(int64_t(g)) * 48;
                    const std::vector<uint16_t> w = wordsAt(s, safeint32(at.value()), 3);
                    for (uint32_t i = 0; i < 3; ++i) wbRecordArrays.setAt(kMakerNotePath, 3 * g + i, uint32_t(w[i]));
                    // Goes on only while the next group's three words lie inside the entry. With
                    // 51 words the sums are 27, 51 and 75, so groups 0, 1 and 2 are read, the last
                    // from words 48 to 50. The count of at least 3 covers the first group.
                    if ((safeuint64(uint64_t(g) + 1) * 24 + 3u).value() > e.count) break;
                }
            }
            break;
        case kTagTIFProcessing: {
            // Byte 16 is the ninth 16-bit word of the record, the single one kept.
            const safeint64 at = safeint64(int64_t(tiffEntryDataOffset(e))) + 16;
            makerRecordArrays.setAt(kMakerNotePath, 0, uint32_t(wordsAt(s, safeint32(at.value()), 1)[0]));
            break;
        }
        case kTagTIFRawOffset:
            // The value field is itself the raw data's position, which rawDataOffset() hands out
            // in place of a directory's strip offset.
            if (e.type == kTIFFLong && e.count == 1) mRawDataOffset = e.value;
            break;
        default:
            break;
    }
}
