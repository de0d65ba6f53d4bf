/*
 * Demosaics one tile of a Fuji X-Trans or EXR CMOS mosaic as a chain of OpenCL kernels. Small
 * functions turn the reconstruction record into kernel arguments, runners launch one kernel each,
 * as a rule handing back its output buffer or null, and the two tile procedures at the end chain
 * the runners. The record's bitmap type picks the kernel, the argument list and the product's tag.
 * In both procedures the tag of a step's output is also the index of the env->mems slot for its
 * read-back. Intermediates go back to the pool after their last reader, so moving a step means
 * checking the returns around it.
 */
#include <algorithm>
#include <array>
#include <cmath>

#include "recon/opencl/DemosaicSequence.h"
#include "recon/opencl/KernelStep.h"
#include "recon/opencl/RawKernels.h"

using namespace demosaic;

// Entries are indices into the three-element arrays K and g of fujiBlackAndGain, so a value above
// 2 would read past both.
const uint8_t kXTransSubTileColours[36] = {1, 1, 0, 1, 1, 2, 1, 1, 2, 1, 1, 0, 2, 0, 1, 0, 2, 1,
                                           1, 1, 2, 1, 1, 0, 1, 1, 0, 1, 1, 2, 0, 2, 1, 2, 0, 1};
const uint8_t kEXRCMOSSubTileColours[8] = {2, 1, 2, 1, 1, 0, 1, 0};

namespace {

using int16_t_ = std::array<int32_t, 16>;
using float16_t = std::array<float, 16>;

bool exrCMOS(const reconstructionDataV4_s& d) { return sensorKindOfBitmapType(d.bitmapType) == kEXRCMOSSensor; }

// The tag alone does not tell a product: 18 is the final X-Trans image, but in the EXR CMOS
// sequence it is the colour smoothing's intermediate, and 19 is the product there.
int32_t productTag(const reconstructionDataV4_s& d) { return exrCMOS(d) ? 19 : 18; }

// The output of a runner: the product over the caller's memory for the layout's product tag.
_OpenCLSharedBuffer* stepOutput(openCLContext_s* ctx, const _OpenCLSharedBuffer* of, int32_t samples, int32_t tag,
                                const reconstructionDataV4_s& d) {
    // In the sequences below only the X-Trans tag 18 comes this way. The EXR CMOS product has the
    // size of the destination rectangle, not of an input, so its procedure asks for that buffer
    // itself.
    if (tag == productTag(d))
        return findSharedBufferWithTag(ctx, int32_t(of->width), int32_t(of->height), samples, 2, tag);
    return mosaicLike(ctx, of, samples, tag);
}

// useBuffer on every input; false when one is missing.
bool inputsPresent(openCLContext_s* ctx, std::initializer_list<_OpenCLSharedBuffer*> inputs) {
    // There is no early exit: inputs after a missing one still go through useBuffer.
    bool all = true;
    for (_OpenCLSharedBuffer* b : inputs) {
        useBuffer(ctx, b);
        all = all && b;
    }
    return all;
}

// The common form of the runners: inputs, one output, shapes w(B0) h(B0), the values the caller adds, a
// launch over B0 and the read-back.
template <typename Values>
_OpenCLSharedBuffer* runPair(openCLContext_s* ctx, const reconstructionDataV4_s& d, int32_t xtransKernel,
                             int32_t exrKernel, std::initializer_list<_OpenCLSharedBuffer*> inputs, int32_t samples,
                             int32_t tag, void* host, Values&& addValues) {
    // Has to come before stepOutput, which reads width and height through the first input's
    // pointer.
    if (!inputsPresent(ctx, inputs)) return nullptr;
    _OpenCLSharedBuffer* output = stepOutput(ctx, *inputs.begin(), samples, tag, d);
    if (!output) return nullptr;
    kernelStep k(ctx, exrCMOS(d) ? exrKernel : xtransKernel);
    k.buffers(inputs).buffers({output}).shapes({{0, 0}, {0, 1}});
    // The runner's own values follow the buffers and the two shapes, so a lambda lists only what
    // comes after those, in the kernel's order.
    addValues(k);
    return k.run(0, output, host) ? output : nullptr;
}

// For kernels whose arguments end with the two shapes.
void noValues(kernelStep&) {}

// int16_t_ is sixteen 32-bit integers, not the standard 16-bit type; v must have 16 readable
// entries.
int16_t_ first16(const int32_t* v) {
    int16_t_ out{};
    std::copy(v, v + 16, out.begin());
    return out;
}

float16_t floats16(const float* v) {
    float16_t out{};
    std::copy(v, v + 16, out.begin());
    return out;
}

// Indexes from the table's start, while first16 is handed a pointer already moved on: 0-15, 16-31
// and 32-35 together cover the 36 entries.
int4_t last4(const int32_t* v) { return int4_t{v[32], v[33], v[34], v[35]}; }

int8_t_ first8(const int32_t* v) { return int8_t_{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]}; }

