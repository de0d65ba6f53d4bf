#include "makers/nikon/CRawImageNikon.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "color/Curve.h"

#include "makers/frame/CTagValueParsers.h"
#include "support/CCameraPlugin.h"
#include "support/FactoryRegistry.h"
#include "rawimage/LensInputs.h"
#include "rawimage/RawImageCreation.h"
#include "tiles/CSRAWInterpolator.h"
#include "unpack/CNikonCompressedUnpacker.h"
#include "unpack/CNikonNRWUnpacker.h"
#include "unpack/CPacked12SwappedUnpacker.h"
#include "unpack/CPacked12Unpacker.h"
#include "unpack/CUnpackedUnpacker.h"
#include "unpack/CUnpackedYCbCrUnpacker.h"

namespace {

const char* const kMakerNotePath = "IFD0:EXIF:MAKERNOTE";

bk::Ref<bk::Object> boolean(bool v) { return bk::retained(static_cast<bk::Object*>(bk::Boolean::of(v))); }

// Significant bits of a value: 16 when bit 15 is set, 0 for 0.
int16_t significantBits(uint32_t value) {
    int16_t bits = 0;
    for (uint32_t v = value & 0xFFFF; v; v >>= 1) ++bits;
    return bits;
}

}  // namespace

CNikonImageParser* CRawImageNikonBase::nikonParser() { return dynamic_cast<CNikonImageParser*>(parser()); }

bool CRawImageNikonBase::isMultipleExposure() {
    CNikonImageParser* p = nikonParser();
    return p && p->isMultipleExposure();
}

uint32_t CRawImageNikonBase::highSpeedCropMode() {
    CNikonImageParser* p = nikonParser();
    return p ? p->highSpeedCropMode() : 0;
}

uint32_t CRawImageNikonBase::packedFieldCount() { return 1; }

bool CRawImageNikonBase::vignettingCorrectionWanted() {
    return supportsVendorLensVignettingCorrection() && !vendorLensVignettingDisabled();
}

bk::Ref<bk::Object> CRawImageNikonBase::valueForKey(const bk::String* name) {
    if (!name) return CRawImagePluginBase::valueForKey(name);
    const std::string key = name->utf8();
    if (key == "highSpeedCropMode") return bk::Number::create(int32_t(highSpeedCropMode()));
    if (key == "isMultipleExposure") return boolean(isMultipleExposure());
    if (key == "NEFCompression") {
        if (CNikonImageParser* p = nikonParser()) return bk::Number::create(int32_t(p->nefCompressionKind()));
        return CRawImagePluginBase::valueForKey(name);
    }
    if (key == "sensorBitDepth") {
        if (isDNG()) return bk::Number::create(significantBits(effectiveSensorMaximum()));
        return bk::Number::create(int16_t(bitsPerSample()));
    }
    return CRawImagePluginBase::valueForKey(name);
}

uint32_t CRawImageNikonBase::isoSpeed() {
    if (uint32_t iso = parser()->isoSpeed(kMakerNotePath)) return iso;
    if (uint32_t iso = CRawImagePluginBase::isoSpeed()) return iso;
    if (uint32_t iso = parser()->isoSpeed(std::string(kMakerNotePath) + ":ISOInfo")) return iso;
    const std::string m = model();
    return m == "COOLPIX P7000" || m == "COOLPIX P7100" ? 6400 : 0;
}

std::vector<double> CRawImageNikonBase::asShotWhiteBalance() {
    const std::string path = whiteBalancePath();
    CTagValueParser<unsigned int> plain;
    CRemapWhiteBalanceTagParser remap(0, whiteBalanceOrder());
    if (path == "encrypted") {
        std::vector<double> wb = parser()->makerArrayAsDoubles(path, plain, 3);
        const std::string alternate = alternateWhiteBalancePath();
        if (wb.empty() && !alternate.empty()) wb = parser()->makerArrayAsDoubles(alternate, remap, 3);
        return wb;
    }
    if (path == "encrypted2" || path == "IFD0:EXIF:MAKERNOTE:0x14") return parser()->makerArrayAsDoubles(path, plain, 3);
    return parser()->makerArrayAsDoubles(path, remap, 3);
}

