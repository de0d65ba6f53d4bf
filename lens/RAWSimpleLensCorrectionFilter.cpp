#include "lens/RAWSimpleLensCorrectionFilter.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "filters/RAWKernels.h"
#include "lens/LensChainSupport.h"
#include "platform/dravik/Dravik.h"
#include "platform/mw/MW.h"

namespace {

const char* const kRatioKeys[4] = {"inputDistortionScaleHalfMinorRadius", "inputDistortionScaleMinorRadius",
                                   "inputDistortionScaleMajorRadius", "inputDistortionScaleMaxRadius"};

bool loggingEnabled() {
    static std::once_flag once;
    static bool enabled = false;
    std::call_once(once, [] { enabled = std::getenv("TELMORA_SIMPLELENSCORRECTION_LOGGING") != nullptr; });
    return enabled;
}

// Coefficients (c3, c2, c1, c0) in r of the cubic through (xa, ya) and (xb, yb) with slopes sa and sb.
void hermite(double xa, double ya, double sa, double xb, double yb, double sb, double out[4]) {
    const double h = xb - xa, d = (yb - ya) / h;
    const double c2 = (3 * d - 2 * sa - sb) / h, c3 = (sa + sb - 2 * d) / (h * h);
    out[0] = c3;
    out[1] = c2 - 3 * c3 * xa;
    out[2] = 3 * c3 * xa * xa - 2 * c2 * xa + sa;
    out[3] = -c3 * xa * xa * xa + c2 * xa * xa - sa * xa + ya;
}

// The value of the curve at r by the same segment choice as the kernel.
double evaluate(const simpleLensCurve_s& c, double r) {
    const double* k = r - c.breaks[0] < 0 ? c.coeffs[0] : r - c.breaks[1] < 0 ? c.coeffs[1] : r - c.breaks[2] < 0 ? c.coeffs[2] : c.coeffs[3];
    return ((k[0] * r + k[1]) * r + k[2]) * r + k[3];
}

const FLVector* vectorOf(const bk::Dictionary* info, const char* key) { return info ? flAs<FLVector>(info->get(key)) : nullptr; }

}  // namespace

bool RAWSimpleLensCorrectionFilter::buildCurve(const FLRect& e, const double ratios[4], simpleLensCurve_s& c) {
    if (e.isEmpty() || e.isInfinite()) return false;
    const float a = static_cast<float>(e.width / 2), b = static_cast<float>(e.height / 2);
    const float lo = std::fmin(a, b), hi = std::fmax(a, b), D = std::hypot(a, b);
    if (!(lo > 0) || !(D > 0)) return false;
    for (int i = 0; i < 4; ++i) {
        const float s = static_cast<float>(ratios[i]);
        c.s[i] = i == 0 ? s : (s == s ? std::fmin(s, 1.0f) : 1.0f);
    }
    const float x[5] = {0.0f, 0.5f * lo / D, lo / D, hi / D, 1.0f};
    const float y[5] = {0.0f, c.s[0] * x[1], c.s[1] * x[2], c.s[2] * x[3], c.s[3]};
    for (int i = 0; i < 5; ++i) c.x[i] = x[i], c.y[i] = y[i];

    // Equal knots (a square extent, or one so long that its corner radius is its major one) merge
    // into the first of them, which takes the later one's slope limits.
    int kept[5], owner[5], count = 0;
    unsigned roles[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < 5; ++i) {
        if (count > 0 && x[i] == x[kept[count - 1]]) {
            owner[i] = count - 1;
        } else {
            kept[count] = i;
            owner[i] = count++;
        }
        roles[owner[i]] |= 1u << i;
    }
    float kx[5], ky[5], M[5] = {0, 0, 0, 0, 0}, gamma[5] = {0, 0, 0, 0, 0}, nu[5] = {0, 0, 0, 0, 0}, S[5];
    for (int k = 0; k < count; ++k) kx[k] = x[kept[k]], ky[k] = y[kept[k]];
    // Natural cubic spline: second derivatives M, zero at both ends.
    for (int i = 1; i + 1 < count; ++i) {
        const float sigma = (kx[i] - kx[i - 1]) / (kx[i + 1] - kx[i - 1]);
        const float beta = sigma * gamma[i - 1] + 2.0f;
        gamma[i] = (sigma - 1.0f) / beta;
        nu[i] = (6.0f * ((ky[i + 1] - ky[i]) / (kx[i + 1] - kx[i]) - (ky[i] - ky[i - 1]) / (kx[i] - kx[i - 1])) / (kx[i + 1] - kx[i - 1]) -
                 sigma * nu[i - 1]) /
                beta;
    }
    for (int k = count - 2; k >= 0; --k) M[k] = gamma[k] * M[k + 1] + nu[k];
    for (int i = 0; i + 1 < count; ++i) {
        const float h = kx[i + 1] - kx[i];
        S[i] = (ky[i + 1] - ky[i]) / h - h * (M[i] / 3.0f + M[i + 1] / 6.0f);
    }
    {
        const int l = count - 1;
        const float h = kx[l] - kx[l - 1];
        S[l] = (ky[l] - ky[l - 1]) / h + h * (M[l - 1] / 6.0f + M[l] / 3.0f);
    }
    // Slope limits: the tangents at the minor, major and corner radii stay at or below R = r nearby.
    for (int k = 0; k < count; ++k) {
        const float xk = kx[k], yk = ky[k];
        if ((roles[k] & 4u) && yk + 0.001f * S[k] > xk + 0.001f) S[k] = (xk + 0.001f - yk) / 0.001f;
        if ((roles[k] & 8u) && yk + 0.001f * S[k] > xk + 0.001f) S[k] = (xk + 0.001f - yk) / 0.001f;
        if ((roles[k] & 8u) && yk - 0.001f * S[k] > xk - 0.001f) S[k] = (xk - 0.001f - yk) / -0.001f;
        if ((roles[k] & 16u) && yk - 0.001f * S[k] > 0.999f) S[k] = (0.999f - yk) / -0.001f;
    }
    for (int i = 0; i < 5; ++i) c.slope[i] = S[owner[i]];
    // Segment k between knots k and k + 1; an empty one takes the next (or, last, the previous) one.
    bool filled[4] = {false, false, false, false};
    for (int k = 0; k < 4; ++k) {
        const int p = owner[k], q = owner[k + 1];
        if (p == q) continue;
        hermite(kx[p], ky[p], S[p], kx[q], ky[q], S[q], c.coeffs[k]);
        filled[k] = true;
    }
    for (int k = 3; k >= 0; --k)
        if (!filled[k] && k < 3 && filled[k + 1]) {
            for (int j = 0; j < 4; ++j) c.coeffs[k][j] = c.coeffs[k + 1][j];
            filled[k] = true;
        }
    for (int k = 1; k < 4; ++k)
        if (!filled[k] && filled[k - 1]) {
            for (int j = 0; j < 4; ++j) c.coeffs[k][j] = c.coeffs[k - 1][j];
            filled[k] = true;
        }
    c.breaks[0] = x[1], c.breaks[1] = x[2], c.breaks[2] = x[3];
    return true;
}

