#include "makers/fuji/CRawImageFuji.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/CTelmoraException.h"
#include "lens/CFujiLensCorrectionFilter.h"
#include "makers/frame/CTagValueParsers.h"
#include "makers/frame/FamilyParserCreate.h"
#include "rawimage/LensInputs.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "support/FactoryRegistry.h"
#include "support/ProcessingLevel.h"
#include "platform/sorvex/Sorvex.h"
#include "rawimage/CRawProperties.h"
#include "rawimage/LegacyReconstructionRecords.h"
#include "rawimage/ReconstructionRecordV2.h"
#include "tiles/CInterpolatorSubclasses.h"
#include "unpack/CDNGUnpackerBase.h"
#include "unpack/CFujiSuperCCDUnpackers.h"
#include "unpack/CPacked12SwappedUnpacker.h"
#include "unpack/CPacked12Unpacker.h"
#include "unpack/CPacked14Unpacker.h"
#include "unpack/CUnpackedUnpacker.h"

namespace {

unpackSize_s unpackSizeOf(const geomSize_t& s) {
    return {safeuint32(int64_t(s.width)).value(), safeuint32(int64_t(s.height)).value()};
}

uint32_t exchangedNibbles(uint32_t c) { return ((c << 4) & 0xF0F0F0F0u) | ((c >> 4) & 0x0F0F0F0Fu); }

bk::Ref<bk::Object> inheritedDouble(double v) { return bk::Number::create(v); }

bk::Ref<bk::Object> boolean(bool v) { return bk::retained(static_cast<bk::Object*>(bk::Boolean::of(v))); }

}  // namespace

void refuseFujiCompressedData(CImageParser* parser, uint32_t offset) {
    CStreamRef s = parser->streamPtr();
    if (!s || uint64_t(offset) + 4 > s->size().value()) return;
    uint8_t b[4] = {};
    CScopedStreamPosition at(s, safeint32(int64_t(offset)), kStreamSeekSet);
    s->readExactly(b, 4u, b, 4u);
    // The compressed data begin with "IS" and a version byte of 1.
    if (b[0] == 0x49 && b[1] == 0x53 && b[2] == 0x01) {
        std::fprintf(stderr, "Fujifilm compressed RAF data are not supported\n");
        throwTelmoraException();
    }
}

// Super CCD

bk::Ref<bk::Object> CRawImageFujiBase::valueForKey(const bk::String* name) {
    if (name && name->utf8() == "fujiHighlightEnabled") return boolean(isWideSampleLayout());
    if (name && name->utf8() == "fujiHybridMode") return boolean(mHybridMode);
    return CRawImagePluginBase::valueForKey(name);
}

std::vector<double> CRawImageFujiBase::asShotWhiteBalance() {
    CRemapWhiteBalanceTagParser remap(0, 3);
    return parser()->makerArrayAsDoubles(CFujiRAFImageParser::kWBLevelsKey, remap, 3);
}

bool CRawImageFujiBase::isWideSampleLayout() {
    if (isDNG()) return samplesPerPixel() == 2;
    const geomSize_t s = effectiveSensorSize();
    const int64_t sites = int64_t(s.width) * (int64_t(s.height) + s.height / 2);
    return int64_t(rawDataLength()) > sites;
}

void CRawImageFujiBase::createUnpacker() {
    CRawImagePluginBase::createUnpacker();
    if (mUnpacker) return;
    const std::vector<int32_t> setup = unpackerSetup();
    if (setup.empty()) throwTelmoraException();
    const CStreamRef stream = parser()->streamPtr();
    const unpackSize_s size = unpackSizeOf(effectiveSensorSize());
    const geomRect_t rect = effectiveActiveRect();
    if (setup[0] == 9) {
        auto s3 = std::make_shared<CFujiS3Unpacker>(stream, rawDataOffset(), size, rect);
        s3->setMode(isWideSampleLayout());
        mUnpacker = s3;
    } else if (setup[0] == 8) {
        mUnpacker = std::make_shared<CFujiS2Unpacker>(stream, rawDataOffset(), size, rect);
    }
    // A setup that names no decoder is reported here rather than by a later step.
    if (!mUnpacker) throwTelmoraException();
}

