#pragma once
#include <string>
#include <vector>

namespace telmora::host {

constexpr int kUnknownCommand = -1;

// Runs one command of the telmora tool; answers its exit status or kUnknownCommand.
int runCommand(const std::string& command, const std::vector<std::string>& args);

}  // namespace telmora::host
