#include "makers/phaseone/CPhaseOneCaptureInfo.h"

#include <cmath>
#include <cstring>

#include "core/CTelmoraException.h"
#include "makers/frame/ParsedOrNull.h"

namespace {

// The byte-order word at the stream's position: 1 for "IIII", 2 for "MMMM"; anything else throws.
uint32_t readOrderWord(const CStreamRef& s) {
    uint8_t w[4] = {};
    s->readExactly(w, 4u, w, 4u);
    if (std::memcmp(w, "IIII", 4) == 0) return kStreamLittleEndian;
    if (std::memcmp(w, "MMMM", 4) == 0) return kStreamBigEndian;
    throwTelmoraException();
}

// The container (or block) start as the stream's base offset.
safeuint32 baseHere(const CStreamRef& s) {
    const int64_t start = int64_t(s->baseOffset().value()) + s->tell().value();
    if (start < 0 || start > INT32_MAX) throwTelmoraException();
    return safeuint32(uint32_t(start));
}

void seekTo(const CStreamRef& s, uint32_t offset) {
    if (offset > uint32_t(INT32_MAX)) throwTelmoraException();
    s->seek(safeint32(int32_t(offset)), kStreamSeekSet);
}

float finiteFloat(const CStreamRef& s) {
    const float f = s->readFloat();
    if (!std::isfinite(f)) throwTelmoraException();
    return f;
}

// size / sizeof(T) values at offset; the stream must hold them before anything is allocated.
template <typename T, typename Read>
std::vector<T> readValues(const CStreamRef& s, uint32_t offset, uint32_t size, Read read) {
    seekTo(s, offset);
    const uint32_t n = size / uint32_t(sizeof(T));
    if (uint64_t(n) * sizeof(T) > uint64_t(s->size().value())) throwTelmoraException();
    std::vector<T> values;
    values.reserve(n);
    for (uint32_t i = 0; i < n; ++i) values.push_back(read());
    return values;
}

}  // namespace

// ---- Calibration ----

void CPhaseOneCalibration::parse(const CStreamRef& s) {
    CScopedStreamPosition restore(s);
    CScopedStreamBaseOffset base(s, baseHere(s));
    s->seek(0, kStreamSeekSet);
    readOrderWord(s);
    s->readUInt32();
    const uint32_t directory = s->readUInt32();
    seekTo(s, directory);
    const uint32_t count = s->readUInt32();
    if (count > kMaxEntries) throwTelmoraException();
    s->readUInt32();
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t tag = s->readUInt32(), size = s->readUInt32(), data = s->readUInt32();
        CScopedStreamPosition next(s);
        handleEntry(s, tag, size, data);
    }
}

void CPhaseOneCalibration::handleEntry(const CStreamRef& s, uint32_t tag, uint32_t size, uint32_t data) {
    switch (tag) {
        case 0x400: {
            seekTo(s, data);
            for (uint32_t i = 0; i < size / 8; ++i) {
                const uint16_t a = s->readUInt16(), b = s->readUInt16(), c = s->readUInt16();
                s->readUInt16();
                mDefects.push_back({c, a, b});
            }
            break;
        }
        case 0x402:
            if (size == 0) mTimeStamp = data;
            break;
        case 0x407: {
            if (size >= 19) break;
            seekTo(s, data);
            char text[19] = {};
            if (s->read(text, size, text, sizeof text).value() == size) mText.assign(text, size);
            break;
        }
        case 0x419: {
            if (size <= 35) break;
            seekTo(s, data);
            if (s->readUInt16() != 0x4949 || s->readUInt16() != 1) break;
            for (float& v : mTwoOutput.values) v = finiteFloat(s);
            mTwoOutputAbsent = false;
            break;
        }
        case 0x41A:
            if (size != 16) break;
            seekTo(s, data);
            for (int i = 0; i < 4; ++i) mPolynomial.push_back(finiteFloat(s));
            break;
        case 0x41B: {
            if (size != 116) break;
            seekTo(s, data);
            P1DualCorrection dual;
            for (auto& group : dual.groups)
                for (int i = 0; i < 5; ++i) group.push_back(s->readInt32());
            s->seek(32, kStreamSeekCur);
            dual.flag = s->readInt32() == 1;
            for (int g = 0; g < 4; ++g) mDual.groups[g] = dual.groups[g];
            mDual.flag = dual.flag;
            break;
        }
        default:
            break;
    }
}

