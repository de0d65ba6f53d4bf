#include "makers/hasselblad/CHasselbladSourceInfo.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "core/CTelmoraException.h"
#include "makers/frame/ParsedOrNull.h"
#include "makers/frame/RowBands.h"
#include "platform/simd/Simd.h"

#define TELMORA_SIMD_TARGET_FILE "makers/hasselblad/CHasselbladSourceInfoVector.inc"
#include "platform/simd/ForEachTarget.h"

namespace {

// Steps over count bytes; throws when that passes the end of the block.
void skip(const CStreamRef& s, int64_t count) {
    if (count < 0 || int64_t(s->tell().value()) + count > int64_t(s->size().value())) throwTelmoraException();
    s->seek(safeint32(int64_t(count)), kStreamSeekCur);
}

// A section length: negative lengths are refused.
int32_t readLength(const CStreamRef& s) {
    const int32_t n = s->readInt32();
    if (n < 0) throwTelmoraException();
    return n;
}

uint16_t readNonNegative16(const CStreamRef& s) {
    const int16_t v = s->readInt16();
    if (v < 0) throwTelmoraException();
    return uint16_t(v);
}

// Two 32-bit words in the file's order: in little-endian files the first is the high half.
double readSplitDouble(const CStreamRef& s) {
    const uint64_t first = s->readUInt32(), second = s->readUInt32();
    const uint64_t bits = s->byteOrder() == kStreamLittleEndian ? (first << 32 | second) : (second << 32 | first);
    double d;
    static_assert(sizeof d == sizeof bits);
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Rounded, with values below 1 stored as 0 and the top clamped.
uint16_t clampSample(double v) {
    const double t = v + 0.5;
    if (!(t >= 1.0)) return 0;
    if (t >= 65535.0) return 65535;
    return uint16_t(t);  // truncates toward zero
}

// Samples below 2048 get the offset o, in full at black and fading out quadratically up to 2048:
// (v + o)(1 - w) + v w with w = v^2 / 2^22, rounded as clampSample rounds. The vector form does the row
// but its last few samples.
void rowOffsetCorrection(uint16_t* row, uint32_t n, double o) {
    uint32_t x = TELMORA_SIMD_CHOOSE(simd::activeTarget(), rowOffsetCorrectionLanes)(row, n, o);
    for (; x < n; ++x) {
        const double L = row[x];
        if (L < 2048) {
            const double w = L * L / 4194304.0;
            row[x] = clampSample((L + o) * (1 - w) + L * w);
        }
    }
}

}  // namespace

void CHasselbladSourceInfo::parse(const CStreamRef& s) {
    s->readInt32();
    s->readUInt8();
    s->readUInt8();
    if (s->readInt16() != 1) throwTelmoraException();
    s->readInt16();
    s->readFloat();
    const int32_t captureLength = readLength(s);
    {
        CScopedStreamPosition start(s);
        parseCaptureSection(s);
    }
    skip(s, captureLength);
    const int32_t cameraLength = readLength(s);
    {
        CScopedStreamPosition start(s);
        parseCameraSection(s);
    }
    skip(s, cameraLength);
}

void CHasselbladSourceInfo::parseCaptureSection(const CStreamRef& s) {
    if (s->readUInt8() != 1) return;
    mYear = readNonNegative16(s);
    mMonth = s->readUInt8();
    mDay = s->readUInt8();
    mHour = s->readUInt8();
    mMinute = s->readUInt8();
    mSecond = s->readUInt8();
    s->readUInt8();
}

void CHasselbladSourceInfo::parseCameraSection(const CStreamRef& s) {
    if (s->readUInt8() != 1) return;
    const int32_t v = s->readInt32();
    if (v < 0) throwTelmoraException();
    mSectionVersion = uint32_t(v);
    skip(s, 4 + 6 + 4 + 4 + 4 + 2 + 4);
    mModelNumber = 4;
    if (v >= 5) {
        skip(s, 4);
        mModelNumber = s->readUInt8();
    }
    if (v == 6) mRotation = s->readFloat();
    const int32_t imageLength = readLength(s);
    {
        CScopedStreamPosition start(s);
        parseImageSubsection(s);
    }
    skip(s, imageLength);
    mStitchingKind = kStitchingNone;
    parseTail(s);
}

void CHasselbladSourceInfo::parseImageSubsection(const CStreamRef& s) {
    skip(s, 1 + 4);
    uint16_t* geometry[] = {&mSensorWidth, &mSensorHeight, &mLeftMargin, &mRightMargin, &mTopMargin, &mBottomMargin};
    for (uint16_t* field : geometry) {
        const int32_t value = s->readInt32();
        if (value < 0 || value > 65535) throwTelmoraException();
        *field = uint16_t(value);
    }
    readNonNegative16(s);
    skip(s, 36);
    mBlack = readNonNegative16(s);
    skip(s, 12);
    for (double& w : mWhiteBalance) w = s->readFloat();
}

void CHasselbladSourceInfo::parseTail(const CStreamRef& s) {
    const uint32_t v = mSectionVersion;
    if (v >= 7) mRotation = s->readFloat();
    if (v >= 8) {
        skip(s, 1 + 2);
        mISO = readNonNegative16(s);
        skip(s, 4);
    }
    if (v >= 9) {
        const uint8_t n = s->readUInt8();
        skip(s, 1 + int64_t(n));
        uint16_t* rationals[] = {&mExposure[0], &mExposure[1], &mFNumber[0], &mFNumber[1], &mFocalLength[0],
                                 &mFocalLength[1]};
        for (uint16_t* field : rationals) *field = s->readUInt16();
    }
    if (v >= 10) skip(s, 4 + 2);
    if (v >= 11) skip(s, int64_t(readNonNegative16(s)) * 8);
    if (v >= 12) skip(s, 4);
    if (v >= 13) {
        skip(s, 1);
        skip(s, int64_t(readNonNegative16(s)) * 8);
    }
    if (v < 14) return;
    const uint8_t kind = s->readUInt8();
    if (kind >= 4) return;
    mStitchingKind = kind;
    if (kind == kStitchingByColour) {
        for (double& c : mCoefficients) c = readSplitDouble(s);
    } else if (kind == kStitchingByValue || kind == kStitchingByRow) {
        mStitchingCount = std::min<uint32_t>(s->readUInt8(), 2);
        for (uint32_t i = 0; i <= mStitchingCount; ++i) mCoefficients[i] = readSplitDouble(s);
    }
}

packedRect_s CHasselbladSourceInfo::defaultCrop() const {
    if (mLeftMargin + mRightMargin > mSensorWidth || mTopMargin + mBottomMargin > mSensorHeight)
        throwTelmoraException();
    return packedRect_s{packPair(mLeftMargin, mTopMargin),
                        packPair(uint32_t(mSensorWidth - mLeftMargin - mRightMargin),
                                 uint32_t(mSensorHeight - mTopMargin - mBottomMargin))};
}

uint32_t CHasselbladSourceInfo::orientation() const {
    const double shifted = mRotation + 3600.0;
    // Angles that do not fit an int (or are not numbers) mean no rotation.
    if (!(std::fabs(shifted) < 2147483647.0)) return 1;
    switch (int32_t(shifted) % 360) {
        case 90: return 6;
        case 180: return 3;
        case 270: return 8;
        default: return 1;
    }
}

double CHasselbladSourceInfo::blackLevel() const {
    const double black = mBlack;
    switch (mISO) {
        case 200: return black * 0.5;
        case 100: return black * 0.25;
        case 50: return black * 0.125;
        default: return black;
    }
}

std::string CHasselbladSourceInfo::captureDate() const {
    // At most 19 characters are kept (a five-digit year pushes the seconds out).
    char text[40];
    std::snprintf(text, sizeof text, "%04d:%02d:%02d %02d:%02d:%02d", int(mYear), int(mMonth), int(mDay), int(mHour),
                  int(mMinute), int(mSecond));
    return std::string(text).substr(0, 19);
}

void CHasselbladSourceInfo::applyStitching(CSensorData& data) const {
    if (std::getenv("TELMORA_OVERRIDE_STITCHING")) {
        data.stitch();
        return;
    }
    if (data.height() != mSensorHeight || data.width() != mSensorWidth) return;
    const uint32_t kind = mStitchingKind;
    if (kind != kStitchingByColour && kind != kStitchingByValue && kind != kStitchingByRow) return;
    const uint32_t half = data.width() / 2;
    const double a0 = mCoefficients[0], a1 = mCoefficients[1], a2 = mCoefficients[2];
    const uint32_t c = mStitchingCount;
    auto polynomial = [&](double t) {
        return c == 0 ? a0 / 2 : c == 1 ? (a0 + a1 * t) / 2 : (a0 + a1 * t + a2 * t * t) / 2;
    };
    // The correction is full at black and fades out quadratically up to the knee; values above the knee
    // keep their values, so each side is a table over 0..knee.
    auto table = [](uint32_t knee, const auto& shift) {
        std::vector<uint16_t> t(knee + 1);
        const double k2 = double(knee) * knee;
        for (uint32_t v = 0; v <= knee; ++v) {
            const double value = v, w = value * value / k2;
            t[v] = clampSample((value + shift(value)) * (1 - w) + value * w);
        }
        return t;
    };
    auto apply = [](uint16_t* row, uint32_t half, uint32_t x0, uint32_t step, const std::vector<uint16_t>& left,
                    const std::vector<uint16_t>& right) {
        const uint32_t knee = uint32_t(left.size() - 1);
        for (uint32_t x = x0; x < half; x += step) {
            const uint16_t L = row[x], R = row[x + half];
            row[x] = L <= knee ? left[L] : L;
            row[x + half] = R <= knee ? right[R] : R;
        }
    };
    if (kind == kStitchingByColour) {
        // Coefficient (x & 1) + (r & 1), halved; the signs are the reverse of the other kinds.
        std::vector<uint16_t> left[3], right[3];
        for (uint32_t k = 0; k < 3; ++k) {
            const double o = mCoefficients[k] / 2;
            left[k] = table(256, [o](double) { return o; });
            right[k] = table(256, [o](double) { return -o; });
        }
        forRowBands(data.height(), [&](uint32_t firstRow, uint32_t endRow) {
            for (uint32_t r = firstRow; r < endRow; ++r)
                for (uint32_t phase = 0; phase < 2; ++phase) {
                    const uint32_t k = phase + (r & 1);
                    apply(data.row(r), half, phase, 2, left[k], right[k]);
                }
        });
    } else if (kind == kStitchingByValue) {
        const auto left = table(2048, [&](double v) { return -polynomial(v); });
        const auto right = table(2048, [&](double v) { return polynomial(v); });
        forRowBands(data.height(), [&](uint32_t firstRow, uint32_t endRow) {
            for (uint32_t r = firstRow; r < endRow; ++r) apply(data.row(r), half, 0, 1, left, right);
        });
    } else {
        forRowBands(data.height(), [&](uint32_t firstRow, uint32_t endRow) {
            for (uint32_t r = firstRow; r < endRow; ++r) {
                // One offset a row: the samples are corrected directly (a table would cost more than the row).
                const double o = polynomial(double(r));
                uint16_t* row = data.row(r);
                rowOffsetCorrection(row, half, -o);
                rowOffsetCorrection(row + half, data.width() - half, o);
            }
        });
    }
}

CHasselbladSourceInfo* createHasselbladSourceInfo(const CStreamRef& stream) {
    return parsedOrNull<CHasselbladSourceInfo>(stream);
}
