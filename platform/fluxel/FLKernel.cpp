#include "platform/fluxel/FLKernel.h"

#include <array>
#include <cstdarg>
#include <cstring>
#include <map>

#include "platform/fluxel/FLImageInternal.h"
#include "platform/fluxel/FLVector.h"
#include "platform/mw/MW.h"
#include "platform/simd/Simd.h"

const char* const kFLApplyOptionDefinition = "kFLApplyOptionDefinition";
const char* const kFLApplyOptionColorSpace = "kFLApplyOptionColorSpace";
const char* const kFLApplyOptionUserInfo = "kFLApplyOptionUserInfo";
const char* const kFLSamplerColorSpace = "kFLSamplerColorSpace";
const char* const kFLSamplerWrapMode = "kFLSamplerWrapMode";
const char* const kFLSamplerWrapClamp = "kFLSamplerWrapClamp";
const char* const kFLSamplerWrapBlack = "kFLSamplerWrapBlack";
const char* const kFLSamplerFilterMode = "kFLSamplerFilterMode";
const char* const kFLSamplerFilterNearest = "kFLSamplerFilterNearest";
const char* const kFLSamplerFilterLinear = "kFLSamplerFilterLinear";

void flLog(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    mw::logv(fmt, args);
    va_end(args);
}

// ---------------------------------------------------------------------------------------------------
// Native groups

namespace {

struct NativeRegistry {
    std::mutex mutex;
    std::multimap<uint64_t, const FLNativeKernelGroup*> groups;
};

NativeRegistry& natives() {
    static NativeRegistry* r = new NativeRegistry();
    return *r;
}

bool formatNamed(const std::string& name, FLFormat& out) {
    static const std::pair<const char*, FLFormat> names[] = {{"Rh", FLFormat::Rh},     {"RGh", FLFormat::RGh},
                                                             {"RGBAh", FLFormat::RGBAh}, {"RGBA8", FLFormat::RGBA8},
                                                             {"RGBAf", FLFormat::RGBAf}, {"Rf", FLFormat::Rf}};
    for (const auto& [n, f] : names)
        if (name == n) {
            out = f;
            return true;
        }
    return false;
}

}  // namespace

bool flRegisterNativeKernelGroup(const FLNativeKernelGroup* group) {
    if (!group) return false;
    NativeRegistry& r = natives();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.groups.emplace(group->textHash, group);
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Samplers

bk::Ref<FLSampler> FLSampler::samplerWithImage(const FLImage* image, const bk::Dictionary* options) {
    if (!image) return nullptr;
    FLImageRef img = bk::retained(const_cast<FLImage*>(image));
    if (options) {
        bk::Object* cs = options->get(kFLSamplerColorSpace);
        if (cs && !bk::is<bk::Null>(cs)) img = img->imageByColorMatchingWorkingSpaceToColorSpace(cs);
        if (bk::String* wrap = options->getString(kFLSamplerWrapMode); wrap && *wrap == kFLSamplerWrapClamp)
            img = img->imageByClampingToExtent();
        if (bk::String* filter = options->getString(kFLSamplerFilterMode)) {
            if (*filter == kFLSamplerFilterNearest) img = img->imageBySamplingNearest();
            if (*filter == kFLSamplerFilterLinear) img = img->linearlySampled();
        }
    }
    auto s = bk::adopt(new FLSampler());
    s->mImage = img;
    return s;
}

// ---------------------------------------------------------------------------------------------------
// Compilation

FLNativeRowFunction flNativeRowForActiveTarget(const FLNativeKernel& kernel) {
    const simd::Target t = simd::activeTarget();
    const FLNativeRowFunction lanes = t == simd::Target::portable ? nullptr : kernel.lanes[static_cast<int>(t)];
    return lanes ? lanes : kernel.row;
}

FLKernel::FLKernel(FLKernelDeclaration decl, const FLNativeKernel* native) : mDecl(std::move(decl)), mNative(native) {
    mFormat = kFLFormatDefault;
    if (!mDecl.outputFormat.empty()) formatNamed(mDecl.outputFormat, mFormat);
}

std::vector<bk::Ref<FLKernel>> FLKernel::kernelsWithString(const std::string& text) {
    std::vector<bk::Ref<FLKernel>> out;
    const FLNativeKernelGroup* group = nullptr;
    {
        NativeRegistry& r = natives();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto range = r.groups.equal_range(flKernelTextHash(text));
        for (auto it = range.first; it != range.second; ++it)
            if (it->second->textLength == text.size()) group = it->second;
    }
    if (!group) return out;  // not a text this build compiled
    std::vector<FLKernelDeclaration> decls;
    if (!flParseKernelDeclarations(text, decls, nullptr)) return out;
    for (FLKernelDeclaration& d : decls) {
        const FLNativeKernel* native = nullptr;
        for (size_t i = 0; i < group->count; ++i)
            if (d.name == group->kernels[i].name) native = &group->kernels[i];
        FLFormat f;
        bool mixed = false;
        for (const std::string& t : d.paramTypes) mixed |= t == "__sample";
        mixed &= d.isGeneral();
        if (!native || d.signature() != native->signature || mixed ||
            (!d.outputFormat.empty() && !formatNamed(d.outputFormat, f)))
            return {};
        if (d.isGeneral())
            out.push_back(bk::adopt<FLKernel>(new FLKernel(std::move(d), native)));
        else
            out.push_back(bk::adopt<FLKernel>(new FLColorKernel(std::move(d), native)));
    }
    return out;
}

void FLKernel::setROISelector(const std::string& callbackName) {
    std::lock_guard<std::mutex> lock(mMutex);
    mROICallbackName = callbackName;
}

std::string FLKernel::roiCallbackName() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mROICallbackName;
}

