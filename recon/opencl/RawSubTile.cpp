#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/CTelmoraException.h"
#include "platform/basekit/Values.h"
#include "recon/opencl/DemosaicSequence.h"
#include "recon/opencl/RawEnvironment.h"

namespace {

constexpr int32_t kPoolTag = 1003;

int64_t floorMod(int64_t a, int64_t m) {
    const int64_t r = a % m;
    return r < 0 ? r + m : r;
}

int64_t roundUp(int64_t v, int64_t m) { return (v + m - 1) / m * m; }

struct phase_s {
    int32_t row, col;
};

const phase_s kXTransPhases[18] = {{1, 1},  {1, 2},  {-2, 0}, {1, -2}, {1, -1}, {1, 0},  {2, 1}, {-1, -1}, {-1, 0},
                                   {-1, 1}, {2, -1}, {2, 0},  {0, -2}, {0, -1}, {0, 0}, {0, 1}, {0, 2},   {0, 3}};
const phase_s kEXRCMOSPhases[4] = {{0, 1}, {2, 0}, {0, 0}, {2, 1}};

// One span of the padded rectangle: start moved down so that (start + offset) is a multiple of align, the
// span to end rounded up to a multiple of block, share / unit of the extra (times unit) put before.
void alignedSpan(int64_t start, int64_t end, int64_t offset, int64_t align, int64_t block, int64_t unit,
                 int64_t* first, int64_t* last) {
    start -= floorMod(start + offset, align);
    const int64_t length = end - start;
    const int64_t extra = roundUp(length, block) - length;
    start -= (extra / (2 * unit)) * unit;
    *first = start;
    *last = start + roundUp(length, block);
}

struct kindText_s {
    const char* pad;         // prefix of the padding lines
    const char* bitmapName;  // of the padded bitmap
    const char* failure;
    int32_t periodColumns, periodRows;
};

const kindText_s kKindTexts[3] = {
    {"extractAndPad", "extractAndPad:padBitmap", "processRAWSubTile: cannot extract and pad buffer", 2, 2},
    {"fujiXTransExtractAndPad", "fujiXTransExtractAndPad:padBitmap",
     "processRAWSubTile: cannot extract and pad buffer (Fuji XTrans case)", 6, 6},
    {"fujiEXRCMOSExtractAndPad", "fujiEXRCMOSExtractAndPad:padBitmap",
     "processRAWSubTile: cannot extract and pad buffer (Fuji EXR CMOS case)", 2, 4},
};

// Fills the padded bitmap outside the copied columns ql..qr-1 and rows qt..qb-1 with whole pattern
// periods, so that every sample keeps its colour.
void extendByPeriods(openCLBitmap_s* b, int32_t ql, int32_t qr, int32_t qt, int32_t qb, int32_t pc, int32_t pr) {
    const size_t rowSamples = size_t(b->rowSamples);
    uint16_t* data = reinterpret_cast<uint16_t*>(b->data);
    for (int32_t r = qt; r < qb; ++r) {
        uint16_t* row = data + size_t(r) * rowSamples;
        for (int32_t c = 0; c < ql; ++c) row[c] = row[ql + floorMod(c - ql, pc)];
        for (int32_t c = qr; c < b->width; ++c) row[c] = row[qr - pc + floorMod(c - qr, pc)];
    }
    const size_t rowBytes = size_t(b->width) * 2;
    for (int32_t r = 0; r < b->height; ++r) {
        int32_t from = r;
        if (r < qt) from = qt + int32_t(floorMod(r - qt, pr));
        if (r >= qb) from = qb - pr + int32_t(floorMod(r - qb, pr));
        if (from != r) std::memcpy(data + size_t(r) * rowSamples, data + size_t(from) * rowSamples, rowBytes);
    }
}

// The view a sub-tile is cut from: 1 sample of 2 bytes, rows that hold the width, memory present.
bool sourceUsable(const openCLBitmap_s* s) {
    if (!s || !s->data || s->samplesPerPixel != 1 || s->bytesPerSample != 2 || s->width <= 0 || s->height <= 0) {
        std::printf("processRAWSubTile: the sensor bitmap is not a 16-bit mosaic\n");
        return false;
    }
    if (int64_t(s->rowBytes) < int64_t(s->width) * 2 || int64_t(s->rowSamples) * 2 != s->rowBytes) {
        std::printf("processRAWSubTile: sensor rows of %d bytes cannot hold %d samples\n", s->rowBytes, s->width);
        return false;
    }
    return true;
}

void freeSubTileTables(_tableVars* t) {
    freeTracked(t->reciprocal2Table);
    freeTracked(t->boostTable);
    freeTracked(t->highFrequencyTable);
    t->reciprocal2Table = nullptr;
    t->boostTable = nullptr;
    t->highFrequencyTable = nullptr;
}

}  // namespace

