/*
 * Gives tests and benchmarks what they need to launch the EXR CMOS kernels one at a time or as a
 * full sequence. An EXRDevice owns the context, kernels and buffer pool; an EXRLaunch collects the
 * arguments of one launch in the order the kernel declares them, and runs it on that device.
 * runEXRChain strings launches together, each step writing a new pool buffer that later steps
 * read. kernelCases instead feeds every kernel independent planes and pairs it with a reference
 * function, so a difference points at a single kernel.
 */
#pragma once
// A device context holding the three EXR CMOS programs and their kernels at their registration ids, a buffer
// pool for one sub-tile size and its destination tile, and the by-value arguments the host's runners pass,
// so that the tests and the benchmarks launch the kernels as the EXR CMOS sequence does.

#include <array>
#include <cstdlib>
#include <functional>
#include <random>
#include <initializer_list>
#include <string>
#include <vector>

#include "recon/opencl/HostTables.h"
#include "recon/opencl/OpenCLSupport.h"
#include "recon/opencl/RawKernels.h"
#include "recon/opencl/reference/EXRCMOSReference.h"
#include "recon/opencl/tests/ReconstructionKernelSupport.h"

namespace opencltest {

struct EXRDevice : FormContext {
    // w x h sub-tiles and an ow x oh destination tile.
    EXRDevice(form f, int32_t width, int32_t height, int32_t ow, int32_t oh, const std::string& kernelDirectory)
        : FormContext(f), w(width), h(height) {
        // The base class sets ok; from here on each step runs only if the ones before it
        // succeeded, so callers need to check ok just once.
        if (!ok) return;
        for (int32_t p = 17; p < 20; ++p) ok = ok && loadProgram(kernelDirectory, p, kRawProgramNames[p], false);
        // Kernels come after the programs because each entry names the program it is taken from.
        for (int32_t id = kFirstEXRCMOSKernel; id < kRawKernelCount; ++id) {
            const rawKernelInfo_s& k = kRawKernels[id];
            ok = ok && addKernelAt(id, k.width, k.height, k.name, k.programID, k.functionName, k.CPUonly);
        }
        // The counts cover the longest chain: the raw mosaic plus eleven one-sample results make
        // 12 of the 14, and red and blue, defringe and colour smoothing take 3 of the 4 RGB
        // buffers. A new step in runEXRChain that holds one more buffer uses up this margin. The
        // shapes must be registered before the pool is allocated.
        ok = ok && addSharedBufferShape(ctx, 14, w, h, 1, 2, CL_MEM_READ_WRITE, 0) &&
             addSharedBufferShape(ctx, 4, w, h, 3, 2, CL_MEM_READ_WRITE, 0) &&
             addSharedBufferShape(ctx, 2, ow, oh, 3, 2, CL_MEM_READ_WRITE, 0) &&
             addSharedBufferShape(ctx, 1, kResampleEntries, 1, 1, 2, CL_MEM_READ_WRITE, 0) &&
             allocateBuffersInContext(ctx, 1, nullptr, 0, nullptr, 0);
    }

    // A pool entry of the shape, filled with a pattern that no kernel writes by chance.
    _OpenCLSharedBuffer* take(int32_t width, int32_t height, int32_t spp) {
        _OpenCLSharedBuffer* b = findSharedBuffer(ctx, width, height, spp, 2, ++tag);
        const std::vector<uint16_t> garbage(size_t(width) * size_t(height) * size_t(spp), 0xA5A5);
        if (b && !writeBuffer(ctx, b->buf, garbage.data(), garbage.size() * 2)) return nullptr;
        return b;
    }
    // data must hold width * height * spp samples of 16 bits. The shape must be one the
    // constructor registered; the resampling table goes in as a single row of kResampleEntries
    // samples.
    _OpenCLSharedBuffer* upload(const void* data, int32_t width, int32_t height, int32_t spp) {
        _OpenCLSharedBuffer* b = findSharedBuffer(ctx, width, height, spp, 2, ++tag);
        if (!b || !writeBuffer(ctx, b->buf, data, size_t(width) * size_t(height) * size_t(spp) * 2)) return nullptr;
        return b;
    }

