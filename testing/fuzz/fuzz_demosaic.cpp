// Fuzz target of the demosaic filter. The first bytes choose the mosaic's size (1 to 24 on each side),
// its CFA code (Bayer, X-Trans or other), process version, draft mode, scale, despeckle amount, blacks,
// white range, noise, white balance and a crop that may lie partly or wholly outside; the rest are the 16-bit samples (repeated).
// The output is rendered whole and in two halves: every value must lie in [0, 1] with alpha 1 inside the
// crop and 0 outside, and the halves must equal the whole.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "color/BuiltInColorSpaces.h"
#include "filters/RAWDemosaicFilter.h"
#include "platform/fluxel/FLContext.h"
#include "platform/mw/MW.h"

namespace {

#define require(condition)                                                              \
    do {                                                                                \
        if (!(condition)) {                                                             \
            fprintf(stderr, "fuzz_demosaic: %s fails (line %d)\n", #condition, __LINE__); \
            abort();                                                                    \
        }                                                                               \
    } while (0)

class Bytes {
public:
    Bytes(const uint8_t* d, size_t n) : mData(d), mSize(n) {}
    uint8_t u8() { return mPos < mSize ? mData[mPos++] : 0; }
    uint16_t u16() { return uint16_t(u8() | (u8() << 8)); }
    // A signed value in [-range, range] in steps of range / 64.
    double scaled(double range) { return (int(u8()) - 128) * range / 128.0; }
    size_t position() const { return mPos; }

private:
    const uint8_t* mData;
    size_t mSize, mPos = 0;
};

const uint32_t kCodes[] = {0x94949494, 0x61616161, 0x49494949, 0x16161616, 0x58525852, 0x81818185,
                           0x81818180, 0x8181818C, 0x81818191, 0x81818192, 0};

std::vector<float> render(const FLImage* image, const FLRect& bounds) {
    static bk::Ref<FLContext> context = [] {
        auto options = bk::Dictionary::create({{kFLContextWorkingColorSpace, linearSRGBColorSpace()}});
        return FLContext::contextWithOptions(options.get());
    }();
    std::vector<float> out(size_t(bounds.width) * size_t(bounds.height) * 4);
    require(context->render(image, out.data(), size_t(bounds.width) * 16, bounds, kFLFormatRGBAf, nullptr));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mw::AutoreleasePool pool;
    mw::setLogSink([](const std::string&) {});
    Bytes in(data, size);
    const uint32_t w = 1 + in.u8() % 24, h = 1 + in.u8() % 24;
    const uint32_t code = kCodes[in.u8() % (sizeof kCodes / sizeof kCodes[0])];
    const uint8_t road = in.u8();
    const uint8_t force = in.u8() % 4;

    bk::Ref<FLFilter> f = RAWDemosaicFilter::filterClass().create();
    f->setValue(bk::Number::create(double(code)).get(), "inputPattern");
    f->setValue(bk::Number::create(double(road % 10)).get(), "inputVersion");
    if (road & 0x10) f->setValue(bk::Number::create(1.0).get(), "inputDraftMode");
    if (road & 0x20) f->setValue(bk::Number::create(in.u8() / 255.0).get(), "inputScaleFactor");
    if (road & 0x40) f->setValue(bk::Number::create(in.scaled(1.5)).get(), "inputDespeckle");
    f->setValue(FLVector::create({double(in.u16()), double(in.u16()), double(in.u16()), double(in.u16())}).get(), "inputBlacks");
    f->setValue(bk::Number::create(in.scaled(70000)).get(), "inputRange");
    f->setValue(bk::Number::create(in.u8() / 10.0).get(), "inputRepresentativeNoise");
    f->setValue(FLVector::create({in.u8() / 1000.0, in.u8() / 1000.0}).get(), "inputNoiseModel");
    f->setValue(FLVector::create({in.scaled(4), in.scaled(4), in.scaled(4)}).get(), "inputFactors");
    if (road & 0x80) {
        const double cx = in.scaled(2.0 * w), cy = in.scaled(2.0 * h);
        f->setValue(FLVector::create({cx, cy, double(1 + in.u8() % 30), double(1 + in.u8() % 30)}).get(), "inputCropRect");
    }

    auto samples = std::make_shared<std::vector<uint16_t>>(size_t(w) * h);
    const size_t start = in.position();
    for (size_t i = 0; i < samples->size(); ++i) {
        const size_t k = size > start + 1 ? start + (2 * i) % (size - start - 1) : 0;
        (*samples)[i] = k + 1 < size ? uint16_t(data[k] | (data[k + 1] << 8)) : 0;
    }
    FLImageRef mosaic = FLImage::overBytes(samples->data(), samples->size() * 2, size_t(w) * 2, w, h,
                                                      kFLFormatR16, nullptr, samples);
    f->setValue(mosaic.get(), kFLInputImageKey);

    const char* const forced[] = {nullptr, "9", "8", "5"};
    if (forced[force]) setenv("RAW_FORCE_VERSION", forced[force], 1);
    else unsetenv("RAW_FORCE_VERSION");
    static FILE* quiet = freopen("/dev/null", "w", stdout);  // the message of unknown codes
    (void)quiet;
    FLImageRef out = f->outputImage();
    unsetenv("RAW_FORCE_VERSION");
    require(out);
    const FLRect e = out->extent();
    require(e.x == 0 && e.y == 0);
    if (e.isEmpty()) return 0;
    const FLRect bounds = FLRect::make(-1, -1, e.width + 2, e.height + 2);
    const std::vector<float> whole = render(out.get(), bounds);
    const size_t bw = size_t(bounds.width), bh = size_t(bounds.height);
    for (size_t i = 0; i < bw * bh; ++i) {
        const double x = bounds.x + double(i % bw) + 0.5, y = bounds.maxY() - double(i / bw) - 0.5;
        const bool inside = e.containsPoint(x, y);
        for (int c = 0; c < 4; ++c) require(whole[4 * i + c] >= 0.0f && whole[4 * i + c] <= 1.0f);
        require(whole[4 * i + 3] == (inside ? 1.0f : 0.0f));
    }
    // The bottom part and the top part, rendered apart.
    const double split = std::floor(bounds.height / 2);
    const std::vector<float> low = render(out.get(), FLRect::make(bounds.x, bounds.y, bounds.width, split));
    const std::vector<float> high = render(out.get(), FLRect::make(bounds.x, bounds.y + split, bounds.width, bounds.height - split));
    require(std::memcmp(high.data(), whole.data(), high.size() * 4) == 0);
    require(std::memcmp(low.data(), whole.data() + high.size(), low.size() * 4) == 0);
    return 0;
}