struct weights_s {
    int32_t R, G, B;
};
// Takes the diagonal of the three colour vectors: R's first element, G's second, B's third. They
// are scaled with 14, the gains in fujiBlackAndGain with 12, so the two are not interchangeable.
weights_s colourWeights(const reconstructionDataV4_s& d) {
    return {fixedPoint(d.RVector[0], 14), fixedPoint(d.GVector[1], 14), fixedPoint(d.BVector[2], 14)};
}

}  // namespace

// The values stand in the order the directions kernel takes them, and count tells
// runFujiDirections how many of them the layout filled. factors[1] is the divisor in both branches
// and must not be zero.
fujiDirectionArgs_s fujiDirectionArgs(const reconstructionDataV4_s& d) {
    fujiDirectionArgs_s a{};
    const float* b = d.blackLevels;
    const float* f = d.factors;
    if (exrCMOS(d)) {
        a.values[0] = 1434;
        // Levels 0 and 3 share one argument as their mean: 64 and 66 give 65.
        a.values[1] = roundSingle((b[0] + b[3]) * 0.5f);
        a.values[2] = roundSingle(b[1]);
        // The mean of the two outer factors relative to the middle one, with 4096 standing for
        // 1.0: factors 2, 1, 1.5 give 3.5 * 4096 / 2 = 7168.
        a.values[3] = roundSingle((f[0] + f[2]) * 4096.0f / (2.0f * f[1]));
        a.count = 4;
    } else {
        // The levels go in as 3, 1, 0 while the two ratios below go in as factor 0, then factor 2;
        // the order is part of the kernel's argument list.
        a.values[0] = roundSingle(b[3]);
        a.values[1] = roundSingle(b[1]);
        a.values[2] = roundSingle(b[0]);
        a.values[3] = roundSingle(f[0] * 4096.0f / f[1]);
        a.values[4] = roundSingle(4096.0f * f[2] / f[1]);
        a.values[5] = d.fujiGreenReconstructionHighFrequency ? 1 : 0;
        a.count = 6;
    }
    return a;
}

fujiBlackAndGain_s fujiBlackAndGain(const reconstructionDataV4_s& d) {
    // The third colour's level is in slot 3 but its factor is in slot 2, so a colour index cannot
    // be used on blackLevels directly. Negative levels become 0, and so does a NaN, because
    // std::max keeps its first argument when the comparison is false; swapping the arguments would
    // let a NaN through.
    const int32_t K[3] = {roundSingle(std::max(0.0f, d.blackLevels[0])), roundSingle(std::max(0.0f, d.blackLevels[1])),
                          roundSingle(std::max(0.0f, d.blackLevels[3]))};
    const int32_t g[3] = {fixedPoint(d.factors[0], 12), fixedPoint(d.factors[1], 12), fixedPoint(d.factors[2], 12)};
    fujiBlackAndGain_s t{};
    const bool exr = exrCMOS(d);
    t.count = exr ? 8 : 36;
    for (int32_t i = 0; i < t.count; ++i) {
        // Spreads the three levels and gains over the sub-tile, one entry per position. X-Trans
        // position 5 has colour 2, so black[5] comes from blackLevels[3] and gain[5] from
        // factors[2].
        const uint8_t c = exr ? kEXRCMOSSubTileColours[i] : kXTransSubTileColours[i];
        t.black[i] = K[c];
        t.gain[i] = g[c];
    }
    return t;
}

// Fills three 16-entry shift tables whatever the number of points in the record. With three points
// 1, 2, 4 the last step is 2, so entry 3 becomes 4 + 1 * 2 = 6 and entry 4 becomes 8. With no
// points the tables stay zero; with one, everything after it does.
fujiCATables_s fujiCATables(const fujiCAParameters_s& ca) {
    fujiCATables_s t{};
    // The record holds 16 points; a count beyond them is read as 16.
    const int32_t n = std::clamp(ca.numberOfPoints, 0, 16);
    // A value that is not finite reads as no shift.
    auto finite = [](float v) { return std::isfinite(v) ? v : 0.0f; };
    // Filtering happens before the line is continued, otherwise one bad value among the last two
    // points would spread through the whole tail.
    std::transform(ca.CA_LR, ca.CA_LR + n, t.lateral, finite);
    std::transform(ca.CA_red, ca.CA_red + n, t.red, finite);
    std::transform(ca.CA_blu, ca.CA_blu + n, t.blue, finite);
    // The line through the last two points continues to the end; one point or none has no line.
    if (n >= 2)
        for (float* X : {t.lateral, t.red, t.blue})
            for (int32_t j = n; j < 16; ++j) X[j] = X[n - 1] + float(j - n + 1) * (X[n - 1] - X[n - 2]);
    // Reported as at least 1 even for an empty record; the single entry is then the zero left by
    // the initialisation.
    t.points = std::max(n, 1);
    // A distance of zero or less gives 0 instead of a division by zero.
    t.inverseDistance = ca.maxDistance > 0 ? 1.0f / float(ca.maxDistance) : 0.0f;
    return t;
}

