#include "platform/fluxel/FLFormats.h"

#include <cstring>

#include "platform/vec/VecConvert.h"

size_t flBytesPerPixel(FLFormat format) {
    switch (format) {
        case FLFormat::Rh: return 2;
        case FLFormat::RGh: return 4;
        case FLFormat::RGBAh: return 8;
        case FLFormat::RGBA8: return 4;
        case FLFormat::RGBAf: return 16;
        case FLFormat::Rf: return 4;
        case FLFormat::RGBA16: return 8;
        case FLFormat::R16: return 2;
        case FLFormat::L16: return 2;
        case FLFormat::RGB16: return 6;
        case FLFormat::RGB8: return 3;
    }
    return 0;
}

const char* flFormatName(FLFormat format) {
    switch (format) {
        case FLFormat::Rh: return "Rh";
        case FLFormat::RGh: return "RGh";
        case FLFormat::RGBAh: return "RGBAh";
        case FLFormat::RGBA8: return "RGBA8";
        case FLFormat::RGBAf: return "RGBAf";
        case FLFormat::Rf: return "Rf";
        case FLFormat::RGBA16: return "RGBA16";
        case FLFormat::R16: return "R16";
        case FLFormat::L16: return "L16";
        case FLFormat::RGB16: return "RGB16";
        case FLFormat::RGB8: return "RGB8";
    }
    return "?";
}

namespace {

constexpr size_t kChunk = 256;

inline uint16_t loadU16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline void storeU16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

}  // namespace

void flReadRow(FLFormat format, const uint8_t* src, size_t pixels, float* rgba) {
    switch (format) {
        case FLFormat::RGBAh: {
            uint16_t tmp[4 * kChunk];
            for (size_t done = 0; done < pixels; done += kChunk) {
                size_t n = std::min(kChunk, pixels - done);
                std::memcpy(tmp, src + 8 * done, 8 * n);
                vecConvertHalfToFloat(tmp, rgba + 4 * done, 4 * n);
            }
            return;
        }
        case FLFormat::RGh:
        case FLFormat::Rh: {
            const size_t channels = format == FLFormat::Rh ? 1 : 2;
            uint16_t tmp[2 * kChunk];
            float f[2 * kChunk];
            for (size_t done = 0; done < pixels; done += kChunk) {
                size_t n = std::min(kChunk, pixels - done);
                std::memcpy(tmp, src + 2 * channels * done, 2 * channels * n);
                vecConvertHalfToFloat(tmp, f, channels * n);
                float* o = rgba + 4 * done;
                for (size_t i = 0; i < n; ++i) {
                    o[4 * i + 0] = f[channels * i];
                    o[4 * i + 1] = channels == 2 ? f[2 * i + 1] : 0.0f;
                    o[4 * i + 2] = 0.0f;
                    o[4 * i + 3] = 1.0f;
                }
            }
            return;
        }
        case FLFormat::RGBAf: std::memcpy(rgba, src, 16 * pixels); return;
        case FLFormat::Rf:
            for (size_t i = 0; i < pixels; ++i) {
                std::memcpy(&rgba[4 * i], src + 4 * i, 4);
                rgba[4 * i + 1] = rgba[4 * i + 2] = 0.0f;
                rgba[4 * i + 3] = 1.0f;
            }
            return;
        case FLFormat::RGBA8:
            for (size_t i = 0; i < 4 * pixels; ++i) rgba[i] = static_cast<float>(src[i]) / 255.0f;
            return;
        case FLFormat::RGB8:
            for (size_t i = 0; i < pixels; ++i) {
                for (int c = 0; c < 3; ++c) rgba[4 * i + c] = static_cast<float>(src[3 * i + c]) / 255.0f;
                rgba[4 * i + 3] = 1.0f;
            }
            return;
        case FLFormat::RGBA16:
            for (size_t i = 0; i < 4 * pixels; ++i) rgba[i] = static_cast<float>(loadU16(src + 2 * i)) / 65535.0f;
            return;
        case FLFormat::RGB16:
            for (size_t i = 0; i < pixels; ++i) {
                for (int c = 0; c < 3; ++c)
                    rgba[4 * i + c] = static_cast<float>(loadU16(src + 6 * i + 2 * c)) / 65535.0f;
                rgba[4 * i + 3] = 1.0f;
            }
            return;
        case FLFormat::R16:
        case FLFormat::L16:
            for (size_t i = 0; i < pixels; ++i) {
                float v = static_cast<float>(loadU16(src + 2 * i)) / 65535.0f;
                rgba[4 * i + 0] = v;
                rgba[4 * i + 1] = rgba[4 * i + 2] = format == FLFormat::L16 ? v : 0.0f;
                rgba[4 * i + 3] = 1.0f;
            }
            return;
    }
}

