#include "unpack/opcodes/COpcodes.h"

#include <algorithm>
#include <cmath>

#include "platform/mw/MW.h"

using namespace opcode_detail;

namespace opcode_detail {

void requireBytes(CStream& stream, uint64_t count, uint64_t size) {
    const int64_t position = stream.tell().value();
    const int64_t end = int64_t(stream.size().value());
    if (position < 0 || position > end) throwTelmoraException();
    if (size != 0 && count > uint64_t(end - position) / size) throwTelmoraException();
}

const char* areaUnusableReason(const opcodeArea_s& a, const opcodeImage_s& image) {
    if (a.bottom < a.top || a.right < a.left) return "its area is inside out";
    if (a.rowPitch == 0 || a.colPitch == 0) return "its area has a pitch of 0";
    if (a.planes == 0 || a.plane >= image.planes) return "its planes are not planes of the image";
    if (std::max<int64_t>(a.top, image.top) >= std::min<int64_t>(a.bottom, image.bottom) ||
        std::max<int64_t>(a.left, image.left) >= std::min<int64_t>(a.right, image.right))
        return "its area lies outside the image";
    return nullptr;
}

opcodeArea_s readArea(CStream& s) {
    opcodeArea_s a;
    a.top = s.readUInt32();
    a.left = s.readUInt32();
    a.bottom = s.readUInt32();
    a.right = s.readUInt32();
    a.plane = s.readUInt32();
    a.planes = s.readUInt32();
    a.rowPitch = s.readUInt32();
    a.colPitch = s.readUInt32();
    return a;
}

}  // namespace opcode_detail

namespace {

CStream& checked(const CStreamRef& stream) {
    if (!stream) throwTelmoraException();
    return *stream;
}

template <typename Range>
bool allFinite(const Range& values) {
    return std::all_of(std::begin(values), std::end(values), [](double v) { return std::isfinite(v); });
}

}  // namespace

bool opcodeSelection_s::skips(const COpcodeBase& op) const {
    if (op.opcodeID() < 32 && (skippedIDs & (1u << op.opcodeID()))) return true;
    return std::find(skippedOpcodes.begin(), skippedOpcodes.end(), &op) != skippedOpcodes.end();
}

bool opcodeRunsOn(const COpcodeBase& op, const opcodeImage_s& image, const char* listName, size_t index,
                  const char* imageReason) {
    const char* reason = imageReason              ? imageReason
                         : image.isEmpty()        ? "the image has no pixels left"
                         : image.planes == 0      ? "the image has no planes"
                                                  : op.unusableReason(image);
    if (!reason) return true;
    if (op.isOptional()) {
        mw::log("DNG opcodes: %s opcode %u (%s) skipped: %s", listName, unsigned(index), op.name(), reason);
        return false;
    }
    mw::log("DNG opcodes: %s opcode %u (%s) cannot be applied: %s", listName, unsigned(index), op.name(), reason);
    throwTelmoraException();
}

// ---- Sample maps

const char* COpcodeSampleMap::unusableReason(const opcodeImage_s& image) const {
    if (const char* r = areaUnusableReason(mappedArea(image), image)) return r;
    return parameterReason(image);
}

bool COpcodeSampleMap::mapsSample(const opcodeArea_s& a, const opcodeImage_s& image, int64_t column, int64_t row,
                                  uint32_t plane) {
    if (plane < a.plane || plane - a.plane >= a.planes || plane >= image.planes) return false;
    if (column < image.left || column >= image.right || row < image.top || row >= image.bottom) return false;
    if (column < int64_t(a.left) || column >= int64_t(a.right) || row < int64_t(a.top) || row >= int64_t(a.bottom))
        return false;
    return (column - a.left) % a.colPitch == 0 && (row - a.top) % a.rowPitch == 0;
}

void COpcodeMapTable::mapRun(double* values, const int64_t*, const double*, size_t n, int64_t, double, uint32_t,
                             const opcodeImage_s&) const {
    const size_t last = table.size() - 1;
    for (size_t i = 0; i < n; ++i) values[i] = table[std::min<size_t>(opcodeCode(values[i]), last)] / 65535.0;
}