fujiResampleTables_s fujiResampleTables(const fujiLensParameters_s& lens) {
    fujiResampleTables_s r{};
    // The lower bound of 1 keeps the indices n - 1 below valid for an empty record.
    const int32_t n = std::clamp(lens.numberOfPoints, 1, 16);
    r.points = n;
    r.enable = lens.FujiLensCorrectionEnable ? 1 : 0;
    const float D = float(lens.maxDistance);
    const float* L = lens.lengthRatio;
    const float* Fa = lens.factor;
    float t[16] = {};
    for (int32_t i = 0; i < n; ++i) t[i] = L[i] * D / (Fa[i] + D);
    int32_t k = n;
    // Finds the first point beyond length 1; k stays n when there is none, and the last two points
    // are then used, with a at 1 or above to extend their line.
    for (int32_t i = 0; i < n; ++i)
        if (L[i] > 1.0f) {
            k = i;
            break;
        }
    const int32_t hi = std::min(k, n - 1), lo = std::max(hi - 1, 0);
    // With hi equal to lo, or two equal lengths, this divides by zero. The float result is not
    // trusted until the test on usable below.
    const float a = (1.0f - L[lo]) / (L[hi] - L[lo]);
    const float t1 = t[lo] * (1.0f - a) + a * t[hi];
    const float s = 1.0f / t1;
    // hi equals lo when there is a single point or when the first point is already beyond 1;
    // neither gives a segment to interpolate on.
    bool usable = hi != lo && L[hi] != L[lo] && std::isfinite(s) && s != 0.0f;
    for (int32_t i = 0; usable && i < n; ++i) {
        // At t = 0 the general form would divide by zero, so the ratio is set to s itself. The
        // loop ends at the first ratio that is not finite, which discards the whole curve.
        const float u = t[i] == 0.0f ? 1.0f / s : L[i] / (t[i] * s);
        r.ratio[i] = 1.0f / u;
        usable = std::isfinite(r.ratio[i]);
    }
    r.scaleLimit = 1.0f;
    if (!usable) {
        // Coinciding points leave no curve to correct along.
        std::fill(r.ratio, r.ratio + 16, 0.0f);
        // The loop may have stopped halfway, so the table is wiped first; then the n points get 1
        // and the tail 0, the same tail as in the usable case.
        std::fill(r.ratio, r.ratio + n, 1.0f);
        r.enable = 0;
        return r;
    }
    // Rises above 1 only for a negative last factor: -100 gives 1 / (1 - 0.28875), about 1.41,
    // while +100 gives about 0.78 and is held at 1.
    if (r.enable) r.scaleLimit = std::max(1.0f, 1.0f / (1.0f + Fa[n - 1] * 0.0033f * 0.875f));
    return r;
}

// 0.5 gives 2. Zero, negative, infinite and NaN scales give 1, and so does a scale so small that
// its inverse overflows.
float fujiInverseResampleScale(float scale) {
    const float inverse = 1.0f / scale;
    return scale > 0.0f && std::isfinite(scale) && std::isfinite(inverse) ? inverse : 1.0f;
}

// The threshold goes through unscaled; the other three are multiplied by 4096, so 0.25 becomes
// 1024. The braces fill the struct by position, so the order must follow its fields.
fujiSmoothingArgs_s fujiSmoothingArgs(const reconstructionDataV4_s& d) {
    return {d.fujiGreenSmoothingThreshold, roundSingle(d.fujiGreenSmoothingSharpeningAmount * 4096.0f),
            roundSingle(d.fujiGreenSmoothingCornerThreshold * 4096.0f),
            roundSingle(4096.0f * d.fujiGreenSmoothingAdjuster)};
}

_OpenCLSharedBuffer* runFujiDirections(openCLContext_s* ctx, _OpenCLSharedBuffer* input, const reconstructionDataV4_s& d,
                                       void* host) {
    const fujiDirectionArgs_s a = fujiDirectionArgs(d);
    return runPair(ctx, d, kFujiXTransDirectionsKernel, kFujiEXRCMOSDirections2Kernel, {input}, 1, 1, host,
                   [&](kernelStep& k) {
                       // A noise factor that is not finite reads as 0.
                       k.value(std::isfinite(d.fujiDirectionsNoiseFactor) ? d.fujiDirectionsNoiseFactor : 0.0f);
                       // count is 4 for EXR CMOS and 6 for X-Trans; the unfilled slots of the
                       // shorter list must not be added as arguments.
                       for (int32_t i = 0; i < a.count; ++i) k.value(a.values[i]);
                   });
}