uint16_t CRawImageNikonBase::sensorMaximum() {
    const uint32_t white = parser()->whiteLevel();
    uint16_t maximum = 0;
    if (mCameraPlugin->sensorMaximum(maximum, [white] { return bk::Ref<bk::Object>(bk::Number::create(int64_t(white))); }))
        return maximum;
    return uint16_t(white);
}

std::vector<double> CRawImageNikonBase::blackLevelOffset() {
    if (effectiveBlackLevelSource() == 10) {
        std::vector<double> levels;
        if (parser()->blackLevelArray(std::string(kMakerNotePath) + ":BLACKLEVELS", levels)) return levels;
    }
    return CRawImagePluginBase::blackLevelOffset();
}

uint32_t CRawImageNikonBase::lensCorrectionFilter() {
    CNikonImageParser* p = nikonParser();
    if (p && p->hasLensCorrectionData() && p->hasTag51158()) {
        const uint8_t flag = p->distortionCorrectionFlag();
        if (flag != 0 && flag != 2) return 9;
    }
    return CRawImagePluginBase::lensCorrectionFilter();
}

bool CRawImageNikonBase::supportsVendorLensDistortionCorrection() { return lensCorrectionFilter() == 9; }

uint32_t CRawImageNikonBase::lensVignetteCorrectionFilter() {
    CNikonImageParser* p = nikonParser();
    if (p && p->vignetteCorrectionCount() != 0) {
        const uint8_t flag = p->vignetteCorrectionFlag();
        if (flag != 0 && flag != 2) return 2;
    }
    return CRawImagePluginBase::lensVignetteCorrectionFilter();
}

bool CRawImageNikonBase::supportsVendorLensVignettingCorrection() { return lensVignetteCorrectionFilter() == 2; }

bool CRawImageNikonBase::applyVendorLensDistortionCorrection() {
    if (vendorLensDistortionDisabled()) return false;
    if (supportsVendorLensDistortionCorrection()) return true;
    return applyLensCorrection();
}

void CRawImageNikonBase::createUnpacker() {
    CRawImagePluginBase::createUnpacker();
    if (mUnpacker) return;
    CNikonImageParser* p = nikonParser();
    if (!p) return;
    const CStreamRef stream = parser()->streamPtr();
    const uint32_t offset = rawDataOffset();
    const geomSize_t sensor = effectiveSensorSize();
    const unpackSize_s size{safeuint32(int64_t(sensor.width)).value(), safeuint32(int64_t(sensor.height)).value()};
    const geomRect_t rect = effectiveActiveRect();
    auto packed12 = [&]() {
        auto u = std::make_shared<CPacked12Unpacker>(stream, offset, size, rect);
        u->setFieldCount(packedFieldCount());
        u->setSkipBytes(0);
        return u;
    };
    switch (p->nefCompressionKind()) {
        case 1:
        case 3:
        case 4:
            mUnpacker = std::make_shared<CNikonCompressedUnpacker>(stream, offset, size, rect, parser()->bitsPerSample(),
                                                                   p->compressionDataOffset());
            break;
        case 2:
            if (bitsPerSample() == 12)
                mUnpacker = packed12();
            else if (bitsPerSample() == 14)
                mUnpacker = std::make_shared<CUnpackedUnpacker>(stream, offset, size, rect);
            break;
        case 5:
            mUnpacker = std::make_shared<CNikonNRWUnpacker>(stream, offset, size, rect);
            break;
        case 6: {
            auto u = std::make_shared<CPacked12SwappedUnpacker>(stream, offset, size, rect);
            u->setFieldCount(packedFieldCount());
            u->setSkipBytes(0);
            // Rows padded to a multiple of the record's alignment; an alignment of 0 or 1 pads nothing.
            const std::vector<int32_t> setup = unpackerSetup();
            if (!setup.empty() && setup[0] > 1) {
                const int64_t alignment = setup[0];
                const int64_t rowBytes = int64_t(sensor.width) * 12 / 8;
                u->setSkipBytes(uint32_t((alignment - rowBytes % alignment) % alignment));
            }
            mUnpacker = u;
            break;
        }
        case 7:
            mUnpacker = std::make_shared<CUnpackedUnpacker>(stream, offset, size, rect);
            break;
        case 8: {
            auto u = std::make_shared<CUnpackedYCbCrUnpacker>(stream, offset, size, rect, 8);
            u->setSamplesPerPixel(3);
            mUnpacker = u;
            break;
        }
        case 9:
            mUnpacker = packed12();
            break;
        default:
            break;
    }
}