void COpcodeMapPolynomial::mapRun(double* values, const int64_t*, const double*, size_t n, int64_t, double,
                                  uint32_t, const opcodeImage_s&) const {
    for (size_t i = 0; i < n; ++i) values[i] = evaluate(values[i]);
}

const char* COpcodeMapPolynomial::parameterReason(const opcodeImage_s&) const {
    return allFinite(coefficients) ? nullptr : "its coefficients are not finite";
}

opcodeArea_s COpcodeGainMap::mappedArea(const opcodeImage_s&) const {
    return opcodeArea_s{Top, Left, Bottom, Right, Plane, Planes, RowPitch, ColPitch};
}

const char* COpcodeGainMap::parameterReason(const opcodeImage_s&) const {
    if (MapPointsV == 0 || MapPointsH == 0 || MapPlanes == 0) return "its map has no points";
    const double placement[4] = {MapSpacingV, MapSpacingH, MapOriginV, MapOriginH};
    if (!allFinite(placement)) return "its map placement is not finite";
    if ((MapPointsV > 1 && !(MapSpacingV > 0)) || (MapPointsH > 1 && !(MapSpacingH > 0)))
        return "its map spacing is not positive";
    if (!allFinite(gains)) return "its gains are not finite";
    return nullptr;
}

namespace {

// The map coordinate of a relative position: index i0, the next index and the weight of the next.
struct mapStep_s {
    size_t i0, i1;
    double t;
};
mapStep_s mapStep(double relative, double origin, double spacing, uint32_t points) {
    if (points <= 1) return {0, 0, 0.0};
    double f = (relative - origin) / spacing;
    f = std::clamp(f, 0.0, double(points - 1));
    const size_t i0 = std::min<size_t>(size_t(f), points - 2);
    return {i0, i0 + 1, f - double(i0)};
}

}  // namespace

void COpcodeGainMap::mapRun(double* values, const int64_t*, const double* centres, size_t n, int64_t, double v,
                            uint32_t plane, const opcodeImage_s& image) const {
    const double w = double(image.width()), h = double(image.height());
    const size_t mp = std::min<size_t>(plane - Plane, MapPlanes - 1);
    const mapStep_s sv = mapStep((v - double(image.top)) / h, MapOriginV, MapSpacingV, MapPointsV);
    auto gain = [&](size_t row, size_t col) { return double(gains[(row * MapPointsH + col) * MapPlanes + mp]); };
    for (size_t i = 0; i < n; ++i) {
        const mapStep_s sh = mapStep((centres[i] - double(image.left)) / w, MapOriginH, MapSpacingH, MapPointsH);
        const double top = gain(sv.i0, sh.i0) * (1 - sh.t) + gain(sv.i0, sh.i1) * sh.t;
        const double bottom = gain(sv.i1, sh.i0) * (1 - sh.t) + gain(sv.i1, sh.i1) * sh.t;
        values[i] *= top * (1 - sv.t) + bottom * sv.t;
    }
}

opcodeArea_s COpcodeFixVignetteRadial::mappedArea(const opcodeImage_s& image) const {
    auto edge = [](int64_t e) { return uint32_t(std::clamp<int64_t>(e, 0, UINT32_MAX)); };
    return opcodeArea_s{edge(image.top), edge(image.left), edge(image.bottom), edge(image.right), 0, image.planes, 1, 1};
}

const char* COpcodeFixVignetteRadial::parameterReason(const opcodeImage_s&) const {
    const double all[7] = {k0, k1, k2, k3, k4, cx, cy};
    return allFinite(all) ? nullptr : "its coefficients are not finite";
}

void COpcodeFixVignetteRadial::mapRun(double* values, const int64_t*, const double* centres, size_t n, int64_t,
                                      double v, uint32_t, const opcodeImage_s& image) const {
    const opcodeFrame_s f = opcodeFrameFor(image, cx, cy);
    const double dy = (v - f.cy) / f.m;
    for (size_t i = 0; i < n; ++i) {
        const double dx = (centres[i] - f.cx) / f.m;
        const double r2 = dx * dx + dy * dy;
        values[i] *= 1 + r2 * (k0 + r2 * (k1 + r2 * (k2 + r2 * (k3 + r2 * k4))));
    }
}