_OpenCLSharedBuffer* runFujiBlackSubtractPremul(openCLContext_s* ctx, _OpenCLSharedBuffer* input,
                                                const reconstructionDataV4_s& d, void* host, int32_t tag) {
    const fujiBlackAndGain_s t = fujiBlackAndGain(d);
    return runPair(ctx, d, kFujiXTransBlackSubtractAndPremultiplyKernel, kFujiEXRCMOSBlackSubtractAndPremultiplyKernel,
                   {input}, 1, tag, host, [&](kernelStep& k) {
                       // The table's length serves as the layout test here: 8 entries fit one
                       // argument per table, 36 have to be split.
                       if (t.count == 8) {
                           k.value(first8(t.black)).value(first8(t.gain));
                           return;
                       }
                       // All three parts of the black table precede those of the gain table.
                       k.value(first16(t.black)).value(first16(t.black + 16)).value(last4(t.black));
                       k.value(first16(t.gain)).value(first16(t.gain + 16)).value(last4(t.gain));
                   });
}

// Only the EXR CMOS kernel takes the directions. The X-Trans caller passes null for them, which is
// why they are left out of its input list: runPair gives up on a null input.
_OpenCLSharedBuffer* runFujiGreenDespeckle(openCLContext_s* ctx, _OpenCLSharedBuffer* input,
                                           _OpenCLSharedBuffer* directions, const reconstructionDataV4_s& d,
                                           void* host) {
    // 0.5 becomes 20; both layouts use the same scale.
    const int32_t noise = roundSingle(d.DESNoiseFactor * 40.0f);
    if (exrCMOS(d))
        return runPair(ctx, d, kFujiXTransGreenDespeckleKernel, kFujiEXRCMOSGreenDespeckle2Kernel, {input, directions},
                       1, 8, host, [&](kernelStep& k) { k.values({noise, d.DESMethod}); });
    return runPair(ctx, d, kFujiXTransGreenDespeckleKernel, kFujiEXRCMOSGreenDespeckle2Kernel, {input}, 1, 8, host,
                   [&](kernelStep& k) { k.value(noise); });
}

_OpenCLSharedBuffer* runFujiGradient(openCLContext_s* ctx, _OpenCLSharedBuffer* input, const reconstructionDataV4_s& d,
                                     void* host, int32_t tag) {
    return runPair(ctx, d, kFujiXTransGradientKernel, kFujiEXRCMOSGradientKernel, {input}, 1, tag, host, noValues);
}

_OpenCLSharedBuffer* runFujiGreenReconstruction(openCLContext_s* ctx, _OpenCLSharedBuffer* mosaic,
                                                _OpenCLSharedBuffer* directions, _OpenCLSharedBuffer* gradient,
                                                const reconstructionDataV4_s& d, void* host) {
    return runPair(ctx, d, kFujiXTransGreenReconstructionKernel, kFujiEXRCMOSGreenReconstructionKernel,
                   {mosaic, directions, gradient}, 1, 10, host, [&](kernelStep& k) {
                       // The X-Trans kernel has no such argument, so nothing may be added for it.
                       if (exrCMOS(d)) k.value(int32_t(d.fujiGreenReconstructionCopyRaw ? 1 : 0));
                   });
}

_OpenCLSharedBuffer* runFujiGreenRange(openCLContext_s* ctx, _OpenCLSharedBuffer* green,
                                       const reconstructionDataV4_s& d, void* host) {
    return runPair(ctx, d, kMinmaxGXTransKernel, kMinmaxGEXRCMOS2Kernel, {green}, 1, 12, host, noValues);
}

_OpenCLSharedBuffer* runFujiDirectionsPostGreenReconstruction(openCLContext_s* ctx, _OpenCLSharedBuffer* green,
                                                              const reconstructionDataV4_s& d, void* host) {
    return runPair(ctx, d, kFujiXTransDirectionsPostGreenReconstructionKernel,
                   kFujiEXRCMOSDirectionsPostGreenReconstructionKernel, {green}, 1, 13, host, noValues);
}

// The tag is a parameter because the EXR CMOS sequence runs this twice: with 2 on the first
// directions and with 14 on those found after the green.
_OpenCLSharedBuffer* runFujiDirectionProcessing(openCLContext_s* ctx, _OpenCLSharedBuffer* directions,
                                                const reconstructionDataV4_s& d, void* host, int32_t tag) {
    return runPair(ctx, d, kFujiXTransDirectionProcessingKernel, kFujiEXRCMOSDirectionProcessingKernel, {directions}, 1,
                   tag, host, noValues);
}

