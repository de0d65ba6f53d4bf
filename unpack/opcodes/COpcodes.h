#pragma once
// The thirteen DNG opcodes (DNG 1.4 parameter layouts and formulas). Each keeps its parameters;
// constructors from a stream read them at the stream's position. The stages that apply them (the sensor
// samples' stage, CDNGOpcodeProcessor, and the filter of OpcodeList3) drive four families: sample maps,
// bad-pixel fixes, warps and TrimBounds.

#include <algorithm>
#include <cmath>
#include <vector>

#include "unpack/opcodes/COpcodeBase.h"

// The 16-bit code of a normalised value, as MapTable and FixBadPixelsConstant read it: x limited to
// [0, 1], times 65535, rounded.
inline uint16_t opcodeCode(double x) {
    if (!(x > 0)) return 0;
    if (x >= 1) return 65535;
    return uint16_t(std::lround(x * 65535.0));
}

// ---- Sample maps

// Opcodes that change each sample where it stands: MapTable, MapPolynomial, GainMap, FixVignetteRadial and
// the per-row and per-column deltas and scales. Their results are not limited: the stage that stores them
// limits them to its own format.
class COpcodeSampleMap : public COpcodeBase {
public:
    using COpcodeBase::COpcodeBase;
    // The samples it maps: an area (list coordinates) with its planes and pitches. Its part inside the
    // image's bounds is mapped, on the pitch grid that starts at the area's top left.
    virtual opcodeArea_s mappedArea(const opcodeImage_s& image) const = 0;
    // Maps n samples of one row and plane in place. values are normalised; columns are the samples'
    // columns and centres their pixels' centres (u); row is their row and v its centre. Every sample lies on
    // the area's pitch grid.
    virtual void mapRun(double* values, const int64_t* columns, const double* centres, size_t n, int64_t row,
                        double v, uint32_t plane, const opcodeImage_s& image) const = 0;
    // The area's reason, then the parameters' reason.
    const char* unusableReason(const opcodeImage_s& image) const override;
    // Whether the sample (column, row, plane) lies in area (as mappedArea answered it) on its pitches and
    // inside the image's bounds.
    static bool mapsSample(const opcodeArea_s& area, const opcodeImage_s& image, int64_t column, int64_t row,
                           uint32_t plane);

protected:
    // Why the parameters cannot be used on image (not finite, not matching the area), or null.
    virtual const char* parameterReason(const opcodeImage_s&) const { return nullptr; }
};

// Codes at or beyond the table's size take its last entry; the result is the entry / 65535.
class COpcodeMapTable : public COpcodeSampleMap {
public:
    COpcodeMapTable(uint32_t flags, const CStreamRef& stream);
    uint32_t opcodeID() const override { return kOpcodeMapTable; }
    const char* name() const override { return "MapTable"; }
    opcodeArea_s mappedArea(const opcodeImage_s&) const override { return area; }
    void mapRun(double* values, const int64_t* columns, const double* centres, size_t n, int64_t row, double v,
                uint32_t plane, const opcodeImage_s& image) const override;
    opcodeArea_s area;
    std::vector<uint16_t> table;
};

// x -> sum of coefficients[i] x^i, at x as it is (not limited to [0, 1]).
class COpcodeMapPolynomial : public COpcodeSampleMap {
public:
    COpcodeMapPolynomial(uint32_t flags, const CStreamRef& stream);
    COpcodeMapPolynomial(uint32_t flags, const opcodeArea_s& area, std::vector<double> coefficients);
    uint32_t opcodeID() const override { return kOpcodeMapPolynomial; }
    const char* name() const override { return "MapPolynomial"; }
    uint32_t degree() const { return uint32_t(coefficients.size() - 1); }
    // The polynomial at x (Horner).
    double evaluate(double x) const;
    opcodeArea_s mappedArea(const opcodeImage_s&) const override { return area; }
    void mapRun(double* values, const int64_t* columns, const double* centres, size_t n, int64_t row, double v,
                uint32_t plane, const opcodeImage_s& image) const override;
    opcodeArea_s area;
    std::vector<double> coefficients;  // degree + 1 values, constant first

protected:
    const char* parameterReason(const opcodeImage_s&) const override;
};