// 12- and 14-bit bodies

double CRawImageNikon12Bit14BitBase::dngBaselineExposureAdjustment() {
    if (CNikonImageParser* p = nikonParser()) {
        double adjustment = 0.0;
        return p->makerDoubleForPath(std::string(kMakerNotePath) + ":ISOInfo", adjustment) ? adjustment : 0.0;
    }
    if (isDNG() && !isDngMethod()) return parser()->baselineExposure();
    return 0.0;
}

// Small and medium raws

CInterpolator* CRawImageNikonRawSBase::interpolator() {
    if (methodVersion() >= 7) return CRawImageNikonBase::interpolator();
    std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
    if (!mInterpolator) {
        CScopedAutoreleasePool pool;
        CSRAWInterpolator* made = CSRAWInterpolator::create(this);
        if (!made) throwTelmoraException();
        made->retain();
        mInterpolator = made;
    }
    return mInterpolator;
}

// COOLPIX NEF

std::vector<double> CRawImageNikonCoolpixBase::asShotWhiteBalance() {
    CTagValueParser<unsigned int> plain;
    return parser()->makerArrayAsDoubles("IFD0:EXIF:MAKERNOTE:0x14", plain, 3);
}

// D100

bool CRawImageNikonD100::hasWeirdCompressionMode() {
    if (CRawImage::compression() != 34713) return false;
    const geomSize_t size = sensorSize();
    const uint32_t width = uint32_t(size.width), height = uint32_t(size.height);
    return rawDataLength() == height * 16u * ((width + 9u) / 10u);
}

uint32_t CRawImageNikonD100::compression() {
    return hasWeirdCompressionMode() ? 1 : CRawImageNikonBase::compression();
}

void CRawImageNikonD100::createUnpacker() {
    if (!hasWeirdCompressionMode()) {
        CRawImageNikonBase::createUnpacker();
        return;
    }
    // The data are packed whatever compression kind the maker note names.
    CRawImagePluginBase::createUnpacker();
    if (!mUnpacker) {
        const geomSize_t sensor = effectiveSensorSize();
        mUnpacker = std::make_shared<CPacked12Unpacker>(
            parser()->streamPtr(), rawDataOffset(),
            unpackSize_s{safeuint32(int64_t(sensor.width)).value(), safeuint32(int64_t(sensor.height)).value()},
            effectiveActiveRect());
    }
    if (auto* packed = dynamic_cast<CPacked12Unpacker*>(mUnpacker.get())) packed->setPaddedGroups(true);
}

bk::Ref<bk::Object> CRawImageNikonD100::valueForKey(const bk::String* name) {
    if (name && name->utf8() == "hasWeirdCompressionMode") return boolean(hasWeirdCompressionMode());
    return CRawImageNikonBase::valueForKey(name);
}

// Registration

namespace {

CImageParser* createNikonParser(const CStreamRef& stream, const uint8_t*, CImageParser*& slot, bool isThumbnail,
                                bk::MutableDictionary* properties, bk::Data* xmp) {
    uint64_t identification = reinterpret_cast<uint64_t>(slot);
    CImageParser* parser = CNikonImageParser::create(stream, nullptr, &identification, isThumbnail, properties, xmp);
    slot = reinterpret_cast<CImageParser*>(identification);
    return parser;
}

}  // namespace