_OpenCLSharedBuffer* runFujiGreenSmoothing(openCLContext_s* ctx, _OpenCLSharedBuffer* green, _OpenCLSharedBuffer* range,
                                           _OpenCLSharedBuffer* directions, const reconstructionDataV4_s& d,
                                           void* host) {
    const fujiSmoothingArgs_s a = fujiSmoothingArgs(d);
    return runPair(ctx, d, kFujiXTransGreenSmoothingKernel, kFujiEXRCMOSGreenSmoothingKernel,
                   {green, range, directions}, 1, 11, host,
                   [&](kernelStep& k) { k.values({a.threshold, a.sharpening, a.corner, a.adjuster}); });
}

// Writes into an output the caller supplies and does no read-back. Only the output is checked for
// null; runFujiRedBlueReconstructionRGB checks the inputs before it calls this.
bool runFujiRedBlueReconstruction(openCLContext_s* ctx, _OpenCLSharedBuffer* mosaic, _OpenCLSharedBuffer* green,
                                  _OpenCLSharedBuffer* range, _OpenCLSharedBuffer* directions,
                                  _OpenCLSharedBuffer* output, const reconstructionDataV4_s& d) {
    if (!output) return false;
    const weights_s w = colourWeights(d);
    const bool exr = exrCMOS(d);
    kernelStep k(ctx, exr ? kFujiEXRCMOSRedBlueReconstructionKernel : kFujiXTransRedBlueReconstructionKernel);
    k.buffers({mosaic, green, range, directions, output}).shapes({{0, 0}, {0, 1}});
    // The two argument lists differ in order as well as in content: EXR CMOS takes its gradient
    // threshold from the record and ends with two flags, X-Trans has a fixed 120 and puts the
    // defringe value before the weights. The single float splits the integer lists.
    if (exr)
        k.values({0, 0, d.redBlueGradientThreshold}).value(0.33f).values(
            {w.R, w.G, w.B, d.redBlueRangeLimit, d.redBlueDumbOnly, d.redBlueGreenOnly});
    else
        k.values({0, 0, 120}).value(0.33f).values({d.redBlueDefringe, w.R, w.G, w.B, d.redBlueRangeLimit});
    return k.run(0, output, nullptr);
}

_OpenCLSharedBuffer* runFujiRedBlueReconstructionRGB(openCLContext_s* ctx, _OpenCLSharedBuffer* mosaic,
                                                     _OpenCLSharedBuffer* green, _OpenCLSharedBuffer* range,
                                                     _OpenCLSharedBuffer* directions, const reconstructionDataV4_s& d,
                                                     void* host, int32_t tag) {
    if (!inputsPresent(ctx, {mosaic, green, range, directions})) return nullptr;
    // A null output needs no test here, since the call below answers false for it.
    _OpenCLSharedBuffer* output = stepOutput(ctx, mosaic, 3, tag, d);
    if (!runFujiRedBlueReconstruction(ctx, mosaic, green, range, directions, output, d)) return nullptr;
    // The X-Trans product is left in the caller's memory once the queue has finished.
    if (!(tag == 18 && !exrCMOS(d)) && !readBackStepOutput(ctx, output, host)) return nullptr;
    return output;
}

_OpenCLSharedBuffer* runFujiDefringe(openCLContext_s* ctx, _OpenCLSharedBuffer* rgb, _OpenCLSharedBuffer* directions,
                                     _OpenCLSharedBuffer* range, const reconstructionDataV4_s& d, void* host,
                                     int32_t tag) {
    const weights_s w = colourWeights(d);
    return runPair(ctx, d, kDefringeXTransKernel, kDefringeEXRCMOSKernel, {rgb, directions, range}, 3, tag, host,
                   [&](kernelStep& k) {
                       // The EXR CMOS kernel gets no values beyond buffers and shapes.
                       if (!exrCMOS(d)) k.values({d.redBlueDefringe, w.R, w.G, w.B});
                   });
}

