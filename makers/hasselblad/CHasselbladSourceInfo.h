#pragma once
// The "SourceInfo" block of Hasselblad FFF files (IFD0 tag 46279): capture date, exposure, ISO, sensor
// geometry and margins, black value, as-shot white balance, rotation and the calibrated seam model of the
// two sensor halves, which applyStitching corrects in the unpacked samples.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/CObject.h"
#include "core/CStream.h"
#include "parsing/ParserTypes.h"
#include "unpack/CSensorData.h"

class CHasselbladSourceInfo : public CObject {
public:
    // Stitching kinds; none is also stored for sections too old to carry a kind and for unknown kinds.
    enum : uint32_t { kStitchingAbsent = 0, kStitchingByColour = 1, kStitchingByValue = 2, kStitchingByRow = 3,
                      kStitchingNone = 25 };

    CHasselbladSourceInfo() = default;

    // Reads the block from the stream's position in the stream's byte order; throws CTelmoraException on a
    // short or inconsistent block.
    void parse(const CStreamRef& stream);

    uint64_t sensorSize() const { return packPair(mSensorWidth, mSensorHeight); }
    uint32_t leftMargin() const { return mLeftMargin; }
    uint32_t rightMargin() const { return mRightMargin; }
    uint32_t topMargin() const { return mTopMargin; }
    uint32_t bottomMargin() const { return mBottomMargin; }
    // The sensor less its margins; throws when the margins exceed the sensor.
    packedRect_s defaultCrop() const;
    uint32_t isoSpeed() const { return mISO; }
    uint32_t modelNumber() const { return mModelNumber; }
    uint32_t sectionVersion() const { return mSectionVersion; }
    double rotationAngle() const { return mRotation; }
    double exposureTime() const { return quotient(mExposure[0], mExposure[1]); }
    double fNumber() const { return quotient(mFNumber[0], mFNumber[1]); }
    double focalLength() const { return quotient(mFocalLength[0], mFocalLength[1]); }
    // TIFF orientation of the rotation angle (90 -> 6, 180 -> 3, 270 -> 8, else 1).
    uint32_t orientation() const;
    // The black value scaled by the ISO (200: 0.5, 100: 0.25, 50: 0.125).
    double blackLevel() const;
    std::vector<double> whiteBalance() const { return {mWhiteBalance[0], mWhiteBalance[1], mWhiteBalance[2]}; }
    // "YYYY:MM:DD hh:mm:ss", zeros without a capture section.
    std::string captureDate() const;
    uint32_t stitchingKind() const { return mStitchingKind; }
    uint32_t stitchingCount() const { return mStitchingCount; }
    const double* stitchingCoefficients() const { return mCoefficients; }

    // Evens out the seam between the sensor halves in place when the data have the stored sensor size;
    // TELMORA_OVERRIDE_STITCHING (any value) runs the generic measured stitching instead.
    void applyStitching(CSensorData& data) const;

protected:
    ~CHasselbladSourceInfo() override = default;

private:
    static double quotient(uint16_t n, uint16_t d) { return n == 0 || d == 0 ? 0.0 : double(n) / d; }
    void parseCaptureSection(const CStreamRef& stream);
    void parseCameraSection(const CStreamRef& stream);
    void parseImageSubsection(const CStreamRef& stream);
    void parseTail(const CStreamRef& stream);

    uint16_t mYear = 0;
    uint8_t mMonth = 0, mDay = 0, mHour = 0, mMinute = 0, mSecond = 0;
    uint32_t mSectionVersion = 0;
    uint32_t mModelNumber = 0;
    double mRotation = 0.0;
    uint16_t mSensorWidth = 0, mSensorHeight = 0;
    uint16_t mLeftMargin = 0, mRightMargin = 0, mTopMargin = 0, mBottomMargin = 0;
    uint32_t mBlack = 0;
    double mWhiteBalance[3] = {1.0, 1.0, 1.0};
    uint16_t mISO = 0;
    uint16_t mExposure[2] = {0, 0}, mFNumber[2] = {0, 0}, mFocalLength[2] = {0, 0};
    uint32_t mStitchingKind = kStitchingAbsent;
    uint32_t mStitchingCount = 0;
    double mCoefficients[4] = {0.0, 0.0, 0.0, 0.0};
};

// A source info (autoreleased) parsed from the stream's position; null when the block does not parse.
CHasselbladSourceInfo* createHasselbladSourceInfo(const CStreamRef& stream);
