/*
 * Turns a raw image's lens data into dictionary entries: distortion scales, gain maps, radial
 * vignette coefficients and vignette tables. Distortion goes by the image's filter kind to a
 * polynomial, a focal-length table, a DNG warp or a registered provider, and succeeds as 51 scales
 * over radius 0 to 1. Providers sit in two process-wide tables and count only for images handled
 * after they are registered. The gain map and vignette functions first write their execute flag as
 * 0 and raise it once usable data is found. Accessors that ask the camera plugin have a fallback
 * for when it gives no answer.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "parsing/CAdobeDNGImageParser.h"
#include "platform/fluxel/FLVector.h"
#include "rawimage/CRawImage.h"
#include "rawimage/LensInputs.h"
#include "rawimage/PropertyWriters.h"
#include "support/CCameraPlugin.h"
#include "unpack/opcodes/COpcodes.h"

namespace {

// Samples 0 to 50 in radius steps of 0.02, both ends included: sample 25 is radius 0.5. A
// provider's scales must have this count too.
constexpr size_t kScaleCount = 51;
using Scales = std::vector<double>;

double radiusAt(size_t i) { return double(i) / 50.0; }

// P[j] + P[j+1] q + P[j+2] q^2 + P[j+3] q^3 with q = (i / 50)^2 * ratio.
Scales radialPolynomial(const std::vector<double>& p, size_t j, double ratio) {
    Scales s(kScaleCount);
    for (size_t i = 0; i < kScaleCount; ++i) {
        // With ratio 1 and p = 1, 0.1, 0, 0, sample 25 has q = 0.25 and the scale 1.025.
        const double q = radiusAt(i) * radiusAt(i) * ratio;
        s[i] = p[j] + p[j + 1] * q + p[j + 2] * q * q + p[j + 3] * q * q * q;
    }
    return s;
}

// A double truncated to 0..65535 (saturating; NaN gives 0).
uint32_t truncatedUInt16(double v) {
    // The negated comparison also catches NaN, which v < 0.0 would let through to a cast with
    // undefined result.
    if (!(v >= 0.0)) return 0;
    return v >= 65535.0 ? 65535u : uint32_t(v);
}

// Rows of (focal length, b values), blended at the image's focal length and read as (radius, value)
// pairs. False when the list is too short for its row count and width.
bool genericScales(const std::vector<double>& p, double focalLength, Scales& out) {
    if (p.size() < 2) return false;
    const uint64_t a = truncatedUInt16(p[0]), b = truncatedUInt16(p[1]), n = p.size();
    if (n == 2 + a * b) throwTelmoraException();
    // Each row takes b + 1 entries, its focal length and then b values. For a = 2 and b = 4 at
    // least 12 entries are needed; row 1 has its key at p[7] and its first pair at p[8] and p[9].
    if (a < 1 || b < 2 || n < 2 + a * (b + 1)) return false;
    auto key = [&](uint64_t j) { return p[2 + j * (b + 1)]; };
    uint64_t hi = 0;
    while (hi < a && !(key(hi) > focalLength)) ++hi;
    // Past the last key the search ends at a, so the last row becomes the upper one. The search
    // takes the keys to be in ascending order.
    hi = std::min(hi, a - 1);
    const uint64_t lo = hi == 0 ? 0 : hi - 1;
    double gap = key(hi) - key(lo);
    // Both rows are the same below the first key or in a one-row list; the tiny gap avoids a
    // division by zero.
    if (std::fabs(gap) < 1e-9) gap = 1e-9;
    // Keys 24 and 70 at focal length 35 give t = 11 / 46, about 0.24. The clamp holds the end rows
    // outside the listed range instead of extrapolating.
    const double t = std::clamp((focalLength - key(lo)) / gap, 0.0, 1.0);
    std::vector<double> radii, values;
    for (uint64_t m = 0; m < b / 2; ++m) {
        // Radii are blended as well as values, since two rows may sample different radii. An odd b
        // leaves its last value unread.
        const size_t r = size_t(3 + lo * (b + 1) + 2 * m), rh = size_t(3 + hi * (b + 1) + 2 * m);
        radii.push_back((1.0 - t) * p[r] + t * p[rh]);
        values.push_back((1.0 - t) * p[r + 1] + t * p[rh + 1]);
    }
    out.resize(kScaleCount);
    for (size_t i = 0; i < kScaleCount; ++i) out[i] = interpolateTable(radiusAt(i), radii, values);
    return true;
}

// The single WarpRectilinear opcode of 1 or 3 planes, with the plane whose coefficients count.
bool warpRectilinearScales(CImageParser* parser, Scales& out) {
    auto* dng = dynamic_cast<CAdobeDNGImageParser*>(parser);
    if (!dng) return false;
    std::vector<COpcodeRef> warps = dng->opcodesWithID(kOpcodeWarpRectilinear);
    if (warps.size() != 1) return false;
    auto warp = std::dynamic_pointer_cast<COpcodeWarpRectilinear>(warps.front());
    if (!warp) return false;
    const std::vector<double> p = warp->flattenedCoefficients();
    // Two values plus six per plane: 8 for one plane, 20 for three.
    if (p.size() != 8 && p.size() != 20) return false;
    const packedRect_s crop = dng->defaultCrop();
    const uint64_t raw = dng->rawSize();
    const double w = crop.width(), h = crop.height(), rw = pairLow(raw), rh = pairHigh(raw);
    const double full = rw * rw + rh * rh;
    if (!(full > 0.0)) return false;
    // Start 2 passes the two leading values; start 8 also passes the first plane's six, so three
    // planes use the second one's radial terms. The ratio rescales the squared radius from the
    // full raw diagonal to the crop's: a 6000 x 4000 crop of 6048 x 4032 gives about 0.984.
    out = radialPolynomial(p, p.size() == 8 ? 2 : 8, (w * w + h * h) / full);
    return true;
}

// Scales and flag are written together, so a flag of 1 from here comes with its data.
void setScales(bk::MutableDictionary* d, const Scales& s) {
    d->setValue("inputScales", FLVector::create(s.data(), s.size()));
    setInt32(d, "inputLDCExecuteFlags", 1);
}

constexpr size_t kProviderKinds = 16;
// Atomic entries let a provider be registered while another thread looks one up; an empty entry
// reads as null.
std::array<std::atomic<MakerLensScalesProvider>, kProviderKinds> gLensScales{};
std::array<std::atomic<MakerVignetteTableProvider>, kProviderKinds> gVignetteTables{};

// A maker kind through its family's provider; the correction is off without one (kind 9: no key).
void addMakerScales(CRawImage& raw, uint32_t kind, bk::MutableDictionary* d) {
    MakerLensScalesProvider provider = kind < kProviderKinds ? gLensScales[kind].load() : nullptr;
    if (!provider) {
        if (kind != 9) setInt32(d, "inputLDCExecuteFlags", 0);
        return;
    }
    Scales s;
    switch (provider(raw, s)) {
        // Absent leaves the dictionary as it was, while off writes an explicit 0.
        case MakerLensScales::absent: return;
        case MakerLensScales::off: setInt32(d, "inputLDCExecuteFlags", 0); return;
        case MakerLensScales::found: break;
    }
    const bool finite = std::all_of(s.begin(), s.end(), [](double v) { return std::isfinite(v); });
    // Provider output is checked here because setScales stores whatever it gets: one NaN or a
    // wrong count turns the correction off.
    if (s.size() != kScaleCount || !finite) {
        std::fprintf(stderr, "Lens distortion correction of kind %u disabled because of unusable lens data\n", kind);
        setInt32(d, "inputLDCExecuteFlags", 0);
        return;
    }
    setScales(d, s);
}

}  // namespace

// A later call for the same kind replaces the earlier provider, null removes it, and kinds from 16
// up are ignored.
void provideMakerLensScales(uint32_t kind, MakerLensScalesProvider provider) {
    if (kind < kProviderKinds) gLensScales[kind].store(provider);
}

void provideMakerVignetteTable(uint32_t kind, MakerVignetteTableProvider provider) {
    if (kind < kProviderKinds) gVignetteTables[kind].store(provider);
}

// X must ascend for the binary search. Values outside it take the nearest end of Y. For X = 0,
// 0.5, 1 and Y = 1, 1.1, 1.3, x = 0.75 falls halfway between the last two and gives 1.2.
double interpolateTable(double x, const std::vector<double>& X, const std::vector<double>& Y) {
    if (X.size() != Y.size() || X.empty()) throwTelmoraException();
    const size_t i = size_t(std::upper_bound(X.begin(), X.end(), x) - X.begin());
    if (i == X.size()) return Y.back();
    if (i == 0) return Y.front();
    const size_t lo = i - 1;
    const double t = std::clamp(std::fabs(x - X[lo]) / std::max(std::fabs(X[i] - X[lo]), 1e-9), 0.0, 1.0);
    return (1.0 - t) * Y[lo] + t * Y[i];
}

// Callers must allow for three outcomes: scales with flag 1, flag 0, or an untouched dictionary.
// The last happens for kinds 3 and 7 without usable data and for kinds not listed.
void addLensDistortionScales(CRawImage& raw, bk::MutableDictionary* d) {
    if (!raw.applyVendorLensDistortionCorrection()) {
        setInt32(d, "inputLDCExecuteFlags", 0);
        return;
    }
    Scales s;
    switch (raw.lensCorrectionFilter()) {
        case 5:
            if (genericScales(raw.lensCorrectionParameters(), raw.parser()->focalLength("IFD0:EXIF"), s))
                setScales(d, s);
            else
                setInt32(d, "inputLDCExecuteFlags", 0);
            return;
        case 3: {
            const std::vector<double> p = raw.lensCorrectionParameters();
            // Eight values are required, but only the first four enter the radial scales.
            if (p.size() == 8) setScales(d, radialPolynomial(p, 0, 1.0));
            return;
        }
        case 7:
            if (warpRectilinearScales(raw.parser(), s)) setScales(d, s);
            return;
        case 2: {
            const std::vector<double> p = raw.lensCorrectionParameters();
            if (p.size() != 8) throwTelmoraException();
            const geomRect_t crop = raw.effectiveCropRect();
            const double hw = crop.size.width / 2, hh = crop.size.height / 2;
            const double rho = std::sqrt(hw * hw + hh * hh) / p[0];
            s.resize(kScaleCount);
            for (size_t i = 0; i < kScaleCount; ++i) {
                const double u = radiusAt(i) * radiusAt(i) * rho;
                double v = p[7];
                // Horner's scheme from p[7] down to p[1], giving p[1] + p[2] u + ... + p[7] u^6;
                // p[0] is no coefficient, it only scales the radius.
                for (size_t k = 7; k-- > 1;) v = v * u + p[k];
                s[i] = std::min(v, 1.0);
            }
            setScales(d, s);
            return;
        }
        // The maker models of these kinds come with their cameras' parsers.
        case 1:
        case 4:
        case 6:
        case 8:
        case 9:
        case 10: addMakerScales(raw, raw.lensCorrectionFilter(), d); return;
        default: return;
    }
}

namespace {

// The interleaved red, green and blue gains of the file's gain maps; null, or the reason they cannot
// be used. CTelmoraException for maps whose plane counts or lengths break the layouts.
const char* gainMapData(const std::vector<dngGainMap_s>& maps, uint32_t pattern, std::vector<float>& data) {
    if (maps.size() == 1) {
        const dngGainMap_s& m = maps.front();
        if (m.planes != 1 && m.planes != 3) throwTelmoraException();
        if (m.gains.empty()) throwTelmoraException();
        const std::vector<float>& first = m.gains[0];
        // A plane without gains of its own takes those of plane 0.
        const std::vector<float>* planes[3];
        // Longer planes are accepted, but only as many gains as plane 0 has are read from them.
        for (size_t k = 0; k < 3; ++k)
            planes[k] = k < m.gains.size() && m.gains[k].size() >= first.size() ? &m.gains[k] : &first;
        data.resize(first.size() * 3);
        for (size_t p = 0; p < first.size(); ++p)
            for (size_t k = 0; k < 3; ++k) data[3 * p + k] = (*planes[k])[p];
        return nullptr;
    }
    if (maps.size() != 4) return "Unexpected size of gainmap parameters";
    // The first pass checks maps[0] itself, so its gains[0] exists when later maps are compared
    // with it.
    for (const dngGainMap_s& m : maps)
        if (m.planes != 1 || m.gains.size() != 1 || m.gains[0].size() != maps[0].gains[0].size())
            throwTelmoraException();
    const std::vector<float>* roles[4] = {nullptr, nullptr, nullptr, nullptr};  // red, green, blue, other green
    for (const dngGainMap_s& m : maps) {
        const double x = std::trunc(m.left), y = std::trunc(m.top);
        if ((x != 0.0 && x != 1.0) || (y != 0.0 && y != 1.0)) return "bad CFA index";
        // The map's offset in the 2x2 cell picks two bits of the pattern's low byte, from the high
        // end down. Read this way 2 is red and 0 is blue: 0x94 gives 2 at (0, 0), 1 at (1, 0) and
        // (0, 1), and 0 at (1, 1).
        const uint32_t s = uint32_t(2 * x + 4 * y);
        const uint32_t color = (pattern & (0xC0u >> s)) >> (6 - s);
        if (color == 3) return "Unexpected CFA pattern";
        const size_t role = color == 2 ? 0 : color == 0 ? 2 : roles[1] ? 3 : 1;
        // Four maps with no role taken twice fill all four roles, so the pointers used below are
        // not null.
        if (roles[role]) return "bad CFA index";
        roles[role] = &m.gains[0];
    }
    // Only one green goes into the three-channel output, so the two must be exactly equal or a
    // gain would be lost.
    if (*roles[1] != *roles[3]) return "mismatch in green channels";
    const size_t n = roles[0]->size();
    data.resize(n * 3);
    for (size_t p = 0; p < n; ++p)
        for (size_t k = 0; k < 3; ++k) data[3 * p + k] = (*roles[k])[p];
    return nullptr;
}

}  // namespace

void addGainMapInputs(CRawImage& raw, bk::MutableDictionary* d) {
    setInt32(d, "inputGainMapExecute", 0);
    if (!raw.applyGainMap() || raw.gainMapFilter() != 1) return;
    auto* dng = dynamic_cast<CAdobeDNGImageParser*>(raw.parser());
    if (!dng) return;
    const std::vector<dngGainMap_s> maps = dng->gainMaps();
    std::vector<float> data;
    // An empty list also returns a reason, so maps.front() below has an element.
    if (const char* reason = gainMapData(maps, raw.cfaPattern(), data)) {
        std::fprintf(stderr, "Gain Map will be ignored because of %s\n", reason);
        return;
    }
    const dngGainMap_s& first = maps.front();
    setInt32(d, "inputGainMapExecute", 1);
    d->setValue("inputGainMapStartPlane", numberFromUInt32(first.plane));
    // Three planes whatever the file had, because gainMapData writes three gains per point: a 17 x
    // 13 map gives 663 floats.
    d->setValue("inputGainMapNumPlanes", numberFromUInt32(3));
    d->setValue("inputGainMapApplyRegion", FLVector::create({first.left, first.top, first.width, first.height}));
    d->setValue("inputGainMapSize", FLVector::create({first.mapPointsH, first.mapPointsV}));
    d->setValue("inputGainMapData", bk::Data::create(data.data(), data.size() * sizeof(float)));
}

void addRadialVignetteInputs(CRawImage& raw, bk::MutableDictionary* d) {
    setInt32(d, "inputVignetteExecute", 0);
    auto* dng = dynamic_cast<CAdobeDNGImageParser*>(raw.parser());
    if (!dng) return;
    // Only the first such opcode is used; further ones are ignored.
    std::vector<COpcodeRef> found = dng->opcodesWithID(kOpcodeFixVignetteRadial);
    if (found.empty()) return;
    auto v = std::dynamic_pointer_cast<COpcodeFixVignetteRadial>(found.front());
    if (!v) return;
    setInt32(d, "inputVignetteExecute", 1);
    setDouble(d, "inputVignetteK0", v->k0);
    setDouble(d, "inputVignetteK1", v->k1);
    setDouble(d, "inputVignetteK2", v->k2);
    setDouble(d, "inputVignetteK3", v->k3);
    setDouble(d, "inputVignetteK4", v->k4);
    d->setValue("inputVignetteCenter", FLVector::create({v->cx, v->cy}));
}

// The Fuji and Nikon tables are read by their cameras' parsers; without them there is no table.
void addVignetteTableInputs(CRawImage& raw, bk::MutableDictionary* d) {
    setInt32(d, "inputVignetteTableExecute", 0);
    const uint32_t kind = raw.lensVignetteCorrectionFilter();
    // This also keeps the index within gVignetteTables.
    if (kind != 1 && kind != 2) return;
    MakerVignetteTableProvider provider = gVignetteTables[kind].load();
    std::vector<float> gains;
    if (!provider || !provider(raw, gains) || gains.empty()) return;
    if (!std::all_of(gains.begin(), gains.end(), [](float v) { return std::isfinite(v); })) {
        std::fprintf(stderr, "Vignette table of kind %u ignored because of unusable lens data\n", kind);
        return;
    }
    d->setValue("inputVignetteTableData", bk::Data::create(gains.data(), gains.size() * sizeof(float)));
    // The size counts gains, not bytes: 32 gains are 128 bytes of data.
    d->setValue("inputVignetteTableDataSize", numberFromUInt32(uint32_t(gains.size())));
    setInt32(d, "inputVignetteTableExecute", 1);
}

// Lens accessors

bool CRawImage::lensCorrectionAvailable() { return applyLensCorrection(); }
uint32_t CRawImage::lensCorrectionVersion() { return 0; }

// The plugin's answer wins when it has one; otherwise correction applies to DNG methods from
// version 7 on.
bool CRawImage::applyLensCorrection() {
    bool apply = false;
    if (mCameraPlugin->applyLensCorrection(apply, [] { return bk::Ref<bk::Object>(bk::retained(bk::Boolean::of(false))); }))
        return apply;
    return isDngMethod() && methodVersion() >= 7;
}

std::vector<double> CRawImage::chromaticAberrationParameters() {
    std::vector<double> values;
    if (mCameraPlugin->chromaticAberrationParameters(
            values, [] { return bk::Ref<bk::Object>(bk::MutableArray::create()); }))
        return values;
    return {};
}

// Without a plugin answer the kind is 0, for which addVignetteTableInputs writes no table.
uint32_t CRawImage::lensVignetteCorrectionFilter() {
    uint32_t kind = 0;
    if (mCameraPlugin->lensVignetteCorrectionFilter(
            kind, [] { return bk::Ref<bk::Object>(bk::Number::create(int32_t(0))); }))
        return kind;
    return 0;
}

std::vector<double> CRawImage::reservedParameterVector() { return {}; }
