/*
 * Sets up RAW environments for different sensor kinds and options and checks what each set-up
 * holds, prints, gives back or refuses. A RawEnvironment does the work in its constructor, reports
 * success in ok and leaves its state open to inspection through env. Expected values come from the
 * shared tables kRawProgramNames and kRawKernels, the second of which has a test of its own that
 * needs no device. The case of an absent program file runs in child processes, which hand back
 * their verdict as an exit code.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "recon/opencl/RawKernels.h"
#include "recon/opencl/tests/RawTestSupport.h"
#include "testing/ScratchDir.h"

namespace {

using namespace rawtest;

// The end values are exclusive, and the ranges join without gaps: type 9 owns programs 15 and 16
// and kernels 41 to 56, and type 27 starts at program 17 and kernel 57.
struct kindCase_s {
    int32_t bitmapType;
    int32_t firstProgram, endProgram;
    int32_t firstKernel, endKernel;
    int32_t nProducts, product;
};

// Sensor kinds set up by bitmapType, at the kinds' edges.
const kindCase_s kKinds[] = {
    {8, 0, 15, 0, 41, 19, 18},   {31, 0, 15, 0, 41, 19, 18},  {0, 0, 15, 0, 41, 19, 18},
    {9, 15, 17, 41, 57, 19, 18}, {26, 15, 17, 41, 57, 19, 18}, {27, 17, 20, 57, 75, 20, 19},
    {30, 17, 20, 57, 75, 20, 19},
};

TEST(RawEnvironment, EachSensorKindSetsUpOnlyItsOwnProgramsAndKernels) {
    SKIP_WITHOUT_OPENCL();
    for (const kindCase_s& c : kKinds) {
        SCOPED_TRACE(c.bitmapType);
        reconstructionDataV4_s record = plainBayerRecord(c.bitmapType);
        // The environment keeps the address of these tables rather than a copy, as the check of nt
        // shows, so they are declared before it and destroyed after it.
        _noiseTables tables{};
        RawEnvironment e(record, 0, &tables);
        ASSERT_TRUE(e.ok);
        const openCLRawEnvironment_s& env = *e.env;
        EXPECT_EQ(env.initialized, 1);
        EXPECT_EQ(env.nProducts, c.nProducts);
        EXPECT_EQ(env.product, c.product);
        EXPECT_EQ(env.lastAllocateBuffersWidth, -1);
        EXPECT_EQ(env.lastAllocateBuffersShow, -1);
        EXPECT_EQ(env.nt, &tables);
        EXPECT_EQ(env.dataV4.bitmapType, c.bitmapType);
        EXPECT_FALSE(env.outputHalf);
        EXPECT_NE(std::string(env.GPUDeviceName), "");
        EXPECT_EQ(env.C.nKernelIDs, 75);
        EXPECT_EQ(env.C.nProgramIDs, 20);
        for (int32_t p = 0; p < 20; ++p) {
            const bool own = p >= c.firstProgram && p < c.endProgram;
            EXPECT_EQ(env.C.programs[p] != nullptr, own) << p;
            if (own) {
                EXPECT_STREQ(env.C.programNames[p], kRawProgramNames[p]);
            }
        }
        for (int32_t k = 0; k < 75; ++k) {
            const bool own = k >= c.firstKernel && k < c.endKernel;
            const openCLKernelInfo_s& info = env.C.kernelInfoRecords[k];
            EXPECT_EQ(env.C.kernels[k] != nullptr, own) << k;
            if (own) {
                EXPECT_STREQ(info.functionName, kRawKernels[k].functionName);
                EXPECT_EQ(info.programID, kRawKernels[k].programID);
                EXPECT_EQ(info.width, kRawKernels[k].width);
                EXPECT_EQ(info.height, kRawKernels[k].height);
            } else {
                // 0 is a real program ID, so a slot that was not set up is marked with -1.
                EXPECT_EQ(info.programID, -1) << k;
                EXPECT_EQ(info.name, nullptr) << k;
            }
        }
    }
}

TEST(RawEnvironment, TheGPUFormLeavesOutOnlyTheCPUOnlyKernels) {
    SKIP_WITHOUT_OPENCL();
    RawEnvironment e(plainBayerRecord(), kGPU, nullptr);
    ASSERT_TRUE(e.ok);
    // The flags in kRawKernels and the kernels that the GPU set-up creates are both held to this
    // list, so changing a CPUonly flag means changing the list too.
    const std::set<int32_t> cpuOnly{2, 5, 8, 9, 13, 19, 21, 23, 25, 27, 28};
    for (int32_t k = 0; k < 41; ++k) {
        EXPECT_EQ(kRawKernels[k].CPUonly == 1, cpuOnly.count(k) == 1) << k;
        EXPECT_EQ(e.env->C.kernels[k] == nullptr, cpuOnly.count(k) == 1) << k;
    }
    EXPECT_TRUE(e.env->C.GPU);
}

TEST(RawEnvironment, KernelTableIsCompleteAndGrouped) {
    std::set<std::string> functions;
    for (int32_t k = 0; k < kRawKernelCount; ++k) {
        const rawKernelInfo_s& r = kRawKernels[k];
        ASSERT_NE(r.functionName, nullptr) << k;
        EXPECT_TRUE(functions.insert(r.functionName).second) << r.functionName;
        const int32_t program = r.programID;
        // Kernel 40 must belong to a program up to 14, kernel 41 to 15 or 16, and kernel 57 to 17
        // or above, the same borders that kKinds uses.
        const bool inGroup = k < 41 ? program <= 14 : k < 57 ? program == 15 || program == 16 : program >= 17;
        EXPECT_TRUE(inGroup) << k;
        EXPECT_GT(r.width, 0);
        EXPECT_GT(r.height, 0);
    }
    EXPECT_STREQ(kRawKernels[35].functionName, "demosaic");
    EXPECT_EQ(kRawKernels[28].width, 8);
    EXPECT_EQ(kRawKernels[28].height, 2);
    EXPECT_STREQ(kRawKernels[74].functionName, "FujiEXRCMOSResample2");
}

TEST(RawEnvironment, TimingPrintsTheThreeSetUpSteps) {
    SKIP_WITHOUT_OPENCL();
    Captured out;
    RawEnvironment e(plainBayerRecord(), 512, nullptr);
    const std::string text = out.text();
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(e.env->showTiming, 1);
    for (const char* step : {"initialize (RAW) context", "compile (RAW) programs", "create (RAW) compute kernels"})
        EXPECT_NE(text.find(step), std::string::npos) << step;
}

TEST(RawEnvironment, ReinitialisingAndReleasingTwiceIsSafe) {
    SKIP_WITHOUT_OPENCL();
    RawEnvironment e(plainBayerRecord(), 0, nullptr);
    ASSERT_TRUE(e.ok);
    // Selection -1 gives buffers 0 to 18 host memory, so the second set-up has something to give
    // back in each slot.
    ASSERT_TRUE(allocateBuffers(64, 64, e.env.get(), -1));
    // The second set-up gives back the first one's host buffers and queue (checked by the leak checker).
    ASSERT_TRUE(initRawEnvironment(e.env.get(), plainBayerRecord(26), 0, opencltest::kernelDirectory().c_str(),
                                   nullptr));
    EXPECT_EQ(e.env->C.nKernelIDs, 75);
    for (uint16_t* m : e.env->mems) EXPECT_EQ(m, nullptr);
    releaseRawEnvironment(e.env.get());
    EXPECT_EQ(e.env->initialized, 0);
}

// Set-up from a folder without one program file (neither binary nor source). Program builds are cached
// per file name and device for the whole process, so each case runs in a fresh process.
int setUpWithoutResample(int32_t bitmapType, bool succeeds) {
    namespace fs = std::filesystem;
    const std::string scratch = telmora::testing::makeScratchDir("raw-environment");
    if (scratch.empty()) return 1;
    const fs::path folder = fs::path(scratch) / "OpenCL";
    fs::create_directories(folder);
    // rfind with position 0 matches only at the start of the name, so longer names that begin with
    // FujiEXRResample.cl are left out as well.
    for (const fs::directory_entry& f : fs::directory_iterator(fs::path(opencltest::kernelDirectory()) / "OpenCL"))
        if (f.path().filename().string().rfind("FujiEXRResample.cl", 0) != 0)
            fs::copy_file(f.path(), folder / f.path().filename());
    // 0 means as expected, 1 no scratch folder, 2 a set-up result that differs from succeeds, 3 a
    // failure line absent from the output, and 4 a failed set-up that kept its command queue or
    // its initialized mark.
    int code = 0;
    {
        Captured out;
        RawEnvironment e(plainBayerRecord(bitmapType), 0, nullptr, scratch);
        const std::string text = out.text();
        if (e.ok != succeeds)
            code = 2;
        else if (!succeeds && text.find("setUpOpenCLEnvironment: compileOpenCLFujiEXRCMOSPrograms failed\n") ==
                                  std::string::npos)
            code = 3;
        else if (!succeeds && (e.env->C.commands || e.env->initialized))
            code = 4;
    }
    telmora::testing::removeScratchDir(scratch);
    return code;
}

TEST(RawEnvironment, AMissingResampleProgramFailsOnlyTheEXRCMOSSetUp) {
    SKIP_WITHOUT_OPENCL();
    // The threadsafe style starts the test binary again for each death test instead of just
    // forking, so the child does not inherit programs that this process has already built.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(setUpWithoutResample(27, false)), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(std::exit(setUpWithoutResample(0, true)), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(std::exit(setUpWithoutResample(20, true)), testing::ExitedWithCode(0), "");
}

}  // namespace