namespace {

// A sequence's current image: the latest correction output; the one it replaces goes back to the pool.
struct current_s {
    openCLContext_s* ctx;
    // Kept to tell the tile's input apart from images made by the steps; the input is the
    // context's own and must not go back to the pool.
    _OpenCLSharedBuffer* const input;
    _OpenCLSharedBuffer* image;
    // Takes over out and gives up the previous image, so pointers copied from image earlier must
    // not be used afterwards.
    void advance(_OpenCLSharedBuffer* out) {
        if (image != input) returnBuffer(ctx, &image);
        image = out;
    }
};

// Replaces *slot by next, returning the old one.
void replace(openCLContext_s* ctx, _OpenCLSharedBuffer** slot, _OpenCLSharedBuffer* next) {
    // The old buffer is an input of the step that made next, so that step has to be launched, and
    // next checked, before this call.
    returnBuffer(ctx, slot);
    *slot = next;
}

void returnAll(openCLContext_s* ctx, std::initializer_list<_OpenCLSharedBuffer**> slots) {
    for (_OpenCLSharedBuffer** s : slots) returnBuffer(ctx, s);
}

// The steps after the green common to both layouts: its range, the directions found on it and their
// processing, and the smoothing that takes the green's place.
bool greenFollowUps(openCLRawEnvironment_s* env, _OpenCLSharedBuffer** green, _OpenCLSharedBuffer** range,
                    _OpenCLSharedBuffer** directions) {
    openCLContext_s* ctx = &env->C;
    const reconstructionDataV4_s& d = env->dataV4;
    *range = runFujiGreenRange(ctx, *green, d, env->mems[12]);
    if (!*range) return stepFailed("fujiGreenRange");
    _OpenCLSharedBuffer* DPOST = runFujiDirectionsPostGreenReconstruction(ctx, *green, d, env->mems[13]);
    if (!DPOST) return stepFailed("fujiDirectionsPostGreenReconstruction");
    *directions = runFujiDirectionProcessing(ctx, DPOST, d, env->mems[14], 14);
    if (!*directions) return stepFailed("fujiDirectionProcessing");
    // The raw directions have a single reader, the processing step above.
    returnBuffer(ctx, &DPOST);
    // The smoothed green takes the slot's place, but range and directions remain those of the
    // unsmoothed one and are used with it in the red and blue step.
    if (d.fujiGreenSmoothingEnabled != 0) {
        _OpenCLSharedBuffer* SM = runFujiGreenSmoothing(ctx, *green, *range, *directions, d, env->mems[11]);
        if (!SM) return stepFailed("fujiGreenSmoothing");
        replace(ctx, green, SM);
    }
    return true;
}

// Makes out the current image; false with the step's line when there is none.
bool corrected(current_s& cur, _OpenCLSharedBuffer* out, const char* step) {
    // The runner in the caller's argument list has already worked on cur.image when this body
    // starts, so advance releases an image whose step is launched. On failure cur keeps its image.
    if (!out) return stepFailed(step);
    cur.advance(out);
    return true;
}

// Splits the current mosaic into a red and a blue plane with the help of the directions, then
// combines both with the mosaic in the correction kernel, whose output becomes the current image.
bool xtransAberration(openCLRawEnvironment_s* env, current_s& cur, _OpenCLSharedBuffer* D) {
    openCLContext_s* ctx = &env->C;
    const reconstructionDataV4_s& d = env->dataV4;
    _OpenCLSharedBuffer* in = cur.image;
    _OpenCLSharedBuffer* red = mosaicLike(ctx, in, 1, 5);
    // Blue is asked for only after red has succeeded, so the one test on blue covers both.
    _OpenCLSharedBuffer* blue = red ? mosaicLike(ctx, in, 1, 6) : nullptr;
    if (!blue) return stepFailed("fujiRedBluePlanar");
    kernelStep planar(ctx, kFujiXTransMakeRedBluePlanar2Kernel);
    planar.buffers({in, D, red, blue}).shapes({{0, 0}, {0, 1}}).value(int32_t(d.fujiRedBluePlanarValidity ? 1 : 0));
    // run reads back one output; this kernel writes two, so blue needs its own read-back.
    if (!planar.run(0, red, env->mems[5]) || !readBackStepOutput(ctx, blue, env->mems[6]))
        return stepFailed("fujiRedBluePlanar");

    const fujiCATables_s t = fujiCATables(d.fujiCAParameters);
    _OpenCLSharedBuffer* out = mosaicLike(ctx, in, 1, 7);
    // The tile's position goes in as row, column, but the halved picture size as width, height.
    // The three tables follow as lateral, red, blue.
    if (!out || !kernelStep(ctx, kFujiXTransCACorrectionKernel)
                     .buffers({in, red, blue, out})
                     .shapes({{0, 0}, {0, 1}})
                     .values({env->row, env->col, d.fullWidth / 2, d.fullHeight / 2, t.points})
                     .value(t.inverseDistance)
                     .value(floats16(t.lateral))
                     .value(floats16(t.red))
                     .value(floats16(t.blue))
                     .run(0, out, env->mems[7]))
        return stepFailed("fujiCACorrection");
    returnAll(ctx, {&red, &blue});
    cur.advance(out);
    return true;
}

}  // namespace

