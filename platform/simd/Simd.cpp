/*
 * Finds out once what the processor and the operating system support, and from that answers which
 * target the vector forms run on. probe() fills the cached features, targetAvailable() reads them,
 * and bestTarget() takes the widest available target unless the environment asks for portable.
 * activeTarget() lets gTestTarget, which CScopedTarget sets, override that choice.
 */
#include "platform/simd/Simd.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#if TELMORA_SIMD_X86
#include <cpuid.h>
#endif

namespace simd {
namespace {

// -1 for no override, otherwise a Target's value; shared by all threads.
std::atomic<int> gTestTarget{-1};

#if TELMORA_SIMD_X86
// XCR0 bits 1 and 2: the system saves the SSE and AVX register state.
bool systemSavesYmm() {
    uint32_t lo = 0, hi = 0;
    // xgetbv faults unless the system has turned it on, so probe() tests osxsave before calling
    // here.
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 6u) == 6u;
}
#endif

ProcessorFeatures_s probe() {
    ProcessorFeatures_s f;
#if TELMORA_SIMD_X86
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
    f.sse2 = edx & (1u << 26);
    f.ssse3 = ecx & (1u << 9);
    f.sse41 = ecx & (1u << 19);
    const bool osxsave = ecx & (1u << 27);
    f.avx = (ecx & (1u << 28)) && osxsave && systemSavesYmm();
    f.f16c = f.avx && (ecx & (1u << 29));
    // Leaf 7 overwrites the four registers, so the leaf 1 flags must be read before it.
    if (f.avx && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) f.avx2 = ebx & (1u << 5);
#endif
    return f;
}

bool portableRequested() {
    const char* value = std::getenv("TELMORA_PORTABLE");
    return value && *value && std::strcmp(value, "0") != 0;
}

}  // namespace

const ProcessorFeatures_s& processorFeatures() {
    static const ProcessorFeatures_s features = probe();
    return features;
}

const char* targetName(Target target) {
    switch (target) {
        case Target::portable: return "portable";
        case Target::sse2: return "SSE2";
        case Target::avx2: return "AVX2";
    }
    return "?";
}

bool targetAvailable(Target target) {
    switch (target) {
        case Target::portable: return true;
        case Target::sse2: return TELMORA_SIMD_X86 && processorFeatures().sse2;
        case Target::avx2: return TELMORA_SIMD_X86 && processorFeatures().avx2;
    }
    return false;
}

std::vector<Target> availableTargets() {
    std::vector<Target> targets;
    for (Target t : {Target::portable, Target::sse2, Target::avx2})
        if (targetAvailable(t)) targets.push_back(t);
    return targets;
}

Target bestTarget() {
    static const Target best = [] {
        if (portableRequested()) return Target::portable;
        if (targetAvailable(Target::avx2)) return Target::avx2;
        if (targetAvailable(Target::sse2)) return Target::sse2;
        return Target::portable;
    }();
    return best;
}

Target activeTarget() {
    const int forced = gTestTarget.load(std::memory_order_relaxed);
    return forced < 0 ? bestTarget() : Target(forced);
}

// The check comes before the store, so a throw leaves the target as it was; no destructor runs
// then.
CScopedTarget::CScopedTarget(Target target) : previous_(gTestTarget.load()) {
    if (!targetAvailable(target)) throw std::invalid_argument(std::string("target not available: ") + targetName(target));
    gTestTarget.store(int(target));
}

// Nested objects must end in reverse order for this to restore the right value.
CScopedTarget::~CScopedTarget() { gTestTarget.store(previous_); }

}  // namespace simd
