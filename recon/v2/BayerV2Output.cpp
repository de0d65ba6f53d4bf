// The last stage of a tile: colour from the planes (or the half-size colour scaled by the luminance
// ratio), shadow desaturation, gains or the full matrix with offsets, compression of out-of-range colours
// toward a grey pivot, and the tone table, into interleaved 16-bit RGB.

#include <algorithm>
#include <cstring>
#include <vector>


#include "recon/v2/BayerV2Context.h"

namespace {

using i64 = int64_t;

inline void store(uint8_t* p, size_t index, uint16_t v) { std::memcpy(p + index * 2, &v, 2); }

// One output row's sources: the planes at the rectangle's first pixel and, for the chroma forms, the
// half-size row under it and the one it blends with.
struct outputRow_s {
    const uint16_t* R;
    const uint16_t* G;
    const uint16_t* B;
    const uint16_t* half;
    const uint16_t* halfFar;
    uint8_t* out;
};

outputRow_s outputRow(const bayerV2OutputRect_s& o, uint64_t j, bool chroma) {
    const i64 py = i64(o.y + j);
    outputRow_s row{v2Row(o.planeR, o.planeRowBytes, py) + o.x, v2Row(o.planeG, o.planeRowBytes, py) + o.x,
                    v2Row(o.planeB, o.planeRowBytes, py) + o.x, nullptr, nullptr, o.output + j * o.outputRowBytes};
    if (chroma) {
        const i64 v = py >> 1;
        row.half = v2Row(o.halfSize, o.halfSizeRowBytes, v);
        row.halfFar = v2Row(o.halfSize, o.halfSizeRowBytes, (j & 1) ? v + 1 : v - 1);
    }
    return row;
}

// The chroma forms' colour of pixel i: the upsampled half-size colour and the luminance ratio.
inline uint32_t chromaColour(const bayerV2OutputParams_s& p, const bayerV2OutputRect_s& o, const outputRow_s& row,
                             uint64_t i, i64 up[3]) {
    const i64 h = i64(o.x + i) >> 1, hFar = (i & 1) ? h + 1 : h - 1;
    for (int ch = 0; ch < 3; ++ch) {
        const i64 Vh = 3 * i64(row.half[3 * h + ch]) + row.halfFar[3 * h + ch];
        const i64 Vf = 3 * i64(row.half[3 * hFar + ch]) + row.halfFar[3 * hFar + ch];
        up[ch] = (3 * Vh + Vf + 8) >> 4;
    }
    const uint32_t Lf = uint32_t((1229 * i64(row.R[i]) + 2417 * i64(row.G[i]) + 450 * i64(row.B[i]) + 2048) >> 12);
    const uint32_t Lc = uint32_t((1229 * up[0] + 2417 * up[1] + 450 * up[2] + 2048) >> 12);
    return bayerV2LuminanceRatio(Lf, Lc, p.reciprocalTable, p.reciprocalShiftTable);
}

// Steps 2 to 8 of pixel i of a row.
template <bool kChroma, bool kMatrix>
inline void outputPixel(const bayerV2OutputParams_s& p, const bayerV2OutputRect_s& o, const outputRow_s& row, uint64_t i) {
    const int32_t* m = p.coefficients;
    const i64 T = p.shadowThreshold;
    i64 c[3];
    if constexpr (kChroma) {
        i64 up[3];
        const i64 ratio = chromaColour(p, o, row, i, up);
        const int shift = T == 0 ? 14 : 12;
        for (int ch = 0; ch < 3; ++ch) c[ch] = (up[ch] * ratio + 2048) >> shift;
    } else {
        c[0] = row.R[i], c[1] = row.G[i], c[2] = row.B[i];
    }
    if (!kChroma || T != 0) {
        if (T != 0) {
            const i64 Y = (1225 * c[0] + 2404 * c[1] + 467 * c[2] + 2048) >> 12;
            if (Y < T) {
                const i64 w = p.shadowWeightTable[Y];
                for (i64& v : c) v += ((Y - v) * w + 8192) >> 14;
            }
        }
        for (i64& v : c) v >>= 2;
    }
    i64 q[3];
    if constexpr (kMatrix) {
        q[0] = ((m[0] * c[0]) >> 10) + ((m[3] * c[1]) >> 10) + ((m[6] * c[2]) >> 10) + m[9];
        q[1] = ((m[1] * c[0]) >> 10) + ((m[4] * c[1]) >> 10) + ((m[7] * c[2]) >> 10) + m[10];
        q[2] = ((m[2] * c[0]) >> 10) + ((m[5] * c[1]) >> 10) + ((m[8] * c[2]) >> 10) + m[11];
    } else {
        q[0] = (c[0] * m[0]) >> 10;
        q[1] = (c[1] * m[4]) >> 10;
        q[2] = (c[2] * m[8]) >> 10;
    }
    bayerV2CompressTowardGrey(q);
    for (int ch = 0; ch < 3; ++ch) store(row.out, size_t(3 * i + ch), p.toneTable[q[ch]]);
}

template <bool kChroma, bool kMatrix>
void convertOutput(const bayerV2Context_s* ctx, bayerV2Workspace_s* ws) {
    const bayerV2OutputRect_s& o = ws->output;
    for (uint64_t j = 0; j < o.rows; ++j) {
        if (o.rowFlags && !o.rowFlags[j]) continue;
        const outputRow_s row = outputRow(o, j, kChroma);
        for (uint64_t i = 0; i < o.width; ++i) outputPixel<kChroma, kMatrix>(ctx->output, o, row, i);
    }
}

}  // namespace

