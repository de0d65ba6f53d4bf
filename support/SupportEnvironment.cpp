/*
 * Default hooks are lambdas that query the host on each call, so nothing is cached here.
 */
#include "support/SupportEnvironment.h"

#include "core/HostFacts.h"

supportEnvironment_s defaultSupportEnvironment() {
    supportEnvironment_s e;
    e.pluginShortVersion = []() -> bk::Ref<bk::String> {
        if (bk::String* own = pluginBundleVersion()) return bk::retained(own);
        return bk::String::create(TELMORA_SHORT_VERSION);
    };
    e.hostAllowsV6Methods = [] { return CClientBundle::shared()->hostAllowsV6Methods(); };
    e.hostAllowsV7Methods = [] { return CClientBundle::shared()->hostAllowsV7Methods(); };
    e.isPreliminarySupportEnabled = [] { return isPreliminarySupportEnabled(); };
    return e;
}

supportEnvironment_s& supportEnvironment() {
    // Built on the first call and handed out by mutable reference: assigning to it replaces the
    // hooks for the whole process.
    static supportEnvironment_s environment = defaultSupportEnvironment();
    return environment;
}
