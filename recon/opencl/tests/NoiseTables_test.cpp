#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "recon/opencl/NoiseTables.h"
#include "recon/opencl/reference/NoiseTablesReference.h"
#include "recon/opencl/tests/NumpyCheck.h"
#include "recon/opencl/tests/OpenCLTestSupport.h"
#include "testing/Expect.h"

namespace {

using opencltest::zeroed;

// A noise environment on the CPU device, or through the GPU paths on it; released at the end.
struct Environment {
    explicit Environment(const reconstructionDataV4_s& record, uint32_t flags = 0) : env(zeroed<openCLNoiseEnvironment_s>()) {
        setOpenCLGPUUsesCPUDevice(flags & 1);
        ok = initNoiseEnvironment(env.get(), record, flags, opencltest::kernelDirectory().c_str());
        setOpenCLGPUUsesCPUDevice(false);
    }
    ~Environment() { releaseNoiseEnvironment(env.get()); }
    decltype(zeroed<openCLNoiseEnvironment_s>()) env;
    bool ok = false;
};

struct Tables {
    Tables() { std::memset(&t, 0, sizeof t); }
    ~Tables() { releaseNoiseTables(&t); }
    _noiseTables t;
};

template <typename T>
std::vector<T> entries(const void* table, int index) {
    const T* p = static_cast<const T*>(table);
    return std::vector<T>(p, p + kNoiseTableShapes[index].entries);
}

TEST(NoiseTables, DeviceTablesEqualTheReferenceForBothKernelForms) {
    SKIP_WITHOUT_OPENCL();
    const reconstructionDataV4_s record = opencltest::noisyRecord();
    noiseReductionParams_s params{};
    struct Form {
        const char* what;
        uint32_t flags;
        int32_t tableKernel, recipKernel;
    } forms[] = {{"CPU", 0, kTableCalcQ16Kernel, kRecipTableQ16Kernel},
                 {"CPU, auto-vectorizer", 256, kTableCalcQ16Kernel, kRecipTableKernel},
                 {"GPU paths", 1, kTableCalcKernel, kRecipTableKernel}};
    std::vector<uint16_t> reference16[7];
    std::vector<uint32_t> variance(65536), reciprocal(66000);
    void* tables[8];
    for (int i = 0; i < 7; ++i) tables[i] = (reference16[i] = std::vector<uint16_t>(65536)).data();
    tables[7] = variance.data();
    computeReferenceNoiseTables(noiseVarsFromReconstructionData(record), tables);
    computeReferenceReciprocalTable(reciprocal.data());
    for (const Form& f : forms) {
        SCOPED_TRACE(f.what);
        Environment e(record, f.flags);
        ASSERT_TRUE(e.ok);
        EXPECT_EQ(e.env->C.kernels[kTableCalcQ16Kernel] != nullptr, !(f.flags & 1));
        Tables out;
        std::vector<openCLLaunchRecord_s> trace;
        setOpenCLLaunchTrace(&trace);
        const bool made = computeNoiseTables(e.env.get(), false, &out.t, record, params);
        setOpenCLLaunchTrace(nullptr);
        ASSERT_TRUE(made);
        ASSERT_EQ(trace.size(), 2u);
        EXPECT_EQ(trace[0].kernelID, f.tableKernel);
        EXPECT_EQ(trace[0].argumentSizes, (std::vector<int32_t>{8, 8, 8, 8, 8, 8, 8, 8, 16, 16, 16, 16, 16, 16, 16}));
        EXPECT_EQ(trace[1].kernelID, f.recipKernel);
        for (int i = 0; i < 7; ++i) EXPECT_EQ(entries<uint16_t>(out.t.tables[i], i), reference16[i]) << "table " << i;
        EXPECT_EQ(entries<uint32_t>(out.t.tables[7], 7), variance);
        EXPECT_EQ(entries<uint32_t>(out.t.tables[8], 8), reciprocal);
        // The tables are not flat: the noise rises with the level.
        EXPECT_LT(reference16[3][100], reference16[3][60000]);
        EXPECT_EQ(reference16[6][65535], 65535);
    }
}

TEST(NoiseTables, MaximaAndThresholdsEqualNumpyOnTheTablesReadBack) {
    SKIP_WITHOUT_OPENCL();
    ASSERT_TRUE(opencltest::NumpyCheck::available()) << "python3 with numpy is needed";
    const reconstructionDataV4_s record = opencltest::noisyRecord();
    Environment e(record);
    ASSERT_TRUE(e.ok);
    Tables out;
    ASSERT_TRUE(computeNoiseTables(e.env.get(), true, &out.t, record, noiseReductionParams_s{}));
    const int32_t ours[3][3] = {{out.t.redMaxNoise, out.t.redSN1, out.t.redSN2},
                                {out.t.greenMaxNoise, out.t.greenSN1, out.t.greenSN2},
                                {out.t.blueMaxNoise, out.t.blueSN1, out.t.blueSN2}};
    opencltest::NumpyCheck numpy;
    for (int c = 0; c < 3; ++c) {
        numpy.write("p", static_cast<const uint16_t*>(out.t.tables[2 * c]), 65536);
        std::istringstream theirs(numpy.run("stats " + opencltest::hexFloat(record.minimumSignalToNoiseRatio) + " " +
                                            opencltest::hexFloat(record.maximumSignalToNoiseRatio) + " " +
                                            numpy.path("p")));
        int32_t max = -1, sn1 = -1, sn2 = -1;
        theirs >> max >> sn1 >> sn2;
        EXPECT_EQ(ours[c][0], max) << c;
        EXPECT_EQ(ours[c][1], sn1) << c;
        EXPECT_EQ(ours[c][2], sn2) << c;
        EXPECT_LT(sn1, sn2);
    }
    // Identity boost, the host tables in place, the variables and parameters of the record.
    EXPECT_EQ(static_cast<const uint16_t*>(out.t.tables[kBoostTable])[1000], 1000);
    EXPECT_EQ(static_cast<const int32_t*>(out.t.tables[kReciprocal2Table])[3], 21845);
    EXPECT_EQ(out.t.N.factor4[1], record.factors[1]);
}

TEST(NoiseTables, AThresholdStaysAt65535WhenNoLevelQualifies) {
    std::vector<uint16_t> p(65536);
    for (int i = 0; i < 65536; ++i) p[i] = uint16_t(std::min(65535, i / 2 + 1));
    EXPECT_EQ(signalToNoiseThreshold(p.data(), 2.0f), 65535);
    EXPECT_EQ(signalToNoiseThreshold(p.data(), 1.0f), 3);
}

TEST(NoiseTables, RecordsTheTablesCannotBeMadeOfAreRefusedWithALine) {
    SKIP_WITHOUT_OPENCL();
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        void (*spoil)(reconstructionDataV4_s&, float, float);
        const char* line;
    } cases[] = {
        {"zero factor", [](reconstructionDataV4_s& r, float, float) { r.factors[1] = 0.0f; }, "factor 1"},
        {"negative factor", [](reconstructionDataV4_s& r, float, float) { r.factors[2] = -3.0f; }, "factor 2"},
        {"NaN factor", [](reconstructionDataV4_s& r, float n, float) { r.factors[0] = n; }, "factor 0"},
        {"infinite factor", [](reconstructionDataV4_s& r, float, float i) { r.factors[0] = i; }, "factor 0"},
        {"NaN coefficient", [](reconstructionDataV4_s& r, float n, float) { r.signalNoiseModels[3].b = n; },
         "noise model of colour 1"},
        {"black at clip", [](reconstructionDataV4_s& r, float, float) { r.clipLevels[0] = r.blackLevels[2]; },
         "black level 512.25 of colour 0"},
        {"no clip levels", [](reconstructionDataV4_s& r, float, float) { r.clipLevels[2] = 0.0f; }, "of colour 2"},
    };
    const size_t pages = opencltest::settledLiveHostBuffers();
    reconstructionDataV4_s good = opencltest::noisyRecord();
    Environment e(good);
    ASSERT_TRUE(e.ok);
    for (const Case& c : cases) {
        reconstructionDataV4_s r = good;
        c.spoil(r, nan, inf);
        Tables out;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(computeNoiseTables(e.env.get(), false, &out.t, r, noiseReductionParams_s{})) << c.what;
        const std::string text = testing::internal::GetCapturedStdout();
        EXPECT_EQ(text.rfind("computeNoiseTables: ", 0), 0u) << c.what;
        EXPECT_NE(text.find(c.line), std::string::npos) << c.what << ": " << text;
        for (void* t : out.t.tables) EXPECT_EQ(t, nullptr);
    }
    EXPECT_EQ(opencltest::liveHostBuffersSettledAt(pages), pages);
}