dravik::Point RAWSimpleLensCorrectionFilter::mapPoint(dravik::Point p, const bk::Dictionary* info) {
    const FLVector* parms = vectorOf(info, "parms");
    const FLVector* bps = vectorOf(info, "bps");
    const FLVector* bc[4] = {vectorOf(info, "bc1"), vectorOf(info, "bc2"), vectorOf(info, "bc3"), vectorOf(info, "bc4")};
    if (!parms || !bps || !bc[0] || !bc[1] || !bc[2] || !bc[3]) return p;
    const double dx = p.x - parms->X(), dy = p.y - parms->Y();
    const double r = static_cast<float>(parms->Z() * std::hypot(dx, dy));
    const FLVector* k = r - bps->X() < 0 ? bc[0] : r - bps->Y() < 0 ? bc[1] : r - bps->Z() < 0 ? bc[2] : bc[3];
    const double R = k->X() * r * r * r + k->Y() * r * r + k->Z() * r + k->W();
    const double E = r * (1 - parms->W()) + R * parms->W();
    const double factor = r < 0.001 ? 1.0 : E / r;
    return {parms->X() + dx * factor, parms->Y() + dy * factor};
}

FLRect RAWSimpleLensCorrectionFilter::distortionRegionOf(int index, const FLRect& destination, const bk::Object* userInfo) {
    if (index > 0) return destination;
    const bk::Dictionary* info = bk::as<bk::Dictionary>(userInfo);
    const FLRect u = lenschain::outlineRegion(destination, [info](double x, double y) {
        const dravik::Point q = mapPoint({x, y}, info);
        return lenschain::point(q.x, q.y);
    });
    return lenschain::wholeAndGrown(u, 2);
}

std::string RAWSimpleLensCorrectionFilter::curveLine(double focalLength, const simpleLensCurve_s& c) {
    std::string line;
    char text[96];
    auto put = [&](const char* format, auto... v) {
        std::snprintf(text, sizeof text, format, v...);
        line += text;
    };
    auto ratio = [&](double r) { return evaluate(c, r) / r; };
    const double x1 = c.x[1], x2 = c.x[2], x3 = c.x[3];
    put("%g, array(", static_cast<double>(static_cast<float>(focalLength)));
    put("0.0, %.5f, ", ratio(0.001));
    const double radii[7] = {x1 / 2, x1, (x1 + x2) / 2, x2, (x2 + x3) / 2, x3, (x3 + 1) / 2};
    for (int i = 0; i < 7; ++i) {
        double v;
        if (i == 1)
            v = c.y[1] / x1;
        else if (i == 3)
            v = c.y[2] / x2;
        else if (i == 5)
            v = c.y[3] / x3;
        else
            v = ratio(radii[i]);
        put("%.5f, %.5f, ", radii[i], v);
    }
    put("1.0, %.5f", static_cast<double>(c.y[4]));
    line += ") <!-- ";
    for (float s : c.s) put("%.4f ", static_cast<double>(s));
    line += "-->";
    return line;
}