#define TELMORA_SIMD_TARGET_FILE "recon/v2/BayerV2OutputVector.inc"
#include "platform/simd/ForEachTarget.h"

namespace {

}  // namespace

uint32_t bayerV2LuminanceRatio(uint32_t Lf, uint32_t Lc, const uint32_t* reciprocalTable,
                               const uint8_t* reciprocalShiftTable) {
    const uint32_t s = reciprocalShiftTable[Lc];
    const uint64_t q = reciprocalTable[Lc];
    const uint64_t h1 = s >= 1 ? uint64_t(1) << (s - 1) : 0;
    return uint32_t(((((q + h1) >> s) * Lf) + (uint64_t(524288) >> s)) >> (20 - s));
}

void bayerV2CompressTowardGrey(int64_t c[3]) {
    const i64 mn = std::min({c[0], c[1], c[2]}), mx = std::max({c[0], c[1], c[2]});
    if (mn >= 0 && mx <= 65535) return;
    if (mx < 0) {
        c[0] = c[1] = c[2] = 0;
        return;
    }
    if (mn >= 65536) {
        c[0] = c[1] = c[2] = 65535;
        return;
    }
    const i64 Rc = std::clamp<i64>(c[0], 0, 65535), Gc = std::clamp<i64>(c[1], 0, 65535),
              Bc = std::clamp<i64>(c[2], 0, 65535);
    const i64 mu = (Gc + 341 * (Rc + Gc + Bc) + 512) >> 10;
    const i64 e = mu >= 32767 ? mu : 65535 - mu;
    const i64 pivot = (((e + 2) >> 2) * mu + 8192) >> 14;
    i64 f = 4096;
    if (mx >= 65536) f = std::min<i64>(i64(float((65535 - pivot) * 4096) / float(mx - pivot)), 4096);
    if (mn < 0) f = std::min<i64>(f, i64(float(-pivot * 4096) / float(mn - pivot)));
    // The single-precision quotient can round up by one unit; the table index stays inside the table.
    for (int k = 0; k < 3; ++k) c[k] = std::clamp<i64>((((c[k] - pivot) * f + 2048) >> 12) + pivot, 0, 65535);
}

void bayerV2ConvertOutput1(const bayerV2Context_s* c, bayerV2Workspace_s* w) { convertOutput<true, false>(c, w); }
void bayerV2ConvertOutput2(const bayerV2Context_s* c, bayerV2Workspace_s* w) { convertOutput<true, true>(c, w); }
void bayerV2ConvertOutput3(const bayerV2Context_s* c, bayerV2Workspace_s* w) { convertOutput<false, false>(c, w); }
void bayerV2ConvertOutput4(const bayerV2Context_s* c, bayerV2Workspace_s* w) { convertOutput<false, true>(c, w); }
void bayerV2ConvertOutput5(const bayerV2Context_s* c, bayerV2Workspace_s* w) { TELMORA_SIMD_CHOOSE(c->target, convert5)(c, w); }
void bayerV2ConvertOutput6(const bayerV2Context_s* c, bayerV2Workspace_s* w) { TELMORA_SIMD_CHOOSE(c->target, convert6)(c, w); }
void bayerV2ConvertOutput7(const bayerV2Context_s* c, bayerV2Workspace_s* w) { TELMORA_SIMD_CHOOSE(c->target, convert7)(c, w); }
void bayerV2ConvertOutput8(const bayerV2Context_s* c, bayerV2Workspace_s* w) { TELMORA_SIMD_CHOOSE(c->target, convert8)(c, w); }
