#include "platform/sys/System.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace sys {
namespace {

std::mutex gSettingsMutex;
std::string gBuildVersionText = "99";
std::optional<HostApplication> gHost;
std::optional<HostApplicationIdentifiers> gHostIdentifiers;
std::string gReverseDomainPrefix = "org.telmora-project";
std::atomic<bool> gForcePortable{false};

uint32_t clampToU32(long v) { return v <= 0 ? 0 : v > long(UINT32_MAX) ? UINT32_MAX : uint32_t(v); }

}  // namespace

uint32_t processorCount() {
    long n = sysconf(_SC_NPROCESSORS_CONF);
    return n > 0 ? clampToU32(n) : 1;
}

uint32_t availableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return uint32_t(n);
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? clampToU32(n) : 1;
}

uint32_t pageSize() {
    static const uint32_t size = [] {
        long s = sysconf(_SC_PAGESIZE);
        return s > 0 ? clampToU32(s) : 4096u;
    }();
    return size;
}

uint32_t cacheLineSize() {
    static const uint32_t size = [] {
        long s = sysconf(_SC_LEVEL1_DCACHE_LINESIZE);
        if (s > 0) return clampToU32(s);
        std::ifstream in("/sys/devices/system/cpu/cpu0/cache/index0/coherency_line_size");
        long v = 0;
        if (in >> v && v > 0) return clampToU32(v);
        return 0u;
    }();
    return size;
}

uint32_t byteOrder() {
    const uint16_t probe = 1;
    return *reinterpret_cast<const uint8_t*>(&probe) == 1 ? 1234u : 4321u;
}

CPUFeatures cpuFeatures() {
    static const CPUFeatures probed = [] {
        CPUFeatures f;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_cpu_init();
        f.sse2 = __builtin_cpu_supports("sse2");
        f.ssse3 = __builtin_cpu_supports("ssse3");
        f.sse41 = __builtin_cpu_supports("sse4.1");
        f.avx2 = __builtin_cpu_supports("avx2");
#if defined(__GNUC__) && __GNUC__ >= 11
        f.f16c = __builtin_cpu_supports("f16c");
#endif
#endif
        return f;
    }();
    // TELMORA_FORCE_PORTABLE (any value), read once, forces the portable forms for the whole process.
    static const bool forcedByEnvironment = std::getenv("TELMORA_FORCE_PORTABLE") != nullptr;
    return forcedByEnvironment || gForcePortable.load(std::memory_order_relaxed) ? CPUFeatures{} : probed;
}

bool hasVectorUnit() { return cpuFeatures().sse2; }

void setForcePortableCode(bool force) { gForcePortable.store(force, std::memory_order_relaxed); }

std::string buildVersionText() {
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    return gBuildVersionText;
}

void setBuildVersionText(std::string text) {
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    gBuildVersionText = std::move(text);
}

int32_t leadingInteger(const std::string& text, bool* found) {
    // What "%i" reads (sign, 0x and 0 prefixes), clamped instead of overflowing.
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(start, &end, 0);
    bool ok = end != start;
    if (found) *found = ok;
    if (!ok) return 0;
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return int32_t(v);
}

int32_t osBuildMajor() { return leadingInteger(buildVersionText()); }

std::optional<HostApplication> hostApplication() {
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    return gHost;
}

void setHostApplication(std::optional<HostApplication> host) {
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    gHost = std::move(host);
}

namespace {

std::string environmentText(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

HostApplicationIdentifiers identifiersFromEnvironment() {
    HostApplicationIdentifiers ids;
    const std::string a = environmentText("TELMORA_HOST_APP_A");
    for (size_t start = 0; start <= a.size() && ids.applicationA.size() < 2;) {
        size_t comma = a.find(',', start);
        if (comma == std::string::npos) comma = a.size();
        if (comma > start) ids.applicationA.push_back(a.substr(start, comma - start));
        start = comma + 1;
    }
    ids.applicationB = environmentText("TELMORA_HOST_APP_B");
    ids.applicationC = environmentText("TELMORA_HOST_APP_C");
    ids.olderApplication = environmentText("TELMORA_OLDER_HOST_APP");
    return ids;
}

}  // namespace

HostApplicationIdentifiers hostApplicationIdentifiers() {
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    if (!gHostIdentifiers) gHostIdentifiers = identifiersFromEnvironment();
    return *gHostIdentifiers;
}

void setHostApplicationIdentifiers(HostApplicationIdentifiers identifiers) {
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    gHostIdentifiers = std::move(identifiers);
}

std::string reverseDomainPrefix() {
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    return gReverseDomainPrefix;
}

void setReverseDomainPrefix(std::string prefix) {
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    gReverseDomainPrefix = std::move(prefix);
}

}  // namespace sys
