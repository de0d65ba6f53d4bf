#include "rawimage/CRawImagePluginBase.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <unordered_map>

#include "core/BasekitConversions.h"
#include "parsing/CAdobeDNGImageParser.h"
#include "rawimage/CClientOverrides.h"
#include "rawimage/CRawProperties.h"
#include "rawimage/DNGOpcodeStage.h"
#include "color/NoiseModelsFromSupport.h"
#include "support/CCameraPlugin.h"
#include "unpack/opcodes/COpcodes.h"

namespace {

const char* const kExifPath = "IFD0:EXIF";

bk::Ref<bk::Object> number32(int32_t v) { return bk::Number::create(v); }
bk::Ref<bk::Object> number64(int64_t v) { return bk::Number::create(v); }
bk::Ref<bk::Object> numberDouble(double v) { return bk::Number::create(v); }
bk::Ref<bk::Object> boolean(bool v) { return bk::retained(static_cast<bk::Object*>(bk::Boolean::of(v))); }
bk::Ref<bk::Object> string(const std::string& s) {
    bk::Ref<bk::String> made = bk::String::create(s);
    if (!made) throwTelmoraException();
    return made;
}

bk::Ref<bk::Object> pair(const geomSize_t& s, bool even) {
    bk::Ref<bk::Object> w = number32(even ? s.width & ~1 : s.width), h = number32(even ? s.height & ~1 : s.height);
    return bk::Array::create({w.get(), h.get()});
}

bk::Ref<bk::Object> rect(const geomRect_t& r) {
    bk::Ref<bk::Object> x = number32(r.origin.x), y = number32(r.origin.y), w = number32(r.size.width),
                        h = number32(r.size.height);
    return bk::Array::create({x.get(), y.get(), w.get(), h.get()});
}

}  // namespace

// whiteLevelThresholdMultiplier is answered once the white-level measurement exists; until then it throws
// like an unknown name.
bk::Ref<bk::Object> CRawImagePluginBase::valueForKey(const bk::String* name) {
    if (!name) throwTelmoraException();
    using Answer = std::function<bk::Ref<bk::Object>(CRawImagePluginBase&)>;
    static const std::unordered_map<std::string, Answer> answers = {
        // -1 when no method resolves (nothing offered), so that look-ups skip the per-method
        // dictionaries instead of failing.
        {"methodNumber",
         [](CRawImagePluginBase& r) {
             int32_t number = -1;
             try {
                 number = r.methodVersion();
             } catch (CTelmoraException* e) {
                 delete e;
             }
             return number32(number);
         }},
        {"kalvoMode", [](CRawImagePluginBase& r) { return number32(r.effectiveKalvoLevel()); }},
        {"isV4Faux", [](CRawImagePluginBase& r) { return boolean(r.methodVersion() >= 5 && r.isV4Faux()); }},
        {"cameraMake", [](CRawImagePluginBase& r) { return string(r.make()); }},
        {"cameraModel", [](CRawImagePluginBase& r) { return string(r.model()); }},
        {"isDNGFile", [](CRawImagePluginBase& r) { return boolean(r.isDNG()); }},
        {"isDNGMethod", [](CRawImagePluginBase& r) { return boolean(r.isDngMethod()); }},
        {"iso", [](CRawImagePluginBase& r) { return number64(int64_t(r.isoSpeed())); }},
        {"aspectScale",
         [](CRawImagePluginBase& r) -> bk::Ref<bk::Object> {
             geomPoint_t s = r.aspectScale();
             bk::Ref<bk::Object> x = number32(s.x), y = number32(s.y);
             return bk::Array::create({x.get(), y.get()});
         }},
        {"rawDataSize", [](CRawImagePluginBase& r) { return number64(int64_t(r.rawDataLength())); }},
        {"longExposureNoiseReductionEnabled", [](CRawImagePluginBase& r) { return boolean(r.hasSecondaryImage()); }},
        {"focalLength", [](CRawImagePluginBase& r) { return numberDouble(r.parser()->focalLength(kExifPath)); }},
        {"exifPixelXDimension",
         [](CRawImagePluginBase& r) { return number64(int64_t(r.parser()->pixelXDimension(kExifPath))); }},
        {"exifPixelYDimension",
         [](CRawImagePluginBase& r) { return number64(int64_t(r.parser()->pixelYDimension(kExifPath))); }},
        {"bitsPerSample", [](CRawImagePluginBase& r) { return number64(int64_t(r.bitsPerSample())); }},
        {"subsampling", [](CRawImagePluginBase& r) { return number64(int64_t(r.subsampleFactor())); }},
        {"sensorSize", [](CRawImagePluginBase& r) { return pair(r.effectiveSensorSize(), false); }},
        {"evenSensorSize", [](CRawImagePluginBase& r) { return pair(r.effectiveSensorSize(), true); }},
        {"activeRect", [](CRawImagePluginBase& r) { return rect(r.effectiveActiveRect()); }},
        {"cropRect", [](CRawImagePluginBase& r) { return rect(r.effectiveCropRect()); }},
        {"whiteLevel", [](CRawImagePluginBase& r) { return numberDouble(r.whiteLevel()); }},
        {"whiteLevelSource", [](CRawImagePluginBase& r) { return number64(int64_t(r.effectiveWhiteLevelSource())); }},
        {"sensorMaximum",
         [](CRawImagePluginBase& r) { return number64(int64_t(uint16_t(r.effectiveSensorMaximum()))); }},
        {"rn", [](CRawImagePluginBase& r) { return numberDouble(r.noiseLevel()); }},
        {"rnp", [](CRawImagePluginBase& r) { return numberDouble(r.exposureAdjustedNoiseLevel()); }},
    };
    auto it = answers.find(name->utf8());
    if (it == answers.end()) throwTelmoraException();
    return it->second(*this);
}

