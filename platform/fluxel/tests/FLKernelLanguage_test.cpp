// Block reads of the kernel language answer exactly what single samples answer, inside the input, across
// its edges and between pixel centres.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/fluxel/FLKernelLanguage.h"
#include "platform/vec/VecConvert.h"

namespace {

// A 12 x 5 one-channel buffer at (3, 2) with distinct values.
struct OneChannel {
    explicit OneChannel(FLFormat f) : format(f), data(12 * 5) {
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = f == FLFormat::Rh ? vecFloatToHalf(0.01f * static_cast<float>(i) - 0.1f) : static_cast<uint16_t>(i * 997);
    }
    FLInputView view(bool nearest) const {
        FLInputView v;
        v.valid = FLIRect{3, 2, 12, 5};
        v.origin = reinterpret_cast<const uint8_t*>(data.data());
        v.rowStride = 24;
        v.format = format;
        v.bytesPerPixel = 2;
        v.nearest = nearest;
        return v;
    }
    FLFormat format;
    std::vector<uint16_t> data;
};

}  // namespace

TEST(FLKernelLanguage, BlockReadsEqualSingleSamples) {
    struct Start {
        float x, y;
    };
    const Start starts[] = {{3.5f, 2.5f}, {8.5f, 6.5f}, {1.5f, 4.5f}, {12.5f, 3.5f}, {4.5f, 7.5f}, {5.25f, 3.5f}, {4.5f, 3.75f}, {-40.5f, 2.5f}};
    for (FLFormat format : {FLFormat::Rh, FLFormat::R16})
        for (bool nearest : {true, false}) {
            const OneChannel buffer(format);
            const FLInputView view = buffer.view(nearest);
            const flk::FLKernelSamplerData data{&view, FLRect::make(3, 2, 12, 5)};
            const flk::sampler s{&data};
            for (const Start& p : starts)
                for (const auto& [n, rows] : {std::pair{1, 1}, std::pair{5, 5}, std::pair{7, 3}, std::pair{12, 1}, std::pair{3, 6}}) {
                    SCOPED_TRACE(testing::Message() << flFormatName(format) << " nearest " << nearest << " at " << p.x << ","
                                                    << p.y << " " << n << "x" << rows);
                    std::vector<float> block(size_t(n) * rows), single(size_t(n) * rows);
                    flk::sampleRectR(s, flk::float2(p.x, p.y), n, rows, block.data());
                    for (int r = 0; r < rows; ++r)
                        for (int i = 0; i < n; ++i) single[size_t(r) * n + i] = flk::sample(s, flk::float2(p.x + float(i), p.y + float(r))).r;
                    EXPECT_EQ(std::memcmp(block.data(), single.data(), sizeof(float) * block.size()), 0);
                }
        }
}
