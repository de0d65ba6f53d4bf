/*
 * Turns one prepared Bayer sub-tile into a three-sample image by running a chain of OpenCL
 * kernels. Corrections run in a fixed order, each reading the current buffer and writing a new one
 * from the context's shared pool, after which the buffer just read goes back. Black subtraction is
 * the one correction that runs every time; the data record switches the others. One of three
 * reconstruction paths then consumes the corrected mosaic and writes the tag 18 result. Pure
 * helper functions convert the record's floats into the integer arguments of the kernels, and the
 * pool's in-use flags are compared before and after to report imbalances.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <utility>

#include "platform/basekit/Values.h"
#include "recon/opencl/DemosaicSequence.h"
#include "recon/opencl/KernelStep.h"
#include "recon/opencl/RawKernels.h"

namespace {

using namespace demosaic;

int32_t truncSingle(float v) { return saturate(double(std::trunc(v))); }

// Asks for three samples of two bytes per pixel at the size of the given buffer. Tag 18 selects
// the entry that lies over the product memory, so each path has to end in this buffer.
_OpenCLSharedBuffer* resultBuffer(openCLContext_s* ctx, const _OpenCLSharedBuffer* of) {
    return findSharedBufferWithTag(ctx, int32_t(of->width), int32_t(of->height), 3, 2, 18);
}

// Takes the addresses of the caller's pointers because returnBuffer works on the pointer variable
// itself. Buffers go back in the order listed.
void returnAll(openCLContext_s* ctx, std::initializer_list<_OpenCLSharedBuffer**> slots) {
    for (_OpenCLSharedBuffer** s : slots) returnBuffer(ctx, s);
}

// What a reconstruction path needs for one tile. It owns nothing: d refers to the record inside
// the environment, so the struct must not outlive the call that built it.
struct sequence_s {
    openCLRawEnvironment_s* env;
    openCLContext_s* ctx;
    const reconstructionDataV4_s& d;
    // Weights from diagonalWeight, taken from the diagonal of the three colour vectors and handed
    // to the last kernel of each path.
    int32_t R, G, B;
    // The host memory for a step's read-back, indexed by the same number as the step's buffer tag.
    // A null entry means that the step is not read back.
    void* host(int32_t tag) const { return env->mems[tag]; }
};

// Five by-value arguments of the power-blur passes.
kernelStep& blurValues(kernelStep& k, const noiseTableParams_s& v) {
    // The four integers come first and the float noise factor last; all the blur kernels share
    // this order, so a change here affects the three passes together.
    return k.values({v.highFrequencyThreshold, v.iradius, v.maxradius, v.noAntiAliasingFilter}).value(v.noiseFactor);
}

// Builds a smoothed half-size perceptual image first, then uses it to steer the green and the
// red/blue reconstruction of the full mosaic. M is read again by the later kernels, so it stays
// reserved until the end, while the intermediate images go back as soon as their last reader has
// been launched.
bool moirePath(const sequence_s& s, _OpenCLSharedBuffer* M) {
    openCLContext_s* ctx = s.ctx;
    const bool F = generic(ctx);
    const _tableVars& T = s.env->T;
    // Entries 2 and 3 of sizes give the dimensions of the half-size images; the full-size steps
    // take theirs from M through mosaicLike.
    const int32_t hw = ctx->sizes[2], hh = ctx->sizes[3];

    _OpenCLSharedBuffer* H = findSharedBuffer(ctx, hw, hh, 3, 2, 9);
    if (!H || !kernelStep(ctx, F ? kHalfSizeImage1Kernel : kHalfSizeImageKernel)
                   .buffers({M, H})
                   .shapes({{0, 0}, {0, 1}, {1, 2}})
                   .run(0, H, s.host(9)))
        return stepFailed("halfSizeImage");
    // One sample per pixel. All three blur passes read this map, so it is held until the vertical
    // pass has been launched.
    _OpenCLSharedBuffer* HF = findSharedBuffer(ctx, hw, hh, 1, 2, 10);
    if (!HF || !kernelStep(ctx, F ? kHighFrequencyKernel : kHighFrequencyQ4Kernel)
                    .buffers({M, HF, T.highFrequencyBuffer})
                    .shapes({{0, 0}, {0, 1}, {1, 0}})
                    .run(0, HF, s.host(10)))
        return stepFailed("highFrequency");
    _OpenCLSharedBuffer* P = mosaicLike(ctx, H, 3, 11);
    if (!P || !kernelStep(ctx, F ? kHalfSizePerceptualKernel : kHalfSizePerceptualQ4Kernel)
                   .buffers({H, P})
                   .shapes({{0, 0}, {0, 1}, {0, 2}})
                   .run(0, P, s.host(11)))
        return stepFailed("halfSizePerceptual");
    // Only the perceptual conversion reads H, so it can go back to the pool before the blur passes
    // ask for their outputs.
    returnBuffer(ctx, &H);

    // The three blur passes: the generic forms take the noise model, the others the noise tables.
    auto blur = [&](int32_t kernel, bool genericForm, _OpenCLSharedBuffer* in, int32_t tag, bool withLocal,
                    const char* step) -> _OpenCLSharedBuffer* {
        _OpenCLSharedBuffer* out = mosaicLike(ctx, in, 3, tag);
        // The comma expression reports the step and yields null, so a caller that gets null only
        // has to return false and must not report again.
        if (!out) return stepFailed(step), nullptr;
        kernelStep k(ctx, kernel);
        k.buffers({in, HF, out});
        // The table form needs four more buffers after the three images. The generic form leaves
        // them out and gets the noise model after the blur values instead, so the kernel chosen
        // and genericForm must always agree.
        if (!genericForm)
            k.buffers({T.redNoisePerceptualBuffer, T.greenNoisePerceptualBuffer, T.blueNoisePerceptualBuffer,
                       T.reciprocal2Buffer});
        k.shapes({{0, 0}, {0, 1}, {0, 2}});
        blurValues(k, s.env->V);
        if (genericForm) k.noiseModel(s.env->N);
        // Sets an explicit 20 by 40 local size; only the vertical pass on a GPU asks for it.
        if (withLocal) k.local(20, 40);
        if (!k.run(0, out, s.host(tag))) return stepFailed(step), nullptr;
        return out;
    };
    // Each pass reads the output of the one before: P to P3, P3 to PH, PH to PV. Each input is
    // returned only after the pass that reads it has succeeded.
    _OpenCLSharedBuffer* P3 = blur(F ? kPowerBlur3X3Kernel : kPowerBlur3X3Q4Kernel, F, P, 12, false, "powerBlur3X3");
    if (!P3) return false;
    returnBuffer(ctx, &P);
    _OpenCLSharedBuffer* PH = blur(F ? kPowerBlurHorizontalKernel : kPowerBlurHorizontalQ4Kernel, F, P3, 13, false,
                                   "powerBlurHorizontal");
    if (!PH) return false;
    returnBuffer(ctx, &P3);
    // The vertical pass keys its form on the device kind alone.
    _OpenCLSharedBuffer* PV = blur(ctx->GPU ? kPowerBlurVerticalKernel : kPowerBlurVerticalQ4Kernel, ctx->GPU, PH, 14,
                                   ctx->GPU, "powerBlurVertical");
    if (!PV) return false;
    // PV is kept, because both the green step and the closing noise step read it.
    returnAll(ctx, {&PH, &HF});

    // Green is rebuilt at full size from the mosaic and the blurred half-size image. The noise
    // factor goes in with 14 fraction bits, so 1.5 becomes 24576.
    _OpenCLSharedBuffer* GRN = mosaicLike(ctx, M, 1, 16);
    if (!GRN || !kernelStep(ctx, kAdaptiveNormalizationMoireKernel)
                     .buffers({M, PV, GRN, T.greenNoiseBuffer})
                     .shapes({{0, 0}, {0, 1}, {1, 2}})
                     .value(fixedPoint(s.d.adaptiveNormalizationNoiseFactor, 14))
                     .run(0, GRN, s.host(16)))
        return stepFailed("adaptiveNormalizationOld");
    // Holds three samples per pixel at full size and is still an intermediate: the monochrome
    // noise step reads it together with PV to write the result.
    _OpenCLSharedBuffer* RB = mosaicLike(ctx, M, 3, 17);
    if (!RB || !kernelStep(ctx, kRedBlueReconstructionRGBMoireKernel)
                    .buffers({M, GRN, RB, T.greenNoisePerceptualBuffer, T.perceptualBuffer})
                    .shapes({{0, 0}, {0, 1}})
                    .run(0, RB, s.host(17)))
        return stepFailed("redBlueReconstructionRGBMoire");
    _OpenCLSharedBuffer* result = resultBuffer(ctx, RB);
    if (!result || !kernelStep(ctx, kMonochromeNoiseKernel)
                        .buffers({RB, PV, result})
                        .shapes({{0, 0}, {0, 1}, {0, 2}, {1, 2}})
                        .values({s.R, s.G, s.B})
                        .value(uint8_t(s.env->outputHalf))
                        .run(2, result, s.host(18)))
        return stepFailed("monochromeNoise");
    // Returns M as well, although the caller reserved it. The result is returned too; it stays
    // readable afterwards because it lies over the host product memory.
    returnAll(ctx, {&RB, &PV, &M, &GRN, &result});
    return true;
}

// Does the whole reconstruction in a single kernel, so the mosaic and the result are the only
// images it holds. The colour weights and the output flag sit between fixed integer arguments
// whose positions belong to the kernel's signature.
bool onePassPath(const sequence_s& s, _OpenCLSharedBuffer* M) {
    openCLContext_s* ctx = s.ctx;
    _OpenCLSharedBuffer* result = resultBuffer(ctx, M);
    if (!result || !kernelStep(ctx, kDemosaicKernel)
                        .buffers({M, result, s.env->T.greenNoiseBuffer, s.env->T.perceptualBuffer})
                        .shapes({{0, 0}, {0, 1}})
                        .values({fixedPoint(s.d.adaptiveNormalizationNoiseFactor, 14), 1, 1, 1, 1, 4096, 0, 1, s.R,
                                 s.G, s.B})
                        .value(uint8_t(s.env->outputHalf))
                        .values({865, 149, 143, 145})
                        .run(0, result, s.host(18)))
        return stepFailed("demosaic");
    returnAll(ctx, {&M, &result});
    return true;
}

// Rebuilds green first, then fills in red and blue from the mosaic and that green plane. The
// simple setting takes precedence over the device form when the green kernel is chosen.
bool standardPath(const sequence_s& s, _OpenCLSharedBuffer* M) {
    openCLContext_s* ctx = s.ctx;
    const _tableVars& T = s.env->T;
    const bool simple = s.d.adaptiveNormalizationSimple;
    const int32_t kernel = simple               ? kAdaptiveNormalizationSimpleKernel
                           : generic(ctx)       ? kAdaptiveNormalizationGPU1Kernel
                                                : kAdaptiveNormalizationGPUKernel;
    _OpenCLSharedBuffer* GRN = mosaicLike(ctx, M, 1, 16);
    if (!GRN) return stepFailed("adaptiveNormalization");
    kernelStep green(ctx, kernel);
    green.buffers({M, GRN, T.greenNoiseBuffer, T.perceptualBuffer})
        .shapes({{0, 0}, {0, 1}})
        .value(fixedPoint(s.d.adaptiveNormalizationNoiseFactor, 14));
    // Only the simple kernel has this extra trailing argument; passing it to the other two would
    // not match their argument lists.
    if (simple) green.value(s.d.adaptiveNormalizationDirectionFindingMethod);
    if (!green.run(0, GRN, s.host(16))) return stepFailed("adaptiveNormalization");
    // No read-back: the result lies in the caller's memory once the queue has finished.
    _OpenCLSharedBuffer* result = resultBuffer(ctx, M);
    if (!result || !kernelStep(ctx, kRedBlueReconstructionRGBKernel)
                        .buffers({M, GRN, result, T.greenNoisePerceptualBuffer, T.perceptualBuffer})
                        .shapes({{0, 0}, {0, 1}})
                        .values({s.R, s.G, s.B})
                        .value(uint8_t(s.env->outputHalf))
                        .run(0, result, nullptr))
        return stepFailed("redBlueReconstructionRGB");
    returnAll(ctx, {&M, &GRN, &result});
    return true;
}

// Names a buffer tag for the report. A spec without a name gives an empty string, since printing a
// null pointer with %s is undefined. Tags outside the table read as "unused" for -1 and "unknown"
// otherwise.
const char* tagName(const openCLContext_s* ctx, int32_t tag) {
    if (tag >= 0 && tag < ctx->nSpecs) return ctx->specs[tag].name ? ctx->specs[tag].name : "";
    return tag == -1 ? "unused" : "unknown";
}

}  // namespace

// The power of two is formed in 64 bits and the product in double, so the float is scaled exactly
// before the single rounding. With n = 12, 1.5 becomes 6144.
int32_t fixedPoint(float x, int n) { return roundDouble(double(x) * double(int64_t(1) << n)); }

// Scales to 16 bits and then drops four, so 1.0 gives 65535 >> 4 = 4095 and not 4096.
int32_t diagonalWeight(float x) { return roundDouble(double(x) * 65535.0) >> 4; }

void bayerCellBlackLevels(const reconstructionDataV4_s& d, float black[4]) {
    // XOR with k reorders the 2 by 2 cell: 2 swaps its rows, 1 its columns, 3 both, and 0 leaves
    // it alone. For bitmapType 0 the output positions 0, 1, 2, 3 read levels 2, 3, 0, 1.
    const int k = d.bitmapType == 0 ? 2 : d.bitmapType == 1 ? 1 : d.bitmapType == 2 ? 3 : 0;
    for (int p = 0; p < 4; ++p) black[p] = std::max(d.blackLevels[p ^ k], 0.0f);
}

// Derives the thresholds from the largest black level and the largest dark noise. With black 512,
// dark noise 4 and factor 3, low is 504, high 524, twiceDark 8 and recip 65536 / 12, rounded to
// 5461.
despeckleArgs_s despeckleThresholds(const reconstructionDataV4_s& d) {
    float black[4];
    bayerCellBlackLevels(d, black);
    const float maxBlack = *std::max_element(black, black + 4);
    float maxDark = 0.0f;
    bool any = false;
    for (float v : d.darkNoise) {
        // NaN entries are skipped. The first usable value replaces the initial 0 outright, so a
        // record holding only negative values keeps its own maximum; with no usable value the
        // noise stays 0.
        if (std::isnan(v)) continue;
        maxDark = any ? std::max(maxDark, v) : v;
        any = true;
    }
    despeckleArgs_s t{};
    t.low = roundSingle(maxBlack - 2.0f * maxDark);
    t.high = roundSingle(d.blackDespeckleNoiseFactor * maxDark + maxBlack);
    t.black = roundSingle(maxBlack);
    // Keeps the divisor below from being zero. With no dark noise and black 512, high is also 512,
    // so black becomes 511 and recip 65536. low was computed earlier and does not move.
    if (t.black == t.high) t.black = t.high - 1;
    t.twiceDark = saturate(2.0 * roundSingle(maxDark));
    // Subtracts in 64 bits so that thresholds far apart cannot overflow.
    const float difference = float(int64_t(t.high) - t.black);
    t.recip = roundDouble(65536.0 / double(difference));
    return t;
}

// Both arrays run red, green, green, blue over the cell. The clip points lie at 90 percent of the
// channel's clip level, and the two greens share one.
greenSplitArgs_s greenSplitArgs(const reconstructionDataV4_s& d) {
    greenSplitArgs_s g{};
    const int32_t green = roundDouble(0.9 * double(d.clipLevels[1]));
    g.clip[0] = roundDouble(0.9 * double(d.clipLevels[0]));
    g.clip[1] = green;
    g.clip[2] = green;
    g.clip[3] = roundDouble(0.9 * double(d.clipLevels[2]));
    g.split[0] = fixedPoint(d.greenSplitRed, 14);
    g.split[1] = fixedPoint(d.greenSplitGreen1, 14);
    // The second green gets a factor of zero; only the other three positions have a setting in the
    // record.
    g.split[2] = 0;
    g.split[3] = fixedPoint(d.greenSplitBlue, 14);
    // The setting counts in ten-thousandths and the kernel gets 16 fraction bits, so 5000 becomes
    // 32768.
    g.splitAmount = roundDouble(double(float(d.greenBayerSplit)) / 10000.0 * 65536.0);
    return g;
}

// Gains have 12 fraction bits, so a factor of 1.0 becomes 4096. There are four black levels but
// three gains, because both green positions use the same one.
blackAndGain_s blackAndGain(const reconstructionDataV4_s& d) {
    float black[4];
    bayerCellBlackLevels(d, black);
    return blackAndGain_s{roundSingle(black[0]),         roundSingle(black[1]),         roundSingle(black[2]),
                          roundSingle(black[3]),         fixedPoint(d.factors[0], 12), fixedPoint(d.factors[1], 12),
                          fixedPoint(d.factors[2], 12)};
}

highlightLimits_s highlightLimits(const reconstructionDataV4_s& d) {
    float b[4];
    for (int i = 0; i < 4; ++i) b[i] = std::max(d.blackLevels[i], 0.0f);
    highlightLimits_s h{};
    h.redMax = truncSingle((d.clipLevels[0] - b[0]) * d.factors[0]);
    // Green is truncated twice, before and after the HRGreenClip factor, so merging the two
    // products into one could change the result by a unit.
    h.greenMax = truncSingle(float(truncSingle((d.clipLevels[1] - (b[1] + b[2]) / 2.0f) * d.factors[1])) * d.HRGreenClip);
    h.blueMax = truncSingle((d.clipLevels[2] - b[3]) * d.factors[2]);
    // Green may not exceed either other limit. This has to come before the scaled values below,
    // which are derived from the final greenMax.
    h.greenMax = std::min({h.greenMax, h.redMax, h.blueMax});
    // Multiplies by 819 / 1024, just under 0.8: 65535 gives 52415. The product is formed unsigned,
    // so a large limit wraps instead of overflowing a signed integer.
    auto eighth = [](int32_t v) { return int32_t(uint32_t(v) * 819u) >> 10; };
    h.r8 = eighth(h.redMax);
    h.g8 = eighth(h.greenMax);
    h.b8 = eighth(h.blueMax);
    return h;
}

// Prepares piecewise linear tables for red and blue. Slope i belongs to the segment that ends at
// point i, and the first segment starts at radius 0 with scale 0. The record's scales are in
// thousandths: a first point at radius 100 with value 2 gives scale 0.002 and slope 0.00002.
chromaticAberrationSlopes_s chromaticAberrationArgs(const CAParameters_s& ca) {
    chromaticAberrationSlopes_s a{};
    double lastRed = 0.0, lastBlue = 0.0, lastRedRadius = 0.0, lastBlueRadius = 0.0;
    for (int i = 0; i < 8; ++i) {
        const double redScale = double(ca.RG[i]) * 0.001, blueScale = double(ca.BG[i]) * 0.001;
        a.redRadius[i] = float(ca.CA_red[i]);
        a.blueRadius[i] = float(ca.CA_blu[i]);
        a.redScale[i] = float(redScale);
        a.blueScale[i] = float(blueScale);
        // Points at the same radius have no slope between them.
        const double redRun = double(ca.CA_red[i]) - lastRedRadius, blueRun = double(ca.CA_blu[i]) - lastBlueRadius;
        a.redSlope[i] = redRun != 0.0 ? float((redScale - lastRed) / redRun) : 0.0f;
        a.blueSlope[i] = blueRun != 0.0 ? float((blueScale - lastBlue) / blueRun) : 0.0f;
        lastRed = redScale;
        lastBlue = blueScale;
        lastRedRadius = ca.CA_red[i];
        lastBlueRadius = ca.CA_blu[i];
    }
    return a;
}

// Makes what the device wrote into memory the host gave it visible to the host.
void synchroniseHostMemory(openCLContext_s* ctx, const _OpenCLSharedBuffer* b) {
    // Only a buffer created over host memory has a host copy to bring up to date; other buffers
    // are left alone.
    if (!b || !b->buf || !(b->flags & CL_MEM_USE_HOST_PTR)) return;
    cl_int status = CL_SUCCESS;
    // The blocking map makes the host region current, as OpenCL requires for such buffers. The
    // mapped pointer itself is not used, so it is unmapped at once, and clFinish waits until the
    // unmap is done.
    void* p = clEnqueueMapBuffer(ctx->commands, b->buf, CL_TRUE, CL_MAP_READ, 0, size_t(b->size), 0, nullptr, nullptr,
                                 &status);
    if (p && status == CL_SUCCESS) clEnqueueUnmapMemObject(ctx->commands, b->buf, p, 0, nullptr, nullptr);
    clFinish(ctx->commands);
}

bool readBackStepOutput(openCLContext_s* ctx, _OpenCLSharedBuffer* buffer, void* host) {
    if (!host) return true;
    if (!buffer) return false;
    // The size comes from the image's dimensions, not from the size of the allocation: 100 by 50
    // pixels with three 2-byte samples read 30000 bytes. The host memory must hold at least that
    // much.
    const uint64_t size = buffer->width * buffer->height * uint64_t(buffer->samplesPerPixel) *
                          uint64_t(buffer->bytesPerSample);
    return readBuffer(ctx, buffer->buf, size_t(size), host);
}

// Writes a one-sample mosaic with outlying pixels replaced and leaves the input reserved, so that
// the caller decides when it goes back. The green noise table is bound twice because the tables
// follow the cell order red, green, green, blue. The three factors have 12 fraction bits.
_OpenCLSharedBuffer* runStuckPixelElimination(openCLContext_s* ctx, _OpenCLSharedBuffer* input,
                                              const reconstructionDataV4_s& data, const _tableVars& tables, void* host,
                                              int32_t tag) {
    useBuffer(ctx, input);
    _OpenCLSharedBuffer* output = input ? mosaicLike(ctx, input, 1, tag) : nullptr;
    if (!output) return nullptr;
    const int32_t kernel = sensorKindOfBitmapType(data.bitmapType) == kXTransSensor ? kFujiStuckPixelEliminationKernel
                           : generic(ctx)                                         ? kStuckPixelGPUKernel
                                                                                   : kStuckPixelEliminationKernel;
    const bool done = kernelStep(ctx, kernel)
                          .buffers({input, output, tables.redNoisePerceptualBuffer, tables.greenNoisePerceptualBuffer,
                                    tables.greenNoisePerceptualBuffer, tables.blueNoisePerceptualBuffer})
                          .shapes({{0, 0}, {0, 1}})
                          .values({fixedPoint(data.SPEHotNoiseFactor, 12), fixedPoint(data.SPEDeadNoiseFactor, 12),
                                   fixedPoint(data.SPEDeadNoticeabilityFactor, 12)})
                          .run(0, output, host);
    return done ? output : nullptr;
}

// The sensor kind picks the kernel first and the device form matters only for Bayer data, so all
// layouts share one argument list. As with the stuck pixel step, the input stays reserved for the
// caller to return.
_OpenCLSharedBuffer* runHighlightRecovery(openCLContext_s* ctx, _OpenCLSharedBuffer* input,
                                          const reconstructionDataV4_s& data, void* host, int32_t tag) {
    useBuffer(ctx, input);
    _OpenCLSharedBuffer* output = input ? mosaicLike(ctx, input, 1, tag) : nullptr;
    if (!output) return nullptr;
    const highlightLimits_s h = highlightLimits(data);
    const rawSensorKind kind = sensorKindOfBitmapType(data.bitmapType);
    const int32_t kernel = kind == kXTransSensor    ? kHighlightRecoveryFujiXTransKernel
                           : kind == kEXRCMOSSensor ? kHighlightRecoveryFujiEXRCMOSKernel
                           : generic(ctx)           ? kHighlightRecovery1Kernel
                                                    : kHighlightRecoveryKernel;
    // The same 819 / 1024 scaling as in highlightLimits, but cut to 16 bits for the kernel's short
    // arguments.
    auto low16 = [](int32_t v) { return uint16_t((uint32_t(v) * 819u) >> 10); };
    // The argument widths are part of the kernel's interface: four 16-bit scalars, two int4
    // vectors and two ints. The last two are the red and blue means, with the unscaled sum formed
    // in 64 bits so it cannot overflow.
    const bool done = kernelStep(ctx, kernel)
                          .buffers({input, output})
                          .shapes({{0, 0}, {0, 1}})
                          .value(low16(h.redMax))
                          .value(low16(h.greenMax))
                          .value(low16(h.blueMax))
                          .value(uint16_t(65535))
                          .value(int4_t{h.redMax, h.greenMax, h.blueMax, 0})
                          .value(int4_t{h.r8, h.g8, h.b8, 0})
                          .values({int32_t((int64_t(h.redMax) + h.blueMax) >> 1), (h.r8 + h.b8) >> 1})
                          .run(0, output, host);
    return done ? output : nullptr;
}

bool openCLDemosaicTileProcBayer(openCLRawEnvironment_s* env) {
    openCLContext_s* ctx = &env->C;
    const reconstructionDataV4_s& d = env->dataV4;
    // Must be taken before the first buffer is reserved, since reportTileBuffers treats whatever
    // is in use here as belonging to the caller.
    const uint64_t persistent = buffersInUse(ctx);

    const bool F = generic(ctx);
    const bool D = d.despeckleBlackNoiseEnabled;
    // A split whose three factors are all zero counts as disabled, which also keeps the combined
    // kernel below available.
    const bool S = d.greenSplitEnabled && (d.greenSplitRed != 0.0f || d.greenSplitGreen1 != 0.0f ||
                                           d.greenSplitBlue != 0.0f);
    // Despeckling and black subtraction can share one kernel only if no green split has to run
    // between them, and only on a device that is not a GPU with the auto-vectorizer off.
    const bool K = D && !S && !ctx->GPU && !ctx->useAutoVectorizer;

    _OpenCLSharedBuffer* const input = ctx->inputBuffer1;
    if (!input) return stepFailed(K ? "blackDespeckleSubtractPremul" : D ? "blackDespeckle" : "blackSubtractAndPremul");
    _OpenCLSharedBuffer* current = input;
    // The new output becomes the current image; the correction output it replaces goes back to the pool.
    auto advance = [&](_OpenCLSharedBuffer* out) {
        // The input is not returned here, because this function did not reserve it.
        if (current != input) returnBuffer(ctx, &current);
        current = out;
    };
    const despeckleArgs_s t = despeckleThresholds(d);
    const blackAndGain_s bg = blackAndGain(d);

    // Runs apart from black subtraction, so the thresholds apply to values that still contain the
    // black level. The GPU kernel gets an explicit local size; the other one leaves it to the
    // runtime.
    if (D && !K) {
        _OpenCLSharedBuffer* out = mosaicLike(ctx, current, 1, 1);
        if (!out) return stepFailed("blackDespeckle");
        kernelStep k(ctx, ctx->GPU ? kBlackDespeckleKernel : kBlackDespeckleQ8Kernel);
        k.buffers({current, out}).shapes({{1, 0}, {1, 1}}).values({t.high, t.black, t.twiceDark, t.recip, t.low});
        if (ctx->GPU) k.local(10, 40);
        if (!k.run(1, out, env->mems[1])) return stepFailed("blackDespeckle");
        advance(out);
    }
    // Comes before black subtraction and the gains, as its clip points are taken from the raw clip
    // levels.
    if (S) {
        const greenSplitArgs_s g = greenSplitArgs(d);
        _OpenCLSharedBuffer* out = mosaicLike(ctx, current, 1, 2);
        if (!out || !kernelStep(ctx, kGreenSplitCorrectionKernel)
                         .buffers({current, out})
                         .shapes({{0, 0}, {0, 1}})
                         .value(int4_t{g.clip[0], g.clip[1], g.clip[2], g.clip[3]})
                         .value(int4_t{g.split[0], g.split[1], g.split[2], g.split[3]})
                         .value(g.splitAmount)
                         .run(0, out, env->mems[2]))
            return stepFailed("greenBayerSplit");
        advance(out);
    }
    {
        const char* step = K ? "blackDespeckleSubtractPremul" : "blackSubtractAndPremul";
        // Runs for every tile, so from here on current is a pool buffer and never the caller's
        // input. That is what lets the reconstruction path return it.
        _OpenCLSharedBuffer* out = mosaicLike(ctx, current, 1, 3);
        if (!out) return stepFailed(step);
        const int32_t kernel = K   ? kBlackDespeckleSubtractPremulQ8Kernel
                               : F ? kBlackSubtractAndPremultiplyKernel
                                   : kBlackSubtractAndPremultiplyQ8Kernel;
        kernelStep k(ctx, kernel);
        // In the combined form one 8-wide vector holds two rows of four sites: a b a b, then c d c
        // d. The gains follow the same layout, with green at positions b and c.
        if (K) {
            k.buffers({current, out})
                .shapes({{1, 0}, {1, 1}})
                .values({t.high, t.black, t.twiceDark, t.recip, t.low})
                .value(int8_t_{bg.a, bg.b, bg.a, bg.b, bg.c, bg.d, bg.c, bg.d})
                .value(int8_t_{bg.gR, bg.gG, bg.gR, bg.gG, bg.gG, bg.gB, bg.gG, bg.gB});
        } else {
            k.buffers({current, out}).shapes({{0, 0}, {0, 1}});
            // The generic kernel takes the 2 by 2 cell as a single int4. The 8-wide kernel takes
            // one vector per row, each repeating its pair of sites four times.
            if (F)
                k.value(int4_t{bg.a, bg.b, bg.c, bg.d}).value(int4_t{bg.gR, bg.gG, bg.gG, bg.gB});
            else
                k.value(int8_t_{bg.a, bg.b, bg.a, bg.b, bg.a, bg.b, bg.a, bg.b})
                    .value(int8_t_{bg.c, bg.d, bg.c, bg.d, bg.c, bg.d, bg.c, bg.d})
                    .value(int8_t_{bg.gR, bg.gG, bg.gR, bg.gG, bg.gR, bg.gG, bg.gR, bg.gG})
                    .value(int8_t_{bg.gG, bg.gB, bg.gG, bg.gB, bg.gG, bg.gB, bg.gG, bg.gB});
        }
        if (!k.run(K ? 1 : 0, out, env->mems[3])) return stepFailed(step);
        advance(out);
    }
    if (d.SPEEnabled) {
        _OpenCLSharedBuffer* out = runStuckPixelElimination(ctx, current, d, env->T, env->mems[4], 4);
        if (!out) return stepFailed("stuckPixelElimination");
        advance(out);
    }
    // DESMethod picks between two kernels with the same argument list. The factors have 12
    // fraction bits, while the close threshold is rounded to a plain integer.
    if (d.DESEnabled) {
        const _tableVars& T = env->T;
        _OpenCLSharedBuffer* out = mosaicLike(ctx, current, 1, 5);
        if (!out || !kernelStep(ctx, d.DESMethod == 0 ? kDespeckleKernel : kDespeckle2Kernel)
                         .buffers({current, out, T.redNoisePerceptualBuffer, T.greenNoisePerceptualBuffer,
                                   T.greenNoisePerceptualBuffer, T.blueNoisePerceptualBuffer, T.perceptualBuffer})
                         .shapes({{0, 0}, {0, 1}})
                         .values({fixedPoint(d.DESNoiseFactor, 12), fixedPoint(d.DESSignalToNoiseThreshold, 12),
                                  d.DESDoEarlyOut, fixedPoint(d.DESEarlyOutFactor, 12), d.DESDoRed, d.DESDoGreen,
                                  d.DESDoBlue, d.DESTaperMethod, roundSingle(d.DESCloseThreshold)})
                         .run(0, out, env->mems[5]))
            return stepFailed("generalDespeckle");
        advance(out);
    }
    if (d.HREnabled) {
        _OpenCLSharedBuffer* out = runHighlightRecovery(ctx, current, d, env->mems[7], 7);
        if (!out) return stepFailed("highlightRecovery");
        advance(out);
    }
    // Uses tag 6 but runs after highlight recovery with tag 7: tags identify buffers and read-back
    // slots, not the order of the steps.
    if (d.CAParameters.ChAber_SW_Extended != 0) {
        const chromaticAberrationSlopes_s ca = chromaticAberrationArgs(d.CAParameters);
        auto f8 = [](const float* v) { return float8_t{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]}; };
        _OpenCLSharedBuffer* out = mosaicLike(ctx, current, 1, 6);
        // Half the buffer size plus 4 on each axis, so a width of 100 gives 54.
        const std::array<float, 2> centre{float(current->width) * 0.5f + 4.0f, float(current->height) * 0.5f + 4.0f};
        if (!out || !kernelStep(ctx, kPanasonicChromaticAberrationKernel)
                         .buffers({current, out})
                         .shapes({{0, 0}, {0, 1}})
                         .value(f8(ca.redRadius))
                         .value(f8(ca.redScale))
                         .value(f8(ca.redSlope))
                         .value(f8(ca.blueRadius))
                         .value(f8(ca.blueScale))
                         .value(f8(ca.blueSlope))
                         .value(centre)
                         .run(0, out, env->mems[6]))
            return stepFailed("chromaticAberration");
        advance(out);
    }

    const sequence_s s{env, ctx, d, diagonalWeight(d.RVector[0]), diagonalWeight(d.GVector[1]),
                       diagonalWeight(d.BVector[2])};
    // The path returns the corrected mosaic with its own buffers.
    const bool done = d.moireSuppressionEnabled ? moirePath(s, current)
                      : d.onePassDemosaic      ? onePassPath(s, current)
                                               : standardPath(s, current);
    if (!done) return false;

    // With a context provided from outside, the queue is not drained and the host memory is not
    // synchronised here.
    if (!ctx->contextProvidedExternally) finishTileQueue(ctx);
    reportTileBuffers(ctx, persistent);
    return true;
}

// Packs the in-use flags into one bit per pool entry. The set holds 64 bits, so entries past the
// first 64 are not tracked.
uint64_t buffersInUse(const openCLContext_s* ctx) {
    uint64_t set = 0;
    for (int32_t i = 0; i < std::min(ctx->nSharedBuffers, 64); ++i)
        if (ctx->sharedBuffers[i].inUse) set |= uint64_t(1) << i;
    return set;
}

void finishTileQueue(openCLContext_s* ctx) {
    const double start = bk::currentTime();
    // The queue has to be drained before the loop, so that the kernels have finished writing when
    // the host memory is brought up to date.
    finishQueue(ctx);
    // The result was written through the pool entry over the product memory.
    for (int32_t i = 0; i < std::min(ctx->nSharedBuffers, 64); ++i) {
        const _OpenCLSharedBuffer& b = ctx->sharedBuffers[i];
        // Host-backed entries that were not created read-write are skipped.
        if ((b.flags & CL_MEM_USE_HOST_PTR) && (b.flags & CL_MEM_READ_WRITE)) synchroniseHostMemory(ctx, &b);
    }
    recordTaskTime(ctx, -6, "finish up and clFinish", start, bk::currentTime());
}

// Compares the pool with the earlier snapshot and prints both kinds of mismatch: a buffer of the
// caller's that was given back, and one reserved during the tile that was not. It only prints and
// changes nothing; a tile that fails returns before reaching it.
void reportTileBuffers(const openCLContext_s* ctx, uint64_t persistent) {
    for (int32_t i = 0; i < std::min(ctx->nSharedBuffers, 64); ++i) {
        const _OpenCLSharedBuffer& b = ctx->sharedBuffers[i];
        const bool wasInUse = (persistent >> i) & 1u;
        if (wasInUse && !b.inUse)
            std::printf("persistent buffer %d (width %d height %d spp %d bps %d) was returned in tile proc\n", i,
                        int(b.width), int(b.height), b.samplesPerPixel, b.bytesPerSample);
        else if (!wasInUse && b.inUse)
            std::printf("buffer %d (\"%s\" width %d height %d spp %d bps %d) is still in use at end of tile proc\n", i,
                        tagName(ctx, b.tag), int(b.width), int(b.height), b.samplesPerPixel, b.bytesPerSample);
    }
}
