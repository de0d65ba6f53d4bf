/*
 * Turns 16-bit raw sensor data into finished pixels, sub-block by sub-block, with OpenCL.
 * openCLReconstructionV4 checks the descriptor first, then builds the noise environment, the noise
 * tables computed with it, the raw environment that takes those tables and, when wanted, a noise
 * reduction environment. Each sub-block is then widened by a margin, demosaiced, optionally
 * noise-reduced and copied into the caller's memory. One driverCall_s owns the environments and
 * tables, so a failure at a later stage still releases what earlier ones made. The kernel
 * directory and the demosaic step can be replaced for tests through process-wide state.
 */
#include "recon/opencl/ReconstructionV4.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/CObject.h"
#include "core/CTelmoraException.h"
#include "core/HostFacts.h"
#include "core/SafeInt.h"
#include "platform/basekit/Bundle.h"
#include "recon/opencl/NREnvironment.h"
#include "recon/opencl/NoiseTables.h"
#include "recon/opencl/RawEnvironment.h"
#include "tiles/CInterpolator.h"

namespace {

constexpr int32_t kHostBufferSelection = 18;
constexpr int32_t kBorder = 16;

// Guards the two override variables below. The step pointer is atomic and needs no lock; null
// there means the default step.
std::mutex gDirectoryMutex;
std::string gDirectoryOverride;
bool gDirectoryOverridden = false;
std::atomic<openCLSubTileStep> gSubTileStep{nullptr};

// Types 27 to 30 inclusive take their own path: the demosaic gets separate source and output
// rectangles instead of a single one.
bool isEXRCMOS(int32_t bitmapType) { return bitmapType >= 27 && bitmapType <= 30; }

// Timing settings 1 and 2 set the same bit, so GPU use with timing 2 and no vectorizer gives 1 +
// 512 = 513.
uint32_t environmentFlags(bool useGPU, bool useAutoVectorizer, int32_t timing) {
    return (useGPU ? 1u : 0u) | (useAutoVectorizer ? 256u : 0u) | (timing >= 1 ? 512u : 0u);
}

// Zeroed memory takes the place of a constructor, so an Environment type must be valid as all zero
// bytes; default member initializers do not run. When init returns false only the block itself is
// freed, and the caller gets null.
template <typename Environment, typename Init>
Environment* createEnvironment(Init init) {
    auto* environment = static_cast<Environment*>(checkedCalloc(1, sizeof(Environment)));
    if (!environment) return nullptr;
    if (!init(environment)) {
        checkedFree(environment);
        return nullptr;
    }
    return environment;
}

// A steady clock, so a change of the system time during a run cannot distort the measured
// interval.
double secondsNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Adding 15 and clearing the low four bits gives the next multiple of 16: 100 becomes 112, while
// 112 stays 112.
int32_t roundUp16(int32_t v) { return (safeint32(v) + 15).value() & ~15; }

// What one call made; everything is given back on every way out.
struct driverCall_s {
    openCLNoiseEnvironment_s* noise = nullptr;
    openCLRawEnvironment_s* raw = nullptr;
    openCLNREnvironment_s* nr = nullptr;
    _noiseTables tables{};
    // Set only once computeNoiseTables has succeeded, and cleared again when the tables are
    // released early, so that the destructor neither releases unfilled tables nor releases them
    // twice.
    bool tablesMade = false;

