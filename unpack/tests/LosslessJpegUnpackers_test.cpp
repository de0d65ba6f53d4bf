#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/ljpeg/LosslessJpegEncoder.h"
#include "unpack/CLosslessJpegUnpacker.h"
#include "unpack/tests/UnpackTestUtil.h"

namespace {

using telmora::ljpeg::EncodeOptions;
using telmora::ljpeg::encodeLosslessJpeg;
using telmora::ljpeg::slicedSamples;

struct jpegData_s {
    std::vector<uint8_t> bytes;
    CStreamRef stream;
    explicit jpegData_s(const std::vector<uint8_t>& jpeg) {
        bytes.assign(7, 0x5A);  // the data start after other bytes
        bytes.insert(bytes.end(), jpeg.begin(), jpeg.end());
        stream = CStream::createForMemory(bytes.data(), uint32_t(bytes.size()));
    }
};

template <typename U, typename... Extra>
std::shared_ptr<U> unpacker(const jpegData_s& d, uint32_t w, uint32_t h, Extra... extra) {
    auto u = std::make_shared<U>(d.stream, 7, unpackSize_s{w, h}, makeGeomRect(0, 0, int32_t(w), int32_t(h)), extra...);
    u->setClampingAllowed(false);
    u->setDataSize(uint32_t(d.bytes.size() - 7));
    return u;
}

std::vector<uint16_t> decoded(CUnpacker& u) {
    auto data = u.unpaddedSensorData();
    std::vector<uint16_t> out;
    for (uint32_t y = 0; y < data->height(); ++y)
        out.insert(out.end(), data->row(y), data->row(y) + size_t(data->width()) * u.samplesPerPixel());
    return out;
}

EncodeOptions jpegOptions(uint32_t w, uint32_t h, uint32_t nc, uint32_t bits) {
    EncodeOptions o;
    o.width = w;
    o.height = h;
    o.components = nc;
    o.precision = bits;
    o.predictor = 1;
    return o;
}

// Slices fill the image left to right, each top to bottom; the JPEG's rows need not be slice rows. A
// camera's slice layout (2, 1728, 1776) stands in at a small scale (2, 8, 10) on width 26.
TEST(LosslessJpegUnpacker, SlicesFillStripsLeftToRight) {
    struct sliceCase_s {
        uint32_t width, height, jpegWidth, components;
        std::vector<uint32_t> slices;
    } cases[] = {
        {26, 6, 13, 2, {8, 8, 10}},
        {26, 6, 39, 4, {8, 8, 10}},  // JPEG rows cross slice rows
        {24, 5, 12, 2, {}},          // no slices: the JPEG's rows are the image's
        {24, 5, 6, 4, {24}},
        {30, 4, 10, 3, {10, 20}},
    };
    for (const sliceCase_s& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " wide in " + std::to_string(c.slices.size()) + " slices");
        const auto image = makeSamples(size_t(c.width) * c.height, 12, c.width + c.height, true);
        const auto stream = slicedSamples(image, c.width, c.height, c.slices.empty() ? std::vector<uint32_t>{c.width} : c.slices);
        const uint32_t jpegHeight = uint32_t(stream.size() / (c.jpegWidth * c.components));
        const jpegData_s d(encodeLosslessJpeg(stream, jpegOptions(c.jpegWidth, jpegHeight, c.components, 12)));
        auto u = unpacker<CLosslessJpegUnpacker>(d, c.width, c.height);
        u->setSlices(c.slices);
        EXPECT_EQ(decoded(*u), image);
    }
}

// Slices that do not make up the width, and JPEGs that do not hold the sensor's samples, raise.
TEST(LosslessJpegUnpacker, LayoutsThatDoNotAddUpRaise) {
    const auto image = makeSamples(26 * 6, 12, 3, true);
    const jpegData_s d(encodeLosslessJpeg(slicedSamples(image, 26, 6, {8, 8, 10}), jpegOptions(13, 6, 2, 12)));
    struct badCase_s {
        const char* name;
        uint32_t width, height;
        std::vector<uint32_t> slices;
    } cases[] = {
        {"slices short of the width", 26, 6, {8, 8, 8}},
        {"slices past the width", 26, 6, {8, 8, 12}},
        {"an empty slice", 26, 6, {0, 16, 10}},
        {"more rows than the JPEG holds", 26, 7, {8, 8, 10}},
        {"fewer rows than the JPEG holds", 26, 5, {8, 8, 10}},
    };
    for (const badCase_s& c : cases) {
        SCOPED_TRACE(c.name);
        auto u = unpacker<CLosslessJpegUnpacker>(d, c.width, c.height);
        u->setSlices(c.slices);
        EXPECT_TRUE(throwsTelmora([&] { u->unpaddedSensorData(); }));
    }
    // A data size past the stream raises when clamping is off.
    auto u = unpacker<CLosslessJpegUnpacker>(d, 26, 6);
    EXPECT_TRUE(throwsTelmora([&] { u->setDataSize(uint32_t(d.bytes.size())); }));
    // Truncated data never give samples.
    std::vector<uint8_t> cut(d.bytes.begin() + 7, d.bytes.end() - 40);
    const jpegData_s truncated(cut);
    auto t = unpacker<CLosslessJpegUnpacker>(truncated, 26, 6);
    t->setSlices({8, 8, 10});
    EXPECT_TRUE(throwsTelmora([&] { t->unpaddedSensorData(); }));
}

// Restart intervals reset the predictors (the restart unpacker), predictor 8 decodes pairs (the
// Hasselblad unpacker, which refuses a JPEG of ordinary predictors only where the flags differ).
TEST(LosslessJpegUnpacker, RestartAndPairVariantsRoundTrip) {
    const auto image = makeSamples(32 * 12, 14, 9, true);
    EncodeOptions restart = jpegOptions(16, 12, 2, 14);
    restart.restartRows = 4;
    const jpegData_s r(encodeLosslessJpeg(image, restart));
    EXPECT_EQ(decoded(*unpacker<CLosslessJpegRestartUnpacker>(r, 32, 12)), image);

    EncodeOptions pairs = jpegOptions(32, 12, 1, 14);
    pairs.predictor = 8;
    const jpegData_s p(encodeLosslessJpeg(image, pairs));
    EXPECT_EQ(decoded(*unpacker<CHasselbladUnpacker>(p, 32, 12)), image);
    EXPECT_TRUE(throwsTelmora([&] { unpacker<CLosslessJpegUnpacker>(p, 32, 12)->unpaddedSensorData(); }));
}

}  // namespace
