#include <cmath>
#include <limits>

#include "platform/basekit/Collections.h"
#include "platform/dravik/Dravik.h"

namespace {

constexpr double kInfiniteOrigin = -std::numeric_limits<double>::max() / 2;
constexpr double kInfiniteSize = std::numeric_limits<double>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

} // namespace

const SXRect SXRectZero = {{0, 0}, {0, 0}};
const SXRect SXRectNull = {{kInf, kInf}, {0, 0}};
const SXRect SXRectInfinite = {{kInfiniteOrigin, kInfiniteOrigin}, {kInfiniteSize, kInfiniteSize}};

SXRect SXRectMake(double x, double y, double width, double height)
{
    return {{x, y}, {width, height}};
}

SXRect SXRectStandardize(SXRect r)
{
    if (SXRectIsNull(r) || SXRectIsInfinite(r))
        return r;
    if (r.size.width < 0) {
        r.origin.x += r.size.width;
        r.size.width = -r.size.width;
    }
    if (r.size.height < 0) {
        r.origin.y += r.size.height;
        r.size.height = -r.size.height;
    }
    return r;
}

double SXRectGetMinX(SXRect r) { return SXRectStandardize(r).origin.x; }
double SXRectGetMinY(SXRect r) { return SXRectStandardize(r).origin.y; }
double SXRectGetMaxX(SXRect r) { r = SXRectStandardize(r); return r.origin.x + r.size.width; }
double SXRectGetMaxY(SXRect r) { r = SXRectStandardize(r); return r.origin.y + r.size.height; }
double SXRectGetWidth(SXRect r) { return std::fabs(r.size.width); }
double SXRectGetHeight(SXRect r) { return std::fabs(r.size.height); }

bool SXRectIsNull(SXRect r)
{
    return std::isinf(r.origin.x) || std::isinf(r.origin.y);
}

bool SXRectIsEmpty(SXRect r)
{
    return SXRectIsNull(r) || r.size.width == 0 || r.size.height == 0 || std::isnan(r.size.width) ||
           std::isnan(r.size.height);
}

bool SXRectIsInfinite(SXRect r)
{
    return r.origin.x == kInfiniteOrigin && r.origin.y == kInfiniteOrigin && r.size.width == kInfiniteSize &&
           r.size.height == kInfiniteSize;
}

bool SXRectEqualToRect(SXRect a, SXRect b)
{
    if (SXRectIsNull(a) || SXRectIsNull(b))
        return SXRectIsNull(a) && SXRectIsNull(b);
    a = SXRectStandardize(a);
    b = SXRectStandardize(b);
    return a.origin.x == b.origin.x && a.origin.y == b.origin.y && a.size.width == b.size.width &&
           a.size.height == b.size.height;
}

bool SXRectContainsPoint(SXRect r, SXPoint p)
{
    if (SXRectIsEmpty(r))
        return false;
    if (SXRectIsInfinite(r))
        return true;
    return p.x >= SXRectGetMinX(r) && p.x < SXRectGetMaxX(r) && p.y >= SXRectGetMinY(r) && p.y < SXRectGetMaxY(r);
}

bool SXRectContainsRect(SXRect r, SXRect inner)
{
    if (SXRectIsInfinite(r))
        return true;
    if (SXRectIsEmpty(r) || SXRectIsNull(inner))
        return false;
    return SXRectEqualToRect(SXRectUnion(r, inner), r);
}

bool SXRectIntersectsRect(SXRect a, SXRect b)
{
    return !SXRectIsEmpty(SXRectIntersection(a, b));
}

SXRect SXRectUnion(SXRect a, SXRect b)
{
    if (SXRectIsNull(a))
        return SXRectStandardize(b);
    if (SXRectIsNull(b))
        return SXRectStandardize(a);
    if (SXRectIsInfinite(a) || SXRectIsInfinite(b))
        return SXRectInfinite;
    a = SXRectStandardize(a);
    b = SXRectStandardize(b);
    const double x0 = std::fmin(a.origin.x, b.origin.x), y0 = std::fmin(a.origin.y, b.origin.y);
    const double x1 = std::fmax(SXRectGetMaxX(a), SXRectGetMaxX(b));
    const double y1 = std::fmax(SXRectGetMaxY(a), SXRectGetMaxY(b));
    return SXRectMake(x0, y0, x1 - x0, y1 - y0);
}

SXRect SXRectIntersection(SXRect a, SXRect b)
{
    if (SXRectIsNull(a) || SXRectIsNull(b))
        return SXRectNull;
    if (SXRectIsInfinite(a))
        return SXRectStandardize(b);
    if (SXRectIsInfinite(b))
        return SXRectStandardize(a);
    a = SXRectStandardize(a);
    b = SXRectStandardize(b);
    const double x0 = std::fmax(a.origin.x, b.origin.x), y0 = std::fmax(a.origin.y, b.origin.y);
    const double x1 = std::fmin(SXRectGetMaxX(a), SXRectGetMaxX(b));
    const double y1 = std::fmin(SXRectGetMaxY(a), SXRectGetMaxY(b));
    if (x1 < x0 || y1 < y0)
        return SXRectNull;
    return SXRectMake(x0, y0, x1 - x0, y1 - y0);
}

SXRect SXRectInset(SXRect r, double dx, double dy)
{
    if (SXRectIsNull(r) || SXRectIsInfinite(r))
        return r;
    r = SXRectStandardize(r);
    r = SXRectMake(r.origin.x + dx, r.origin.y + dy, r.size.width - 2 * dx, r.size.height - 2 * dy);
    if (r.size.width < 0 || r.size.height < 0)
        return SXRectNull;
    return r;
}

