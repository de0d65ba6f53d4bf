#pragma once
// The interpolator of a raw image: it reconstructs full-colour pixels into image blocks by the raw image's
// method number, chooses the tile size of the tile cache and whether a request's blocks are rendered by
// one whole-image engine call (block tiles). The records below are what the reconstruction engines
// receive; their layout binds every engine. The filter-chain methods render the raw image's filter-chain
// image into blocks through render contexts of two process-wide pools (CInterpolatorRendering.cpp).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "core/CObject.h"
#include "platform/basekit/Collections.h"
#include "platform/basekit/Object.h"
#include "unpack/UnpackGeometry.h"

class CImageBlock;
class CRawImage;
class FLContext;
class FLImage;

// One block handed to an engine (whole-image records: the output size, no pixels).
struct imageBlockDescriptor_s {
    int64_t activeWidth;      // active area width rounded down to a multiple of 4
    int64_t activeHeight;     // its height rounded down to a multiple of 2
    const uint16_t* rawBase;  // first sample of the padded sensor data; null when read from the unpacker
    uint64_t rawRowBytes;
    int64_t width;  // block size in output pixels
    int64_t height;
    uint8_t* pixels;  // the block's buffer; null in whole-image records
    uint64_t rowBytes;
    int64_t x;  // sensor position of the block's first pixel
    int64_t y;
    uint32_t bitsPerComponent;
    struct imageSubBlock_s* subBlocks;
    uint32_t subBlockCount;
    uint64_t reserved0;  // always 0
    int32_t index;       // always -1
    uint64_t reserved1;  // always 0
};
static_assert(sizeof(imageBlockDescriptor_s) == 128);
static_assert(offsetof(imageBlockDescriptor_s, bitsPerComponent) == 80);
static_assert(offsetof(imageBlockDescriptor_s, subBlocks) == 88);
static_assert(offsetof(imageBlockDescriptor_s, reserved0) == 104);
static_assert(offsetof(imageBlockDescriptor_s, index) == 112);

// One output rectangle inside a descriptor.
struct imageSubBlock_s {
    uint32_t index;   // tile number, or the running number of a quarter-block
    uint8_t* pixels;  // first pixel of the rectangle in its block's buffer
    uint64_t rowBytes;
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};
static_assert(sizeof(imageSubBlock_s) == 40);

// The record of the half-size engine.
struct sourceDescription_s {
    const uint16_t* rawBase;  // null when read from the unpacker
    uint32_t activeWidth;
    uint32_t activeHeight;
    uint32_t rawStride;  // samples per sensor row
    uint32_t channels;
    uint32_t cropX;
    uint32_t cropY;
    uint8_t* pixels;
    uint32_t targetWidth;
    uint32_t targetHeight;
    uint32_t rowBytes;
    uint32_t bitsPerComponent;
    uint32_t subsampleFactor;
    uint32_t aspectX;
    uint32_t aspectY;
};
static_assert(offsetof(sourceDescription_s, pixels) == 32);
static_assert(sizeof(sourceDescription_s) == 72);

class CInterpolator : public CObject {
public:
    // An engine: 1 on success, 0 when it refused or failed.
    using EngineRoutine = int32_t (*)(imageBlockDescriptor_s* descriptor, void* parameters);

    // The work handed to the block dispatcher.
    struct reconstructDataAndParameters_s {
        EngineRoutine engine;
        imageBlockDescriptor_s* descriptors;  // one per block, in block order
        void* parameters;                     // the method's record, owned by the raw image
    };

    // The base interpolator, autoreleased; CTelmoraException without a raw image.
    static CInterpolator* create(CRawImage* rawImage);

    // Renders every block of the list: methods from 7 on through renderFilteredImageIntoBlocks; below 7
    // reduced output by the half-size engine, eligible methods 4 to 6 by one whole-image engine call, the
    // rest by one engine call per block, in parallel (CInterpolatorDispatch.cpp). True for no blocks;
    // false for more than 399. CTelmoraException when an engine fails or has no record, or the maker's
    // lens correction is asked for more than one block.
    virtual bool interpolateAndConvertForBlocks(const std::vector<CImageBlock*>& blocks);
    // Runs the work's engine once per block: with more than one block in parallel with the block lock
    // given up, else on the calling thread. False when an engine answered 0.
    bool dispatchDebayering(const reconstructDataAndParameters_s& work, const std::vector<CImageBlock*>& blocks);
    // One whole-image engine call of methods 4 to 6 that writes every block.
    bool interpolateAndConvertForTileBlocks(const std::vector<CImageBlock*>& blocks);
    // The half-size engine on every block, in parallel.
    bool interpolateAndConvertHalfSizeForBlocks(const std::vector<CImageBlock*>& blocks);
    // The filters over one block in place when there are filters; the pixels stay as they were, with a
    // line on standard output, when the filters did not render.
    void applyPostFilters(const bk::Array* filters, uint8_t* pixels, geomSize_t size, uint32_t rowBytes,
                          uint32_t bitsPerComponent, FLContext* context);
    // The level handed to the record operations: the effective level, 1 for 0 when the raw image
    // upgrades level zero.
    uint32_t recordLevel();
    // Renders the filter-chain image into the blocks, one after another: in the raw image's output space
    // at effective level 0, as 16-bit gray (one value per pixel at the start of each row) when the
    // effective and requested levels are 4, else mostly in linear sRGB (the rule is in the code). False,
    // with one line on standard output, when there is no image, no render context or a render failed.
    // CTelmoraException for a block without pixels (zero size).
    virtual bool renderFilteredImageIntoBlocks(const std::vector<CImageBlock*>& blocks);
    // The raw image's filter-chain image, made on the first call (later calls answer it whatever the
    // mode); null when it could not be made.
    FLImage* filteredImage(int32_t mode);
    // Fills one block of sensor data with three samples per pixel: a copy of the rows, or at level 0
    // the render filters applied to them. CTelmoraException when the block reaches outside the sensor
    // rows or its rows are too short; false, with a log line, when the filters did not render.
    bool convertBlocksWithPreFilters(const imageBlockDescriptor_s& descriptor);
    virtual sourceDescription_s* sourceDescription(sourceDescription_s* out, uint8_t* pixels, uint32_t rowBytes,
                                                   uint32_t bitsPerComponent, bool useSensorData);
    virtual geomSize_t tileSize();

