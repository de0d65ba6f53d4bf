// Fuzzes the four-colour reconstruction: any block and sensor size up to 48 x 48, depth, pattern code,
// black levels, gains, matrix, curve and gamma, over samples in a buffer of exactly the size the input
// names, and an output buffer of exactly its rows. Layout:
//   0-1    block width and height (modulo 49), 2-3 sensor width and height (modulo 49)
//   4      flags: bit 0 8-bit output, bit 1 the method flag, bit 2 padded rows, bit 3 a short stride
//   5-8    pattern code (u32 little-endian)
//   9-16   four black levels (u16)
//   17-    floats: 4 gains, 15 matrix entries, 8 curve values, gamma; then samples
// Only CTelmoraException may leave the engine.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/CObject.h"
#include "core/CTelmoraException.h"
#include "tiles/FourChannelReconstruction.h"

namespace {

struct Reader {
    const uint8_t* data;
    size_t size, at;
    float nextFloat() {
        float v = 0;
        if (at + 4 <= size) std::memcpy(&v, data + at, 4);
        at += 4;
        return v;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 17 || size > 16384) return 0;
    fourChannelInput_s in{};
    in.width = data[0] % 49;
    in.height = data[1] % 49;
    in.rawWidth = data[2] % 49;
    in.rawHeight = data[3] % 49;
    const uint8_t flags = data[4];
    in.bitsPerComponent = flags & 1 ? 8 : 16;
    in.methodFlag = flags & 2;
    std::memcpy(&in.cfaPattern, data + 5, 4);
    for (int c = 0; c < 4; ++c) std::memcpy(&in.blackLevels[c], data + 9 + 2 * c, 2);
    Reader r{data, size, 17};
    for (float& g : in.gains) g = r.nextFloat();
    for (auto& row : in.matrix)
        for (float& m : row) m = r.nextFloat();
    float curve[8];
    for (float& v : curve) v = r.nextFloat();
    in.curve = otrc_s{curve[0], curve[1], curve[2], curve[3], curve[4], curve[5], curve[6], curve[7], false};
    in.gamma = r.nextFloat();
    in.rawStride = flags & 8 && in.rawWidth > 0 ? in.rawWidth - 1 : in.rawWidth;
    // The samples in a buffer of exactly the rows the stride and height name.
    const size_t samples = size_t(in.rawStride) * in.rawHeight;
    std::unique_ptr<uint16_t[]> raw(new uint16_t[samples > 0 ? samples : 1]);
    for (size_t i = 0; i < samples; ++i) {
        const size_t at = r.at + 2 * i;
        raw[i] = at + 2 <= size ? uint16_t(data[at] | (data[at + 1] << 8)) : uint16_t(i * 977);
    }
    in.raw = raw.get();
    in.rowBytes = uint64_t(in.width) * 3 * (in.bitsPerComponent / 8) + (flags & 4 ? 3 : 0);
    std::unique_ptr<uint8_t[]> out(new uint8_t[in.rowBytes * in.height > 0 ? in.rowBytes * in.height : 1]);
    in.pixels = out.get();
    try {
        fourChannelReconstruction(in);
    } catch (CTelmoraException* e) {
        delete e;
    }
    return 0;
}