    // Runs on normal return and during unwinding alike. The tables go first, while the noise
    // environment that computed them still exists. Each environment has its kernel invocations
    // reset, then its contents released, then its block freed, since checkedCalloc supplied the
    // block.
    ~driverCall_s() {
        if (tablesMade) releaseNoiseTables(&tables);
        if (noise) {
            resetKernelInvocations(&noise->C);
            releaseNoiseEnvironment(noise);
            checkedFree(noise);
        }
        if (raw) {
            resetKernelInvocations(&raw->C);
            releaseRawEnvironment(raw);
            checkedFree(raw);
        }
        if (nr) {
            resetKernelInvocations(&nr->C);
            releaseNREnvironment(nr);
            checkedFree(nr);
        }
    }
};

struct subTile_s {
    // Points into the caller's descriptor, so the sub-block array must outlive the list of tiles.
    const imageSubBlock_s* entry;
    IRect target;  // sensor coordinates
};

// Every sub-block checked against the sensor region before anything is made.
std::vector<subTile_s> checkedSubTiles(const imageBlockDescriptor_s& d, int32_t rawWidth, int32_t rawHeight) {
    if (d.subBlockCount < 1 || !d.subBlocks) {
        std::printf("openCLReconstructionV4: no sub-tiles\n");
        throwTelmoraException();
    }
    const int32_t originX = safeint32(d.x).value(), originY = safeint32(d.y).value();
    std::vector<subTile_s> tiles;
    tiles.reserve(d.subBlockCount);
    for (uint32_t i = 0; i < d.subBlockCount; ++i) {
        const imageSubBlock_s& e = d.subBlocks[i];
        // Added in 64 bits so that extreme coordinates cannot overflow before they are compared
        // with the sensor size.
        const int64_t left = int64_t(e.x) + originX, top = int64_t(e.y) + originY;
        const bool inside = e.width > 0 && e.height > 0 && left >= 0 && top >= 0 &&
                            left + e.width <= rawWidth && top + e.height <= rawHeight;
        // A row needs six bytes per pixel, three samples of two bytes, so a width of 100 needs at
        // least 600. The upper limit is there because the row size is later narrowed to int32_t.
        if (!inside || !e.pixels || e.rowBytes < uint64_t(e.width) * 6 || e.rowBytes > uint64_t(INT32_MAX)) {
            std::printf("openCLReconstructionV4: sub-tile %u (%d, %d, %d x %d) is outside the raw region or its rows "
                        "are too short\n",
                        i, e.x, e.y, e.width, e.height);
            throwTelmoraException();
        }
        // makeIRect takes the column before the row, whereas a braced IRect lists both rows first.
        // With origin 100, a sub-block at x 20 and 64 wide covers columns 120 up to, but not
        // including, 184.
        tiles.push_back({&e, makeIRect(int32_t(left), int32_t(top), int32_t(left + e.width), int32_t(top + e.height))});
    }
    return tiles;
}

bool defaultSubTileStep(openCLRawEnvironment_s* environment, const openCLBitmap_s* source, IRect target,
                        IRect* processed, int32_t hostBufferSelection, int32_t border) {
    return processRAWSubTile(environment, source, target, processed, hostBufferSelection, border);
}

// Noise-reduces the demosaiced tile; *tile becomes the noise-reduced one and *target the sub-block's place in it.
void noiseReduceSubTile(driverCall_s& call, openCLBitmap_s* tile, IRect* target) {
    openCLNREnvironment_s* nr = call.nr;
    const openCLRawEnvironment_s* raw = call.raw;
    // Noise reduction works on the tile just demosaiced, so it takes over the raw environment's
    // tile limits, border and position anew for each tile.
    nr->clMaxInternalTileHeight = raw->clMaxInternalTileHeight;
    nr->clMaxInternalTileWidth = raw->clMaxInternalTileWidth;
    nr->clTileBorder = raw->clTileBorder;
    nr->row = raw->row;
    nr->col = raw->col;
    IRect reported{};
    // INT32_MIN marks the offsets as not reported. If the column offset still holds it after the
    // call, the tile was handled in place.
    int32_t columnOffset = INT32_MIN, rowMargin = INT32_MIN;
    // This is the overload taking the noise reduction environment, not the driver function of the
    // same name further down.
    if (!processSubTile(nr, tile, *target, &reported, &columnOffset, &rowMargin, 0)) {
        std::printf("openCLReconstructionV4: processSubTile failed\n");
        throwTelmoraException();
    }
    const openCLBufferSpec_s& spec = nr->C.specs[kNRColorOut];
    const int32_t height = target->maxrow - target->minrow, width = target->maxcol - target->mincol;
    // In place the target keeps its place; an extracted tile says where it put it.
    IRect placed = offsetIRect(*target, reported.mincol, reported.minrow);
    if (columnOffset != INT32_MIN) {
        // The row margin counts from the bottom of the buffer: with a buffer height of 512, a
        // margin of 32 and a sub-block 400 high, the first row is 80.
        const int32_t firstRow = (safeint32(spec.height) - rowMargin - height).value();
        placed = makeIRect(columnOffset, firstRow, (safeint32(columnOffset) + width).value(),
                           (safeint32(firstRow) + height).value());
    }
    setBitmap(tile, nr->mems[kNRColorOut], spec.width, spec.height, 3, 2, tile->scale,
              (safeint32(spec.width) * 6).value());
    // Checked before the new place is handed back, because the caller copies from that rectangle
    // without testing it again.
    if (!tile->data || placed.minrow < 0 || placed.mincol < 0 || placed.maxrow > spec.height ||
        placed.maxcol > spec.width) {
        std::printf("openCLReconstructionV4: the noise-reduced tile does not hold the sub-tile\n");
        throwTelmoraException();
    }
    *target = placed;
}

// Demosaics one sub-tile, noise-reduces it when the stage runs and copies its part of the result into the
// sub-block.
void processSubTile(driverCall_s& call, const reconstructionRecordV4_s& record, const openCLBitmap_s& source,
                    const subTile_s& tile, int32_t margin) {
    openCLRawEnvironment_s* env = call.raw;
    const bool exr = isEXRCMOS(record.data.bitmapType);
    IRect destination{};
    const IRect demosaic = openCLDemosaicRect(record.data, tile.target, margin, &destination);
    // Must be set before the step runs. For other bitmap types openCLDemosaicRect leaves the
    // destination untouched, so there is nothing to pass on.
    if (exr) env->destinationTileRect = destination;

    openCLSubTileStep step = gSubTileStep.load();
    IRect processed{};
    if (!(step ? step : defaultSubTileStep)(env, &source, demosaic, &processed, kHostBufferSelection, kBorder)) {
        std::printf("openCLReconstructionV4: processRAWSubTile failed\n");
        throwTelmoraException();
    }
    // The result buffer's top left corner corresponds to this sensor position. EXR types take it
    // from the output rectangle, read back after the step, because their demosaic rectangle is in
    // source coordinates; other types use the rectangle the step reported.
    const int32_t firstRow = exr ? env->destinationTileRect.minrow : processed.minrow;
    const int32_t firstColumn = exr ? env->destinationTileRect.mincol : processed.mincol;
    // Moves the sub-block from sensor to buffer coordinates: columns 120 to 184 with a buffer
    // starting at column 104 become 16 to 80.
    const IRect relative = offsetIRect(tile.target, -firstColumn, -firstRow);

    // The same index selects both the memory object and its spec, so it has to lie within both
    // arrays.
    const int32_t product = env->product;
    if (product < 0 || product >= int32_t(sizeof env->mems / sizeof env->mems[0]) || product >= env->C.nSpecs) {
        std::printf("openCLReconstructionV4: no result buffer\n");
        throwTelmoraException();
    }
    const openCLBufferSpec_s& spec = env->C.specs[product];
    openCLBitmap_s result{};
    const int32_t resultRowBytes =
        (safeint32(spec.width) * spec.samplesPerPixel * spec.bytesPerSample).value();
    setBitmap(&result, env->mems[product], spec.width, spec.height, spec.samplesPerPixel, spec.bytesPerSample,
              source.scale, resultRowBytes);

    // The whole sub-block must come from the result: a rectangle that leaves it fails the call.
    if (!result.data || relative.minrow < 0 || relative.mincol < 0 || relative.maxrow > result.height ||
        relative.maxcol > result.width) {
        std::printf("openCLReconstructionV4: the result [%d x %d] does not hold the sub-tile at (%d, %d)\n",
                    result.width, result.height, relative.mincol, relative.minrow);
        throwTelmoraException();
    }
    // Noise reduction replaces both the bitmap and this rectangle, so the copy below works the
    // same with or without that stage. The rectangle keeps the sub-block's width and height either
    // way.
    IRect from = relative;
    if (call.nr) noiseReduceSubTile(call, &result, &from);
    openCLBitmap_s output{};
    // Wraps the caller's own memory, so the copy writes straight into the sub-block.
    setBitmap(&output, tile.entry->pixels, tile.entry->width, tile.entry->height, 3, 2, 100.0f,
              int32_t(tile.entry->rowBytes));
    if (!copyBitmapRows(&result, &output, from)) {
        std::printf("openCLReconstructionV4: copyBitmapRows failed\n");
        throwTelmoraException();
    }
}

}  // namespace

