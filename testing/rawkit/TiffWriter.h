#pragma once
// Test-side writer of TIFF-structured raw files: IFD chains, SubIFDs, the Exif IFD, maker notes, every
// TIFF field type in either byte order, strip and tile data, CFA samples of any depth, JPEG previews.
// Hostile files are made with raw entries, next-IFD overrides and by editing the written bytes.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace telmora::rawkit {

enum class ByteOrder { little, big };

enum TiffType : uint16_t {
    kByte = 1,
    kAscii = 2,
    kShort = 3,
    kLong = 4,
    kRational = 5,
    kSByte = 6,
    kUndefined = 7,
    kSShort = 8,
    kSLong = 9,
    kSRational = 10,
    kFloat = 11,
    kDouble = 12,
    kIfd = 13,
};

// Size in bytes of one value of a field type; 0 for unknown types.
uint32_t typeSize(uint16_t type);

struct Rational {
    uint32_t num;
    uint32_t den;
};
struct SRational {
    int32_t num;
    int32_t den;
};

// Nearest rational with denominator 10000 (or 1 for integers), for colour matrices and levels.
SRational toSRational(double v);
Rational toRational(double v);

class CIfd;
using IfdPtr = std::shared_ptr<CIfd>;

// How a maker note is framed: the header bytes before its IFD (which follows them directly), the byte
// order of its entries (the file's when unset), and what its offsets count from: the file's start, or
// the maker note's start plus baseDelta. With ifdOffsetField set, the IFD's offset is written there as a
// u32 in the note's byte order.
struct makerNoteHeader_s {
    std::vector<uint8_t> prefix;
    std::optional<ByteOrder> order;
    bool relative = false;
    uint32_t baseDelta = 0;
    int32_t ifdOffsetField = -1;
};

// One IFD under construction. Entries are written sorted by tag; adding a tag again replaces it
// (use addRaw for duplicates).
class CIfd {
public:
    static IfdPtr create() { return std::make_shared<CIfd>(); }

    // Typed values; the count is the number of values given.
    CIfd& bytes(uint16_t tag, const std::vector<uint8_t>& v, uint16_t type = kByte);
    CIfd& ascii(uint16_t tag, const std::string& text);  // NUL appended
    CIfd& shorts(uint16_t tag, const std::vector<uint16_t>& v);
    CIfd& longs(uint16_t tag, const std::vector<uint32_t>& v);
    CIfd& rationals(uint16_t tag, const std::vector<Rational>& v);
    CIfd& sbytes(uint16_t tag, const std::vector<int8_t>& v);
    CIfd& sshorts(uint16_t tag, const std::vector<int16_t>& v);
    CIfd& slongs(uint16_t tag, const std::vector<int32_t>& v);
    CIfd& srationals(uint16_t tag, const std::vector<SRational>& v);
    CIfd& floats(uint16_t tag, const std::vector<float>& v);
    CIfd& doubles(uint16_t tag, const std::vector<double>& v);
    CIfd& shortValue(uint16_t tag, uint16_t v) { return shorts(tag, {v}); }
    CIfd& longValue(uint16_t tag, uint32_t v) { return longs(tag, {v}); }
    CIfd& rationalsOf(uint16_t tag, const std::vector<double>& v);
    CIfd& srationalsOf(uint16_t tag, const std::vector<double>& v);

    // Values of an explicit type given as host-order bytes (count = bytes / type size, or given).
    CIfd& typed(uint16_t tag, uint16_t type, uint32_t count, const std::vector<uint8_t>& hostBytes);

    // An entry written exactly as given: tag, type, count and the 4-byte value field (written as one u32
    // in the file's byte order). Kept in insertion order after the sorted entries unless sorted is set.
    CIfd& addRaw(uint16_t tag, uint16_t type, uint32_t count, uint32_t valueField);
    // An entry whose value field is the offset of the given out-of-line bytes (written verbatim).
    CIfd& addRawData(uint16_t tag, uint16_t type, uint32_t count, const std::vector<uint8_t>& fileBytes);

    // Child IFDs: tag 330 (SubIFDs, type LONG or IFD), 34665 (Exif IFD).
    CIfd& subIFDs(const std::vector<IfdPtr>& children, uint16_t type = kLong);
    CIfd& exif(const IfdPtr& child);
    // Any other tag whose LONG value is the offset of a child IFD (34853 GPS, 40965 interoperability).
    CIfd& childIFD(uint16_t tag, const IfdPtr& child);
    IfdPtr exifIfd() const { return exifChild; }
    // A maker note in the Exif IFD: the prefix bytes followed directly by an IFD whose offsets are
    // absolute (counted from the start of the file).
    CIfd& makerNote(const std::vector<uint8_t>& prefix, const IfdPtr& ifd = nullptr);
    // A maker note framed by header (MakerNotes.h has the makers' forms).
    CIfd& framedMakerNote(const makerNoteHeader_s& header, const IfdPtr& ifd);

