// The reconstruction dispatch of the methods below 7: the half-size path, the whole-image (block tiles)
// path, the per-block path with its device sub-blocks, and the steps after the engines (the maker's lens
// correction, the render filters of level 0). Every engine's answer is consulted: a failed engine fails the
// request, so its tiles are not kept as rendered.

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "core/CData.h"
#include "core/ParallelFor.h"
#include "core/SafeInt.h"
#include "filters/RenderingBridge.h"
#include "lens/CImageFilter.h"
#include "rawimage/CRawImage.h"
#include "rawimage/DNGOpcodeStage.h"
#include "recon/legacy/BayerReconstructionV0.h"
#include "recon/legacy/BayerReconstructionV1.h"
#include "recon/legacy/HalfSizeReconstruction.h"
#include "recon/v2/BayerReconstructionV2.h"
#include "recon/v3/BayerReconstructionV3.h"
#include "support/CMethod.h"
#include "tiles/CImageBlock.h"
#include "tiles/CScopedBlockUnlock.h"
#include "tiles/DebayerTimers.h"
#include "tiles/RecordArray.h"
#include "tiles/ReconstructionEngines.h"

namespace {

// A request of 400 or more blocks is answered with false, not an exception. The filter-chain
// branch of interpolateAndConvertForBlocks is taken before this limit is tested, so the limit does
// not bind it.
constexpr size_t kMostBlocks = 399;

// Adapts the V3 engine to the EngineRoutine signature. The record arrives as a bare pointer and is
// cast unchecked, so only a reconstructionDataV3_s may be paired with it; roadForMethod makes that
// pairing.
int32_t bayerReconstructionV3Engine(imageBlockDescriptor_s* descriptor, void* record) {
    return bayerReconstructionV3(descriptor, static_cast<const reconstructionDataV3_s*>(record));
}

// Initialised by position: an entry out of order would still compile wherever the signatures match
// and would send a method's record to the wrong engine.
constexpr reconstructionEngines_s kBuiltInEngines{
    bayerReconstructionV0Engine, bayerReconstructionV1Engine, bayerReconstructionV2Engine,
    bayerReconstructionV3Engine, openCLReconstructionV4,      halfSizeReconstruction,
    superCCDReconstructionV1,    superCCDReconstructionV2,
};

// Read without a lock, also from the worker threads of the half-size path, so entries may be
// replaced only while no request is running.
reconstructionEngines_s gEngines = kBuiltInEngines;

// The pixel count given to the timers, summed in checked arithmetic: two blocks of 512 x 256 give
// 262144.
uint64_t totalPixels(const std::vector<CImageBlock*>& blocks) {
    safeuint64 total = 0;
    for (const CImageBlock* b : blocks) {
        safeuint64 n = safeuint64(uint64_t(safeuint32(b->rect().size.width).value()));
        n *= uint64_t(safeuint32(b->rect().size.height).value());
        total += n.value();
    }
    return total.value();
}

// The sub-block record of a whole block.
imageSubBlock_s subBlockOf(CImageBlock* block) {
    const geomRect_t& r = block->rect();
    imageSubBlock_s s{};
    s.index = safeuint32(block->tileIndex()).value();
    s.pixels = block->pixels();
    s.rowBytes = block->rowBytes();
    s.x = r.origin.x;
    s.y = r.origin.y;
    s.width = r.size.width;
    s.height = r.size.height;
    return s;
}

// The byte count is multiplied in checked arithmetic before it is narrowed to 32 bits; the largest
// request, 399 records of 40 bytes, needs 15960. The fill then gives every record zero values, so
// a field a caller leaves alone is not stray memory.
imageSubBlock_s* allocSubBlocks(size_t count) {
    auto* records =
        static_cast<imageSubBlock_s*>(CData::allocBytes((safeuint64(count) * sizeof(imageSubBlock_s)).toUInt32()));
    std::fill(records, records + count, imageSubBlock_s{});
    return records;
}

// The device engine's sub-blocks of one request: 16 quarter blocks (or fewer, never empty ones) of a single
// block, else one per block. Every rectangle lies inside its block.
uint32_t fillDeviceSubBlocks(imageBlockDescriptor_s& first, const std::vector<CImageBlock*>& blocks) {
    // The engine is called once for the request, so the first descriptor must carry every block.
    // Here a sub-block's index is the tile number, while the single-block branch below numbers its
    // quarters from 0.
    if (blocks.size() > 1) {
        first.subBlocks = allocSubBlocks(blocks.size());
        for (size_t i = 0; i < blocks.size(); ++i) first.subBlocks[i] = subBlockOf(blocks[i]);
        return uint32_t(blocks.size());
    }
    CImageBlock* block = blocks.front();
    const geomRect_t& r = block->rect();
    // A block of 512 x 256 gives four columns of 128 and four rows of 64, hence 16 sub-blocks. A
    // block 100 wide gives only the columns 64 and 36.
    const std::vector<int64_t> columns = openCLQuarterSpans(r.size.width, true);
    const std::vector<int64_t> rows = openCLQuarterSpans(r.size.height, false);
    if (columns.empty() || rows.empty()) throwTelmoraException();
    first.subBlocks = allocSubBlocks(columns.size() * rows.size());
    // Three components per pixel, so 6 bytes at 16 bits. The quarter at left 128, top 64 then
    // starts 64 rows plus 768 bytes into the buffer.
    const uint64_t pixelBytes = 3 * uint64_t(block->bitsPerComponent() / 8);
    uint32_t n = 0;
    int64_t top = 0;
    for (int64_t rh : rows) {
        int64_t left = 0;
        for (int64_t cw : columns) {
            imageSubBlock_s& s = first.subBlocks[n];
            s.index = n;
            s.pixels = block->pixels() + uint64_t(top) * block->rowBytes() + uint64_t(left) * pixelBytes;
            s.rowBytes = block->rowBytes();
            // The position is relative to the output image, as in subBlockOf, not to the block, so
            // both branches hand the engine the same coordinates.
            s.x = safeint32(uint64_t(r.origin.x + left)).value();
            s.y = safeint32(uint64_t(r.origin.y + top)).value();
            s.width = int32_t(cw);
            s.height = int32_t(rh);
            ++n;
            left += cw;
        }
        top += rh;
    }
    return n;
}

struct parallelEngineWork_s {
    const CInterpolator::reconstructDataAndParameters_s* work;
    // Atomic because several workers may set it. It goes only from false to true, and is read once
    // parallelFor has returned.
    std::atomic<bool> failed{false};
};

// Each task uses the descriptor of its own index, while the parameters are shared by all tasks and
// must not be changed by an engine. A failure is only noted; the other blocks still run.
void runEngineItem(parallelTask_s* task) {
    auto* w = static_cast<parallelEngineWork_s*>(task->userContext);
    if (w->work->engine(&w->work->descriptors[task->index], w->work->parameters) == 0) w->failed = true;
}

struct parallelHalfSizeWork_s {
    sourceDescription_s* descriptions;
    const legacyParameterRecord_s* record;
    std::atomic<bool> failed{false};
};

void runHalfSizeItem(parallelTask_s* task) {
    auto* w = static_cast<parallelHalfSizeWork_s*>(task->userContext);
    if (gEngines.halfSize(&w->descriptions[task->index], w->record) == 0) w->failed = true;
}

// The record of a block engine and the engine, by method number; the device engine's V4 record when the
// method runs on it. CTelmoraException when the method has no record.
struct methodRoad_s {
    // Held here so that the record outlives the engine call, which sees only a raw pointer. A road
    // that roadForMethod returns has either record and engine set or deviceRecord alone, and
    // callers choose their path by testing deviceRecord.
    std::shared_ptr<const void> record;
    CInterpolator::EngineRoutine engine = nullptr;
    std::shared_ptr<const reconstructionRecordV4_s> deviceRecord;
};

// Every block lies inside the output the raw image describes (its engines read the samples behind it).
void checkBlocksInsideOutput(CRawImage* raw, const std::vector<CImageBlock*>& blocks) {
    const geomSize_t target = raw->targetSize();
    for (const CImageBlock* b : blocks) {
        const geomRect_t& r = b->rect();
        // The sums are made in 64 bits so that an origin near the 32-bit limit cannot wrap and
        // pass. With a target 6000 wide, a block at x 5888 may be 112 wide; 113 throws.
        if (r.origin.x < 0 || r.origin.y < 0 || r.size.width <= 0 || r.size.height <= 0 ||
            int64_t(r.origin.x) + r.size.width > target.width || int64_t(r.origin.y) + r.size.height > target.height)
            throwTelmoraException();
    }
}

// The record loses its type here, so each case must name the engine that reads exactly that
// record; nothing later can detect a mismatch.
methodRoad_s roadForMethod(CRawImage* raw, int32_t method, uint32_t level) {
    methodRoad_s road;
    switch (method) {
        case 0:
            road = {raw->reconstructionRecordV0(level, true), gEngines.v0, nullptr};
            break;
        case 1:
            road = {raw->reconstructionRecordV1(level, true), gEngines.v1, nullptr};
            break;
        case 2:
        case 3:
            road = {raw->reconstructionRecordV2(level, true), gEngines.v2, nullptr};
            break;
        case 4:
            road = {raw->reconstructionRecordV3(level, true), gEngines.v3, nullptr};
            break;
        case 5:
        case 6:
            // A faux raw image takes the V3 engine with a V3 record even though its method number
            // is 5 or 6, so the method alone does not tell which engine runs.
            if (raw->isV4Faux()) {
                road = {raw->reconstructionRecordV3Faux(level, true), gEngines.v3, nullptr};
            } else {
                // Returns early because record and engine stay null on this road and the common
                // check below would reject it.
                road.deviceRecord = raw->reconstructionRecordV4WithNoiseReduction(level, true);
                if (!road.deviceRecord) throwTelmoraException();
                return road;
            }
            break;
        default:
            throwTelmoraException();
    }
    if (!road.record || !road.engine) {
        std::printf("interpolateAndConvertForBlocks: method %d has no record in this build\n", int(method));
        throwTelmoraException();
    }
    return road;
}

}  // namespace