// Only the exact strings "1" and "2" count; an unset variable, "3" or "01" all give 0.
int32_t openCLTimingSetting(const char* value) {
    if (!value) return 0;
    if (std::strcmp(value, "1") == 0) return 1;
    if (std::strcmp(value, "2") == 0) return 2;
    return 0;
}

// Level 3 turns the stage off whatever the parameters say. Otherwise one enabled switch or one
// positive amount is enough, so sharpening alone also runs it.
bool openCLNoiseReductionWanted(const noiseReductionParams_s& p, uint32_t level) {
    if (level == 3) return false;
    return p.luminanceNoiseReductionEnabled || p.colorNoiseReductionEnabled || p.noiseReductionContrastAmount > 0 ||
           p.noiseReductionDetailAmount > 0 || p.noiseReductionSharpnessAmount > 0;
}

// Gives the extra pixels demosaiced on each side of a sub-block. A green split counts only with a
// nonzero amount. Luminance reduction widens the margin if contrast is nonzero or the amount
// reaches 0.5: with zero contrast and nothing else active, 0.5 gives 32 and 0.4 gives 16.
int32_t openCLSubTileMargin(const reconstructionRecordV4_s& record) {
    const reconstructionDataV4_s& d = record.data;
    const noiseReductionParams_s& n = record.noiseReduction;
    const bool split = d.greenSplitEnabled && (d.greenSplitRed != 0 || d.greenSplitGreen1 != 0 || d.greenSplitBlue != 0);
    const bool wide = d.CAParameters.ChAber_SW_Extended || d.moireSuppressionEnabled || d.DESEnabled;
    const bool luminance = n.luminanceNoiseReductionEnabled &&
                           (n.noiseReductionContrastAmount != 0 || n.luminanceNoiseReductionAmount >= 0.5f);
    return split || wide || luminance ? 32 : 16;
}

