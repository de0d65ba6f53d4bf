#pragma once
// What the plug-in object needs of a raw image to describe and hand out its output, where the raw image
// does not answer it itself: the sensor and active sizes, the crop, the output size and the sensor
// samples, all read from the raw image's parser.

#include <memory>

#include "rawimage/CRawImage.h"
#include "unpack/CSensorData.h"
#include "unpack/CUnpacker.h"
#include "unpack/UnpackGeometry.h"

// The stored sensor image, margins included.
geomSize_t rawImageSensorSize(CRawImage* raw);
// The active area within the sensor image.
geomRect_t rawImageActiveRect(CRawImage* raw);
// The default crop, relative to the active area (the whole active area without crop tags).
geomRect_t rawImageCropRect(CRawImage* raw);
// Horizontal and vertical pixel scales of the output (1 for square pixels).
double rawImageXScale(CRawImage* raw);
double rawImageYScale(CRawImage* raw);
// The output size: the crop, inset by 0.001, scaled by the subsample scale and made integral.
geomSize_t rawImageTargetSize(CRawImage* raw);
// Whether the method in force renders through the filter chain (method versions above 6).
bool rawImageUsesFilterChain(CRawImage* raw);

// The decoder of one raw image's sensor data, made on first use and kept.
class CRawSensorSource {
public:
    explicit CRawSensorSource(CRawImage* raw) : mRaw(raw) {}
    // The whole decoded sensor image.
    std::shared_ptr<CSensorData> unpaddedSensorData();
    // The active area in the padded layout (mirrored margins around it).
    std::shared_ptr<CSensorData> paddedSensorData();

private:
    CUnpackerRef unpacker();

    CRawImage* mRaw;  // not retained: the owner keeps it
    CUnpackerRef mUnpacker;
};
