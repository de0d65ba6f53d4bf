// Sensor-data life cycle of CRawImage: the unpacker made on first need, decode (state 1), pad (state 2),
// and the drop back to state 0 when the purgeable storage was discarded or the tiles no longer need it.
// The interpolator gives the block lock up while it renders, so these members have a lock of their own.
// With DNG opcodes to apply, the padded data and the processing views come from the opcode stage, which
// goes through the same states over its own copy of the decoded samples.

#include <cmath>

#include "core/SafeInt.h"
#include "rawimage/CRawImage.h"
#include "rawimage/DNGOpcodeStage.h"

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

CUnpackerRef CRawImage::processingUnpacker() {
    SensorLock guard(mSensorMutex);
    if (mStageUnpacker) return mStageUnpacker;
    CUnpackerRef decoder = unpacker();
    if (!decoder || (mOpcodeStageKnown && !mOpcodeStageChangesSamples)) return decoder;
    opcodeStage_s stage = dngOpcodeStage(*this);
    mOpcodeStageKnown = true;
    mOpcodeStageChangesSamples = stage.changesSamples();
    if (!mOpcodeStageChangesSamples) return decoder;
    stage.mosaic = stage.mosaic && decoder->samplesPerPixel() == 1;
    const bool beforeLinearization = !stage.linearizationTable.empty();
    auto decoded = [this, beforeLinearization]() -> std::shared_ptr<CSensorData> {
        SensorLock lock(mSensorMutex);
        if (beforeLinearization || mUnpackState == 2) {
            // The samples as stored (or after padding released the decoded ones): decoded once more by a
            // decoder of the stage's own, made as the raw image makes its decoder.
            CUnpackerRef kept = std::move(mUnpacker);
            makeUnpacker();
            CUnpackerRef own = std::move(mUnpacker);
            mUnpacker = std::move(kept);
            if (!own) throwTelmoraException();
            if (beforeLinearization) own->setLinearizationTable({});
            return own->unpaddedSensorData();
        }
        const bool keptBefore = mUnpackState == 1;
        unpack();
        if (mUnpackState != 1 || !mUnpacker) throwTelmoraException();
        std::shared_ptr<CSensorData> samples = mUnpacker->unpaddedSensorData();
        // Decoded for the stage alone, which copies them: the decoder lets its samples go.
        if (!keptBefore) {
            mUnpacker.reset();
            mUnpackState = 0;
        }
        return samples;
    };
    auto made = std::make_shared<CDNGOpcodeProcessor>(decoded, decoder->sensorSize(), decoder->samplesPerPixel(),
                                                      decoder->activeRect(), std::move(stage));
    made->setMaximumLimit(decoder->maximumLimit());
    made->setMarginScan(decoder->marginScan());
    mStageUnpacker = made;
    mStageState = 0;
    return mStageUnpacker;
}

void CRawImage::padSensorData() {
    SensorLock guard(mSensorMutex);
    if (processingUnpacker() && mStageUnpacker) {
        if (mStageState == 2) return;
        prepareBlackLevels();
        mStageUnpacker->setAuxiliarySizes({0, 0}, {0, 0});
        mStageUnpacker->sensorData();
        mStageState = 2;
        return;
    }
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
    const CUnpackerRef& source = mStageUnpacker ? mStageUnpacker : mUnpacker;
    if (!source) throwTelmoraException();
    auto data = source->sensorData();
    if (!data) throwTelmoraException();
    return data;
}

std::shared_ptr<CSensorData> CRawImage::sensorDataForProcessing() {
    const uint32_t source = effectiveWhiteLevelSource();
    if (methodVersion() >= 7 && (source < 1 || source > 3)) {
        SensorLock guard(mSensorMutex);
        if (processingUnpacker() && mStageUnpacker) {
            // As with the decoded samples, the whole image is gone once padded.
            if (mStageState == 2) throwTelmoraException();
            std::shared_ptr<CSensorData> data = mStageUnpacker->unpaddedSensorData();
            mStageState = 1;
            return CSensorData::copyRect(data, effectiveActiveRect());
        }
        return CSensorData::copyRect(unpaddedSensorData(), effectiveActiveRect());
    }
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
    if (mStageUnpacker && !mStageUnpacker->beginSensorDataAccess()) {
        mStageUnpacker.reset();
        mStageState = 0;
    }
    return true;
}

void CRawImage::endSensorDataAccess() {
    SensorLock guard(mSensorMutex);
    if (mUnpacker) mUnpacker->endSensorDataAccess();
    if (mStageUnpacker) mStageUnpacker->endSensorDataAccess();
}

void CRawImage::dropSensorData() {
    SensorLock guard(mSensorMutex);
    mUnpacker.reset();
    mUnpackState = 0;
    mStageUnpacker.reset();
    mStageState = 0;
}

int CRawImage::unpackState() {
    SensorLock guard(mSensorMutex);
    return mUnpackState;
}