    // The raw image; CTelmoraException when there is none.
    CRawImage* rawImage() const;
    // One descriptor for a block: the sensor data from the padded samples (useSensorData) or from the
    // unpacker's layout (rawBase null).
    imageBlockDescriptor_s* fillBlockDescriptor(imageBlockDescriptor_s* out, CImageBlock* block, bool useSensorData);
    // The half-size record of one block.
    sourceDescription_s* halfSizeDescription(sourceDescription_s* out, CImageBlock* block, bool useSensorData);
    // Whether a request's blocks are rendered by one whole-image engine call.
    bool useBlockTiles();
    // Whether the block tiles that tileSize gave for the processor engine are still the tiles of the grid
    // it cuts now (true when it gave none): the grid follows the processor count.
    bool blockTilesOnEngineGrid();

protected:
    explicit CInterpolator(CRawImage* rawImage);
    ~CInterpolator() override;

    // The maker's lens distortion correction of finished blocks below method 7: the raw image's lens
    // model over the one block in place (none: nothing). CTelmoraException for more than one block.
    void checkVendorLensCorrection(const std::vector<CImageBlock*>& blocks);
    void applyVendorLensCorrection(const std::vector<CImageBlock*>& blocks);
    // A DNG's OpcodeList3 over finished blocks below method 7: its gain maps and radial vignettes, the
    // lens model (applyVendorLensCorrection), then its other opcodes, as the filter chain orders them.
    void applyOpcodeList3AndLensCorrection(const std::vector<CImageBlock*>& blocks);
    // At effective level 0 on a raw image that upgrades it: the render filters of the record level over
    // every block in place.
    void applyLevelZeroRenderFilters(const std::vector<CImageBlock*>& blocks, uint32_t bitsPerComponent);

private:
    CRawImage* mRawImage;  // not retained: the raw image owns its interpolator
    std::atomic<uint64_t> mEngineTileSize{0};  // the last block tile size given for the processor engine
    std::once_flag mFilteredImageOnce;
    bk::Ref<FLImage> mFilteredImage;
};

// Render contexts pooled per kind (made with low power allowed or not). Acquire hands out an idle context
// of the pool or a new one; release gives it back unless the pool already keeps 5 idle ones. A context
// is used by one thread between the two.
bk::Ref<FLContext> acquireRenderContext(bool lowPower);
void releaseRenderContext(FLContext* context, bool lowPower);
// The contexts a pool has made so far, and those it keeps idle.
struct renderContextPoolCounts_s {
    uint64_t made;
    size_t idle;
};
renderContextPoolCounts_s renderContextPoolCounts(bool lowPower);
// Drops the idle contexts of both pools (tests).
void emptyRenderContextPoolsForTesting();

// Block tiles of the V3 engine: unit scale and an even crop origin.
bool allowBlockTilesV3(bool unitScale, int64_t x, int64_t y);
// Block tiles of the device engines of methods 5 and 6: unit scale.
bool useBlockTilesForV4(bool unitScale, int64_t x, int64_t y);
bool useBlockTilesForV5(bool unitScale, int64_t x, int64_t y);
// Block tiles of method 7 and later on the device engine: never when the raw image declines; unit scale,
// and with DISABLE_V6_FLIMAGE_TILE_PROVIDER set also a processing level of 1.5 or above.
bool useBlockTilesForV6(bool unitScale, int64_t x, int64_t y, uint32_t level, bool rawImageDeclines);
// Tiles of the whole-image V3 engine: about 512 x 256, their count a multiple of the processor count
// where that can be had; (0, 0) for an empty image.
geomSize_t tiledRenderingTileSize(const imageBlockDescriptor_s& descriptor, bool unitScale);
// The column widths (across) or row heights (down) of the device sub-blocks of a single block: about a
// quarter each on 64-column or 2-row steps, every one positive, summing to length (empty for length 0).
std::vector<int64_t> openCLQuarterSpans(int64_t length, bool across);
// Tiles of the device engine, (width, height): about four across each axis; negative for a negative size.
std::pair<int64_t, int64_t> openCLBlockTileSize(const imageBlockDescriptor_s& descriptor, bool unitScale);

// The process-wide tile values (the block-tiles switch from TELMORA_NO_BLOCKTILES and the base tile size)
// are fixed by their first use; tests start afresh with this.
void resetTileSettingsForTesting();