// The gain at a pixel's centre, placed relative to the image's bounds (0 at the top or left edge, 1 at
// the bottom or right edge), interpolated bilinearly between the map points around it and taken from the
// nearest edge point beyond the map; samples are multiplied by it. Plane p uses map plane p - Plane, the
// last map plane when there are fewer.
class COpcodeGainMap : public COpcodeSampleMap {
public:
    COpcodeGainMap(uint32_t flags, const CStreamRef& stream);
    uint32_t opcodeID() const override { return kOpcodeGainMap; }
    const char* name() const override { return "GainMap"; }
    // The gains of map plane p, row by row; empty when p is not below MapPlanes.
    std::vector<float> planeGains(uint32_t p) const;
    opcodeArea_s mappedArea(const opcodeImage_s&) const override;
    void mapRun(double* values, const int64_t* columns, const double* centres, size_t n, int64_t row, double v,
                uint32_t plane, const opcodeImage_s& image) const override;

    uint32_t Top = 0, Left = 0, Bottom = 0, Right = 0, Plane = 0, Planes = 0, RowPitch = 0, ColPitch = 0;
    uint32_t MapPointsV = 0, MapPointsH = 0;
    double MapSpacingV = 0, MapSpacingH = 0, MapOriginV = 0, MapOriginH = 0;
    uint32_t MapPlanes = 0;
    std::vector<float> gains;  // row by row, planes interleaved

protected:
    const char* parameterReason(const opcodeImage_s&) const override;
};

// Every sample of the image is multiplied by 1 + k0 r^2 + k1 r^4 + k2 r^6 + k3 r^8 + k4 r^10, r the
// distance of its pixel's centre from the optical centre (cx, cy as fractions of the bounds) divided by the
// distance from there to the bounds' farthest corner.
class COpcodeFixVignetteRadial : public COpcodeSampleMap {
public:
    COpcodeFixVignetteRadial(uint32_t flags, const CStreamRef& stream);
    COpcodeFixVignetteRadial(uint32_t flags, double k0, double k1, double k2, double k3, double k4, double cx,
                             double cy);
    uint32_t opcodeID() const override { return kOpcodeFixVignetteRadial; }
    const char* name() const override { return "FixVignetteRadial"; }
    opcodeArea_s mappedArea(const opcodeImage_s& image) const override;
    void mapRun(double* values, const int64_t* columns, const double* centres, size_t n, int64_t row, double v,
                uint32_t plane, const opcodeImage_s& image) const override;
    double k0, k1, k2, k3, k4;
    double cx, cy;  // optical centre, fractions of the image

protected:
    const char* parameterReason(const opcodeImage_s&) const override;
};

// DeltaPerRow, DeltaPerColumn, ScalePerRow, ScalePerColumn: an area and one float per row or column of
// its pitch grid (exactly as many as the grid has), added to or multiplied with the samples there.
class COpcodePerLine : public COpcodeSampleMap {
public:
    COpcodePerLine(uint32_t flags, const CStreamRef& stream);
    opcodeArea_s mappedArea(const opcodeImage_s&) const override { return area; }
    void mapRun(double* values, const int64_t* columns, const double* centres, size_t n, int64_t row, double v,
                uint32_t plane, const opcodeImage_s& image) const override;
    opcodeArea_s area;
    std::vector<float> values;

protected:
    const char* parameterReason(const opcodeImage_s&) const override;
    bool perRow() const { return opcodeID() == kOpcodeDeltaPerRow || opcodeID() == kOpcodeScalePerRow; }
    bool scales() const { return opcodeID() == kOpcodeScalePerRow || opcodeID() == kOpcodeScalePerColumn; }
};

class COpcodeDeltaPerRow : public COpcodePerLine {
public:
    using COpcodePerLine::COpcodePerLine;
    uint32_t opcodeID() const override { return kOpcodeDeltaPerRow; }
    const char* name() const override { return "DeltaPerRow"; }
};
class COpcodeDeltaPerColumn : public COpcodePerLine {
public:
    using COpcodePerLine::COpcodePerLine;
    uint32_t opcodeID() const override { return kOpcodeDeltaPerColumn; }
    const char* name() const override { return "DeltaPerColumn"; }
};
class COpcodeScalePerRow : public COpcodePerLine {
public:
    using COpcodePerLine::COpcodePerLine;
    uint32_t opcodeID() const override { return kOpcodeScalePerRow; }
    const char* name() const override { return "ScalePerRow"; }
};
class COpcodeScalePerColumn : public COpcodePerLine {
public:
    using COpcodePerLine::COpcodePerLine;
    uint32_t opcodeID() const override { return kOpcodeScalePerColumn; }
    const char* name() const override { return "ScalePerColumn"; }
};

// ---- Bad pixels

