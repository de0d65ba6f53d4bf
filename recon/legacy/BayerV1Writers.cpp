// Output of the method-1 engine: the per-pixel transform (shadow desaturation, colour matrix, boost
// transition, tone and gamma tables) and the twelve writers of a tile, by colour mode, transform and
// depth. Arithmetic is held in 64 bits, so that large distances, gains and matrix results do not wrap;
// table lookups clamp their index.

#include <algorithm>
#include <cstring>

#include "recon/legacy/BayerV1Stages.h"
#include "recon/legacy/ChromaLimit.h"
#include "recon/legacy/LegacyCommon.h"

namespace {

using i64 = int64_t;

inline i64 luma(i64 r, i64 g, i64 b) { return (1225 * r + 2404 * g + 467 * b + 2048) >> 12; }

inline uint16_t lookup(const uint16_t* table, i64 v) { return table[std::clamp<i64>(v, 0, 65535)]; }

// The weight of the smooth ramp at a distance d (above 0) below its centre; 16384 is full strength.
inline i64 rampWeight(i64 d, i64 slope, i64 amount) {
    const i64 t = d >= (i64(1) << 31) ? 16384 : std::min<i64>(16384, (d * slope + 32768) >> 16);
    const i64 s = ((((49152 - 2 * t) * t + 8192) >> 14) * t + 8192) >> 14;
    return (s * amount + 32768) >> 16;
}

inline void applyMatrix(i64 r, i64 g, i64 b, const bayerV1TransformParams_s* p, i64 out[3]) {
    const i64 r4 = r >> 2, g4 = g >> 2, b4 = b >> 2;
    for (int i = 0; i < 3; ++i)
        out[i] = ((i64(p->matrix[i]) * r4) >> 12) + ((i64(p->matrix[3 + i]) * g4) >> 12) +
                 ((i64(p->matrix[6 + i]) * b4) >> 12) + p->bias[i];
}

// The three output samples of the transform before they are stored: 16-bit values, or bytes.
template <bool eightBit>
inline void transformPixel(uint32_t r0, uint32_t g0, uint32_t b0, const bayerV1TransformParams_s* p, uint32_t out[3]) {
    i64 c[3] = {r0, g0, b0};
    const i64 Y = luma(c[0], c[1], c[2]);
    if (p->shadowCentre > Y) {
        const i64 w = rampWeight(p->shadowCentre - Y, p->shadowSlope, p->shadowWeight);
        // A weight beyond full strength pushes past grey; values are held within 2^33.
        for (i64& v : c) v = std::clamp<i64>(v + (((Y - v) * w + 8192) >> 14), -(i64(1) << 33), i64(1) << 33);
    }
    i64 m[3];
    applyMatrix(c[0], c[1], c[2], p, m);
    const i64 Y2 = luma(m[0], m[1], m[2]);
    if (p->boostCentre <= Y2) {
        for (int i = 0; i < 3; ++i) out[i] = lookup(p->outputTable, m[i]) & (eightBit ? 0xFF : 0xFFFF);
        return;
    }
    const i64 L = lookup(p->toneTable, Y2);
    // The quotient in 32 bits where both fit (the usual case: a luma below the centre and above 0).
    const i64 k = Y2 == 0 ? 0 : Y2 > 0 && Y2 <= INT32_MAX ? i64(uint32_t(L << 12) / uint32_t(Y2)) : (L << 12) / Y2;
    const i64 w = rampWeight(p->boostCentre - Y2, p->boostSlope, p->boostWeight);
    for (int i = 0; i < 3; ++i) {
        const i64 tone = lookup(p->toneTable, m[i]);
        // Beyond 2^32 the blend is at an end of the range for any weight above 0 (and the tone value at 0).
        const i64 product = std::abs(m[i]) < (i64(1) << 34) ? (m[i] * k + 2048) >> 12
                                                             : i64(std::clamp<__int128>((__int128(m[i]) * k + 2048) >> 12,
                                                                                        -(__int128(1) << 40), __int128(1) << 40));
        const i64 s = std::clamp<i64>(product, -(i64(1) << 32), i64(1) << 32);
        const i64 o = std::clamp<i64>(tone + (((s - tone) * w + 8192) >> 14), 0, 65535);
        const uint32_t g = p->gammaTable[o];
        out[i] = eightBit ? (g * 255 + 32768) >> 16 : g;
    }
}

// The colour values of a pixel by mode: the planes, their chroma limited by the half-size image (0), or
// the half-size colour with the planes' luma (1).
template <int mode>
inline void pixelValues(uint32_t& r, uint32_t& g, uint32_t& b, const uint16_t* own, const uint16_t* other,
                        uint64_t halfColumns, uint64_t px) {
    if constexpr (mode >= 0) {
        int32_t u[3];
        upsampleHalfSizeAt(own, other, halfColumns, px, u);
        if constexpr (mode == 0) {
            int32_t rr = int32_t(r), gg = int32_t(g), bb = int32_t(b);
            limitChromaSpread(rr, gg, bb, u);
            r = uint32_t(rr), g = uint32_t(gg), b = uint32_t(bb);
        } else {
            const uint32_t yh = uint32_t(legacyLuma(u[0], u[1], u[2]));
            const uint32_t k = yh == 0 ? 0 : ((1225 * r + 2404 * g + 467 * b + 2048) & ~uint32_t(0xFFF)) / yh;
            r = uint32_t((uint64_t(u[0]) * k + 2048) >> 12);
            g = uint32_t((uint64_t(u[1]) * k + 2048) >> 12);
            b = uint32_t((uint64_t(u[2]) * k + 2048) >> 12);
        }
    }
}

template <bool transform, int mode, typename T>
void writeTile(const bayerV1TileContext_s* t, uint64_t columns, uint64_t rows, uint8_t* out, uint64_t outRowBytes,
               uint64_t planeX0, uint64_t planeY0, const bayerV1TransformParams_s* p) {
    constexpr bool eightBit = sizeof(T) == 1;
    for (uint64_t y = 0; y < rows; ++y) {
        const uint64_t py = planeY0 + y;
        const uint16_t* red = planeRowV1(t->red, py) + planeX0;
        const uint16_t* green = planeRowV1(t->greenOut, py) + planeX0;
        const uint16_t* blue = planeRowV1(t->blue, py) + planeX0;
        const uint16_t *own = nullptr, *other = nullptr;
        if constexpr (mode >= 0) halfSizeRowsFor(t->halfBlurred, kBayerV1HalfRGBRowBytes, t->halfRows, py, own, other);
        uint8_t* o = out + y * outRowBytes;
        for (uint64_t x = 0; x < columns; ++x) {
            uint32_t r = red[x], g = green[x], b = blue[x];
            pixelValues<mode>(r, g, b, own, other, t->halfColumns, planeX0 + x);
            uint32_t v[3];
            if constexpr (transform) {
                transformPixel<eightBit>(r, g, b, p, v);
            } else {
                i64 m[3];
                applyMatrix(r, g, b, p, m);
                for (int i = 0; i < 3; ++i) v[i] = lookup(p->outputTable, m[i]) & (eightBit ? 0xFF : 0xFFFF);
            }
            for (int i = 0; i < 3; ++i) legacy::put<T>(o, size_t(3 * x + i), v[i]);
        }
    }
}

}  // namespace

