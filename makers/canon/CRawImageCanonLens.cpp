// PowerShot lens-correction and chromatic-aberration data of the support records.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "lens/CGenericLensCorrectionFilter.h"
#include "lens/CPanasonicLensCorrectionFilter.h"
#include "makers/canon/CRawImageCanon.h"
#include "support/CCameraPlugin.h"

namespace {

// Turns the lens numbers of a camera's support record into checked models, filters and dictionary
// entries. The distortion path is gated by applyLensCorrection and the filter kind:
// createLensCorrectionFilter tries the two model builders in turn and makes the filter of the one
// that accepts. The aberration path does not pass that gate; its values come in a short form of 12
// or an extended form of 4k + 2, and end in a reconstruction record or a parameter dictionary.
// Without them, the inherited result is returned as it is.
constexpr uint32_t kCanonPowerShotLensCorrection = 2, kGenericLensCorrection = 5;

std::string indexed(const char* base, size_t i) { return base + std::to_string(i); }

}  // namespace

// The plug-in call must succeed and also set the flag. The left side of && runs first, so apply is
// read after the call has filled it.
bool CRawImageCanonPowerShotBase::applyLensCorrection() {
    bool apply = false;
    return callAtBoundary([&] { return mCameraPlugin->applyLensCorrection(apply) && apply; }, false);
}

bool CRawImageCanonPowerShotBase::lensCorrectionAvailable() { return applyLensCorrection(); }
bool CRawImageCanonPowerShotBase::supportsVendorLensDistortionCorrection() { return applyLensCorrection(); }
bool CRawImageCanonPowerShotBase::supportsVendorLensCACorrection() { return !chromaticAberrationParameters().empty(); }

uint32_t CRawImageCanonPowerShotBase::lensCorrectionFilter() {
    return callAtBoundary([&] { return CRawImageCanonCR2Base::lensCorrectionFilter(); }, 0u);
}

std::vector<double> CRawImageCanonPowerShotBase::lensCorrectionParameters() {
    return callAtBoundary([&] { return CRawImageCanonCR2Base::lensCorrectionParameters(); }, std::vector<double>());
}

std::vector<double> CRawImageCanonPowerShotBase::chromaticAberrationParameters() {
    return callAtBoundary([&] { return CRawImageCanonCR2Base::chromaticAberrationParameters(); }, std::vector<double>());
}

bool CRawImageCanonPowerShotBase::canonPowerShotLensModel(canonPowerShotLensModel_s& out) {
    if (!lensCorrectionAvailable() || lensCorrectionFilter() != kCanonPowerShotLensCorrection) return false;
    const std::vector<double> p = lensCorrectionParameters();
    if (p.size() != 8) throwTelmoraException();
    out = canonPowerShotLensModel_s{};
    out.width = double(effectiveCropRect().size.width);
    out.dcPix = p[0];
    for (size_t i = 0; i < 7; ++i) out.g[i] = p[i + 1];
    return true;
}