geomSize_t CRawImageFujiBase::targetSize() {
    const int32_t f = int32_t(subsampleFactor());
    if (methodVersion() >= 7 || f == 0) return CRawImagePluginBase::targetSize();
    const geomSize_t a = effectiveActiveRect().size;
    const int32_t m = int32_t(interpolatorMargin());
    const geomPoint_t scale = aspectScale();
    // A factor below an aspect value would divide by zero.
    if (scale.x == 0 || scale.y == 0) throwTelmoraException();
    const int32_t dx = f / scale.y, dy = f / scale.x;
    if (dx == 0 || dy == 0) throwTelmoraException();
    return geomSize_t{(a.width - 2 * m) / dx, (a.height - 2 * m) / dy};
}

uint32_t CRawImageFujiBase::cfaPattern() {
    const uint32_t c = CRawImagePluginBase::cfaPattern();
    return methodVersion() >= 2 ? exchangedNibbles(c) : c;
}

uint32_t CRawImageFujiBase::cfaPatternIndex() {
    const uint32_t c = cfaPattern();
    if (c == 0xDD3BDDB3u) return 4;
    if (c == 0x77EC77CEu) return (isWideSampleLayout() ? 6 : 5) + (hasAlternateLayout() ? 2 : 0);
    return 0xFFFFFFFFu;
}

CMatrix CRawImageFujiBase::adobeRGBToXYZD50() {
    return CMatrix(3, 3, 0.6097, 0.2053, 0.1492, 0.3111, 0.6257, 0.0632, 0.0195, 0.0609, 0.7446);
}

uint32_t CRawImageFujiBase::highlightLevel(uint32_t g) {
    if (7u * g > 79999u) return 160000u;
    return (14u * g) & ~15u;
}

std::vector<double> CRawImageFujiBase::cameraToXYZMatrix() {
    const CMatrix c = rawProperties()->c();
    if (c.rows() < 3 || c.cols() < 3) return {1.0, 1.0, 1.0};
    const std::vector<double> s = {c[0][0], c[1][1], c[2][2]};
    // A zero, negative or non-finite scale would make the level column meaningless.
    for (double v : s)
        if (!std::isfinite(v) || !(v > 0.0)) return {1.0, 1.0, 1.0};
    return s;
}

CMatrix CRawImageFujiBase::colorMatrixForWhiteBalance() {
    const uint16_t W = uint16_t(std::lround(whiteLevel()));
    const std::vector<double> s = cameraToXYZMatrix();
    CCameraProfile profile = cameraProfile();
    const CMatrix T = cameraToOutputMatrix(profile, whitePoint(), adobeRGBToXYZD50(), double(signalRange()));
    CMatrix inverse;
    if (T.rows() && T.cols()) inverse = T.inverse();
    // An empty T, or one without an inverse, gives the white level in every channel.
    if (!inverse.rows() || inverse.cols() != 3) return CMatrix(3, 1, double(W), double(W), double(W));
    std::vector<double> u(3, 0.0);
    for (uint32_t i = 0; i < 3 && i < inverse.rows(); ++i)
        for (uint32_t j = 0; j < 3; ++j) u[i] += inverse[i][j];
    const double largest = *std::max_element(u.begin(), u.end());
    if (!(largest != 0.0) || !std::isfinite(largest)) return CMatrix(3, 1, double(W), double(W), double(W));
    for (double& x : u) x /= largest;
    if (isWideSampleLayout()) {
        const uint32_t L = highlightLevel(sensorStatistics());
        if (L > uint16_t(effectiveSensorMaximum())) {
            const double smallest = *std::min_element(u.begin(), u.end());
            return CMatrix(3, 1, smallest * L, smallest * L, smallest * L);
        }
    }
    const double k = double(W) * std::max({s[0], s[1], s[2]});
    return CMatrix(3, 1, u[0] * k, u[1] * k, u[2] * k);
}

double CRawImageFujiBase::kalvoFactor(uint32_t level) {
    if (level == 0 || methodVersion() < 2) return 1.0;
    const CMatrix M = colorMatrixForWhiteBalance();
    double k = 65535.0;
    if (isWideSampleLayout()) {
        const std::vector<double> s = cameraToXYZMatrix();
        k *= std::min({s[0], s[1], s[2]}) / std::max({s[0], s[1], s[2]});
    }
    double largest = 0;
    for (uint32_t i = 0; i < M.rows(); ++i) largest = std::max(largest, M[i][0]);
    if (!(largest > 0)) throwTelmoraException();
    return k / largest;
}