    int32_t w, h;
    // Raised before every request, here and in runEXRChain, so no two requests on one device carry
    // the same tag.
    int32_t tag = 100;
};

// One launch: buffers, the shape values of buffer 0 (and of buffer 1 when asked), by-value arguments in
// order; the range from one buffer.
struct EXRLaunch {
    explicit EXRLaunch(int32_t kernelID) { initKernelArgs(&args, kernelID); }
    EXRLaunch& buffers(std::initializer_list<_OpenCLSharedBuffer*> list) {
        for (_OpenCLSharedBuffer* b : list) addBufferArg(&args, b);
        return *this;
    }
    // In each pair the first number picks a buffer by the order in which it was added and the
    // second picks one of its shape values, so the buffers have to be added first.
    EXRLaunch& shapes(std::initializer_list<std::array<int32_t, 2>> list) {
        for (const auto& s : list) addShapeArg(&args, s[0], s[1]);
        return *this;
    }
    // Buffer 0 is the first input; the output has the same width and height in all kernels
    // launched this way.
    EXRLaunch& shape0() { return shapes({{0, 0}, {0, 1}}); }
    // The argument's size is sizeof T, so the caller's type must match the kernel's parameter
    // exactly. That is why plain constants are written as int32_t(0), and why arrays are passed as
    // std::array: a C array would decay to a pointer here.
    template <typename T>
    EXRLaunch& value(T v) {
        addOtherArg(&args, int32_t(sizeof v), &v);
        return *this;
    }
    // The range comes from buffer 0 unless told otherwise. The resampler passes 1, its output,
    // because the destination tile differs in size from the sub-tile.
    bool run(EXRDevice& d, int32_t rangeBuffer = 0) {
        setKernelArgsWorkSize(&args, rangeBuffer);
        return setKernelArgsAndRun(d.ctx, &args);
    }
    openCLKernelArgs_s args;
};

// The by-value arguments of the resampler in the host's order after the six shape values.
inline EXRLaunch& resampleValues(EXRLaunch& l, const exrResampleArgs_s& a) {
    // Wraps the sixteen floats so that value() hands them over as one 64-byte argument.
    struct float16_s {
        float v[16];
    };
    float16_s lr{}, ra{};
    for (int i = 0; i < 16; ++i) {
        lr.v[i] = a.lengthRatio[size_t(i)];
        ra.v[i] = a.ratio[size_t(i)];
    }
    return l.value(a.R).value(a.G).value(a.B).value(a.horizontalStep).value(a.verticalStep).value(a.columnOffset)
        .value(a.rowOffset).value(a.firstColumn).value(a.firstRow).value(a.lensCorrection).value(a.centreX)
        .value(a.centreY).value(a.maxDistance).value(a.numberOfPoints).value(lr).value(ra).value(a.scaleLimit);
}

// The arguments of one pass of the EXR CMOS kernels over a sub-tile, in the order the sequence runs them.
struct exrChainSettings_s {
    // The defaults run the shortest chain with neutral colour: no black, a gain of 4096 (1 in
    // 4096ths) and every optional step off. The resampler's arguments are all zero, steps and
    // weights included, so a caller has to fill them before a run.
    exrDirectionArgs_s directions{1.0f, 1434, 0, 0, 4096};
    std::array<int32_t, 8> black{}, gain{4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096};
    bool highlightRecovery = false;
    highlightArgs_s highlight{};
    bool despeckle = false;
    int32_t despeckleFactor = 40, despeckleMethod = 1;
    int32_t copyRaw = 1;
    bool greenSmoothing = false;
    exrGreenSmoothingArgs_s smoothing{2000, 1024, 3000, 2048};
    exrRedBlueArgs_s redBlue{3000, 0.33f, 0, 0, 0};
    bool defringe = false;
    bool colourSmoothing = false;
    float colourSharpness = 0.5f;
    exrResampleArgs_s resample{};
};

// Runs the chain on the raw mosaic (uploaded into the pool) into out, the destination tile's RGB16;
// false when a launch fails. Every buffer taken is returned.
inline bool runEXRChain(EXRDevice& d, _OpenCLSharedBuffer* raw, _OpenCLSharedBuffer* bank,
                        const exrChainSettings_s& s, _OpenCLSharedBuffer* out) {
    const int32_t w = d.w, h = d.h;
    // Shares the tag counter with take() and upload(), but leaves the buffer's old content in
    // place, since the kernel is about to overwrite it.
    auto plane = [&](int32_t spp) { return findSharedBuffer(d.ctx, w, h, spp, 2, ++d.tag); };
    std::vector<_OpenCLSharedBuffer*> taken;
    auto step = [&](int32_t id, std::initializer_list<_OpenCLSharedBuffer*> in, int32_t spp,
                    const std::function<void(EXRLaunch&)>& values) -> _OpenCLSharedBuffer* {
        _OpenCLSharedBuffer* o = plane(spp);
        if (!o) return nullptr;
        // Recorded before the launch, so the buffer goes back to the pool even if the launch
        // fails.
        taken.push_back(o);
        EXRLaunch l(id);
        // Inputs first, then the output, then the shape of the first input, then the step's own
        // values. This is the argument order of every kernel in the chain except the resampler.
        l.buffers(in).buffers({o}).shape0();
        values(l);
        return l.run(d) ? o : nullptr;
    };
    auto none = [](EXRLaunch&) {};
    bool good = true;
    // Each way out after the first step passes through here once. raw, bank and out belong to the
    // caller and are not in the list, so they stay valid.
    auto finish = [&](bool result) {
        for (_OpenCLSharedBuffer* b : taken) returnBuffer(d.ctx, &b);
        return result;
    };
    const exrDirectionArgs_s& da = s.directions;
    // Directions are found on the raw mosaic, before kernel 57 subtracts the black, which is why
    // this kernel receives black levels and a red and blue gain of its own.
    _OpenCLSharedBuffer* D0 = step(66, {raw}, 1, [&](EXRLaunch& l) {
        l.value(da.noiseFactor).value(da.noiseScale).value(da.redBlueBlack).value(da.greenBlack).value(da.redBlueGain);
    });
    _OpenCLSharedBuffer* D = D0 ? step(69, {D0}, 1, none) : nullptr;
    _OpenCLSharedBuffer* C = D ? step(57, {raw}, 1, [&](EXRLaunch& l) { l.value(s.black).value(s.gain); }) : nullptr;
    good = C != nullptr;
    // C is replaced by a new buffer in each optional step, while the old one stays in the taken
    // list until the end. No kernel therefore reads and writes the same buffer.
    if (good && s.highlightRecovery) {
        const highlightArgs_s& a = s.highlight;
        good = (C = step(59, {C}, 1, [&](EXRLaunch& l) {
                    l.value(a.red8).value(a.green8).value(a.blue8).value(a.maxValue).value(std::to_array(a.maxima))
                        .value(std::to_array(a.eights))
                        .value(a.redBlueMax).value(a.redBlue8);
                })) != nullptr;
    }
    if (good && s.despeckle)
        good = (C = step(58, {C, D}, 1, [&](EXRLaunch& l) { l.value(s.despeckleFactor).value(s.despeckleMethod); })) !=
               nullptr;
    // Taken from the mosaic after recovery and despeckling, so that the gradient and the green
    // step see the same samples.
    _OpenCLSharedBuffer* GRAD = good ? step(67, {C}, 1, none) : nullptr;
    _OpenCLSharedBuffer* GREEN = GRAD ? step(70, {C, D, GRAD}, 1, [&](EXRLaunch& l) { l.value(s.copyRaw); }) : nullptr;
    // Range and the second set of directions come from green before it is smoothed. The smoothing
    // needs both as inputs, and the colour steps below keep using them unchanged.
    _OpenCLSharedBuffer* RANGE = GREEN ? step(65, {GREEN}, 1, none) : nullptr;
    _OpenCLSharedBuffer* DPOST = RANGE ? step(68, {GREEN}, 1, none) : nullptr;
    _OpenCLSharedBuffer* DPROC = DPOST ? step(69, {DPOST}, 1, none) : nullptr;
    // One test is enough: a failed step leaves a null pointer, and each later step is skipped when
    // the one before it is null, so any failure above ends here.
    if (!DPROC) return finish(false);
    if (s.greenSmoothing) {
        const exrGreenSmoothingArgs_s& a = s.smoothing;
        GREEN = step(71, {GREEN, RANGE, DPROC}, 1, [&](EXRLaunch& l) {
            l.value(a.threshold).value(a.sharpening).value(a.cornerThreshold).value(a.adjuster);
        });
        if (!GREEN) return finish(false);
    }
    const exrRedBlueArgs_s& rb = s.redBlue;
    // The colour weights are the resampler's own fields, so both kernels are given the same three
    // numbers.
    _OpenCLSharedBuffer* RGB = step(61, {C, GREEN, RANGE, DPROC}, 3, [&](EXRLaunch& l) {
        l.value(int32_t(0)).value(int32_t(0)).value(rb.gradientThreshold).value(rb.chromaShare).value(s.resample.R)
            .value(s.resample.G).value(s.resample.B).value(rb.rangeLimit).value(rb.dumbOnly).value(rb.greenOnly);
    });
    if (RGB && s.defringe) RGB = step(62, {RGB, DPROC, RANGE}, 3, none);
    if (RGB && s.colourSmoothing) RGB = step(63, {RGB, DPROC, RANGE}, 3, [&](EXRLaunch& l) { l.value(s.colourSharpness); });
    if (!RGB) return finish(false);
    // The resampler needs three shape values from both the source and the destination, in this
    // order, ahead of its by-value arguments.
    EXRLaunch l(74);
    l.buffers({RGB, out, bank}).shapes({{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}});
    resampleValues(l, s.resample);
    const bool ran = l.run(d, 1);
    // Waits for the queued kernels before their buffers return to the pool, where a later request
    // could overwrite them.
    finishQueue(d.ctx);
    return finish(ran);
}

// Values uniform in lo..hi.
inline std::vector<uint16_t> uniformPlane(size_t n, uint32_t seed, int lo, int hi) {
    // Both bounds are included and must lie in 0 to 65535, or the cast below would wrap. The seed
    // repeats the plane from run to run with the same standard library; the distribution's output
    // may differ between libraries, so no expected number should be written down from it.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<uint16_t> p(n);
    for (uint16_t& v : p) v = uint16_t(d(rng));
    return p;
}

// Three random mosaics interleaved.
inline std::vector<uint16_t> randomRGB(int32_t w, int32_t h, uint32_t seed) {
    std::vector<uint16_t> rgb(size_t(w) * size_t(h) * 3);
    for (int c = 0; c < 3; ++c) {
        const std::vector<uint16_t> m = randomMosaic(w, h, seed + uint32_t(c));
        for (size_t i = 0; i < m.size(); ++i) rgb[i * 3 + size_t(c)] = m[i];
    }
    return rgb;
}

// All planes hold w * h samples except rgb, which holds three times as many. The tests fill this
// struct by position, so the order of the members matters.
struct planes_s {
    std::vector<uint16_t> mosaic, directions, gradient, range, green, rgb;
};

// Each plane has its own seed. rgb comes last because it uses three of them, seed + 5 to seed + 7.
inline planes_s randomPlanes(int32_t w, int32_t h, uint32_t seed) {
    const size_t n = size_t(w) * size_t(h);
    planes_s p;
    p.mosaic = randomMosaic(w, h, seed);
    p.directions = uniformPlane(n, seed + 1, 0, 4200);  // a few above the largest share
    p.gradient = uniformPlane(n, seed + 2, 0, 65535);
    p.range = uniformPlane(n, seed + 3, 0, 6000);
    p.green = randomMosaic(w, h, seed + 4);
    p.rgb = randomRGB(w, h, seed + 5);
    return p;
}

// One launch of one kernel. inputs and inputSamples run in parallel, in the kernel's argument
// order. The pointers and the reference function refer to the planes given to kernelCases, so
// those planes must outlive the case.
struct kernelCase_s {
    std::string name;
    int32_t kernel;
    std::vector<const std::vector<uint16_t>*> inputs;
    std::vector<int32_t> inputSamples;
    int32_t outputSamples;
    std::function<void(EXRLaunch&)> values;
    std::function<exrPlane()> reference;
};

// The launches of every EXR CMOS kernel on the planes with the host's kinds of arguments, and their references.
inline std::vector<kernelCase_s> kernelCases(const planes_s& p, int32_t w, int32_t h) {
    // Eight different blacks make an exchanged position show up. The gains add a negative value,
    // zero, 65536 (16 times) and 4097, one step above unity.
    const std::array<int32_t, 8> black{100, 200, 300, 400, 500, 600, 700, 800};
    const std::array<int32_t, 8> gain{4096, 8000, -5, 16384, 0, 3000, 65536, 4097};
    const highlightArgs_s hr{40000, 38000, 42000, 65535, {50000, 47000, 52000, 0}, {40000, 37600, 41600, 0}, 51000,
                                40800};
    const exrDirectionArgs_s dir{1.0f, 1434, 512, 256, 6000};
    // Extreme settings: a noise factor of zero, a red and blue black above any 16-bit sample, and
    // a negative green black.
    const exrDirectionArgs_s dirDark{0.0f, 1434, 70000, -300, 4096};
    const exrGreenSmoothingArgs_s sm{3000, 2048, 1000, 3000};
    // Negative sharpening and a corner threshold of -1, which lies below every possible sample.
    const exrGreenSmoothingArgs_s smCorner{3000, -4096, -1, 8192};
    auto redBlue = [](int32_t dumb, int32_t greenOnly, int32_t limit) {
        return exrRedBlueArgs_s{3000, 0.33f, limit, dumb, greenOnly};
    };
    std::vector<kernelCase_s> c;
    // Values are captured by copy, because these locals are gone by the time the case is launched;
    // only the planes are held by reference.
    auto bs = [black, gain](EXRLaunch& l) {
        l.value(black).value(gain);
    };
    c.push_back({"black subtract and premultiply", 57, {&p.mosaic}, {1}, 1, bs,
                 [=, &p] { return referenceEXRBlackSubtractAndPremultiply(p.mosaic, w, h, black, gain); }});
    for (int32_t method : {0, 1})
        for (int32_t factor : {0, 40, -40})
            c.push_back({"despeckle method " + std::to_string(method) + " factor " + std::to_string(factor), 58,
                         {&p.mosaic, &p.directions}, {1, 1}, 1,
                         [=](EXRLaunch& l) { l.value(factor).value(method); },
                         [=, &p] { return referenceEXRGreenDespeckle(p.mosaic, p.directions, w, h, factor, method); }});
    c.push_back({"highlight recovery", 59, {&p.mosaic}, {1}, 1,
                 [=](EXRLaunch& l) {
                     l.value(hr.red8).value(hr.green8).value(hr.blue8).value(hr.maxValue).value(std::to_array(hr.maxima))
                         .value(std::to_array(hr.eights)).value(hr.redBlueMax).value(hr.redBlue8);
                 },
                 [=, &p] { return referenceEXRHighlightRecovery(p.mosaic, w, h, hr); }});
    for (const exrDirectionArgs_s& a : {dir, dirDark})
        c.push_back({"directions noise factor " + std::to_string(a.noiseFactor), 66, {&p.mosaic}, {1}, 1,
                     [=](EXRLaunch& l) {
                         l.value(a.noiseFactor).value(a.noiseScale).value(a.redBlueBlack).value(a.greenBlack)
                             .value(a.redBlueGain);
                     },
                     [=, &p] { return referenceEXRDirections(p.mosaic, w, h, a); }});
    c.push_back({"gradient", 67, {&p.mosaic}, {1}, 1, [](EXRLaunch&) {},
                 [=, &p] { return referenceEXRGradient(p.mosaic, w, h); }});
    for (int32_t copyRaw : {0, 1})
        c.push_back({"green copy raw " + std::to_string(copyRaw), 70, {&p.mosaic, &p.directions, &p.gradient},
                     {1, 1, 1}, 1, [=](EXRLaunch& l) { l.value(copyRaw); },
                     [=, &p] { return referenceEXRGreen(p.mosaic, p.directions, p.gradient, w, h, copyRaw); }});
    c.push_back({"green range", 65, {&p.green}, {1}, 1, [](EXRLaunch&) {},
                 [=, &p] { return referenceEXRGreenRange(p.green, w, h); }});
    c.push_back({"directions of green", 68, {&p.green}, {1}, 1, [](EXRLaunch&) {},
                 [=, &p] { return referenceEXRGreenDirections(p.green, w, h); }});
    c.push_back({"direction processing", 69, {&p.directions}, {1}, 1, [](EXRLaunch&) {},
                 [=, &p] { return referenceEXRDirectionProcessing(p.directions, w, h); }});
    for (const exrGreenSmoothingArgs_s& a : {sm, smCorner})
        c.push_back({"green smoothing corner " + std::to_string(a.cornerThreshold), 71,
                     {&p.green, &p.range, &p.directions}, {1, 1, 1}, 1,
                     [=](EXRLaunch& l) { l.value(a.threshold).value(a.sharpening).value(a.cornerThreshold).value(a.adjuster); },
                     [=, &p] { return referenceEXRGreenSmoothing(p.green, p.range, p.directions, w, h, a); }});
    // The limits 100, INT32_MAX and -500 lie within, above and below the values of the random
    // range plane, which runs from 0 to 6000.
    for (const exrRedBlueArgs_s& a : {redBlue(0, 0, 100), redBlue(1, 0, 100), redBlue(0, 1, 100), redBlue(0, 0, INT32_MAX), redBlue(0, 0, -500)})
        c.push_back({"red blue dumb " + std::to_string(a.dumbOnly) + " green only " + std::to_string(a.greenOnly) +
                         " limit " + std::to_string(a.rangeLimit),
                     61,
                     {&p.mosaic, &p.green, &p.range, &p.directions}, {1, 1, 1, 1}, 3,
                     [=](EXRLaunch& l) {
                         l.value(int32_t(0)).value(int32_t(0)).value(a.gradientThreshold).value(a.chromaShare)
                             .value(int32_t(16384)).value(int32_t(16384)).value(int32_t(16384)).value(a.rangeLimit)
                             .value(a.dumbOnly).value(a.greenOnly);
                     },
                     [=, &p] { return referenceEXRRedBlue(p.mosaic, p.green, p.range, w, h, a); }});
    // The kernel's argument list includes the directions, but the reference is computed without
    // them, so the result must not depend on that plane. The same holds for the red and blue and
    // the colour smoothing cases.
    c.push_back({"defringe", 62, {&p.rgb, &p.directions, &p.range}, {3, 1, 1}, 3, [](EXRLaunch&) {},
                 [=, &p] { return referenceEXRDefringe(p.rgb, p.range, w, h); }});
    for (float sharpness : {0.25f, 1.0f})
        c.push_back({"colour smoothing " + std::to_string(sharpness), 63, {&p.rgb, &p.directions, &p.range},
                     {3, 1, 1}, 3, [=](EXRLaunch& l) { l.value(sharpness); },
                     [=, &p] { return referenceEXRColourSmoothing(p.rgb, p.range, w, h, sharpness); }});
    return c;
}

// Launches the case's kernel on its uploaded inputs into out.
inline bool launchKernelCase(EXRDevice& d, const kernelCase_s& k, const std::vector<_OpenCLSharedBuffer*>& in,
                             _OpenCLSharedBuffer* out) {
    EXRLaunch l(k.kernel);
    for (_OpenCLSharedBuffer* b : in) l.buffers({b});
    l.buffers({out}).shape0();
    k.values(l);
    return l.run(d);
}

// Uploads the case's inputs, launches its kernel over a fresh output and returns the output (empty when a
// buffer or the launch failed).
inline std::vector<uint16_t> runKernelCase(EXRDevice& d, const kernelCase_s& k) {
    // Every input has the device's sub-tile size, so the planes must have been made for the same w
    // and h as the device.
    std::vector<_OpenCLSharedBuffer*> in;
    for (size_t i = 0; i < k.inputs.size(); ++i) in.push_back(d.upload(k.inputs[i]->data(), d.w, d.h, k.inputSamples[i]));
    _OpenCLSharedBuffer* out = d.take(d.w, d.h, k.outputSamples);
    bool good = out != nullptr;
    for (_OpenCLSharedBuffer* b : in) good = good && b;
    std::vector<uint16_t> result;
    if (good && launchKernelCase(d, k, in, out)) result = d.read(out);
    // Returning the buffers after each case lets one device run the whole list, which together
    // needs far more buffers than the pool holds. The result has already been read by then.
    for (_OpenCLSharedBuffer* b : in) d.giveBack(b);
    if (out) d.giveBack(out);
    return result;
}

}  // namespace opencltest