reconstructionEngines_s& reconstructionEngines() { return gEngines; }
void resetReconstructionEnginesForTesting() { gEngines = kBuiltInEngines; }

std::vector<int64_t> openCLQuarterSpans(int64_t length, bool across) {
    if (length < 0) throwTelmoraException();
    std::vector<int64_t> spans;
    if (length == 0) return spans;
    // A quarter rounded up to the step grid: across, 1030 / 4 = 257 becomes 320; down, 10 / 4 = 2
    // stays 2. A length below 4 gives step 0 on either axis, which must not reach the division
    // below and yields one span of the whole length.
    const int64_t step = across ? ((length / 4 + 63) & ~int64_t(63)) : ((length / 4 + 1) & ~int64_t(1));
    // As many full steps as leave a positive last span, at most three.
    int64_t full = step == 0 ? 0 : std::min<int64_t>(3, (length - 1) / step);
    for (int64_t i = 0; i < full; ++i) spans.push_back(step);
    // The rest is at least 1 because the full steps cover at most length - 1. Across, 1030 gives
    // 320, 320, 320, 70; down, 10 gives 2, 2, 2, 4, so the last span can also be the largest.
    spans.push_back(length - full * step);
    return spans;
}

uint32_t CInterpolator::recordLevel() {
    CRawImage* raw = rawImage();
    const int32_t level = raw->effectiveKalvoLevel();
    // The engines then work with the records of level 1, and applyLevelZeroRenderFilters asks for
    // its filters at this same level. Both must keep using this method to stay in step.
    if (level == 0 && raw->upgradesLevelZero()) return 1;
    return safeuint32(level).value();
}