std::vector<std::string> CRawImageFujiBase::supportedKalvoLevels() {
    std::vector<std::string> levels;
    const int count = methodVersion() >= 7 ? 4 : 2;
    for (int i = 0; i < count; ++i) levels.push_back(kalvoLevelString(i)->utf8());
    return levels;
}

void CRawImageFujiBase::addImageProperties(uint32_t level, bk::MutableDictionary* properties) {
    mHybridMode = methodVersion() > 6;
    CRawImagePluginBase::addImageProperties(level, properties);
    if (level == 0 || !properties || !isWideSampleLayout()) return;
    const CMatrix mc = rawProperties()->mc();
    if (mc.rows() < 3 || mc.cols() < 3) throwTelmoraException();
    bk::AutoreleasePool pool;
    bk::Ref<bk::MutableDictionary> raw = bk::retained(bk::as<bk::MutableDictionary>(properties->get(kSXImagePropertyRawDictionary)));
    if (!raw) {
        raw = bk::MutableDictionary::create();
        properties->setValue(kSXImagePropertyRawDictionary, raw.get());
    }
    for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t j = 0; j < 3; ++j)
            raw->setValue("mc" + std::to_string(i) + std::to_string(j),
                          bk::Number::create(mc[i][j] * wideLayoutValue()));
}

uint16_t CRawImageFujiBase::sensorStatistics() {
    if (mMaxGreen == 0) {
        const std::shared_ptr<CSensorData> data = croppedSensorData();
        if (!data) throwTelmoraException();
        const uint16_t limit = uint16_t(std::min(65535.0, whiteLevel() * whiteLevelThresholdMultiplier()));
        mMaxGreen = data->maxGreenBelow({0, 1, 1, 0}, limit);
    }
    return mMaxGreen;
}

double CRawImageFujiBase::directionNoiseFactor() {
    const double fallback = 8.31 - 0.0031 * double(isoSpeed());
    double v = fallback;
    return cameraPlugin()->directionNoiseFactor(v, [fallback] { return inheritedDouble(fallback); }) ? v : fallback;
}

double CRawImageFujiBase::directionLowThreshold() {
    double v = 2.5;
    return cameraPlugin()->directionLowThreshold(v, [] { return inheritedDouble(2.5); }) ? v : 2.5;
}

bool CRawImageFujiBase::blackLevelExtendEnabled() {
    bool v = false;
    return cameraPlugin()->blackLevelExtendEnabled(v, [] { return boolean(false); }) && v;
}

double CRawImageFujiBase::gradientThreshold() {
    double v = 0.0;
    return cameraPlugin()->gradientThreshold(v, [] { return inheritedDouble(0.0); }) ? v : 0.0;
}

void CRawImageFujiBase::createDNGUnpacker() {
    CRawImagePluginBase::createDNGUnpacker();
    if (auto* dng = dynamic_cast<CDNGUnpackerBase*>(mUnpacker.get())) dng->setLayoutMode(isWideSampleLayout() ? 2 : 1);
}

CInterpolator* CRawImageFujiBase::interpolator() {
    if (methodVersion() >= 7) return CRawImagePluginBase::interpolator();
    std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
    if (!mInterpolator) {
        CScopedAutoreleasePool pool;
        CFujiInterpolator* made = CFujiInterpolator::create(this);
        if (!made) throwTelmoraException();
        made->retain();
        mInterpolator = made;
    }
    return mInterpolator;
}

CMatrix CRawImageFujiBase::wideScaled(CMatrix m) {
    if (methodVersion() < 2) m.roundToFloat();
    return m * wideLayoutValue();
}

CMatrix CRawImageFujiBase::colorCalibrationValue92() { return wideScaled(CRawImagePluginBase::colorCalibrationValue92()); }

CMatrix CRawImageFujiBase::colorCalibrationValue93() { return wideScaled(CRawImagePluginBase::colorCalibrationValue93()); }

