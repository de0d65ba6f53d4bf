#pragma once
#include <string>
#include <vector>

#include "platform/basekit/Basekit.h"

namespace telmora::host {

constexpr int kUnknownCommand = -1;

// Runs one command of the telmora tool; answers its exit status or kUnknownCommand.
int runCommand(const std::string& command, const std::vector<std::string>& args);

// A Basekit value as the commands print it with --json: dictionaries in their order, two spaces a level.
std::string jsonText(const bk::Object* value);

}  // namespace telmora::host
