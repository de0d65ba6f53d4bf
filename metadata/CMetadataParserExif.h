#pragma once
// The table-driven TIFF/Exif metadata parser: every IFD is read against a table of tag descriptors, and a
// descriptor either names a handler or lets a typed reader store the value in the host dictionary and/or
// the parser's path dictionary ("<IFD path>/<key>", never shown to the host). Maker classes derive from it.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "metadata/CMetadataParser.h"

class CMetadataParserExif;
struct metadataTagDescriptor_s;

// TIFF field types as the tables name them.
enum : uint16_t {
    kMetadataTypeByte = 1,
    kMetadataTypeASCII = 2,
    kMetadataTypeShort = 3,
    kMetadataTypeLong = 4,
    kMetadataTypeRational = 5,
    kMetadataTypeSByte = 6,
    kMetadataTypeUndefined = 7,
    kMetadataTypeSShort = 8,
    kMetadataTypeSLong = 9,
    kMetadataTypeSRational = 10,
    kMetadataTypeFloat = 11,
    kMetadataTypeDouble = 12,
    kMetadataTypeIFD = 13,
};
// A descriptor's type field: a type 1..13 is required exactly; otherwise bit (4 + t) accepts type t (1..11).
constexpr uint16_t metadataTypeMask(uint16_t a, uint16_t b, uint16_t c = 0, uint16_t d = 0) {
    auto bit = [](uint16_t t) { return t ? uint16_t(1u << (4 + t)) : uint16_t(0); };
    return uint16_t(bit(a) | bit(b) | bit(c) | bit(d));
}
// Byte size of one value of a type (0 for unknown types).
uint32_t metadataTypeSize(uint16_t type);

// Descriptor flags.
enum : uint32_t {
    kMetadataAddBaseOffset = 0x1,
    kMetadataAlwaysArray = 0x2,
    kMetadataToHost = 0x4,
    kMetadataToPath = 0x8,
    kMetadataUndefinedAsText = 0x10,
    kMetadataKeepBlankText = 0x20,
};

// One 12-byte IFD entry: tag, type and count in host order, the value field as stored in the file.
struct metadataIFDEntry_s {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint8_t value[4];
    // The value field read as one u32 in the file's byte order (the offset of out-of-line values).
    uint32_t valueOffset(bool bigEndian) const;
};

using metadataTagHandler = void (*)(CMetadataParser* parser, const std::string& path,
                                    const metadataTagDescriptor_s& descriptor, const metadataIFDEntry_s& entry,
                                    int64_t baseOffset, bool bigEndian, bool isIFD0Table);

// One row of a tag table. Tag 0xFFFF marks a control row: count 0xFFFF includes includedTable at that
// point, any other count ends the table.
struct metadataTagDescriptor_s {
    uint16_t tag;
    uint16_t typeOrMask;
    uint16_t count;  // 0 accepts any count; 1 also makes the readers store one number
    const char* const* dictionaryKey;
    const char* const* propertyKey;
    metadataTagHandler handler;
    uint32_t flags;
    const metadataTagDescriptor_s* includedTable;
};
constexpr uint16_t kMetadataControlTag = 0xFFFF;
constexpr metadataTagDescriptor_s metadataIncludeRow(const metadataTagDescriptor_s* table) {
    return {kMetadataControlTag, 0, 0xFFFF, nullptr, nullptr, nullptr, 0, table};
}
constexpr metadataTagDescriptor_s kMetadataEndRow = {kMetadataControlTag, 0, 0, nullptr, nullptr, nullptr, 0, nullptr};

// An AF area in pixels of the AF frame, its centre measured from the frame's centre.
struct metadataAFArea_s {
    int32_t centreX;
    int32_t centreY;
    int32_t width;
    int32_t height;
};

// A new parser of class T (autoreleased), or null when it cannot be made.
template <typename T>
T* createAutoreleasedParser(const CStreamRef& stream, bk::MutableDictionary* properties, bk::Data* xmp) {
    return callAtBoundary(
        [&]() -> T* {
            T* parser = new T(stream, properties, xmp);
            parser->autorelease();
            return parser;
        },
        static_cast<T*>(nullptr));
}

class CMetadataParserExif : public CMetadataParser {
public:
    // Limits of one parse: values of more elements are not read, and a parse reads at most this many IFDs
    // (sub-IFD lists of a million offsets would otherwise read the same bytes without end).
    static constexpr uint32_t kMaxIFDEntries = 254;
    static constexpr uint32_t kMaxArrayCount = 1000000;
    static constexpr uint32_t kMaxTextLength = 10000;
    static constexpr uint32_t kMaxGenericCount = 80;
    static constexpr uint32_t kMaxIFDsPerParse = 256;