// For most types this is just the target grown by the margin, not clamped to the sensor, so it may
// start below zero. For EXR types the grown rectangle becomes the destination, and the return
// value is the matching source area.
IRect openCLDemosaicRect(const reconstructionDataV4_s& record, IRect target, int32_t margin, IRect* destination) {
    IRect r{(safeint32(target.minrow) - margin).value(), (safeint32(target.maxrow) + margin).value(),
            (safeint32(target.mincol) - margin).value(), (safeint32(target.maxcol) + margin).value()};
    if (!isEXRCMOS(record.bitmapType)) return r;
    // Rounding extends only the right and bottom edges, so the top left corner stays put. Columns
    // 120 to 220 with margin 16 become 104 to 236; the width of 132 rounds up to 144, which ends
    // at 248.
    r.maxcol = (safeint32(r.mincol) + roundUp16(r.maxcol - r.mincol)).value();
    r.maxrow = (safeint32(r.minrow) + roundUp16(r.maxrow - r.minrow)).value();
    if (destination) *destination = r;
    // The vertical scale is halved before use, so a vertical scale of 2 maps rows one to one,
    // while a horizontal scale of 2 halves the columns.
    const double h = record.resampleHorizScale, v = record.resampleVertScale / 2.0;
    // Written as a negated comparison so that NaN fails as well as zero and negative scales.
    if (!(h > 0) || !(v > 0) || !std::isfinite(h) || !std::isfinite(v)) {
        std::printf("openCLReconstructionV4: resampling scales %g and %g\n", h, 2 * v);
        throwTelmoraException();
    }
    auto scaled = [](int32_t value, double scale) {
        // Floor rounds negative positions away from zero: -5 at scale 2 gives -3, where a plain
        // cast would give -2. The range test comes before the cast because converting an
        // unrepresentable double to int32_t is undefined.
        const double s = std::floor(value / scale);
        if (!(s >= INT32_MIN && s <= INT32_MAX)) throwTelmoraException();
        return int32_t(s);
    };
    // The output grid starts at the source crop on the sensor.
    const int32_t row = record.sourceCropRow, column = record.sourceCropColumn;
    // Columns 104 to 248 at horizontal scale 2 become 52 to 124; a crop starting at column 8
    // shifts them to 60 to 132.
    return IRect{(safeint32(scaled(r.minrow, v)) + row).value(), (safeint32(scaled(r.maxrow, v)) + row).value(),
                 (safeint32(scaled(r.mincol, h)) + column).value(), (safeint32(scaled(r.maxcol, h)) + column).value()};
}

