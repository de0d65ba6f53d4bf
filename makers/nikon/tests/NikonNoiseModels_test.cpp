// A camera record's noise models at methods 3 and 8: measured values build the version-3 record and the
// chain's parameters; a missing, negative or non-finite value is refused with a message naming the camera
// and the key (a missing model only at 3, which cannot work without one).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "color/NoiseModels.h"
#include "makers/nikon/tests/NikonTestUtil.h"
#include "rawimage/ReconstructionRecordV3.h"
#include "support/CMethod.h"
#include "testing/rawkit/NefWriter.h"

namespace {

using namespace telmora::rawkit;

const std::string kDark = "array(1, 4, array(100, array(30, 2, 0), array(30, 2, 0), array(30, 2, 0), array(30, 2, 0)))";
const std::string kSignal = "array(0, 4, true, 0.01, 0.01, 0.01, 0.01, 100, -100, 0.5, 0.0001, -100, 0.5, 0.0001, "
                            "-100, 0.5, 0.0001, -100, 0.5, 0.0001)";

class NikonNoiseModels : public nikontest::NikonRecordTest {
protected:
    void SetUp() override {
        NikonRecordTest::SetUp();
        installNikonFamily();
        nefFile_s f;
        f.width = 64;
        f.height = 48;
        f.rawData.assign(64 * 48 * 3 / 2, 0x40);
        bytes = writeNef(f);
    }
    CRawImage* openAt(const char* method) {
        stream = CStream::createForMemory(bytes.data(), safeuint32(uint64_t(bytes.size())));
        return createRawImageFromStream(stream, nullptr, CMethod::makeSharedFromString(method, nullptr), false,
                                        properties.get(), nullptr);
    }
    std::vector<uint8_t> bytes;
};

TEST_F(NikonNoiseModels, BadValuesAreRefusedNamingTheCameraAndTheKey) {
    const struct {
        const char* what;
        std::string dark, signal;  // empty: no such key
        const char* refusedKey;    // null: both methods render
        bool refusedAtEight;
    } cases[] = {
        {"measured models", kDark, kSignal, nullptr, false},
        {"no dark-noise model", "", kSignal, "blackNoiseModel", false},
        {"no signal-noise model", kDark, "", "signalNoiseModel", false},
        {"negative dark noise", "array(1, 4, array(100, array(30, -2, 0), array(30, 2, 0), array(30, 2, 0), array(30, 2, 0)))",
         kSignal, "blackNoiseModel", true},
        {"infinite dark noise", "array(1, 4, array(100, array(30, 1/0, 0), array(30, 2, 0), array(30, 2, 0), array(30, 2, 0)))",
         kSignal, "blackNoiseModel", true},
        {"negative gain", kDark,
         "array(0, 4, true, 0.01, 0.01, 0.01, 0.01, 100, -100, -0.5, 0, -100, 0.5, 0, -100, 0.5, 0, -100, 0.5, 0)",
         "signalNoiseModel", true},
        {"infinite photo response", kDark,
         "array(0, 4, false, 1/0, 0.01, 0.01, 0.01, 100, -100, 0.5, 0, -100, 0.5, 0, -100, 0.5, 0, -100, 0.5, 0)",
         "signalNoiseModel", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<std::string, std::string>> plugin;
        if (!c.dark.empty()) plugin.push_back({"blackNoiseModel", c.dark});
        if (!c.signal.empty()) plugin.push_back({"signalNoiseModel", c.signal});
        setRecord("CRawImageNikonBase", plugin, {"8", "3"});
        for (const char* method : {"3", "8"}) {
            SCOPED_TRACE(method);
            CRawImage* raw = openAt(method);
            ASSERT_NE(raw, nullptr);
            const bool refused = c.refusedKey && (std::string(method) == "3" || c.refusedAtEight);
            ::testing::internal::CaptureStdout();
            bool threw = false;
            try {
                if (std::string(method) == "3")
                    raw->reconstructionRecordV3(1, false);
                else
                    raw->filterChainParameters(1);
            } catch (std::exception* e) {
                delete e;
                threw = true;
            }
            const std::string printed = ::testing::internal::GetCapturedStdout();
            EXPECT_EQ(threw, refused) << printed;
            if (!refused) continue;
            EXPECT_NE(printed.find("\"" + std::string(c.refusedKey) + "\""), std::string::npos) << printed;
            EXPECT_NE(printed.find("NIKON D7100"), std::string::npos) << printed;
        }
    }
}

// The measured values reach the version-3 record as the record states them.
TEST_F(NikonNoiseModels, MeasuredValuesReachTheVersionThreeRecord) {
    setRecord("CRawImageNikonBase", {{"blackNoiseModel", kDark}, {"signalNoiseModel", kSignal}}, {"8", "3"});
    CRawImage* raw = openAt("3");
    ASSERT_NE(raw, nullptr);
    std::shared_ptr<const reconstructionDataV3_s> r = raw->reconstructionRecordV3(1, false);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->individualQuadratics);
    for (int i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(r->darkNoise[i], 2.0f);
        EXPECT_FLOAT_EQ(r->signalNoiseModels[i].a, -100.0f);
        EXPECT_FLOAT_EQ(r->signalNoiseModels[i].b, 0.5f);
        EXPECT_FLOAT_EQ(r->signalNoiseModels[i].c, 0.0001f);
    }
}

}  // namespace
