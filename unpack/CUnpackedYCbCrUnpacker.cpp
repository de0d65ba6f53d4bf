#include "unpack/CUnpackedYCbCrUnpacker.h"

CUnpackedYCbCrUnpacker::CUnpackedYCbCrUnpacker(CStreamRef stream, uint32_t dataOffset, unpackSize_s sensorSize,
                                               geomRect_t activeRect, uint32_t componentBits)
    : CStoredRowsUnpacker(std::move(stream), dataOffset, sensorSize, activeRect), mBits(componentBits) {}

void CUnpackedYCbCrUnpacker::checkParameters() {
    if (mBits != 8) throwTelmoraException();
    CStoredRowsUnpacker::checkParameters();
}

std::vector<CStoredRowsUnpacker::storedRowRun_s> CUnpackedYCbCrUnpacker::storedRowRuns() const {
    const uint32_t width = sensorSize().width;
    const uint64_t rowBytes = (uint64_t(width) + 1) / 2 * 4;
    return fieldRuns(dataOffset(), dataEnd(), rowBytes, 0, 1, 0, 0, width);
}

void CUnpackedYCbCrUnpacker::decodeRow(const uint8_t* bytes, uint16_t* out, uint32_t columns,
                                       std::vector<uint8_t>&) const {
    for (uint32_t x = 0; x < columns; x += 2, bytes += 4) {
        const uint16_t cb = bytes[2], cr = bytes[3];
        out[0] = bytes[0];
        out[1] = cb;
        out[2] = cr;
        out += 3;
        if (x + 1 < columns) {
            out[0] = bytes[1];
            out[1] = cb;
            out[2] = cr;
            out += 3;
        }
    }
}