// ---------------------------------------------------------------------------------------------------
// Application

namespace {

using Values = std::vector<float>;  // four per parameter

FLImage* imageOf(const bk::Object* o) {
    if (FLImage* i = flAs<FLImage>(o)) return i;
    if (FLSampler* s = flAs<FLSampler>(o)) return s->image();
    return nullptr;
}

bool optionFlag(const bk::Dictionary* options, const char* key) {
    if (!options) return false;
    bk::Object* v = options->get(key);
    if (bk::Boolean* b = bk::as<bk::Boolean>(v)) return b->value();
    if (bk::Number* n = bk::as<bk::Number>(v)) return n->doubleValue() != 0;
    return false;
}

// Splits the arguments into images (in parameter order) and values; false when they do not fit.
bool bindArguments(const FLKernelDeclaration& d, const std::vector<const bk::Object*>& args, std::vector<FLImageRef>& images,
                   Values& values) {
    if (args.size() != d.paramTypes.size()) return false;
    values.assign(4 * args.size(), 0.0f);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& t = d.paramTypes[i];
        const bk::Object* a = args[i];
        if (t == "__sample" || t == "sampler") {
            FLImage* img = imageOf(a);
            if (!img) return false;
            images.push_back(bk::retained(img));
        } else if (t == "float") {
            if (const bk::Number* n = bk::as<bk::Number>(a))
                values[4 * i] = n->floatValue();
            else if (const bk::Boolean* b = bk::as<bk::Boolean>(a))
                values[4 * i] = b->value() ? 1.0f : 0.0f;
            else
                return false;
        } else {
            const FLVector* v = flAs<FLVector>(a);
            if (!v) return false;
            for (size_t c = 0; c < 4; ++c) values[4 * i + c] = static_cast<float>(v->component(c));
        }
    }
    return true;
}

}  // namespace

