/*
 * Builds pairs of functions, forward and inverse, from formulas, samples or other curves. Each
 * factory fills a fresh object directly, before any other thread can see it, and hands it to the
 * autorelease pool; afterwards the two blocks are reached through the mutex. Composed and inverted
 * curves hold references to their sources and ask them for their blocks on every call. Where no
 * direct inverse is available, numericInverse searches for one on the domain.
 */
#include "color/Curve.h"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kBisections = 21;

bool isFiniteBound(double v)
{
    return std::isfinite(v);
}

Curve* autoreleased(Curve* c)
{
    // Gives the creating reference to the pool, so a caller that keeps the curve longer must
    // retain it.
    c->autorelease();
    return c;
}

} // namespace

double numericInverse(const Curve::Block& f, double lo, double hi, double y)
{
    double a = lo, b = hi;
    double fa = f(a), fb = f(b);
    double m = a;
    for (int i = 0; i < kBisections; ++i) {
        // The ends are sorted by function value, not by position, so rising and falling functions
        // share one path. A y outside the end values returns the nearer end, and equal end values
        // return b at once.
        const bool aSmaller = fa < fb;
        const double fmin = aSmaller ? fa : fb, fmax = aSmaller ? fb : fa;
        const double aMin = aSmaller ? a : b;
        const double aMax = fa > fb ? a : b;
        if (y <= fmin)
            return aMin;
        if (y >= fmax)
            return aMax;
        m = (a + b) / 2;
        const double fm = f(m);
        // The midpoint becomes b, and a takes the end on the other side of y, so a may lie right
        // of b. For f(x) = x on [0, 1] and y = 0.3, the pair goes from (0, 1) to (0, 0.5), then
        // (0.5, 0.25).
        if (fm >= y) {
            a = aMin, fa = fmin;
        } else {
            a = aMax, fa = fmax;
        }
        b = m, fb = fm;
    }
    // After 21 halvings the last midpoint is within (hi - lo) / 2^21 of the crossing, about 5e-7
    // on a unit interval.
    return m;
}

Curve::Block Curve::function() const
{
    // The block is copied under the lock and run by the caller after its release, so a slow block
    // or one that calls back into the curve does not hold the mutex.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_function;
}

Curve::Block Curve::inverse() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_inverse;
}

void Curve::setFunction(Block function)
{
    // Replaces the forward block alone; the inverse and the bounds keep their values, so the
    // caller has to keep them consistent.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_function = std::move(function);
}

void Curve::setInverse(Block inverse)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_inverse = std::move(inverse);
}

std::string Curve::description() const
{
    return "<Curve domain [" + std::to_string(m_domainMin) + ", " + std::to_string(m_domainMax) + "] range [" +
           std::to_string(m_rangeMin) + ", " + std::to_string(m_rangeMax) + "]>";
}

Curve* Curve::curve()
{
    auto* c = new Curve();
    c->m_function = [](double x) { return x; };
    c->m_inverse = [](double x) { return x; };
    c->m_domainMin = c->m_rangeMin = -kInf;
    c->m_domainMax = c->m_rangeMax = kInf;
    return autoreleased(c);
}

Curve* Curve::curveWithGamma(double gamma)
{
    if (gamma == 0)
        return nullptr;
    auto* c = new Curve();
    // Working on |x| and restoring the sign keeps negative input defined for fractional exponents:
    // with gamma 2, -0.5 gives -0.25 and the inverse returns -0.5.
    c->m_function = [gamma](double x) { return std::copysign(std::pow(std::fabs(x), gamma), x); };
    c->m_inverse = [gamma](double x) { return std::copysign(std::pow(std::fabs(x), 1.0 / gamma), x); };
    return autoreleased(c);
}

Curve* Curve::curveWithInverseOf(const Curve* other)
{
    if (other == nullptr)
        return nullptr;
    // The captured reference keeps the source alive as long as the blocks exist. A later
    // setFunction or setInverse on the source shows through, whereas the bounds are copied once.
    const bk::Ref<Curve> o = bk::retained(const_cast<Curve*>(other));
    auto* c = new Curve();
    c->m_function = [o](double x) { return o->inverse()(x); };
    c->m_inverse = [o](double x) { return o->function()(x); };
    c->m_domainMin = other->m_rangeMin;
    c->m_domainMax = other->m_rangeMax;
    c->m_rangeMin = other->m_domainMin;
    c->m_rangeMax = other->m_domainMax;
    return autoreleased(c);
}

Curve* Curve::curveWith(const Curve* f, const Curve* g)
{
    if (f == nullptr || g == nullptr)
        return nullptr;
    const bk::Ref<Curve> outer = bk::retained(const_cast<Curve*>(f));
    const bk::Ref<Curve> inner = bk::retained(const_cast<Curve*>(g));
    auto* c = new Curve();
    c->m_function = [outer, inner](double x) { return outer->function()(inner->function()(x)); };
    // Undoing f after g means undoing f first. If g adds 1 and f doubles, 3 becomes 8, and back:
    // 8, 4, 3.
    c->m_inverse = [outer, inner](double x) { return inner->inverse()(outer->inverse()(x)); };
    c->m_domainMin = g->m_domainMin;
    c->m_domainMax = g->m_domainMax;
    c->m_rangeMin = f->m_rangeMin;
    c->m_rangeMax = f->m_rangeMax;
    return autoreleased(c);
}