// FixBadPixelsConstant and FixBadPixelsList. A bad sample takes, along its row and along its column, the
// value interpolated linearly between the nearest good samples of its colour on either side (the one
// found where a side has none), then the mean of the two; samples of its colour lie 2 apart in a mosaic
// (whatever the BayerPhase) and 1 apart otherwise, and the search reaches kSearchSteps of them. Good
// means inside the image and not bad. A sample with no good one in reach keeps its value.
class COpcodeBadPixels : public COpcodeBase {
public:
    static constexpr int64_t kSearchSteps = 8;
    using COpcodeBase::COpcodeBase;
    const char* unusableReason(const opcodeImage_s& image) const override;
    uint32_t bayerPhase = 0;
};

// The replacement of the bad sample at (c, r) by the rule of COpcodeBadPixels: good(c, r, value) answers
// whether (c, r) holds a good sample of the colour, and its value. False when none is in reach.
template <typename Good>
bool interpolateBadSample(int64_t c, int64_t r, int64_t step, const Good& good, double& out) {
    double sum = 0;
    int axes = 0;
    for (int axis = 0; axis < 2; ++axis) {
        const int64_t dx = axis == 0 ? step : 0, dy = axis == 0 ? 0 : step;
        double side[2] = {0, 0};
        int64_t reach[2] = {0, 0};
        for (int s = 0; s < 2; ++s) {
            const int64_t sign = s == 0 ? -1 : 1;
            for (int64_t k = 1; k <= COpcodeBadPixels::kSearchSteps; ++k)
                if (good(c + sign * k * dx, r + sign * k * dy, side[s])) {
                    reach[s] = k;
                    break;
                }
        }
        if (reach[0] && reach[1]) {
            sum += (side[0] * double(reach[1]) + side[1] * double(reach[0])) / double(reach[0] + reach[1]);
        } else if (reach[0] || reach[1]) {
            sum += reach[0] ? side[0] : side[1];
        } else {
            continue;
        }
        ++axes;
    }
    if (axes == 0) return false;
    out = sum / axes;
    return true;
}

// Samples whose 16-bit code equals constant are bad.
class COpcodeFixBadPixelsConstant : public COpcodeBadPixels {
public:
    COpcodeFixBadPixelsConstant(uint32_t flags, const CStreamRef& stream);
    uint32_t opcodeID() const override { return kOpcodeFixBadPixelsConstant; }
    const char* name() const override { return "FixBadPixelsConstant"; }
    uint32_t constant = 0;
};

// Every sample of the listed pixels and rectangles is bad; parts outside the image are left alone. Lists
// whose rectangles hold more than twice the image's pixels are refused.
class COpcodeFixBadPixelsList : public COpcodeBadPixels {
public:
    struct point_s {
        uint32_t row, column;
    };
    struct rect_s {
        uint32_t top, left, bottom, right;
    };
    COpcodeFixBadPixelsList(uint32_t flags, const CStreamRef& stream);
    uint32_t opcodeID() const override { return kOpcodeFixBadPixelsList; }
    const char* name() const override { return "FixBadPixelsList"; }
    const char* unusableReason(const opcodeImage_s& image) const override;
    // Calls fn(column, row) for the listed pixels inside the image's bounds: once for each point, and for
    // each pixel of each rectangle (a pixel in several of them comes once per rectangle).
    template <typename Fn>
    void forEachListed(const opcodeImage_s& image, const Fn& fn) const;
    std::vector<point_s> points;
    std::vector<rect_s> rects;

private:
    std::vector<uint64_t> mSorted;  // (row << 32) | column of the points, ascending
};

// ---- Warps

// The optical centre of a warp or vignette in pixels and the distance from it to the image's farthest
// corner (1 for an image of no extent).
struct opcodeFrame_s {
    double cx = 0, cy = 0, m = 1;
};
opcodeFrame_s opcodeFrameFor(const opcodeImage_s& image, double centerX, double centerY);

// WarpRectilinear and WarpFisheye map each destination point to the source point whose value it takes.
// The stages give each destination pixel the source value at the point its centre maps to, interpolated
// bilinearly between the four nearest pixels of its plane; points beyond the image's bounds take the
// nearest edge pixels. Values are not limited. Warps need one plane per colour: a mosaic cannot be warped.
class COpcodeWarp : public COpcodeBase {
public:
    using COpcodeBase::COpcodeBase;
    // The optical centre, fractions of the image.
    double centerX() const { return mCenterX; }
    double centerY() const { return mCenterY; }
    opcodeFrame_s frame(const opcodeImage_s& image) const { return opcodeFrameFor(image, mCenterX, mCenterY); }
    // The source point of the destination point (u, v) of plane p, continuous list coordinates.
    virtual void sourcePoint(double u, double v, uint32_t plane, const opcodeFrame_s& frame, double& su,
                             double& sv) const = 0;
    // Coefficient sets (one for every plane, or one per plane).
    virtual size_t planeCount() const = 0;
    const char* unusableReason(const opcodeImage_s& image) const override;

protected:
    virtual bool finite() const = 0;
    double mCenterX = 0, mCenterY = 0;
};

