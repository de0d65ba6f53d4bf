#pragma once
// The variables a raw image offers to the support-record expressions. A raw image implements
// CRawImageVariableSource and installs rawImageVariableResolver(itself) in its camera plug-in; the
// resolver answers exactly the names below and throws CTelmoraException for any other name (also for
// "Inherited::<key>", so the word "inherited" fails where no inherited-value source is given).
//
//   methodNumber (32-bit)   kalvoMode            isV4Faux (false below method number 5)
//   cameraMake, cameraModel isDNGFile            isDNGMethod          iso (unsigned 32-bit)
//   whiteLevelSource        whiteLevelThresholdMultiplier (double)    aspectScale (2 numbers)
//   sensorSize, evenSensorSize (width, height; the latter rounded down to even numbers)
//   activeRect, cropRect (x, y, width, height)   rawDataSize (64-bit)
//   longExposureNoiseReductionEnabled            focalLength (double) exifPixelXDimension
//   exifPixelYDimension     bitsPerSample        subsampling          whiteLevel (double)
//   sensorMaximum (unsigned 16-bit)              rn, rnp (double)

#include <array>
#include <cstdint>
#include <string>

#include "platform/basekit/Values.h"
#include "support/Expression.h"

class CRawImageVariableSource {
public:
    virtual ~CRawImageVariableSource() = default;

    // A camera class may answer further names first: a non-null value is the answer.
    virtual bk::Ref<bk::Object> additionalVariable(const bk::String* name) {
        (void)name;
        return nullptr;
    }

    virtual int32_t methodVersion() = 0;
    virtual uint32_t effectiveKalvoLevel() = 0;
    virtual bool isV4Faux() = 0;
    virtual std::string make() = 0;
    virtual std::string model() = 0;
    virtual bool isDNG() = 0;
    virtual bool isDngMethod() = 0;
    virtual uint32_t isoSpeed() = 0;
    virtual int32_t effectiveWhiteLevelSource() = 0;
    virtual double whiteLevelThresholdMultiplier() = 0;
    virtual std::array<int32_t, 2> aspectScale() = 0;
    virtual std::array<int32_t, 2> effectiveSensorSize() = 0;
    virtual std::array<int32_t, 4> effectiveActiveRect() = 0;
    virtual std::array<int32_t, 4> effectiveCropRect() = 0;
    virtual uint64_t rawDataLength() = 0;
    virtual bool hasSecondaryImage() = 0;
    virtual double focalLength() = 0;
    virtual uint32_t exifPixelXDimension() = 0;
    virtual uint32_t exifPixelYDimension() = 0;
    virtual uint32_t bitsPerSample() = 0;
    virtual uint32_t subsampleFactor() = 0;
    virtual double whiteLevel() = 0;
    virtual uint16_t effectiveSensorMaximum() = 0;
    virtual double noiseLevel() = 0;
    virtual double exposureAdjustedNoiseLevel() = 0;
};

// The value of one variable of source; CTelmoraException for a name it does not know or a null name.
bk::Ref<bk::Object> rawImageVariableValue(CRawImageVariableSource& source, const bk::String* name);

// A resolver answering every name through rawImageVariableValue; source must outlive it.
VariableResolver rawImageVariableResolver(CRawImageVariableSource* source);
