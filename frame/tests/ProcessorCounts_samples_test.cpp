// The 550D DNG at the tiled methods, asked for as a host asks, on 1, 2 and 4 processors and on the
// machine's count: the tile grids differ from count to count, and every count renders the same bytes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/tests/FrameTestUtil.h"
#include "testing/ProjectRecords.h"
#include "testing/Samples.h"

using namespace frametest;

namespace {

const char* const kSample = "dng/uncompressed-cfa14-magiclantern-canon-550d.dng";

class ProcessorCountSamples : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        setCameraPluginLookup([](const std::string& key) { return telmora::testing::projectRecord(key); });
    }

    // The whole image at the method, one block set, as 16-bit RGB rows.
    static bool render(const std::vector<uint8_t>& file, const char* method, HostImage* image, std::string* error) {
        bk::Ref<bk::Dictionary> options =
            bk::Dictionary::create({{kSXImageSourceShouldUseMethodVersion, bk::String::create(method).get()}});
        Opened o = open(file, options.get());
        if (!o.accepted) {
            *error = "the file was not accepted";
            return false;
        }
        return consumeWholeImage(*o.handle, 0, image, error);
    }
};

// Methods 2 (V2), 3 (V3), 4 and 5 (the V3 engine on the processor) and 8 (the filter chain).
TEST_F(ProcessorCountSamples, EveryProcessorCountRendersTheSameBytes) {
    TELMORA_REQUIRE_SAMPLES();
    const std::vector<uint8_t> file = telmora::testing::fileBytes(telmora::testing::samplesDir() / kSample);
    const long machine = long(availableCPUCount());
    for (const char* method : {"2", "3", "4", "5", "8"}) {
        SCOPED_TRACE(testing::Message() << "method " << method);
        HostImage first;
        for (long count : {1L, 2L, 4L, machine}) {
            CScopedProcessorCount processors(count);
            HostImage image;
            std::string error;
            ASSERT_TRUE(render(file, method, &image, &error)) << count << " processors: " << error;
            ASSERT_FALSE(image.pixels.empty());
            if (first.pixels.empty()) {
                first = image;
                continue;
            }
            EXPECT_EQ(image.width, first.width) << count << " processors";
            EXPECT_EQ(image.height, first.height) << count << " processors";
            EXPECT_TRUE(image.pixels == first.pixels) << count << " processors";
        }
    }
}

}  // namespace