void bayerV1TransformPixel16(uint32_t r, uint32_t g, uint32_t b, void* out, const bayerV1TransformParams_s* p) {
    uint32_t v[3];
    transformPixel<false>(r, g, b, p, v);
    for (int i = 0; i < 3; ++i) legacy::put<uint16_t>(static_cast<uint8_t*>(out), size_t(i), v[i]);
}

void bayerV1TransformPixel8(uint32_t r, uint32_t g, uint32_t b, uint8_t* out, const bayerV1TransformParams_s* p) {
    uint32_t v[3];
    transformPixel<true>(r, g, b, p, v);
    for (int i = 0; i < 3; ++i) out[i] = uint8_t(v[i]);
}

#define TELMORA_V1_WRITER(number, transform, mode, T)                                                       \
    void bayerV1WriteOutput##number(const bayerV1TileContext_s* t, uint64_t columns, uint64_t rows, uint8_t* out, \
                                    uint64_t outRowBytes, uint64_t planeX0, uint64_t planeY0,                     \
                                    const bayerV1TransformParams_s* p) {                                          \
        writeTile<transform, mode, T>(t, columns, rows, out, outRowBytes, planeX0, planeY0, p);                  \
    }
TELMORA_V1_WRITER(1, true, 0, uint16_t)
TELMORA_V1_WRITER(2, true, 0, uint8_t)
TELMORA_V1_WRITER(3, true, 1, uint16_t)
TELMORA_V1_WRITER(4, true, 1, uint8_t)
TELMORA_V1_WRITER(5, true, -1, uint16_t)
TELMORA_V1_WRITER(6, true, -1, uint8_t)
TELMORA_V1_WRITER(7, false, 0, uint16_t)
TELMORA_V1_WRITER(8, false, 0, uint8_t)
TELMORA_V1_WRITER(9, false, 1, uint16_t)
TELMORA_V1_WRITER(10, false, 1, uint8_t)
TELMORA_V1_WRITER(11, false, -1, uint16_t)
TELMORA_V1_WRITER(12, false, -1, uint8_t)
#undef TELMORA_V1_WRITER

bayerV1Writer bayerV1ChooseWriter(bool transform, int chromaMode, uint32_t bits) {
    static const bayerV1Writer writers[2][3][2] = {
        {{bayerV1WriteOutput11, bayerV1WriteOutput12}, {bayerV1WriteOutput7, bayerV1WriteOutput8},
         {bayerV1WriteOutput9, bayerV1WriteOutput10}},
        {{bayerV1WriteOutput5, bayerV1WriteOutput6}, {bayerV1WriteOutput1, bayerV1WriteOutput2},
         {bayerV1WriteOutput3, bayerV1WriteOutput4}}};
    if ((bits != 8 && bits != 16) || chromaMode < -1 || chromaMode > 1) return nullptr;
    return writers[transform ? 1 : 0][chromaMode + 1][bits == 8 ? 1 : 0];
}