    // Offsets of data blocks: tag gets the (absolute) offsets, countTag (if non-zero) the byte counts.
    CIfd& dataBlocks(uint16_t offsetsTag, uint16_t countsTag, const std::vector<std::vector<uint8_t>>& blocks,
                     uint16_t countsType = kLong);

    // Full strip image description: ImageWidth/Length, BitsPerSample, Compression, Photometric,
    // SamplesPerPixel, RowsPerStrip, StripOffsets, StripByteCounts.
    CIfd& stripImage(uint32_t width, uint32_t height, const std::vector<uint16_t>& bitsPerSample,
                     uint16_t compression, uint16_t photometric, const std::vector<uint8_t>& data,
                     uint32_t rowsPerStrip);
    CIfd& tileImage(uint32_t width, uint32_t height, const std::vector<uint16_t>& bitsPerSample,
                    uint16_t compression, uint16_t photometric, const std::vector<std::vector<uint8_t>>& tiles,
                    uint32_t tileWidth, uint32_t tileLength);

    // The next-IFD offset written after this IFD instead of the real one (for loops and wild pointers).
    CIfd& nextOffset(uint32_t offset) {
        nextOverride = offset;
        hasNextOverride = true;
        return *this;
    }
    // Entry count written instead of the real one (the entries themselves are written as they are).
    CIfd& entryCount(uint16_t count) {
        countOverride = count;
        hasCountOverride = true;
        return *this;
    }

    // Writes the entries in the order they were added instead of sorted by tag.
    CIfd& unsorted() {
        keepOrder = true;
        return *this;
    }

    bool has(uint16_t tag) const;
    CIfd& remove(uint16_t tag);

    // Where this IFD was written in the last serialisation (absolute offset).
    uint32_t writtenOffset() const { return placedAt; }

    struct Entry {
        uint16_t tag = 0;
        uint16_t type = 0;
        uint32_t count = 0;
        enum Kind { plain, raw, rawData, children, blocks, maker } kind = plain;
        std::vector<uint8_t> host;             // plain: values in host order; rawData: file bytes
        uint32_t valueField = 0;               // raw
        std::vector<IfdPtr> kids;              // children, maker (one or none)
        std::vector<std::vector<uint8_t>> data;  // blocks
        makerNoteHeader_s makerHeader;           // maker
    };
    std::vector<Entry> entries;  // public for the writer

private:
    friend class CTiffFile;
    friend struct CIfdAccess;
    CIfd& put(Entry e);
    IfdPtr exifChild;
    uint32_t nextOverride = 0;
    bool hasNextOverride = false;
    uint16_t countOverride = 0;
    bool hasCountOverride = false;
    uint32_t placedAt = 0;
    bool keepOrder = false;
};

// A whole file: header, main chain, everything below it.
class CTiffFile {
public:
    explicit CTiffFile(ByteOrder order = ByteOrder::little, uint16_t magic = 42) : order(order), magic(magic) {}

    IfdPtr addIfd();                    // appends a new IFD to the main chain
    CTiffFile& addIfd(const IfdPtr& ifd);
    IfdPtr ifd(size_t i) const { return chain.at(i); }
    size_t ifdCount() const { return chain.size(); }

    // Bytes appended after everything else (padding a file to a given size, trailing data).
    CTiffFile& trailer(const std::vector<uint8_t>& bytes) {
        tail = bytes;
        return *this;
    }
    // Bytes written right after the 8-byte header, before everything else (the CR2 and Canon TIF marks).
    CTiffFile& headerTail(const std::vector<uint8_t>& bytes) {
        afterHeader = bytes;
        return *this;
    }
    // Pads the serialised file with zeros to at least this size.
    CTiffFile& padTo(uint32_t size) {
        minSize = size;
        return *this;
    }

    std::vector<uint8_t> bytes();
    void writeTo(const std::filesystem::path& path);

    ByteOrder byteOrder() const { return order; }

private:
    ByteOrder order;
    uint16_t magic;
    std::vector<IfdPtr> chain;
    std::vector<uint8_t> tail;
    std::vector<uint8_t> afterHeader;
    uint32_t minSize = 0;
};

// Sensor samples in the stored layout of uncompressed TIFF data: 8 bits one byte each, 16 bits two bytes
// in the file's byte order, other depths packed most significant bit first with each row starting on a
// byte boundary. samples holds width x height x planes values, row by row.
std::vector<uint8_t> packSamples(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height,
                                 uint32_t bits, ByteOrder order, uint32_t planes = 1);
// A deterministic test pattern below 2^bits.
std::vector<uint16_t> testSamples(uint32_t width, uint32_t height, uint32_t bits, uint32_t planes = 1,
                                  uint32_t seed = 1);
// Rows split into strips of rowsPerStrip rows (the last may be shorter).
std::vector<std::vector<uint8_t>> splitStrips(const std::vector<uint8_t>& data, uint32_t rowBytes,
                                              uint32_t rowsPerStrip);