namespace {

// Lens kind 9: the distortion entries as factors 100 / (E + 100) over the active diagonal (C1), the
// radius they map to (C2), and its inverse over the crop's diagonal as a ratio (C3).
MakerLensScales nikonChainScales(CRawImage& raw, std::vector<double>& scales) {
    auto* p = dynamic_cast<CNikonImageParser*>(raw.parser());
    if (!p) return MakerLensScales::absent;
    const uint32_t n = p->distortionCorrectionCount();
    if (n <= 3 || p->distortionCorrectionValue2() != 1 || p->distortionCorrectionValue1() == 0)
        return MakerLensScales::off;
    const std::vector<double> e = p->distortionCoefficients();
    const size_t m = e.size();
    // The table curve needs two entries.
    if (m < 2) return MakerLensScales::off;
    std::vector<double> b(m);
    for (size_t k = 0; k < m; ++k) b[k] = 100.0 / (e[k] + 100.0);
    if (!std::all_of(e.begin(), e.end(), [](double v) { return std::isfinite(v); }) ||
        !std::all_of(b.begin(), b.end(), [](double v) { return std::isfinite(v) && v != 0.0; })) {
        std::fprintf(stderr, "Nikon lens correction disabled because of an unusable distortion record\n");
        return MakerLensScales::off;
    }
    if (p->distortionCorrectionValue1() == 3) {
        const double last = b[m - 1];
        for (double& v : b) v /= last;
    }
    const double a0 = 0.0, aLast = double(float(m - 1) / float(n - 1));
    const geomSize_t active = raw.effectiveActiveRect().size, crop = raw.effectiveCropRect().size;
    const float d1 = std::sqrt(float(active.width) * float(active.width) + float(active.height) * float(active.height));
    const float d2 = std::sqrt(float(crop.width) * float(crop.width) + float(crop.height) * float(crop.height));
    bk::AutoreleasePool pool;
    Curve* c1 = Curve::curveWithCount(int(m), a0 * d1, aLast * d1, b.data());
    if (!c1) return MakerLensScales::off;
    const Curve::Block f1 = c1->function();
    Curve* c2 = Curve::curveWithBlock([f1](double r) { return r < 1e-5 ? r : r * f1(r); }, 0.0, d1);
    if (!c2) return MakerLensScales::off;
    const Curve::Block inverse2 = c2->inverse();
    Curve* c3 = Curve::curveWithBlock([inverse2](double x) { return x < 1e-5 ? 1.0 : inverse2(x) / x; }, 0.0, d2);
    if (!c3) return MakerLensScales::off;
    const Curve::Block f3 = c3->function();
    scales.resize(51);
    for (size_t i = 0; i < scales.size(); ++i) scales[i] = f3(float(i) * d2 / 50.0f);
    return MakerLensScales::found;
}

// Vignette kind 2: the gains 2^(E s) of the vignette entries, in single precision.
bool nikonVignetteTable(CRawImage& raw, std::vector<float>& gains) {
    auto* p = dynamic_cast<CNikonImageParser*>(raw.parser());
    if (!p || !p->vignetteCorrectionFlag()) return false;
    const float s = p->vignetteCorrectionScale();
    for (float e : p->vignetteCorrectionEntries()) gains.push_back(std::exp2(e * s));
    return true;
}

}  // namespace

void installNikonFamily() {
    static std::once_flag once;
    std::call_once(once, [] {
        provideParserFactoryMaker("CNikonImageParser", makeParserFactory<CNikonImageParser>);
        provideRawImageFactoryMaker("CRawImageNikonBase", makeRawImageFactory<CRawImageNikonBase>);
        provideMakerLensScales(9, nikonChainScales);
        provideMakerVignetteTable(2, nikonVignetteTable);
        provideRawImageFactoryMaker("CRawImageNikon12Bit14BitBase", makeRawImageFactory<CRawImageNikon12Bit14BitBase>);
        provideRawImageFactoryMaker("CRawImageNikonRawSBase", makeRawImageFactory<CRawImageNikonRawSBase>);
        provideRawImageFactoryMaker("CRawImageNikonCoolpixBase", makeRawImageFactory<CRawImageNikonCoolpixBase>);
        provideRawImageFactoryMaker("CRawImageNikonNRWBase", makeRawImageFactory<CRawImageNikonNRWBase>);
        provideRawImageFactoryMaker("CRawImageNikonD100", makeRawImageFactory<CRawImageNikonD100>);
        registerParserCreateFunction("com.nikon.raw-image", createNikonParser);
        registerParserCreateFunction("com.nikon.nrw-raw-image", createNikonParser);
    });
}