    // A plain Exif parser (autoreleased), or null when it cannot be made.
    static CMetadataParserExif* create(const CStreamRef& stream, bk::MutableDictionary* properties, bk::Data* xmp);

    CMetadataParserExif(const CStreamRef& stream, bk::MutableDictionary* properties, bk::Data* xmp);
    ~CMetadataParserExif() override;

    void parse() override;
    void parseMakerNote(uint32_t makerNoteOffset, uint32_t length, int64_t baseOffset, bool bigEndian,
                        bool fromPrivateData, bk::Dictionary* exifDictionary) override;
    std::shared_ptr<CEmbeddedThumbnail> embeddedImage(uint64_t requestedSize) override;
    bool isDNG() override { return mIsDNG; }
    bool isAccepted() override { return mIsDNG || mMakerNoteSeen; }
    bk::Object* auxiliaryValue() override { return mAuxiliary; }

    virtual const metadataTagDescriptor_s* ifd0Table();
    virtual bool isIFD0Table(const metadataTagDescriptor_s* table);
    virtual int32_t pictureStyleColorSpace();
    virtual void addImageStabilization();
    virtual const char* makerDictionaryKey();
    virtual bool acceptsTIFFMagic(uint16_t magic);
    virtual void finishProperties();
    // Checks the maker's header and reads the maker IFD; the base understands no maker note.
    virtual bool parseMakerNoteIFD(const std::string& path, uint32_t makerNoteOffset, uint32_t length,
                                   int64_t baseOffset, bool bigEndian, bool fromPrivateData);
    virtual bool parseDNGPrivateData(const std::string& path, uint32_t offset, int64_t baseOffset, bool bigEndian);
    virtual bk::Ref<bk::String> lensDescription();
    virtual void addLensInfo();
    virtual void addPictureStyle();
    // The picture-style colour-space entry, when the file names a colour space.
    void addPictureStyleColorSpace();
    virtual uint64_t tiffHeaderOffset();
    virtual bool readsSubIFDs();
    // May narrow the AF frame (given origin 0, 0 and the full AF image size).
    virtual bool autoFocusArea(int32_t* originX, int32_t* originY, float* width, float* height);
    virtual void addAFInfo();

    // Reads the IFD at baseOffset + offset against table; the offset of the next IFD, 0 at the end or when
    // the IFD cannot be read (or was read with this table before).
    uint32_t readIFD(const std::string& path, const metadataTagDescriptor_s* table, uint32_t offset,
                     int64_t baseOffset, bool bigEndian);
    // The first row that fits the entry; mismatch (may be null) gets bit 1 for a same-tag row of another
    // type and bit 2 for one of another count.
    static const metadataTagDescriptor_s* findTagDescriptor(const metadataIFDEntry_s& entry,
                                                            const metadataTagDescriptor_s* table,
                                                            uint32_t* mismatch);
    void readValue(const std::string& path, const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e,
                   int64_t baseOffset, bool bigEndian);
    // Typed readers: store as the row says and answer the first value as read (0 when nothing was read).
    double readBytes(const std::string& path, const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e,
                     int64_t baseOffset, bool bigEndian);
    void readText(const std::string& path, const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e,
                  int64_t baseOffset, bool bigEndian);
    double readShorts(const std::string& path, const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e,
                      int64_t baseOffset, bool bigEndian);
    double readSignedShorts(const std::string& path, const metadataTagDescriptor_s& d,
                            const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian);
    // LONG values (and IFD values, which are read the same way).
    double readLongs(const std::string& path, const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e,
                     int64_t baseOffset, bool bigEndian);
    double readSignedLongs(const std::string& path, const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e,
                           int64_t baseOffset, bool bigEndian);
    double readRationals(const std::string& path, const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e,
                         int64_t baseOffset, bool bigEndian);
    double readSignedRationals(const std::string& path, const metadataTagDescriptor_s& d,
                               const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian);
    double readFloats(const std::string& path, const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e,
                      int64_t baseOffset, bool bigEndian);
    double readDoubles(const std::string& path, const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e,
                       int64_t baseOffset, bool bigEndian);
    // length bytes at baseOffset + offset as text (ASCII or UTF-8), or null.
    bk::Ref<bk::String> readStringAt(int64_t baseOffset, uint32_t offset, uint32_t length, bool keepBlank);
    // Bytes read at baseOffset + offset (0 when that position lies before the file or past 64 bits);
    // positions above 0xFFFFFFFF throw.
    uint32_t readAt(void* destination, int64_t baseOffset, uint32_t offset, uint32_t length);
    // Whether length bytes exist at baseOffset + offset.
    bool rangeExists(int64_t baseOffset, uint32_t offset, uint64_t length);
    // The value bytes of an entry (inside the entry up to 4 bytes, else at its offset) into out; false on a
    // short read.
    bool readEntryBytes(const metadataIFDEntry_s& e, uint64_t byteCount, int64_t baseOffset, bool bigEndian,
                        uint8_t* out);