Curve* Curve::curveWithBlockAndInverse(Block function, Block inverse)
{
    if (!function || !inverse)
        return nullptr;
    auto* c = new Curve();
    c->m_function = std::move(function);
    c->m_inverse = std::move(inverse);
    return autoreleased(c);
}

Curve* Curve::curveWithBlock(Block function, double domainMin, double domainMax)
{
    // The search starts by evaluating both ends and halves the distance between them, so it needs
    // finite, ordered bounds.
    if (!function || !isFiniteBound(domainMin) || !isFiniteBound(domainMax) || !(domainMin < domainMax))
        return nullptr;
    auto* c = new Curve();
    c->m_function = function;
    c->m_inverse = [function, domainMin, domainMax](double y) {
        return numericInverse(function, domainMin, domainMax, y);
    };
    c->m_domainMin = domainMin;
    c->m_domainMax = domainMax;
    c->m_rangeMin = -kInf;
    c->m_rangeMax = kInf;
    return autoreleased(c);
}

Curve* Curve::curveWithCount(int count, double domainMin, double domainMax, const double* values)
{
    if (count < 2 || values == nullptr || !isFiniteBound(domainMin) || !isFiniteBound(domainMax) || !(domainMin < domainMax))
        return nullptr;
    const auto samples = std::make_shared<const std::vector<double>>(values, values + count);
    const int n = count - 1;
    const double lo = domainMin, hi = domainMax;

    Block sampled = [samples, n, lo, hi](double x) {
        const std::vector<double>& v = *samples;
        const double t = n * (x - lo) / (hi - lo);
        double floorT = std::floor(std::isnan(t) ? 0.0 : std::fmax(t, 0.0));
        // The comparison is made in double before the cast, since a huge or infinite t does not
        // fit an int. The index stays within 0 to n - 1, so v[i + 1] exists.
        int i = floorT >= n - 1 ? n - 1 : int(floorT);
        // The weights add up to 1 even outside the domain, which extends the end intervals as
        // lines. Samples {0, 10, 40} on [0, 2] give 25 at x = 1.5 and 70 at x = 3.
        return (i + 1 - t) * v[i] + (t - i) * v[i + 1];
    };

    // Collects the directions seen: 1 rising, 2 falling, 4 equal or not comparable. Only a single
    // pure direction permits the direct inverses, whose divisors are then never zero.
    unsigned flags = 0;
    for (int k = 0; k < n; ++k) {
        if (values[k + 1] > values[k])
            flags |= 1;
        else if (values[k + 1] < values[k])
            flags |= 2;
        else
            flags |= 4;
    }

    Block inverse;
    if (flags == 1) {
        inverse = [samples, n, lo, hi](double y) {
            const std::vector<double>& v = *samples;
            int k = n - 1;
            // Finds the last sample not above y, or interval 0 for smaller y, so values beyond the
            // samples extrapolate. With the samples above, y = 25 gives k = 1 and x = 1.5.
            while (k > 0 && !(v[k] <= y))
                --k;
            return lo + (hi - lo) * (k + (y - v[k]) / (v[k + 1] - v[k])) / n;
        };
    } else if (flags == 2) {
        inverse = [samples, n, lo, hi](double y) {
            const std::vector<double>& v = *samples;
            int k = n - 1;
            while (k > 0 && !(v[k] >= y))
                --k;
            // Measured back from the interval's right end: samples {40, 10, 0} on [0, 2] with y =
            // 25 give k = 0 and x = 0.5.
            return lo + (hi - lo) * ((k + 1) - (y - v[k + 1]) / (v[k] - v[k + 1])) / n;
        };
    } else {
        // Captures a copy of sampled, which is moved into the curve further down. Unlike the
        // direct inverses, this one stops at the domain's ends.
        inverse = [sampled, lo, hi](double y) { return numericInverse(sampled, lo, hi, y); };
    }

    auto* c = new Curve();
    c->m_function = std::move(sampled);
    c->m_inverse = std::move(inverse);
    c->m_domainMin = lo;
    c->m_domainMax = hi;
    double vmin = kInf, vmax = -kInf;
    for (int k = 0; k < count; ++k) {
        // fmin and fmax pass over NaN samples. The range covers the samples themselves, not the
        // extrapolated values.
        vmin = std::fmin(vmin, values[k]);
        vmax = std::fmax(vmax, values[k]);
    }
    c->m_rangeMin = vmin;
    c->m_rangeMax = vmax;
    return autoreleased(c);
}
