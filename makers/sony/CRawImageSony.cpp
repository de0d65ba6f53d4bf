#include "makers/sony/CRawImageSony.h"

#include "lens/CGenericLensCorrectionFilter.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/CTelmoraException.h"
#include "lens/CGenericLensCorrectionFilter.h"
#include "makers/frame/CTagValueParsers.h"
#include "makers/frame/FamilyParserCreate.h"
#include "rawimage/LensInputs.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "support/FactoryRegistry.h"

namespace {

const char* const kARWBlackLevels = "IFD0:DNGPrivate:SR2Private:SR2SubIFD:BlackLevels";
const char* const kR1Levels = "IFD0:SR2Private:SR2SubIFD";

bk::Ref<bk::Object> boolean(bool v) { return bk::retained(static_cast<bk::Object*>(bk::Boolean::of(v))); }

double guarded(double d) {
    if (std::fabs(d) < 1e-9) return d > 0 ? 1e-9 : -1e-9;
    return d;
}

}  // namespace

// Distortion settings and tables

bool sonyDistortionSettingApplies(uint16_t s) {
    if (s == 0 || (s & 0xFF) == 0xFF) return false;
    const bool bit0 = s & 0x01, bit4 = s & 0x10;
    if (bit0 && bit4) return true;
    return bit4 ? false : bit0;
}

bool sonyDistortionSettingAppliesStrictly(uint16_t s) {
    if ((s >> 8) == 0xFF || (s & 0x100)) return false;
    return sonyDistortionSettingApplies(s);
}

std::optional<sonyRadialCorrection_s> sonyParameterCorrection(const std::vector<int16_t>& p, geomSize_t full,
                                                              geomSize_t crop) {
    // One point has no radius scale (0 / 0): such a list makes no filter.
    const size_t n = p.size();
    if (n < 2) return std::nullopt;
    sonyRadialCorrection_s out{full, crop, std::vector<double>(n), std::vector<double>(n)};
    for (size_t i = 0; i < n; ++i) {
        out.radius[i] = double(i) / double(n - 1);
        out.scale[i] = 1.0 / guarded(1.0 - double(p[i]) / 16384.0);
    }
    double normal = out.scale[n - 1];
    if (p[n - 1] < 0) {
        const double w = double(crop.width), h = double(crop.height);
        const double rho = h / std::sqrt(w * w + h * h);
        size_t k = 0;
        while (k < n - 1 && !(out.radius[k] > rho)) ++k;
        const size_t j = k > 0 ? k - 1 : 0;
        const double t = std::clamp((rho - out.radius[j]) / guarded(out.radius[k] - out.radius[j]), 0.0, 1.0);
        normal = t * out.scale[k] + (1 - t) * out.scale[j];
    }
    for (double& c : out.scale) c /= normal;
    return out;
}

sonyRadialCorrection_s sonyTableCorrection(const std::vector<double>& P, double f, geomSize_t full, geomSize_t crop) {
    if (P.size() < 2) throwTelmoraException();
    const uint32_t rows = uint16_t(int64_t(P[0])), columns = uint16_t(int64_t(P[1]));
    if (rows < 1 || P.size() != 2 + size_t(rows) * (columns + 1)) throwTelmoraException();
    const auto key = [&](uint32_t m) { return P[2 + size_t(m) * (columns + 1)]; };
    const auto value = [&](uint32_t m, uint32_t i) { return P[2 + size_t(m) * (columns + 1) + 1 + i]; };
    uint32_t k = 0;
    while (k < rows - 1 && !(key(k) > f)) ++k;
    const uint32_t j = k > 0 ? k - 1 : 0;
    std::vector<double> row(columns);
    if (columns > 0) {
        double d = key(k) - key(j);
        if (std::fabs(d) < 1e-9) d = 1e-9;
        const double t = std::clamp((f - key(j)) / d, 0.0, 1.0);
        for (uint32_t i = 0; i < columns; ++i) row[i] = value(j, i) * (1 - t) + value(k, i) * t;
    }
    sonyRadialCorrection_s out{full, crop, {}, {}};
    for (uint32_t i = 0; i < columns / 2; ++i) {
        out.radius.push_back(row[2 * i]);
        out.scale.push_back(row[2 * i + 1]);
    }
    return out;
}