// With d = (destination - centre) / m, r^2 = |d|^2: the source is centre + m (f d + t), f = kr0 + kr1 r^2 +
// kr2 r^4 + kr3 r^6, t = (kt0 2 dx dy + kt1 (r^2 + 2 dx^2), kt1 2 dx dy + kt0 (r^2 + 2 dy^2)).
class COpcodeWarpRectilinear : public COpcodeWarp {
public:
    struct plane_s {
        double kr[4];
        double kt[2];
    };
    COpcodeWarpRectilinear(uint32_t flags, const CStreamRef& stream);
    uint32_t opcodeID() const override { return kOpcodeWarpRectilinear; }
    const char* name() const override { return "WarpRectilinear"; }
    const std::vector<plane_s>& planes() const { return mPlanes; }
    // centre x, y, then per plane kr0, kr1, kr2, kr3, kt0, kt1.
    std::vector<double> flattenedCoefficients() const;
    void sourcePoint(double u, double v, uint32_t plane, const opcodeFrame_s& frame, double& su,
                     double& sv) const override;
    size_t planeCount() const override { return mPlanes.size(); }

protected:
    bool finite() const override;

private:
    std::vector<plane_s> mPlanes;
};

// With d = (destination - centre) / m, r = |d| and theta = atan(r): the source is centre + m d g / r,
// g = kr0 theta + kr1 theta^3 + kr2 theta^5 + kr3 theta^7 (the centre itself maps to itself).
class COpcodeWarpFisheye : public COpcodeWarp {
public:
    COpcodeWarpFisheye(uint32_t flags, const CStreamRef& stream);
    uint32_t opcodeID() const override { return kOpcodeWarpFisheye; }
    const char* name() const override { return "WarpFisheye"; }
    // Per plane kr0..kr3.
    const std::vector<std::vector<double>>& planes() const { return mPlanes; }
    void sourcePoint(double u, double v, uint32_t plane, const opcodeFrame_s& frame, double& su,
                     double& sv) const override;
    size_t planeCount() const override { return mPlanes.size(); }

protected:
    bool finite() const override;

private:
    std::vector<std::vector<double>> mPlanes;
};

// ---- Geometry

// Narrows the image's bounds to the rectangle (list coordinates); later opcodes of the list, and the
// lists after it, work inside them.
class COpcodeTrimBounds : public COpcodeBase {
public:
    COpcodeTrimBounds(uint32_t flags, const CStreamRef& stream);
    uint32_t opcodeID() const override { return kOpcodeTrimBounds; }
    const char* name() const override { return "TrimBounds"; }
    const char* unusableReason(const opcodeImage_s& image) const override;
    void narrow(opcodeImage_s& image) const;
    uint32_t top = 0, left = 0, bottom = 0, right = 0;
};

// The opcode of id 1..13 read from the stream; null for another id.
COpcodeRef createOpcode(uint32_t id, uint32_t flags, const CStreamRef& stream);

// The opcodes of an opcode list as a DNG file stores it (big-endian count, then per opcode id, version,
// flags, parameter byte count and the parameters): those of ids 1..13 and versions up to 1.4.0.0, each
// read from its own parameter bytes, in list order. A record that ends beyond the bytes, or an opcode that
// reads past its parameters, throws CTelmoraException.
std::vector<COpcodeRef> parseOpcodeList(const uint8_t* bytes, uint32_t length);

template <typename Fn>
void COpcodeFixBadPixelsList::forEachListed(const opcodeImage_s& image, const Fn& fn) const {
    uint64_t last = UINT64_MAX;
    for (uint64_t key : mSorted) {
        if (key == last) continue;
        last = key;
        const int64_t r = int64_t(key >> 32), c = int64_t(key & 0xFFFFFFFFu);
        if (c >= image.left && c < image.right && r >= image.top && r < image.bottom) fn(c, r);
    }
    for (const rect_s& q : rects) {
        const int64_t top = std::max<int64_t>(q.top, image.top), bottom = std::min<int64_t>(q.bottom, image.bottom);
        const int64_t left = std::max<int64_t>(q.left, image.left), right = std::min<int64_t>(q.right, image.right);
        for (int64_t r = top; r < bottom; ++r)
            for (int64_t c = left; c < right; ++c) fn(c, r);
    }
}
