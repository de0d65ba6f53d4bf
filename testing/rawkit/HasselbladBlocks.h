#pragma once
// Writers of Hasselblad "SourceInfo" and "GAIN" calibration blocks for the tests and benchmarks.

#include <cstdint>
#include <cstring>
#include <vector>

namespace hasselblad_blocks {

// Writes values in one byte order.
struct Bytes {
    bool big = false;
    std::vector<uint8_t> b;
    void u8(uint32_t v) { b.push_back(uint8_t(v)); }
    void u16(uint32_t v) { big ? (u8(v >> 8), u8(v)) : (u8(v), u8(v >> 8)); }
    void u32(uint32_t v) { big ? (u16(v >> 16), u16(v)) : (u16(v), u16(v >> 16)); }
    void f32(float f) {
        uint32_t v;
        std::memcpy(&v, &f, 4);
        u32(v);
    }
    // Two words: the high half first in little-endian files, the low half first in big-endian ones.
    void f64(double d) {
        uint64_t v;
        std::memcpy(&v, &d, 8);
        big ? (u32(uint32_t(v)), u32(uint32_t(v >> 32))) : (u32(uint32_t(v >> 32)), u32(uint32_t(v)));
    }
    void zeros(size_t n) { b.insert(b.end(), n, 0); }
    void append(const Bytes& o) {
        u32(uint32_t(o.b.size()));
        b.insert(b.end(), o.b.begin(), o.b.end());
    }
};

struct SourceInfoFields {
    bool big = false;
    int version = 14;
    bool capture = true;
    int year = 2014;
    bool camera = true;
    uint32_t model = 3;
    float rotation = 270.0f;
    int32_t geometry[6] = {4, 2, 1, 1, 0, 1};  // width, height, left, right, top, bottom
    int black = 256;
    float wb[3] = {2.0f, 1.0f, 1.5f};
    int iso = 400;
    uint16_t rationals[6] = {1, 125, 56, 10, 80, 1};
    uint32_t kind = 3;
    uint32_t count = 0;
    std::vector<double> coefficients = {10.0};
    int blockVersion = 1;
};

inline std::vector<uint8_t> block(const SourceInfoFields& s) {
    Bytes out{s.big, {}};
    out.u32(0), out.u8(0), out.u8(0), out.u16(uint32_t(s.blockVersion)), out.u16(0), out.f32(0);
    Bytes capture{s.big, {}};
    capture.u8(s.capture ? 1 : 0);
    if (s.capture) capture.u16(uint32_t(s.year)), capture.u8(3), capture.u8(4), capture.u8(5), capture.u8(6),
        capture.u8(7), capture.u8(0);
    out.append(capture);
    Bytes camera{s.big, {}};
    camera.u8(s.camera ? 1 : 0);
    if (s.camera) {
        camera.u32(uint32_t(s.version));
        camera.zeros(28);
        if (s.version >= 5) camera.u32(0), camera.u8(s.model);
        if (s.version == 6) camera.f32(s.rotation);
        Bytes image{s.big, {}};
        image.u8(0), image.u32(0);
        for (int32_t g : s.geometry) image.u32(uint32_t(g));
        image.u16(0), image.zeros(36), image.u16(uint32_t(s.black));
        image.zeros(12);
        for (float w : s.wb) image.f32(w);
        camera.append(image);
        if (s.version >= 7) camera.f32(s.rotation);
        if (s.version >= 8) camera.u8(0), camera.u16(0), camera.u16(uint32_t(s.iso)), camera.u32(0);
        if (s.version >= 9) {
            camera.u8(3), camera.u8(0), camera.zeros(3);
            for (uint16_t r : s.rationals) camera.u16(r);
        }
        if (s.version >= 10) camera.u32(0), camera.u16(0);
        if (s.version >= 11) camera.u16(1), camera.zeros(8);
        if (s.version >= 12) camera.f32(0);
        if (s.version >= 13) camera.u8(0), camera.u16(2), camera.zeros(16);
        if (s.version >= 14) {
            camera.u8(s.kind);
            if (s.kind == 2 || s.kind == 3) camera.u8(s.count);
            for (double c : s.coefficients) camera.f64(c);
        }
    }
    out.append(camera);
    return out.b;
}

// A "GAIN" block: the gain table at 512, the defect list at 1024, the flat field at 2048.
struct CalibrationFields {
    bool big = false;
    uint32_t size = 4096;
    uint16_t version = 20;
    uint8_t shift = 2;
    uint16_t width = 6, height = 3;
    uint16_t crop[4] = {1, 1, 5, 3};  // left, top, right, bottom (exclusive)
    uint16_t model = 5;
    uint16_t scale = 0;
    int16_t offsets[4] = {0, 0, 0, 0};
    std::vector<int16_t> gains;  // raw table values (divided by 2^shift when read)
    uint32_t gainHead = 0;       // version 30: head length X
    std::vector<uint16_t> defects;  // four values a record
    uint16_t flat[5] = {0, 0, 0, 0, 0};  // kind, cell width, cell height, cells a row, rows
    std::vector<uint16_t> flatSamples;
};

inline constexpr uint32_t kGainAt = 512, kDefectsAt = 1024, kFlatAt = 2048;

inline std::vector<uint8_t> calibrationBlock(const CalibrationFields& s) {
    std::vector<uint8_t> b(s.size, 0);
    auto p16 = [&](uint32_t at, uint32_t v) {
        b[at] = uint8_t(s.big ? v >> 8 : v), b[at + 1] = uint8_t(s.big ? v : v >> 8);
    };
    auto p32 = [&](uint32_t at, uint32_t v) {
        p16(at + (s.big ? 0 : 2), v >> 16);
        p16(at + (s.big ? 2 : 0), v & 0xFFFF);
    };
    std::memcpy(b.data(), "GAIN", 4);
    p32(24, 512);
    p16(32, s.version);
    b[41] = s.shift;
    p16(44, s.width), p16(46, s.height);
    for (int i = 0; i < 4; ++i) p16(48 + 2 * i, s.crop[i]);
    p16(66, s.model);
    p16(188, s.scale);
    for (int i = 0; i < 4; ++i) p16(200 + 2 * i, uint16_t(s.offsets[i]));
    if (!s.gains.empty()) {
        p32(96, kGainAt);
        uint32_t start = kGainAt;
        if (s.version >= 30) {
            p32(kGainAt + 8, s.gainHead);
            p32(kGainAt + 12, uint32_t(s.gains.size() / s.height));
            start += s.gainHead;
        }
        for (size_t i = 0; i < s.gains.size(); ++i) p16(uint32_t(start + 2 * i), uint16_t(s.gains[i]));
    }
    if (!s.defects.empty()) {
        p32(108, kDefectsAt);
        p16(kDefectsAt, uint32_t(s.defects.size() / 4));
        for (size_t i = 0; i < s.defects.size(); ++i) p16(uint32_t(kDefectsAt + 2 + 2 * i), s.defects[i]);
    }
    p32(144, kFlatAt);
    for (int i = 0; i < 5; ++i) p16(kFlatAt + 2 * i, s.flat[i]);
    for (size_t i = 0; i < s.flatSamples.size(); ++i) p16(uint32_t(kFlatAt + 32 + 2 * i), s.flatSamples[i]);
    return b;
}

}  // namespace hasselblad_blocks
