/*
 * Carries camera facts from an image's property dictionaries into a small Exif block. exifFactsOf
 * gathers and tidies them, and exifBlock writes them with libexif through the put helpers. A text
 * or number that is missing or unusable stays empty on the way in and leaves no tag on the way
 * out. The orientation is read separately by orientationOf, and its tag does not depend on a value
 * being present.
 */
#include "host/OutputMetadata.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <libexif/exif-data.h>
#include <libexif/exif-entry.h>
#include <libexif/exif-utils.h>

#include "platform/sorvex/PropertyKeys.h"
#include "platform/sorvex/Sorvex.h"

namespace telmora::host {

namespace {

std::string textOf(const bk::Dictionary* d, const char* key) {
    const bk::String* s = d ? d->getString(key) : nullptr;
    return s ? s->utf8() : std::string();
}

// A positive finite number (the first of an array).
std::optional<double> numberOf(const bk::Dictionary* d, const char* key) {
    const bk::Object* o = d ? d->get(key) : nullptr;
    if (const auto* a = bk::as<bk::Array>(o)) o = a->empty() ? nullptr : a->at(0);
    const auto* n = bk::as<bk::Number>(o);
    if (!n || !std::isfinite(n->doubleValue()) || n->doubleValue() <= 0) return std::nullopt;
    return n->doubleValue();
}

// Blanks and NULs off both ends, as makers pad their names.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    const size_t first = s.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : s.substr(first);
}

// A rational near value: exposure times below a second as 1/n, others to a thousandth.
ExifRational rationalOf(double value) {
    if (value > 0 && value < 1) {
        // 0.004 gives n = 250 and is stored as 1/250. 0.4 gives n = 3, but 1/3 is too far off, so
        // it falls through to 400/1000.
        const double n = std::round(1 / value);
        if (n >= 1 && n <= 1e9 && std::fabs(1 / n - value) <= value * 1e-6) return {1, static_cast<ExifLong>(n)};
    }
    const double scaled = std::round(value * 1000);
    // Both parts are unsigned 32-bit numbers; a value whose thousandths exceed that range becomes
    // 0/1, and so does NaN, because the test is negated.
    if (!(scaled >= 0 && scaled <= 4294967295.0)) return {0, 1};
    return {static_cast<ExifLong>(scaled), 1000};
}

struct DataDeleter {
    void operator()(ExifData* d) const { exif_data_unref(d); }
};

// A new entry of tag in ifd, left in the data (which holds the reference).
ExifEntry* entry(ExifData* data, ExifIfd ifd, ExifTag tag) {
    // exif_content_add_entry takes its own reference, so ours can be dropped at once. The pointer
    // returned is borrowed: it lives as long as the data holds the entry, and the caller must not
    // release it.
    ExifEntry* e = exif_entry_new();
    if (!e) return nullptr;
    exif_content_add_entry(data->ifd[ifd], e);
    exif_entry_unref(e);
    e->tag = tag;
    return e;
}

bool allocate(ExifEntry* e, ExifFormat format, unsigned long components) {
    const unsigned long size = exif_format_get_size(format) * components;
    // libexif frees this buffer together with the entry, so it must come from the C allocator and
    // not from new. Asking for at least one byte keeps a null result meaning failure.
    e->data = static_cast<unsigned char*>(std::calloc(size ? size : 1, 1));
    if (!e->data) return false;
    e->format = format;
    e->components = components;
    e->size = static_cast<unsigned int>(size);
    return true;
}

// The component count includes the closing NUL, as Exif text requires: "ABC" takes 4 bytes.
void putText(ExifData* data, ExifIfd ifd, ExifTag tag, const std::string& text) {
    if (text.empty()) return;
    ExifEntry* e = entry(data, ifd, tag);
    if (!e || !allocate(e, EXIF_FORMAT_ASCII, text.size() + 1)) return;
    std::memcpy(e->data, text.c_str(), text.size() + 1);
}

// The value is stored in the data's byte order, so that order must be set before the first put.
void putShort(ExifData* data, ExifIfd ifd, ExifTag tag, uint16_t value) {
    ExifEntry* e = entry(data, ifd, tag);
    if (!e || !allocate(e, EXIF_FORMAT_SHORT, 1)) return;
    exif_set_short(e->data, exif_data_get_byte_order(data), value);
}

void putRational(ExifData* data, ExifIfd ifd, ExifTag tag, const std::optional<double>& value) {
    if (!value) return;
    ExifEntry* e = entry(data, ifd, tag);
    if (!e || !allocate(e, EXIF_FORMAT_RATIONAL, 1)) return;
    exif_set_rational(e->data, exif_data_get_byte_order(data), rationalOf(*value));
}

}  // namespace

