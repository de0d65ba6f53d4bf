#include "makers/panasonic/CRawImageLeicaPanasonic.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "core/CTelmoraException.h"
#include "makers/frame/FamilyParserCreate.h"
#include "makers/frame/MakerValues.h"
#include "lens/CPanasonicLensCorrectionFilter.h"
#include "rawimage/LensInputs.h"
#include "rawimage/RawImageCreation.h"
#include "rawimage/ReconstructionRecordV3.h"
#include "support/CCameraPlugin.h"
#include "support/FactoryRegistry.h"
#include "unpack/CPanasonicUnpacker.h"
#include "unpack/CUnpackedLE16Shift4Unpacker.h"

namespace {

bk::Ref<bk::Object> rectObject(const packedRect_s& r) {
    return bk::retained(static_cast<bk::Object*>(autoreleasedIntRectArray(
        int32_t(r.x()), int32_t(r.y()), int32_t(r.width()), int32_t(r.height()))));
}

}  // namespace

bk::Ref<bk::Object> CRawImageLeicaPanasonicBase::valueForKey(const bk::String* name) {
    if (name && panasonicParser()) {
        const std::string key = name->utf8();
        if (key == "leicaCropRect") return rectObject(parser()->activeArea());
        if (key == "cropRectFromTag") return rectObject(parser()->cropOrigin());
    }
    return CRawImagePluginBase::valueForKey(name);
}

uint32_t CRawImageLeicaPanasonicBase::isoSpeed() { return parser()->isoSpeed("IFD0"); }

bool CRawImageLeicaPanasonicBase::supportsVendorLensCACorrection() {
    CLeicaPanasonicRAWImageParser* p = panasonicParser();
    if (!p) return false;
    chromaticAberrationRecord_s r;
    p->chromaticAberrationRecord(r);
    return r.ChAber_SW != 0;
}

bool CRawImageLeicaPanasonicBase::supportsVendorLensDistortionCorrection() { return lensCorrectionAvailable(); }

geomRect_t CRawImageLeicaPanasonicBase::activeRect() {
    geomRect_t r = CRawImagePluginBase::activeRect();
    if (methodVersion() < 3) {
        r.origin.x &= ~1;
        r.origin.y &= ~1;
    }
    return r;
}

std::vector<double> CRawImageLeicaPanasonicBase::asShotWhiteBalance() {
    CTagValueParser<unsigned int> plain;
    return parser()->makerArrayAsDoubles(CLeicaPanasonicRAWImageParser::kWhiteBalanceKey, plain, 3);
}

double CRawImageLeicaPanasonicBase::blackLevelOffsetAdjustment() {
    double value = 0;
    CCameraPlugin* record = cameraPlugin();
    return record && record->blackLevelOffsetAdjustment(value) ? value : 0.0;
}

std::vector<double> CRawImageLeicaPanasonicBase::blackLevelOffset() {
    const double a = blackLevelOffsetAdjustment();
    std::vector<double> levels;
    if (methodVersion() >= 4 && parser()->blackLevelArray("IFD0:OBCorrection", levels) && levels.size() == 4) {
        for (double& v : levels) v += a;
        return levels;
    }
    return std::vector<double>(4, a);
}

void CRawImageLeicaPanasonicBase::writeChromaticAberration(reconstructionDataV3_s& record) {
    CLeicaPanasonicRAWImageParser* p = panasonicParser();
    if (!p || vendorLensCADisabled()) return;
    chromaticAberrationRecord_s r;
    p->chromaticAberrationRecord(r);
    record.ChAber_SW = r.ChAber_SW;
    record.CA1 = r.CA1;
    record.CA2 = r.CA2;
    record.CA3 = r.CA3;
    record.CA4 = r.CA4;
    record.RG1 = r.RG1;
    record.RG2 = r.RG2;
    record.RG3 = r.RG3;
    record.RG4 = r.RG4;
    record.BG1 = r.BG1;
    record.BG2 = r.BG2;
    record.BG3 = r.BG3;
    record.BG4 = r.BG4;
}