const char* COpcodePerLine::parameterReason(const opcodeImage_s&) const {
    const uint64_t span = perRow() ? area.bottom - area.top : area.right - area.left;
    const uint64_t pitch = perRow() ? area.rowPitch : area.colPitch;
    if (values.size() != (span + pitch - 1) / pitch) return "its values do not match its area";
    return allFinite(values) ? nullptr : "its values are not finite";
}

void COpcodePerLine::mapRun(double* out, const int64_t* columns, const double*, size_t n, int64_t row, double,
                            uint32_t, const opcodeImage_s&) const {
    const bool mul = scales();
    if (perRow()) {
        const double k = values[size_t((row - area.top) / area.rowPitch)];
        for (size_t i = 0; i < n; ++i) out[i] = mul ? out[i] * k : out[i] + k;
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        const double k = values[size_t((columns[i] - area.left) / area.colPitch)];
        out[i] = mul ? out[i] * k : out[i] + k;
    }
}

// ---- Bad pixels

const char* COpcodeBadPixels::unusableReason(const opcodeImage_s&) const { return nullptr; }

const char* COpcodeFixBadPixelsList::unusableReason(const opcodeImage_s& image) const {
    uint64_t listed = 0;
    for (const rect_s& q : rects) {
        if (q.bottom < q.top || q.right < q.left) return "a rectangle is inside out";
        const int64_t h = std::min<int64_t>(q.bottom, image.bottom) - std::max<int64_t>(q.top, image.top);
        const int64_t w = std::min<int64_t>(q.right, image.right) - std::max<int64_t>(q.left, image.left);
        if (h > 0 && w > 0) listed += uint64_t(h) * uint64_t(w);
    }
    if (listed > 2 * uint64_t(std::max<int64_t>(image.width() * image.height(), 0)))
        return "its rectangles hold more pixels than the image";
    return nullptr;
}

// ---- Warps

opcodeFrame_s opcodeFrameFor(const opcodeImage_s& image, double centerX, double centerY) {
    opcodeFrame_s f;
    f.cx = double(image.left) + centerX * double(image.width());
    f.cy = double(image.top) + centerY * double(image.height());
    double m = 0;
    for (int64_t x : {image.left, image.right})
        for (int64_t y : {image.top, image.bottom}) m = std::max(m, std::hypot(double(x) - f.cx, double(y) - f.cy));
    f.m = m > 0 && std::isfinite(m) ? m : 1.0;
    return f;
}

const char* COpcodeWarp::unusableReason(const opcodeImage_s& image) const {
    if (image.mosaic) return "a mosaic has no planes to warp";
    if (planeCount() != 1 && planeCount() != image.planes) return "its planes do not match the image's";
    return finite() ? nullptr : "its coefficients are not finite";
}

void COpcodeWarpRectilinear::sourcePoint(double u, double v, uint32_t plane, const opcodeFrame_s& f, double& su,
                                         double& sv) const {
    const plane_s& p = mPlanes[std::min<size_t>(plane, mPlanes.size() - 1)];
    const double dx = (u - f.cx) / f.m, dy = (v - f.cy) / f.m;
    const double r2 = dx * dx + dy * dy;
    const double radial = p.kr[0] + r2 * (p.kr[1] + r2 * (p.kr[2] + r2 * p.kr[3]));
    const double tx = p.kt[0] * 2 * dx * dy + p.kt[1] * (r2 + 2 * dx * dx);
    const double ty = p.kt[1] * 2 * dx * dy + p.kt[0] * (r2 + 2 * dy * dy);
    su = f.cx + f.m * (radial * dx + tx);
    sv = f.cy + f.m * (radial * dy + ty);
}

bool COpcodeWarpRectilinear::finite() const {
    if (!std::isfinite(mCenterX) || !std::isfinite(mCenterY)) return false;
    return std::all_of(mPlanes.begin(), mPlanes.end(), [](const plane_s& p) { return allFinite(p.kr) && allFinite(p.kt); });
}

