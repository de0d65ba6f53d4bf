#pragma once
// The 12-byte IFD entry, the TIFF field types, and the readers that turn one entry into values.

#include <cstdint>
#include <string>
#include <vector>

#include "core/CStream.h"

enum : uint16_t {
    kTIFFByte = 1,
    kTIFFAscii = 2,
    kTIFFShort = 3,
    kTIFFLong = 4,
    kTIFFRational = 5,
    kTIFFSByte = 6,
    kTIFFUndefined = 7,
    kTIFFSShort = 8,
    kTIFFSLong = 9,
    kTIFFSRational = 10,
    kTIFFFloat = 11,
    kTIFFDouble = 12,
    kTIFFIFD = 13,
};

// One IFD entry in host byte order. The value field holds inline values in file order, each value in host
// order: byte i for 1-byte types, SHORT i for 2-byte types, the whole field for one 4-byte value.
struct tiffEntry_s {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint32_t value;
};
static_assert(sizeof(tiffEntry_s) == 12);

uint64_t tiffTypeSize(uint16_t type);
// count x type size, in 64 bits.
uint64_t tiffEntryByteSize(const tiffEntry_s& entry);
// Whether the values lie in the value field.
bool tiffEntryIsInline(const tiffEntry_s& entry);
// Inline byte i (i < 4) and SHORT i (i < 2); beyond the field throws.
uint8_t tiffInlineByte(const tiffEntry_s& entry, uint32_t index);
uint16_t tiffInlineShort(const tiffEntry_s& entry, uint32_t index);

// Where the values are (relative to the stream's base offset): the value field for out-of-line values and
// for a single 4-byte LONG, SLONG, FLOAT or IFD; any other inline entry throws.
uint32_t tiffEntryDataOffset(const tiffEntry_s& entry);

// The first value as a double; false for ASCII, UNDEFINED, DOUBLE, IFD and unknown types.
bool readTIFFEntryDouble(const tiffEntry_s& entry, double& out, const CStreamRef& stream);
// All values as doubles, inline ones included; a count of 10000 or more throws.
std::vector<double> readTIFFEntryDoubles(const tiffEntry_s& entry, const CStreamRef& stream);
// All values as 16-bit integers, inline ones read by their type; a count of 10000 or more throws.
std::vector<uint16_t> readTIFFEntryUInt16s(const tiffEntry_s& entry, const CStreamRef& stream);

// Reads count values of size bytes each at offset (relative to the base offset) in the stream's byte
// order; the stream position is restored. The bytes must exist before anything is allocated.
std::vector<uint8_t> readTIFFBytes(const CStreamRef& stream, uint32_t offset, uint64_t byteCount);
