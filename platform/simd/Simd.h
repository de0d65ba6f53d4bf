#pragma once
// The vector layer: which instruction set the engines' vector forms run on, chosen once per process.
// Targets: AVX2 (8 float or 32-bit lanes), SSE2 (4) and portable (the engines' own scalar forms, or the
// layer's generic lanes). TELMORA_PORTABLE=1 in the environment forces portable; a build configured
// with -DTELMORA_SIMD=portable has no x86 forms at all. Lane types: Lanes*.h; building one source
// for every target: ForEachTarget.h.

#include <cstdint>
#include <vector>

#if !defined(TELMORA_SIMD_PORTABLE_ONLY) && (defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__)))
#define TELMORA_SIMD_X86 1
#else
#define TELMORA_SIMD_X86 0
#endif

namespace simd {

enum class Target : uint8_t { portable, sse2, avx2 };

// What the processor offers (and the system saves the state of), probed once; the switch aside.
struct ProcessorFeatures_s {
    bool sse2 = false;
    bool ssse3 = false;
    bool sse41 = false;
    bool avx = false;
    bool avx2 = false;
    bool f16c = false;
};
const ProcessorFeatures_s& processorFeatures();

const char* targetName(Target target);

// Built into this library and offered by the processor (portable always is).
bool targetAvailable(Target target);
// The available targets, portable first: what equality tests iterate.
std::vector<Target> availableTargets();

// The widest available target, or portable when TELMORA_PORTABLE is set (to anything but "" or "0");
// decided once.
Target bestTarget();
// The target vector forms run on: bestTarget() unless a test set another.
Target activeTarget();
inline bool vectorFormsActive() { return activeTarget() != Target::portable; }

// Tests: run at the given target (which must be available) while the object lives.
class CScopedTarget {
public:
    explicit CScopedTarget(Target target);
    ~CScopedTarget();
    CScopedTarget(const CScopedTarget&) = delete;
    CScopedTarget& operator=(const CScopedTarget&) = delete;

private:
    int previous_;
};

// The form of a routine for a target; the forms come from TELMORA_SIMD_CHOOSE.
template <class F>
F choose(Target target, F portableForm, F sse2Form, F avx2Form) {
    switch (target) {
        case Target::avx2: return avx2Form;
        case Target::sse2: return sse2Form;
        case Target::portable: break;
    }
    return portableForm;
}

}  // namespace simd

// The forms of a routine defined in a file built by ForEachTarget.h, for a target.
#if TELMORA_SIMD_X86
#define TELMORA_SIMD_CHOOSE(target, name) ::simd::choose((target), &simd_portable::name, &simd_sse2::name, &simd_avx2::name)
#else
#define TELMORA_SIMD_CHOOSE(target, name) \
    ::simd::choose((target), &simd_portable::name, &simd_portable::name, &simd_portable::name)
#endif
