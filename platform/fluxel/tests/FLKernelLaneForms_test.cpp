// The lane forms the build generates give the scalar rows' bytes: the framework's own test kernels,
// among them kernels written to exercise the generator (masked branches, returns, breaks and continues
// under conditions, out-parameters, uniform branches and loops).

#include <gtest/gtest.h>

#include <cstring>

#include "platform/fluxel/tests/FLKernelLanesCheck.h"

extern const FLStoredKernelSource kFLKernelSource_flTest;
extern const FLStoredKernelSource kFLKernelSource_flLanes;

namespace {

const FLNativeKernel* kernelNamed(const FLStoredKernelSource& s, const char* name) {
    for (size_t i = 0; s.natives && i < s.natives->count; ++i)
        if (std::strcmp(s.natives->kernels[i].name, name) == 0) return &s.natives->kernels[i];
    return nullptr;
}

TEST(FLKernelLaneForms, GeneratorCasesGiveTheScalarBytes) {
    fllanescheck::checkGroup(kFLKernelSource_flLanes);
}

TEST(FLKernelLaneForms, TestKernelsGiveTheScalarBytes) {
    fllanescheck::checkGroup(kFLKernelSource_flTest);
}

#if __has_include("platform/fluxel/FLKernelLanes.inc")
TEST(FLKernelLaneForms, EveryGeneratorCaseHasALaneFormAtEveryTarget) {
    for (const char* name : {"branches", "loops", "windows", "tables", "guarded"}) {
        const FLNativeKernel* k = kernelNamed(kFLKernelSource_flLanes, name);
        ASSERT_NE(k, nullptr) << name;
        for (simd::Target t : simd::availableTargets()) EXPECT_NE(k->lanes[static_cast<int>(t)], nullptr) << name << " at " << simd::targetName(t);
    }
}

TEST(FLKernelLaneForms, RowsRunTheLaneFormOfTheActiveTargetAndTheScalarOneAtPortable) {
    const FLNativeKernel* k = kernelNamed(kFLKernelSource_flLanes, "loops");
    ASSERT_NE(k, nullptr);
    for (simd::Target t : simd::availableTargets()) {
        simd::CScopedTarget scoped(t);
        const FLNativeRowFunction want = t == simd::Target::portable ? k->row : k->lanes[static_cast<int>(t)];
        EXPECT_EQ(flNativeRowForActiveTarget(*k), want) << simd::targetName(t);
    }
}
#endif

}  // namespace