bool CInterpolator::interpolateAndConvertForBlocks(const std::vector<CImageBlock*>& blocks) {
    CRawImage* raw = rawImage();
    // Tested first, so an empty or very long list on the filter chain is left to
    // renderFilteredImageIntoBlocks to answer.
    if (raw->usesFilterChain()) return renderFilteredImageIntoBlocks(blocks);
    if (blocks.empty()) return true;
    if (blocks.size() > kMostBlocks) return false;
    // Must come before the block-tiles test: reduced output goes to the half-size engine whatever
    // the method number.
    if (raw->subsampleFactor() >= 2) return interpolateAndConvertHalfSizeForBlocks(blocks);
    // Block tiles cut under another processor count than the engine's now render one by one.
    if (useBlockTiles() && blockTilesOnEngineGrid()) return interpolateAndConvertForTileBlocks(blocks);

    const int32_t method = raw->methodVersion();
    // Methods 7 to 9 pass this test, but roadForMethod has no case for them and throws.
    if (method < 0 || method > 9) return false;
    // Both checks run before any engine writes, so a request that cannot be finished fails with
    // its blocks untouched.
    checkVendorLensCorrection(blocks);
    checkBlocksInsideOutput(raw, blocks);

    CScopedAutoreleasePool pool;
    // The sensor data stay held while the engines read them.
    const std::shared_ptr<CSensorData> data = raw->paddedSensorData();
    if (!data) throwTelmoraException();
    RecordArray<imageBlockDescriptor_s> descriptors(blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) fillBlockDescriptor(&descriptors[i], blocks[i], true);

    const uint32_t level = recordLevel();
    const methodRoad_s road = roadForMethod(raw, method, level);
    // The device engine gets only the first descriptor; the other blocks reach it as sub-blocks of
    // that one.
    if (road.deviceRecord) {
        imageBlockDescriptor_s& first = descriptors[0];
        first.subBlockCount = fillDeviceSubBlocks(first, blocks);
        // Here 0 means success, the reverse of the block engines, where 0 means failure.
        const int32_t result = gEngines.openCLV4(&first, road.deviceRecord.get(), level);
        if (result != 0) {
            std::printf("interpolateAndConvertForBlocks: the device engine failed (%d)\n", int(result));
            throwTelmoraException();
        }
    } else {
        const reconstructDataAndParameters_s work{road.engine, descriptors.data(), const_cast<void*>(road.record.get())};
        if (!dispatchDebayering(work, blocks)) {
            std::printf("interpolateAndConvertForBlocks: the method %s engine failed\n",
                        methodVersionString(method)->c_str());
            throwTelmoraException();
        }
    }
    // The lens model and opcodes work on the engine's finished pixels, and the level 0 filters
    // come last. The 0 passed to them means that each block's own component depth is used.
    applyOpcodeList3AndLensCorrection(blocks);
    applyLevelZeroRenderFilters(blocks, 0);
    return true;
}

