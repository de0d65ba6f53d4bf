// Fuzzes PEF files: the Pentax parser (full and preview walks, the "AOC" and "PENTAX " maker notes, the
// levels, the expanded-range flag and the Huffman table of tag 544, the preview choice) and the raw image
// with its white balance, levels and decoder (frames up to 4 MP are decoded and read), then the Huffman
// decoder alone over the input with the table the parser built. Only CTelmoraException may leave the code.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/CObject.h"
#include "core/CStream.h"
#include "makers/pentax/CRawImagePentax.h"
#include "parsing/CEmbeddedThumbnail.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "testing/CameraRecord.h"
#include "testing/fuzz/MakerFuzz.h"
#include "unpack/CPentaxK10DUnpacker.h"

namespace {

using maker_fuzz::guarded;

std::vector<uint8_t> parse(const CStreamRef& stream, bool preview) {
    std::vector<uint8_t> table;
    auto* parser = new CPentaxPEFImageParser(stream, preview, nullptr, nullptr);
    guarded([&] { parser->parse(); });
    guarded([&] {
        parser->cameraKey();
        parser->rawSize();
        parser->whiteLevel();
        parser->blackLevels(true);
        table = parser->makerBytes();
        if (auto thumb = parser->embeddedThumbnail(preview ? 160 : 4000)) thumb->rangeDescription();
    });
    parser->release();
    return table;
}

void rawImage(const CStreamRef& stream) {
    guarded([&] {
        bk::Ref<bk::MutableDictionary> properties = bk::MutableDictionary::create();
        CRawImage* raw = createRawImageFromStream(stream, nullptr, CMethodRef(), false, properties.get(), nullptr);
        if (!raw) return;
        raw->asShotWhiteBalance();
        raw->blackLevels();
        raw->dngBaselineExposureAdjustment();
        maker_fuzz::readSensorData(raw);
    });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    installRawImageCreation();
    installPentaxFamily();
    setCameraPluginLookup([](const std::string& key) -> CCameraPlugin* {
        bk::Ref<bk::Dictionary> plugin = bk::Dictionary::create({{"blackLevelSource", bk::String::create("10").get()},
                                                                 {"adjustForExpandedDynamicRange", bk::String::create("true").get()}});
        bk::Ref<bk::Dictionary> record = telmora::testing::cameraRecord({"1"}, "CRawImagePentaxBase", nullptr, plugin.get());
        bk::Ref<bk::String> k = bk::String::create(key);
        return CCameraPlugin::create(k.get(), record.get());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 24)) return 0;
    bk::AutoreleasePool values;
    CScopedAutoreleasePool pool;
    CStreamRef stream = CStream::createForMemory(data, safeuint32(uint64_t(size)));
    const std::vector<uint8_t> table = parse(stream, false);
    parse(stream, true);
    rawImage(stream);
    // The decoder over the whole input with the file's table (or the input's first bytes as one).
    guarded([&] {
        const std::vector<uint8_t> used = table.empty() ? std::vector<uint8_t>(data, data + std::min<size_t>(size, 40)) : table;
        const uint32_t width = size > 1 ? data[1] % 64 + 1 : 1, height = data[0] % 16 + 1;
        std::vector<uint16_t> out(size_t(width) * height);
        decodePentaxHuffman(data, size, used, 12, width, height, out.data(), width);
    });
    return 0;
}