bool openCLDemosaicTileProcFujiXTrans(openCLRawEnvironment_s* env) {
    openCLContext_s* ctx = &env->C;
    const reconstructionDataV4_s& d = env->dataV4;
    // Taken before the first step and given to reportTileBuffers at the end; a buffer not returned
    // by then would show in the difference.
    const uint64_t persistent = buffersInUse(ctx);
    _OpenCLSharedBuffer* const input = ctx->inputBuffer1;
    if (!input || !readBackStepOutput(ctx, input, env->mems[0])) return false;

    // Works on the input, not on the black-subtracted image, which is why fujiDirectionArgs
    // carries the black levels and gain ratios itself.
    _OpenCLSharedBuffer* D = runFujiDirections(ctx, input, d, env->mems[1]);
    if (!D) return stepFailed("fujiDirections");
    // Each optional step reads cur.image, so a disabled one simply leaves the next to read the
    // last image made.
    current_s cur{ctx, input, input};
    if (!corrected(cur, runFujiBlackSubtractPremul(ctx, input, d, env->mems[2], 2), "fujiBlackSubtractPremul"))
        return false;
    if (d.SPEEnabled && !corrected(cur, runStuckPixelElimination(ctx, cur.image, d, env->T, env->mems[3], 3),
                                   "stuckPixelElimination"))
        return false;
    if (d.HREnabled && !corrected(cur, runHighlightRecovery(ctx, cur.image, d, env->mems[4], 4), "highlightRecovery"))
        return false;
    if (d.fujiCAParameters.FujiCAEnable && !xtransAberration(env, cur, D)) return false;
    if (d.DESEnabled &&
        !corrected(cur, runFujiGreenDespeckle(ctx, cur.image, nullptr, d, env->mems[8]), "fujiGreenDespeckle"))
        return false;
    // A preliminary green that serves only as the gradient's input; the green reconstruction reads
    // the corrected mosaic again.
    _OpenCLSharedBuffer* MG = mosaicLike(ctx, cur.image, 1, 15);
    if (!MG || !kernelStep(ctx, kFujiMiniGreenReconstructionKernel)
                    .buffers({cur.image, MG})
                    .shapes({{0, 0}, {0, 1}})
                    .run(0, MG, env->mems[15]))
        return stepFailed("fujiMiniGreenReconstruction");
    _OpenCLSharedBuffer* GRAD = runFujiGradient(ctx, MG, d, env->mems[16], 16);
    if (!GRAD) return stepFailed("fujiGradient");
    _OpenCLSharedBuffer* GREEN = runFujiGreenReconstruction(ctx, cur.image, D, GRAD, d, env->mems[10]);
    if (!GREEN) return stepFailed("fujiGreenReconstruction");
    // D is held until here because both the aberration correction and the green reconstruction
    // read it.
    returnAll(ctx, {&GRAD, &MG, &D});
    _OpenCLSharedBuffer *RANGE = nullptr, *DPROC = nullptr;
    if (!greenFollowUps(env, &GREEN, &RANGE, &DPROC)) return false;
    // Tag 18 marks the product in this layout. With defringing the red and blue step therefore
    // writes an intermediate with tag 17, and the defringe step makes the 18.
    const int32_t t = d.redBlueDefringe != 0 ? 17 : 18;
    _OpenCLSharedBuffer* product = runFujiRedBlueReconstructionRGB(ctx, cur.image, GREEN, RANGE, DPROC, d, env->mems[t], t);
    if (!product) return stepFailed("fujiRedBlueReconstructionRGB");
    if (d.redBlueDefringe != 0) {
        _OpenCLSharedBuffer* RB = product;
        product = runFujiDefringe(ctx, RB, DPROC, RANGE, d, env->mems[18], 18);
        if (!product) return stepFailed("fujiDefringe");
        returnBuffer(ctx, &RB);
    }
    // Leaves the context's input out of the returns.
    _OpenCLSharedBuffer* image = cur.image != input ? cur.image : nullptr;
    returnAll(ctx, {&DPROC, &RANGE, &product, &GREEN});
    if (image) returnBuffer(ctx, &image);
    // Without defringing, the product was not read back by its runner, so the caller's memory
    // holds the finished image only after this.
    finishTileQueue(ctx);
    reportTileBuffers(ctx, persistent);
    return true;
}

