#pragma once
// Test-side reader of the few DNG tags that choose and configure a sensor-data unpacker: walks IFD0 and
// its SubIFDs (bounds-checked, depth-limited) and answers the raw IFD (NewSubfileType 0). Independent of
// the plug-in's parsers, so unpacker tests need no parser.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace telmora::ljpeg {

struct DngRawIfd {
    bool bigEndian = false;
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> bitsPerSample;
    uint32_t compression = 1, photometric = 0, samplesPerPixel = 1;
    std::vector<uint32_t> stripOffsets, stripByteCounts;
    uint32_t tileWidth = 0, tileLength = 0;
    std::vector<uint32_t> tileOffsets, tileByteCounts;
    std::vector<uint16_t> linearizationTable;
    std::vector<uint8_t> dngVersion, dngBackwardVersion;  // from IFD0
    uint32_t opcodeList2Offset = 0, opcodeList2Size = 0;
    std::vector<uint32_t> activeArea;  // top, left, bottom, right

    bool isTiled() const { return tileWidth && tileLength && !tileOffsets.empty(); }
    uint32_t versionWord(const std::vector<uint8_t>& v) const {
        uint32_t w = 0;
        for (size_t i = 0; i < 4; ++i) w = (w << 8) | (i < v.size() ? v[i] : 0);
        return w;
    }
};

// The raw IFD of a DNG file's bytes; nothing when the file has none or is not TIFF.
std::optional<DngRawIfd> readDngRawIfd(const std::vector<uint8_t>& file);

}  // namespace telmora::ljpeg
