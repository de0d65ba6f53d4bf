#include "platform/sys/Log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

void openArchiveForTest() { TELMORA_LOG_ERROR("parvane", "cannot open %s (%d)", "PlugIns.assets", 2); }

TEST(LogTest, MessagesBeginWithTheFunctionName) {
    std::vector<std::string> messages;
    std::string category;
    sys::setLogSink([&](sys::LogLevel level, const std::string& cat, const std::string& message) {
        EXPECT_EQ(level, sys::LogLevel::Error);
        category = cat;
        messages.push_back(message);
    });
    openArchiveForTest();
    sys::setLogSink(nullptr);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "openArchiveForTest: cannot open PlugIns.assets (2)");
    EXPECT_EQ(category, "parvane");
}

TEST(LogTest, UsageMessagesAreOffUnlessEnabledAndReachASink) {
    if (!getenv("TELMORA_ENABLE_USAGE_MESSAGES")) {
        EXPECT_FALSE(sys::usageMessagesEnabled());
    }
    std::vector<sys::UsagePairs> seen;
    sys::setUsageMessageSink([&](const std::string& domain, int level, const sys::UsagePairs& pairs) {
        EXPECT_EQ(domain, "org.telmora.test");
        EXPECT_EQ(level, 5);
        seen.push_back(pairs);
    });
    sys::sendUsageMessage("org.telmora.test", 5, {{"Message", "opened"}, {"make", "Acme"}});
    sys::setUsageMessageSink(nullptr);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (sys::UsagePairs{{"Message", "opened"}, {"make", "Acme"}}));
}

}  // namespace