FLImageRef FLKernel::applyWithExtent(const FLRect& extent, const FLKernelROICallback& roi,
                                     const std::vector<const bk::Object*>& arguments, const bk::Object* userInfo,
                                     const bk::Dictionary* options) const {
    std::vector<FLImageRef> images;
    auto values = std::make_shared<Values>();
    if (!bindArguments(mDecl, arguments, images, *values)) {
        flLog("Kernel %s: arguments do not match its parameters", mDecl.name.c_str());
        return nullptr;
    }
    const bool alphaOne = optionFlag(options, kFLImageAlphaOne);
    const FLNativeRowFunction row = flNativeRowForActiveTarget(*mNative);
    if (isColorKernel()) {
        const bool preserve = mDecl.preservesOpacity && !images.empty();
        auto fn = [row, values, preserve](const FLPixelRowArgs& a) {
            FLKernelRowCall call{a.n, a.x, a.y, a.inputs, nullptr, values->data(), a.out};
            row(call);
            if (preserve)
                for (size_t i = 0; i < a.n; ++i) a.out[4 * i + 3] = a.inputs[0][4 * i + 3];
        };
        return FLImage::perPixel(fn, std::move(images), mFormat, &extent, alphaOne, mDecl.name);
    }
    std::vector<FLRect> extents;
    for (const FLImageRef& img : images) extents.push_back(img->extent());
    auto fn = [row, values, extents](const FLGeneralRowArgs& a) {
        flk::FLKernelSamplerData data[16];
        std::vector<flk::FLKernelSamplerData> more;
        flk::FLKernelSamplerData* s = data;
        if (a.inputCount > 16) {
            more.resize(a.inputCount);
            s = more.data();
        }
        for (size_t i = 0; i < a.inputCount; ++i) {
            s[i] = {&a.inputs[i], extents[i]};
            const FLInputView& v = a.inputs[i];
            if (a.mirrors && !a.mirrors[i].valid.isEmpty())
                s[i].setMirror(&a.mirrors[i]);
            else if (v.origin && v.format == FLFormat::RGBAf && !v.alphaOne && !v.valid.isEmpty())
                s[i].setMirror(&v);  // already the float pixels a mirror holds
        }
        FLKernelRowCall call{a.n, a.x, a.y, nullptr, s, values->data(), a.out};
        row(call);
    };
    FLROIFunction roiFn;
    if (roi) {
        bk::Ref<bk::Object> info = bk::retained(const_cast<bk::Object*>(userInfo));
        roiFn = [roi, info](size_t index, const FLRect& dest) { return roi(static_cast<int>(index), dest, info.get()); };
    }
    FLImageRef image = FLImage::general(fn, std::move(images), extent, roiFn, mFormat, alphaOne, mDecl.name);
    if (auto* g = dynamic_cast<FLGeneralFunctionImage*>(image.get())) g->setReadsInputsOften();
    return image;
}

FLImageRef FLKernel::apply(const std::vector<const bk::Object*>& arguments, const bk::Dictionary* options,
                           const FLKernelROICallback& roi) const {
    std::vector<const bk::Object*> args = arguments;
    bk::Object* space = options ? options->get(kFLApplyOptionColorSpace) : nullptr;
    if (space && bk::is<bk::Null>(space)) space = nullptr;
    std::vector<bk::Ref<bk::Object>> keep;
    FLRect extent = FLRect::null();
    bool haveExtent = false;
    if (bk::Object* def = options ? options->get(kFLApplyOptionDefinition) : nullptr) {
        if (FLImage* img = imageOf(def)) extent = img->extent(), haveExtent = true;
    }
    for (const bk::Object*& a : args) {
        FLImage* img = imageOf(a);
        if (!img) continue;
        if (!haveExtent) extent = img->extent(), haveExtent = true;
        // A sampler reads its image as its own options say; only plain images are matched here.
        if (space && !flAs<FLSampler>(a)) {
            FLImageRef m = img->imageByColorMatchingWorkingSpaceToColorSpace(space);
            keep.push_back(m);
            a = m.get();
        }
    }
    const bk::Object* info = options ? options->get(kFLApplyOptionUserInfo) : nullptr;
    FLImageRef out = applyWithExtent(extent, roi, args, info, options);
    if (out && space) out = out->imageByColorMatchingColorSpaceToWorkingSpace(space);
    return out;
}

FLImageRef FLColorKernel::applyWithArguments(const std::vector<const bk::Object*>& arguments,
                                             const bk::Dictionary* options) const {
    FLRect extent = FLRect::null();
    for (const bk::Object* a : arguments)
        if (FLImage* img = imageOf(a)) {
            extent = img->extent();
            break;
        }
    return applyWithExtent(extent, nullptr, arguments, nullptr, options);
}
