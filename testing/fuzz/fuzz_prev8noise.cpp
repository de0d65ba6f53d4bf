// Fuzzes the noise reduction before version 8 through its filter's inputs. The head holds:
//   0      flags: bit 0 debug view, bit 1 no luminance factors, bit 2 opponent colour, bit 3 boost
//   1, 2   image width and height (1 to 32)
//   3-46   eleven floats (raw bits, so NaN, infinities and huge values occur): luminance, chroma,
//          sharpen and contrast amounts, sharpen threshold, detail, moire radius and amount,
//          representative noise, scale, baseline exposure
// and the rest the pixels (values from -1 to 3). The graph is built whole. One input in 64 (by a hash of
// its bytes) renders the whole output, so every kernel of the graph runs; each other input runs one
// kernel application of the graph, picked by flags bits 4 to 7 and the last byte, alone over the pixels
// with the numbers the graph gave it (region rules that take an amount read bits 5 to 7 of byte 1).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "color/BuiltInColorSpaces.h"
#include "filters/RAWKernels.h"
#include "filters/RAWReduceNoise.h"
#include "platform/fluxel/FLContext.h"
#include "platform/mw/MW.h"
#include "testing/fuzz/KernelStage.h"
#include "testing/fuzz/OneInputIn.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kernel_stage::useOneProcessor();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 48 || size > 4096) return 0;
    static const bool ready = [] {
        mw::setLogSink([](const std::string&) {});
        registerRAWFilterClasses();
        return true;
    }();
    (void)ready;
    mw::AutoreleasePool pool;
    const uint8_t flags = data[0];
    const size_t w = data[1] % 32 + 1, h = data[2] % 32 + 1;
    auto pixels = std::make_shared<std::vector<float>>(4 * w * h);
    for (size_t i = 0; i < pixels->size(); ++i)
        (*pixels)[i] = (i % 4 == 3) ? 1.0f : data[47 + (i * 7) % (size - 47)] / 64.0f - 1.0f;
    FLImageRef image = FLImage::overBytes(pixels->data(), pixels->size() * 4, 16 * w, w, h, kFLFormatRGBAf, nullptr, pixels);

    bk::Ref<FLFilter> f = RAWFilter::filterWithDefaultsForClass(RAWReduceNoise::filterClass());
    f->setValue(image.get(), kFLInputImageKey);
    f->setValue(bk::Number::create(int32_t(7)).get(), "inputVersion");
    const char* keys[] = {"inputLNRAmount",         "inputCNRAmount",    "inputSharpenAmount", "inputContrastAmount",
                          "inputSharpenThreshold",  "inputDetailAmount", "inputMoireRadius",   "inputMoireAmount",
                          "inputRepresentativeNoise", "inputScaleFactor", "inputBaselineExposure"};
    for (size_t k = 0; k < 11; ++k) {
        float v;
        std::memcpy(&v, data + 3 + 4 * k, 4);
        f->setValue(bk::Number::create(v).get(), keys[k]);
    }
    f->setValue(bk::Number::create(int32_t(flags & 1)).get(), "inputShowHF");
    f->setValue(bk::Number::create(int32_t((flags >> 2) & 1)).get(), "inputOpponentColorEnabled");
    f->setValue(bk::Number::create(int32_t((flags >> 3) & 1)).get(), "inputBoostMethod");
    if (!(flags & 2)) f->setValue(FLVector::create({0.2290, 0.6917, 0.0793}).get(), "inputLumFactors");
    NRTrace trace;
    auto* nr = dynamic_cast<RAWReduceNoise*>(f.get());
    if (nr) nr->setTrace(&trace);
    FLImageRef out = f->outputImage();
    if (nr) nr->setTrace(nullptr);
    if (!out) return 0;
    if (!fuzz_share::oneInputIn(64, data, size)) {
        if (trace.empty()) return 0;
        const NRStep_s& step = trace[(size_t(flags >> 4) * 256 + data[size - 1]) % trace.size()];
        const FLKernel* kernel = NRKernels::kernelWithName(step.kernel);
        if (!kernel) return 0;
        bk::Ref<bk::Number> amount = bk::Number::create(int32_t(data[1] >> 5));
        const std::string rule = step.rule.empty() ? "default_roi:destRect:" : step.rule;
        FLImageRef alone = kernel_stage::applyAlone(*kernel, image.get(), step.numbers,
                                                    [&](int i, const FLRect& r, const bk::Object*) {
                                                        return RAWReduceNoise::regionRule(rule, i, r, amount.get());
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