bk::Ref<bk::MutableDictionary> CRawImageFujiBase::reconstructionParameterDictionary(uint32_t level) {
    bk::Ref<bk::MutableDictionary> d = CRawImagePluginBase::reconstructionParameterDictionary(level);
    if (!d) return d;
    if (isWideSampleLayout()) d->setValue("fujiHigh", bk::Number::create(wideLayoutScale()));
    if (methodVersion() >= 2)
        if (const bk::Number* pattern = d->getNumber("pattern"))
            d->setValue("pattern", bk::Number::create(int32_t(exchangedNibbles(uint32_t(pattern->int32Value())))));
    return d;
}

bk::Ref<bk::MutableDictionary> CRawImageFujiBase::filterChainParameters(uint32_t level) {
    bk::Ref<bk::MutableDictionary> d = CRawImagePluginBase::filterChainParameters(level);
    if (d && mHybridMode && methodVersion() >= 7) d->setValue("inputLinearized", bk::Number::create(int32_t(1)));
    return d;
}

std::shared_ptr<const superCCDV1Parameters_s> CRawImageFujiBase::superCCDReconstructionRecord(uint32_t level) {
    std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
    if (mV1Record) return mV1Record;
    // Every list is checked before the record is filled, so a failure keeps nothing.
    const std::vector<double> factors = cameraToRGBMatrix();
    const std::vector<double> maxima = maxLevels();
    const CMatrix m = processingColorMatrix(level);
    if (factors.size() < 3 || maxima.size() < 3 || m.rows() < 3 || m.cols() < 3) throwTelmoraException();
    std::vector<double> blacks = blackLevels();
    blacks.resize(3, 0.0);
    CRawProperties* p = rawProperties();
    const bool versioned = methodVersion() != 0;
    const bool wide = isWideSampleLayout();
    auto r = std::make_shared<superCCDV1Parameters_s>();
    std::memset(r.get(), 0, sizeof *r);
    r->pattern = cfaPattern();
    r->HREnabled = p->hren();
    r->HRKind = versioned ? 1 : 0;
    r->SPEEnabled = speEnabled();
    r->SPEThreshold = float(speThreshold());
    r->NRKind = versioned ? 1 : 0;
    r->NRRadius = float(p->nrrad());
    r->NRSlope = float(p->nrslo());
    r->votingEnabled = 1;
    r->votingKind = versioned ? 1 : 0;
    r->sharpenEdgesEnabled = sharpenEnabled();
    r->sharpenRadius = float(p->esrad());
    r->sharpenIntensity = float(sharpenIntensity());
    r->sharpenSlope0 = 2.27f;
    r->sharpenSlope1 = 0.89f;
    r->chromaBlurEnabled = p->cben();
    r->chromaBlurKind = versioned ? 1 : 0;
    r->chromaBlurRadius = float(chromaBlurRadius());
    r->chromaBlurNoiseFactor = float(p->cbnf());
    r->greenReconstructionEdgeScale = std::pow(10.0f, float(p->gresc()));
    r->scale1 = float(p->scal1());
    r->scale2 = float(p->scal2());
    static const float kHighlight[3] = {1.04f, 1.01f, 0.91f};
    for (uint32_t i = 0; i < 3; ++i) {
        r->factors[i] = float(factors[i]);
        r->hilitefactors[i] = float(factors[i] * double(kHighlight[i]));
        r->RVector[i] = float(m[0][i]);
        r->GVector[i] = float(m[1][i]);
        r->BVector[i] = float(m[2][i]);
        r->blacks[i] = float(blacks[i]);
        r->clipLevels[i] = float(maxima[i]);
    }
    r->boostEnabled = boostEnabled(level);
    r->boostKind = int32_t(boostKind());
    r->boostTransitionPoint = float(p->btpnt());
    r->boostTransitionWidth = float(p->btwid());
    r->boostLuminanceAmount = float(boostLightnessAmount());
    r->boostAmount = float(boostAmount());
    r->shadowDesaturatePoint = float(p->sdpnt());
    r->shadowDesaturateWidth = float(p->sdwid());
    r->shadowDesaturateAmount = float(shadowDesaturateAmount());
    r->otrc = outputToneCurve(level, false)->otrc();
    r->gamma = float(outputGamma(level));
    r->xScale = float(xScale());
    r->yScale = float(yScale());
    r->fujiHigh = float(wideLayoutScale());
    r->normalizeOffsetFraction = 0.2f;
    r->verticalCorrelationEnabled = 1;
    r->verticalCorrelationThreshold = wide ? float(double(isoSpeed()) / -75.0 + 34.6667) : 0.5f;
    r->horizontalCorrelationThreshold = 0.022f;
    r->diagonalCorrelationThreshold = 0.022f;
    r->greenDespeckleThreshold = 0.15f;
    r->verticalEdgeThreshold = wide ? 0.054f : 0.004f;
    r->verticalFlatnessThreshold = 0.006f;
    mV1Record = r;
    return mV1Record;
}

