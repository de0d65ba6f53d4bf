#pragma once
// Base of the DNG opcodes: the flags word of the opcode record and the opcode id. Each opcode class reads
// its parameters from a stream standing at them, with the stream's big-endian readers; a read past the
// data throws CTelmoraException.

#include <cstdint>
#include <memory>

#include "core/CStream.h"

enum : uint32_t {
    kOpcodeWarpRectilinear = 1,
    kOpcodeWarpFisheye = 2,
    kOpcodeFixVignetteRadial = 3,
    kOpcodeFixBadPixelsConstant = 4,
    kOpcodeFixBadPixelsList = 5,
    kOpcodeTrimBounds = 6,
    kOpcodeMapTable = 7,
    kOpcodeMapPolynomial = 8,
    kOpcodeGainMap = 9,
    kOpcodeDeltaPerRow = 10,
    kOpcodeDeltaPerColumn = 11,
    kOpcodeScalePerRow = 12,
    kOpcodeScalePerColumn = 13,
};

enum : uint32_t {
    kOpcodeFlagOptional = 1,
    kOpcodeFlagSkipForPreview = 2,
};

class COpcodeBase {
public:
    explicit COpcodeBase(uint32_t flags) : mFlags(flags) {}
    virtual ~COpcodeBase() = default;

    virtual uint32_t opcodeID() const = 0;
    uint32_t flags() const { return mFlags; }
    bool isOptional() const { return (mFlags & kOpcodeFlagOptional) != 0; }

private:
    uint32_t mFlags;
};

using COpcodeRef = std::shared_ptr<COpcodeBase>;

// The area fields that several opcodes share.
struct opcodeArea_s {
    uint32_t top = 0, left = 0, bottom = 0, right = 0;
    uint32_t plane = 0, planes = 0, rowPitch = 0, colPitch = 0;
};

namespace opcode_detail {
// Throws unless count values of size bytes each remain in the stream.
void requireBytes(CStream& stream, uint64_t count, uint64_t size);
opcodeArea_s readArea(CStream& stream);
// The byte order is big-endian while the parameters are read.
class CBigEndianScope {
public:
    explicit CBigEndianScope(CStream& stream) : mStream(stream), mSaved(stream.byteOrder()) {
        stream.setByteOrder(kStreamBigEndian);
    }
    ~CBigEndianScope() { mStream.setByteOrder(mSaved); }

private:
    CStream& mStream;
    uint32_t mSaved;
};
}  // namespace opcode_detail
