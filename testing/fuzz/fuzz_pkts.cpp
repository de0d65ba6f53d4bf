// Fuzzes the Leaf record tree ("PKTS" records of IFD0 tag 34310): the input is the tree, wrapped in a
// small TIFF in either byte order (first byte), walked by the metadata layer (whose preview choice is then
// asked for) and by the MOS parser in full and preview walks. Only CTelmoraException may leave the code,
// and no temporary values may stay behind.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/CObject.h"
#include "core/CStream.h"
#include "makers/leaf/CLeafMOS.h"
#include "metadata/MetadataDispatch.h"
#include "parsing/CEmbeddedThumbnail.h"
#include "testing/fuzz/MakerFuzz.h"

namespace {

void put16(std::vector<uint8_t>& b, size_t at, uint32_t v, bool big) {
    b[at] = uint8_t(big ? v >> 8 : v), b[at + 1] = uint8_t(big ? v : v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v, bool big) {
    put16(b, at + (big ? 0 : 2), v >> 16, big);
    put16(b, at + (big ? 2 : 0), v & 0xFFFF, big);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 22)) return 0;
    const bool big = data[0] & 1;
    // Header, IFD0 of one entry (34310, UNDEFINED, the tree after the IFD), no next IFD.
    std::vector<uint8_t> file(8 + 2 + 12 + 4, 0);
    file[0] = file[1] = big ? 'M' : 'I';
    put16(file, 2, 42, big);
    put32(file, 4, 8, big);
    put16(file, 8, 1, big);
    put16(file, 10, 34310, big);
    put16(file, 12, 1, big);
    put32(file, 14, uint32_t(size - 1), big);
    put32(file, 18, uint32_t(file.size()), big);
    file.insert(file.end(), data + 1, data + size);
    bk::AutoreleasePool values;
    CScopedAutoreleasePool pool;
    CStreamRef stream = CStream::createForMemory(file.data(), safeuint32(uint64_t(file.size())));
    maker_fuzz::metadataLeavesNoTemporaries(stream, "fuzz_pkts");
    maker_fuzz::guarded([&] {
        bk::Ref<bk::MutableDictionary> props = bk::MutableDictionary::create();
        CMetadataParser* parser = createMetadataParser(stream, props.get(), nullptr, false);
        parser->parse();
        if (auto t = parser->embeddedImage(4000)) t->rangeDescription();
    });
    for (bool preview : {false, true}) {
        bk::Ref<bk::MutableDictionary> props = bk::MutableDictionary::create();
        auto* mos = new CLeafMOSImageParser(stream, preview, props.get(), nullptr);
        maker_fuzz::guarded([&] { mos->parse(); });
        maker_fuzz::guarded([&] {
            mos->cameraKey();
            mos->cfaPatternCode();
            if (auto t = mos->embeddedThumbnail(preview ? 160 : 4000)) t->rangeDescription();
        });
        mos->release();
    }
    return 0;
}
