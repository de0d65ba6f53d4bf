#pragma once
// The system log and the usage-message log.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sys {

enum class LogLevel { Error, Info, Debug };

// Writes one message of a category to the system log (syslog). The message begins with the name of the
// function that logs it: "function: text".
void log(LogLevel level, const char* category, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

#define TELMORA_LOG_ERROR(category, ...) ::sys::log(::sys::LogLevel::Error, category, __func__, __VA_ARGS__)
#define TELMORA_LOG_INFO(category, ...) ::sys::log(::sys::LogLevel::Info, category, __func__, __VA_ARGS__)

// Tests capture the system log with a sink; an empty sink restores syslog.
using LogSink = std::function<void(LogLevel level, const std::string& category, const std::string& message)>;
void setLogSink(LogSink sink);

// The usage-message log: one message is a domain, a level and key/value pairs. Messages reach syslog only
// when the environment variable TELMORA_ENABLE_USAGE_MESSAGES is set (read once); otherwise they are dropped.
using UsagePairs = std::vector<std::pair<std::string, std::string>>;
bool usageMessagesEnabled();
void sendUsageMessage(const std::string& domain, int level, const UsagePairs& pairs);

// Tests capture usage messages with a sink, which receives them whether or not they are enabled.
using UsageSink = std::function<void(const std::string& domain, int level, const UsagePairs& pairs)>;
void setUsageMessageSink(UsageSink sink);

}  // namespace sys