TEST(NoiseTables, AForcedFailureLeaksNothing) {
    SKIP_WITHOUT_OPENCL();
    const reconstructionDataV4_s record = opencltest::noisyRecord();
    const size_t pages = opencltest::settledLiveHostBuffers();
    {
        Environment e(record);
        ASSERT_TRUE(e.ok);
        Tables out;
        // A pool nearly full: the 65th entry throws past the tables made so far.
        e.env->C.nSharedBuffers = 60;
        EXPECT_TRUE(throwsTelmora([&] { computeNoiseTables(e.env.get(), false, &out.t, record, noiseReductionParams_s{}); }));
        EXPECT_EQ(e.env->C.nSharedBuffers, 0);
        for (void* m : e.env->mems) EXPECT_EQ(m, nullptr);
        // No queue: the launch fails, the tables go.
        clReleaseCommandQueue(e.env->C.commands);
        e.env->C.commands = nullptr;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(computeNoiseTables(e.env.get(), false, &out.t, record, noiseReductionParams_s{}));
        EXPECT_NE(testing::internal::GetCapturedStdout().find("computeNoiseTables: tableCalc failed\n"),
                  std::string::npos);
        for (void* m : e.env->mems) EXPECT_EQ(m, nullptr);
        for (void* t : out.t.tables) EXPECT_EQ(t, nullptr);
    }
    EXPECT_EQ(opencltest::liveHostBuffersSettledAt(pages), pages);
}

