#pragma once
// The sensor data of COOLPIX NRW files: 12-bit samples packed most significant bit first, each row padded
// to whole 32-bit words and stored as little-endian words (each group of four bytes reversed); the layout
// that independent readers of these files (dcraw 9.28, LibRaw 0.20) decode for COOLPIX P bodies.

#include "unpack/CPacked12Unpacker.h"

class CNikonNRWUnpacker : public CPacked12Unpacker {
public:
    CNikonNRWUnpacker(CStreamRef stream, uint32_t dataOffset, unpackSize_s sensorSize, geomRect_t activeRect);
};