// Samples cut into tiles of tileWidth x tileLength (edge tiles padded with zeros), each packed.
std::vector<std::vector<uint8_t>> cutTiles(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height,
                                           uint32_t bits, ByteOrder order, uint32_t tileWidth,
                                           uint32_t tileLength, uint32_t planes = 1);

// A baseline JPEG of an RGB image (libjpeg-turbo).
std::vector<uint8_t> encodeJpeg(const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height, int quality = 85);
// A flat-colour baseline JPEG of the given size.
std::vector<uint8_t> solidJpeg(uint32_t width, uint32_t height, uint8_t r = 128, uint8_t g = 128, uint8_t b = 128);
// Only the marker structure of a JPEG: SOI, an APP1 segment, the frame header with the given marker
// (0xFFC0 baseline, 0xFFC2 progressive, ...), and EOI. Not decodable; enough for header scans.
std::vector<uint8_t> jpegHeaderOnly(uint32_t width, uint32_t height, uint16_t frameMarker = 0xFFC0);

// 8-bit RGB pixels of a gradient, width x height x 3 bytes.
std::vector<uint8_t> rgbGradient(uint32_t width, uint32_t height);

// Common tag numbers.
namespace tag {
constexpr uint16_t NewSubfileType = 254, ImageWidth = 256, ImageLength = 257, BitsPerSample = 258,
                   Compression = 259, Photometric = 262, Make = 271, Model = 272, StripOffsets = 273,
                   Orientation = 274, SamplesPerPixel = 277, RowsPerStrip = 278, StripByteCounts = 279,
                   PlanarConfiguration = 284, Software = 305, TileWidth = 322, TileLength = 323,
                   TileOffsets = 324, TileByteCounts = 325, SubIFDs = 330, JPEGInterchangeFormat = 513,
                   JPEGInterchangeFormatLength = 514, XMP = 700, CFARepeatPatternDim = 33421, CFAPattern = 33422,
                   ExposureTime = 33434, FNumber = 33437, ExifIFD = 34665, ISOSpeedRatings = 34855,
                   SensitivityType = 34864, StandardOutputSensitivity = 34865,
                   RecommendedExposureIndex = 34866, ISOSpeed = 34867, ShutterSpeedValue = 37377,
                   ApertureValue = 37378, LightSource = 37384, FocalLength = 37386, MakerNote = 37500,
                   PixelXDimension = 40962, PixelYDimension = 40963, ExifCFAPattern = 41730;
// DNG
constexpr uint16_t DNGVersion = 50706, DNGBackwardVersion = 50707, UniqueCameraModel = 50708,
                   LocalizedCameraModel = 50709, CFAPlaneColor = 50710, CFALayout = 50711,
                   LinearizationTable = 50712, BlackLevelRepeatDim = 50713, BlackLevel = 50714,
                   BlackLevelDeltaH = 50715, BlackLevelDeltaV = 50716, WhiteLevel = 50717,
                   DefaultScale = 50718, DefaultCropOrigin = 50719, DefaultCropSize = 50720,
                   ColorMatrix1 = 50721, ColorMatrix2 = 50722, CameraCalibration1 = 50723,
                   CameraCalibration2 = 50724, ReductionMatrix1 = 50725, ReductionMatrix2 = 50726,
                   AnalogBalance = 50727, AsShotNeutral = 50728, AsShotWhiteXY = 50729,
                   BaselineExposure = 50730, BaselineNoise = 50731, BaselineSharpness = 50732,
                   BayerGreenSplit = 50733, LinearResponseLimit = 50734, CameraSerialNumber = 50735,
                   LensInfo = 50736, ChromaBlurRadius = 50737, AntiAliasStrength = 50738, ShadowScale = 50739,
                   DNGPrivateData = 50740, MakerNoteSafety = 50741, CalibrationIlluminant1 = 50778,
                   CalibrationIlluminant2 = 50779, BestQualityScale = 50780, RawDataUniqueID = 50781,
                   OriginalRawFileName = 50827, ActiveArea = 50829, MaskedAreas = 50830,
                   AsShotICCProfile = 50831, CameraCalibrationSignature = 50931, ProfileCalibrationSignature = 50932,
                   AsShotProfileName = 50934, NoiseReductionApplied = 50935, ProfileName = 50936,
                   ProfileHueSatMapDims = 50937, ProfileHueSatMapData1 = 50938, ProfileHueSatMapData2 = 50939,
                   ProfileToneCurve = 50940, ProfileEmbedPolicy = 50941, ProfileCopyright = 50942,
                   ForwardMatrix1 = 50964, ForwardMatrix2 = 50965, PreviewApplicationName = 50966,
                   PreviewColorSpace = 50970, OriginalDefaultFinalSize = 51089, OpcodeList1 = 51008,
                   OpcodeList2 = 51009, OpcodeList3 = 51022, NoiseProfile = 51041,
                   DefaultUserCrop = 51125, NewRawImageDigest = 51111;
}  // namespace tag

}  // namespace telmora::rawkit
