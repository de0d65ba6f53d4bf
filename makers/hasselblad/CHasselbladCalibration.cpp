#include "makers/hasselblad/CHasselbladCalibration.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/CTelmoraException.h"
#include "makers/frame/ParsedOrNull.h"
#include "makers/frame/RowBands.h"

namespace {

// Bounds-checked reads of the block in the file's byte order.
struct BlockReader {
    const std::vector<uint8_t>& b;
    bool big;
    void need(uint64_t offset, uint64_t size) const {
        if (offset + size > b.size()) throwTelmoraException();
    }
    uint16_t u16(uint64_t at) const {
        need(at, 2);
        return big ? uint16_t(b[at] << 8 | b[at + 1]) : uint16_t(b[at + 1] << 8 | b[at]);
    }
    uint32_t u32(uint64_t at) const {
        return big ? uint32_t(u16(at)) << 16 | u16(at + 2) : uint32_t(u16(at + 2)) << 16 | u16(at);
    }
};

uint16_t clampTruncated(double v) {
    if (!(v >= 1.0)) return 0;
    if (v >= 65535.0) return 65535;
    return uint16_t(v);
}

}  // namespace

void CHasselbladCalibrationHeader::parse(const CStreamRef& stream, uint32_t blockSize) {
    if (blockSize < 512) throwTelmoraException();
    // The stream must hold the block before anything is allocated for it.
    const int64_t left = int64_t(stream->size().value()) - stream->tell().value();
    if (left < int64_t(blockSize)) throwTelmoraException();
    std::vector<uint8_t> bytes(blockSize);
    stream->readExactly(bytes.data(), blockSize, bytes.data(), blockSize);
    const BlockReader r{bytes, stream->byteOrder() == kStreamBigEndian};
    const uint64_t size = blockSize;
    if (std::memcmp(bytes.data(), "GAIN", 4) != 0) throwTelmoraException();
    if (r.u32(24) < 512) throwTelmoraException();
    mVersion = r.u16(32);
    mShift = bytes[41] % 32;
    mSensorWidth = r.u16(44);
    mSensorHeight = r.u16(46);
    mCropLeft = r.u16(48);
    mCropTop = r.u16(50);
    mCropRight = r.u16(52);
    mCropBottom = r.u16(54);
    // A crop outside the sensor would give wrapped sizes and margins.
    if (mCropLeft > mCropRight || mCropRight > mSensorWidth || mCropTop > mCropBottom || mCropBottom > mSensorHeight)
        throwTelmoraException();
    mModelNumber = r.u16(66);
    const uint16_t q = r.u16(188);
    mScale = q == 0 ? 1.0f : float(q) / 16384.0f;
    const float offsetUnit = 65536.0f * float(1u << mShift);
    std::vector<float> offsets;
    bool anyOffset = false;
    for (uint32_t i = 0; i < 4; ++i) {
        const int16_t o = int16_t(r.u16(200 + 2 * i));
        anyOffset = anyOffset || o != 0;
        offsets.push_back(float(o) / offsetUnit);
    }
    if (anyOffset) mOffsets = offsets;

    if (const uint64_t a = r.u32(96); a != 0) {
        uint64_t start = a, n = mVersion < 20 ? 15 : 10;
        if (mVersion >= 30) {
            start = a + r.u32(a + 8);
            n = r.u32(a + 12);
        }
        const uint64_t count = uint64_t(mSensorHeight) * n;
        if (count >= 300000 || start + count * 2 >= size) throwTelmoraException();
        const float unit = float(1u << mShift);
        mGains.resize(count);
        for (uint64_t i = 0; i < count; ++i) mGains[i] = float(int16_t(r.u16(start + 2 * i))) / unit;
        mValuesPerRow = uint32_t(n);
    }
    if (const uint64_t b = r.u32(108); b != 0) {
        if (b + 2 >= size) throwTelmoraException();
        const uint64_t m = r.u16(b);
        if (b + 2 + 8 * m >= size) throwTelmoraException();
        for (uint64_t i = 0; i < m; ++i) {
            const uint64_t at = b + 2 + 8 * i;
            mDefects.push_back({r.u16(at), r.u16(at + 2), r.u16(at + 4), r.u16(at + 6)});
        }
    }
    const uint64_t k = r.u32(144);
    if (k + 32 >= size) throwTelmoraException();
    const uint16_t kind = r.u16(k), cellWidth = r.u16(k + 2), cellHeight = r.u16(k + 4), cells = r.u16(k + 6),
                   rows = r.u16(k + 8);
    if (kind == 1 && cellWidth && cellHeight && cells && rows) {
        const uint64_t count = uint64_t(rows) * cells * 4;
        if (count > 200000000 || k + 32 + count * 2 >= size) throwTelmoraException();
        mFlat.resize(count);
        for (uint64_t i = 0; i < count; ++i) mFlat[i] = r.u16(k + 32 + 2 * i);
        mFlatRows = rows;
        mFlatCells = cells;
        mCellWidth = cellWidth;
        mCellHeight = cellHeight;
    }
}

