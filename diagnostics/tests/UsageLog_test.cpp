// Usage messages: the normalisers, one message per camera key, the key limit, the sample left out, the
// processing-version message by host, and a log that fails or blocks never reaching the caller.

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/UsageLog.h"
#include "platform/basekit/Collections.h"
#include "platform/sorvex/PropertyKeys.h"
#include "platform/sorvex/Sorvex.h"
#include "platform/sys/Log.h"
#include "testing/HostApplications.h"

namespace {

struct message_s {
    std::string domain;
    int level;
    sys::UsagePairs pairs;
};

class UsageLog : public ::testing::Test {
protected:
    void SetUp() override {
        resetUsageLogKeys();
        sys::setUsageMessageSink([this](const std::string& d, int level, const sys::UsagePairs& p) {
            std::lock_guard<std::mutex> lock(mutex);
            messages.push_back({d, level, p});
        });
    }
    void TearDown() override {
        drainUsageLogQueue();
        sys::setUsageMessageSink(nullptr);
        resetUsageLogKeys();
    }
    void open(uint32_t supported, const std::string& key, const std::string& make = "Canon",
              const std::string& cameraModel = "Canon EOS 5D", const bk::Dictionary* properties = nullptr,
              uint32_t version = 6, bool newest = true) {
        logRawImageOpen(supported, make, "Model", key, cameraModel, properties, version, newest);
    }
    std::vector<message_s> drained() {
        drainUsageLogQueue();
        std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }
    std::mutex mutex;
    std::vector<message_s> messages;
};

TEST(UsageLogTexts, Normalisers) {
    struct case_s {
        std::string (*fn)(std::string);
        const char* in;
        const char* out;
    } cases[] = {
        {normaliseUsageMake, "", "<empty>"},
        {normaliseUsageModel, "", "<empty>"},
        {normaliseUsageModel, "me@host.org", "<email>"},
        {normaliseUsageModel, "a.b@host", "a.b@host"},  // first '.' before the '@'
        {normaliseUsageModel, "me@.org", "me@.org"},    // '.' directly after the '@'
        {normaliseUsageMake, "Nikon Corporation", "NIKON"},
        {normaliseUsageMake, "OLYMPUS IMAGING CORP.", "OLYMPUS"},
        {normaliseUsageMake, "Leica Camera AG", "LEICA"},
        {normaliseUsageMake, "PENTAX Corporation", "PENTAX"},
        {normaliseUsageMake, "Konica Minolta", "MINOLTA"},
        {normaliseUsageMake, "Canon", "Canon"},
        {usageSignatureForKey, "cr2.canon.2147484481.5184.3456", "cr2.canon.80000341"},
        {usageSignatureForKey, "cr2.canon.2147484481.sraw", "cr2.canon.80000341.sraw"},
        {usageSignatureForKey, "crw.canon.abc", "crw.canon.0"},
        {usageSignatureForKey, "cr2.canon.", "cr2.canon.0"},
        {usageSignatureForKey, "crw.canon.-1.2.3.4.5.6.7.8.9", "crw.canon.ffffffff.4.5.6.7"},  // nine parts at most
        {usageSignatureForKey, "nef.nikon.d3", "nef.nikon.d3"},
        {usageSignatureForKey, "x.cr2.canon.1", "x.cr2.canon.1"},
    };
    for (const case_s& c : cases) EXPECT_EQ(c.fn(c.in), c.out) << c.in;
    EXPECT_TRUE(isExcludedFromUsageLog("", "", "dng.canon", "Canon EOS 300D", kUsageLogExcludedSerialNumber));
    EXPECT_FALSE(isExcludedFromUsageLog("", "", "x.dng.canon", "Canon EOS 300D", kUsageLogExcludedSerialNumber));
    EXPECT_FALSE(isExcludedFromUsageLog("", "", "dng.canon", "Canon EOS 300D ", kUsageLogExcludedSerialNumber));
    EXPECT_FALSE(isExcludedFromUsageLog("", "", "dng.canon", "Canon EOS 300D", "0000000000"));
}

TEST_F(UsageLog, OneMessagePerKeyAndTheFirstOpenDecides) {
    open(0, "cr2.canon.2147484481.5184.3456", "Nikon Corporation");
    open(1, "cr2.canon.2147484481.5184.3456");
    open(1, "cr2.canon.2147484481.5184.3456");
    const std::vector<message_s> m = drained();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].domain, "org.telmora.Telmora.OpenUnsupported");
    EXPECT_EQ(m[0].level, 5);
    EXPECT_EQ(m[0].pairs, (sys::UsagePairs{{"Message", "Open unsupported Raw image."},
                                           {"org.telmora.message.signature", "NIKON"},
                                           {"org.telmora.message.signature2", "Model"},
                                           {"org.telmora.message.signature3", "cr2.canon.80000341"}}));
}