bool CRawImageCanonPowerShotBase::genericLensModel(genericLensModel_s& out) {
    if (!lensCorrectionAvailable() || lensCorrectionFilter() != kGenericLensCorrection) return false;
    const std::vector<double> p = lensCorrectionParameters();
    if (p.size() < 2) throwTelmoraException();
    // Row count and values per row. With n = 2 and m = 4 the vector must hold 2 + 2 * 5 = 12
    // numbers; the exact match keeps both lambdas inside it.
    const uint32_t n = uint16_t(p[0]), m = uint16_t(p[1]);
    // Exactly n rows of a focal length and m values.
    if (n == 0 || p.size() != 2 + size_t(n) * (m + 1)) throwTelmoraException();
    auto focal = [&](uint32_t row) { return p[2 + size_t(row) * (m + 1)]; };
    auto value = [&](uint32_t row, uint32_t j) { return p[3 + size_t(row) * (m + 1) + j]; };
    const double F = parser()->focalLength("IFD0:EXIF");
    // Finds the first row with a focal length above F, which brackets F only if the rows ascend.
    // For rows at 10 and 20 and F = 15, u is 1, l is 0 and t is 0.5.
    uint32_t u = 0;
    while (u < n && !(focal(u) > F)) ++u;
    // Past the last row u steps back to it, and t clamped to 1 picks that row. Below the first row
    // u and l are both 0, so row 0 is used; nothing is extrapolated.
    u = std::min(u, n - 1);
    const uint32_t l = u > 0 ? u - 1 : 0;
    double span = focal(u) - focal(l);
    // Avoids dividing by zero when u and l are the same row; the blend is then that row for
    // whatever t results.
    if (std::fabs(span) < 1e-9) span = 1e-9;
    const double t = std::clamp((F - focal(l)) / span, 0.0, 1.0);
    out = genericLensModel_s{};
    out.fullSize = effectiveSensorSize();
    out.croppedSize = effectiveCropRect().size;
    // Values come in pairs of radius and correction, so for an odd m the last value of a row is
    // not used.
    out.points = m / 2;
    for (uint32_t j = 0; j < 2 * out.points; ++j) {
        const double v = value(u, j) * t + value(l, j) * (1 - t);
        (j % 2 ? out.corrections : out.radii).push_back(v);
    }
    return true;
}

std::shared_ptr<CImageFilter> CRawImageCanonPowerShotBase::createLensCorrectionFilter() {
    canonPowerShotLensModel_s canon;
    if (canonPowerShotLensModel(canon)) {
        std::array<double, 7> g;
        std::copy(std::begin(canon.g), std::end(canon.g), g.begin());
        return std::make_shared<CCanonLensCorrectionFilter>(canon.width, canon.dcPix, g);
    }
    genericLensModel_s generic;
    if (genericLensModel(generic))
        return std::make_shared<CGenericLensCorrectionFilter>(
            lensImageSize_s{uint32_t(generic.fullSize.width), uint32_t(generic.fullSize.height)},
            lensImageSize_s{uint32_t(generic.croppedSize.width), uint32_t(generic.croppedSize.height)},
            generic.points, generic.radii, generic.corrections);
    return nullptr;
}

chromaticAberrationRecord_s CRawImageCanonPowerShotBase::chromaticAberrationRecordV3() {
    chromaticAberrationRecord_s r;
    const std::vector<double> p = chromaticAberrationParameters();
    if (p.empty()) return r;
    if (p.size() != 12) throwTelmoraException();
    r.ChAber_SW = 1;
    uint16_t* ca[] = {&r.CA1, &r.CA2, &r.CA3, &r.CA4};
    int16_t* rg[] = {&r.RG1, &r.RG2, &r.RG3, &r.RG4};
    int16_t* bg[] = {&r.BG1, &r.BG2, &r.BG3, &r.BG4};
    // Three groups of four: CA from p[0], RG from p[4], BG from p[8]. Converting through int64_t
    // first keeps a negative value well defined; -1 becomes 65535 in an unsigned field.
    for (size_t i = 0; i < 4; ++i) {
        *ca[i] = uint16_t(int64_t(p[i]));
        *rg[i] = int16_t(int64_t(p[4 + i]));
        *bg[i] = int16_t(int64_t(p[8 + i]));
    }
    return r;
}

