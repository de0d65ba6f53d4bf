#pragma once
// Kernels of the kernel language. Compiling a text reads its kernel declarations and binds each to the
// native code built from the same text; a text that was not built (or does not match) gives no kernels.
// Colour kernels (`__sample` parameters) are FLColorKernel: one pixel in, one out at the same position.
// General kernels (`sampler` parameters) sample freely over an explicit extent with a region rule.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fluxel/FLImage.h"
#include "platform/fluxel/FLKernelNative.h"
#include "platform/fluxel/FLKernelParser.h"
#include "platform/fluxel/FLObject.h"

// Options of kernel application.
extern const char* const kFLApplyOptionDefinition;  // image or sampler: the output extent is its extent
extern const char* const kFLApplyOptionColorSpace;  // colour space: inputs matched into it, output back
extern const char* const kFLApplyOptionUserInfo;    // object handed to the region rule
// kFLImageAlphaOne (FLImage.h) forces the output alpha to 1.

// Sampler options.
extern const char* const kFLSamplerColorSpace;  // colour space the image is matched into
extern const char* const kFLSamplerWrapMode;    // kFLSamplerWrapClamp: edges repeat
extern const char* const kFLSamplerWrapClamp;
extern const char* const kFLSamplerWrapBlack;
extern const char* const kFLSamplerFilterMode;  // kFLSamplerFilterNearest or kFLSamplerFilterLinear
extern const char* const kFLSamplerFilterNearest;
extern const char* const kFLSamplerFilterLinear;

// An image as a kernel reads it: matched, clamped and filtered as its options say.
class FLSampler final : public FLObject {
public:
    static bk::Ref<FLSampler> samplerWithImage(const FLImage* image, const bk::Dictionary* options = nullptr);
    FLImage* image() const { return mImage.get(); }
    FLRect extent() const { return mImage ? mImage->extent() : FLRect::null(); }
    std::string description() const override { return "<FLSampler>"; }

private:
    FLSampler() = default;
    FLImageRef mImage;
};

// Region rule of a general kernel: (index of the sampler argument, destination rect, user info) -> rect.
using FLKernelROICallback = std::function<FLRect(int index, const FLRect& destination, const bk::Object* userInfo)>;

class FLKernel : public FLObject {
public:
    // The kernels of text in declaration order; empty when the text was not built or does not match.
    static std::vector<bk::Ref<FLKernel>> kernelsWithString(const std::string& text);

    const std::string& name() const { return mDecl.name; }
    const FLKernelDeclaration& declaration() const { return mDecl; }
    bool isColorKernel() const { return !mDecl.isGeneral(); }
    FLFormat outputFormat() const { return mFormat; }
    bool preservesOpacity() const { return mDecl.preservesOpacity; }

    // The default region-of-interest callback: the name of a method of the filter that applies the
    // kernel; empty for none.
    void setROISelector(const std::string& callbackName);
    std::string roiCallbackName() const;

    // Applies the kernel over extent. Arguments follow the parameters: images or samplers for __sample
    // and sampler parameters, numbers for float, vectors for float2/3/4. roi may be empty (every
    // sampler then reads the destination rect). Options: kFLImageAlphaOne. Null (logged) when the
    // arguments do not fit the parameters.
    FLImageRef applyWithExtent(const FLRect& extent, const FLKernelROICallback& roi, const std::vector<const bk::Object*>& arguments,
                               const bk::Object* userInfo, const bk::Dictionary* options) const;
    // The older form: the extent comes from kFLApplyOptionDefinition (else the first image's extent),
    // kFLApplyOptionColorSpace matches image arguments in (samplers keep their own matching) and the
    // output back, kFLApplyOptionUserInfo goes to roi.
    FLImageRef apply(const std::vector<const bk::Object*>& arguments, const bk::Dictionary* options,
                     const FLKernelROICallback& roi = nullptr) const;

    std::string description() const override { return "<FLKernel " + mDecl.name + ">"; }

protected:
    FLKernel(FLKernelDeclaration decl, const FLNativeKernel* native);

    FLKernelDeclaration mDecl;
    const FLNativeKernel* mNative;
    FLFormat mFormat;
    mutable std::mutex mMutex;
    std::string mROICallbackName;
};

class FLColorKernel final : public FLKernel {
public:
    // Colour kernels: the extent is the first image's extent.
    FLImageRef applyWithArguments(const std::vector<const bk::Object*>& arguments, const bk::Dictionary* options) const;

private:
    using FLKernel::FLKernel;
    friend class FLKernel;
};

// Log lines of the framework (console log).
void flLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
