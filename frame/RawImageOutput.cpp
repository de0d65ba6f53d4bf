#include "frame/RawImageOutput.h"

#include <cmath>

#include "core/SafeInt.h"
#include "parsing/CAdobeDNGImageParser.h"

namespace {

CImageParser* parserOf(CRawImage* raw) {
    CImageParser* parser = raw ? raw->parser() : nullptr;
    if (!parser) throwTelmoraException();
    return parser;
}

int32_t checked32(uint32_t v) { return safeint32(v).value(); }

}  // namespace

geomSize_t rawImageSensorSize(CRawImage* raw) {
    const uint64_t size = parserOf(raw)->rawSize();
    return {checked32(pairLow(size)), checked32(pairHigh(size))};
}

geomRect_t rawImageActiveRect(CRawImage* raw) {
    const packedRect_s a = parserOf(raw)->activeArea();
    return makeGeomRect(checked32(a.x()), checked32(a.y()), checked32(a.width()), checked32(a.height()));
}

geomRect_t rawImageCropRect(CRawImage* raw) {
    const geomRect_t active = rawImageActiveRect(raw);
    geomRect_t crop = makeGeomRect(0, 0, active.size.width, active.size.height);
    if (auto* dng = dynamic_cast<CAdobeDNGImageParser*>(parserOf(raw))) {
        const packedRect_s c = dng->cropOrigin();
        if (dng->hasDefaultCropOrigin()) crop.origin = {checked32(c.x()), checked32(c.y())};
        if (dng->hasDefaultCropSize()) crop.size = {checked32(c.width()), checked32(c.height())};
    }
    return crop;
}

double rawImageXScale(CRawImage*) { return 1.0; }
double rawImageYScale(CRawImage*) { return 1.0; }

geomSize_t rawImageTargetSize(CRawImage* raw) {
    const geomRect_t crop = rawImageCropRect(raw);
    const double scale = raw->subsampleScale();
    const double x0 = (crop.origin.x + 0.001) * scale, y0 = (crop.origin.y + 0.001) * scale;
    const double x1 = (double(crop.origin.x) + crop.size.width - 0.001) * scale;
    const double y1 = (double(crop.origin.y) + crop.size.height - 0.001) * scale;
    const double w = std::ceil(x1) - std::floor(x0), h = std::ceil(y1) - std::floor(y0);
    if (!(w >= 0 && h >= 0 && w <= 0x7FFFFFFF && h <= 0x7FFFFFFF)) throwTelmoraException();
    return {int32_t(w), int32_t(h)};
}

bool rawImageUsesFilterChain(CRawImage* raw) { return raw->methodVersion() > 6; }

CUnpackerRef CRawSensorSource::unpacker() {
    if (mUnpacker) return mUnpacker;
    CImageParser* parser = parserOf(mRaw);
    mUnpacker = parser->createUnpacker(parser->rawSize(), parser->activeArea());
    if (!mUnpacker) throwTelmoraException();
    return mUnpacker;
}

std::shared_ptr<CSensorData> CRawSensorSource::unpaddedSensorData() {
    auto data = unpacker()->unpaddedSensorData();
    if (!data) throwTelmoraException();
    return data;
}

std::shared_ptr<CSensorData> CRawSensorSource::paddedSensorData() {
    auto data = unpacker()->sensorData();
    if (!data) throwTelmoraException();
    return data;
}