void COpcodeWarpFisheye::sourcePoint(double u, double v, uint32_t plane, const opcodeFrame_s& f, double& su,
                                     double& sv) const {
    const std::vector<double>& k = mPlanes[std::min<size_t>(plane, mPlanes.size() - 1)];
    const double dx = (u - f.cx) / f.m, dy = (v - f.cy) / f.m;
    const double r = std::hypot(dx, dy);
    if (r == 0) {
        su = f.cx, sv = f.cy;
        return;
    }
    const double t = std::atan(r), t2 = t * t;
    const double g = t * (k[0] + t2 * (k[1] + t2 * (k[2] + t2 * k[3])));
    su = f.cx + f.m * dx * g / r;
    sv = f.cy + f.m * dy * g / r;
}

bool COpcodeWarpFisheye::finite() const {
    if (!std::isfinite(mCenterX) || !std::isfinite(mCenterY)) return false;
    return std::all_of(mPlanes.begin(), mPlanes.end(), [](const std::vector<double>& p) { return allFinite(p); });
}

// ---- Geometry

const char* COpcodeTrimBounds::unusableReason(const opcodeImage_s& image) const {
    if (bottom < top || right < left) return "its rectangle is inside out";
    if (std::max<int64_t>(top, image.top) >= std::min<int64_t>(bottom, image.bottom) ||
        std::max<int64_t>(left, image.left) >= std::min<int64_t>(right, image.right))
        return "its rectangle lies outside the image";
    return nullptr;
}

void COpcodeTrimBounds::narrow(opcodeImage_s& image) const {
    image.top = std::max<int64_t>(image.top, top);
    image.left = std::max<int64_t>(image.left, left);
    image.bottom = std::min<int64_t>(image.bottom, bottom);
    image.right = std::min<int64_t>(image.right, right);
}

COpcodeWarpRectilinear::COpcodeWarpRectilinear(uint32_t flags, const CStreamRef& stream) : COpcodeWarp(flags) {
    CStream& s = checked(stream);
    CBigEndianScope be(s);
    const uint32_t n = s.readUInt32();
    if (n < 1 || n > 4) throwTelmoraException();
    requireBytes(s, uint64_t(n) * 6 + 2, 8);
    mPlanes.resize(n);
    for (auto& p : mPlanes) {
        for (double& k : p.kr) k = s.readDouble();
        for (double& k : p.kt) k = s.readDouble();
    }
    mCenterX = s.readDouble();
    mCenterY = s.readDouble();
}

std::vector<double> COpcodeWarpRectilinear::flattenedCoefficients() const {
    std::vector<double> v{mCenterX, mCenterY};
    for (const auto& p : mPlanes) {
        v.insert(v.end(), p.kr, p.kr + 4);
        v.insert(v.end(), p.kt, p.kt + 2);
    }
    return v;
}

COpcodeWarpFisheye::COpcodeWarpFisheye(uint32_t flags, const CStreamRef& stream) : COpcodeWarp(flags) {
    CStream& s = checked(stream);
    CBigEndianScope be(s);
    const uint32_t n = s.readUInt32();
    if (n < 1 || n > 4) throwTelmoraException();
    requireBytes(s, uint64_t(n) * 4 + 2, 8);
    mPlanes.resize(n);
    for (auto& p : mPlanes)
        for (int i = 0; i < 4; ++i) p.push_back(s.readDouble());
    mCenterX = s.readDouble();
    mCenterY = s.readDouble();
}

COpcodeFixVignetteRadial::COpcodeFixVignetteRadial(uint32_t flags, const CStreamRef& stream) : COpcodeSampleMap(flags) {
    CStream& s = checked(stream);
    CBigEndianScope be(s);
    k0 = s.readDouble();
    k1 = s.readDouble();
    k2 = s.readDouble();
    k3 = s.readDouble();
    k4 = s.readDouble();
    cx = s.readDouble();
    cy = s.readDouble();
}

