#include "makers/olympus/CRawImageOlympus.h"

#include <cmath>
#include <mutex>

#include "core/CTelmoraException.h"
#include "makers/frame/FamilyParserCreate.h"
#include "rawimage/LensInputs.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "support/FactoryRegistry.h"
#include "unpack/COlympus2FieldPacked12Unpacker.h"
#include "unpack/CUnpackedLE16Shift4Unpacker.h"
#include "unpack/CUnpackedUnpacker.h"

namespace {


bk::Ref<bk::Object> inheritedNumber(double v) { return bk::Number::create(v); }

}  // namespace

bk::Ref<bk::Object> CRawImageOlympusBase::valueForKey(const bk::String* name) {
    if (name && name->utf8() == "packingMethod") return bk::Number::create(int32_t(olympusParserValue()));
    return CRawImagePluginBase::valueForKey(name);
}

uint32_t CRawImageOlympusBase::olympusParserValue() {
    COlympusORFImageParser* p = olympusParser();
    return p ? p->packingCode : 0;
}

uint16_t CRawImageOlympusBase::olympusBlackLevelSource() {
    uint16_t source = 0;
    if (!cameraPlugin()->olympusBlackLevelSource(source, [] { return inheritedNumber(0); })) throwTelmoraException();
    return source;
}

double CRawImageOlympusBase::olympusFallbackBlackLevel() {
    double level = 0;
    return cameraPlugin()->olympusFallbackBlackLevel(level, [] { return inheritedNumber(0); }) ? level : 0.0;
}

uint32_t CRawImageOlympusBase::effectiveBlackLevelSource() {
    uint32_t source = 0;
    return cameraPlugin()->blackLevelSource(source, [] { return inheritedNumber(11); }) ? source : 11;
}

std::vector<double> CRawImageOlympusBase::levelsAt(const char* key, double x) {
    const uint32_t source = effectiveBlackLevelSource();
    std::vector<double> b;
    if ((source == 10 || source == 15) && parser()->blackLevelArray(key, b) && b.size() == 4) {
        if (methodVersion() > 1) return b;
        const double mean = std::round(0.25 * (b[0] + b[1] + b[2] + b[3]));
        return std::vector<double>(4, mean);
    }
    return std::vector<double>(4, x);
}

std::vector<double> CRawImageOlympusBase::channelLevels(double x) { return levelsAt("IFD0:EXIF:MAKERNOTE", x); }

std::vector<double> CRawImageOlympusBase::channelLevels2(double x) {
    return levelsAt("IFD0:EXIF:MAKERNOTE:ImageProcessing", x);
}

std::vector<double> CRawImageOlympusBase::asShotWhiteBalance() {
    CTagValueParser<unsigned int> plain;
    std::vector<double> wb = parser()->makerArrayAsDoubles("IFD0:EXIF:MAKERNOTE:redBlueBalance", plain, 3);
    if (wb.empty()) wb = parser()->makerArrayAsDoubles("IFD0:EXIF:MAKERNOTE:ImageProcessing:WBRedBlueLevels", plain, 3);
    return wb;
}

std::vector<double> CRawImageOlympusBase::blackLevelOffset() {
    std::vector<double> offset;
    if (cameraPlugin()->blackLevelOffset(offset, [] {
            std::vector<bk::Ref<bk::Object>> zeros(4, bk::Number::create(0.0));
            return bk::Ref<bk::Object>(bk::Array::create(zeros));
        }))
        return offset;
    const uint16_t source = olympusBlackLevelSource();
    const double f = olympusFallbackBlackLevel();
    switch (source) {
        case 0:
            return std::vector<double>(4, f);
        case 1:
            return channelLevels(f);
        case 2:
            return channelLevels2(f);
        default:
            throwTelmoraException();
    }
}

std::vector<double> CRawImageOlympusBase::blackLevels() {
    if (methodVersion() < 4) return CRawImagePluginBase::blackLevels();
    const std::vector<double> none(4, 0.0);
    if (hasSecondaryImage()) {
        for (const std::vector<double>& levels : {channelLevels(0.0), channelLevels2(0.0)})
            if (levels.size() == 4 && levels[0] > 0) return CRawImagePluginBase::blackLevels();
        return none;
    }
    if (!isDNG()) return CRawImagePluginBase::blackLevels();
    std::vector<double> sum(4, 0.0);
    for (const char* suffix : {"", ":DeltaH", ":DeltaV"}) {
        std::vector<double> v;
        if (!parser()->blackLevelArray(std::string("IFD0:SUBIFD0") + suffix, v)) continue;
        for (size_t i = 0; i < 4 && i < v.size(); ++i) sum[i] += v[i];
    }
    for (double s : sum)
        if (!(s > 0)) return none;
    return CRawImagePluginBase::blackLevels();
}

bool CRawImageOlympusBase::lensCorrectionAvailable() {
    if (COlympusORFImageParser* p = olympusParser()) return p->hasDistortionCoefficients();
    return CRawImagePluginBase::lensCorrectionAvailable();
}

std::shared_ptr<CImageFilter> CRawImageOlympusBase::createLensCorrectionFilter() {
    COlympusORFImageParser* p = olympusParser();
    return p ? p->createLensCorrectionFilter() : nullptr;
}

