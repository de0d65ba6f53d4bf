// A whole-process timing subject: reads an uncompressed 12-bit NEF, decodes the strips of its first
// SubIFD with the packed 12-bit decoder and writes the samples as a 16-bit grey TIFF.
// Usage: bench_nef_strips INPUT.nef OUTPUT.tiff

#include <numeric>
#include <vector>

#include "bench/Grey16Tiff.h"
#include "parsing/CTIFFImageParser.h"
#include "unpack/CPacked12Unpacker.h"

int main(int argc, char** argv) {
    return runGrey16Subject(argc, argv, "nef", [](const char* path) {
        auto stream = CStream::createForPath(path);
        bk::Ref<bk::MutableDictionary> properties = bk::MutableDictionary::create();
        auto* parser = new CTIFFImageParser(stream, false, properties.get(), nullptr);
        parser->autorelease();
        parser->parse();
        std::vector<uint32_t> offsets, counts;
        uint32_t width = 0, height = 0;
        const std::string raw = "IFD0:SUBIFD0";
        if (!parser->stripOffsets.get(raw, offsets) || !parser->stripByteCounts.get(raw, counts) || offsets.empty() ||
            !parser->imageWidths.get(raw, width) || !parser->imageLengths.get(raw, height))
            throwTelmoraException();
        auto u = std::make_shared<CPacked12Unpacker>(stream, offsets[0], unpackSize_s{width, height},
                                                     makeGeomRect(0, 0, int32_t(width), int32_t(height)));
        u->setDataSize(std::accumulate(counts.begin(), counts.end(), 0u));
        u->setByteOrder(uint32_t(parser->byteOrder()));
        return u->unpaddedSensorData();
    });
}
