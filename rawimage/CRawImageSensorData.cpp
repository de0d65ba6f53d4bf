// Sensor-data life cycle of CRawImage: the unpacker made on first need, decode (state 1), pad (state 2),
// and the drop back to state 0 when the purgeable storage was discarded or the tiles no longer need it.
// The interpolator gives the block lock up while it renders, so these members have a lock of their own.

#include <cmath>

#include "core/SafeInt.h"
#include "rawimage/CRawImage.h"

using SensorLock = std::lock_guard<std::recursive_mutex>;

CUnpackerRef CRawImage::unpacker() {
    SensorLock guard(mSensorMutex);
    if (!mUnpacker) {
        makeUnpacker();
        if (mUnpacker) {
            mUnpacker->setMaximumLimit(static_cast<uint16_t>(effectiveSensorMaximum() - 5));
            if (methodVersion() <= 2 && effectiveWhiteLevelSource() == 1) mUnpacker->setMarginScan(true);
        }
    }
    return mUnpacker;
}

void CRawImage::makeUnpacker() {
    SensorLock guard(mSensorMutex);
    if (isDNG()) createDNGUnpacker();
    else createUnpacker();
    if (mUnpacker) {
        mUnpacker->setDataSize(safeuint32(uint64_t(rawDataLength())));
        mUnpacker->setByteOrder(static_cast<uint32_t>(imageDataByteOrder()));
    }
}

namespace {

packedRect_s packedFrom(const geomRect_t& r) {
    return packedRect_s{packPair(safeuint32(int64_t(r.origin.x)).value(), safeuint32(int64_t(r.origin.y)).value()),
                        packPair(safeuint32(int64_t(r.size.width)).value(),
                                 safeuint32(int64_t(r.size.height)).value())};
}

}  // namespace

void CRawImage::createDNGUnpacker() {
    SensorLock guard(mSensorMutex);
    const geomSize_t size = effectiveSensorSize();
    const geomRect_t active = effectiveActiveRect();
    mUnpacker.reset();
    mUnpacker = parser()->createUnpacker(
        packPair(safeuint32(int64_t(size.width)).value(), safeuint32(int64_t(size.height)).value()),
        packedFrom(active));
}

void CRawImage::createUnpacker() { createDNGUnpacker(); }

void CRawImage::unpack() {
    SensorLock guard(mSensorMutex);
    if (mUnpackState != 0) return;
    CUnpackerRef u = unpacker();
    if (!u) return;
    u->unpaddedSensorData();
    mUnpackState = 1;
}

void CRawImage::padSensorData() {
    SensorLock guard(mSensorMutex);
    if (mUnpackState == 0) unpack();
    if (mUnpackState != 1 || !mUnpacker) return;
    prepareBlackLevels();
    mUnpacker->setAuxiliarySizes({0, 0}, {0, 0});
    mUnpacker->sensorData();
    mUnpackState = 2;
}

std::shared_ptr<CSensorData> CRawImage::unpaddedSensorData() {
    SensorLock guard(mSensorMutex);
    if (mUnpackState == 0) unpack();
    if (mUnpackState != 1 || !mUnpacker) throwTelmoraException();
    auto data = mUnpacker->unpaddedSensorData();
    if (!data) throwTelmoraException();
    return data;
}

std::shared_ptr<CSensorData> CRawImage::paddedSensorData() {
    SensorLock guard(mSensorMutex);
    padSensorData();
    if (!mUnpacker) throwTelmoraException();
    auto data = mUnpacker->sensorData();
    if (!data) throwTelmoraException();
    return data;
}

std::shared_ptr<CSensorData> CRawImage::sensorDataForProcessing() {
    const uint32_t source = effectiveWhiteLevelSource();
    if (methodVersion() >= 7 && (source < 1 || source > 3))
        return CSensorData::copyRect(unpaddedSensorData(), effectiveActiveRect());
    return paddedSensorData();
}

std::shared_ptr<CSensorData> CRawImage::croppedSensorData() {
    std::shared_ptr<CSensorData> data = sensorDataForProcessing();
    geomRect_t crop = effectiveCropRect();
    const double xs = xScale(), ys = yScale();
    if (std::fabs(xs - 1.0) > 0.00001 || std::fabs(ys - 1.0) > 0.00001) {
        crop.size.width = safeint32(int64_t(std::floor(xs * crop.size.width))).value();
        crop.size.height = safeint32(int64_t(std::floor(ys * crop.size.height))).value();
    }
    return CSensorData::copyRect(data, crop);
}

bool CRawImage::beginSensorDataAccess() {
    SensorLock guard(mSensorMutex);
    if (mUnpacker && !mUnpacker->beginSensorDataAccess()) {
        mUnpacker.reset();
        mUnpackState = 0;
    }
    return true;
}

void CRawImage::endSensorDataAccess() {
    SensorLock guard(mSensorMutex);
    if (mUnpacker) mUnpacker->endSensorDataAccess();
}

void CRawImage::dropSensorData() {
    SensorLock guard(mSensorMutex);
    mUnpacker.reset();
    mUnpackState = 0;
}

int CRawImage::unpackState() {
    SensorLock guard(mSensorMutex);
    return mUnpackState;
}