int CRawImagePluginBase::cacheMethod() {
    try {
        return methodVersion();
    } catch (CTelmoraException* e) {
        delete e;
        return -1;
    }
}

namespace {

bk::Ref<bk::Object> pairValue(const std::array<int32_t, 2>& v) {
    bk::Ref<bk::Object> a = number32(v[0]), b = number32(v[1]);
    return bk::Array::create({a.get(), b.get()});
}

// The cached answer of method, else the record's (with base as "inherited") or base, then cached.
template <typename T, typename Read>
T recordAnswer(CPluginValue<T>& cache, int method, const T& base, const InheritedValueSource& inherited, Read read) {
    T value{};
    if (cache.get(method, value)) return value;
    if (!read(value, inherited)) value = base;
    cache.set(method, value);
    return value;
}

}  // namespace

bool CRawImagePluginBase::isSupportedAsLinearizedDNG() {
    const bool base = CRawImage::isSupportedAsLinearizedDNG();
    return recordAnswer(mLinearizedDNG, 0, base, [base] { return boolean(base); },
                        [this](bool& v, const InheritedValueSource& i) { return mCameraPlugin->isSupportedAsLinearizedDNG(v, i); });
}

bool CRawImagePluginBase::useDngBaseLineExposureTag() {
    const bool base = CRawImage::useDngBaseLineExposureTag();
    return recordAnswer(mBaseLineExposureTag, cacheMethod(), base, [base] { return boolean(base); },
                        [this](bool& v, const InheritedValueSource& i) { return mCameraPlugin->useDngBaseLineExposureTag(v, i); });
}

bool CRawImagePluginBase::applyLensCorrectionFilterFix() {
    const bool base = CRawImage::applyLensCorrectionFilterFix();
    return recordAnswer(mLensFilterFix, cacheMethod(), base, [base] { return boolean(base); },
                        [this](bool& v, const InheritedValueSource& i) { return mCameraPlugin->applyLensCorrectionFilterFix(v, i); });
}

double CRawImagePluginBase::pixelPitchInMicrons() {
    const double base = CRawImage::pixelPitchInMicrons();
    return recordAnswer(mPixelPitch, cacheMethod(), base, [base] { return numberDouble(base); },
                        [this](double& v, const InheritedValueSource& i) { return mCameraPlugin->pixelPitchInMicrons(v, i); });
}

double CRawImagePluginBase::xScale() {
    const double base = CRawImage::xScale();
    return recordAnswer(mXScale, cacheMethod(), base, [base] { return numberDouble(base); },
                        [this](double& v, const InheritedValueSource& i) { return mCameraPlugin->xScale(v, i); });
}