bk::Ref<bk::MutableDictionary> CRawImageLeicaPanasonicBase::reconstructionParameterDictionary(uint32_t level) {
    bk::Ref<bk::MutableDictionary> d = CRawImagePluginBase::reconstructionParameterDictionary(level);
    CLeicaPanasonicRAWImageParser* p = panasonicParser();
    if (!d || !p || vendorLensCADisabled()) return d;
    chromaticAberrationRecord_s r;
    p->chromaticAberrationRecord(r);
    if (!r.ChAber_SW) return d;
    CScopedAutoreleasePool pool;
    bk::MutableDictionary* ca = getOrCreateSubDictionary(d.get(), "PanasonicChromaticAberration", false);
    dictionarySetUInt16(ca, "ChAber_SW", r.ChAber_SW);
    const uint16_t cas[] = {r.CA1, r.CA2, r.CA3, r.CA4};
    const int16_t rgs[] = {r.RG1, r.RG2, r.RG3, r.RG4}, bgs[] = {r.BG1, r.BG2, r.BG3, r.BG4};
    for (size_t i = 0; i < 4; ++i) {
        const std::string n = std::to_string(i + 1);
        dictionarySetUInt16(ca, ("CA" + n).c_str(), cas[i]);
        dictionarySetInt16(ca, ("RG" + n).c_str(), rgs[i]);
        dictionarySetInt16(ca, ("BG" + n).c_str(), bgs[i]);
    }
    return d;
}

bool CRawImageLeicaPanasonicBase::lensCorrectionAvailable() {
    if (CLeicaPanasonicRAWImageParser* p = panasonicParser()) return p->hasDistortionRecord();
    return CRawImagePluginBase::lensCorrectionAvailable();
}

std::shared_ptr<CImageFilter> CRawImageLeicaPanasonicBase::createLensCorrectionFilter() {
    CLeicaPanasonicRAWImageParser* p = panasonicParser();
    return p ? p->createLensCorrectionFilter() : nullptr;
}

void CRawImageLeicaPanasonicBase::createUnpacker() {
    CRawImagePluginBase::createUnpacker();
    if (mUnpacker) return;
    const std::vector<int32_t> setup = unpackerSetup();
    if (setup.empty()) throwTelmoraException();
    const CStreamRef stream = parser()->streamPtr();
    const uint32_t offset = rawDataOffset();
    const geomSize_t sensor = effectiveSensorSize();
    const unpackSize_s size{safeuint32(int64_t(sensor.width)).value(), safeuint32(int64_t(sensor.height)).value()};
    const geomRect_t rect = effectiveActiveRect();
    switch (setup[0]) {
        case 1:
            mUnpacker = std::make_shared<CPanasonicUnpacker>(stream, offset, size, rect);
            break;
        case 2:
            mUnpacker = std::make_shared<CUnpackedLE16Shift4Unpacker>(stream, offset, size, rect);
            break;
        case 3: {
            auto repaired = std::make_shared<CUnpackedLE16Shift4Remove0Unpacker>(stream, offset, size, rect);
            repaired->setCFAPattern(cfaPattern());
            mUnpacker = repaired;
            break;
        }
        default:
            break;
    }
}

namespace {

// Chain scales of lens kind 1: the inverse fits of the maker's model at the default crop, inner within a
// quarter of the squared reference radius, limited to 1.
MakerLensScales panasonicChainScales(CRawImage& raw, std::vector<double>& scales) {
    auto* p = dynamic_cast<CLeicaPanasonicRAWImageParser*>(raw.parser());
    if (!p || !p->hasDistortionRecord()) return MakerLensScales::off;
    const packedRect_s crop = p->defaultCrop();
    const lensImageSize_s size{crop.width(), crop.height()};
    CPanasonicLensCorrectionFilter model(size.width, p->distortionDCPix(), p->distortionG0(), p->distortionG2(),
                                         p->distortionG4(), p->distortionG6());
    model.setImageSize(&size);
    const double d = model.scaledDCPix();
    if (!(d > 0.0)) return MakerLensScales::off;
    const double w = size.width, h = size.height;
    scales.resize(51);
    for (size_t i = 0; i < scales.size(); ++i) {
        const double q = 0.0004 * double(i * i) * ((w * w + h * h) / 4.0) / (d * d);
        const std::array<double, 4>& c = q < 0.25 ? model.innerFit() : model.outerFit();
        scales[i] = std::min(((c[0] * q + c[1]) * q + c[2]) * q + c[3], 1.0);
    }
    return MakerLensScales::found;
}

}  // namespace

// Registration

void installPanasonicFamily() {
    static std::once_flag once;
    std::call_once(once, [] {
        provideParserFactoryMaker("CLeicaPanasonicRAWImageParser", makeParserFactory<CLeicaPanasonicRAWImageParser>);
        provideRawImageFactoryMaker("CRawImageLeicaPanasonicBase", makeRawImageFactory<CRawImageLeicaPanasonicBase>);
        provideMakerLensScales(1, panasonicChainScales);
        for (const char* type : {"com.panasonic.raw-image", "com.panasonic.rw2-raw-image", "com.leica.raw-image",
                                 "com.leica.rwl-raw-image"})
            registerParserCreateFunction(type, createFamilyParser<CLeicaPanasonicRAWImageParser>);
    });
}
