#pragma once
// The "GAIN" calibration block of Hasselblad 3FR maker notes (tag 25): sensor geometry, crop, model number
// and three corrections run in this order over the unpacked samples: a per-row five-point gain filter, a
// flat-field colour shading from a coarse grid, and the repair of defective columns.

#include <cstdint>
#include <vector>

#include "core/CObject.h"
#include "core/CStream.h"
#include "unpack/CSensorData.h"

class CHasselbladCalibrationHeader : public CObject {
public:
    struct defect_s {
        uint16_t column = 0;
        uint32_t kind = 0;
        uint16_t startRow = 0;
        uint16_t fourth = 0;
    };

    CHasselbladCalibrationHeader() = default;

    // Reads blockSize bytes from the stream's position; throws CTelmoraException on a short or inconsistent
    // block.
    void parse(const CStreamRef& stream, uint32_t blockSize);

    uint32_t sensorWidth() const { return mSensorWidth; }
    uint32_t sensorHeight() const { return mSensorHeight; }
    uint32_t cropLeft() const { return mCropLeft; }
    uint32_t cropTop() const { return mCropTop; }
    uint32_t cropWidth() const { return uint32_t(mCropRight - mCropLeft); }
    uint32_t cropHeight() const { return uint32_t(mCropBottom - mCropTop); }
    uint32_t rightMargin() const { return uint32_t(mSensorWidth - mCropRight); }
    uint32_t bottomMargin() const { return uint32_t(mSensorHeight - mCropBottom); }
    uint32_t modelNumber() const { return mModelNumber; }
    uint32_t formatVersion() const { return mVersion; }
    float globalScale() const { return mScale; }
    const std::vector<float>& gains() const { return mGains; }
    const std::vector<float>& channelOffsets() const { return mOffsets; }
    const std::vector<defect_s>& defects() const { return mDefects; }
    bool hasFlatField() const { return !mFlat.empty(); }

    // Each works in place, only on sensor data of the header's size whose row stride is the width.
    void applyGainCorrection(CSensorData& data) const;
    // Throws CTelmoraException when the grid does not fit the sensor.
    void applyFlatField(CSensorData& data) const;
    void correctDefectColumns(CSensorData& data) const;

protected:
    ~CHasselbladCalibrationHeader() override = default;

private:
    bool fitsSensor(const CSensorData& data) const;

    uint16_t mVersion = 0;
    uint32_t mShift = 0;
    uint16_t mSensorWidth = 0, mSensorHeight = 0;
    uint16_t mCropLeft = 0, mCropTop = 0, mCropRight = 0, mCropBottom = 0;
    uint16_t mModelNumber = 0;
    std::vector<float> mGains;
    uint32_t mValuesPerRow = 0;
    std::vector<defect_s> mDefects;
    std::vector<uint16_t> mFlat;  // flatRows x flatColumns x 4 samples
    uint32_t mFlatRows = 0, mFlatCells = 0;
    uint32_t mCellWidth = 0, mCellHeight = 0;
    float mScale = 1.0f;
    std::vector<float> mOffsets;
};

// A header (autoreleased) over blockSize bytes from the stream's position; null when the block does not
// parse.
CHasselbladCalibrationHeader* createHasselbladCalibrationHeader(const CStreamRef& stream, uint32_t blockSize);
