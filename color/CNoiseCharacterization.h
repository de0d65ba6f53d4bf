#pragma once
// A camera's signal-dependent noise as two coefficients a and b over ISO: a table of (ISO, a, b), two
// polynomials in the ISO, or those with four highlight polynomials and a highlight factor. The classes
// hold and bound the parameters; the engines evaluate them.

#include <cstdint>
#include <map>
#include <utility>

#include "core/CObject.h"

// Form of one coefficient polynomial in the ISO x: non-zero c x^2 + d x + e, 0 linear c x + d.
using NoiseRegressionType_e = uint32_t;

// One polynomial as read from the rendering properties (type, c, d, e).
struct noisePolynomialGroup_s {
    NoiseRegressionType_e type;
    double c, d, e;
};

class CNoiseCharacterization : public CObject {
public:
    virtual bool isTable() const { return false; }
    virtual void setEntry(uint32_t /*iso*/, double /*a*/, double /*b*/) {}
    virtual double coefficientA(uint32_t /*iso*/) const { return 0.0; }
    virtual double coefficientB(uint32_t /*iso*/) const { return 0.0; }
    virtual bool isPolynomial() const { return false; }
    virtual uint32_t cnat() const { return 0; }
    virtual double cnacc() const { return 0.0; }
    virtual double cnadc() const { return 0.0; }
    virtual double cnaec() const { return 0.0; }
    virtual uint32_t cnbt() const { return 0; }
    virtual double cnbcc() const { return 0.0; }
    virtual double cnbdc() const { return 0.0; }
    virtual double cnbec() const { return 0.0; }
    virtual uint32_t isopn() const { return 0; }
    virtual bool hasHighlight() const { return false; }
    virtual uint32_t hnat() const { return 0; }
    virtual double hbf() const { return 0.0; }
    virtual double hnacc() const { return 0.0; }
    virtual double hnadc() const { return 0.0; }
    virtual double hnaec() const { return 0.0; }
    virtual uint32_t hnbt() const { return 0; }
    virtual double hnbcc() const { return 0.0; }
    virtual double hnbdc() const { return 0.0; }
    virtual double hnbec() const { return 0.0; }
    virtual uint32_t h2nat() const { return 0; }
    virtual double h2nacc() const { return 0.0; }
    virtual double h2nadc() const { return 0.0; }
    virtual double h2naec() const { return 0.0; }
    virtual uint32_t h2nbt() const { return 0; }
    virtual double h2nbcc() const { return 0.0; }
    virtual double h2nbdc() const { return 0.0; }
    virtual double h2nbec() const { return 0.0; }

protected:
    CNoiseCharacterization() = default;
    ~CNoiseCharacterization() override = default;
};

class CISOTableNoiseCharacterization final : public CNoiseCharacterization {
public:
    // Empty, autoreleased.
    static CISOTableNoiseCharacterization* create();
    bool isTable() const override { return true; }
    // Replaces an existing entry of that ISO.
    void setEntry(uint32_t iso, double a, double b) override;
    // Exact ISO lookup, 0 when the ISO has no entry.
    double coefficientA(uint32_t iso) const override;
    double coefficientB(uint32_t iso) const override;

private:
    CISOTableNoiseCharacterization() = default;
    std::map<uint32_t, std::pair<double, double>> m_entries;
};

class CISOPolyNoiseCharacterization : public CNoiseCharacterization {
public:
    // Bounds both groups (values outside their ranges, and NaN, are clipped). Autoreleased.
    static CISOPolyNoiseCharacterization* create(noisePolynomialGroup_s a, noisePolynomialGroup_s b, uint32_t isopn);
    bool isPolynomial() const override { return true; }
    uint32_t cnat() const override { return m_a.type; }
    double cnacc() const override { return m_a.c; }
    double cnadc() const override { return m_a.d; }
    double cnaec() const override { return m_a.type == 1 ? m_a.e : 0.0; }
    uint32_t cnbt() const override { return m_b.type; }
    double cnbcc() const override { return m_b.c; }
    double cnbdc() const override { return m_b.d; }
    double cnbec() const override { return m_b.type == 1 ? m_b.e : 0.0; }
    uint32_t isopn() const override { return m_isopn; }

protected:
    CISOPolyNoiseCharacterization(noisePolynomialGroup_s a, noisePolynomialGroup_s b, uint32_t isopn);

private:
    noisePolynomialGroup_s m_a, m_b;
    uint32_t m_isopn;
};

class CISOPolyHighlighNoiseCharacterization final : public CISOPolyNoiseCharacterization {
public:
    static CISOPolyHighlighNoiseCharacterization* create(noisePolynomialGroup_s a, noisePolynomialGroup_s b,
                                                         uint32_t isopn, noisePolynomialGroup_s highlightA,
                                                         noisePolynomialGroup_s highlightB,
                                                         noisePolynomialGroup_s highlight2A,
                                                         noisePolynomialGroup_s highlight2B, double hbf);
    bool hasHighlight() const override { return true; }
    uint32_t hnat() const override { return m_h[0].type; }
    double hbf() const override { return m_hbf; }
    double hnacc() const override { return m_h[0].c; }
    double hnadc() const override { return m_h[0].d; }
    double hnaec() const override { return m_h[0].e; }
    uint32_t hnbt() const override { return m_h[1].type; }
    double hnbcc() const override { return m_h[1].c; }
    double hnbdc() const override { return m_h[1].d; }
    double hnbec() const override { return m_h[1].e; }
    uint32_t h2nat() const override { return m_h[2].type; }
    double h2nacc() const override { return m_h[2].c; }
    double h2nadc() const override { return m_h[2].d; }
    double h2naec() const override { return m_h[2].e; }
    uint32_t h2nbt() const override { return m_h[3].type; }
    double h2nbcc() const override { return m_h[3].c; }
    double h2nbdc() const override { return m_h[3].d; }
    double h2nbec() const override { return m_h[3].e; }

private:
    CISOPolyHighlighNoiseCharacterization(noisePolynomialGroup_s a, noisePolynomialGroup_s b, uint32_t isopn);
    noisePolynomialGroup_s m_h[4]{};
    double m_hbf = 0.0;
};