CPhaseOneCalibration* createPhaseOneCalibration(const CStreamRef& stream) {
    return parsedOrNull<CPhaseOneCalibration>(stream);
}

// ---- Capture info ----

CPhaseOneCaptureInfo::~CPhaseOneCaptureInfo() {
    if (mCalibration) mCalibration->release();
}

CPhaseOneCalibration* CPhaseOneCaptureInfo::calibration() const {
    if (!mCalibration) throwTelmoraException();
    return mCalibration;
}

void CPhaseOneCaptureInfo::parse(const CStreamRef& s) {
    CScopedStreamPosition restore(s);
    const safeuint32 start = baseHere(s);
    CScopedStreamBaseOffset base(s, start);
    s->seek(0, kStreamSeekSet);
    mByteOrder = readOrderWord(s);
    CScopedStreamByteOrder order(s, mByteOrder);
    const uint32_t mark = s->readUInt32();
    if (mark != kMarkT && mark != kMarkC) throwTelmoraException();
    const uint32_t directory = s->readUInt32();
    seekTo(s, directory);
    const uint32_t count = s->readUInt32();
    if (count > kMaxEntries) throwTelmoraException();
    s->readUInt32();
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t tag = s->readUInt32();
        s->readUInt32();
        const uint32_t size = s->readUInt32(), value = s->readUInt32();
        CScopedStreamPosition next(s);
        handleEntry(s, tag, size, value, start.value());
    }
}

void CPhaseOneCaptureInfo::handleEntry(const CStreamRef& s, uint32_t tag, uint32_t size, uint32_t value,
                                       uint32_t containerStart) {
    switch (tag) {
        case 0x100:
            mOrientation = value == 2 ? 8 : 1;
            break;
        case 0x103:
            mTag259 = value;
            break;
        case 0x105:
            mISO = value;
            break;
        case 0x107:
            if (!mWhiteBalance.empty()) break;
            seekTo(s, value);
            for (int i = 0; i < 3; ++i) mWhiteBalance.push_back(double(s->readFloat()));
            break;
        case 0x108:
            mSensorWidth = value;
            break;
        case 0x109:
            mSensorHeight = value;
            break;
        case 0x10A:
        case 0x10B:
        case 0x10C:
        case 0x10D:
            mActive[tag - 0x10A] = value;
            break;
        case 0x10E:
            mFormat = int32_t(value);
            break;
        case 0x10F: {
            const uint64_t offset = uint64_t(containerStart) + value;
            if (offset > uint64_t(INT32_MAX)) throwTelmoraException();
            mRawDataOffset = offset;
            mRawDataLength = size;
            break;
        }
        case 0x110: {
            seekTo(s, value);
            CPhaseOneCalibration* c = createPhaseOneCalibration(s);
            if (c) c->retain();
            if (mCalibration) mCalibration->release();
            mCalibration = c;
            break;
        }
        case 0x112: {
            // Two 16-bit values in the entry's own field, in file order.
            uint8_t b[4];
            for (int i = 0; i < 4; ++i) b[i] = uint8_t(value >> (mByteOrder == kStreamBigEndian ? 24 - 8 * i : 8 * i));
            for (int i = 0; i < 2; ++i)
                mTag274[i] = mByteOrder == kStreamBigEndian ? uint16_t(b[2 * i] << 8 | b[2 * i + 1])
                                                             : uint16_t(b[2 * i + 1] << 8 | b[2 * i]);
            break;
        }
        case 0x20B:
            mOutputSelection = value != 0;
            break;
        case 0x210: {
            float t;
            std::memcpy(&t, &value, sizeof t);
            mTemperature = double(t);
            break;
        }
        case 0x21C:
            mTable = readValues<uint32_t>(s, value, size, [&] { return s->readUInt32(); });
            break;
        case 0x21D:
            mBlack = value;
            break;
        case 0x222:
            mSplitColumn = value;
            break;
        case 0x223:
            mCurve = readValues<int16_t>(s, value, size, [&] { return s->readInt16(); });
            break;
        case 0x300:
            mTag768 = value;
            break;
        case 0x301: {
            if (size > 149) break;
            seekTo(s, value);
            char text[149];
            s->readExactly(text, size, text, sizeof text);
            break;
        }
        default:
            break;
    }
}

CPhaseOneCaptureInfo* createPhaseOneCaptureInfo(const CStreamRef& stream) {
    return parsedOrNull<CPhaseOneCaptureInfo>(stream);
}
