#include "unpack/COlympusE300Unpacker.h"

#include "core/CTelmoraException.h"

namespace {

constexpr uint32_t kGroupSamples = 10;
constexpr uint32_t kGroupBytes = 16;

}  // namespace

uint64_t COlympusE300Unpacker::rowBytes(uint32_t columns) {
    return uint64_t(columns / kGroupSamples) * kGroupBytes + uint64_t(columns % kGroupSamples) / 2 * 3;
}

void COlympusE300Unpacker::checkParameters() {
    if (sensorSize().width % 2 != 0) throwTelmoraException();
    CStoredRowsUnpacker::checkParameters();
}

std::vector<CStoredRowsUnpacker::storedRowRun_s> COlympusE300Unpacker::storedRowRuns() const {
    const uint32_t width = sensorSize().width;
    return fieldRuns(dataOffset(), dataEnd(), rowBytes(width), 0, 1, 0, 0, width);
}

void COlympusE300Unpacker::decodeRow(const uint8_t* bytes, uint16_t* out, uint32_t columns,
                                     std::vector<uint8_t>&) const {
    for (uint32_t x = 0; x + 1 < columns; x += 2) {
        out[x] = uint16_t((bytes[1] & 0x0F) << 8 | bytes[0]);
        out[x + 1] = uint16_t(bytes[2] << 4 | bytes[1] >> 4);
        bytes += 3;
        if ((x + 2) % kGroupSamples == 0) ++bytes;  // the group's unused byte
    }
}
