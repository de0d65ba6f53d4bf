// Fuzz target of the pixel-buffer export. The first 24 input bytes describe the buffer and its properties
// (pixel format, width, height, row bytes, which "{Exif}" and "{DNG}" keys are given and how many values
// each array holds, levels); the next 64 bytes are the values of those arrays; the rest are the buffer's
// bytes, whatever the description says they hold. An image the export answers is rendered at its top-left
// corner; the buffer must be unlocked afterwards, whatever the answer.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/CObject.h"
#include "frame/PixelBufferImage.h"
#include "platform/fluxel/FLContext.h"
#include "platform/mw/MW.h"
#include "platform/pv/PixelBuffer.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "testing/CameraRecord.h"

namespace {

constexpr size_t kHeader = 24, kValues = 64;

#define require(condition)                                                                 \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            fprintf(stderr, "fuzz_pixelbuffer: %s fails (line %d)\n", #condition, __LINE__); \
            abort();                                                                       \
        }                                                                                  \
    } while (0)

uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }

// Every camera key has a record offering methods "8" and "6".
void installRecords() {
    static const bool installed = [] {
        static bk::Ref<bk::Dictionary> record = telmora::testing::cameraRecord({"8", "6"});
        setCameraPluginLookup([](const std::string& key) -> CCameraPlugin* {
            bk::Ref<bk::String> k = bk::String::create(key);
            return CCameraPlugin::create(k.get(), record.get());
        });
        return true;
    }();
    (void)installed;
}

// The array values, taken in turn from the value bytes (signed, in steps of 1/16).
class Values {
public:
    explicit Values(const uint8_t* bytes) : mBytes(bytes) {}
    double next() { return double(int8_t(mBytes[mNext++ % kValues])) / 16.0; }
    bk::Ref<bk::Array> array(size_t count) {
        std::vector<bk::Ref<bk::Object>> items;
        for (size_t i = 0; i < count; ++i) {
            // Now and then an element that is not a number.
            if (mBytes[mNext % kValues] == 0x7F) {
                ++mNext;
                items.push_back(bk::String::create("x"));
            } else {
                items.push_back(bk::Number::create(next()));
            }
        }
        return bk::Array::create(items);
    }

private:
    const uint8_t* mBytes;
    size_t mNext = 0;
};

bk::Ref<bk::MutableDictionary> makeProperties(const uint8_t* h, Values& values) {
    const uint32_t keys = le16(h + 7);
    bk::Ref<bk::MutableDictionary> root = bk::MutableDictionary::create();
    bk::Ref<bk::MutableDictionary> exif = bk::MutableDictionary::create();
    bk::Ref<bk::MutableDictionary> dng = bk::MutableDictionary::create();
    if (keys & 1) root->setValue("{Exif}", exif.get());
    if (keys & 2) root->setValue("{DNG}", dng.get());
    if (keys & 4) root->setValue("{Exif}", bk::String::create("not a dictionary").get());
    if (keys & 8) exif->setValue("ISOSpeedRatings", values.array(h[9] & 3).get());
    if (keys & 16) exif->setValue("FNumber", bk::Number::create(values.next()).get());
    if (keys & 32) exif->setValue("ExposureTime", bk::Number::create(values.next()).get());
    if (keys & 64) dng->setValue("AsShotNeutral", values.array(h[10] & 3 ? 3 : h[10] >> 4).get());
    if (keys & 128) dng->setValue("BlackLevel", bk::Number::create(double(le16(h + 11))).get());
    if (keys & 256) dng->setValue("WhiteLevel", bk::Number::create(int32_t(le16(h + 13)) << (h[15] & 15)).get());
    if (keys & 512) dng->setValue("UniqueCameraModel", bk::String::create("Fuzz Camera").get());
    if (keys & 1024) dng->setValue("CalibrationIlluminant1", bk::Number::create(int16_t(h[16])).get());
    const size_t matrixCount = (h[17] & 1) ? 9 : h[17] >> 4;
    if (keys & 2048) {
        if (h[18] & 1) {
            std::vector<float> f(matrixCount);
            for (float& v : f) v = float(values.next());
            dng->setValue("ColorMatrix1", bk::Data::create(f.data(), f.size() * sizeof(float)).get());
        } else {
            dng->setValue("ColorMatrix1", values.array(matrixCount).get());
        }
    }
    if (keys & 4096) dng->setValue("ColorMatrix2", values.array(matrixCount).get());
    if (keys & 8192) dng->setValue("NoiseProfile", values.array((h[19] & 1) ? 2 : h[19] >> 4).get());
    if (keys & 16384) dng->setValue("FixVignetteRadial", values.array((h[20] & 1) ? 7 : h[20] >> 4).get());
    if (keys & 32768) dng->setValue("BaselineExposure", bk::Number::create(values.next()).get());
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader + kValues || size > (1u << 20)) return 0;
    installRecords();
    bk::AutoreleasePool valuePool;
    CScopedAutoreleasePool pool;
    const uint8_t* h = data;
    static const uint32_t kFormats[] = {0x72676734, 0x67726234, 0x67627234, 0x62676734, 0x4C303136};
    const uint32_t format = kFormats[h[0] % 5];
    // Sizes up to 16 bits, or shifted far beyond what the bytes hold.
    const uint64_t width = uint64_t(le16(h + 1)) << ((h[21] & 3) == 3 ? 16 : 0);
    const uint64_t height = uint64_t(le16(h + 3)) << ((h[21] & 12) == 12 ? 16 : 0);
    const uint64_t rowBytes = uint64_t(le16(h + 5)) << ((h[21] & 48) == 48 ? 20 : 0);
    Values values(data + kHeader);
    bk::Ref<bk::MutableDictionary> props = makeProperties(h, values);
    pv::PixelBuffer buffer(width, height, format, rowBytes,
                           std::vector<uint8_t>(data + kHeader + kValues, data + size));

    bk::Ref<bk::Array> result = bk::adopt(TMCreateFLImageFromBufferAndProperties(&buffer, props.get()));
    require(buffer.lockCount() == 0);
    if (!result) return 0;
    require(result->count() == 2);
    const FLImage* image = flAs<FLImage>(result->at(0));
    require(image && bk::as<bk::Dictionary>(result->at(1)));
    bk::Ref<FLContext> context = FLContext::contextWithOptions(nullptr);
    require(context);
    const double w = std::min(image->extent().width, 48.0), h2 = std::min(image->extent().height, 48.0);
    if (!(w >= 1 && h2 >= 1)) return 0;
    std::vector<uint16_t> pixels(size_t(w) * size_t(h2) * 4);
    (void)context->render(image, pixels.data(), size_t(w) * 8, FLRect::make(0, image->extent().height - h2, w, h2),
                          kFLFormatRGBA16, nullptr);
    return 0;
}
