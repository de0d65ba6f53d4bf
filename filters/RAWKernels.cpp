#include "filters/RAWKernels.h"

#include <zlib.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "filters/kernels/KernelSources.h"
#include "platform/queues/Queue.h"
#include "platform/sys/System.h"


namespace {

// In the order the groups are looked up.
const FLStoredKernelSource* const kGroups[] = {
    &kKernelSource_default, &kKernelSource_NR,    &kKernelSource_LC,    &kKernelSource_DM,
    &kKernelSource_GM,      &kKernelSource_HM,    &kKernelSource_Boost, &kKernelSource_GainMap,
    &kKernelSource_V8LNR,   &kKernelSource_V8CNR, &kKernelSource_V8VIEW,
};
const char* const kGroupNames[] = {"default", "NR", "LC", "DM", "GM", "HM", "Boost", "GainMap", "V8LNR", "V8CNR", "V8VIEW"};

std::mutex gClassLock;  // the lock on the class object
RAWKernels* gShared = nullptr;

q::Queue& isolationQueue() {
    static q::QueueRef queue = q::createSerialQueue(sys::reverseDomainPrefix() + ".telmora.rawkernels.isolation");
    return *queue;
}

class SharedKernels final : public RAWKernels {
public:
    SharedKernels() = default;
};

}  // namespace

RAWKernels::RAWKernels() : bk::Object(true), mPriv(bk::MutableDictionary::create()) {}

RAWKernels* RAWKernels::allocate() {
    std::lock_guard<std::mutex> lock(gClassLock);
    if (gShared) return nullptr;
    gShared = new SharedKernels();
    return gShared;
}

RAWKernels* RAWKernels::sharedKernels() {
    {
        std::lock_guard<std::mutex> lock(gClassLock);
        if (gShared) return gShared;
    }
    RAWKernels* made = allocate();
    if (made) return made;
    std::lock_guard<std::mutex> lock(gClassLock);
    return gShared;
}

bk::Ref<bk::String> RAWKernels::inflateKernelSource(const uint8_t* deflated, size_t deflatedSize, size_t inflatedSize) {
    if (!deflated || deflatedSize > UINT32_MAX || inflatedSize > UINT32_MAX) return nullptr;
    std::vector<uint8_t> out(inflatedSize, 0);
    z_stream z;
    std::memset(&z, 0, sizeof z);
    z.next_in = const_cast<Bytef*>(deflated);
    z.avail_in = static_cast<uInt>(deflatedSize);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(inflatedSize);
    if (inflateInit(&z) != Z_OK) return nullptr;
    int result = inflate(&z, Z_NO_FLUSH);
    const size_t produced = z.total_out;
    inflateEnd(&z);
    // A text that ends before its recorded size would leave zero bytes behind: refused like a long one.
    if (result != Z_STREAM_END || produced != inflatedSize) return nullptr;
    return bk::String::create(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

bk::Ref<bk::String> RAWKernels::kernelSourceForGroup(const std::string& group) {
    for (size_t i = 0; i < std::size(kGroupNames); ++i)
        if (group == kGroupNames[i]) {
            const FLStoredKernelSource* s = kGroups[i];
            ++mInflates;
            return inflateKernelSource(s->deflated, s->deflatedSize, s->inflatedSize);
        }
    return nullptr;
}

bk::Ref<bk::Dictionary> RAWKernels::loadKernelsForGroup(const std::string& group) {
    bk::Ref<bk::Dictionary> result;
    isolationQueue().sync([&] {
        if (bk::Dictionary* known = mPriv->getDictionary(group)) {
            result = bk::retained(known);
            return;
        }
        auto kernels = bk::MutableDictionary::create();
        if (bk::Ref<bk::String> text = kernelSourceForGroup(group))
            for (const bk::Ref<FLKernel>& k : FLKernel::kernelsWithString(text->utf8())) kernels->setValue(k->name(), k.get());
        bk::Ref<bk::Dictionary> frozen = kernels->copy();
        mPriv->setValue(group, frozen.get());
        result = frozen;
    });
    return result;
}

FLKernel* RAWKernels::kernelWithName(const std::string& name, const std::string& group) {
    bk::Ref<bk::Dictionary> kernels = loadKernelsForGroup(group);
    // The library keeps every compiled group, so the kernel outlives this reference.
    return kernels ? flAs<FLKernel>(kernels->get(name)) : nullptr;
}

FLKernel* RAWKernels::kernelWithName(const std::string& name) { return sharedKernels()->kernelWithName(name, "default"); }

FLKernel* RAWKernels::sharedKernelWithName(const std::string& name, const std::string& group) {
    return sharedKernels()->kernelWithName(name, group);
}
