#include "metadata/makers/CMetadataParserHasselblad.h"

#include <cmath>
#include <cstdio>

#include "metadata/MetadataBytes.h"
#include "metadata/MetadataDictionaries.h"
#include "metadata/MetadataTagTables.h"
#include "platform/sorvex/PropertyKeys.h"

namespace {

void thunkPrivateBlock(CMetadataParser* parser, const std::string&, const metadataTagDescriptor_s&,
                       const metadataIFDEntry_s& e, int64_t base, bool bigEndian, bool) {
    if (auto* p = dynamic_cast<CMetadataParserHasselblad*>(parser)) p->handlePrivateBlock(e, base, bigEndian);
}

const metadataTagDescriptor_s kHasselbladIFD0Table[] = {
    metadataIncludeRow(kMetadataIFD0Table),
    {46279, kMetadataTypeByte, 0, nullptr, nullptr, thunkPrivateBlock, kMetadataToHost, nullptr},
    kMetadataEndRow,
};

// A quotient of two little-endian u16 at offset; false when a part is 0 or the read is short.
bool readQuotient(CMetadataParserHasselblad* p, int64_t base, uint64_t offset, double& out) {
    uint8_t b[4];
    if (offset > UINT32_MAX || p->readAt(b, base, uint32_t(offset), 4) != 4) return false;
    const uint16_t num = metadataLoad16(b, false), den = metadataLoad16(b + 2, false);
    if (num == 0 || den == 0) return false;
    out = double(num) / double(den);
    return true;
}

}  // namespace

CMetadataParser* CMetadataParserHasselblad::create(const CStreamRef& stream, bk::MutableDictionary* properties,
                                                   bk::Data* xmp) {
    return createAutoreleasedParser<CMetadataParserHasselblad>(stream, properties, xmp);
}

const metadataTagDescriptor_s* CMetadataParserHasselblad::ifd0Table() { return kHasselbladIFD0Table; }

bool CMetadataParserHasselblad::isIFD0Table(const metadataTagDescriptor_s* table) {
    return table == kHasselbladIFD0Table || CMetadataParserExif::isIFD0Table(table);
}

void CMetadataParserHasselblad::handlePrivateBlock(const metadataIFDEntry_s& e, int64_t base, bool bigEndian) {
    mPrivateBlockSeen = true;
    const uint64_t offset = e.valueOffset(bigEndian);
    const uint32_t n = e.count;
    bk::MutableDictionary* tiff = mutableSubDictionary(properties(), kSXImagePropertyTIFFDictionary, false);
    bk::MutableDictionary* exif = mutableSubDictionary(properties(), kSXImagePropertyExifDictionary, false);
    uint8_t b[8];
    auto readHere = [&](uint64_t at, uint32_t length) {
        return offset + at <= UINT32_MAX && readAt(b, base, uint32_t(offset + at), length) == length;
    };
    if (n >= 282 && readHere(280, 2)) {
        const uint32_t angle = (uint32_t(metadataLoad16(b, bigEndian) >> 7) * 90 + 3600) % 360;
        const int16_t orientation = angle == 0 ? 1 : angle == 90 ? 6 : angle == 180 ? 3 : angle == 270 ? 8 : 0;
        if (orientation) tiff->setValue(kSXImagePropertyTIFFOrientation, bk::Number::create(orientation));
    }
    if (n >= 289 && readHere(287, 2)) {
        const uint16_t iso = metadataLoad16(b, bigEndian);
        if (iso != 0 && !exif->get(kSXImagePropertyExifISOSpeedRatings))
            mutableArrayInDictionary(exif, kSXImagePropertyExifISOSpeedRatings)->append(bk::Number::create(int32_t(iso)).get());
    }
    double v = 0;
    if (n >= 345 && readQuotient(this, base, offset + 341, v) && !exif->get(kSXImagePropertyExifExposureTime))
        exif->setValue(kSXImagePropertyExifExposureTime, bk::Number::create(float(v)));
    if (n >= 349 && readQuotient(this, base, offset + 345, v)) {
        if (!exif->get(kSXImagePropertyExifFNumber)) exif->setValue(kSXImagePropertyExifFNumber, bk::Number::create(float(v)));
        if (!exif->get(kSXImagePropertyExifApertureValue))
            exif->setValue(kSXImagePropertyExifApertureValue, bk::Number::create(float(2.0 * std::log2(v))));
    }
    if (n >= 353 && readQuotient(this, base, offset + 349, v) && !exif->get(kSXImagePropertyExifFocalLength))
        exif->setValue(kSXImagePropertyExifFocalLength, bk::Number::create(float(v)));
    if (n >= 26 && readHere(19, 7) && !tiff->get(kSXImagePropertyTIFFDateTime)) {
        char text[64];
        std::snprintf(text, sizeof text, "%04d:%02d:%02d %02d:%02d:%02d", int(metadataLoad16(b, true)), int(b[2]), int(b[3]),
                      int(b[4]), int(b[5]), int(b[6]));
        tiff->setValue(kSXImagePropertyTIFFDateTime, bk::String::create(text));
    }
}
