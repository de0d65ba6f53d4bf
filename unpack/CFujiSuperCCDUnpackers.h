#pragma once
// Decoders of the Fujifilm Super CCD layouts. Both store one 16-bit container per sample, row after row, in
// the byte order of the file's last TIFF structure (the embedded JPEG's Exif block for bare raw blocks), as
// the public RAF descriptions give the container (the exiftool FujiFilm RAF tag documentation) and as
// LibRaw's unprocessed_raw reads writer-made files. The S3 layout of the dual-photodiode sensors
// stores two whole frames one after the other, the large photodiodes first; in the wide mode the decoder
// puts the two samples of a site on neighbouring rows (frame 0 on the even rows, frame 1 on the odd ones),
// so the sensor height counts both frames.

#include "unpack/CStoredRowsUnpacker.h"

class CFujiS2Unpacker : public CStoredRowsUnpacker {
public:
    using CStoredRowsUnpacker::CStoredRowsUnpacker;

protected:
    std::vector<storedRowRun_s> storedRowRuns() const override;
    void decodeRow(const uint8_t* bytes, uint16_t* out, uint32_t columns, std::vector<uint8_t>& scratch) const override;
    bool decodesInPlace() const override { return true; }
};

class CFujiS3Unpacker : public CFujiS2Unpacker {
public:
    using CFujiS2Unpacker::CFujiS2Unpacker;
    // Two samples per site (wide) or one.
    void setMode(bool wide) { mWide = wide; }
    bool wide() const { return mWide; }

protected:
    // Wide: an even sensor height is required (CTelmoraException otherwise).
    std::vector<storedRowRun_s> storedRowRuns() const override;

private:
    bool mWide = false;
};