double CRawImagePluginBase::yScale() {
    const double base = CRawImage::yScale();
    return recordAnswer(mYScale, cacheMethod(), base, [base] { return numberDouble(base); },
                        [this](double& v, const InheritedValueSource& i) { return mCameraPlugin->yScale(v, i); });
}

geomSize_t CRawImagePluginBase::sensorSize() {
    const geomSize_t b = CRawImage::sensorSize();
    const std::array<int32_t, 2> base{b.width, b.height};
    const std::array<int32_t, 2> v = recordAnswer(
        mSensorSize, cacheMethod(), base, [base] { return pairValue(base); },
        [this](std::array<int32_t, 2>& out, const InheritedValueSource& i) { return mCameraPlugin->sensorSize(out, i); });
    if (v[0] < 0 || v[1] < 0) throwTelmoraException();
    return geomSize_t{v[0], v[1]};
}

geomRect_t CRawImagePluginBase::activeRect() {
    const geomRect_t b = CRawImage::activeRect();
    const std::array<int32_t, 4> base{b.origin.x, b.origin.y, b.size.width, b.size.height};
    const std::array<int32_t, 4> v = recordAnswer(
        mActiveRect, cacheMethod(), base, [b] { return rect(b); },
        [this](std::array<int32_t, 4>& out, const InheritedValueSource& i) { return mCameraPlugin->activeRect(out, i); });
    return makeGeomRect(v[0], v[1], v[2], v[3]);
}

CRawImagePluginBase::~CRawImagePluginBase() {
    mBlackNoiseModel.forEach([](CNoiseModel* m) {
        if (m) m->release();
    });
    mSignalNoiseModel.forEach([](CSignalNoiseModel* m) {
        if (m) m->release();
    });
}

CNoiseModel* CRawImagePluginBase::blackNoiseModel() {
    const int method = cacheMethod();
    CNoiseModel* model = nullptr;
    if (!mBlackNoiseModel.get(method, model)) {
        blackNoiseModelData_s data;
        if (mCameraPlugin->blackNoiseModel(data)) model = createBlackNoiseModel(data);
        if (model) model->retain();
        mBlackNoiseModel.set(method, model);
    }
    return model ? model : CRawImage::blackNoiseModel();
}

CSignalNoiseModel* CRawImagePluginBase::signalNoiseModel() {
    const int method = cacheMethod();
    CSignalNoiseModel* model = nullptr;
    if (!mSignalNoiseModel.get(method, model)) {
        signalNoiseModelData_s data;
        if (mCameraPlugin->signalNoiseModel(data)) model = createSignalNoiseModel(data);
        if (model) model->retain();
        mSignalNoiseModel.set(method, model);
    }
    return model ? model : CRawImage::signalNoiseModel();
}

bool CRawImagePluginBase::hasThumbnailCropRect() {
    const bool base = CRawImage::hasThumbnailCropRect();
    return recordAnswer(mThumbnailCropRect, cacheMethod(), base, [base] { return boolean(base); },
                        [this](bool& v, const InheritedValueSource& i) { return mCameraPlugin->hasThumbnailCropRect(v, i); });
}

geomPoint_t CRawImagePluginBase::aspectScale() {
    const geomPoint_t b = CRawImage::aspectScale();
    const std::array<int32_t, 2> base{b.x, b.y};
    std::array<int32_t, 2> v = recordAnswer(
        mAspectScale, cacheMethod(), base, [base] { return pairValue(base); },
        [this](std::array<int32_t, 2>& out, const InheritedValueSource& i) { return mCameraPlugin->aspectScale(out, i); });
    return geomPoint_t{v[0], v[1]};
}

geomSize_t CRawImagePluginBase::patternSize() {
    const geomSize_t b = CRawImage::patternSize();
    const std::array<int32_t, 2> base{b.width, b.height};
    std::array<int32_t, 2> v = recordAnswer(
        mPatternSize, cacheMethod(), base, [base] { return pairValue(base); },
        [this](std::array<int32_t, 2>& out, const InheritedValueSource& i) { return mCameraPlugin->patternSize(out, i); });
    return geomSize_t{v[0], v[1]};
}