    CStreamRef stream();
    bk::MutableDictionary* properties();
    bk::MutableDictionary* pathProperties();
    // The host {Exif} dictionary (made when create is set, else null when absent).
    bk::MutableDictionary* exifDictionary(bool create);
    // The Exif dictionary handed to parseMakerNote while it runs, else the host {Exif} (or null).
    bk::Dictionary* currentExifDictionary();
    // "<path>/<key>" of the path dictionary.
    static std::string pathKey(const std::string& path, const char* key);

    bool setAFArea(const metadataAFArea_s& area, bool force);
    bool setAFAreas(const std::vector<metadataAFArea_s>& areas, bool force);
    bool setAFImageSize(int32_t width, int32_t height, bool force);
    bool setSelectedAFPoints(unsigned __int128 mask, bool force);
    bool setFocusedAFPoints(unsigned __int128 mask, bool force);

    void setLensInfo(double minFocal, double maxFocal, double apertureAtMin, double apertureAtMax);
    void setPictureStyleEntry(const char* dictionaryKey, const char* key, const char* text, float value,
                              float normalizedValue);
    void setPictureStyleInt(const char* key, int32_t value);
    // The maker's focus-mode flag as the ExifAux focus mode: 0 gives 1, 1 gives 0, anything else removes it.
    void setInvertedFocusMode(uint16_t flag);
    static const char* colorSpaceName(int32_t code);

    // Previews the path dictionary describes.
    std::shared_ptr<CEmbeddedThumbnail> previewForPath(const std::string& path);
    std::shared_ptr<CEmbeddedThumbnail> jpegPreviewAt(uint32_t offset, uint32_t length, uint32_t orientation);
    uint64_t jpegSizeAt(uint32_t offset, uint32_t length);
    static std::shared_ptr<CEmbeddedThumbnail> chooseEmbeddedImage(
        const std::vector<std::shared_ptr<CEmbeddedThumbnail>>& candidates, uint64_t requestedSize);

    // Used by the standard handlers.
    void setXMPPacket(uint32_t offset, uint32_t length) {
        mXMPOffset = offset;
        mXMPLength = length;
    }
    void setMakerNoteSeen() { mMakerNoteSeen = true; }

    const std::vector<metadataAFArea_s>& afAreas() const { return mAFAreas; }
    const std::vector<uint32_t>& selectedAFPoints() const { return mSelectedAFPoints; }
    const std::vector<uint32_t>& focusedAFPoints() const { return mFocusedAFPoints; }

protected:
    // Stores one number or an array as the row's flags say.
    void storeValue(const std::string& path, const metadataTagDescriptor_s& d, const bk::Object* value);

    bk::Object* mAuxiliary = nullptr;
    int32_t mAFImageWidth = 0;
    int32_t mAFImageHeight = 0;
    std::vector<metadataAFArea_s> mAFAreas;
    std::vector<uint32_t> mSelectedAFPoints;
    std::vector<uint32_t> mFocusedAFPoints;
    bk::Data* mXMPSidecar = nullptr;
    uint32_t mXMPOffset = 0;
    uint32_t mXMPLength = 0;
    bk::MutableDictionary* mProperties = nullptr;
    bk::Dictionary* mMakerNoteExif = nullptr;
    bk::MutableDictionary* mPathProperties = nullptr;
    bool mParsed = false;
    bool mIsDNG = false;
    bool mMakerNoteSeen = false;

private:
    enum class NumberKind { Short, SShort, Long, SLong, Rational, SRational, Float, Double };
    double readNumbers(const std::string& path, const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e,
                       int64_t baseOffset, bool bigEndian, NumberKind kind);
    void parseTIFF();
    void readXMP(int64_t baseOffset);
    // (position, table) pairs read so far; an IFD read twice with one table is not read again.
    std::set<std::pair<int64_t, const void*>> mIFDsRead;
};
