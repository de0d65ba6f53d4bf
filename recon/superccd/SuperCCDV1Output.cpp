// Output of the version-1 Super CCD engine: the Q12 colour matrix, the per-pixel transform (the method-1
// engine's shadow desaturation and boost transition over this engine's tables) and the eight writers of a
// tile by transform, chroma replacement and depth. Sums are formed in 64 bits; table indices are held.

#include <algorithm>

#include "recon/legacy/ChromaLimit.h"
#include "recon/legacy/LegacyCommon.h"
#include "recon/superccd/SuperCCDReconstructionV1.h"

// Reads a margin-offset rectangle from the finished planes and writes interleaved pixels of 8 or
// 16 bits. One loop, writeTile(), serves the eight writers; its template flags decide whether
// colour is rebuilt from the half-size chroma image, and whether a pixel goes through the shared
// transform or through matrix and tone table. superCCDV1ChooseWriter() maps the settings to an
// instance, so the choice is made outside the pixel loop. Without the transform, the chroma path
// works at a quarter of the scale and bypasses superCCDV1Matrix().
void superCCDV1Matrix(const superCCDV1Transform_s* t, int64_t r, int64_t g, int64_t b, int64_t out[3]) {
    // The shifts by 2 and 10 remove the 12 fraction bits in two steps: a coefficient of 4096 turns
    // 1003 into 250 and then 1000. Matrix entries 0 to 2 belong to red, 3 to 5 to green and 6 to 8
    // to blue.
    const int64_t r2 = r >> 2, g2 = g >> 2, b2 = b >> 2;
    for (int i = 0; i < 3; ++i)
        out[i] = ((int64_t(t->matrix[i]) * r2) >> 10) + ((int64_t(t->matrix[3 + i]) * g2) >> 10) +
                 ((int64_t(t->matrix[6 + i]) * b2) >> 10) + t->bias[i];
}

void superCCDV1TransformPixel16(uint32_t r, uint32_t g, uint32_t b, void* out, const superCCDV1Transform_s* t) {
    bayerV1TransformPixel16(r, g, b, out, &t->pixel);
}

void superCCDV1TransformPixel8(uint32_t r, uint32_t g, uint32_t b, uint8_t* out, const superCCDV1Transform_s* t) {
    bayerV1TransformPixel8(r, g, b, out, &t->pixel);
}

