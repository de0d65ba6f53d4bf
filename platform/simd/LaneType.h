#pragma once
// The lane types of the x86 targets, from their unaligned load and store, splat and zero intrinsics.
// Include through ForEachTarget.h (or LanesSSE2.h); no code of its own.

#include <cstring>

// A lane type: loads and stores (unaligned), splat, zero, one lane's value. Aligned to its size
// everywhere: the compiler takes a 32-byte vector's alignment as 16 outside code built for AVX, so that
// arrays of AVX2 lanes allocated there (std::vector) would miss the alignment AVX2 code assumes.
#define TELMORA_SIMD_X86_LANE_TYPE(Name, Raw, LaneT, count, loadu, storeu, set1, setzero, Ptr)                  \
    struct Name {                                                                                               \
        using Lane = LaneT;                                                                                     \
        static constexpr int lanes = count;                                                                     \
        alignas(sizeof(Raw)) Raw raw;                                                                           \
        static Name load(const LaneT* p) { return {loadu(reinterpret_cast<const Ptr*>(p))}; }                   \
        static Name loadPartial(const LaneT* p, int n) {                                                        \
            LaneT buffer[count] = {};                                                                           \
            std::memcpy(buffer, p, sizeof(LaneT) * unsigned(n));                                                \
            return load(buffer);                                                                                \
        }                                                                                                       \
        static Name splat(LaneT x) { return {set1(x)}; }                                                        \
        static Name zero() { return {setzero()}; }                                                              \
        void store(LaneT* p) const { storeu(reinterpret_cast<Ptr*>(p), raw); }                                  \
        void storePartial(LaneT* p, int n) const {                                                              \
            LaneT buffer[count];                                                                                \
            store(buffer);                                                                                      \
            std::memcpy(p, buffer, sizeof(LaneT) * unsigned(n));                                                \
        }                                                                                                       \
        LaneT lane(int i) const {                                                                               \
            LaneT buffer[count];                                                                                \
            store(buffer);                                                                                      \
            return buffer[i];                                                                                   \
        }                                                                                                       \
    };
