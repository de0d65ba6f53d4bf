#pragma once
// Facts about where the plug-in runs: the host application, the machine, and the plug-in's own bundle.
// Each is found once per process on first use and kept.

#include <atomic>
#include <cstdint>
#include <string>

#include "core/CObject.h"
#include "platform/basekit/Bundle.h"

// The host application, from its main bundle; without one, from the host-application setting of
// platform/sys (none by default, so every application test answers false).
class CClientBundle final : public CObject {
public:
    // The process-wide object; CTelmoraException when none could be installed.
    static CClientBundle* shared();

    // The host's main bundle, fetched and retained on first call; null when there is none.
    bk::Bundle* mainBundle();

    // UTF-8 texts of at most 159 bytes; empty when absent or longer.
    std::string bundleIdentifier();
    std::string shortVersionString();

    bool isHostAppA();
    bool isHostAppB();
    bool isHostAppC();

    // 1000 p0 + 100 p1 + 10 p2 + p3 of the short version's first four pieces; -1 when it is not UTF-8.
    int32_t hostVersionNumber();
    static int32_t versionNumberFromString(const std::string& version);

    // Whether the methods "6.dng" and "7.dng" may be offered to this host.
    bool hostAllowsV6Methods();
    bool hostAllowsV7Methods();

private:
    CClientBundle() = default;
    ~CClientBundle() override;

    std::atomic<bk::Bundle*> mMainBundle{nullptr};
};

// Whether TELMORA_ENABLE_PRELIMINARY_SUPPORT was set when first asked.
bool isPreliminarySupportEnabled();

// Hardware and system facts, read once. Fields keep 0 when their query fails; they are public so that
// tests can change a fact (osBuildMajor below 14, for example) for the rest of the process.
class CSystemInfo final : public CObject {
public:
    // The process-wide object; CTelmoraException when none could be installed.
    static CSystemInfo* shared();

    uint32_t cpuCount = 0;
    uint32_t byteOrder = 0;
    uint32_t pageSize = 0;
    bool hasVectorUnit = false;
    uint32_t busFrequency = 0;
    uint32_t cpuFrequency = 0;
    uint32_t cacheLineSize = 0;
    uint32_t timebaseFrequency = 0;
    uint32_t availableCPUs = 0;
    int32_t osBuildMajor = 0;  // leading integer of the running system's build version text

private:
    CSystemInfo();
    ~CSystemInfo() override = default;
};

// The plug-in's own bundle (the directory holding libtelmora.so), or null; looked for once. Never throws.
bk::Bundle* pluginBundle();
// The image path pluginBundle() derives the bundle from, as a separate step for tests.
bk::Ref<bk::Bundle> bundleForImagePath(const std::string& imagePath);

// The resource name.type of the own bundle, autoreleased; CTelmoraException when there is none.
bk::URL* pluginResourceURL(const bk::String* name, const bk::String* type);

// The own bundle's short version string, read once and kept; null when there is none.
bk::String* pluginBundleVersion();

// Dotted version to number: two decimal digits per piece, four pieces ("1.2" is 1020000).
int32_t versionStringToNumber(const bk::String* version);
int32_t versionStringToNumber(const std::string& version);
