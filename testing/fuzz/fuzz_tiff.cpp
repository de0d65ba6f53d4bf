// Fuzzes the TIFF walk (full and preview), the identification pass, the preview readers and the DNG parser
// (tags, opcode lists, colour record, geometry, unpacker choice).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/CObject.h"
#include "core/CStream.h"
#include "parsing/CAdobeDNGImageParser.h"
#include "parsing/CEmbeddedThumbnail.h"
#include "parsing/CTIFFIdentificationImageParser.h"
#include "parsing/CTIFFImageParser.h"

namespace {

template <typename Fn>
void guarded(Fn&& fn) {
    try {
        fn();
    } catch (CTelmoraException* e) {
        delete e;
    }
}

void walk(const CStreamRef& stream, bool preview) {
    auto* parser = new CTIFFImageParser(stream, preview, nullptr, nullptr);
    guarded([&] { parser->parse(); });
    guarded([&] {
        parser->cfaPatternCode();
        parser->cameraKey();
        parser->blackLevels(true);
        auto thumb = parser->embeddedThumbnail(preview ? 160 : 4000);
        if (auto strips = std::dynamic_pointer_cast<CEmbeddedTIFFThumbnail>(thumb)) {
            uint64_t bytes = uint64_t(strips->width()) * strips->height() * 3;
            if (bytes <= (1u << 20)) {
                std::vector<uint8_t> pixels(bytes);
                strips->readPixels(stream, pixels.data());
            }
        } else if (thumb) {
            thumb->rangeDescription();
        }
    });
    parser->release();
}

void dng(const CStreamRef& stream, bool preview) {
    auto* parser = new CAdobeDNGImageParser(stream, preview, nullptr, nullptr);
    guarded([&] { parser->parse(); });
    guarded([&] {
        parser->cameraKey();
        parser->isSupportedVersion();
        parser->asShotWhiteXY();
        parser->gainMaps();
        parser->opcodesWithID(kOpcodeMapPolynomial);
        parser->whiteLevel();
        parser->blackLevels(false);
        parser->embeddedThumbnail(preview ? 160 : 4000);
    });
    guarded([&] {
        CCameraProfile profile;
        parser->colorCalibration(profile);
    });
    guarded([&] {
        parser->defaultCrop();
        parser->cropOrigin();
        packedRect_s active = parser->activeArea();
        parser->createUnpacker(parser->rawSize(), active);
    });
    parser->release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 24)) return 0;
    bk::AutoreleasePool valuePool;
    CScopedAutoreleasePool pool;
    CStreamRef stream = CStream::createForMemory(data, safeuint32(uint64_t(size)));
    walk(stream, false);
    walk(stream, true);
    dng(stream, false);
    dng(stream, true);
    guarded([&] {
        CImageParser* slot = nullptr;
        identificationParserFor(stream, false, slot);
    });
    return 0;
}