COpcodeFixVignetteRadial::COpcodeFixVignetteRadial(uint32_t flags, double k0_, double k1_, double k2_, double k3_,
                                                   double k4_, double cx_, double cy_)
    : COpcodeSampleMap(flags), k0(k0_), k1(k1_), k2(k2_), k3(k3_), k4(k4_), cx(cx_), cy(cy_) {}

COpcodeFixBadPixelsConstant::COpcodeFixBadPixelsConstant(uint32_t flags, const CStreamRef& stream)
    : COpcodeBadPixels(flags) {
    CStream& s = checked(stream);
    CBigEndianScope be(s);
    constant = s.readUInt32();
    bayerPhase = s.readUInt32();
}

COpcodeFixBadPixelsList::COpcodeFixBadPixelsList(uint32_t flags, const CStreamRef& stream) : COpcodeBadPixels(flags) {
    CStream& s = checked(stream);
    CBigEndianScope be(s);
    bayerPhase = s.readUInt32();
    const uint32_t pointCount = s.readUInt32();
    const uint32_t rectCount = s.readUInt32();
    requireBytes(s, uint64_t(pointCount) * 2 + uint64_t(rectCount) * 4, 4);
    points.resize(pointCount);
    for (auto& p : points) {
        p.row = s.readUInt32();
        p.column = s.readUInt32();
    }
    rects.resize(rectCount);
    for (auto& r : rects) {
        r.top = s.readUInt32();
        r.left = s.readUInt32();
        r.bottom = s.readUInt32();
        r.right = s.readUInt32();
    }
    mSorted.reserve(points.size());
    for (const point_s& p : points) mSorted.push_back((uint64_t(p.row) << 32) | p.column);
    std::sort(mSorted.begin(), mSorted.end());
}

COpcodeTrimBounds::COpcodeTrimBounds(uint32_t flags, const CStreamRef& stream) : COpcodeBase(flags) {
    CStream& s = checked(stream);
    CBigEndianScope be(s);
    top = s.readUInt32();
    left = s.readUInt32();
    bottom = s.readUInt32();
    right = s.readUInt32();
}

COpcodeMapTable::COpcodeMapTable(uint32_t flags, const CStreamRef& stream) : COpcodeSampleMap(flags) {
    CStream& s = checked(stream);
    CBigEndianScope be(s);
    area = readArea(s);
    const uint32_t n = s.readUInt32();
    if (n == 0 || n > 65536) throwTelmoraException();
    requireBytes(s, n, 2);
    table.resize(n);
    for (auto& v : table) v = s.readUInt16();
}

COpcodeMapPolynomial::COpcodeMapPolynomial(uint32_t flags, const CStreamRef& stream) : COpcodeSampleMap(flags) {
    CStream& s = checked(stream);
    CBigEndianScope be(s);
    area = readArea(s);
    const uint32_t degree = s.readUInt32();
    if (degree > 8) throwTelmoraException();
    requireBytes(s, uint64_t(degree) + 1, 8);
    coefficients.resize(degree + 1);
    for (auto& c : coefficients) c = s.readDouble();
}

COpcodeMapPolynomial::COpcodeMapPolynomial(uint32_t flags, const opcodeArea_s& a, std::vector<double> c)
    : COpcodeSampleMap(flags), area(a), coefficients(std::move(c)) {
    if (coefficients.empty() || coefficients.size() > 9) throwTelmoraException();
}

double COpcodeMapPolynomial::evaluate(double x) const {
    double v = 0;
    for (size_t i = coefficients.size(); i-- > 0;) v = v * x + coefficients[i];
    return v;
}

COpcodeGainMap::COpcodeGainMap(uint32_t flags, const CStreamRef& stream) : COpcodeSampleMap(flags) {
    CStream& s = checked(stream);
    CBigEndianScope be(s);
    const opcodeArea_s a = readArea(s);
    Top = a.top;
    Left = a.left;
    Bottom = a.bottom;
    Right = a.right;
    Plane = a.plane;
    Planes = a.planes;
    RowPitch = a.rowPitch;
    ColPitch = a.colPitch;
    // The area's width and height are Right - Left and Bottom - Top: an area turned inside out is malformed.
    if (Right < Left || Bottom < Top) throwTelmoraException();
    MapPointsV = s.readUInt32();
    MapPointsH = s.readUInt32();
    MapSpacingV = s.readDouble();
    MapSpacingH = s.readDouble();
    MapOriginV = s.readDouble();
    MapOriginH = s.readDouble();
    MapPlanes = s.readUInt32();
    const uint64_t count = (safeuint64(MapPointsV) * MapPointsH * MapPlanes).value();
    requireBytes(s, count, 4);
    gains.resize(size_t(count));
    for (auto& g : gains) g = s.readFloat();
}

