#include "metadata/makers/CMetadataParserKodak.h"

#include "metadata/MetadataTagTables.h"
#include "platform/sorvex/PropertyKeys.h"

namespace {

const metadataTagDescriptor_s kKodakIFD0Table[] = {
    {37397, kMetadataTypeRational, 1, &kSXImagePropertyExifDictionary, &kSXImagePropertyExifISOSpeedRatings, nullptr,
     kMetadataAlwaysArray | kMetadataToHost, nullptr},
    metadataIncludeRow(kMetadataIFD0Table),
    metadataIncludeRow(kMetadataExifTable),
    kMetadataEndRow,
};

}  // namespace

CMetadataParser* CMetadataParserKodak::create(const CStreamRef& stream, bk::MutableDictionary* properties,
                                              bk::Data* xmp) {
    return createAutoreleasedParser<CMetadataParserKodak>(stream, properties, xmp);
}

const metadataTagDescriptor_s* CMetadataParserKodak::ifd0Table() { return kKodakIFD0Table; }

bool CMetadataParserKodak::isIFD0Table(const metadataTagDescriptor_s* table) {
    return table == kKodakIFD0Table || CMetadataParserExif::isIFD0Table(table);
}