uint16_t orientationOf(const bk::Dictionary* properties) {
    if (!properties) return 1;
    const bk::Object* o = properties->get(kSXImagePropertyOrientation);
    const bk::Dictionary* tiff = properties->getDictionary(kSXImagePropertyTIFFDictionary);
    // The top-level value wins; the TIFF one is read only when the first is absent. Whatever does
    // not yield 1 to 8 ends as 1, the upright orientation.
    if (!o && tiff) o = tiff->get(kSXImagePropertyTIFFOrientation);
    const auto* n = bk::as<bk::Number>(o);
    const int64_t v = n ? n->int64Value() : 1;
    return v >= 1 && v <= 8 ? static_cast<uint16_t>(v) : 1;
}

// The orientation and software fields are not filled here; a caller that wants them in the block
// sets them itself.
ExifFacts exifFactsOf(const bk::Dictionary* properties) {
    ExifFacts f;
    if (!properties) return f;
    const bk::Dictionary* tiff = properties->getDictionary(kSXImagePropertyTIFFDictionary);
    const bk::Dictionary* exif = properties->getDictionary(kSXImagePropertyExifDictionary);
    const bk::Dictionary* aux = properties->getDictionary(kSXImagePropertyExifAuxDictionary);
    f.make = trimmed(textOf(tiff, kSXImagePropertyTIFFMake));
    f.model = trimmed(textOf(tiff, kSXImagePropertyTIFFModel));
    f.dateTimeOriginal = textOf(exif, kSXImagePropertyExifDateTimeOriginal);
    // Files with one time stamp (CIFF) give it as the TIFF date.
    if (f.dateTimeOriginal.empty()) f.dateTimeOriginal = textOf(tiff, kSXImagePropertyTIFFDateTime);
    f.lensModel = trimmed(textOf(aux, kSXImagePropertyExifAuxLensModel));
    f.exposureTime = numberOf(exif, kSXImagePropertyExifExposureTime);
    f.fNumber = numberOf(exif, kSXImagePropertyExifFNumber);
    f.focalLength = numberOf(exif, kSXImagePropertyExifFocalLength);
    // The ISO tag is written as a 16-bit value, so a speed such as 102400 is left out rather than
    // cut short.
    if (const auto iso = numberOf(exif, kSXImagePropertyExifISOSpeedRatings); iso && *iso <= 65535)
        f.iso = static_cast<uint16_t>(std::lround(*iso));
    return f;
}

std::vector<uint8_t> exifBlock(const ExifFacts& facts) {
    std::unique_ptr<ExifData, DataDeleter> data(exif_data_new());
    if (!data) return {};
    exif_data_set_byte_order(data.get(), EXIF_BYTE_ORDER_INTEL);
    exif_data_set_data_type(data.get(), EXIF_DATA_TYPE_COMPRESSED);
    ExifData* d = data.get();
    putText(d, EXIF_IFD_0, EXIF_TAG_MAKE, facts.make);
    putText(d, EXIF_IFD_0, EXIF_TAG_MODEL, facts.model);
    putShort(d, EXIF_IFD_0, EXIF_TAG_ORIENTATION, facts.orientation);
    putText(d, EXIF_IFD_0, EXIF_TAG_SOFTWARE, facts.software);
    putRational(d, EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME, facts.exposureTime);
    putRational(d, EXIF_IFD_EXIF, EXIF_TAG_FNUMBER, facts.fNumber);
    if (facts.iso) putShort(d, EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS, *facts.iso);
    putText(d, EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, facts.dateTimeOriginal);
    putRational(d, EXIF_IFD_EXIF, EXIF_TAG_FOCAL_LENGTH, facts.focalLength);
    putText(d, EXIF_IFD_EXIF, EXIF_TAG_LENS_MODEL, facts.lensModel);
    // exif_data_save_data allocates the buffer and hands it over, so it is copied and freed here;
    // null means nothing was saved. The bytes begin with the six-byte Exif header, ahead of the
    // TIFF header.
    unsigned char* bytes = nullptr;
    unsigned int length = 0;
    exif_data_save_data(d, &bytes, &length);
    if (!bytes) return {};
    std::vector<uint8_t> out(bytes, bytes + length);
    std::free(bytes);
    return out;
}

}  // namespace telmora::host