TEST(NoiseTables, ASecondImageGetsFreshTablesAndTheFirstKeepsItsOwn) {
    SKIP_WITHOUT_OPENCL();
    reconstructionDataV4_s first = opencltest::noisyRecord();
    Environment e(first);
    ASSERT_TRUE(e.ok);
    Tables a, b;
    ASSERT_TRUE(computeNoiseTables(e.env.get(), false, &a.t, first, noiseReductionParams_s{}));
    const std::vector<uint16_t> kept = entries<uint16_t>(a.t.tables[kGreenNoiseTable], kGreenNoiseTable);
    reconstructionDataV4_s second = first;
    for (signalNoiseModel_s& m : second.signalNoiseModels) m.b *= 4.0f;
    ASSERT_TRUE(computeNoiseTables(e.env.get(), false, &b.t, second, noiseReductionParams_s{}));
    for (int i = 0; i < kNoiseTableCount; ++i) EXPECT_NE(a.t.tables[i], b.t.tables[i]);
    EXPECT_EQ(entries<uint16_t>(a.t.tables[kGreenNoiseTable], kGreenNoiseTable), kept);
    EXPECT_GT(static_cast<const uint16_t*>(b.t.tables[kGreenNoiseTable])[30000], kept[30000]);
}

TEST(NoiseTables, SetUpOnAMissingDeviceFailsWithItsLine) {
    SKIP_WITHOUT_OPENCL();
    if (openCLDeviceAvailable(CL_DEVICE_TYPE_GPU)) GTEST_SKIP() << "a GPU device exists here";
    auto env = zeroed<openCLNoiseEnvironment_s>();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(initNoiseEnvironment(env.get(), opencltest::noisyRecord(), 1, opencltest::kernelDirectory().c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error: Failed to create a command commands!\nsetUpNoiseOpenCLEnvironment: initializeContext failed\n");
    releaseNoiseEnvironment(env.get());
}

}  // namespace
