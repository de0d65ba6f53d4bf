// Fuzz target of the lossless JPEG decoder: headers, Huffman tables, entropy-coded data and restart
// markers. The last input byte selects the early-DNG category-16 form. Only CTelmoraException may leave
// the decoder.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "unpack/CLosslessJpegDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    try {
        CLosslessJpegDecoder decoder(data, size - 1);
        decoder.setBitsAfterCategory16(data[size - 1] & 1);
        // Keep the output buffer small: headers may promise up to 65535 x 65535 x 4 samples.
        const size_t samples = decoder.rowSamples() * decoder.height();
        if (samples > (size_t(1) << 22)) return 0;
        std::vector<uint16_t> out(samples);
        decoder.decode(out.data(), out.size(), decoder.rowSamples());
    } catch (CTelmoraException* e) {
        delete e;
    }
    return 0;
}