TEST_F(UsageLog, FiveHundredKeysAtMost) {
    for (int i = 0; i < 501; ++i) open(1, "k." + std::to_string(i));
    EXPECT_EQ(drained().size(), 500u);
    open(1, "k.500");  // not added: still nothing
    open(1, "k.0");
    EXPECT_EQ(drained().size(), 500u);
}

TEST_F(UsageLog, TheExcludedSampleSendsNothingEvenWithAnotherSerialLater) {
    bk::Ref<bk::String> serial = bk::String::create(kUsageLogExcludedSerialNumber);
    bk::Ref<bk::Dictionary> aux = bk::Dictionary::create({{kSXImagePropertyExifAuxSerialNumber, serial.get()}});
    bk::Ref<bk::Dictionary> properties = bk::Dictionary::create({{kSXImagePropertyExifAuxDictionary, aux.get()}});
    open(1, "dng.canon.300d", "Canon", "Canon EOS 300D", properties.get());
    open(1, "dng.canon.300d", "Canon", "Canon EOS 300D", nullptr);
    EXPECT_TRUE(drained().empty());
    // The same camera with another serial number under another key is reported.
    open(1, "dng.canon.300d.other", "Canon", "Canon EOS 300D", nullptr);
    EXPECT_EQ(drained().size(), 1u);
}

TEST_F(UsageLog, ProcessingVersionOnlyInsideThePhotoApplications) {
    const auto& ids = telmora::testing::testHostApplications();
    struct case_s {
        const char* host;  // null: no host application
        bool versionMessage;
    } cases[] = {{nullptr, false}, {"org.example.other", false}, {ids.applicationA[0].c_str(), true},
                 {ids.applicationB.c_str(), true}, {ids.applicationC.c_str(), true}};
    int n = 0;
    for (const case_s& c : cases) {
        SCOPED_TRACE(c.host ? c.host : "none");
        std::optional<telmora::testing::ScopedHostApplication> host;
        if (c.host) host.emplace(c.host, "1.0");
        messages.clear();
        open(1, "key." + std::to_string(n++), "Canon", "Canon EOS 5D", nullptr, 6, true);
        const std::vector<message_s> m = drained();
        ASSERT_EQ(m.size(), c.versionMessage ? 2u : 1u);
        EXPECT_EQ(m[0].domain, "org.telmora.Telmora.OpenSupported");
        if (!c.versionMessage) continue;
        EXPECT_EQ(m[1].domain, "org.telmora.Telmora.ProcessingVersion");
        EXPECT_EQ(m[1].pairs, (sys::UsagePairs{{"Message", "Raw Processing Version"},
                                               {"org.telmora.message.signature", "6"},
                                               {"org.telmora.message.signature2", "1"}}));
    }
}

TEST_F(UsageLog, AFailingOrBlockingLogNeverReachesTheOpeningThread) {
    sys::setUsageMessageSink([](const std::string&, int, const sys::UsagePairs&) { throw std::runtime_error("log"); });
    EXPECT_NO_THROW(open(1, "failing.key"));
    drainUsageLogQueue();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> sent{0};
    sys::setUsageMessageSink([&](const std::string&, int, const sys::UsagePairs&) {
        released.wait();
        ++sent;
    });
    // Run on the opening thread, the job would wait for the release below forever.
    open(1, "blocked.key.1");
    open(1, "blocked.key.2");
    EXPECT_EQ(sent.load(), 0);
    release.set_value();
    drainUsageLogQueue();
    EXPECT_EQ(sent.load(), 2);
}

}  // namespace