bool CHasselbladCalibrationHeader::fitsSensor(const CSensorData& data) const {
    return data.width() == mSensorWidth && data.height() == mSensorHeight && data.rowStride() == mSensorWidth &&
           data.samplesPerPixel() == 1;
}

void CHasselbladCalibrationHeader::applyGainCorrection(CSensorData& data) const {
    const uint32_t W = mSensorWidth, H = mSensorHeight;
    if (!fitsSensor(data) || mGains.empty() || H < 3 || W < 3) return;
    const bool old = mVersion < 20;
    const uint64_t n = mValuesPerRow;
    // Every row's set (and below version 20 the next row's first eight values) must lie in the table.
    const uint64_t needed = old ? uint64_t(H - 1) * n + 8 : uint64_t(H - 1) * n;
    if (n < (old ? 12u : 10u) || needed > mGains.size()) throwTelmoraException();
    std::vector<float> buffers[3] = {std::vector<float>(W), std::vector<float>(W), std::vector<float>(W)};
    auto load = [&](std::vector<float>& to, uint32_t row) {
        const uint16_t* s = data.row(row);
        for (uint32_t x = 0; x < W; ++x) to[x] = s[x];
    };
    std::vector<float>*P = &buffers[0], *M = &buffers[1], *N = &buffers[2];
    load(*P, 0);
    load(*M, 1);
    load(*N, 2);
    for (uint32_t r = 1; r + 1 < H; ++r) {
        const float* g = mGains.data() + uint64_t(r) * n;
        float A[2], B[2], L[2], E[2], slopeAB[2], slopeL[2];
        if (old) {
            const float* next = g + n;
            A[0] = g[0], A[1] = g[5], B[0] = g[4], B[1] = g[9], L[0] = g[3], L[1] = g[8];
            E[0] = (g[2] + next[2]) / 2, E[1] = g[7];
            slopeAB[0] = g[10], slopeAB[1] = g[11], slopeL[0] = slopeL[1] = 0.0f;
        } else {
            A[0] = g[0], A[1] = g[2], B[0] = g[1], B[1] = g[3], L[0] = g[6], L[1] = g[7];
            E[0] = E[1] = 1.0f;
            slopeAB[0] = g[4], slopeAB[1] = g[5], slopeL[0] = g[8], slopeL[1] = g[9];
        }
        uint16_t* out = data.row(r);
        const float* p = P->data();
        const float* m = M->data();
        const float* nx = N->data();
        for (uint32_t x = 1; x + 1 < W; ++x) {
            const uint32_t ph = x & 1;
            float up = A[ph] * p[x], down = B[ph] * nx[x];
            if (!mOffsets.empty()) {
                const float o = mOffsets[ph + 2 * (r & 1)];
                const float dUp = p[x] - m[x], dDown = nx[x] - m[x];
                up *= 1.0f + o * (std::isnan(dUp) ? 0.0f : std::max(0.0f, dUp));
                down *= 1.0f + o * (std::isnan(dDown) ? 0.0f : std::max(0.0f, dDown));
            }
            const float v = mScale * (up + down + L[ph] * m[x - 1] + L[ph] * m[x + 1] + E[ph] * m[x]);
            out[x] = clampTruncated(std::trunc(double(v)));
            A[ph] += slopeAB[ph];
            B[ph] += slopeAB[ph];
            L[ph] += slopeL[ph];
        }
        std::swap(P, M);  // P = old M
        std::swap(M, N);  // M = old N, N = old P (reloaded)
        if (r + 2 < H) load(*N, r + 2);
    }
}