std::shared_ptr<const reconstructionDataV2_s> CRawImageFujiBase::reconstructionRecordV2(uint32_t level, bool keep) {
    std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
    std::shared_ptr<const reconstructionDataV2_s> inherited = CRawImagePluginBase::reconstructionRecordV2(level, keep);
    if (!inherited) return inherited;
    // A kept record was adjusted when it was made.
    if (keep && inherited.get() == mAdjustedV2) return inherited;
    // The builder made the record for this call (kept or not): its fields are set in place.
    auto* r = const_cast<reconstructionDataV2_s*>(inherited.get());
    const uint32_t iso = isoSpeed();
    const bool wide = isWideSampleLayout();
    r->blackLevelExtendEnabled = blackLevelExtendEnabled();
    r->extendHighlightsThreshold = 0.9f;
    r->NRNoiseFactor = 3.2f;
    r->vignetteCorrectionAmount = 0.0f;
    r->highFrequencySignalType = 0;
    r->gradientSignalType = 2;
    r->halfSizeMethod = 1;
    r->halfSizeImageGreenFraction = 0.666667f;
    r->halfSizeHack = true;
    r->fringeProcessingEnabled = 0;
    r->fringeProcessingMethod = iso > 400 ? 2 : 0;
    r->fringeProcessingThreshold1 = 0.049f;
    r->fringeProcessingThreshold2 = 0.03f;
    r->fringeProcessingNoiseFactor = 1.745f;
    r->redBlueHack = true;
    r->chromaScaleMethod = 1;
    r->chromaScaleHard = true;
    r->fujiHigh = float(wideLayoutScale());
    const std::vector<double> factors = cameraToRGBMatrix();
    if (factors.size() < 3) throwTelmoraException();
    static const double kHighlight[3] = {1.04, 1.01, 0.91};
    for (uint32_t i = 0; i < 3; ++i) r->hilitefactors[i] = float(factors[i] * kHighlight[i]);
    r->adaptiveNormalizationMethod = 1;
    r->adaptiveNormalizationHard = 0;
    r->adaptiveNormalizationNoiseFactor = 3.0f;
    r->normalizeOffsetFraction = 0.2f;
    r->directionNoiseFactor = float(directionNoiseFactor());
    r->directionLowThreshold = float(directionLowThreshold());
    r->verticalCorrelationEnabled = r->horizontalCorrelationEnabled = r->diagonalCorrelationEnabled = true;
    if (!hasAlternateLayout() && wide) {
        r->verticalCorrelationThreshold = float(double(iso) / -75.0 + 34.6667);
        r->verticalEdgeThreshold = 0.0f;
        r->horizontalCorrelationThreshold = 0.022f;
        r->horizontalEdgeThreshold = 0.054f;
        r->diagonalCorrelationThreshold = 0.022f;
    } else {
        r->verticalCorrelationThreshold = 0.5f;
        r->verticalEdgeThreshold = 0.004f;
        r->horizontalCorrelationThreshold = 0.5f;
        r->horizontalEdgeThreshold = 0.004f;
        r->diagonalCorrelationThreshold = 0.5f;
    }
    r->verticalFlatnessThreshold = 0.0f;
    r->correlationOldStyle = 0;
    r->correlationHack = true;
    r->greenDespeckleEnabled = true;
    r->greenDespeckleThreshold = 0.039f;
    r->greenDespeckleDiagonalImprovement = 0;
    r->extendedHighlightSmoothingType = 2;
    r->gradientThreshold = float(gradientThreshold());
    r->gradientProcessing = r->gradientThreshold > 1e-10f;
    if (keep) mAdjustedV2 = inherited.get();
    return inherited;
}