uint32_t CRawImagePluginBase::channelCount() {
    const uint32_t base = CRawImage::channelCount();
    return recordAnswer(mChannelCount, cacheMethod(), base, [base] { return number64(int64_t(base)); },
                        [this](uint32_t& v, const InheritedValueSource& i) { return mCameraPlugin->channelCount(v, i); });
}

uint32_t CRawImagePluginBase::cfaPattern() {
    constexpr uint32_t kFromFile = 0xFFFFFFFFu;  // rsp_FromTagData
    const uint32_t code = recordAnswer(mSensorPattern, cacheMethod(), kFromFile, [] { return number64(int64_t(kFromFile)); },
                                       [this](uint32_t& v, const InheritedValueSource& i) { return mCameraPlugin->sensorPattern(v, i); });
    return code == 0 || code == kFromFile ? CRawImage::cfaPattern() : code;
}

bk::Ref<bk::Object> CRawImagePluginBase::supportDataValueForKey(const bk::String* subKey, const bk::String* key) {
    bk::Ref<bk::Object> out;
    if (!mCameraPlugin || !mCameraPlugin->evaluatedValueForKey(subKey, key, out)) return nullptr;
    return out;
}

CRawImageUnsupported* CRawImageUnsupported::create(CImageParser* parser) {
    auto* made = new CRawImageUnsupported(parser);
    made->autorelease();
    return made;
}

CRawImageAdobeDNG* CRawImageAdobeDNG::create(CImageParser* parser) {
    auto* made = new CRawImageAdobeDNG(parser);
    made->autorelease();
    return made;
}

CRawImageAdobeDNG* CRawImageAdobeDNG::create(CImageParser* parser, CRawImage* rawImage) {
    auto* made = new CRawImageAdobeDNG(parser);
    made->autorelease();
    if (rawImage) {
        made->mInheritedMethods = rawImage->supportedMethods();
        made->mHasInheritedMethods = true;
    }
    return made;
}

std::vector<std::string> CRawImageAdobeDNG::supportedMethods() {
    return mHasInheritedMethods ? mInheritedMethods : CRawImagePluginBase::supportedMethods();
}

namespace {

// The file's single usable WarpRectilinear opcode, or null.
std::shared_ptr<COpcodeWarpRectilinear> singleWarpRectilinear(CImageParser* parser) {
    auto* dng = dynamic_cast<CAdobeDNGImageParser*>(parser);
    if (!dng) return nullptr;
    std::vector<COpcodeRef> warps = dng->opcodesWithID(kOpcodeWarpRectilinear);
    if (warps.size() != 1) return nullptr;
    auto warp = std::dynamic_pointer_cast<COpcodeWarpRectilinear>(warps.front());
    if (!warp || (warp->planes().size() != 1 && warp->planes().size() != 3)) return nullptr;
    return warp;
}

}  // namespace

uint32_t CRawImageAdobeDNG::lensCorrectionFilter() { return singleWarpRectilinear(parser()) ? 7 : 0; }

std::vector<double> CRawImageAdobeDNG::lensCorrectionParameters() {
    auto warp = singleWarpRectilinear(parser());
    return warp ? warp->flattenedCoefficients() : std::vector<double>();
}

std::shared_ptr<CImageFilter> CRawImageAdobeDNG::createLensCorrectionFilter() {
    if (!lensCorrectionAvailable() || lensCorrectionFilter() != 7) return CRawImagePluginBase::createLensCorrectionFilter();
    return dngWarpLensFilter(*this);
}

uint32_t CRawImageAdobeDNG::gainMapFilter() {
    auto* dng = dynamic_cast<CAdobeDNGImageParser*>(parser());
    if (!dng) return 0;
    std::vector<COpcodeRef> maps = dng->opcodesWithID(kOpcodeGainMap);
    return !maps.empty() && std::dynamic_pointer_cast<COpcodeGainMap>(maps.front()) ? 1 : 0;
}

uint32_t CRawImageCalibratedAdobeDNG::lensCorrectionFilter() {
    uint32_t kind = 0;
    const uint32_t own = CRawImageAdobeDNG::lensCorrectionFilter();
    if (mCameraPlugin->lensCorrectionFilter(
            kind, [own] { return bk::Ref<bk::Object>(bk::Number::create(int64_t(own))); }))
        return kind;
    return 0;
}

