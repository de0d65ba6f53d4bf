// Every kernel of the plug-in's groups that has a lane form gives its scalar row's bytes, at every
// vector target the machine has.

#include <gtest/gtest.h>

#include "filters/kernels/KernelSources.h"
#include "platform/fluxel/tests/FLKernelLanesCheck.h"

namespace {

struct Group {
    const char* name;
    const FLStoredKernelSource* source;
};

void PrintTo(const Group& g, std::ostream* os) { *os << g.name; }

class KernelLaneForms : public ::testing::TestWithParam<Group> {};

TEST_P(KernelLaneForms, GiveTheScalarRowsBytes) {
    fllanescheck::checkGroup(*GetParam().source);
}



INSTANTIATE_TEST_SUITE_P(Groups, KernelLaneForms,
                         ::testing::Values(Group{"V8LNR", &kKernelSource_V8LNR}, Group{"V8CNR", &kKernelSource_V8CNR},
                                           Group{"DM", &kKernelSource_DM}, Group{"V8VIEW", &kKernelSource_V8VIEW},
                                           Group{"GM", &kKernelSource_GM}, Group{"Boost", &kKernelSource_Boost},
                                           Group{"default", &kKernelSource_default}, Group{"LC", &kKernelSource_LC},
                                           Group{"NR", &kKernelSource_NR}, Group{"HM", &kKernelSource_HM},
                                           Group{"GainMap", &kKernelSource_GainMap}, Group{"deFringe", &kKernelSource_deFringe},
                                           Group{"fringeDirections", &kKernelSource_fringeDirections},
                                           Group{"fringeEdges", &kKernelSource_fringeEdges}),
                         [](const ::testing::TestParamInfo<Group>& i) { return std::string(i.param.name); });

#if __has_include("platform/fluxel/FLKernelLanes.inc")
// The groups the default render spends its time in run lane forms for every kernel.
TEST(KernelLaneFormsOfTheDefaultRender, CoverEveryKernel) {
    for (const Group& g : {Group{"V8LNR", &kKernelSource_V8LNR}, Group{"V8CNR", &kKernelSource_V8CNR},
                           Group{"DM", &kKernelSource_DM}, Group{"V8VIEW", &kKernelSource_V8VIEW}}) {
        ASSERT_NE(g.source->natives, nullptr) << g.name;
        for (size_t i = 0; i < g.source->natives->count; ++i) {
            const FLNativeKernel& k = g.source->natives->kernels[i];
            for (simd::Target t : simd::availableTargets())
                EXPECT_NE(k.lanes[static_cast<int>(t)], nullptr) << g.name << "." << k.name << " at " << simd::targetName(t);
        }
    }
}
#endif

}  // namespace
