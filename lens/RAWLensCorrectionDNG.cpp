#include "lens/RAWLensCorrectionDNG.h"

#include <cmath>

#include "filters/RAWKernels.h"
#include "lens/LensChainSupport.h"
#include "platform/dravik/Dravik.h"
#include "platform/mw/MW.h"

namespace {

struct vectorRule_s {
    const char* key;
    size_t minCount, maxCount;
    const char* message;
};

const vectorRule_s kKr{"inputKr", 4, 4, "LensCorrectionFilter inputKr must be an FLVector of 4 finite numbers."};
const vectorRule_s kKt{"inputKt", 2, 4, "LensCorrectionFilter inputKt must be an FLVector of 2 to 4 finite numbers."};
const vectorRule_s kCenter{"inputCenter", 2, 2, "LensCorrectionFilter inputCenter must be an FLVector of 2 finite numbers."};

// The input's vector, its default when unset, or null (logged) when it breaks the rule.
bk::Ref<FLVector> checkedVector(const RAWFilter& f, const vectorRule_s& rule, std::initializer_list<double> fallback) {
    const bk::Object* value = f.inputValue(rule.key);
    if (!value) return FLVector::create(fallback);
    const FLVector* v = flAs<FLVector>(value);
    bool ok = v && v->count() >= rule.minCount && v->count() <= rule.maxCount;
    for (size_t i = 0; ok && i < v->count(); ++i) ok = lenschain::usableValue(v->component(i));
    if (!ok) {
        mw::log("%s", rule.message);
        return nullptr;
    }
    return bk::retained(const_cast<FLVector*>(v));
}

double numberOf(const bk::Dictionary* info, const char* key) {
    const bk::Number* n = info ? info->getNumber(key) : nullptr;
    return n ? n->doubleValue() : 0.0;
}

FLVector* vectorOf(const bk::Dictionary* info, const char* key) { return info ? flAs<FLVector>(info->get(key)) : nullptr; }

}  // namespace

dravik::Point RAWLensCorrectionDNG::mapPoint(dravik::Point p, const bk::Dictionary* info) {
    const FLVector* kr = vectorOf(info, "Kr");
    const FLVector* kt = vectorOf(info, "Kt");
    const FLVector* c = vectorOf(info, "c");
    if (!kr || !kt || !c) return p;
    const double cx = c->X(), cy = c->Y();
    const float m = static_cast<float>(numberOf(info, "m"));
    const float dx = static_cast<float>((p.x - cx) / m), dy = static_cast<float>((p.y - cy) / m);
    const float r2 = dx * dx + dy * dy;
    const float f = static_cast<float>(kr->X()) + static_cast<float>(kr->Y()) * r2 + static_cast<float>(kr->Z()) * r2 * r2 +
                    static_cast<float>(kr->W()) * r2 * r2 * r2;
    const double kt0 = kt->X(), kt1 = kt->Y(), ddx = dx, ddy = dy, rr = r2;
    const double tx = kt0 * 2 * ddx * ddy + kt1 * (rr + 2 * ddx * ddx);
    const double ty = kt1 * 2 * ddx * ddy + kt0 * (rr + 2 * ddy * ddy);
    return {cx + m * (f * ddx + tx), cy + m * (f * ddy + ty)};
}

FLRect RAWLensCorrectionDNG::regionOf(int, const FLRect& destination, const bk::Object* userInfo) {
    const bk::Dictionary* info = bk::as<bk::Dictionary>(userInfo);
    const FLRect u = lenschain::outlineRegion(destination, [info](double x, double y) {
        const dravik::Point q = mapPoint({x, y}, info);
        return lenschain::point(q.x, q.y);
    });
    return lenschain::wholeAndGrown(u, 2);
}

void RAWLensCorrectionDNG::geometry(const FLRect& e, double fx, double fy, float& cx, float& cy, double& m) {
    cx = static_cast<float>(e.x + fx * e.width), cy = static_cast<float>(e.y + fy * e.height);
    m = std::hypot(std::fmax(std::fabs(e.x - cx), std::fabs(e.maxX() - cx)), std::fmax(std::fabs(e.y - cy), std::fabs(e.maxY() - cy)));
}

FLImageRef RAWLensCorrectionDNG::outputImage() const {
    FLImage* input = imageInput(kFLInputImageKey);
    if (!input) return nullptr;
    const FLRect e = input->extent();
    if (lenschain::unusableExtent(e, "RAWLensCorrectionDNG")) return bk::retained(input);
    bk::Ref<FLVector> kr = checkedVector(*this, kKr, {1, 0, 0, 0});
    bk::Ref<FLVector> kt = kr ? checkedVector(*this, kKt, {0, 0, 0, 0}) : nullptr;
    bk::Ref<FLVector> centre = kt ? checkedVector(*this, kCenter, {0.5, 0.5}) : nullptr;
    if (!centre) return bk::retained(input);

    float cx, cy;
    double m;
    geometry(e, centre->X(), centre->Y(), cx, cy, m);
    if (!(m > 0) || !std::isfinite(m)) {
        mw::log("RAWLensCorrectionDNG disabled because inputImage is empty");
        return bk::retained(input);
    }
    mw::AutoreleasePool pool;
    bk::Ref<FLVector> c = FLVector::create({cx, cy});
    bk::Ref<bk::Number> mNumber = bk::Number::create(m);
    bk::Ref<bk::Dictionary> info =
        bk::Dictionary::create({{"Kr", kr.get()}, {"Kt", kt.get()}, {"c", c.get()}, {"m", mNumber.get()}});

    const bool draft = numberInput("inputDraftMode") != 0;
    FLKernel* kernel = LCKernels::kernelWithName(draft ? "dngLensDraft" : "dngLens");
    if (!kernel) return bk::retained(input);
    kernel->setROISelector(kRegionSelector);
    SXColorSpaceRef space = dravik::asColorSpace(inputValue("inputColorSpace"));
    FLImageRef image = rawMatchWorkingSpaceToColorSpace(input, space);
    const FLRect domain = image->extent();
    FLKernelROICallback roi = [domain](int index, const FLRect& dest, const bk::Object* userInfo) {
        return lenschain::regionInsideExtent(regionOf(index, dest, userInfo), domain);
    };
    FLImageRef out = kernel->applyWithExtent(e, roi, {image.get(), kr.get(), kt.get(), c.get(), mNumber.get()}, info.get(), nullptr);
    if (!out) return bk::retained(input);
    return rawMatchColorSpaceToWorkingSpace(out.get(), space);
}

const FLFilterClass& RAWLensCorrectionDNG::filterClass() {
    static const FLFilterClass c{
        "RAWLensCorrectionDNG",
        [] { return bk::adopt<FLFilter>(new RAWLensCorrectionDNG(&filterClass())); },
        {"inputImage", "inputCenter", "inputKr", "inputKt", "inputDraftMode", "inputColorSpace"},
        [] {
            return lenschain::defaultAndIdentityAttributes({{"inputKr", FLVector::create({1, 0, 0, 0})},
                                                            {"inputKt", FLVector::create({0, 0, 0, 0})},
                                                            {"inputCenter", FLVector::create({0.5, 0.5})}});
        }};
    return c;
}
