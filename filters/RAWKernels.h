#pragma once
// The kernel library: the eleven kernel groups of the filter chain, each stored in the plug-in as one
// zlib stream and compiled once per process on first use, then handed out by kernel name. The library
// is one object that lives until the process ends.

#include <atomic>
#include <string>

#include "platform/fluxel/FLKernel.h"

class RAWKernels : public bk::Object {
public:
    // The library (made on first call).
    static RAWKernels* sharedKernels();
    // Allocation of a library object: null once the library exists.
    static RAWKernels* allocate();

    // The inflated text of one of the eleven groups, or null (unknown group, failed inflate).
    bk::Ref<bk::String> kernelSourceForGroup(const std::string& group);
    // Kernel name -> kernel of the group, compiled on first use; empty for an unknown or failed group.
    bk::Ref<bk::Dictionary> loadKernelsForGroup(const std::string& group);
    // The kernel, or null; loads the group on first use.
    FLKernel* kernelWithName(const std::string& name, const std::string& group);

    // Kernels of the "default" group and of any group, through the shared library.
    static FLKernel* kernelWithName(const std::string& name);
    static FLKernel* sharedKernelWithName(const std::string& name, const std::string& group);

    // Inflates a stored text of exactly inflatedSize bytes; null when the stream is broken, ends early
    // or late, or is not UTF-8.
    static bk::Ref<bk::String> inflateKernelSource(const uint8_t* deflated, size_t deflatedSize, size_t inflatedSize);

    // Texts inflated so far (for tests).
    size_t inflateCount() const { return mInflates.load(); }

    bk::TypeID typeID() const override { return bk::TypeID::Other; }
    std::string description() const override { return "<RAWKernels>"; }

protected:
    RAWKernels();

private:
    bk::Ref<bk::MutableDictionary> mPriv;  // group name -> (kernel name -> kernel)
    std::atomic<size_t> mInflates{0};
};

// The group classes: each asks the library for a kernel of its group.
#define TELMORA_KERNEL_GROUP_CLASS(Class, Group)                                      \
    class Class : public RAWKernels {                                                 \
    public:                                                                           \
        static constexpr const char* kGroup = Group;                                  \
        static FLKernel* kernelWithName(const std::string& name) {                    \
            return RAWKernels::sharedKernelWithName(name, kGroup);                    \
        }                                                                             \
                                                                                      \
    private:                                                                          \
        Class() = delete;                                                             \
    };
TELMORA_KERNEL_GROUP_CLASS(NRKernels, "NR")
TELMORA_KERNEL_GROUP_CLASS(LCKernels, "LC")
TELMORA_KERNEL_GROUP_CLASS(DMKernels, "DM")
TELMORA_KERNEL_GROUP_CLASS(GMKernels, "GM")
TELMORA_KERNEL_GROUP_CLASS(HMKernels, "HM")
TELMORA_KERNEL_GROUP_CLASS(BoostKernels, "Boost")
TELMORA_KERNEL_GROUP_CLASS(GainMapKernels, "GainMap")
TELMORA_KERNEL_GROUP_CLASS(V8LNRKernels, "V8LNR")
TELMORA_KERNEL_GROUP_CLASS(V8CNRKernels, "V8CNR")
TELMORA_KERNEL_GROUP_CLASS(V8VIEWKernels, "V8VIEW")
#undef TELMORA_KERNEL_GROUP_CLASS
