#include "platform/sys/System.h"

#include "platform/simd/Simd.h"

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
    // What the active vector target may use: nothing at the portable target, no AVX2 at SSE2.
    const simd::Target target = simd::activeTarget();
    if (target == simd::Target::portable) return CPUFeatures{};
    const simd::ProcessorFeatures_s& probed = simd::processorFeatures();
    CPUFeatures f = probed;
    f.avx = f.avx2 = f.avx2 && target == simd::Target::avx2;
    f.f16c = f.f16c && f.avx2;
    return f;
}

bool hasVectorUnit() { return cpuFeatures().sse2; }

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
