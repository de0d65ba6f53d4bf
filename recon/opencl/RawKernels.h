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
    kFujiXTransBlackSubtractAndPremultiplyKernel = 41,
    kFujiStuckPixelEliminationKernel = 42,
    kFujiXTransGreenDespeckleKernel = 43,
    kHighlightRecoveryFujiXTransKernel = 44,
    kFujiXTransCACorrectionKernel = 45,
    kFujiXTransRedBlueReconstructionKernel = 46,
    kDefringeXTransKernel = 47,
    kMinmaxGXTransKernel = 48,
    kFujiXTransDirectionsKernel = 49,
    kFujiMiniGreenReconstructionKernel = 50,
    kFujiXTransGradientKernel = 51,
    kFujiXTransDirectionsPostGreenReconstructionKernel = 52,
    kFujiXTransDirectionProcessingKernel = 53,
    kFujiXTransGreenReconstructionKernel = 54,
    kFujiXTransGreenSmoothingKernel = 55,
    kFujiXTransMakeRedBluePlanar2Kernel = 56,
    kFirstEXRCMOSKernel = 57,
    kFujiEXRCMOSBlackSubtractAndPremultiplyKernel = 57,
    kFujiEXRCMOSGreenDespeckle2Kernel = 58,
    kHighlightRecoveryFujiEXRCMOSKernel = 59,
    kFujiEXRCMOSRedBlueReconstructionKernel = 61,
    kDefringeEXRCMOSKernel = 62,
    kSmoothEXRCMOSKernel = 63,
    kMinmaxGEXRCMOS2Kernel = 65,
    kFujiEXRCMOSDirections2Kernel = 66,
    kFujiEXRCMOSGradientKernel = 67,
    kFujiEXRCMOSDirectionsPostGreenReconstructionKernel = 68,
    kFujiEXRCMOSDirectionProcessingKernel = 69,
    kFujiEXRCMOSGreenReconstructionKernel = 70,
    kFujiEXRCMOSGreenSmoothingKernel = 71,
    kFujiEXRCMOSResample2Kernel = 74,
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
