#include "unpack/CNikonNRWUnpacker.h"

CNikonNRWUnpacker::CNikonNRWUnpacker(CStreamRef stream, uint32_t dataOffset, unpackSize_s sensorSize,
                                     geomRect_t activeRect)
    : CPacked12Unpacker(std::move(stream), dataOffset, sensorSize, activeRect) {
    setWordSwapped(true);
}
