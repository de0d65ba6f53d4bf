#pragma once
// The private container of Phase One IIQ files (at the maker note's start): a byte-order word, a mark and
// a directory of 16-byte entries describing the sensor data (size, active area, data place and format,
// white balance, ISO, temperature, split column) and pointing to the sensor calibration, a block of its
// own with a directory of 12-byte entries (two-output coefficients, a linearity polynomial, a
// dual-correction table that cannot be applied, a time stamp, defects and a short text).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/CObject.h"
#include "core/CStream.h"

class CPhaseOneCalibration : public CObject {
public:
    // Calibrations made before this time (seconds since 1970) are not supported.
    static constexpr uint32_t kOldestSupported = 0x43F51200;
    static constexpr uint32_t kMaxEntries = 511;

    struct P1TwoOutputCoefficients {
        virtual ~P1TwoOutputCoefficients() = default;
        // c0, c0', c1, c1', c2, c2', k, t0: the first of each pair is the selected output's.
        std::array<float, 8> values{};
    };
    struct P1DualCorrection {
        virtual ~P1DualCorrection() = default;
        std::vector<int32_t> groups[4];
        bool flag = false;
    };
    struct defect_s {
        uint32_t c, a, b;
    };

    CPhaseOneCalibration() = default;
    // Reads the block at the stream's position; throws CTelmoraException on a short or inconsistent block.
    void parse(const CStreamRef& stream);

    bool hasTwoOutputCoefficients() const { return !mTwoOutputAbsent; }
    bool hasLinearityPolynomial() const { return mPolynomial.size() == 4; }
    bool hasDualCorrection() const { return !mDual.groups[0].empty(); }
    bool needsUnsupportedCorrection() const { return mTimeStamp < kOldestSupported || hasDualCorrection(); }

    const P1TwoOutputCoefficients& twoOutputCoefficients() const { return mTwoOutput; }
    const std::vector<float>& polynomial() const { return mPolynomial; }
    const P1DualCorrection& dualCorrection() const { return mDual; }
    const std::vector<defect_s>& defects() const { return mDefects; }
    const std::string& text() const { return mText; }
    uint32_t timeStamp() const { return mTimeStamp; }

protected:
    ~CPhaseOneCalibration() override = default;

private:
    void handleEntry(const CStreamRef& stream, uint32_t tag, uint32_t size, uint32_t data);

    std::vector<defect_s> mDefects;
    std::vector<float> mPolynomial;
    bool mTwoOutputAbsent = true;
    P1TwoOutputCoefficients mTwoOutput;
    P1DualCorrection mDual;
    std::string mText;
    uint32_t mTimeStamp = 0;
};

// A calibration (autoreleased) read from the stream's position, or null when the block does not parse.
CPhaseOneCalibration* createPhaseOneCalibration(const CStreamRef& stream);

class CPhaseOneCaptureInfo : public CObject {
public:
    static constexpr uint32_t kMarkT = 0x52617754, kMarkC = 0x52617743;
    static constexpr uint32_t kMaxEntries = 511;

    CPhaseOneCaptureInfo() = default;
    // Reads the container at the stream's position; throws CTelmoraException on a short or inconsistent one.
    void parse(const CStreamRef& stream);

    uint32_t byteOrder() const { return mByteOrder; }
    uint32_t sensorWidth() const { return mSensorWidth; }
    uint32_t sensorHeight() const { return mSensorHeight; }
    uint32_t activeX() const { return mActive[0]; }
    uint32_t activeY() const { return mActive[1]; }
    uint32_t activeWidth() const { return mActive[2]; }
    uint32_t activeHeight() const { return mActive[3]; }
    uint64_t rawDataOffset() const { return mRawDataOffset; }
    uint32_t rawDataLength() const { return mRawDataLength; }
    const std::vector<uint32_t>& unpackerTable() const { return mTable; }
    // Below 3 the data are uncompressed, from 3 on compressed; -1 without tag 270.
    int32_t format() const { return mFormat; }
    uint32_t isoSpeed() const { return mISO; }
    const std::vector<double>& whiteBalance() const { return mWhiteBalance; }
    uint32_t blackValue() const { return mBlack; }
    const std::vector<int16_t>& unpackerCurve() const { return mCurve; }
    uint32_t splitColumn() const { return mSplitColumn; }
    bool outputSelection() const { return mOutputSelection; }
    double temperature() const { return mTemperature; }
    uint32_t orientation() const { return mOrientation; }
    // The two 16-bit values of tag 274 (the keys of the uncompressed formats 1 and 2).
    uint16_t key(int i) const { return mTag274[i & 1]; }
    // CTelmoraException without a calibration block.
    CPhaseOneCalibration* calibration() const;
    bool hasCalibration() const { return mCalibration != nullptr; }

protected:
    ~CPhaseOneCaptureInfo() override;

private:
    void handleEntry(const CStreamRef& stream, uint32_t tag, uint32_t size, uint32_t value, uint32_t containerStart);

    uint32_t mByteOrder = 0;
    uint32_t mSensorWidth = 0, mSensorHeight = 0;
    uint32_t mActive[4] = {0, 0, 0, 0};
    uint64_t mRawDataOffset = 0;
    uint32_t mRawDataLength = 0;
    std::vector<uint32_t> mTable;
    int32_t mFormat = -1;
    uint32_t mTag768 = 0;
    uint32_t mISO = 0;
    std::vector<double> mWhiteBalance;
    uint16_t mTag274[2] = {0, 0};
    uint32_t mBlack = 0;
    std::vector<int16_t> mCurve;
    uint32_t mSplitColumn = 0;
    CPhaseOneCalibration* mCalibration = nullptr;  // retained
    uint32_t mTag259 = 0;
    bool mOutputSelection = false;
    double mTemperature = 25.0;
    uint32_t mOrientation = 1;
};

// A capture info (autoreleased) read from the stream's position, or null when the container does not parse.
CPhaseOneCaptureInfo* createPhaseOneCaptureInfo(const CStreamRef& stream);