SXRect SXRectOffset(SXRect r, double dx, double dy)
{
    if (SXRectIsNull(r) || SXRectIsInfinite(r))
        return r;
    r = SXRectStandardize(r);
    r.origin.x += dx;
    r.origin.y += dy;
    return r;
}

SXRect SXRectIntegral(SXRect r)
{
    if (SXRectIsNull(r) || SXRectIsInfinite(r))
        return r;
    r = SXRectStandardize(r);
    const double x0 = std::floor(r.origin.x), y0 = std::floor(r.origin.y);
    const double x1 = std::ceil(r.origin.x + r.size.width), y1 = std::ceil(r.origin.y + r.size.height);
    return SXRectMake(x0, y0, x1 - x0, y1 - y0);
}

bk::Dictionary* SXRectCreateDictionaryRepresentation(SXRect r)
{
    bk::Ref<bk::MutableDictionary> dict = bk::MutableDictionary::create(4);
    dict->setValue("X", bk::Number::create(r.origin.x));
    dict->setValue("Y", bk::Number::create(r.origin.y));
    dict->setValue("Width", bk::Number::create(r.size.width));
    dict->setValue("Height", bk::Number::create(r.size.height));
    return dict.detach();
}

bool SXRectMakeWithDictionaryRepresentation(const bk::Dictionary* dict, SXRect* rect)
{
    if (dict == nullptr || rect == nullptr)
        return false;
    const bk::Number* v[4] = {dict->getAs<bk::Number>("X"), dict->getAs<bk::Number>("Y"),
                              dict->getAs<bk::Number>("Width"), dict->getAs<bk::Number>("Height")};
    for (const bk::Number* n : v)
        if (n == nullptr)
            return false;
    *rect = SXRectMake(v[0]->doubleValue(), v[1]->doubleValue(), v[2]->doubleValue(), v[3]->doubleValue());
    return true;
}

const SXAffineTransform SXAffineTransformIdentity = {1, 0, 0, 1, 0, 0};

SXAffineTransform SXAffineTransformMake(double a, double b, double c, double d, double tx, double ty)
{
    return {a, b, c, d, tx, ty};
}

SXAffineTransform SXAffineTransformMakeTranslation(double tx, double ty)
{
    return {1, 0, 0, 1, tx, ty};
}

SXAffineTransform SXAffineTransformMakeScale(double sx, double sy)
{
    return {sx, 0, 0, sy, 0, 0};
}

SXAffineTransform SXAffineTransformConcat(SXAffineTransform t1, SXAffineTransform t2)
{
    return {t1.a * t2.a + t1.b * t2.c,         t1.a * t2.b + t1.b * t2.d,
            t1.c * t2.a + t1.d * t2.c,         t1.c * t2.b + t1.d * t2.d,
            t1.tx * t2.a + t1.ty * t2.c + t2.tx, t1.tx * t2.b + t1.ty * t2.d + t2.ty};
}

SXAffineTransform SXAffineTransformTranslate(SXAffineTransform t, double tx, double ty)
{
    return SXAffineTransformConcat(SXAffineTransformMakeTranslation(tx, ty), t);
}

SXAffineTransform SXAffineTransformScale(SXAffineTransform t, double sx, double sy)
{
    return SXAffineTransformConcat(SXAffineTransformMakeScale(sx, sy), t);
}

SXAffineTransform SXAffineTransformInvert(SXAffineTransform t)
{
    const double det = t.a * t.d - t.b * t.c;
    if (det == 0 || !std::isfinite(det))
        return t;
    const double a = t.d / det, b = -t.b / det, c = -t.c / det, d = t.a / det;
    return {a, b, c, d, -(t.tx * a + t.ty * c), -(t.tx * b + t.ty * d)};
}

bool SXAffineTransformIsIdentity(SXAffineTransform t)
{
    return SXAffineTransformEqualToTransform(t, SXAffineTransformIdentity);
}

bool SXAffineTransformEqualToTransform(SXAffineTransform a, SXAffineTransform b)
{
    return a.a == b.a && a.b == b.b && a.c == b.c && a.d == b.d && a.tx == b.tx && a.ty == b.ty;
}

SXPoint SXPointApplyAffineTransform(SXPoint p, SXAffineTransform t)
{
    return {t.a * p.x + t.c * p.y + t.tx, t.b * p.x + t.d * p.y + t.ty};
}

SXRect SXRectApplyAffineTransform(SXRect r, SXAffineTransform t)
{
    if (SXRectIsNull(r) || SXRectIsInfinite(r))
        return r;
    r = SXRectStandardize(r);
    const SXPoint corners[4] = {{r.origin.x, r.origin.y}, {r.origin.x + r.size.width, r.origin.y},
                                {r.origin.x, r.origin.y + r.size.height},
                                {r.origin.x + r.size.width, r.origin.y + r.size.height}};
    double x0 = kInf, y0 = kInf, x1 = -kInf, y1 = -kInf;
    for (const SXPoint& c : corners) {
        const SXPoint p = SXPointApplyAffineTransform(c, t);
        x0 = std::fmin(x0, p.x);
        y0 = std::fmin(y0, p.y);
        x1 = std::fmax(x1, p.x);
        y1 = std::fmax(y1, p.y);
    }
    return SXRectMake(x0, y0, x1 - x0, y1 - y0);
}