// ARW

bk::Ref<bk::Object> CRawImageSonyARWBase::valueForKey(const bk::String* name) {
    if (name && name->utf8() == "isSonySRFCompressedRaw") {
        if (CSonyARWImageParser* p = arwParser()) return boolean(p->rawFileType() == 2);
        return boolean(isDNG() && uint16_t(effectiveSensorMaximum()) > 4095);
    }
    return CRawImagePluginBase::valueForKey(name);
}

std::vector<double> CRawImageSonyARWBase::asShotWhiteBalance() {
    CRemapWhiteBalanceTagParser remap(0, whiteBalanceOrder());
    std::vector<double> wb = parser()->makerArrayAsDoubles(whiteBalancePath(), remap, 3);
    const std::string alternate = alternateWhiteBalancePath();
    if (wb.empty() && !alternate.empty()) wb = parser()->makerArrayAsDoubles(alternate, remap, 3);
    return wb;
}

std::vector<double> CRawImageSonyARWBase::blackLevelOffset() {
    if (effectiveBlackLevelSource() == 10) {
        std::vector<double> levels;
        if (parser()->blackLevelArray(kARWBlackLevels, levels) && levels.size() == 4) return levels;
    }
    return CRawImagePluginBase::blackLevelOffset();
}

bool CRawImageSonyARWBase::supportsVendorLensDistortionCorrection() {
    switch (lensCorrectionFilter()) {
        case 3:
        case 5:
            return true;
        case 4: {
            CSonyARWImageParser* p = arwParser();
            return p && sonyDistortionSettingAppliesStrictly(p->distortionSetting());
        }
        default:
            return false;
    }
}

uint32_t CRawImageSonyARWBase::lensCorrectionVersion() {
    CSonyARWImageParser* p = arwParser();
    return p && sonyDistortionSettingApplies(p->distortionSetting()) ? 1 : 0;
}

bool CRawImageSonyARWBase::lensCorrectionAvailable() { return applyLensCorrection(); }

bool CRawImageSonyARWBase::applyVendorLensDistortionCorrection() {
    if (isDNG() && lensCorrectionFilter() == 7) return true;
    if (vendorLensDistortionDisabled() || !supportsVendorLensDistortionCorrection() || !lensCorrectionVersion())
        return false;
    return applyLensCorrection();
}

std::optional<sonyRadialCorrection_s> CRawImageSonyARWBase::radialCorrection() {
    if (!lensCorrectionAvailable()) return std::nullopt;
    const uint32_t kind = lensCorrectionFilter();
    if (kind != 4 && kind != 5) return std::nullopt;
    const geomSize_t full = effectiveSensorSize(), crop = effectiveCropRect().size;
    if (kind == 4) {
        CSonyARWImageParser* p = arwParser();
        if (!p) return std::nullopt;
        return sonyParameterCorrection(p->distortionCorrectionParameters(), full, crop);
    }
    return sonyTableCorrection(lensCorrectionParameters(), parser()->focalLength("IFD0:EXIF"), full, crop);
}

std::shared_ptr<CImageFilter> CRawImageSonyARWBase::createLensCorrectionFilter() {
    if (!lensCorrectionAvailable()) return nullptr;
    const uint32_t kind = lensCorrectionFilter();
    if (kind != 4 && kind != 5) return CRawImagePluginBase::createLensCorrectionFilter();
    const std::optional<sonyRadialCorrection_s> c = radialCorrection();
    if (!c || c->radius.empty()) return nullptr;
    auto size = [](geomSize_t s) {
        if (s.width < 0 || s.height < 0) throwTelmoraException();
        return lensImageSize_s{uint32_t(s.width), uint32_t(s.height)};
    };
    return std::make_shared<CGenericLensCorrectionFilter>(size(c->full), size(c->crop), uint32_t(c->radius.size()),
                                                          c->radius, c->scale);
}