std::vector<double> CRawImageCalibratedAdobeDNG::lensCorrectionParameters() {
    std::vector<double> values;
    const std::vector<double> own = CRawImageAdobeDNG::lensCorrectionParameters();
    if (mCameraPlugin->lensCorrectionParameters(
            values, [own] { return bk::Ref<bk::Object>(arrayFromDoubleVector(own)); }))
        return values;
    return {};
}

CRawImageCalibratedAdobeDNG* CRawImageCalibratedAdobeDNG::create(CImageParser* parser) {
    auto* made = new CRawImageCalibratedAdobeDNG(parser);
    made->autorelease();
    return made;
}

std::vector<double> CRawImageAdobeDNG::blackLevels() {
    auto* dng = dynamic_cast<CAdobeDNGImageParser*>(parser());
    if (!dng || blackLevelsMeasured()) return CRawImage::blackLevels();
    const std::string raw = dng->pathOfIFDWithSubfileType(0);
    std::vector<double> base, deltaH, deltaV;
    dng->blackLevelArray(raw, base);
    dng->blackLevelArray(raw + ":DeltaH", deltaH);
    dng->blackLevelArray(raw + ":DeltaV", deltaV);
    // Phase i is column i & 1, row i >> 1. One sample per pixel: the parser keeps the four sites; several
    // samples per pixel: one value per plane, the fourth phase taking the last plane's value.
    std::vector<double> levels(4, 0.0);
    for (size_t i = 0; i < 4; ++i) {
        if (!base.empty()) levels[i] = base[std::min(i, base.size() - 1)];
        if (i < deltaH.size()) levels[i] += deltaH[i];
        if (i < deltaV.size()) levels[i] += deltaV[i];
    }
    return levels;
}

namespace {

// The file's XYZ-to-camera matrices ordered warm (lower temperature) to cool; false without any.
bool fileCameraMatrices(CRawImage& raw, CMatrix& warm, CMatrix& cool) {
    const CCameraProfile p = raw.cameraProfile();
    const bool first = p.colorMatrix1.isPresent(), second = p.colorMatrix2.isPresent();
    if (!first && !second) return false;
    if (first != second) {
        warm = cool = first ? p.colorMatrix1 : p.colorMatrix2;
        return true;
    }
    const double t1 = lightSourceTemperature(p.calibrationIlluminant1);
    const double t2 = lightSourceTemperature(p.calibrationIlluminant2);
    const bool swapped = t1 > 0 && t2 > 0 && t1 > t2;
    warm = swapped ? p.colorMatrix2 : p.colorMatrix1;
    cool = swapped ? p.colorMatrix1 : p.colorMatrix2;
    return true;
}

}  // namespace

CMatrix CRawImageAdobeDNG::colorCalibrationValue92() {
    CMatrix warm, cool;
    return fileCameraMatrices(*this, warm, cool) ? warm : CRawImage::colorCalibrationValue92();
}

CMatrix CRawImageAdobeDNG::colorCalibrationValue93() {
    CMatrix warm, cool;
    return fileCameraMatrices(*this, warm, cool) ? cool : CRawImage::colorCalibrationValue93();
}

CNoiseModel* CRawImageAdobeDNG::blackNoiseModel() {
    auto* dng = dynamic_cast<CAdobeDNGImageParser*>(parser());
    if (!dng) return CRawImagePluginBase::blackNoiseModel();
    if (dng->hasNoiseProfile()) return CDNGNoiseModel::create(dng->noiseProfile());
    const double baseline = dng->baselineNoise();
    return CDNGNoiseModel::createWithValue(&baseline);
}

CSignalNoiseModel* CRawImageAdobeDNG::signalNoiseModel() {
    auto* dng = dynamic_cast<CAdobeDNGImageParser*>(parser());
    if (!dng) return CRawImagePluginBase::signalNoiseModel();
    if (isLinearRaw())
        return CUncalibratedSignalNoiseModel::createForPlanes(blackLevels(), whiteLevel(), dng->baselineNoise());
    return CUncalibratedSignalNoiseModel::create(blackLevels(), cfaPattern(), whiteLevel(), dng->baselineNoise());
}
