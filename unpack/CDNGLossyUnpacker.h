#pragma once
// DNG Compression 34892: LinearRaw tiles stored as baseline JPEG (8-bit, decoded by libjpeg-turbo to RGB
// or grey), each 8-bit sample then mapped to 16 bits through the MapPolynomial opcode of its plane:
// out = 65535 x f(v / 255), rounded and clamped; a plane without a polynomial scales v by 257.

#include <vector>

#include "unpack/CDNGUnpackerBase.h"
#include "unpack/opcodes/COpcodes.h"

class CDNGLossyUnpacker : public CDNGTiledUnpacker {
public:
    CDNGLossyUnpacker(CStreamRef stream, uint32_t dataOffset, unpackSize_s sensorSize, unpackSize_s tileAlignedSize,
                      geomRect_t activeRect, std::vector<COpcodeRef> mapPolynomials);

protected:
    void checkParameters() override;
    void decodeTile(const std::vector<uint8_t>& bytes, uint32_t x, uint32_t y) override;
    // A baseline block of 64 samples takes at least two bits (DC difference and end of block).
    uint64_t maximumSamplesPerByte() const override { return 256; }

private:
    std::vector<COpcodeRef> mOpcodes;
    // Per output plane, the 8-bit to 16-bit map.
    std::vector<std::vector<uint16_t>> mMaps;
};