IRect paddedSubTileRect(int32_t bitmapType, IRect t, int32_t b) {
    int64_t r0, r1, c0, c1;
    switch (sensorKindOfBitmapType(bitmapType)) {
        case kXTransSensor: {
            const phase_s p = kXTransPhases[bitmapType - 9];
            alignedSpan(int64_t(t.minrow) - b, int64_t(t.maxrow) + b, p.row, 6, 48, 6, &r0, &r1);
            alignedSpan(int64_t(t.mincol) - b, int64_t(t.maxcol) + b, p.col, 6, 48, 6, &c0, &c1);
            break;
        }
        case kEXRCMOSSensor: {
            const phase_s p = kEXRCMOSPhases[bitmapType - 27];
            alignedSpan(int64_t(t.minrow) - b, int64_t(t.maxrow) + b, p.row, 4, 16, 4, &r0, &r1);
            alignedSpan(int64_t(t.mincol) - b, int64_t(t.maxcol) + b, p.col, 2, 16, 2, &c0, &c1);
            break;
        }
        default: {
            const int32_t rowParity = bitmapType >= 0 && bitmapType <= 2 ? (bitmapType == 1 ? 0 : 1) : 0;
            const int32_t colParity = bitmapType == 1 || bitmapType == 2 ? 1 : 0;
            r0 = t.minrow;
            c0 = t.mincol;
            if (floorMod(r0, 2) != rowParity) --r0;
            if (floorMod(c0, 2) != colParity) --c0;
            r1 = r0 + roundUp(int64_t(t.maxrow) - r0, 16) + b;
            c1 = c0 + roundUp(int64_t(t.maxcol) - c0, 16) + b;
            r0 -= b;
            c0 -= b;
            break;
        }
    }
    auto clamp32 = [](int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
    return IRect{clamp32(r0), clamp32(r1), clamp32(c0), clamp32(c1)};
}

bool allocateBuffers(int32_t w, int32_t h, openCLRawEnvironment_s* env, int32_t selection) {
    if (w == env->lastAllocateBuffersWidth && h == env->lastAllocateBuffersHeight &&
        selection == env->lastAllocateBuffersShow)
        return true;
    env->lastAllocateBuffersWidth = w;
    env->lastAllocateBuffersHeight = h;
    env->lastAllocateBuffersShow = selection;
    freeRawHostBuffers(env);

    openCLContext_s* ctx = &env->C;
    int32_t* sizes = ctx->sizes;
    sizes[0] = w;
    sizes[1] = h;
    sizes[2] = int32_t(roundUp(w / 2, 8));
    sizes[3] = int32_t(roundUp(h / 2, 8));
    sizes[4] = int32_t(roundUp(w / 4, 4));
    sizes[5] = int32_t(roundUp(h / 4, 4));
    sizes[6] = int32_t(roundUp(w / 8, 2));
    sizes[7] = int32_t(roundUp(h / 8, 2));

    struct spec_s {
        const char* name;
        bool half;
        int32_t samples;
    };
    static const spec_s kBayer[19] = {
        {"input buffer", false, 1},
        {"black despeckle", false, 1},
        {"green Bayer split", false, 1},
        {"black subtract and premul", false, 1},
        {"stuck pixel elimination", false, 1},
        {"general despeckle", false, 1},
        {"chromatic aberration", false, 1},
        {"highlight recovery", false, 1},
        {"Bayer format result", false, 1},
        {"half-size image", true, 3},
        {"high-frequency", true, 1},
        {"half-size perceptual", true, 3},
        {"power blur 3X3", true, 3},
        {"power blur three-pass horizontal", true, 3},
        {"power blur three-pass vertical", true, 3},
        {"half-size power blurred", true, 3},
        {"reconstructed green", false, 1},
        {"RGB16 red blue reconstruction", false, 3},
        {"RGB16 color result", false, 3},
    };
    static const spec_s kXTrans[19] = {
        {"Fuji input buffer", false, 1},
        {"Fuji directions", false, 1},
        {"black subtract and premul", false, 1},
        {"stuck pixel elimination", false, 1},
        {"highlight recovery", false, 1},
        {"temp red for CA", false, 1},
        {"temp blue for CA", false, 1},
        {"chromatic aberration", false, 1},
        {"despeckled green", false, 1},
        {"Fuji format result", false, 1},
        {"Fuji green reconstruction", false, 1},
        {"Fuji green reconstruction smoothed", false, 1},
        {"Fuji green range", false, 1},
        {"Fuji post green reconstruction directions", false, 1},
        {"Fuji post green reconstruction directions - processed", false, 1},
        {"Fuji mini green reconstruction", false, 1},
        {"Fuji early gradient", false, 1},
        {"RGB16 red-blue reconstruction result", false, 3},
        {"RGB16 color defringed result", false, 3},
    };
    static const spec_s kEXRCMOS[20] = {
        {"Fuji input buffer", false, 1},
        {"Fuji directions unprocessed", false, 1},
        {"Fuji directions", false, 1},
        {"black subtract and premul", false, 1},
        {"highlight recovery", false, 1},
        {"temp red for CA", false, 1},
        {"temp blue for CA", false, 1},
        {"chromatic aberration", false, 1},
        {"Fuji despeckled green", false, 1},
        {"Fuji format result", false, 1},
        {"Fuji green reconstruction", false, 1},
        {"Fuji green reconstruction smoothed", false, 1},
        {"Fuji green range", false, 1},
        {"Fuji post green reconstruction directions", false, 1},
        {"Fuji post green reconstruction directions - processed", false, 1},
        {"Fuji early gradient", false, 1},
        {"RGB16 red-blue reconstruction result", false, 3},
        {"RGB16 color defringed result", false, 3},
        {"RGB16 color smoothed result", false, 3},
        {"RGB16 resampled result", false, 3},
    };
    const rawSensorKind kind = sensorKindOfBitmapType(env->dataV4.bitmapType);
    const spec_s* specs = kind == kXTransSensor ? kXTrans : kind == kEXRCMOSSensor ? kEXRCMOS : kBayer;
    const IRect& d = env->destinationTileRect;
    for (int32_t i = 0; i < env->nProducts; ++i) {
        const spec_s& s = specs[i];
        int32_t sw = s.half ? sizes[2] : w, sh = s.half ? sizes[3] : h;
        if (kind == kEXRCMOSSensor && i == 19) {
            sw = d.maxcol - d.mincol;
            sh = d.maxrow - d.minrow;
        }
        setBufferSpec(&ctx->specs[i], sw, sh, s.samples, 2, s.half ? 2 : 1, s.name);
    }
    ctx->nSpecs = env->nProducts;

    bool failed = false;
    for (int32_t i = 0; i < env->nProducts; ++i) {
        const bool wanted = i == env->product ||
                            (selection >= 0 ? i == selection : ((uint32_t(selection) >> (i % 32)) & 1u) != 0);
        if (!wanted) continue;
        const int64_t bytes = int64_t(ctx->specs[i].width) * ctx->specs[i].height * ctx->specs[i].samplesPerPixel * 2;
        if (ctx->specs[i].width < 0 || ctx->specs[i].height < 0 || bytes > INT32_MAX) {
            failed = true;
            break;
        }
        void* p = i == env->product ? callocTracked(size_t(bytes ? bytes : 1), 1)
                                    : allocateTrackedBuffer(size_t(bytes ? bytes : 1));
        env->mems[i] = static_cast<uint16_t*>(p);
        if (!p) failed = true;
    }
    if (failed) {
        freeRawHostBuffers(env);
        env->lastAllocateBuffersWidth = env->lastAllocateBuffersHeight = env->lastAllocateBuffersShow = -1;
        std::printf("allocateBuffers: failure to allocate image buffers\n");
        return false;
    }
    return true;
}

bool allocateOpenCLBuffers(openCLContext_s* ctx, const reconstructionDataV4_s& record, void* inputHost,
                           uint64_t inputRowSamples, void* outputHost, uint64_t outputRowSamples,
                           const IRect* destinationRect) {
    const int32_t fw = ctx->sizes[0], fh = ctx->sizes[1];
    const int32_t hw = ctx->sizes[2], hh = ctx->sizes[3];
    const int32_t dw = destinationRect ? destinationRect->maxcol - destinationRect->mincol : fw;
    const int32_t dh = destinationRect ? destinationRect->maxrow - destinationRect->minrow : fh;
    const bool bayer = sensorKindOfBitmapType(record.bitmapType) == kBayerSensor;
    const uint64_t outputFlags = CL_MEM_READ_WRITE | (outputHost ? CL_MEM_USE_HOST_PTR : 0);
    bool declared = addSharedBufferShape(ctx, 1, fw, fh, 1, 2, CL_MEM_READ_ONLY, 1) &&
                    addSharedBufferShape(ctx, bayer ? 4 : 6, fw, fh, 1, 2, CL_MEM_READ_WRITE, 0) &&
                    addSharedBufferShape(ctx, 1, dw, dh, 3, 2, outputFlags, 0);
    if (declared && !bayer) declared = addSharedBufferShape(ctx, 2, fw, fh, 3, 2, CL_MEM_READ_WRITE, 0);
    if (declared && record.moireSuppressionEnabled)
        declared = addSharedBufferShape(ctx, 2, hw, hh, 3, 2, CL_MEM_READ_WRITE, 0) &&
                   addSharedBufferShape(ctx, 1, hw, hh, 1, 2, CL_MEM_READ_WRITE, 0) &&
                   addSharedBufferShape(ctx, 1, dw, dh, 3, 2, CL_MEM_READ_WRITE, 0);
    declared = declared && addSharedBufferShape(ctx, 8, 65536, 1, 1, 2, CL_MEM_READ_WRITE, 0) &&
               addSharedBufferShape(ctx, 2, 65536, 1, 1, 4, CL_MEM_READ_WRITE, 0) &&
               addSharedBufferShape(ctx, 1, 66000, 1, 1, 4, CL_MEM_READ_WRITE, 0) &&
               addSharedBufferShape(ctx, 1, 100, 1, 1, 4, CL_MEM_READ_WRITE, 0) &&
               addSharedBufferShape(ctx, 1, 6400, 1, 1, 2, CL_MEM_READ_WRITE, 0);
    return declared && allocateBuffersInContext(ctx, kPoolTag, inputHost, inputRowSamples, outputHost, outputRowSamples);
}

bool uploadNoiseTables(openCLContext_s* ctx, const _noiseTables* noiseTables, _tableVars* t) {
    if (!noiseTables) return false;
    for (int32_t i = 0; i < kNoiseTableCount; ++i) {
        const noiseTableShape_s& s = kNoiseTableShapes[i];
        _OpenCLSharedBuffer* b = findSharedBuffer(ctx, s.entries, 1, 1, s.bytesPerEntry, 0);
        *tableBuffer(*t, i) = b;
        // Every table goes up whole, the reciprocal table too (66000 entries of 4 bytes).
        if (!b || !noiseTables->tables[i] ||
            !writeBuffer(ctx, b->buf, noiseTables->tables[i], size_t(s.entries) * size_t(s.bytesPerEntry)))
            return false;
    }
    t->redSN1 = noiseTables->redSN1;
    t->redSN2 = noiseTables->redSN2;
    t->greenSN1 = noiseTables->greenSN1;
    t->greenSN2 = noiseTables->greenSN2;
    t->blueSN1 = noiseTables->blueSN1;
    t->blueSN2 = noiseTables->blueSN2;
    t->redMaxNoise = noiseTables->redMaxNoise;
    t->greenMaxNoise = noiseTables->greenMaxNoise;
    t->blueMaxNoise = noiseTables->blueMaxNoise;
    return true;
}

bool extractAndPad(const openCLBitmap_s* source, IRect target, IRect p, int32_t bitmapType, openCLBitmap_s* padded) {
    const kindText_s& text = kKindTexts[sensorKindOfBitmapType(bitmapType)];
    const int64_t pw = int64_t(p.maxcol) - p.mincol, ph = int64_t(p.maxrow) - p.minrow;
    *padded = openCLBitmap_s{};
    if (pw > 0 && ph > 0 && pw <= INT32_MAX && ph <= INT32_MAX)
        initBitmap(padded, int32_t(pw), int32_t(ph), 1, 2, text.bitmapName, 100.0f);
    if (!padded->data) {
        std::printf("%s: unable to allocate local bitmap\n", text.pad);
        std::printf("%s\n", text.failure);
        return false;
    }
    // The copied part must hold a whole pattern period for the padding to repeat, and the sub-tile itself
    // must lie on the sensor.
    const IRect q = clipIRectToBitmap(p, source);
    if (isEmptyIRect(q) || isEmptyIRect(clipIRectToBitmap(target, source)) ||
        q.maxcol - q.mincol < text.periodColumns || q.maxrow - q.minrow < text.periodRows) {
        freeBitmap(padded);
        std::printf("%s: raw bitmap is off screen\n", text.pad);
        std::printf("%s\n", text.failure);
        return false;
    }
    openCLBitmap_s part{};
    subBitmap(source, &part, q);
    const IRect placed = offsetIRect(q, -p.mincol, -p.minrow);
    copyBitmapRect(&part, padded, placed);
    extendByPeriods(padded, placed.mincol, placed.maxcol, placed.minrow, placed.maxrow, text.periodColumns,
                    text.periodRows);
    return true;
}

bool processRAWSubTile(openCLRawEnvironment_s* env, const openCLBitmap_s* source, IRect target, IRect* processedRect,
                       int32_t hostBufferSelection, int32_t border) {
    if (!env || !env->initialized) {
        std::printf("processRAWSubTile: the environment is not set up\n");
        return false;
    }
    const rawSensorKind kind = sensorKindOfBitmapType(env->dataV4.bitmapType);
    if (!sourceUsable(source)) return false;
    if (isEmptyIRect(target) || border < 0) {
        std::printf("processRAWSubTile: sub-tile of %lld x %lld with border %d\n",
                    (long long)(int64_t(target.maxcol) - target.mincol), (long long)(int64_t(target.maxrow) - target.minrow),
                    border);
        return false;
    }
    double start = bk::currentTime();
    const IRect p = paddedSubTileRect(env->dataV4.bitmapType, target, border);
    if (processedRect) *processedRect = p;
    openCLBitmap_s padded{};
    if (!extractAndPad(source, target, p, env->dataV4.bitmapType, &padded)) return false;

    env->row = p.minrow;
    env->col = p.mincol;
    env->clMaxInternalTileWidth = padded.width;
    env->clMaxInternalTileHeight = padded.height;
    env->clTileBorder = border;
    openCLContext_s* ctx = &env->C;
    double now = bk::currentTime();
    recordTaskTime(ctx, -1, "pad buffer", start, now);
    start = now;

    if (!allocateBuffers(padded.width, padded.height, env, hostBufferSelection)) {
        freeBitmap(&padded);
        std::printf("processRAWSubTile: allocateBuffers failed\n");
        return false;
    }
    now = bk::currentTime();
    recordTaskTime(ctx, -8, "allocate memory buffers", start, now);
    start = now;

    auto fail = [&](const char* line) {
        if (line) std::printf("%s\n", line);
        std::printf("processRAWSubTile: processRAWTile failed\n");
        releaseSharedBuffers(ctx);
        freeSubTileTables(&env->T);
        freeBitmap(&padded);
        return false;
    };
    const openCLBufferSpec_s& productSpec = ctx->specs[env->product];
    try {
        resetSharedBufferShapes(ctx);
        if (!allocateOpenCLBuffers(ctx, env->dataV4, padded.data, uint64_t(padded.rowSamples), env->mems[env->product],
                                   uint64_t(productSpec.width) * uint64_t(productSpec.samplesPerPixel),
                                   kind == kEXRCMOSSensor ? &env->destinationTileRect : nullptr))
            return fail("processRAWTile: allocateOpenCLBuffers failed");
        now = bk::currentTime();
        recordTaskTime(ctx, -5, "create buffers", start, now);
        if (!uploadNoiseTables(ctx, env->nt, &env->T)) return fail("processRAWTile: uploadNoiseTables failed");
        const bool done = kind == kXTransSensor    ? openCLDemosaicTileProcFujiXTrans(env)
                          : kind == kEXRCMOSSensor ? openCLDemosaicTileProcFujiEXRCMOS(env)
                                                   : openCLDemosaicTileProcBayer(env);
        if (!done) {
            // Commands still queued may read the padded bitmap or write the product buffer.
            finishQueue(ctx);
            return fail(nullptr);
        }
    } catch (...) {
        // The pool's limit throws; the sub-tile's memory goes before the exception does.
        finishQueue(ctx);
        fail(nullptr);
        throw;
    }
    releaseSharedBuffers(ctx);
    freeSubTileTables(&env->T);
    freeBitmap(&padded);
    return true;
}