bool CInterpolator::dispatchDebayering(const reconstructDataAndParameters_s& work,
                                       const std::vector<CImageBlock*>& blocks) {
    if (!work.engine || !work.descriptors) throwTelmoraException();
    CDynamicTraceDebayerTimer timer(totalPixels(blocks));
    if (blocks.size() > 1 && rawImage()->methodVersion() < 7) {
        // Gives up the block lock until this scope ends, so the lock is held again when the caller
        // goes on to the correction steps.
        CScopedBlockUnlock unlocked(rawImage()->blockLock());
        parallelEngineWork_s items{&work};
        parallelFor(runEngineItem, safeint32(uint64_t(blocks.size())).value(), &items, nullptr, nullptr);
        return !items.failed;
    }
    bool ok = true;
    // Goes on after a failure, like the parallel path, so every block is attempted and the answer
    // covers all of them.
    for (size_t i = 0; i < blocks.size(); ++i)
        if (work.engine(&work.descriptors[i], work.parameters) == 0) ok = false;
    return ok;
}

bool CInterpolator::interpolateAndConvertForTileBlocks(const std::vector<CImageBlock*>& blocks) {
    if (blocks.empty() || blocks.size() > kMostBlocks) return false;
    CRawImage* raw = rawImage();
    const int32_t method = raw->methodVersion();
    if (method < 4 || method > 6) throwTelmoraException();
    const uint32_t bits = blocks.front()->bitsPerComponent();
    // The single descriptor has one bitsPerComponent for the whole call, so blocks of mixed depth
    // cannot be described.
    for (const CImageBlock* b : blocks)
        if (b->bitsPerComponent() != bits) throwTelmoraException();

    CScopedAutoreleasePool pool;
    const uint32_t level = recordLevel();
    const methodRoad_s road = roadForMethod(raw, method, level);
    const std::shared_ptr<CSensorData> data = raw->paddedSensorData();
    if (!data) throwTelmoraException();

    // Pixels and rowBytes stay zero: the size is that of the whole output, and the block buffers
    // are reachable only through the sub-blocks.
    imageBlockDescriptor_s d{};
    const geomSize_t active = raw->activeSizeAligned();
    d.activeWidth = active.width;
    d.activeHeight = active.height;
    d.rawBase = data->baseAddress();
    // The stride counts 16-bit samples and the descriptor wants bytes: 6000 samples make 12000.
    d.rawRowBytes = uint64_t(data->rowStride()) * 2;
    const geomSize_t target = raw->targetSize();
    d.width = target.width;
    d.height = target.height;
    const geomPoint_t origin = raw->alignedCropRectForBlocks().origin;
    d.x = origin.x;
    d.y = origin.y;
    d.bitsPerComponent = bits;
    d.index = -1;
    d.subBlocks = allocSubBlocks(blocks.size());
    // The engine receives the blocks' buffers directly, so each rectangle must be proved to lie
    // inside the output before the call.
    checkBlocksInsideOutput(raw, blocks);
    for (size_t i = 0; i < blocks.size(); ++i) d.subBlocks[i] = subBlockOf(blocks[i]);
    d.subBlockCount = uint32_t(blocks.size());

    int32_t result;
    {
        CScopedBlockUnlock unlocked(raw->blockLock());
        CDynamicTraceDebayerTimer timer(totalPixels(blocks));
        // Turns the device engine's 0 for success into 1, so that one test below serves both kinds
        // of engine.
        result = road.deviceRecord ? (gEngines.openCLV4(&d, road.deviceRecord.get(), level) == 0 ? 1 : 0)
                                   : road.engine(&d, const_cast<void*>(road.record.get()));
    }
    if (result == 0) {
        std::printf("interpolateAndConvertForTileBlocks: the method %s engine failed\n",
                    methodVersionString(method)->c_str());
        throwTelmoraException();
    }
    applyOpcodeList3AndLensCorrection(blocks);
    applyLevelZeroRenderFilters(blocks, bits);
    return true;
}

