#pragma once
// The opcode stage of the sensor samples: OpcodeList1 on the stored samples, then the linearization table
// that the decoder left to the stage, then OpcodeList2 on the active area. OpcodeList1 sees x = v / 65535;
// OpcodeList2 sees x = (v - black) / (white - black). Results are stored back as black + x (white - black),
// rounded and limited to 0..65535. The stage is an unpacker over the decoded samples, so the sensor-data
// life cycle pads, purges and drops its output as it does a decoder's; the decoded samples stay as they
// were.

#include <array>
#include <functional>
#include <vector>

#include "unpack/CUnpacker.h"
#include "unpack/opcodes/COpcodes.h"

// Levels of the samples a list works on: black per 2x2 mosaic phase (bit 0 odd column, bit 1 odd row,
// counted from the list's origin) or per plane (the last value for the planes past the fourth), and white.
struct opcodeLevels_s {
    std::array<double, 4> black{0, 0, 0, 0};
    double white = 65535;
};

// The 16-bit samples of one list's image, planes interleaved: plane p of pixel (c, r) of the list's
// coordinates is origin[r * rowStride + c * planes + p] (planes as the image gives them).
struct opcodeSamples_s {
    uint16_t* origin = nullptr;
    size_t rowStride = 0;
    opcodeLevels_s levels;
};

// Applies the opcodes of list that selection keeps to samples, in list order, inside image's bounds
// (which the list's TrimBounds narrow). An opcode that cannot run there is skipped when it is optional and
// refused with CTelmoraException otherwise (opcodeRunsOn). listName names the list in log lines.
void applyOpcodeList(const std::vector<COpcodeRef>& list, const opcodeSamples_s& samples, opcodeImage_s& image,
                     const opcodeSelection_s& selection, const char* listName);

// image narrowed by the list's TrimBounds alone, by the same rules (without log lines).
void narrowToTrimBounds(const std::vector<COpcodeRef>& list, opcodeImage_s& image);
// The image of OpcodeList2, the active area in its own coordinates (its top left at (0, 0)), as much of it
// as the stored image's bounds after OpcodeList1 keep.
opcodeImage_s activeAreaImage(const opcodeImage_s& afterList1, const geomRect_t& activeArea);

// What the stage does for one raw image.
struct opcodeStage_s {
    std::vector<COpcodeRef> list1, list2;
    std::vector<uint16_t> linearizationTable;  // applied after OpcodeList1; empty: none
    geomRect_t activeArea{};                   // OpcodeList2's image, stored coordinates
    opcodeLevels_s levels;                     // OpcodeList2's
    bool mosaic = true;                        // one sample per pixel, of one colour each
    opcodeSelection_s selection;

    // Whether it changes any sample: a table, or an opcode of either list that the selection keeps and
    // that is no TrimBounds.
    bool changesSamples() const;
};

class CDNGOpcodeProcessor : public CUnpacker {
public:
    // The decoded samples of the stored image, asked for when the stage's output is first needed (and again
    // after that output was released); an empty answer or one of another size throws.
    using decodedSource_t = std::function<std::shared_ptr<CSensorData>()>;

    // sensorSize and samplesPerPixel are the decoded samples'; activeRect is the padded layout's active area.
    CDNGOpcodeProcessor(decodedSource_t decoded, unpackSize_s sensorSize, uint32_t samplesPerPixel,
                        geomRect_t activeRect, opcodeStage_s stage);
    const opcodeStage_s& stage() const { return mStage; }

protected:
    void unpack() override;

private:
    decodedSource_t mDecoded;
    opcodeStage_s mStage;
};