namespace {

// Matrix and bias can push a value below 0 or above 65535; it then takes the table's first or last
// entry.
inline uint32_t tone(const uint16_t* table, int64_t v) { return table[std::clamp<int64_t>(v, 0, 65535)]; }

template <bool transform, bool chroma, typename T>
void writeTile(const superCCDV1TileContext_s* tile, uint64_t width, uint64_t height, uint8_t* output,
               uint64_t outputRowBytes, uint64_t marginLeft, uint64_t marginTop, const superCCDV1Transform_s* t) {
    constexpr bool eightBit = sizeof(T) == 1;
    const uint64_t pitch = tile->planePitch / 2;
    for (uint64_t y = 0; y < height; ++y) {
        const uint64_t py = y + marginTop;
        const uint16_t* red = tile->redPlane + py * pitch + marginLeft;
        const uint16_t* green = tile->finalGreen + py * pitch + marginLeft;
        const uint16_t* blue = tile->bluePlane + py * pitch + marginLeft;
        uint8_t* o = output + y * outputRowBytes;
        for (uint64_t x = 0; x < width; ++x) {
            int64_t c[3] = {red[x], green[x], blue[x]};
            int shift = 0;  // the chroma writers without transform fold the matrix's >> 2 into their rounding
            if constexpr (chroma) {
                int32_t u[3];
                upsampleHalfSize(tile->chromaOutput, tile->halfPitch, tile->halfWidth, tile->halfHeight,
                                         x + marginLeft, py, u);
                const uint32_t lc = uint32_t(legacyLuma(u[0], u[1], u[2]));
                // Luma of the full-size pixel, with weights that add up to 4096; it is rounded but
                // stays in Q12.
                const uint32_t lf = (1225 * uint32_t(c[0]) + 2404 * uint32_t(c[1]) + 467 * uint32_t(c[2]) + 2048) &
                                    ~uint32_t(0xFFF);
                // The ratio of fine to coarse luma scales the coarse colour. With lf = 1000 x
                // 4096, lc = 500 and u[i] = 500, k is 8192 and the channel becomes 1000, or 250
                // with a shift of 14. A coarse luma of 0 gives black and avoids the division.
                const uint64_t k = lc == 0 ? 0 : lf / lc;
                shift = transform ? 12 : 14;
                for (int i = 0; i < 3; ++i) c[i] = int64_t((uint64_t(u[i]) * k + (uint64_t(1) << 11)) >> shift);
            }
            uint32_t v[3];
            if constexpr (transform) {
                // Chroma values beyond 32 bits are held (the transform holds what it gets within 2^32).
                for (int64_t& s : c) s = std::min<int64_t>(s, UINT32_MAX);
                if constexpr (eightBit) {
                    uint8_t b8[3];
                    superCCDV1TransformPixel8(uint32_t(c[0]), uint32_t(c[1]), uint32_t(c[2]), b8, t);
                    for (int i = 0; i < 3; ++i) v[i] = b8[i];
                } else {
                    uint8_t b16[6];
                    superCCDV1TransformPixel16(uint32_t(c[0]), uint32_t(c[1]), uint32_t(c[2]), b16, t);
                    for (int i = 0; i < 3; ++i) v[i] = legacy::get<uint16_t>(b16, size_t(i));
                }
            } else {
                int64_t m[3];
                // Here c is already a quarter of its usual size, so the products leave out the
                // shift by 2. Going through superCCDV1Matrix() would darken the result fourfold.
                if (shift == 14) {
                    for (int i = 0; i < 3; ++i)
                        m[i] = ((int64_t(t->matrix[i]) * c[0]) >> 10) + ((int64_t(t->matrix[3 + i]) * c[1]) >> 10) +
                               ((int64_t(t->matrix[6 + i]) * c[2]) >> 10) + t->bias[i];
                } else {
                    superCCDV1Matrix(t, c[0], c[1], c[2], m);
                }
                // The 8-bit writer keeps the low byte of the entry, so its table has to hold
                // values up to 255; 300 would come out as 44.
                for (int i = 0; i < 3; ++i) v[i] = tone(t->toneTable, m[i]) & (eightBit ? 0xFF : 0xFFFF);
            }
            for (int i = 0; i < 3; ++i) legacy::put<T>(o, size_t(3 * x + i), v[i]);
        }
    }
}

}  // namespace

#define TELMORA_SCCD1_WRITER(number, transform, chroma, T)                                                         \
    void superCCDV1WriteOutput##number(const superCCDV1TileContext_s* tile, uint64_t w, uint64_t h, uint8_t* out,  \
                                       uint64_t rowBytes, uint64_t ml, uint64_t mt, const superCCDV1Transform_s* t) { \
        writeTile<transform, chroma, T>(tile, w, h, out, rowBytes, ml, mt, t);                                     \
    }
TELMORA_SCCD1_WRITER(1, true, true, uint16_t)
TELMORA_SCCD1_WRITER(2, true, true, uint8_t)
TELMORA_SCCD1_WRITER(3, true, false, uint16_t)
TELMORA_SCCD1_WRITER(4, true, false, uint8_t)
TELMORA_SCCD1_WRITER(5, false, true, uint16_t)
TELMORA_SCCD1_WRITER(6, false, true, uint8_t)
TELMORA_SCCD1_WRITER(7, false, false, uint16_t)
TELMORA_SCCD1_WRITER(8, false, false, uint8_t)
#undef TELMORA_SCCD1_WRITER

superCCDV1Writer superCCDV1ChooseWriter(bool transformNeeded, bool chromaBlur, uint32_t bitsPerComponent) {
    // Indexed by transform, chroma and 8-bit depth: no transform with chroma at 8 bits is
    // [0][1][1], writer 6. Depths other than 8 and 16 return nullptr.
    static const superCCDV1Writer writers[2][2][2] = {
        {{superCCDV1WriteOutput7, superCCDV1WriteOutput8}, {superCCDV1WriteOutput5, superCCDV1WriteOutput6}},
        {{superCCDV1WriteOutput3, superCCDV1WriteOutput4}, {superCCDV1WriteOutput1, superCCDV1WriteOutput2}}};
    if (bitsPerComponent != 8 && bitsPerComponent != 16) return nullptr;
    return writers[transformNeeded ? 1 : 0][chromaBlur ? 1 : 0][bitsPerComponent == 8 ? 1 : 0];
}
