// Fuzz target of Canon CRW files: the CIFF image parser (heap walk, key, geometry, white sample, previews)
// and the CIFF metadata reader. The metadata reader only reads files of 1 MiB and more, so the input is
// laid out as such a file: its bytes up to the last 16 at the start, zeros, and the last 16 bytes at the
// end (where the root heap's directory offset stands). Only CTelmoraException may leave either.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/CObject.h"
#include "core/CStream.h"
#include "core/CTelmoraException.h"
#include "makers/canon/CCIFFImageParser.h"
#include "metadata/makers/CMetadataParserCIFF.h"
#include "platform/basekit/Collections.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 26 + 16 || size > CMetadataParserCIFF::kSmallestFile) return 0;
    std::vector<uint8_t> file(CMetadataParserCIFF::kSmallestFile, 0);
    std::memcpy(file.data(), data, size - 16);
    std::memcpy(file.data() + file.size() - 16, data + size - 16, 16);
    CScopedAutoreleasePool pool;
    bk::AutoreleasePool values;
    auto stream = CStream::createForMemory(file.data(), uint32_t(file.size()));
    try {
        bk::Ref<bk::MutableDictionary> properties = bk::MutableDictionary::create();
        if (CMetadataParser* m = CMetadataParserCIFF::create(stream, properties.get(), nullptr)) {
            m->parse();
            m->embeddedImage(5000);
        }
    } catch (CTelmoraException* e) {
        delete e;
    }
    try {
        CData* header = CData::dataWithBytes(26, file.data());
        auto* parser = static_cast<CCIFFImageParser*>(CCIFFImageParser::create(stream, header, nullptr, false, nullptr, nullptr));
        if (parser) {
            parser->parse();
            parser->cameraKeyParts();
            parser->defaultCrop();
            parser->isoSpeed("CIFF");
            parser->embeddedThumbnail(5000);
        }
    } catch (CTelmoraException* e) {
        delete e;
    }
    return 0;
}