bool CInterpolator::interpolateAndConvertHalfSizeForBlocks(const std::vector<CImageBlock*>& blocks) {
    if (blocks.empty()) return true;
    if (blocks.size() > kMostBlocks) return false;
    CRawImage* raw = rawImage();
    checkVendorLensCorrection(blocks);
    checkBlocksInsideOutput(raw, blocks);

    CScopedAutoreleasePool pool;
    // Takes the effective level itself, not recordLevel: level 0 stays 0 here, and accordingly no
    // level 0 render filters follow at the end.
    const std::shared_ptr<const legacyParameterRecord_s> record =
        raw->legacyParameterRecord(safeuint32(raw->effectiveKalvoLevel()).value(), true);
    if (!record) throwTelmoraException();
    const std::shared_ptr<CSensorData> data = raw->paddedSensorData();
    if (!data) throwTelmoraException();
    RecordArray<sourceDescription_s> descriptions(blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) halfSizeDescription(&descriptions[i], blocks[i], true);

    // Holds plain pointers into descriptions and record, so both locals must live until
    // parallelFor has returned.
    parallelHalfSizeWork_s items{descriptions.data(), record.get()};
    {
        // The inner scope takes the lock back before the failure test and the corrections.
        CScopedBlockUnlock unlocked(raw->blockLock());
        CDynamicTraceDebayerHalfTimer timer(totalPixels(blocks));
        parallelFor(runHalfSizeItem, safeint32(uint64_t(blocks.size())).value(), &items, nullptr, nullptr);
    }
    if (items.failed) {
        std::printf("interpolateAndConvertHalfSizeForBlocks: the half-size engine failed\n");
        throwTelmoraException();
    }
    applyOpcodeList3AndLensCorrection(blocks);
    return true;
}

