#pragma once
// Base of the DNG opcodes: the flags word of the opcode record and the opcode id. Each opcode class reads
// its parameters from a stream standing at them, with the stream's big-endian readers; a read past the
// data throws CTelmoraException.
//
// Applied, an opcode works on the image of its list (the stored image for OpcodeList1, the active area
// for OpcodeList2 and OpcodeList3) in that list's pixel coordinates: pixel (c, r) covers [c, c + 1) x
// [r, r + 1), rows top-down. Sample values reach the opcodes normalised (0 black, 1 white).

#include <cstdint>
#include <memory>
#include <vector>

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

// The image an opcode runs on: its bounds in the list's coordinates (a TrimBounds earlier in the list
// narrows them), its planes, and whether each sample is one colour of a 2x2 Bayer mosaic.
struct opcodeImage_s {
    int64_t left = 0, top = 0, right = 0, bottom = 0;
    uint32_t planes = 1;
    bool mosaic = false;

    int64_t width() const { return right - left; }
    int64_t height() const { return bottom - top; }
    bool isEmpty() const { return right <= left || bottom <= top; }
};

class COpcodeBase {
public:
    explicit COpcodeBase(uint32_t flags) : mFlags(flags) {}
    virtual ~COpcodeBase() = default;

    virtual uint32_t opcodeID() const = 0;
    uint32_t flags() const { return mFlags; }
    bool isOptional() const { return (mFlags & kOpcodeFlagOptional) != 0; }
    // The opcode's DNG name ("GainMap").
    virtual const char* name() const = 0;
    // Why the opcode cannot run on image (a short text), or null when it can.
    virtual const char* unusableReason(const opcodeImage_s& image) const = 0;

private:
    uint32_t mFlags;
};

using COpcodeRef = std::shared_ptr<COpcodeBase>;

// The area fields that several opcodes share.
struct opcodeArea_s {
    uint32_t top = 0, left = 0, bottom = 0, right = 0;
    uint32_t plane = 0, planes = 0, rowPitch = 0, colPitch = 0;
};

// Opcodes that a stage leaves out: by id (bit 1 << id) and one by one (the polynomials the lossy decoder
// applied while decoding).
struct opcodeSelection_s {
    uint32_t skippedIDs = 0;
    std::vector<const COpcodeBase*> skippedOpcodes;

    bool skips(const COpcodeBase& op) const;
};

// The opcodes that the raw image turns into filter-chain inputs.
inline constexpr uint32_t kChainOpcodeIDs =
    (1u << kOpcodeGainMap) | (1u << kOpcodeFixVignetteRadial) | (1u << kOpcodeWarpRectilinear);

// Whether op runs on image: true when it can; false for an optional opcode that cannot (a line naming it
// goes to the console log); CTelmoraException for any other that cannot, after a line naming it.
// listName ("OpcodeList2") and index (its place in the list) name the opcode in the line; imageReason,
// when given, is why the stage cannot run the opcode there whatever its parameters.
bool opcodeRunsOn(const COpcodeBase& op, const opcodeImage_s& image, const char* listName, size_t index,
                  const char* imageReason = nullptr);

namespace opcode_detail {
// Throws unless count values of size bytes each remain in the stream.
void requireBytes(CStream& stream, uint64_t count, uint64_t size);
opcodeArea_s readArea(CStream& stream);
// Why an area cannot be mapped on image (inside-out, no pitch, no plane of the image, nothing of the
// image inside it), or null.
const char* areaUnusableReason(const opcodeArea_s& area, const opcodeImage_s& image);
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
