#pragma once
// The fixed kernel ids of the demosaic environment: Bayer 0..40, X-Trans 41..56, EXR CMOS 57..74. Each
// environment creates only the kernels of its sensor kind.

#include <cstdint>

enum rawKernelID : int32_t {
    kBlackDespeckleKernel = 0,
    kBlackDespeckleFLKernel = 1,
    kBlackDespeckleQ8Kernel = 2,
    kBlackDespeckleSubtractPremul1Kernel = 3,
    kBlackDespeckleSubtractPremul1FLKernel = 4,
    kBlackDespeckleSubtractPremulQ8Kernel = 5,
    kGreenSplitCorrectionKernel = 6,
    kBlackSubtractAndPremultiplyKernel = 7,
    kBlackSubtractAndPremultiplyQ8Kernel = 8,
    kStuckPixelEliminationKernel = 9,
    kStuckPixelGPUKernel = 10,
    kDespeckleKernel = 11,
    kDespeckle2Kernel = 12,
    kHighlightRecoveryKernel = 13,
    kHighlightRecovery1Kernel = 14,
    kPanasonicChromaticAberrationKernel = 15,
    kHalfSizeImageKernel = 16,
    kHalfSizeImage1Kernel = 17,
    kHighFrequencyKernel = 18,
    kHighFrequencyQ4Kernel = 19,
    kHalfSizePerceptualKernel = 20,
    kHalfSizePerceptualQ4Kernel = 21,
    kPowerBlurHorizontalKernel = 22,
    kPowerBlurHorizontalQ4Kernel = 23,
    kPowerBlurVerticalKernel = 24,
    kPowerBlurVerticalQ4Kernel = 25,
    kPowerBlur3X3Kernel = 26,
    kPowerBlur3X3Q4Kernel = 27,
    kAdaptiveNormalizationGPUKernel = 28,
    kAdaptiveNormalizationGPU1Kernel = 29,
    kAdaptiveNormalizationMoireKernel = 30,
    kAdaptiveNormalizationSimpleKernel = 31,
    kRedBlueReconstructionRGBKernel = 32,
    kRedBlueReconstructionRGBMoireKernel = 33,
    kRedBlueReconstructionRGBFLKernel = 34,
    kDemosaicKernel = 35,
    kMonochromeNoiseKernel = 36,
    kFirstXTransKernel = 41,
    kFujiStuckPixelEliminationKernel = 42,
    kHighlightRecoveryFujiXTransKernel = 44,
    kFirstEXRCMOSKernel = 57,
    kHighlightRecoveryFujiEXRCMOSKernel = 59,
    kRawKernelCount = 75,
};

struct rawKernelInfo_s {
    const char* functionName;
    const char* name;  // used in messages and timing
    int32_t programID;
    int32_t width;  // pixels per work-item
    int32_t height;
    int32_t CPUonly;
};

extern const rawKernelInfo_s kRawKernels[kRawKernelCount];

// Program names by program id: Bayer 0..14, X-Trans 15..16, EXR CMOS 17..19.
constexpr int32_t kRawProgramCount = 20;
extern const char* const kRawProgramNames[kRawProgramCount];
