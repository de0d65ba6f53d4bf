// Fuzzes the version 8 noise reduction with the dictionaries a support record (downloadable ones
// included) hands it. The head holds the filter's numbers, the rest the dictionaries' arrays:
//   0      flags: bit 0 debug view, bit 1 no luminance factors, bit 2 moire off, bit 3 despeckle on,
//          bit 4 the trim pairs from the body too
//   1, 2   image width and height (1 to 32)
//   3-6    ISO (i32 little-endian)
//   7-30   six floats (raw bits, so NaN, infinities and huge values occur): luminance and chroma
//          amounts, moire radius, representative noise, scale, baseline exposure
//   then   entries: key index (one byte, over the ISO dictionary's keys and the trims), element count
//          (one byte, 0 to 15) and that many raw floats; "ISOList" elements become integers
// The graph is built whole. One input in 32 (by a hash of its bytes) renders the whole output, so every
// kernel of the graph runs; each other input runs one kernel application of the graph, picked by flags
// bits 5 to 7 and the last byte, alone over the pixels with the numbers the graph gave it, its samplers
// reading bits 5 to 7 of byte 1 pixels beyond each side.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "color/BuiltInColorSpaces.h"
#include "filters/RAWKernels.h"
#include "filters/noise/V8GenericTuning.h"
#include "filters/noise/V8NoiseReduction.h"
#include "platform/fluxel/FLContext.h"
#include "platform/mw/MW.h"
#include "testing/fuzz/KernelStage.h"
#include "testing/fuzz/OneInputIn.h"

namespace {

float rawFloat(const uint8_t* p) {
    float f;
    std::memcpy(&f, p, 4);
    return f;
}

std::vector<std::string> keyNames() {
    std::vector<std::string> k = {"ISOList"};
    const char* lv[4] = {"F", "H", "Q", "E"};
    const char* cv[4] = {"Full", "Half", "Quarter", "Eighth"};
    for (int p = 0; p < 4; ++p)
        for (const char* x : {"a", "b", "c"})
            for (const std::string& s : {std::string(lv[p]) + "YM" + x, std::string(lv[p]) + "YSD" + x,
                                         std::string(cv[p]) + "CM" + x, std::string(cv[p]) + "CSD" + x,
                                         std::string(lv[p]) + "CNR" + x, std::string(lv[p]) + "CND" + x})
                k.push_back(s);
    return k;
}

const char* const kTrims[] = {"noise", "smoothing", "contrast", "outmaskDetailAmount", "outmaskDetailAttenuation", "color"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kernel_stage::useOneProcessor();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 31 || size > 4096) return 0;
    static const bool quiet = [] {
        mw::setLogSink([](const std::string&) {});
        return true;
    }();
    (void)quiet;
    static const std::vector<std::string> keys = keyNames();
    mw::AutoreleasePool pool;
    const uint8_t flags = data[0];
    const size_t w = data[1] % 32 + 1, h = data[2] % 32 + 1;
    int32_t iso;
    std::memcpy(&iso, data + 3, 4);

    const V8Tuning_s tuning = v8GenericTuning();
    bk::Ref<bk::MutableDictionary> dictionary = tuning.isoDictionary->mutableCopy();
    bk::Ref<bk::MutableDictionary> trims = tuning.trimParameters->mutableCopy();
    size_t at = 31;
    while (at + 2 <= size) {
        const size_t key = data[at], count = data[at + 1] % 16;
        at += 2;
        std::vector<bk::Ref<bk::Object>> values;
        for (size_t i = 0; i < count && at + 4 <= size; ++i, at += 4) {
            const float f = rawFloat(data + at);
            if (key % (keys.size() + 6) == 0)
                values.push_back(bk::Number::create(static_cast<int32_t>(std::isfinite(f) ? std::fmod(f, 1e6f) : 0)));
            else
                values.push_back(bk::Number::create(f));
        }
        auto array = bk::Array::create(values);
        const size_t k = key % (keys.size() + 6);
        if (k < keys.size())
            dictionary->setValue(keys[k], array.get());
        else if (flags & 16)
            trims->setValue(kTrims[k - keys.size()], array.get());
    }

    // Pixels from the input's bytes: values from -1 to 3.
    auto pixels = std::make_shared<std::vector<float>>(4 * w * h);
    for (size_t i = 0; i < pixels->size(); ++i) (*pixels)[i] = (i % 4 == 3) ? 1.0f : data[(i * 7) % size] / 64.0f - 1.0f;
    FLImageRef image = FLImage::overBytes(pixels->data(), pixels->size() * 4, 16 * w, w, h, kFLFormatRGBAf, nullptr, pixels);
    V8NoiseInputs_s in;
    in.image = image;
    in.isoDictionary = dictionary;
    in.trimParameters = trims;
    if (flags & 8) in.despeckleParameters = tuning.despeckleParameters;
    in.lowCurvatureThreshold = tuning.lowCurvatureThreshold;
    in.iso = iso;
    in.lnrAmount = rawFloat(data + 7);
    in.cnrAmount = rawFloat(data + 11);
    in.moireRadius = rawFloat(data + 15);
    in.moireAmount = (flags & 4) ? 0.0f : 0.5f;
    in.representativeNoise = rawFloat(data + 19);
    in.scaleFactor = rawFloat(data + 23);
    in.baselineExposure = rawFloat(data + 27);
    for (float* v : {&in.lnrAmount, &in.cnrAmount, &in.moireRadius, &in.representativeNoise, &in.baselineExposure})
        if (!std::isfinite(*v)) *v = 0;  // as the filter reads them
    in.highFrequencyFactor = 100;
    in.showHF = flags & 1;
    if (!(flags & 2)) in.lumFactors = std::array<float, 3>{0.2290f, 0.6917f, 0.0793f};
    V8Trace trace;
    FLImageRef out = RAWV8NoiseReduction(in, &trace).V8OutputImage();
    if (!out) return 0;
    if (!fuzz_share::oneInputIn(32, data, size)) {
        if (trace.empty()) return 0;
        const V8Step_s& step = trace[(size_t(flags >> 5) * 256 + data[size - 1]) % trace.size()];
        const FLKernel* kernel = V8LNRKernels::kernelWithName(step.kernel);
        if (!kernel) kernel = V8CNRKernels::kernelWithName(step.kernel);
        if (!kernel) kernel = V8VIEWKernels::kernelWithName(step.kernel);
        if (!kernel) return 0;
        const double grow = data[1] >> 5;
        FLImageRef alone = kernel_stage::applyAlone(*kernel, image.get(), step.numbers,
                                                    [grow](int, const FLRect& r, const bk::Object*) {
                                                        return r.insetBy(-grow, -grow);
                                                    });
        if (alone) kernel_stage::renderExtent(alone.get());
        return 0;
    }
    static bk::Ref<FLContext> context = FLContext::contextWithOptions(
        bk::Dictionary::create({{kFLContextWorkingColorSpace, linearSRGBColorSpace()}}).get());
    std::vector<float> px(4 * w * h);
    (void)context->render(out.get(), px.data(), 16 * w, FLRect::make(0, 0, double(w), double(h)), kFLFormatRGBAf, nullptr);
    return 0;
}
