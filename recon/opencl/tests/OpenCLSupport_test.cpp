#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "recon/opencl/OpenCLSupport.h"
#include "recon/opencl/ProgramBinaryFormat.h"
#include "recon/opencl/ProgramBuildOptions.h"
#include "recon/opencl/reference/NoiseTablesReference.h"
#include "recon/opencl/tests/OpenCLTestSupport.h"
#include "testing/Expect.h"
#include "testing/ScratchDir.h"

namespace {

using opencltest::zeroed;

struct Captured {
    Captured() { testing::internal::CaptureStdout(); }
    std::string text() { return testing::internal::GetCapturedStdout(); }
};

TEST(OpenCLSupport, LaunchGeometry) {
    struct Case {
        int32_t infoWidth, infoHeight, width, height;
        size_t wgs;
        cl_uint dimensions;
        size_t x, y, local;
    } cases[] = {
        {-1, 0, 5000, 7, 64, 1, 64, 0, 64},        // one work-group whatever the width
        {-1, 0, 5000, 7, 4096, 1, 4096, 0, 4096},  // of the kernel's full size
        {8, 0, 1000, 1, 64, 1, 128, 0, 64},        // 125 rounded up to 64's multiple
        {1, 0, 65536, 1, 4096, 1, 65536, 0, 256},  // 256 groups, not 16
        {16, 0, 65536, 1, 4096, 1, 4096, 0, 256},  // 16 groups, not one
        {16, 0, 66000, 1, 4096, 1, 4352, 0, 256},  // 4125 rounded up to 256's multiple
        {8, 2, 1568, 1040, 4096, 2, 256, 520, 256},
        {2, 2, 1568, 1040, 4096, 2, 1024, 520, 256},
        {2, -1, 10, 99, 4, 2, 8, 1, 4},            // a range of one row
        {2, 2, 10, 9, 4, 2, 8, 5, 4},
        {6, 6, 36, 36, 256, 2, 256, 6, 256},
        {1, 1, 300, 2, 257, 2, 512, 2, 256},
    };
    for (const Case& c : cases) {
        openCLKernelInfo_s info{c.infoWidth, c.infoHeight, "k", 0, "k", 0, 0};
        openCLLaunchGeometry_s g{};
        ASSERT_TRUE(openCLLaunchGeometry(info, c.width, c.height, c.wgs, &g)) << c.infoWidth << "x" << c.infoHeight;
        SCOPED_TRACE(::testing::Message() << c.infoWidth << "x" << c.infoHeight << " over " << c.width << "x" << c.height
                                          << ", work-group size " << c.wgs);
        EXPECT_EQ(g.dimensions, c.dimensions);
        EXPECT_EQ(g.global[0], c.x);
        EXPECT_EQ(g.local[0], c.local);
        if (c.dimensions == 2) {
            EXPECT_EQ(g.global[1], c.y);
            EXPECT_EQ(g.local[1], 1u);
        }
    }
    openCLLaunchGeometry_s g{};
    for (int32_t w : {0, -2}) EXPECT_FALSE(openCLLaunchGeometry(openCLKernelInfo_s{w, 0, "k", 0, "k", 0, 0}, 10, 1, 64, &g));
    EXPECT_FALSE(openCLLaunchGeometry(openCLKernelInfo_s{1, -2, "k", 0, "k", 0, 0}, 10, 1, 64, &g));
    EXPECT_FALSE(openCLLaunchGeometry(openCLKernelInfo_s{1, 0, "k", 0, "k", 0, 0}, 10, 1, 0, &g));
}

TEST(OpenCLSupport, ArgumentsThatDoNotFitRefuseTheLaunch) {
    struct Case {
        const char* what;
        void (*add)(openCLKernelArgs_s*);
        const char* line;
    } cases[] = {
        {"11 buffers", [](openCLKernelArgs_s* a) { for (int i = 0; i < 11; ++i) addBufferArg(a, nullptr); },
         "too many buffer arguments for kernel index 7\n"},
        {"11 shapes", [](openCLKernelArgs_s* a) { for (int i = 0; i < 11; ++i) addShapeArg(a, 0, 0); },
         "too many shape arguments for kernel index 7\n"},
        {"41 others", [](openCLKernelArgs_s* a) { int v = 0; for (int i = 0; i < 41; ++i) addOtherArg(a, 4, &v); },
         "too many other arguments for kernel index 7\n"},
        {"65 bytes", [](openCLKernelArgs_s* a) { char v[65] = {}; addOtherArg(a, 65, v); },
         "other argument 0 maximum size exceeded for kernel 7\n"},
    };
    for (const Case& c : cases) {
        openCLKernelArgs_s args;
        initKernelArgs(&args, 7);
        Captured out;
        c.add(&args);
        EXPECT_EQ(out.text(), c.line) << c.what;
        EXPECT_NE(args.error, 0) << c.what;
    }
    openCLKernelArgs_s args;
    initKernelArgs(&args, 7);
    char value[64];
    std::memset(value, 5, sizeof value);
    addOtherArg(&args, 64, value);
    addOtherArg(&args, 256, nullptr);  // local memory
    EXPECT_EQ(args.error, 0);
    ASSERT_EQ(args.nOtherArgs, 2);
    EXPECT_EQ(args.otherArgs[0].value[63], 5);
    EXPECT_TRUE(args.otherArgs[1].isLocal);
    EXPECT_EQ(args.otherArgs[1].size, 256);

    auto ctx = zeroed<openCLContext_s>();
    initKernelArgs(&args, 7);
    args.error = CL_INVALID_ARG_SIZE;
    Captured out;
    EXPECT_FALSE(setKernelArgsAndRun(ctx.get(), &args));
    EXPECT_EQ(out.text().rfind("Error: Failed to set kernel 7 arguments index! ", 0), 0u);
}

TEST(OpenCLSupport, TablesRefuseTheEntryPastTheirSize) {
    auto ctx = zeroed<openCLContext_s>();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(addSharedBufferShape(ctx.get(), 1, 4, 4, 1, 2, CL_MEM_READ_WRITE, 0));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(addProgramName(ctx.get(), "p"));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(addKernel(ctx.get(), 1, 0, "k", 0, "k", 0));
    Captured out;
    EXPECT_FALSE(addSharedBufferShape(ctx.get(), 1, 4, 4, 1, 2, CL_MEM_READ_WRITE, 0));
    EXPECT_FALSE(addProgramName(ctx.get(), "p"));
    EXPECT_FALSE(addKernel(ctx.get(), 1, 0, "k", 0, "k", 0));
    EXPECT_EQ(out.text(),
              "Error: maximum number of shapes of shared buffers exceeded!\n"
              "Error: maximum number of program files exceeded!\n"
              "Error: maximum number of kernels exceeded!\n");
    ctx->nSharedBuffers = 64;
    EXPECT_TRUE(throwsTelmora([&] { allocateSharedBuffer(ctx.get(), 4, 4, 1, 2, CL_MEM_READ_WRITE, nullptr, 0); }));
    ctx->nSharedBuffers = 0;
}

// A pool of entries without memory objects: the search only reads their fields.
void addEntry(openCLContext_s* ctx, uint64_t w, uint64_t h, int32_t spp, int32_t bps, uint64_t flags, bool inUse = false) {
    ctx->sharedBuffers[ctx->nSharedBuffers++] =
        _OpenCLSharedBuffer{w * h * uint64_t(spp * bps), w, h, spp, bps, 0, flags, nullptr, inUse, false, 0, -1};
}

TEST(OpenCLSupport, PoolSearchPrefersTheExactShapeAndNeverHandsOutCallerMemory) {
    auto ctx = zeroed<openCLContext_s>();
    openCLContext_s* c = ctx.get();
    addEntry(c, 64, 64, 3, 2, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR);  // 0: over caller memory
    addEntry(c, 64, 64, 3, 2, CL_MEM_READ_WRITE);                        // 1: larger
    addEntry(c, 32, 32, 1, 2, CL_MEM_READ_WRITE, true);                  // 2: exact, in use
    addEntry(c, 32, 32, 1, 2, CL_MEM_READ_WRITE);                        // 3: exact
    addEntry(c, 128, 16, 1, 2, CL_MEM_READ_WRITE);                       // 4: large enough
    EXPECT_EQ(findSharedBuffer(c, 32, 32, 1, 2, 5), &c->sharedBuffers[3]);
    EXPECT_EQ(c->sharedBuffers[3].tag, 5);
    _OpenCLSharedBuffer* reshaped = findSharedBuffer(c, 16, 16, 3, 2, 6);
    EXPECT_EQ(reshaped, &c->sharedBuffers[1]);
    EXPECT_EQ(reshaped->width, 16u);
    EXPECT_EQ(reshaped->samplesPerPixel, 3);
    EXPECT_EQ(reshaped->size, 64u * 64 * 6);  // the memory object's size stays
    EXPECT_EQ(findSharedBuffer(c, 64, 32, 1, 2, 7), &c->sharedBuffers[4]);
    // Only the caller's memory of the exact shape is left: findSharedBuffer never takes it.
    Captured out;
    EXPECT_EQ(findSharedBuffer(c, 64, 64, 3, 2, 8), nullptr);
    EXPECT_EQ(out.text().rfind("insufficient buffers (looking for (64 by 64) 3 components 2 bytes per sample\n"
                               "  buffer 0 width 64 height 64 spp 3 bps 2 inUse 0 tag -1\n", 0),
              0u);
    EXPECT_EQ(findSharedBufferWithTag(c, 64, 64, 3, 2, 9), &c->sharedBuffers[0]);
}

TEST(OpenCLSupport, ReservationsAndReturns) {
    auto ctx = zeroed<openCLContext_s>();
    openCLContext_s* c = ctx.get();
    addEntry(c, 8, 8, 1, 2, CL_MEM_READ_WRITE);
    _OpenCLSharedBuffer* b = &c->sharedBuffers[0];
    EXPECT_TRUE(reserveBuffer(c, b, 3));
    {
        Captured out;
        EXPECT_FALSE(reserveBuffer(c, b, 4));  // two owners of one buffer: refused
        EXPECT_FALSE(reserveBuffer(c, nullptr, 4));
        EXPECT_EQ(out.text(), "reserveBuffer: buffer is already in use\nreserveBuffer: buffer is NULL\n");
    }
    EXPECT_EQ(b->tag, 3);
    useBuffer(c, b);
    _OpenCLSharedBuffer* held = b;
    returnBuffer(c, &held);
    EXPECT_EQ(held, nullptr);
    EXPECT_FALSE(b->inUse);
    EXPECT_EQ(b->tag, -1);
    Captured out;
    returnBuffer(c, &held);
    useBuffer(c, b);
    EXPECT_EQ(out.text(), "returnBuffer: buffer is NULL\nuseBuffer: buffer not in use\n");
    EXPECT_FALSE(b->inUse);
}

TEST(OpenCLSupport, TaskTimes) {
    auto ctx = zeroed<openCLContext_s>();
    openCLContext_s* c = ctx.get();
    const std::string longName(200, 'n');
    for (int i = 0; i < 205; ++i) recordTaskTime(c, i % 2 ? 3 : -2, longName.c_str(), 1.0, 1.5);
    EXPECT_EQ(c->ntasks, 200);
    EXPECT_DOUBLE_EQ(c->timeTotals[3], 102 * 0.5);
    EXPECT_DOUBLE_EQ(c->externalTimeTotals[1], 103 * 0.5);
    EXPECT_EQ(std::strlen(c->tasks[0].str), 127u);
    resetKernelInvocations(c);
    EXPECT_EQ(c->timeTotals[3], 0.0);
    EXPECT_EQ(c->ntasks, 200);
}

// A context on the CPU device (or the GPU paths on it), released at the end.
struct Context {
    explicit Context(bool gpu = false) : ctx(zeroed<openCLContext_s>()) {
        ctx->GPU = gpu;
        char name[256];
        ok = initializeContext(ctx.get(), 0, name);
        deviceName = name;
    }
    ~Context() { releaseOpenCLContext(ctx.get()); }
    openCLContext_s* operator->() { return ctx.get(); }
    openCLContext_s* get() { return ctx.get(); }
    cl_program load(const std::string& path, bool autoVectorizer = false) {
        const int32_t id = ctx->nProgramIDs;
        addProgramName(ctx.get(), "test program");
        ctx->programs[id] = loadOpenCLProgram(ctx.get(), id, path.c_str(), path.size(), autoVectorizer);
        return ctx->programs[id];
    }
    decltype(zeroed<openCLContext_s>()) ctx;
    bool ok = false;
    std::string deviceName;
};

std::string tableCalcPath(const char* arch = "cpu") {
    return opencltest::kernelDirectory() + "/OpenCL/table_calc.cl." + arch + ".bin";
}

// A folder of program files under new names, so that no earlier load of this process serves them.
struct ProgramFolder {
    ProgramFolder() : dir(telmora::testing::makeScratchDir("telmora-cl")) {}
    ~ProgramFolder() { telmora::testing::removeScratchDir(dir); }
    std::string add(const std::string& name, const std::string& text) {
        std::ofstream(dir + "/" + name, std::ios::binary) << text;
        return dir + "/" + name;
    }
    static std::string tableCalcSource() {
        std::ifstream in(opencltest::kernelDirectory() + "/OpenCL/table_calc.cl");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::string dir;
};

TEST(OpenCLDevice, OneLaunchInTheTraceAndTheReciprocalTable) {
    SKIP_WITHOUT_OPENCL();
    Context c;
    ASSERT_TRUE(c.ok);
    EXPECT_NE(c.deviceName.find(' '), std::string::npos);  // version, then name
    ASSERT_NE(c.load(tableCalcPath()), nullptr);
    c->nKernelIDs = 0;
    ASSERT_TRUE(addKernel(c.get(), -1, 0, "one group", 0, "recipTable", 0));
    ASSERT_TRUE(addKernel(c.get(), 16, 0, "reciprocal 16", 0, "recipTableQ16", 1));
    ASSERT_TRUE(createOpenCLKernels(c.get(), 0));
    ASSERT_TRUE(createOpenCLKernels(c.get(), 1));
    ASSERT_TRUE(addSharedBufferShape(c.get(), 1, 66000, 1, 1, 4, CL_MEM_READ_WRITE, 0));
    ASSERT_TRUE(allocateBuffersInContext(c.get(), 1, nullptr, 0, nullptr, 0));
    _OpenCLSharedBuffer* table = findSharedBuffer(c.get(), 66000, 1, 1, 4, 2);
    ASSERT_NE(table, nullptr);

    std::vector<openCLLaunchRecord_s> trace;
    setOpenCLLaunchTrace(&trace);
    openCLKernelArgs_s args;
    initKernelArgs(&args, 1);
    addBufferArg(&args, table);
    setKernelArgsWorkSize(&args, 0);
    const bool ran = setKernelArgsAndRun(c.get(), &args);
    setOpenCLLaunchTrace(nullptr);
    ASSERT_TRUE(ran);
    ASSERT_EQ(trace.size(), 1u);
    const openCLLaunchRecord_s& r = trace[0];
    const size_t group = std::min(size_t(c->kernelInfoRecords[1].workGroupSize), kOpenCLLaunchGroupWidth);
    EXPECT_EQ(r.kernelID, 1);
    EXPECT_EQ(r.geometry.dimensions, 1u);
    EXPECT_EQ(r.geometry.local[0], group);
    EXPECT_EQ(r.geometry.global[0], (4125 + group - 1) / group * group);
    EXPECT_EQ(r.argumentSizes, std::vector<int32_t>{int32_t(sizeof(cl_mem))});

    std::vector<uint32_t> device(66000), reference(66000);
    ASSERT_TRUE(readBuffer(c.get(), table->buf, 66000 * 4, device.data()));
    computeReferenceReciprocalTable(reference.data());
    EXPECT_EQ(device, reference);

    // Eleven buffer arguments: refused before anything is enqueued.
    setOpenCLLaunchTrace(&trace);
    initKernelArgs(&args, 0);
    Captured out;
    for (int i = 0; i < 11; ++i) addBufferArg(&args, table);
    EXPECT_FALSE(setKernelArgsAndRun(c.get(), &args));
    out.text();
    setOpenCLLaunchTrace(nullptr);
    EXPECT_EQ(trace.size(), 1u);
}

// The product of a sub-tile lies over its host buffer: reading it back into that memory must leave the
// kernel's values there (no copy onto itself), and reading it elsewhere still copies.
TEST(OpenCLDevice, AReadIntoTheMemoryABufferLiesOverLeavesTheKernelsValues) {
    SKIP_WITHOUT_OPENCL();
    Context c;
    ASSERT_TRUE(c.ok);
    ASSERT_NE(c.load(tableCalcPath()), nullptr);
    c->nKernelIDs = 0;
    ASSERT_TRUE(addKernel(c.get(), 16, 0, "reciprocal 16", 0, "recipTableQ16", 1));
    ASSERT_TRUE(createOpenCLKernels(c.get(), 0));
    std::vector<uint32_t> reference(66000);
    computeReferenceReciprocalTable(reference.data());
    for (size_t bytes : {size_t(66000 * 4), size_t(1000 * 4)}) {
        SCOPED_TRACE(bytes);
        std::vector<uint32_t> host(66000, 0xDEADBEEFu);
        ASSERT_TRUE(allocateSharedBuffer(c.get(), 66000, 1, 1, 4, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, host.data(),
                                         66000));
        _OpenCLSharedBuffer* table = &c->sharedBuffers[c->nSharedBuffers - 1];
        openCLKernelArgs_s args;
        initKernelArgs(&args, 0);
        addBufferArg(&args, table);
        setKernelArgsWorkSize(&args, 0);
        ASSERT_TRUE(setKernelArgsAndRun(c.get(), &args));
        ASSERT_TRUE(readBuffer(c.get(), table->buf, bytes, host.data()));
        EXPECT_EQ(host, reference);
        std::vector<uint32_t> elsewhere(66000, 0xDEADBEEFu);
        ASSERT_TRUE(readBuffer(c.get(), table->buf, bytes, elsewhere.data()));
        EXPECT_TRUE(std::equal(elsewhere.begin(), elsewhere.begin() + ptrdiff_t(bytes / 4), reference.begin()));
        if (bytes < 66000 * 4) {
            EXPECT_EQ(elsewhere[bytes / 4], 0xDEADBEEFu);  // nothing past the size read
        }
        releaseSharedBuffers(c.get());
    }
    // Past the buffer's end: refused, as a plain read is.
    std::vector<uint32_t> host(66000);
    ASSERT_TRUE(allocateSharedBuffer(c.get(), 66000, 1, 1, 4, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, host.data(), 66000));
    EXPECT_FALSE(readBuffer(c.get(), c->sharedBuffers[c->nSharedBuffers - 1].buf, 66001 * 4, host.data()));
    releaseSharedBuffers(c.get());
}

TEST(OpenCLDevice, CPUOnlyKernelsHaveNoObjectOnAGPUContext) {
    SKIP_WITHOUT_OPENCL();
    for (bool gpu : {false, true}) {
        setOpenCLGPUUsesCPUDevice(gpu);
        Context c(gpu);
        setOpenCLGPUUsesCPUDevice(false);
        ASSERT_TRUE(c.ok);
        ASSERT_NE(c.load(tableCalcPath(gpu ? "gpu" : "cpu")), nullptr);
        ASSERT_TRUE(addKernel(c.get(), 16, 0, "reciprocal 16", 0, "recipTableQ16", 1));
        EXPECT_EQ(createOpenCLKernels(c.get(), 0), !gpu) << gpu;
        EXPECT_EQ(c->kernels[0] != nullptr, !gpu);
        EXPECT_EQ(openCLKernelApplies(c.get(), 0), !gpu);
        // A kernel the program lacks: no object, and false.
        ASSERT_TRUE(addKernel(c.get(), 1, 0, "missing", 0, "noSuchKernel", 0));
        Captured out;
        EXPECT_FALSE(createOpenCLKernels(c.get(), 1));
        EXPECT_NE(out.text().find("Error: Failed to create kernel noSuchKernel"), std::string::npos);
    }
}

TEST(OpenCLDevice, TwoEnvironmentsOnTwoThreadsBuildAProgramOnce) {
    SKIP_WITHOUT_OPENCL();
    ProgramFolder folder;
    const std::string name = "shared_" + std::to_string(::getpid()) + ".cl";
    const std::string path = folder.add(name, ProgramFolder::tableCalcSource()) + ".cpu.bin";
    const uint64_t before = openCLProgramBuildCount();
    cl_program programs[2] = {nullptr, nullptr};
    {
        std::thread threads[2];
        Context contexts[2];
        for (int i = 0; i < 2; ++i) threads[i] = std::thread([&, i] { programs[i] = contexts[i].load(path); });
        for (std::thread& t : threads) t.join();
        ASSERT_NE(programs[0], nullptr);
        EXPECT_EQ(programs[0], programs[1]);
        EXPECT_EQ(openCLProgramBuildCount(), before + 1);
    }
    Context later;
    EXPECT_EQ(later.load(path, true), programs[0]);  // the other vectorizer setting: cached
    EXPECT_EQ(openCLProgramBuildCount(), before + 1);
}

TEST(OpenCLDevice, AnIntactBinaryIsUsedAndADamagedOneFallsBackToTheSource) {
    SKIP_WITHOUT_OPENCL();
    std::ifstream in(tableCalcPath(), std::ios::binary);
    const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string_view payload;
    Context probe;
    ASSERT_TRUE(unpackProgramBinary(good, openCLDeviceText(probe->device_id), &payload)) << "the build wrote no binary";
    std::string flipped = good;
    flipped[flipped.size() - 100] ^= 0x20;
    const std::string otherDevice =
        packProgramBinary("another device\n", reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
    struct Case {
        const char* what;
        std::string bytes;
        bool withSource;
    } cases[] = {
        {"intact, no source beside it", good, false},
        {"garbage", std::string(300, '\x7f'), true},
        {"truncated", good.substr(0, good.size() / 2), true},
        {"a flipped byte", flipped, true},
        {"another device's", otherDevice, true},
        {"the implementation's own bytes", std::string(payload), true},
    };
    ProgramFolder folder;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string stem = "binary_" + std::to_string(::getpid()) + "_" + std::to_string(n++) + ".cl";
        if (c.withSource) folder.add(stem, ProgramFolder::tableCalcSource());
        const std::string path = folder.add(stem + ".cpu.bin", c.bytes);
        Context ctx;
        ASSERT_NE(ctx.load(path), nullptr);
        ASSERT_TRUE(addKernel(ctx.get(), 1, 0, "reciprocal", 0, "recipTable", 0));
        EXPECT_TRUE(createOpenCLKernels(ctx.get(), 0));
    }
}

TEST(OpenCLDevice, BadOrMissingProgramFilesFailWithTheirLines) {
    SKIP_WITHOUT_OPENCL();
    ProgramFolder folder;
    const std::string broken = folder.add("broken_" + std::to_string(::getpid()) + ".cl",
                                          "__kernel void k(__global int* a) { a[0] = undeclaredName; }\n");
    Context c;
    {
        Captured out;
        EXPECT_EQ(c.load(broken + ".cpu.bin"), nullptr);
        const std::string text = out.text();
        EXPECT_EQ(text.rfind("Error: Failed to build program executable: test program\n", 0), 0u) << text;
        EXPECT_NE(text.find("undeclaredName"), std::string::npos) << text;
    }
    Captured out;
    EXPECT_EQ(c.load(folder.dir + "/absent.cl.cpu.bin"), nullptr);
    EXPECT_EQ(out.text(), "Error: Failed to create compute program!\n");
}

TEST(OpenCLDevice, LibraryBuffersGiveTheirPagesBack) {
    SKIP_WITHOUT_OPENCL();
    const size_t before = opencltest::settledLiveHostBuffers();
    {
        Context c;
        ASSERT_TRUE(c.ok);
        ASSERT_TRUE(addSharedBufferShape(c.get(), 2, 256, 256, 3, 2, CL_MEM_READ_WRITE, 0));  // recyclable sizes
        ASSERT_TRUE(addSharedBufferShape(c.get(), 3, 100, 1, 1, 4, CL_MEM_READ_WRITE, 0));
        ASSERT_TRUE(allocateBuffersInContext(c.get(), 1, nullptr, 0, nullptr, 0));
        EXPECT_EQ(c->nSharedBuffers, 5);
        EXPECT_EQ(opencltest::liveHostBuffersSettledAt(before + 5), before + 5);
        releaseSharedBuffers(c.get());
        EXPECT_EQ(opencltest::liveHostBuffersSettledAt(before), before);
        // A null page fails the buffer.
        Captured out;
        EXPECT_EQ(createBuffer(c.get(), 0, CL_MEM_READ_WRITE, nullptr), nullptr);
        EXPECT_EQ(out.text(), "Error: Failed to allocate buffer! -6\n");
    }
    EXPECT_EQ(opencltest::liveHostBuffersSettledAt(before), before);
}

}  // namespace