bool openCLDemosaicTileProcFujiEXRCMOS(openCLRawEnvironment_s* env) {
    openCLContext_s* ctx = &env->C;
    const reconstructionDataV4_s& d = env->dataV4;
    const uint64_t persistent = buffersInUse(ctx);
    _OpenCLSharedBuffer* const input = ctx->inputBuffer1;
    if (!input || !readBackStepOutput(ctx, input, env->mems[0])) return false;

    _OpenCLSharedBuffer* D0 = runFujiDirections(ctx, input, d, env->mems[1]);
    if (!D0) return stepFailed("fujiDirections");
    // Unlike in the X-Trans sequence, the first directions are processed at once, and only the
    // processed ones reach despeckling and green reconstruction.
    _OpenCLSharedBuffer* D = runFujiDirectionProcessing(ctx, D0, d, env->mems[2], 2);
    if (!D) return stepFailed("fujiDirectionProcessing");
    returnBuffer(ctx, &D0);
    current_s cur{ctx, input, input};
    if (!corrected(cur, runFujiBlackSubtractPremul(ctx, input, d, env->mems[3], 3), "fujiBlackSubtractPremul"))
        return false;
    if (d.HREnabled && !corrected(cur, runHighlightRecovery(ctx, cur.image, d, env->mems[4], 4), "highlightRecovery"))
        return false;
    if (d.DESEnabled && !corrected(cur, runFujiGreenDespeckle(ctx, cur.image, D, d, env->mems[8]), "fujiGreenDespeckle"))
        return false;
    // The gradient is taken from the corrected mosaic itself, with no preliminary green.
    _OpenCLSharedBuffer* GRAD = runFujiGradient(ctx, cur.image, d, env->mems[15], 15);
    if (!GRAD) return stepFailed("fujiGradient");
    _OpenCLSharedBuffer* GREEN = runFujiGreenReconstruction(ctx, cur.image, D, GRAD, d, env->mems[10]);
    if (!GREEN) return stepFailed("fujiGreenReconstruction");
    returnAll(ctx, {&GRAD, &D});
    _OpenCLSharedBuffer *RANGE = nullptr, *DPROC = nullptr;
    if (!greenFollowUps(env, &GREEN, &RANGE, &DPROC)) return false;
    _OpenCLSharedBuffer* RGB = runFujiRedBlueReconstructionRGB(ctx, cur.image, GREEN, RANGE, DPROC, d, env->mems[16], 16);
    if (!RGB) return stepFailed("fujiRedBlueReconstructionRGB");
    // The green and the mosaic have no reader after the red and blue step, so they go back before
    // the optional steps ask for more buffers.
    returnBuffer(ctx, &GREEN);
    if (cur.image != input) returnBuffer(ctx, &cur.image);
    if (d.redBlueDefringe != 0) {
        _OpenCLSharedBuffer* next = runFujiDefringe(ctx, RGB, DPROC, RANGE, d, env->mems[17], 17);
        if (!next) return stepFailed("fujiDefringe");
        replace(ctx, &RGB, next);
    }
    if (d.colorSmoothingEnabled != 0) {
        _OpenCLSharedBuffer* next = mosaicLike(ctx, RGB, 3, 18);
        if (!next || !kernelStep(ctx, kSmoothEXRCMOSKernel)
                          .buffers({RGB, DPROC, RANGE, next})
                          .shapes({{0, 0}, {0, 1}})
                          .value(d.colorSmoothingSharpnessAmount)
                          .run(0, next, env->mems[18]))
            return stepFailed("fujiSmooth");
        replace(ctx, &RGB, next);
    }
    // Held until now because defringing and colour smoothing both read them.
    returnAll(ctx, {&DPROC, &RANGE});

    const IRect& dest = env->destinationTileRect;
    const fujiResampleTables_s r = fujiResampleTables(d.fujiLensParameters);
    const weights_s w = colourWeights(d);
    // Sized by the destination, with maximum edges exclusive: columns 100 to 612 give a width of
    // 512.
    _OpenCLSharedBuffer* product =
        findSharedBufferWithTag(ctx, dest.maxcol - dest.mincol, dest.maxrow - dest.minrow, 3, 2, 19);
    kernelStep resample(ctx, kFujiEXRCMOSResample2Kernel);
    // Arguments are added only when there is a product; the test before run relies on the same
    // condition. Here column precedes row, both relative to the source crop, as is the centre.
    if (product)
        resample.buffers({RGB, product, env->T.FujiEXRResampleBuffer})
            .shapes({{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}})
            .values({w.R, w.G, w.B})
            .value(fujiInverseResampleScale(d.resampleHorizScale))
            .value(fujiInverseResampleScale(d.resampleVertScale))
            .values({env->col - d.sourceCropColumn, env->row - d.sourceCropRow, dest.mincol, dest.minrow, r.enable})
            // The picture's centre, from the output grid's origin at the source crop.
            .value(float(d.fullWidth) * 0.5f - float(d.sourceCropColumn))
            .value(float(d.fullHeight) * 0.5f - float(d.sourceCropRow))
            .value(float(d.fujiLensParameters.maxDistance))
            .value(r.points)
            .value(floats16(d.fujiLensParameters.lengthRatio))
            .value(floats16(r.ratio))
            .value(r.scaleLimit);
    // The launch is over buffer 1, the product, because its size differs from that of the RGB
    // image in buffer 0.
    if (!product || !resample.run(1, product, env->mems[19])) return stepFailed("fujiResample");
    returnAll(ctx, {&RGB, &product});
    finishTileQueue(ctx);
    reportTileBuffers(ctx, persistent);
    return true;
}