// The extended form: k, then k blue CA values, k BG values, the second count, k red CA values, k RG values.
// The lists are read with k, so the vector must be exactly 4k + 2 values long and the second count k.
CAParameters_s CRawImageCanonPowerShotBase::extendedChromaticAberration() {
    CAParameters_s r{};
    const std::vector<double> p = chromaticAberrationParameters();
    const size_t N = p.size();
    // The bounds are 4k + 2 for k = 1 and k = 8; an empty vector raises here, before p[0] is read.
    if (N % 2 != 0 || N < 6 || N > 34) throwTelmoraException();
    const int64_t k = int64_t(p[0]);
    // The length is compared before the second count is read, which keeps that index in range. For
    // k = 2 there are 10 values: blue CA at 1 and 2, BG at 3 and 4, the count again at 5, red CA
    // at 6 and 7, RG at 8 and 9.
    if (k < 1 || k > 8 || N != size_t(4 * k + 2) || int64_t(p[size_t(2 * k + 1)]) != k) throwTelmoraException();
    r.ChAber_SW_Extended = 1;
    for (size_t i = 0; i < size_t(k); ++i) {
        r.CA_blu[i] = uint16_t(int64_t(p[1 + i]));
        r.BG[i] = int16_t(int64_t(p[size_t(k) + 1 + i]));
        r.CA_red[i] = uint16_t(int64_t(p[size_t(2 * k) + 2 + i]));
        r.RG[i] = int16_t(int64_t(p[size_t(3 * k) + 2 + i]));
    }
    return r;
}

std::shared_ptr<const reconstructionDataV4_s> CRawImageCanonPowerShotBase::reconstructionRecordV4(uint32_t level,
                                                                                                   bool keep) {
    std::shared_ptr<const reconstructionDataV4_s> inherited = CRawImageCanonCR2Base::reconstructionRecordV4(level, keep);
    if (vendorLensCADisabled() || chromaticAberrationParameters().empty()) return inherited;
    // The inherited record is shared and const, so the aberration values go into a copy.
    auto record = std::make_shared<reconstructionDataV4_s>(*inherited);
    record->CAParameters = extendedChromaticAberration();
    return record;
}

bk::Ref<bk::MutableDictionary> CRawImageCanonPowerShotBase::reconstructionParameterDictionary(uint32_t level) {
    bk::Ref<bk::MutableDictionary> d = CRawImageCanonCR2Base::reconstructionParameterDictionary(level);
    const std::vector<double> p = chromaticAberrationParameters();
    if (vendorLensCADisabled() || p.empty() || !d) return d;
    CScopedAutoreleasePool pool;
    if (methodVersion() < 5) {
        // Another length leaves the dictionary as it is; without this test
        // chromaticAberrationRecordV3 would raise for it.
        if (p.size() != 12) return d;
        const chromaticAberrationRecord_s r = chromaticAberrationRecordV3();
        bk::MutableDictionary* ca = getOrCreateSubDictionary(d.get(), "PanasonicChromaticAberration", false);
        dictionarySetUInt16(ca, "ChAber_SW", r.ChAber_SW);
        const uint16_t cas[] = {r.CA1, r.CA2, r.CA3, r.CA4};
        const int16_t rgs[] = {r.RG1, r.RG2, r.RG3, r.RG4}, bgs[] = {r.BG1, r.BG2, r.BG3, r.BG4};
        for (size_t i = 0; i < 4; ++i) {
            dictionarySetUInt16(ca, indexed("CA", i + 1).c_str(), cas[i]);
            dictionarySetInt16(ca, indexed("RG", i + 1).c_str(), rgs[i]);
            dictionarySetInt16(ca, indexed("BG", i + 1).c_str(), bgs[i]);
        }
        return d;
    }
    const CAParameters_s r = extendedChromaticAberration();
    bk::MutableDictionary* ca = getOrCreateSubDictionary(d.get(), "PanasonicChromaticAberrationExtended", false);
    dictionarySetInt32(ca, "ChAber_SW_Extended", 1);
    // All eight slots are written whatever k is; those from k on hold the zeros of the
    // initialisation.
    for (size_t i = 0; i < 8; ++i) {
        dictionarySetUInt16(ca, indexed("CA_blu", i).c_str(), r.CA_blu[i]);
        dictionarySetUInt16(ca, indexed("CA_red", i).c_str(), r.CA_red[i]);
        dictionarySetInt16(ca, indexed("BG", i).c_str(), r.BG[i]);
        dictionarySetInt16(ca, indexed("RG", i).c_str(), r.RG[i]);
    }
    return d;
}
