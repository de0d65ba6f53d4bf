#pragma once
// One-dimensional functions of a double that know their inverse: a function block, an inverse block and
// the bounds of domain and range. Curves are Basekit objects; the factories answer a new curve
// autoreleased into the thread's Basekit pool, or null when their arguments are refused.

#include <functional>
#include <mutex>

#include "platform/basekit/Object.h"

class Curve final : public bk::Object {
public:
    using Block = std::function<double(double)>;

    // Identity, with infinite domain and range.
    static Curve* curve();
    // |x|^gamma with the sign of x; gamma must not be 0.
    static Curve* curveWithGamma(double gamma);
    // Function and inverse of c swapped, and its domain and range.
    static Curve* curveWithInverseOf(const Curve* c);
    // f after g: the domain of g, the range of f.
    static Curve* curveWith(const Curve* f, const Curve* g);
    static Curve* curveWithBlockAndInverse(Block function, Block inverse);
    // The inverse found by bisection over [domainMin, domainMax] (finite, min < max).
    static Curve* curveWithBlock(Block function, double domainMin, double domainMax);
    // Linear interpolation of count >= 2 samples spread over [domainMin, domainMax], extrapolated from
    // the end intervals; the samples are copied.
    static Curve* curveWithCount(int count, double domainMin, double domainMax, const double* values);

    Block function() const;
    Block inverse() const;
    void setFunction(Block function);
    void setInverse(Block inverse);
    double domainMin() const { return m_domainMin; }
    double domainMax() const { return m_domainMax; }
    double rangeMin() const { return m_rangeMin; }
    double rangeMax() const { return m_rangeMax; }

    bk::TypeID typeID() const override { return bk::TypeID::Other; }
    std::string description() const override;

private:
    Curve() = default;
    ~Curve() override = default;

    mutable std::mutex m_mutex;
    Block m_function;
    Block m_inverse;
    double m_domainMin = 0, m_domainMax = 0, m_rangeMin = 0, m_rangeMax = 0;
};

// Bisection inverse of f over [lo, hi] at y (21 halvings at most).
double numericInverse(const Curve::Block& f, double lo, double hi, double y);