void CHasselbladCalibrationHeader::applyFlatField(CSensorData& data) const {
    if (mFlat.empty() || !fitsSensor(data)) return;
    const int64_t W = mSensorWidth, H = mSensorHeight, bw = mCellWidth, bh = mCellHeight;
    const int64_t FW = int64_t(mFlatCells) * 4;
    const int64_t cw = int64_t(mFlatCells) * bw, ch = int64_t(mFlatRows) * bh;
    if (W < cw || H < ch || W > 9999 || H > 9999) throwTelmoraException();
    const int64_t mx = 2 * ((W - cw) / 4), my = 2 * ((H - ch) / 4);
    const int64_t xe = cw + mx - 2, ye = ch + my - 2;
    if (xe > W || mx >= W / 2 || W / 2 >= xe || ye > H || my >= H / 2 || H / 2 >= ye) throwTelmoraException();
    const int64_t size = int64_t(mFlat.size());
    auto fold = [](int64_t v, int64_t margin, int64_t end) {
        return (v & 1) + std::max<int64_t>(std::min<int64_t>(v & ~int64_t(1), end) - margin, 0);
    };
    const int64_t step = 65535 / bw;
    auto cellIndex = [&](int64_t x, int64_t y) {
        const int64_t px = fold(x, mx, xe), py = fold(y, my, ye);
        return (py / bh / 2) * FW + (((px * step) >> 15) & ~int64_t(3));
    };
    // The cells reached lie inside the table (the index grows with x and y).
    for (int64_t y : {H - 1, std::max<int64_t>(H - 2, 0)})
        for (int64_t x : {W - 1, std::max<int64_t>(W - 2, 0)})
            if (cellIndex(x, y) + 3 >= size) throwTelmoraException();
    const int64_t cx = (cw / 2) & ~int64_t(1), cy = (ch / 2) & ~int64_t(1);
    int64_t ref[4];
    for (int q = 0; q < 4; ++q) {
        const int64_t c = ((cy + (q >> 1)) / bh / 2) * FW + 2 * (((cx + (q & 1)) / bw) & ~int64_t(1));
        if (c < 0 || c + 3 >= size) throwTelmoraException();
        const float sum = float(mFlat[c]) + float(mFlat[c + 1]) + float(mFlat[c + 2]) + float(mFlat[c + 3]);
        const float ratio = std::round(float(mFlat[c + q]) / sum * 16384.0f);
        if (!(ratio >= -2147483648.0f && ratio < 2147483648.0f)) throwTelmoraException();
        ref[q] = int64_t(ratio);
    }
    // The Q14 gain of flat-field sample j (cell j & ~3, phase j & 3); cells of 0 or 1 have no usable
    // reciprocal and leave their samples as they are.
    auto gainOf = [&](int64_t j) -> uint32_t {
        const uint32_t f = mFlat[j];
        if (f <= 1) return 16384;
        const int64_t cell = j & ~int64_t(3);
        const uint64_t sum = uint64_t(mFlat[cell]) + mFlat[cell + 1] + mFlat[cell + 2] + mFlat[cell + 3];
        const uint64_t reciprocal = 0xFFFFFFFFu / f;
        return uint32_t((uint64_t(ref[j & 3]) * reciprocal * sum) >> 32);
    };
    // Gains are tabled unless the grid holds more samples than the sensor.
    std::vector<uint32_t> gains;
    if (size <= W * H) {
        gains.resize(size_t(size));
        for (int64_t j = 0; j < size; ++j) gains[size_t(j)] = gainOf(j);
    }
    std::vector<int64_t> columnPart(static_cast<size_t>(W)), rowPart(static_cast<size_t>(H));
    for (int64_t x = 0; x < W; ++x) columnPart[size_t(x)] = ((fold(x, mx, xe) * step) >> 15) & ~int64_t(3);
    for (int64_t y = 0; y < H; ++y) rowPart[size_t(y)] = (fold(y, my, ye) / bh / 2) * FW;
    forRowBands(uint32_t(H), [&](uint32_t firstRow, uint32_t endRow) {
        for (int64_t y = firstRow; y < endRow; ++y) {
            uint16_t* row = data.row(uint32_t(y));
            const int64_t rowBase = rowPart[size_t(y)] + 2 * (y & 1);
            for (int64_t x = 0; x < W; ++x) {
                const int64_t j = rowBase + columnPart[size_t(x)] + (x & 1);
                const int64_t gain = gains.empty() ? gainOf(j) : gains[size_t(j)];
                const int64_t v = (int64_t(row[x]) * gain) >> 14;
                row[x] = v < 1 ? 0 : v >= 65535 ? 65535 : uint16_t(v);
            }
        }
    });
}

void CHasselbladCalibrationHeader::correctDefectColumns(CSensorData& data) const {
    if (!fitsSensor(data)) return;
    const int64_t W = data.width(), H = data.height();
    auto at = [&](int64_t y, int64_t x) -> double {
        return y < 0 || y >= H || x < 0 || x >= W ? 0.0 : data.row(uint32_t(y))[x];
    };
    for (const defect_s& d : mDefects) {
        if (d.kind == 4 || d.column >= W || d.startRow >= H) continue;
        const int64_t x = d.column;
        for (int64_t y = d.startRow; y < H; ++y) {
            double v;
            if (((y & 1) + (x & 1)) == 1) {
                const double n[4] = {at(y - 1, x - 1), at(y - 1, x + 1), at(y + 1, x - 1), at(y + 1, x + 1)};
                const double sum = n[0] + n[1] + n[2] + n[3];
                int drop = 0;
                for (int i = 1; i < 4; ++i)
                    if (std::fabs(4 * n[i] - sum) > std::fabs(4 * n[drop] - sum)) drop = i;
                v = std::trunc((sum - n[drop]) / 3.0 + 0.5);
            } else {
                const double s4 = at(y - 2, x - 2) + at(y - 2, x + 2) + at(y + 2, x - 2) + at(y + 2, x + 2);
                const double s2 = at(y, x - 2) + at(y, x + 2);
                v = std::trunc(s4 * 0.0732233 + 0.5 + s2 * 0.3535534);
            }
            data.row(uint32_t(y))[x] = v >= 65535.0 ? 65535 : uint16_t(std::max(v, 0.0));
        }
    }
}

CHasselbladCalibrationHeader* createHasselbladCalibrationHeader(const CStreamRef& stream, uint32_t blockSize) {
    return parsedOrNull<CHasselbladCalibrationHeader>(stream, blockSize);
}
