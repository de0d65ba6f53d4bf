#pragma once
// System queries, and settings for the facts about the running system and its host applications that
// the plug-in is told rather than finds out.

#include "platform/simd/Simd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sys {

// Processors configured in the machine, and those this process may run on (at least 1 each).
uint32_t processorCount();
uint32_t availableProcessors();

// Memory page size and the first-level data cache line (0 when the system does not say).
uint32_t pageSize();
uint32_t cacheLineSize();

// 1234 on a little-endian machine, 4321 on a big-endian one.
uint32_t byteOrder();

// The processor features the active vector target (platform/simd) may use: none at the portable one.
using CPUFeatures = simd::ProcessorFeatures_s;
CPUFeatures cpuFeatures();
bool hasVectorUnit();  // SSE2

// The running system's build version text, a setting: "99" unless changed (tests set lower ones).
// osBuildMajor is its leading integer as "%i" reads it, 0 when there is none: the query behind
// CSystemInfo's osBuildMajor, which reads it once; the plug-in asks CSystemInfo.
std::string buildVersionText();
void setBuildVersionText(std::string text);
int32_t osBuildMajor();
int32_t leadingInteger(const std::string& text, bool* found = nullptr);

// The host application's identifier and short version, a setting: none by default.
struct HostApplication {
    std::string identifier;
    std::string shortVersion;
};
std::optional<HostApplication> hostApplication();
void setHostApplication(std::optional<HostApplication> host);

// Bundle identifiers of the host applications treated specially: applications A (up to two
// identifiers), B and C get reduced method lists, and the worker threads of the older application get
// default attributes. None unless configured: on first use they are read from the environment
// variables TELMORA_HOST_APP_A (identifiers separated by commas), TELMORA_HOST_APP_B,
// TELMORA_HOST_APP_C and TELMORA_OLDER_HOST_APP. An empty identifier matches no host.
struct HostApplicationIdentifiers {
    std::vector<std::string> applicationA;
    std::string applicationB;
    std::string applicationC;
    std::string olderApplication;
};
HostApplicationIdentifiers hostApplicationIdentifiers();
void setHostApplicationIdentifiers(HostApplicationIdentifiers identifiers);

// The reverse-domain prefix of the system's labels, log subsystems and message domains.
std::string reverseDomainPrefix();
void setReverseDomainPrefix(std::string prefix);

}  // namespace sys