std::vector<float> COpcodeGainMap::planeGains(uint32_t p) const {
    if (p >= MapPlanes) return {};
    std::vector<float> out;
    out.reserve(size_t(MapPointsV) * MapPointsH);
    for (size_t i = p; i < gains.size(); i += MapPlanes) out.push_back(gains[i]);
    return out;
}

COpcodePerLine::COpcodePerLine(uint32_t flags, const CStreamRef& stream) : COpcodeSampleMap(flags) {
    CStream& s = checked(stream);
    CBigEndianScope be(s);
    area = readArea(s);
    const uint32_t n = s.readUInt32();
    requireBytes(s, n, 4);
    values.resize(n);
    for (auto& v : values) v = s.readFloat();
}

COpcodeRef createOpcode(uint32_t id, uint32_t flags, const CStreamRef& stream) {
    switch (id) {
        case kOpcodeWarpRectilinear: return std::make_shared<COpcodeWarpRectilinear>(flags, stream);
        case kOpcodeWarpFisheye: return std::make_shared<COpcodeWarpFisheye>(flags, stream);
        case kOpcodeFixVignetteRadial: return std::make_shared<COpcodeFixVignetteRadial>(flags, stream);
        case kOpcodeFixBadPixelsConstant: return std::make_shared<COpcodeFixBadPixelsConstant>(flags, stream);
        case kOpcodeFixBadPixelsList: return std::make_shared<COpcodeFixBadPixelsList>(flags, stream);
        case kOpcodeTrimBounds: return std::make_shared<COpcodeTrimBounds>(flags, stream);
        case kOpcodeMapTable: return std::make_shared<COpcodeMapTable>(flags, stream);
        case kOpcodeMapPolynomial: return std::make_shared<COpcodeMapPolynomial>(flags, stream);
        case kOpcodeGainMap: return std::make_shared<COpcodeGainMap>(flags, stream);
        case kOpcodeDeltaPerRow: return std::make_shared<COpcodeDeltaPerRow>(flags, stream);
        case kOpcodeDeltaPerColumn: return std::make_shared<COpcodeDeltaPerColumn>(flags, stream);
        case kOpcodeScalePerRow: return std::make_shared<COpcodeScalePerRow>(flags, stream);
        case kOpcodeScalePerColumn: return std::make_shared<COpcodeScalePerColumn>(flags, stream);
        default: return nullptr;
    }
}

std::vector<COpcodeRef> parseOpcodeList(const uint8_t* bytes, uint32_t length) {
    std::vector<COpcodeRef> result;
    CStreamRef list = CStream::createForMemory(bytes, safeuint32(length));
    list->setByteOrder(kStreamBigEndian);
    const uint32_t n = list->readUInt32();
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t id = list->readUInt32();
        const uint32_t version = list->readUInt32();
        const uint32_t flags = list->readUInt32();
        const uint32_t parameterBytes = list->readUInt32();
        const uint32_t at = static_cast<uint32_t>(list->tell().value());
        if (parameterBytes > length - at) throwTelmoraException();
        if (version <= 0x01040000u && id >= 1 && id <= 13) {
            // An opcode reads only its own parameter bytes, never into the next record.
            CStreamRef parameters = CStream::createForMemory(bytes + at, safeuint32(parameterBytes));
            parameters->setByteOrder(kStreamBigEndian);
            if (COpcodeRef op = createOpcode(id, flags, parameters)) result.push_back(op);
        }
        list->seek(safeint32(uint64_t(parameterBytes)), kStreamSeekCur);
    }
    return result;
}
