#pragma once
// Facts about the running plug-in that the support records are checked against: the plug-in's short
// version, whether the host may be offered version-6 and version-7 methods, and whether preliminary
// camera support is on. The defaults ask the host facts of the core (the plug-in's own bundle version,
// falling back to the build's version when the code runs outside a bundle); tests replace them.

#include <functional>

#include "platform/basekit/Values.h"

struct supportEnvironment_s {
    std::function<bk::Ref<bk::String>()> pluginShortVersion;
    std::function<bool()> hostAllowsV6Methods;
    std::function<bool()> hostAllowsV7Methods;
    std::function<bool()> isPreliminarySupportEnabled;
};

// The process-wide hooks.
supportEnvironment_s& supportEnvironment();
supportEnvironment_s defaultSupportEnvironment();
