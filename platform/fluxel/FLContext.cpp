#include "platform/fluxel/FLContext.h"

#include "platform/fluxel/FLImageInternal.h"

const char* const kFLContextWorkingColorSpace = "kFLContextWorkingColorSpace";
const char* const kFLContextOutputColorSpace = "kFLContextOutputColorSpace";
const char* const kFLContextUseSoftwareRenderer = "kFLContextUseSoftwareRenderer";
const char* const kFLContextAllowLowPower = "kFLContextAllowLowPower";

static bool flagOf(const bk::Dictionary* options, const char* key, bool fallback) {
    if (!options) return fallback;
    bk::Object* v = options->get(key);
    if (bk::Boolean* b = bk::as<bk::Boolean>(v)) return b->value();
    if (bk::Number* n = bk::as<bk::Number>(v)) return n->doubleValue() != 0;
    return fallback;
}

bk::Ref<FLContext> FLContext::contextWithOptions(const bk::Dictionary* options) {
    auto context = bk::adopt(new FLContext());
    bk::Object* working = options ? options->get(kFLContextWorkingColorSpace) : nullptr;
    if (working && !bk::is<bk::Null>(working))
        context->mWorking = bk::retained(working);
    else
        context->mWorking = bk::retained(const_cast<bk::Object*>(flDefaultWorkingColorSpace()));
    bk::Object* output = options ? options->get(kFLContextOutputColorSpace) : nullptr;
    context->mOutput = output && !bk::is<bk::Null>(output) ? bk::retained(output) : context->mWorking;
    context->mSoftware = flagOf(options, kFLContextUseSoftwareRenderer, true);
    context->mLowPower = flagOf(options, kFLContextAllowLowPower, false);
    return context;
}

bool FLContext::render(const FLImage* image, void* bitmap, size_t rowBytes, const FLRect& bounds, FLFormat format,
                       FLColorSpaceRef colorSpace, FLRenderStats* stats) {
    if (!image || !bitmap) return false;
    FLRenderTarget target;
    target.data = bitmap;
    target.rowBytes = rowBytes;
    target.bounds = flIntegralRect(bounds);
    target.format = format;
    target.colorSpace = colorSpace;
    FLRenderEnv env;
    env.workingSpace = mWorking.get();
    return flRender(image, target, env, stats);
}

void FLContext::clearCaches() {}
