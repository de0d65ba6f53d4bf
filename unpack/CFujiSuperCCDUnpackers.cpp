#include "unpack/CFujiSuperCCDUnpackers.h"

#include "core/CTelmoraException.h"
#include "unpack/PackedSamples.h"

std::vector<CStoredRowsUnpacker::storedRowRun_s> CFujiS2Unpacker::storedRowRuns() const {
    const uint32_t width = sensorSize().width;
    return fieldRuns(dataOffset(), dataEnd(), uint64_t(width) * 2, 0, 1, 0, 0, width);
}

void CFujiS2Unpacker::decodeRow(const uint8_t* bytes, uint16_t* out, uint32_t columns, std::vector<uint8_t>&) const {
    unpack16BitContainers(bytes, out, columns, byteOrder() == kStreamBigEndian, 0, 0xFFFF);
}

std::vector<CStoredRowsUnpacker::storedRowRun_s> CFujiS3Unpacker::storedRowRuns() const {
    if (!mWide) return CFujiS2Unpacker::storedRowRuns();
    const unpackSize_s size = sensorSize();
    if (size.height % 2) throwTelmoraException();
    const uint64_t rowBytes = uint64_t(size.width) * 2;
    const uint32_t frameRows = size.height / 2;
    std::vector<storedRowRun_s> runs;
    for (uint32_t frame = 0; frame < 2; ++frame) {
        storedRowRun_s run;
        run.offset = dataOffset() + uint64_t(frame) * frameRows * rowBytes;
        run.pitch = run.rowBytes = rowBytes;
        run.limit = dataEnd();
        run.rows = frameRows;
        run.firstRow = frame;
        run.rowStep = 2;
        run.columns = size.width;
        runs.push_back(run);
    }
    return runs;
}