void CRawImageOlympusBase::createUnpacker() {
    const std::vector<int32_t> setup = unpackerSetup();
    const int32_t first = setup.empty() ? 0 : setup[0];
    const CStreamRef stream = parser()->streamPtr();
    const geomSize_t sensor = effectiveSensorSize();
    const unpackSize_s size{safeuint32(int64_t(sensor.width)).value(), safeuint32(int64_t(sensor.height)).value()};
    const geomRect_t rect = effectiveActiveRect();
    const auto second = [&] {
        if (setup.size() < 2 || setup[1] < 0) throwTelmoraException();
        return uint32_t(setup[1]);
    };
    switch (first) {
        case 2:
            mUnpacker = std::make_shared<CUnpackedLE16Shift4Unpacker>(stream, rawDataOffset(), size, rect);
            break;
        case 4:
            mUnpacker = std::make_shared<CUnpackedUnpacker>(stream, rawDataOffset(), size, rect, second());
            break;
        case 7: {
            const uint32_t gap = second();
            auto fields = std::make_shared<COlympus2FieldPacked12Unpacker>(stream, rawDataOffset(), size, rect);
            fields->setFieldGap(gap);
            mUnpacker = fields;
            break;
        }
        default:
            CRawImagePluginBase::createUnpacker();
            break;
    }
    if (!mUnpacker) throwTelmoraException();
}

geomSize_t CRawImageOlympusCSeriesBase::parserSize() {
    const uint64_t size = parser()->rawSize();
    geomSize_t s{safeint32(uint64_t(pairLow(size))).value(), safeint32(uint64_t(pairHigh(size))).value()};
    if (methodVersion() < 3 && (s.height & 1)) ++s.height;
    return s;
}

geomRect_t CRawImageOlympusCSeriesBase::dngActiveRect() {
    geomRect_t r = CRawImageOlympusBase::dngActiveRect();
    if (methodVersion() <= 2 && compression() == 7 && (r.size.height & 1)) ++r.size.height;
    return r;
}

geomRect_t CRawImageOlympusCSeriesBase::dngCropRect() {
    if (methodVersion() >= 4) return CRawImageOlympusBase::dngCropRect();
    geomRect_t r = cropRect();
    if (compression() == 1) r.size.height -= 2;
    return r;
}

uint32_t CRawImageOlympusCSeriesBase::rawDataLength() {
    const uint32_t length = parser()->rawDataLength();
    const uint64_t size = parser()->rawSize();
    if (int64_t(pairHigh(size)) < int64_t(effectiveSensorSize().height))
        return safeuint32(uint64_t(length) + uint64_t(pairLow(size)) * 12 / 8).value();
    return length;
}

// Registration

namespace {

// Chain scales of lens kind 6: s + a s^3 q + b s^5 q^2 + c s^7 q^3 of the maker's coefficients (a, b, c, s),
// q the squared radius scaled from the full image's diagonal to the default crop's.
MakerLensScales olympusChainScales(CRawImage& raw, std::vector<double>& scales) {
    auto* p = dynamic_cast<COlympusORFImageParser*>(raw.parser());
    if (!p || !p->hasDistortionCoefficients() || p->distortionCoefficients.size() != 4) return MakerLensScales::off;
    const double a = p->distortionCoefficients[0], b = p->distortionCoefficients[1],
                 c = p->distortionCoefficients[2], s = p->distortionCoefficients[3];
    const packedRect_s crop = p->defaultCrop();
    const double w = crop.width(), h = crop.height(), fw = p->fullWidth, fh = p->fullHeight;
    const double full = fw * fw + fh * fh;
    if (!(full > 0.0)) return MakerLensScales::off;
    const double ratio = (w * w + h * h) / full;
    scales.resize(51);
    for (size_t i = 0; i < scales.size(); ++i) {
        const double q = (double(i) / 50.0) * (double(i) / 50.0) * ratio;
        scales[i] = s + a * std::pow(s, 3) * q + b * std::pow(s, 5) * q * q + c * std::pow(s, 7) * q * q * q;
    }
    return MakerLensScales::found;
}

}  // namespace

void installOlympusFamily() {
    static std::once_flag once;
    std::call_once(once, [] {
        provideParserFactoryMaker("COlympusORFORImageParser", makeParserFactory<COlympusORFORImageParser>);
        provideParserFactoryMaker("COlympusORFSRImageParser", makeParserFactory<COlympusORFSRImageParser>);
        provideRawImageFactoryMaker("CRawImageOlympusBase", makeRawImageFactory<CRawImageOlympusBase>);
        provideMakerLensScales(6, olympusChainScales);
        provideRawImageFactoryMaker("CRawImageOlympusCSeriesBase", makeRawImageFactory<CRawImageOlympusCSeriesBase>);
        registerParserCreateFunction("com.olympus.or-raw-image", createFamilyParser<COlympusORFORImageParser>);
        registerParserCreateFunction("com.olympus.sr-raw-image", createFamilyParser<COlympusORFSRImageParser>);
        registerParserCreateFunction("com.olympus.raw-image", createFamilyParser<COlympusORFImageParser>);
    });
}