std::shared_ptr<const legacyParameterRecord_s> CRawImageFujiBase::legacyParameterRecord(uint32_t level, bool keep) {
    std::shared_ptr<const legacyParameterRecord_s> inherited = CRawImagePluginBase::legacyParameterRecord(level, keep);
    if (!inherited) return inherited;
    auto r = std::make_shared<legacyParameterRecord_s>(*inherited);
    const int32_t version = methodVersion();
    r->fujiHigh = float(wideLayoutScale());
    r->gmkind = effectiveKalvoLevel() == 0 ? (version >= 7 ? 2 : version >= 2 ? 1 : 0) : 0;
    if (version >= 2) r->pattern = exchangedNibbles(r->pattern);
    return r;
}

// Bayer and X-Trans

bk::Ref<bk::Object> CRawImageFujiBayerBase::valueForKey(const bk::String* name) {
    CFujiRAFImageParser* p = rafParser();
    if (name && name->utf8() == "automaticDynamicRange")
        return bk::Number::create(int32_t(p ? p->automaticDynamicRange() : 0));
    if (name && name->utf8() == "hasExtendedRawData") return boolean(p && p->hasExtendedRawData());
    return CRawImagePluginBase::valueForKey(name);
}

std::vector<double> CRawImageFujiBayerBase::asShotWhiteBalance() {
    CRemapWhiteBalanceTagParser remap(0, 0);
    return parser()->makerArrayAsDoubles("IFD0", remap, 3);
}

std::vector<double> CRawImageFujiBayerBase::blackLevelOffset() {
    std::vector<double> levels;
    if (parser()->blackLevelArray("IFD0", levels) && levels.size() == 4) return levels;
    return std::vector<double>(4, 0.0);
}

void CRawImageFujiBayerBase::createUnpacker() {
    CRawImagePluginBase::createUnpacker();
    if (mUnpacker) return;
    const std::vector<int32_t> setup = unpackerSetup();
    if (setup.empty()) throwTelmoraException();
    refuseFujiCompressedData(parser(), rawDataOffset());
    const CStreamRef stream = parser()->streamPtr();
    const uint32_t o = rawDataOffset();
    const unpackSize_s s = unpackSizeOf(effectiveSensorSize());
    const geomRect_t r = effectiveActiveRect();
    CFujiRAFImageParser* p = rafParser();
    const uint32_t e = p ? safeuint32(p->secondRawDataOffset()).value() : 0;
    const auto second = [&](bool required) -> int32_t {
        if (setup.size() < 2) {
            if (required) throwTelmoraException();
            return 0;
        }
        if (setup[1] < 0) throwTelmoraException();
        return setup[1];
    };
    switch (setup[0]) {
        case 4:
            mUnpacker = std::make_shared<CUnpackedUnpacker>(stream, o, e, s, r);
            break;
        case 5: {
            const int32_t fields = second(true);
            auto packed = std::make_shared<CPacked12SwappedUnpacker>(stream, o, e, s, r);
            packed->setFieldCount(uint32_t(fields));
            mUnpacker = packed;
            break;
        }
        case 6: {
            second(false);
            // Little-endian data keep the packed bytes in byte-reversed 32-bit words.
            auto packed = std::make_shared<CPacked14Unpacker>(stream, o, s, r);
            packed->setWordSwapped(byteOrder() == kStreamLittleEndian);
            mUnpacker = packed;
            break;
        }
        case 12: {
            const int32_t swapped = second(true);
            auto packed = std::make_shared<CPacked12Unpacker>(stream, o, s, r);
            if (swapped) packed->setWordSwapped(true);
            mUnpacker = packed;
            break;
        }
        default:
            break;
    }
    // A setup that names no decoder is reported here rather than by a later step.
    if (!mUnpacker) throwTelmoraException();
}

uint32_t CRawImageFujiBayerBase::realignedXTransCode(uint32_t c, int32_t x, int32_t y) {
    if ((c >> 8) != 0x818181u) return c;
    const int32_t p = int32_t(c & 0xFF) - 0x80;
    // Edges are not negative in practice; the 64-bit sum keeps a wild one from overflowing.
    const int64_t phase = (int64_t(p) + x + 6 * int64_t(y)) % 6;
    return uint32_t(int64_t(0x81818180) + 6 * (p / 6) + phase);
}

uint32_t CRawImageFujiBayerBase::cfaPattern() {
    const uint32_t c = CRawImagePluginBase::cfaPattern();
    const geomRect_t r = effectiveActiveRect();
    return realignedXTransCode(c, r.origin.x, r.origin.y);
}