void CInterpolator::checkVendorLensCorrection(const std::vector<CImageBlock*>& blocks) {
    CRawImage* raw = rawImage();
    if (raw->methodVersion() > 6 || !raw->applyVendorLensDistortionCorrection()) return;
    // An empty list throws here as well; the callers have already answered that case.
    if (blocks.size() != 1) throwTelmoraException();
}

void CInterpolator::applyVendorLensCorrection(const std::vector<CImageBlock*>& blocks) {
    CRawImage* raw = rawImage();
    if (raw->methodVersion() > 6 || !raw->applyVendorLensDistortionCorrection()) return;
    const std::shared_ptr<CImageFilter> filter = raw->createLensCorrectionFilter();
    // A raw image without a lens model is no error: the correction was asked for but there is
    // nothing to apply.
    if (!filter) return;
    if (blocks.size() != 1) throwTelmoraException();
    CImageBlock* block = blocks.front();
    const lensImageSize_s size{safeuint32(block->rect().size.width).value(),
                               safeuint32(block->rect().size.height).value()};
    filter->apply(block->pixels(), block->rowBytes(), &size, block->bitsPerComponent());
}

void CInterpolator::applyOpcodeList3AndLensCorrection(const std::vector<CImageBlock*>& blocks) {
    CRawImage* raw = rawImage();
    if (raw->methodVersion() > 6) return;
    // Called twice with the lens model between the calls; the flag chooses which part of the
    // opcode list is run. A block whose opcodes do not render is reported and skipped, and the
    // request still succeeds.
    auto run = [&](bool beforeLens) {
        bk::Ref<RAWDNGOpcodeList> list = dngOpcodeList3(*raw, beforeLens);
        if (!list) return;
        for (CImageBlock* b : blocks)
            if (!applyDngOpcodeList3ToBlock(*raw, *list, b->pixels(), b->rowBytes(), b->rect(), b->bitsPerComponent()))
                std::printf("applyOpcodeList3AndLensCorrection: the opcodes did not render; the block keeps its pixels\n");
    };
    run(true);
    applyVendorLensCorrection(blocks);
    run(false);
}

void CInterpolator::applyLevelZeroRenderFilters(const std::vector<CImageBlock*>& blocks, uint32_t bitsPerComponent) {
    CRawImage* raw = rawImage();
    // The same condition under which recordLevel replaces 0 by 1, so these filters run exactly
    // when the records were upgraded.
    if (raw->effectiveKalvoLevel() != 0 || !raw->upgradesLevelZero()) return;
    CScopedAutoreleasePool pool;
    bk::AutoreleasePool valuePool;
    bk::Ref<bk::Array> filters = raw->renderFilterArray(recordLevel());
    if (!filters) return;
    // One context serves all blocks, which are therefore filtered one after another on this
    // thread. It is made only once there are filters to run.
    bk::Ref<FLContext> context = createFilterRenderContext(raw->outputColorSpace(), true);
    for (CImageBlock* b : blocks) {
        const uint32_t bits = bitsPerComponent != 0 ? bitsPerComponent : b->bitsPerComponent();
        applyPostFilters(filters.get(), b->pixels(), b->rect().size, b->rowBytes(), bits, context.get());
    }
}

void CInterpolator::applyPostFilters(const bk::Array* filters, uint8_t* pixels, geomSize_t size, uint32_t rowBytes,
                                     uint32_t bitsPerComponent, FLContext* context) {
    if (!filters) return;
    // Checked only when there are filters. The positive sizes also make the unsigned conversions
    // below exact.
    if (!pixels || size.width <= 0 || size.height <= 0) throwTelmoraException();
    const filterBitmapSize_s bitmap{uint32_t(size.width), uint32_t(size.height)};
    // Source and destination are the same buffer with the same row length, so the filters work in
    // place.
    if (!applyFiltersToBitmap(filters, pixels, rowBytes, pixels, bitmap, rowBytes, bitsPerComponent, context))
        std::printf("applyPostFilters: the filters did not render; the block keeps its pixels\n");
}