const char* openCLKernelDirectory() {
    {
        std::lock_guard<std::mutex> lock(gDirectoryMutex);
        if (gDirectoryOverridden) return gDirectoryOverride.c_str();
    }
    static char directory[1025];
    static bool found = false;
    static std::once_flag once;
    // The lookup happens once per process. Exceptions are caught inside the lambda, so a failed
    // lookup also counts as done and is not tried again; later calls then keep getting an empty
    // string.
    std::call_once(once, [] {
        try {
            bk::Bundle* bundle = pluginBundle();
            if (!bundle || !bundle->bundleURL()) return;
            const std::string path = bundle->bundleURL()->path();
            if (path.size() >= sizeof directory) return;
            std::memcpy(directory, path.c_str(), path.size() + 1);
            found = true;
            std::strncat(directory, "/Resources", sizeof directory - 1 - std::strlen(directory));
        } catch (std::exception* e) {
            // The exception was thrown as a pointer, so the handler owns it and has to delete it.
            delete e;
        } catch (...) {
        }
    });
    return found ? directory : "";
}

// Null removes the override and brings back the bundle lookup. An empty string is still an
// override, which is why a separate flag is kept.
void setOpenCLKernelDirectoryForTesting(const char* directory) {
    std::lock_guard<std::mutex> lock(gDirectoryMutex);
    gDirectoryOverridden = directory != nullptr;
    gDirectoryOverride = directory ? directory : "";
}

// Null restores defaultSubTileStep. The pointer is loaded afresh for every sub-block, so a change
// takes effect from the next one.
void setOpenCLSubTileStepForTesting(openCLSubTileStep step) { gSubTileStep = step; }

// Returns null on failure. On success the caller owns the environment, to be released and then
// freed as driverCall_s does.
openCLNoiseEnvironment_s* createNoiseEnvironment(const reconstructionDataV4_s& record, bool useGPU,
                                                 bool useAutoVectorizer, int32_t timing, const char* kernelDirectory) {
    const uint32_t flags = environmentFlags(useGPU, useAutoVectorizer, timing);
    return createEnvironment<openCLNoiseEnvironment_s>(
        [&](openCLNoiseEnvironment_s* e) { return initNoiseEnvironment(e, record, flags, kernelDirectory); });
}

openCLNREnvironment_s* createNREnvironment(const noiseReductionParams_s& params, bool useGPU, bool useAutoVectorizer,
                                           int32_t timing, const char* kernelDirectory, _noiseTables* noiseTables) {
    const uint32_t flags = environmentFlags(useGPU, useAutoVectorizer, timing);
    return createEnvironment<openCLNREnvironment_s>([&](openCLNREnvironment_s* e) {
        // Exists only for the duration of the init call; the name is not kept here.
        char deviceName[256] = {0};
        return initNREnvironment(e, params, flags, deviceName, kernelDirectory, noiseTables, false);
    });
}

openCLRawEnvironment_s* createRawEnvironment(const reconstructionDataV4_s& record, bool useGPU,
                                             bool useAutoVectorizer, int32_t timing, const char* kernelDirectory,
                                             _noiseTables* noiseTables) {
    const uint32_t flags = environmentFlags(useGPU, useAutoVectorizer, timing);
    return createEnvironment<openCLRawEnvironment_s>([&](openCLRawEnvironment_s* e) {
        return initRawEnvironment(e, record, flags, kernelDirectory, noiseTables);
    });
}

