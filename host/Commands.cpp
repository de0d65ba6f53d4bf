#include "host/Commands.h"

#include <cstdio>

#include "host/PluginLoader.h"

namespace telmora::host {

namespace {

int commandFormats(const std::vector<std::string>&) {
    PluginLoader plugin;
    if (!plugin.load()) {
        std::fprintf(stderr, "telmora: %s\n", plugin.error().c_str());
        return 1;
    }
    auto getInfo = plugin.symbol<void* (*)(unsigned*, unsigned*)>("GetRawPluginsInfo");
    if (!getInfo) {
        std::fprintf(stderr, "telmora: the plug-in declares no raw formats yet\n");
        return 1;
    }
    unsigned count = 0, format = 0;
    getInfo(&count, &format);
    std::printf("%u formats\n", count);
    return 0;
}

int commandMainJob(const std::vector<std::string>& args) {
    // Until conversion exists the main job lists the formats.
    (void)args;
    return commandFormats({});
}

}  // namespace

int runCommand(const std::string& command, const std::vector<std::string>& args) {
    if (command == "formats") return commandFormats(args);
    if (command == "main-job") return commandMainJob(args);
    return kUnknownCommand;
}

}  // namespace telmora::host