FLImageRef RAWSimpleLensCorrectionFilter::outputImage() const {
    FLImage* input = imageInput(kFLInputImageKey);
    if (!input) return nullptr;
    const FLRect e = input->extent();
    if (lenschain::unusableExtent(e, "RAWSimpleLensCorrectionFilter")) return bk::retained(input);
    double ratios[4];
    for (int i = 0; i < 4; ++i) ratios[i] = numberInput(kRatioKeys[i], 1.0);
    if (!std::isfinite(ratios[0]) || std::isinf(ratios[1]) || std::isinf(ratios[2]) || std::isinf(ratios[3])) {
        mw::log("RAWSimpleLensCorrectionFilter disabled because the distortion scales are not finite numbers");
        return bk::retained(input);
    }
    simpleLensCurve_s curve;
    if (!buildCurve(e, ratios, curve)) {
        mw::log("RAWSimpleLensCorrectionFilter disabled because inputImage is empty");
        return bk::retained(input);
    }
    mw::AutoreleasePool pool;
    const float q = 2.0f / static_cast<float>(std::hypot(e.width, e.height));
    bk::Ref<FLVector> parms = FLVector::create({static_cast<float>(e.x + e.width / 2), static_cast<float>(e.y + e.height / 2), q, 1.0});
    bk::Ref<FLVector> bps = FLVector::create({curve.breaks[0], curve.breaks[1], curve.breaks[2], 1.0});
    bk::Ref<FLVector> bc[4];
    for (int k = 0; k < 4; ++k) bc[k] = FLVector::create(curve.coeffs[k], 4);
    SXRect ir = SXRect::make(e.x, e.y, e.width, e.height);
    bk::Ref<bk::Dictionary> irDict = bk::adopt(SXRectCreateDictionaryRepresentation(ir));
    bk::Ref<bk::Dictionary> info = bk::Dictionary::create({{"ir", irDict.get()}, {"parms", parms.get()}, {"bps", bps.get()},
                                                           {"bc1", bc[0].get()}, {"bc2", bc[1].get()}, {"bc3", bc[2].get()},
                                                           {"bc4", bc[3].get()}});
    if (loggingEnabled()) {
        const std::string line = curveLine(numberInput("inputFocalLength"), curve) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    const bool draft = numberInput("inputDraftMode") != 0;
    FLKernel* kernel = LCKernels::kernelWithName(draft ? "simpleLensDraft" : "simpleLens");
    if (!kernel) return bk::retained(input);
    kernel->setROISelector("distortionRegionOf:destRect:userInfo:");
    FLColorSpaceRef space = dravik::asColorSpace(inputValue("inputColorSpace"));
    FLImageRef image = input->imageByColorMatchingWorkingSpaceToColorSpace(space);
    const FLRect domain = image->extent();
    FLKernelROICallback roi = [domain](int index, const FLRect& dest, const bk::Object* userInfo) {
        return lenschain::regionInsideExtent(distortionRegionOf(index, dest, userInfo), domain);
    };
    FLImageRef out = kernel->applyWithExtent(
        e, roi, {image.get(), parms.get(), bps.get(), bc[0].get(), bc[1].get(), bc[2].get(), bc[3].get()}, info.get(), nullptr);
    if (!out) return bk::retained(input);
    return out->imageByColorMatchingColorSpaceToWorkingSpace(space);
}

const FLFilterClass& RAWSimpleLensCorrectionFilter::filterClass() {
    static const FLFilterClass c{
        "RAWSimpleLensCorrectionFilter",
        [] { return bk::adopt<FLFilter>(new RAWSimpleLensCorrectionFilter(&filterClass())); },
        {"inputImage", "inputDistortionScaleHalfMinorRadius", "inputDistortionScaleMinorRadius", "inputDistortionScaleMajorRadius",
         "inputDistortionScaleMaxRadius", "inputDraftMode", "inputColorSpace", "inputFocalLength"},
        [] {
            bk::Ref<bk::MutableDictionary> out = bk::MutableDictionary::create();
            auto n = [](double v) { return bk::Number::create(v); };
            auto type = bk::str(kFLAttributeTypeScalar);
            for (const char* key : kRatioKeys) {
                auto lo = n(0.25), sliderLo = n(0.5), sliderHi = n(2.0), hi = n(4.0), one = n(1.0);
                out->setValue(key, bk::Dictionary::create({{kFLAttributeMin, lo.get()},
                                                           {kFLAttributeSliderMin, sliderLo.get()},
                                                           {kFLAttributeSliderMax, sliderHi.get()},
                                                           {kFLAttributeMax, hi.get()},
                                                           {kFLAttributeDefault, one.get()},
                                                           {kFLAttributeIdentity, one.get()},
                                                           {kFLAttributeType, type.get()}})
                                       .get());
            }
            return bk::Ref<bk::Dictionary>(out);
        }};
    return c;
}
