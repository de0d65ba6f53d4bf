#include "platform/sys/System.h"

#include "platform/simd/Simd.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <unistd.h>

namespace {

TEST(SystemTest, MachineFactsReadSensibly) {
    EXPECT_GE(sys::processorCount(), 1u);
    EXPECT_GE(sys::availableProcessors(), 1u);
    EXPECT_LE(sys::availableProcessors(), sys::processorCount());
    EXPECT_EQ(sys::pageSize(), uint32_t(sysconf(_SC_PAGESIZE)));
    uint32_t line = sys::cacheLineSize();
    EXPECT_TRUE(line == 0 || (line >= 16 && line <= 512 && (line & (line - 1)) == 0)) << line;
    EXPECT_EQ(sys::byteOrder(), 1234u);
#if TELMORA_SIMD_X86
    EXPECT_TRUE(sys::hasVectorUnit());  // every x86-64 processor has SSE2
#endif
}

TEST(SystemTest, FeaturesFollowTheActiveVectorTarget) {
    {
        simd::CScopedTarget portable(simd::Target::portable);
        sys::CPUFeatures f = sys::cpuFeatures();
        EXPECT_FALSE(f.sse2 || f.ssse3 || f.sse41 || f.avx2 || f.f16c);
        EXPECT_FALSE(sys::hasVectorUnit());
    }
    for (simd::Target target : simd::availableTargets()) {
        simd::CScopedTarget scope(target);
        EXPECT_EQ(sys::cpuFeatures().sse2, target != simd::Target::portable) << simd::targetName(target);
        EXPECT_EQ(sys::cpuFeatures().avx2, target == simd::Target::avx2) << simd::targetName(target);
    }
}

TEST(SystemTest, BuildMajorDefaultsTo99AndFollowsTheSetting) {
    EXPECT_EQ(sys::buildVersionText(), "99");
    EXPECT_EQ(sys::osBuildMajor(), 99);
    sys::setBuildVersionText("13G1");
    EXPECT_EQ(sys::osBuildMajor(), 13);
    sys::setBuildVersionText("");
    EXPECT_EQ(sys::osBuildMajor(), 0);
    sys::setBuildVersionText("99");
}

TEST(SystemTest, LeadingIntegerReadsLikePercentI) {
    struct Case {
        const char* text;
        int32_t value;
        bool found;
    } cases[] = {
        {"17A405", 17, true}, {"  21", 21, true}, {"-3x", -3, true},  {"0x11", 17, true},
        {"010", 8, true},     {"abc", 0, false},  {"", 0, false},     {"99999999999", INT32_MAX, true},
    };
    for (const Case& c : cases) {
        bool found = !c.found;
        EXPECT_EQ(sys::leadingInteger(c.text, &found), c.value) << c.text;
        EXPECT_EQ(found, c.found) << c.text;
    }
}

TEST(SystemTest, HostApplicationIsNoneUntilSet) {
    EXPECT_FALSE(sys::hostApplication().has_value());
    sys::setHostApplication(sys::HostApplication{"org.example.host", "9.6"});
    ASSERT_TRUE(sys::hostApplication().has_value());
    EXPECT_EQ(sys::hostApplication()->shortVersion, "9.6");
    sys::setHostApplication(std::nullopt);
    EXPECT_FALSE(sys::hostApplication().has_value());
}

// The identifiers are read once per process, so each case runs in a fresh one.
bool identifiersFromEnvironment(const char* a, const char* b, const char* c, const char* older,
                                const sys::HostApplicationIdentifiers& expected) {
    auto put = [](const char* name, const char* value) { value ? setenv(name, value, 1) : unsetenv(name); };
    put("TELMORA_HOST_APP_A", a);
    put("TELMORA_HOST_APP_B", b);
    put("TELMORA_HOST_APP_C", c);
    put("TELMORA_OLDER_HOST_APP", older);
    sys::HostApplicationIdentifiers ids = sys::hostApplicationIdentifiers();
    return ids.applicationA == expected.applicationA && ids.applicationB == expected.applicationB &&
           ids.applicationC == expected.applicationC && ids.olderApplication == expected.olderApplication;
}

TEST(SystemTest, HostApplicationIdentifiersAreNoneUnlessConfigured) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *a, *b, *c, *older;
        sys::HostApplicationIdentifiers expected;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, {}},
        {"", "", "", "", {}},
        {"x.a1,x.a2", "x.b", "x.c", "x.old", {{"x.a1", "x.a2"}, "x.b", "x.c", "x.old"}},
        {"x.a1", nullptr, nullptr, nullptr, {{"x.a1"}, "", "", ""}},
        {",x.a1,,x.a2,x.a3", nullptr, nullptr, nullptr, {{"x.a1", "x.a2"}, "", "", ""}},  // two at most
    };
    for (const Case& k : cases)
        EXPECT_EXIT(std::exit(identifiersFromEnvironment(k.a, k.b, k.c, k.older, k.expected) ? 0 : 1),
                    ::testing::ExitedWithCode(0), "")
            << (k.a ? k.a : "(unset)");
    sys::setHostApplicationIdentifiers({{"set.a"}, "set.b", "", ""});  // tests set them directly
    EXPECT_EQ(sys::hostApplicationIdentifiers().applicationB, "set.b");
    sys::setHostApplicationIdentifiers({});
}

}  // namespace