bool CRawImageFujiBayerBase::supportsVendorLensCACorrection() {
    CFujiRAFImageParser* p = rafParser();
    return p && p->fujiCAParameters().FujiCAEnable != 0;
}

bool CRawImageFujiBayerBase::lensCorrectionAvailable() {
    if (CFujiRAFImageParser* p = rafParser()) return p->hasLensCorrectionTables();
    return CRawImagePluginBase::lensCorrectionAvailable();
}

std::shared_ptr<CImageFilter> CRawImageFujiBayerBase::createLensCorrectionFilter() {
    CFujiRAFImageParser* p = rafParser();
    if (!p) return nullptr;
    std::shared_ptr<CImageFilter> filter = p->distortionCorrection();
    if (applyLensCorrectionFilterFix() == 1)
        if (auto* fuji = dynamic_cast<CFujiLensCorrectionFilter*>(filter.get())) fuji->doubleHeights();
    return filter;
}

std::shared_ptr<const reconstructionDataV4_s> CRawImageFujiBayerBase::reconstructionRecordV4(uint32_t level,
                                                                                           bool keep) {
    std::shared_ptr<const reconstructionDataV4_s> inherited = CRawImagePluginBase::reconstructionRecordV4(level, keep);
    CFujiRAFImageParser* p = rafParser();
    if (!inherited || !p || vendorLensCADisabled()) return inherited;
    auto record = std::make_shared<reconstructionDataV4_s>(*inherited);
    record->fujiCAParameters = p->fujiCAParameters();
    record->fujiLensParameters = p->fujiLensParameters();
    return record;
}

// Chain inputs of the RAF lens tables

namespace {

// Lens kinds 8 and 10: the radial tables of the file's lens model (doubled heights under the lens fix),
// built without (8) or with (10) the curves.
MakerLensScales fujiChainScales(CRawImage& raw, std::vector<double>& scales) {
    auto* p = dynamic_cast<CFujiRAFImageParser*>(raw.parser());
    if (!p) return MakerLensScales::off;
    std::shared_ptr<CImageFilter> filter;
    try {
        filter = raw.applyLensCorrectionFilterFix() ? p->distortionCorrectionDoubledHeight() : p->distortionCorrection();
    } catch (const CTelmoraException&) {
        std::fprintf(stderr, "Fujifilm lens correction disabled because of an unusable distortion table\n");
        return MakerLensScales::off;
    }
    auto* model = dynamic_cast<CFujiLensCorrectionFilter*>(filter.get());
    if (!model) return MakerLensScales::off;
    if (raw.lensCorrectionFilter() == 10)
        model->buildDistortionTableWithCurves();
    else
        model->buildDistortionTable();
    const std::vector<double>& radii = model->lengthRatios();
    const std::vector<double>& factors = model->distortionFactors();
    if (radii.empty() || radii.size() != factors.size()) return MakerLensScales::off;
    scales.resize(51);
    for (size_t i = 0; i < scales.size(); ++i) scales[i] = interpolateTable(double(i) / 50.0, radii, factors);
    return MakerLensScales::found;
}

// Vignette kind 1: the gains 100 / value of the file's vignetting table.
bool fujiVignetteTable(CRawImage& raw, std::vector<float>& gains) {
    auto* p = dynamic_cast<CFujiRAFImageParser*>(raw.parser());
    if (!p) return false;
    for (const auto& [position, value] : p->vignettingTable(0).pairs) gains.push_back(float(100.0 / value));
    return true;
}

}  // namespace

// Registration

void installFujiFamily() {
    static std::once_flag once;
    std::call_once(once, [] {
        provideParserFactoryMaker("CFujiRAFImageParser", makeParserFactory<CFujiRAFImageParser>);
        provideRawImageFactoryMaker("CRawImageFujiBase", makeRawImageFactory<CRawImageFujiBase>);
        provideRawImageFactoryMaker("CRawImageFujiBayerBase", makeRawImageFactory<CRawImageFujiBayerBase>);
        provideMakerLensScales(8, fujiChainScales);
        provideMakerLensScales(10, fujiChainScales);
        provideMakerVignetteTable(1, fujiVignetteTable);
        registerParserCreateFunction("com.fuji.raw-image", createFamilyParser<CFujiRAFImageParser>);
    });
}
