/*
 * Builds the objects that carry a camera's noise parameters, either as an exact per-ISO table or
 * as polynomial coefficients. The polynomial kinds clip their coefficients while being created, so
 * their getters can return the fields without checking ranges again. The factories return
 * autoreleased objects, which a caller must retain to keep.
 */
#include "color/CNoiseCharacterization.h"

#include <cmath>

namespace {

double bound(double v, double lo, double hi)
{
    // NaN would fail both comparisons and pass through, so it is sent to the lower limit.
    if (std::isnan(v) || v < lo)
        return lo;
    return v > hi ? hi : v;
}

noisePolynomialGroup_s boundA(noisePolynomialGroup_s g)
{
    // The linear form holds its slope in c and its constant in d, one field earlier than the
    // quadratic form, so the ranges shift with them. Its e is unused and left unclipped.
    if (g.type != 0)
        return {g.type, bound(g.c, -0.1, 0.1), bound(g.d, -0.01, 0.02), bound(g.e, -0.5, 1.5)};
    return {g.type, bound(g.c, -0.01, 0.02), bound(g.d, -0.5, 1.5), g.e};
}

noisePolynomialGroup_s boundB(noisePolynomialGroup_s g)
{
    // The constant keeps the range of -1000 to 1000 in both forms, but the slope limits differ.
    if (g.type != 0)
        return {g.type, bound(g.c, -0.001, 0.2), bound(g.d, -5, 1), bound(g.e, -1000, 1000)};
    return {g.type, bound(g.c, -0.5, 0.5), bound(g.d, -1000, 1000), g.e};
}

} // namespace

CISOTableNoiseCharacterization* CISOTableNoiseCharacterization::create()
{
    auto* c = new CISOTableNoiseCharacterization();
    c->autorelease();
    return c;
}

void CISOTableNoiseCharacterization::setEntry(uint32_t iso, double a, double b)
{
    m_entries[iso] = {a, b};
}

double CISOTableNoiseCharacterization::coefficientA(uint32_t iso) const
{
    const auto it = m_entries.find(iso);
    // There is no interpolation: with entries for 100 and 200, ISO 150 gives 0.
    return it == m_entries.end() ? 0.0 : it->second.first;
}

double CISOTableNoiseCharacterization::coefficientB(uint32_t iso) const
{
    const auto it = m_entries.find(iso);
    return it == m_entries.end() ? 0.0 : it->second.second;
}

CISOPolyNoiseCharacterization::CISOPolyNoiseCharacterization(noisePolynomialGroup_s a, noisePolynomialGroup_s b,
                                                             uint32_t isopn)
    : m_a(boundA(a)), m_b(boundB(b)), m_isopn(isopn)
{
}

CISOPolyNoiseCharacterization* CISOPolyNoiseCharacterization::create(noisePolynomialGroup_s a,
                                                                     noisePolynomialGroup_s b, uint32_t isopn)
{
    auto* c = new CISOPolyNoiseCharacterization(a, b, isopn);
    c->autorelease();
    return c;
}

CISOPolyHighlighNoiseCharacterization::CISOPolyHighlighNoiseCharacterization(noisePolynomialGroup_s a,
                                                                             noisePolynomialGroup_s b,
                                                                             uint32_t isopn)
    : CISOPolyNoiseCharacterization(a, b, isopn)
{
}

CISOPolyHighlighNoiseCharacterization* CISOPolyHighlighNoiseCharacterization::create(
    noisePolynomialGroup_s a, noisePolynomialGroup_s b, uint32_t isopn, noisePolynomialGroup_s highlightA,
    noisePolynomialGroup_s highlightB, noisePolynomialGroup_s highlight2A, noisePolynomialGroup_s highlight2B,
    double hbf)
{
    auto* c = new CISOPolyHighlighNoiseCharacterization(a, b, isopn);
    // The getters rely on this order: slots 0 and 2 hold a coefficients, slots 1 and 3 hold b,
    // each clipped by its own limits.
    c->m_h[0] = boundA(highlightA);
    c->m_h[1] = boundB(highlightB);
    c->m_h[2] = boundA(highlight2A);
    c->m_h[3] = boundB(highlight2B);
    c->m_hbf = bound(hbf, 0.0, 1.0);
    c->autorelease();
    return c;
}
