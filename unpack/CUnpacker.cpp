#include "unpack/CUnpacker.h"

#include <algorithm>
#include <cstring>

#include "platform/sys/Probes.h"

namespace {

// Reflection about the edges without repeating them, so the 2x2 phase of every sample is kept.
int64_t mirror(int64_t i, int64_t n) {
    if (n == 1) return 0;
    const int64_t period = 2 * (n - 1);
    i %= period;
    if (i < 0) i += period;
    return i < n ? i : period - i;
}

struct CProbeScope {
    CProbeScope() { sys::probeUnpackEntry(); }
    ~CProbeScope() { sys::probeUnpackExit(); }
};

}  // namespace

CUnpacker::CUnpacker(CStreamRef stream, uint32_t dataOffset, unpackSize_s sensorSize, geomRect_t activeRect)
    : mStream(std::move(stream)), mDataOffset(dataOffset), mSensorSize(sensorSize), mActiveRect(activeRect) {}

CUnpacker::~CUnpacker() = default;

void CUnpacker::setDataSize(safeuint32 size) {
    const uint32_t streamSize = mStream ? mStream->size().value() : 0;
    const uint32_t available = streamSize > mDataOffset ? streamSize - mDataOffset : 0;
    if (size.value() > available) {
        if (!mClampingAllowed) throwTelmoraException();
        size = available;
    }
    mDataSize = size;
}

void CUnpacker::setByteOrder(uint32_t order) {
    if (order != kStreamLittleEndian && order != kStreamBigEndian) throwTelmoraException();
    mByteOrder = order;
}

void CUnpacker::setSamplesPerPixel(uint32_t count) {
    if (count < 1 || count > 4) throwTelmoraException();
    mSamplesPerPixel = count;
}

void CUnpacker::setUnpackedSamplesPerPixel(uint32_t count) {
    if (count < 1 || count > 4) throwTelmoraException();
    mUnpackedSamplesPerPixel = count;
}

void CUnpacker::buildLinearizationLookup(uint16_t* table, uint32_t capacity, uint32_t bits, uint32_t shift) const {
    if (bits > 16 || (uint64_t(1) << bits) > capacity || !table) throwTelmoraException();
    const uint32_t n = 1u << bits;
    for (uint32_t i = 0; i < n; ++i) table[i] = uint16_t(i << shift);
    const uint32_t curve = uint32_t(std::min<size_t>(mLinearizationTable.size(), capacity));
    for (uint32_t i = 0; i < curve; ++i) table[i] = uint16_t(mLinearizationTable[i] << shift);
    if (curve > 0)
        for (uint32_t i = curve; i < n; ++i) table[i] = table[curve - 1];
}

void CUnpacker::setAuxiliarySizes(std::pair<uint32_t, uint32_t> first, std::pair<uint32_t, uint32_t> second) {
    mAuxiliary[0] = first;
    mAuxiliary[1] = second;
}

std::vector<uint8_t> CUnpacker::readBytes(uint32_t offset, uint32_t count) const {
    if (!mStream) throwTelmoraException();
    const uint32_t size = mStream->size().value();
    if (offset > size || count > size - offset) throwTelmoraException();
    std::vector<uint8_t> bytes(count);
    if (count) {
        CScopedStreamPosition position(mStream, safeint32(offset), kStreamSeekSet);
        mStream->readExactly(bytes.data(), count, bytes.data(), count);
    }
    return bytes;
}

std::shared_ptr<CSensorData> CUnpacker::unpaddedSensorData() {
    if (mUnpadded) return mUnpadded;
    if (mSensorSize.width == 0 || mSensorSize.height == 0) throwTelmoraException();
    checkParameters();
    const unpackSize_s area = decodedSize();
    if (area.width < mSensorSize.width || area.height < mSensorSize.height) throwTelmoraException();
    const safeuint32 stride = safeuint32(area.width) * mSamplesPerPixel;
    const safeuint64 samples = safeuint64(stride) * area.height;
    const safeuint64 bytes = samples * 2u;
    if (bytes.value() > SIZE_MAX / 2) throwTelmoraException();
    auto storage = allocateSensorStorage(size_t(bytes.value()));
    mUnpackedPixels = reinterpret_cast<uint16_t*>(storage->bytes());
    mUnpackedRowStride = stride.value();
    mUnpackedCapacity = size_t(samples.value());
    try {
        CProbeScope probe;
        if (mStream) {
            CScopedStreamLock lock(mStream);
            CScopedStreamPosition position(mStream, safeint32(mDataOffset), kStreamSeekSet);
            unpack();
        } else {
            unpack();
        }
    } catch (...) {
        mUnpackedPixels = nullptr;
        throw;
    }
    mUnpackedPixels = nullptr;
    mUnpadded = std::make_shared<CSensorData>(storage, 0u, mSensorSize.height, mSensorSize.width, stride.value(),
                                              mSamplesPerPixel);
    return mUnpadded;
}

