// Fuzzes the processor lens models: a model of any kind with any parameters, sizes and tables, applied
// to a block of up to 32 x 32 pixels held in a buffer of exactly its size. Layout:
//   0      kind (modulo 5: warp, Panasonic, Canon, generic, Fujifilm)
//   1      flags: bit 0 16-bit samples, bit 1 the Fujifilm curve builder, bit 2 padded rows, bit 3 a
//          second apply
//   2-3    block width and height (modulo 33)
//   4-19   full and cropped width and height (u32 little-endian)
//   20     table length (generic points, Fujifilm pairs)
//   21-    doubles (8 bytes each, as stored: NaN, infinities and huge values come naturally), then pixels
// Only CTelmoraException may leave a model.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/CObject.h"
#include "core/CTelmoraException.h"
#include "lens/CAdobeLensCorrectionFilter.h"
#include "lens/CFujiLensCorrectionFilter.h"
#include "lens/CGenericLensCorrectionFilter.h"
#include "lens/CPanasonicLensCorrectionFilter.h"
#include "platform/basekit/Collections.h"

namespace {

struct Reader {
    const uint8_t* data;
    size_t size, at = 0;
    double nextDouble() {
        double v = 0;
        if (at + 8 <= size) std::memcpy(&v, data + at, 8);
        at += 8;
        return v;
    }
    std::vector<double> doubles(size_t n) {
        std::vector<double> v;
        for (size_t i = 0; i < n && at + 8 <= size; ++i) v.push_back(nextDouble());
        return v;
    }
};

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

std::shared_ptr<CImageFilter> makeModel(uint8_t kind, uint8_t flags, lensImageSize_s full, lensImageSize_s cropped,
                                        size_t tableLength, Reader& in) {
    switch (kind % 5) {
        case 0: {
            std::array<double, 8> c;
            for (double& v : c) v = in.nextDouble();
            return std::make_shared<CAdobeLensCorrectionFilter>(full, cropped, c);
        }
        case 1: {
            const double w = in.nextDouble(), dc = in.nextDouble(), g0 = in.nextDouble(), g2 = in.nextDouble(),
                         g4 = in.nextDouble(), g6 = in.nextDouble();
            return std::make_shared<CPanasonicLensCorrectionFilter>(w, dc, g0, g2, g4, g6);
        }
        case 2: {
            const double w = in.nextDouble(), dc = in.nextDouble();
            std::array<double, 7> g;
            for (double& v : g) v = in.nextDouble();
            return std::make_shared<CCanonLensCorrectionFilter>(w, dc, g);
        }
        case 3: {
            // Tables may be shorter than the count: the constructor refuses them.
            const std::vector<double> radii = in.doubles(tableLength), factors = in.doubles(tableLength);
            return std::make_shared<CGenericLensCorrectionFilter>(full, cropped, uint32_t(tableLength), radii, factors);
        }
        default: {
            const std::vector<double> ratios = in.doubles(tableLength), percent = in.doubles(tableLength);
            auto m = std::make_shared<CFujiLensCorrectionFilter>(full, cropped, 0, uint32_t(tableLength), ratios, percent);
            if (flags & 2) m->buildDistortionTableWithCurves();
            return m;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 21 || size > 8192) return 0;
    CScopedAutoreleasePool pool;
    bk::AutoreleasePool valuePool;
    const uint8_t kind = data[0], flags = data[1];
    const uint32_t w = data[2] % 33, h = data[3] % 33;
    const lensImageSize_s full{le32(data + 4), le32(data + 8)}, cropped{le32(data + 12), le32(data + 16)};
    Reader in{data, size, 21};
    const size_t bits = flags & 1 ? 16 : 8;
    const size_t rowBytes = size_t(w) * 3 * (bits / 8) + (flags & 4 ? 2 * (data[20] % 5) : 0);
    try {
        std::shared_ptr<CImageFilter> model = makeModel(kind, flags, full, cropped, data[20] % 40, in);
        // The block in a buffer of exactly its size, so that any read beyond it is seen.
        std::unique_ptr<uint8_t[]> block(new uint8_t[rowBytes * h > 0 ? rowBytes * h : 1]);
        for (size_t i = 0; i < rowBytes * h; ++i) block[i] = in.at + i < size ? data[in.at + i] : uint8_t(i * 37);
        const lensImageSize_s blockSize{w, h};
        model->apply(block.get(), rowBytes, &blockSize, bits);
        if (flags & 8) model->apply(block.get(), rowBytes, &blockSize, bits);
        bk::Ref<bk::MutableDictionary> d = bk::MutableDictionary::create();
        model->describe(d.get());
    } catch (CTelmoraException* e) {
        delete e;
    }
    return 0;
}