// Returns 0 on success and 2 for a bit depth other than 16; other failures detected here are
// raised as exceptions.
int32_t openCLReconstructionV4(imageBlockDescriptor_s* descriptor, const reconstructionRecordV4_s* record,
                               uint32_t level) {
    if (!descriptor || !record) throwTelmoraException();
    const imageBlockDescriptor_s& d = *descriptor;
    if (d.bitsPerComponent != 16) {
        std::printf("bayerReconstructionV3: unknown bit depth %d bits\n", int(d.bitsPerComponent));
        return 2;
    }
    if (level > 4) throwTelmoraException();
    const int32_t rawWidth = safeint32(d.activeWidth).value(), rawHeight = safeint32(d.activeHeight).value();
    const int32_t rawRowBytes = safeint32(d.rawRowBytes).value();
    if (!d.rawBase || rawWidth <= 0 || rawHeight <= 0 || rawRowBytes < (safeint32(rawWidth) * 2).value()) {
        std::printf("openCLReconstructionV4: no sensor region\n");
        throwTelmoraException();
    }
    const std::vector<subTile_s> tiles = checkedSubTiles(d, rawWidth, rawHeight);

    const char* directory = openCLKernelDirectory();
    const int32_t timing = openCLTimingSetting(std::getenv("TELMORA_SHOW_OPENCL_TIMING"));
    const char* vectorizer = std::getenv("TELMORA_USE_AUTO_VECTORIZER");
    const bool autoVectorizer = vectorizer && std::strcmp(vectorizer, "1") == 0;
    const bool doNR = openCLNoiseReductionWanted(record->noiseReduction, level);
    const bool gpu = record->data.useGPUEnabled;

    // Declared before the first environment is made, so that each throw below unwinds through its
    // destructor.
    driverCall_s call;
    call.noise = createNoiseEnvironment(record->data, gpu, autoVectorizer, timing, directory);
    if (!call.noise) {
        std::printf("openCLReconstructionV4: createNoiseEnvironment failed\n");
        throwTelmoraException();
    }
    call.tablesMade =
        computeNoiseTables(call.noise, level != 0, &call.tables, record->data, record->noiseReduction);
    if (!call.tablesMade) {
        std::printf("openCLReconstructionV4: computeNoiseTables failed\n");
        throwTelmoraException();
    }
    call.raw = createRawEnvironment(record->data, gpu, autoVectorizer, timing, directory, &call.tables);
    if (!call.raw) {
        std::printf("openCLReconstructionV4: createRawEnvironment failed\n");
        throwTelmoraException();
    }
    if (doNR) {
        // Noise reduction follows its own GPU setting, which may differ from the one used for the
        // noise and raw environments.
        call.nr = createNREnvironment(record->noiseReduction, record->noiseReduction.useGPUEnabled, autoVectorizer,
                                      timing, directory, &call.tables);
        if (!call.nr) {
            std::printf("openCLReconstructionV4: createNREnvironment failed\n");
            throwTelmoraException();
        }
    }

    // Timing starts after the environments and tables are built, so the figure leaves out their
    // setup.
    const double start = secondsNow();
    openCLBitmap_s source{};
    // The cast only satisfies the bitmap's non-const pointer; the source goes to the demosaic step
    // as a const bitmap.
    setBitmap(&source, const_cast<uint16_t*>(d.rawBase), rawWidth, rawHeight, 1, 2, 100.0f, rawRowBytes);
    const int32_t margin = openCLSubTileMargin(*record);
    // The list cannot be empty here, because checkedSubTiles throws when there are no sub-blocks.
    // The bounds serve only the timing message.
    IRect bounds = tiles.front().target;
    // Each sub-block is written as soon as it is finished, so if a later one throws, the earlier
    // ones already hold their results.
    for (const subTile_s& tile : tiles) {
        processSubTile(call, *record, source, tile, margin);
        bounds = unionIRect(bounds, tile.target);
    }
    // Released here so that the measured time includes it; clearing the flag keeps the destructor
    // from doing it again.
    releaseNoiseTables(&call.tables);
    call.tablesMade = false;
    const double seconds = secondsNow() - start;
    if (timing)
        std::printf("\nV4 OpenCL tiled [%d x %d] demosaic and noise reduction %.6f s\n\n", bounds.maxcol - bounds.mincol,
                    bounds.maxrow - bounds.minrow, seconds);
    return 0;
}
