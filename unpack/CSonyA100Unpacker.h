#pragma once
// Sony's first compressed ARW layout (the DSLR-A100 and the ARW files of layout type 3), decoded from the
// public descriptions of the format (ExifTool's Sony notes, L. Clévy's raw-format notes). The samples are
// coded column by column from the rightmost, each column's even rows first and then its odd rows, over
// height + 8 rows (the last eight are coded but not kept). Every sample is one code of a fixed prefix
// code whose symbol is a difference length, then that many difference bits (JPEG's signed form); the
// differences add up to one running value over the whole image, which must stay within 12 bits. The bits
// are read most significant first without byte stuffing.
//
// A data size of 0 means the data run to the end of the stream.

#include <cstdint>

#include "unpack/CUnpacker.h"

class CSonyA100Unpacker : public CUnpacker {
public:
    // Rows coded in each column beyond the image's height.
    static constexpr uint32_t kExtraRows = 8;

    CSonyA100Unpacker(CStreamRef stream, uint32_t dataOffset, unpackSize_s sensorSize, geomRect_t activeRect);

protected:
    // Data that end before the last sample, a code outside the table, and a running value leaving 0..4095
    // throw.
    void unpack() override;
};

// The prefix code: for symbol s (a difference length 0..17) its code length and code, most significant
// bit first. Lengths of 0 mean the symbol has no code.
struct sonyA100Code_s {
    uint8_t length;
    uint16_t code;
};
const sonyA100Code_s* sonyA100Codes();  // 18 entries

// Decodes bytes into out (rows stride samples apart); throws as the unpacker does.
void decodeSonyA100(const uint8_t* bytes, size_t size, uint32_t width, uint32_t height, uint16_t* out, size_t stride);
