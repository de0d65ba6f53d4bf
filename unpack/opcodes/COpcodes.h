#pragma once
// The thirteen DNG opcodes (DNG 1.4 parameter layouts). Each keeps its parameters; constructors from a
// stream read them at the stream's position.

#include <vector>

#include "unpack/opcodes/COpcodeBase.h"

class COpcodeWarpRectilinear : public COpcodeBase {
public:
    struct plane_s {
        double kr[4];
        double kt[2];
    };
    COpcodeWarpRectilinear(uint32_t flags, const CStreamRef& stream);
    uint32_t opcodeID() const override { return kOpcodeWarpRectilinear; }
    const std::vector<plane_s>& planes() const { return mPlanes; }
    double centerX() const { return mCenterX; }
    double centerY() const { return mCenterY; }
    // centre x, y, then per plane kr0, kr1, kr2, kr3, kt0, kt1.
    std::vector<double> flattenedCoefficients() const;

private:
    std::vector<plane_s> mPlanes;
    double mCenterX = 0, mCenterY = 0;
};

class COpcodeWarpFisheye : public COpcodeBase {
public:
    COpcodeWarpFisheye(uint32_t flags, const CStreamRef& stream);
    uint32_t opcodeID() const override { return kOpcodeWarpFisheye; }
    // Per plane kr0..kr3.
    const std::vector<std::vector<double>>& planes() const { return mPlanes; }
    double centerX() const { return mCenterX; }
    double centerY() const { return mCenterY; }

private:
    std::vector<std::vector<double>> mPlanes;
    double mCenterX = 0, mCenterY = 0;
};

class COpcodeFixVignetteRadial : public COpcodeBase {
public:
    COpcodeFixVignetteRadial(uint32_t flags, const CStreamRef& stream);
    COpcodeFixVignetteRadial(uint32_t flags, double k0, double k1, double k2, double k3, double k4, double cx,
                             double cy);
    uint32_t opcodeID() const override { return kOpcodeFixVignetteRadial; }
    double k0, k1, k2, k3, k4;
    double cx, cy;  // optical centre, fractions of the image
};

class COpcodeFixBadPixelsConstant : public COpcodeBase {
public:
    COpcodeFixBadPixelsConstant(uint32_t flags, const CStreamRef& stream);
    uint32_t opcodeID() const override { return kOpcodeFixBadPixelsConstant; }
    uint32_t constant = 0;
    uint32_t bayerPhase = 0;
};

class COpcodeFixBadPixelsList : public COpcodeBase {
public:
    struct point_s {
        uint32_t row, column;
    };
    struct rect_s {
        uint32_t top, left, bottom, right;
    };
    COpcodeFixBadPixelsList(uint32_t flags, const CStreamRef& stream);
    uint32_t opcodeID() const override { return kOpcodeFixBadPixelsList; }
    uint32_t bayerPhase = 0;
    std::vector<point_s> points;
    std::vector<rect_s> rects;
};

class COpcodeTrimBounds : public COpcodeBase {
public:
    COpcodeTrimBounds(uint32_t flags, const CStreamRef& stream);
    uint32_t opcodeID() const override { return kOpcodeTrimBounds; }
    uint32_t top = 0, left = 0, bottom = 0, right = 0;
};

class COpcodeMapTable : public COpcodeBase {
public:
    COpcodeMapTable(uint32_t flags, const CStreamRef& stream);
    uint32_t opcodeID() const override { return kOpcodeMapTable; }
    opcodeArea_s area;
    std::vector<uint16_t> table;
};

class COpcodeMapPolynomial : public COpcodeBase {
public:
    COpcodeMapPolynomial(uint32_t flags, const CStreamRef& stream);
    COpcodeMapPolynomial(uint32_t flags, const opcodeArea_s& area, std::vector<double> coefficients);
    uint32_t opcodeID() const override { return kOpcodeMapPolynomial; }
    uint32_t degree() const { return uint32_t(coefficients.size() - 1); }
    // The polynomial at x (Horner).
    double evaluate(double x) const;
    opcodeArea_s area;
    std::vector<double> coefficients;  // degree + 1 values, constant first
};

class COpcodeGainMap : public COpcodeBase {
public:
    COpcodeGainMap(uint32_t flags, const CStreamRef& stream);
    uint32_t opcodeID() const override { return kOpcodeGainMap; }
    // The gains of map plane p, row by row; empty when p is not below MapPlanes.
    std::vector<float> planeGains(uint32_t p) const;

    uint32_t Top = 0, Left = 0, Bottom = 0, Right = 0, Plane = 0, Planes = 0, RowPitch = 0, ColPitch = 0;
    uint32_t MapPointsV = 0, MapPointsH = 0;
    double MapSpacingV = 0, MapSpacingH = 0, MapOriginV = 0, MapOriginH = 0;
    uint32_t MapPlanes = 0;
    std::vector<float> gains;  // row by row, planes interleaved
};

// DeltaPerRow, DeltaPerColumn, ScalePerRow, ScalePerColumn: an area and one float per row or column.
class COpcodePerLine : public COpcodeBase {
public:
    COpcodePerLine(uint32_t flags, const CStreamRef& stream);
    opcodeArea_s area;
    std::vector<float> values;
};

class COpcodeDeltaPerRow : public COpcodePerLine {
public:
    using COpcodePerLine::COpcodePerLine;
    uint32_t opcodeID() const override { return kOpcodeDeltaPerRow; }
};
class COpcodeDeltaPerColumn : public COpcodePerLine {
public:
    using COpcodePerLine::COpcodePerLine;
    uint32_t opcodeID() const override { return kOpcodeDeltaPerColumn; }
};
class COpcodeScalePerRow : public COpcodePerLine {
public:
    using COpcodePerLine::COpcodePerLine;
    uint32_t opcodeID() const override { return kOpcodeScalePerRow; }
};
class COpcodeScalePerColumn : public COpcodePerLine {
public:
    using COpcodePerLine::COpcodePerLine;
    uint32_t opcodeID() const override { return kOpcodeScalePerColumn; }
};

// The opcode of id 1..13 read from the stream; null for another id.
COpcodeRef createOpcode(uint32_t id, uint32_t flags, const CStreamRef& stream);