void CUnpacker::linearizeUnpacked() {
    if (mLinearizationTable.empty() || !mUnpackedPixels) return;
    std::vector<uint16_t> lookup(65536);
    buildLinearizationLookup(lookup.data(), 65536, 16, 0);
    const size_t n = size_t(mSensorSize.width) * mSamplesPerPixel;
    for (uint32_t y = 0; y < mSensorSize.height; ++y) {
        uint16_t* row = mUnpackedPixels + y * mUnpackedRowStride;
        for (size_t x = 0; x < n; ++x) row[x] = lookup[row[x]];
    }
}

uint32_t CUnpacker::paddedRowBytes() const {
    if (mActiveRect.size.width <= 0) throwTelmoraException();
    const safeuint32 samples = (safeuint32(mActiveRect.size.width) + 2 * kPadding) * mSamplesPerPixel;
    // Rows start on 16-byte boundaries.
    const safeuint32 aligned = (samples + 7u) / 8u * 8u;
    return (aligned * 2u).value();
}

std::shared_ptr<CSensorData> CUnpacker::sensorData() {
    if (mPadded) return mPadded;
    if (mAuxiliary[0] != std::pair<uint32_t, uint32_t>{0, 0} || mAuxiliary[1] != std::pair<uint32_t, uint32_t>{0, 0})
        throwTelmoraException();
    auto src = unpaddedSensorData();
    if (!src || src->width() == 0 || src->height() == 0) throwTelmoraException();
    const geomRect_t& a = mActiveRect;
    if (a.origin.x < 0 || a.origin.y < 0 || a.size.width <= 0 || a.size.height <= 0 ||
        int64_t(a.origin.x) + a.size.width > int64_t(src->width()) ||
        int64_t(a.origin.y) + a.size.height > int64_t(src->height()))
        throwTelmoraException();

    const uint32_t spp = src->samplesPerPixel();
    const uint32_t ax = uint32_t(a.origin.x), ay = uint32_t(a.origin.y);
    const uint32_t aw = uint32_t(a.size.width), ah = uint32_t(a.size.height);
    const uint32_t stride = paddedRowBytes() / 2;
    if (size_t(aw + 2 * kPadding) * spp > stride) throwTelmoraException();  // spp changed after the query
    const safeuint64 bytes = safeuint64(stride) * (safeuint64(ah) + 2 * kPadding) * 2u;
    auto storage = allocateSensorStorage(size_t(bytes.value()));
    uint16_t* base = reinterpret_cast<uint16_t*>(storage->bytes());

    for (int64_t r = -int64_t(kPadding); r < int64_t(ah + kPadding); ++r) {
        const uint16_t* srow = src->row(ay + uint32_t(mirror(r, ah))) + size_t(ax) * spp;
        uint16_t* drow = base + size_t(r + kPadding) * stride + size_t(kPadding) * spp;
        std::memcpy(drow, srow, size_t(aw) * spp * 2);
        for (int64_t c = 1; c <= int64_t(kPadding); ++c) {
            const size_t left = size_t(mirror(-c, aw)) * spp, right = size_t(mirror(aw - 1 + c, aw)) * spp;
            for (uint32_t k = 0; k < spp; ++k) {
                drow[-c * int64_t(spp) + k] = srow[left + k];
                drow[(int64_t(aw) - 1 + c) * int64_t(spp) + k] = srow[right + k];
            }
        }
    }

    if (mMarginScan) {
        uint16_t best = 0;
        for (uint32_t y = 0; y < src->height(); ++y) {
            const uint16_t* p = src->row(y);
            const bool inRows = y >= ay && y < ay + ah;
            for (uint32_t x = 0; x < src->width(); ++x) {
                if (inRows && x >= ax && x < ax + aw) {
                    x = ax + aw - 1;
                    continue;
                }
                for (uint32_t k = 0; k < spp; ++k) {
                    const uint16_t v = p[size_t(x) * spp + k];
                    if (v < mMaximumLimit && v > best) best = v;
                }
            }
        }
        mMarginMaximum = best;
    }

    mPadded = std::make_shared<CSensorData>(storage, safeuint32((size_t(kPadding) * stride + kPadding * spp) * 2), ah,
                                            aw, stride, spp);
    mUnpadded.reset();
    return mPadded;
}

bool CUnpacker::beginSensorDataAccess() {
    bool intact = true;
    if (mUnpadded) intact = mUnpadded->beginAccess() && intact;
    if (mPadded) intact = mPadded->beginAccess() && intact;
    return intact;
}

void CUnpacker::endSensorDataAccess() {
    if (mUnpadded) mUnpadded->endAccess();
    if (mPadded) mPadded->endAccess();
}

CPixelBufferUnpacker::CPixelBufferUnpacker(CStreamRef stream, uint32_t dataOffset, unpackSize_s sensorSize,
                                           geomRect_t activeRect, std::shared_ptr<CSensorData> sensorData)
    : CUnpacker(std::move(stream), dataOffset, sensorSize, activeRect), mGiven(std::move(sensorData)) {}

void CPixelBufferUnpacker::setDataSize(safeuint32 size) { storeDataSize(size); }

void CPixelBufferUnpacker::unpack() {}

void CPixelBufferUnpacker::checkParameters() {}

unpackSize_s CPixelBufferUnpacker::decodedSize() const { return sensorSize(); }