// DSC-R1

std::vector<double> CRawImageSonyR1::asShotWhiteBalance() {
    CCanonD30WhiteBalanceTagParser d30(0);
    return parser()->makerArrayAsDoubles(std::string(kR1Levels) + ":WBLevels", d30, 3);
}

double CRawImageSonyR1::whiteLevel() {
    double white = 0;
    // The threshold multiplier of these files is 1.
    if (!isDNG() && parser()->whiteLevelValue(std::string(kR1Levels) + ":0x7306", white)) return white;
    return CRawImagePluginBase::whiteLevel();
}

std::vector<double> CRawImageSonyR1::blackLevelOffset() {
    std::vector<double> levels;
    if (!isDNG() && parser()->blackLevelArray(std::string(kR1Levels) + ":BlackLevels", levels)) return levels;
    return CRawImagePluginBase::blackLevelOffset();
}

// SRF

void CRawImageSonySRFBase::createUnpacker() {
    CRawImagePluginBase::createUnpacker();
    if (mUnpacker) return;
    const std::vector<int32_t> setup = unpackerSetup();
    if (setup.empty()) throwTelmoraException();
}

// Chain scales of lens kind 4: the parser's parameters E as factors 1 / (1 - E / 16384) at the radii
// j / (m - 1), normalised by the last factor (a negative last parameter: by the factor at the crop's
// height over its diagonal).
namespace {

MakerLensScales sonyChainScales(CRawImage& raw, std::vector<double>& scales) {
    auto* p = dynamic_cast<CSonyARWImageParser*>(raw.parser());
    if (!p) return MakerLensScales::off;
    const std::vector<int16_t> e = p->distortionCorrectionParameters();
    const size_t m = e.size();
    if (m == 0) return MakerLensScales::absent;
    std::vector<double> radii(m), factors(m);
    for (size_t j = 0; j < m; ++j) {
        radii[j] = m == 1 ? 0.0 : double(j) / double(m - 1);
        double u = 1.0 + double(e[j]) * (-1.0 / 16384.0);
        if (std::fabs(u) < 1e-9) u = u > 0 ? 1e-9 : -1e-9;
        factors[j] = 1.0 / u;
    }
    double n = factors.back();
    if (e.back() < 0) {
        const geomSize_t crop = raw.effectiveCropRect().size;
        const double w = crop.width, h = crop.height, d = std::sqrt(w * w + h * h);
        n = interpolateTable(d > 0 ? h / d : 0.0, radii, factors);
    }
    for (double& v : factors) v /= n;
    scales.resize(51);
    for (size_t i = 0; i < scales.size(); ++i) scales[i] = interpolateTable(double(i) / 50.0, radii, factors);
    return MakerLensScales::found;
}

}  // namespace

// Registration

void installSonyFamily() {
    static std::once_flag once;
    std::call_once(once, [] {
        provideParserFactoryMaker("CSonyARWImageParser", makeParserFactory<CSonyARWImageParser>);
        provideParserFactoryMaker("CSonySR2ImageParser", makeParserFactory<CSonySR2ImageParser>);
        provideParserFactoryMaker("CSonySRFImageParser", makeParserFactory<CSonySRFImageParser>);
        provideRawImageFactoryMaker("CRawImageSonyARWBase", makeRawImageFactory<CRawImageSonyARWBase>);
        provideMakerLensScales(4, sonyChainScales);
        provideRawImageFactoryMaker("CRawImageSonyR1", makeRawImageFactory<CRawImageSonyR1>);
        provideRawImageFactoryMaker("CRawImageSonySRFBase", makeRawImageFactory<CRawImageSonySRFBase>);
        registerParserCreateFunction("com.sony.arw-raw-image", createFamilyParser<CSonyARWImageParser>);
        registerParserCreateFunction("com.sony.sr2-raw-image", createFamilyParser<CSonySR2ImageParser>);
        registerParserCreateFunction("com.sony.raw-image", createFamilyParser<CSonySRFImageParser>);
    });
}
