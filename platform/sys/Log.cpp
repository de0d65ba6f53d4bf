#include "platform/sys/Log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace sys {
namespace {

std::mutex gSinkMutex;
LogSink gLogSink;
UsageSink gUsageSink;

int priorityOf(LogLevel level) {
    switch (level) {
        case LogLevel::Error: return LOG_ERR;
        case LogLevel::Info: return LOG_INFO;
        case LogLevel::Debug: return LOG_DEBUG;
    }
    return LOG_INFO;
}

}  // namespace

void log(LogLevel level, const char* category, const char* function, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string message = std::string(function ? function : "?") + ": " + text;

    std::lock_guard<std::mutex> lock(gSinkMutex);
    if (gLogSink) {
        gLogSink(level, category ? category : "", message);
        return;
    }
    syslog(LOG_USER | priorityOf(level), "%s", message.c_str());
}

void setLogSink(LogSink sink) {
    std::lock_guard<std::mutex> lock(gSinkMutex);
    gLogSink = std::move(sink);
}

bool usageMessagesEnabled() {
    static const bool enabled = std::getenv("TELMORA_ENABLE_USAGE_MESSAGES") != nullptr;
    return enabled;
}

void sendUsageMessage(const std::string& domain, int level, const UsagePairs& pairs) {
    std::lock_guard<std::mutex> lock(gSinkMutex);
    if (gUsageSink) {
        gUsageSink(domain, level, pairs);
        return;
    }
    if (!usageMessagesEnabled()) return;
    std::string line = domain;
    for (const auto& [key, value] : pairs) line += " " + key + "=" + value;
    syslog(LOG_USER | (level >= 0 && level <= 7 ? level : LOG_NOTICE), "%s", line.c_str());
}

void setUsageMessageSink(UsageSink sink) {
    std::lock_guard<std::mutex> lock(gSinkMutex);
    gUsageSink = std::move(sink);
}

}  // namespace sys