void flWriteRow(FLFormat format, const float* rgba, size_t pixels, uint8_t* dst) {
    switch (format) {
        case FLFormat::RGBAh: {
            uint16_t tmp[4 * kChunk];
            for (size_t done = 0; done < pixels; done += kChunk) {
                size_t n = std::min(kChunk, pixels - done);
                vecConvertFloatToHalf(rgba + 4 * done, tmp, 4 * n);
                std::memcpy(dst + 8 * done, tmp, 8 * n);
            }
            return;
        }
        case FLFormat::RGh:
        case FLFormat::Rh: {
            const size_t channels = format == FLFormat::Rh ? 1 : 2;
            float f[2 * kChunk];
            uint16_t tmp[2 * kChunk];
            for (size_t done = 0; done < pixels; done += kChunk) {
                size_t n = std::min(kChunk, pixels - done);
                const float* in = rgba + 4 * done;
                for (size_t i = 0; i < n; ++i)
                    for (size_t c = 0; c < channels; ++c) f[channels * i + c] = in[4 * i + c];
                vecConvertFloatToHalf(f, tmp, channels * n);
                std::memcpy(dst + 2 * channels * done, tmp, 2 * channels * n);
            }
            return;
        }
        case FLFormat::RGBAf: std::memcpy(dst, rgba, 16 * pixels); return;
        case FLFormat::Rf:
            for (size_t i = 0; i < pixels; ++i) std::memcpy(dst + 4 * i, &rgba[4 * i], 4);
            return;
        case FLFormat::RGBA8:
            for (size_t i = 0; i < 4 * pixels; ++i) dst[i] = vecQuantizeU8(rgba[i]);
            return;
        case FLFormat::RGB8:
            for (size_t i = 0; i < pixels; ++i)
                for (int c = 0; c < 3; ++c) dst[3 * i + c] = vecQuantizeU8(rgba[4 * i + c]);
            return;
        case FLFormat::RGBA16:
            for (size_t i = 0; i < 4 * pixels; ++i) storeU16(dst + 2 * i, vecQuantizeU16(rgba[i]));
            return;
        case FLFormat::RGB16:
            for (size_t i = 0; i < pixels; ++i)
                for (int c = 0; c < 3; ++c) storeU16(dst + 6 * i + 2 * c, vecQuantizeU16(rgba[4 * i + c]));
            return;
        case FLFormat::R16:
        case FLFormat::L16:
            for (size_t i = 0; i < pixels; ++i) storeU16(dst + 2 * i, vecQuantizeU16(rgba[4 * i]));
            return;
    }
}

void flRoundTripRow(FLFormat format, float* rgba, size_t pixels) {
    if (format == FLFormat::RGBAf) return;
    uint8_t tmp[16 * kChunk];
    for (size_t done = 0; done < pixels; done += kChunk) {
        size_t n = std::min(kChunk, pixels - done);
        flWriteRow(format, rgba + 4 * done, n, tmp);
        flReadRow(format, tmp, n, rgba + 4 * done);
    }
}
