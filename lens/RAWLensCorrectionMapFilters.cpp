#include "lens/RAWLensCorrectionMapFilters.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "core/SafeInt.h"
#include "filters/RAWKernels.h"
#include "lens/LensChainSupport.h"
#include "platform/dravik/Dravik.h"
#include "platform/mw/MW.h"

namespace {

bk::Ref<bk::Dictionary> amountAttributes(const char* key, bool identity) {
    auto zero = bk::Number::create(0.0), one = bk::Number::create(1.0);
    auto type = bk::str(kFLAttributeTypeScalar);
    bk::Ref<bk::MutableDictionary> a = bk::MutableDictionary::create();
    a->setValue(kFLAttributeMin, zero);
    a->setValue(kFLAttributeSliderMin, zero);
    a->setValue(kFLAttributeSliderMax, one);
    a->setValue(kFLAttributeMax, one);
    a->setValue(kFLAttributeDefault, one);
    if (identity) a->setValue(kFLAttributeIdentity, one);
    a->setValue(kFLAttributeType, type);
    bk::Ref<bk::MutableDictionary> out = bk::MutableDictionary::create();
    out->setValue(key, a);
    return out;
}

// Applies kernel (image, map, further...) over extent e with the colour space and region rule.
FLImageRef applyLensKernel(const FLKernel* kernel, const FLImage* input, const FLImage* map, std::vector<const bk::Object*> further,
                           const bk::Object* info, FLColorSpaceRef space, FLKernelROICallback rule) {
    if (!kernel) return nullptr;
    const FLRect e = input->extent();
    FLImageRef image = input->imageByColorMatchingWorkingSpaceToColorSpace(space);
    const FLRect domain = image->extent();
    std::vector<const bk::Object*> args{image.get(), map};
    args.insert(args.end(), further.begin(), further.end());
    FLKernelROICallback roi = [domain, rule](int index, const FLRect& dest, const bk::Object* userInfo) {
        const FLRect r = rule(index, dest, userInfo);
        return index == 0 ? lenschain::regionInsideExtent(r, domain) : r;
    };
    FLImageRef out = kernel->applyWithExtent(e, roi, args, info, nullptr);
    if (!out) return nullptr;
    return out->imageByColorMatchingColorSpaceToWorkingSpace(space);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Vignette

bool RAWLensCorrectionVignetteFilter::makeMapImages() const {
    const bk::Object* value = inputValue("inputVignetteTable");
    std::lock_guard<std::mutex> lock(mMapMutex);
    if (!value || mVigImg) return true;
    const bk::Data* data = bk::as<bk::Data>(value);
    if (!data) {
        mw::log("LensCorrectionFilter inputVignetteMap must be of type MWData.");
        return false;
    }
    const size_t n = data->length() / 4;
    if (n < 1) {
        mw::log("LensCorrectionFilter inputVignetteTable must hold at least one value.");
        return false;
    }
    auto pixels = std::make_shared<std::vector<float>>(4 * n);
    for (size_t i = 0; i < n; ++i) {
        float v;
        std::memcpy(&v, data->bytes() + 4 * i, 4);
        if (!std::isfinite(v)) {
            mw::log("LensCorrectionFilter inputVignetteTable must hold finite values.");
            return false;
        }
        for (size_t c = 0; c < 4; ++c) (*pixels)[4 * i + c] = v;
    }
    mVigImg = FLImage::overBytes(pixels->data(), 16 * n, 16 * n, n, 1, kFLFormatRGBAf, nullptr, pixels);
    return mVigImg != nullptr;
}

FLRect RAWLensCorrectionVignetteFilter::regionOf(int index, const FLRect& destination, const bk::Object* userInfo) {
    if (index == 1) return FLRect::make(0, 0, mw::doubleValue(userInfo), 1);
    return destination;
}

FLImageRef RAWLensCorrectionVignetteFilter::outputImage() const {
    FLImage* input = imageInput(kFLInputImageKey);
    if (!input) return nullptr;
    if (!makeMapImages()) return bk::retained(input);
    FLImageRef map;
    {
        std::lock_guard<std::mutex> lock(mMapMutex);
        map = mVigImg;
    }
    const float a = lenschain::limitedAmount(numberInput("inputVignetteAmount"));
    if (!map || a < 0.001f) return bk::retained(input);
    const FLRect e = input->extent();
    if (lenschain::unusableExtent(e, "RAWLensCorrectionVignetteFilter")) return bk::retained(input);
    mw::AutoreleasePool pool;
    const double n = map->extent().width;
    auto parms = FLVector::create({e.x + e.width / 2, e.y + e.height / 2,
                                   static_cast<float>((n - 1) / std::hypot(e.width / 2, e.height / 2)), a});
    FLKernel* kernel = LCKernels::kernelWithName("lensCorrect_vig");
    if (kernel) kernel->setROISelector("regionOf:destRect:userInfo:");
    auto info = bk::Number::create(static_cast<float>(n));
    FLImageRef out = applyLensKernel(kernel, input, map.get(), {parms.get()}, info.get(),
                                     dravik::asColorSpace(inputValue("inputColorSpace")), regionOf);
    return out ? out : bk::retained(input);
}

void RAWLensCorrectionVignetteFilter::setInputValue(const bk::Object* value, const std::string& key) {
    if (key.starts_with("inputVignetteTable")) {
        std::lock_guard<std::mutex> lock(mMapMutex);
        mVigImg = nullptr;
    }
    FLFilter::setInputValue(value, key);
}

const FLFilterClass& RAWLensCorrectionVignetteFilter::filterClass() {
    static const FLFilterClass c{"RAWLensCorrectionVignetteFilter",
                                 [] { return bk::adopt<FLFilter>(new RAWLensCorrectionVignetteFilter(&filterClass())); },
                                 {"inputImage", "inputVignetteTable", "inputVignetteAmount", "inputColorSpace"},
                                 [] { return amountAttributes("inputVignetteAmount", true); }};
    return c;
}

// ---------------------------------------------------------------------------------------------------
// Grids

namespace {

// A width or height input as an unsigned 32-bit integer (saturating; not a number gives 0).
uint32_t gridSize(double v) {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(v);
}

}  // namespace

bool RAWLensCorrectionGridFilter::makeMapImages() const {
    const std::string key = mKind.mapKey;
    const bk::Object* value = inputValue(key);
    std::lock_guard<std::mutex> lock(mMapMutex);
    if (!value || mMapImg) return true;
    const uint32_t w = gridSize(numberInput(key + "Width")), h = gridSize(numberInput(key + "Height"));
    if (w < 4 || h < 4) {
        mw::log("LensCorrectionFilter %sWidth/Height must be greater than 3.", mKind.mapKey);
        return false;
    }
    const bk::Data* data = bk::as<bk::Data>(value);
    if (!data) {
        mw::log("LensCorrectionFilter %s must be of type MWData.", mKind.mapKey);
        return false;
    }
    size_t entries = 0;
    try {
        const safeuint64 need = safeuint64(w) * h * static_cast<uint32_t>(4 * mKind.entryFloats);
        if (need.value() != data->length()) throw new CTelmoraException();
        entries = static_cast<size_t>(w) * h;
    } catch (CTelmoraException* e) {
        delete e;
        mw::log("LensCorrectionFilter %s is not of the expected length.", mKind.mapKey);
        return false;
    }
    // The map and the region rule read one private copy, whatever becomes of the caller's data.
    auto pixels = std::make_shared<std::vector<float>>();
    std::vector<float> grid;
    try {
        pixels->resize(4 * entries);
        grid.resize(mKind.entryFloats * entries);
    } catch (const std::bad_alloc&) {
        mw::log("LensCorrectionFilter %s is too large.", mKind.mapKey);
        return false;
    }
    std::memcpy(grid.data(), data->bytes(), grid.size() * sizeof(float));
    for (float v : grid)
        if (!std::isfinite(v)) {
            mw::log("LensCorrectionFilter %s must hold finite values.", mKind.mapKey);
            return false;
        }
    for (size_t i = 0; i < entries; ++i)
        for (size_t c = 0; c < 4; ++c) (*pixels)[4 * i + c] = grid[mKind.entryFloats * i + (c % mKind.entryFloats)];
    mMapImg = FLImage::overBytes(pixels->data(), pixels->size() * sizeof(float), 16 * size_t(w), w, h, kFLFormatRGBAf, nullptr, pixels);
    mGrid = bk::Data::create(grid.data(), grid.size() * sizeof(float));
    return mMapImg != nullptr;
}

FLRect RAWLensCorrectionGridFilter::mapPoint(dravik::Point p, const FLRect& e, const float* grid, size_t entryFloats, uint32_t w,
                                             uint32_t h, float a) {
    const float px = static_cast<float>(p.x), py = static_cast<float>(p.y);
    const float ex = static_cast<float>(e.x), ey = static_cast<float>(e.y), ew = static_cast<float>(e.width),
                eh = static_cast<float>(e.height);
    const float u = (px - ex) / ew, v = (py - ey) / eh;
    const float fx = u * static_cast<float>(w - 1), fy = (1 - v) * static_cast<float>(h - 1);
    auto limit = [](float f, uint32_t n) {
        if (!(f > 0)) return 0.0f;
        return std::fmin(f, static_cast<float>(n - 1));
    };
    const float i0 = limit(std::floor(fx), w), i1 = limit(std::floor(fx) + 1, w);
    const float j0 = limit(std::floor(fy), h), j1 = limit(std::floor(fy) + 1, h);
    const float ax = fx - i0, ay = fy - j0;
    auto at = [&](float i, float j, size_t k) { return grid[(static_cast<size_t>(j) * w + static_cast<size_t>(i)) * entryFloats + k]; };
    float entry[4];
    for (size_t k = 0; k < entryFloats; ++k)
        entry[k] = (1 - ay) * ((1 - ax) * at(i0, j0, k) + ax * at(i1, j0, k)) + ay * ((1 - ax) * at(i0, j1, k) + ax * at(i1, j1, k));
    auto source = [&](float mx, float my) {
        return dravik::Point{a * (ex + (mx + 1) * ew / 2) + (1 - a) * px, a * (ey + (my + 1) * eh / 2) + (1 - a) * py};
    };
    lenschain::Bounds b;
    if (entryFloats == 4) b.add(px, py);
    for (size_t k = 0; k < entryFloats; k += 2) {
        const dravik::Point q = source(entry[k], entry[k + 1]);
        b.add(q.x, q.y);
    }
    return b.rect();
}

FLRect RAWLensCorrectionGridFilter::regionOf(int index, const FLRect& destination, const bk::Object* userInfo) {
    if (index != 0) return destination;
    const bk::Dictionary* info = bk::as<bk::Dictionary>(userInfo);
    SXRect ir;
    const bk::Data* grid = info ? info->getData("m") : nullptr;
    if (!info || !grid || !dravik::rectFromDictionary(info->getDictionary("ir"), &ir)) return FLRect::infinite();
    const FLRect e = FLRect::make(ir.origin.x, ir.origin.y, ir.size.width, ir.size.height);
    const uint32_t w = gridSize(mw::doubleValue(info->get("mw"))), h = gridSize(mw::doubleValue(info->get("mh")));
    const float a = static_cast<float>(mw::doubleValue(info->get("amt")));
    const size_t floats = grid->length() / sizeof(float), entryFloats = w && h ? floats / (size_t(w) * h) : 0;
    if (w < 4 || h < 4 || (entryFloats != 2 && entryFloats != 4) || floats != entryFloats * w * h) return FLRect::infinite();
    std::vector<float> values(floats);
    std::memcpy(values.data(), grid->bytes(), floats * sizeof(float));
    const FLRect u = lenschain::outlineRegion(
        destination, [&](double x, double y) { return mapPoint({x, y}, e, values.data(), entryFloats, w, h, a); });
    return lenschain::wholeAndGrown(u, 2);
}

FLImageRef RAWLensCorrectionGridFilter::outputImage() const {
    FLImage* input = imageInput(kFLInputImageKey);
    if (!input) return nullptr;
    if (!makeMapImages()) return bk::retained(input);
    FLImageRef map;
    bk::Ref<bk::Data> grid;
    {
        std::lock_guard<std::mutex> lock(mMapMutex);
        map = mMapImg;
        grid = mGrid;
    }
    const float a = lenschain::limitedAmount(numberInput(mKind.amountKey));
    if (!map || a < 0.001f) return bk::retained(input);
    const FLRect e = input->extent();
    if (lenschain::unusableExtent(e, mKind.className)) return bk::retained(input);
    mw::AutoreleasePool pool;
    const double w = map->extent().width, h = map->extent().height;
    auto parms = FLVector::create({e.x + e.width / 2, e.y + e.height / 2, e.width / 2, e.height / 2});
    // The centre of entry (i, j) on (ex + i sx, ey + (h - 1 - j) sy); beyond the grid its edges repeat.
    const double sx = e.width / (w - 1), sy = e.height / (h - 1);
    const dravik::Affine place =
        dravik::Affine::scaling(sx, sy).then(dravik::Affine::translation(-0.5 * sx + e.x, -0.5 * sy + e.y));
    FLImageRef placed = map->imageByClampingToExtent()->transformed(place);
    SXRect ir = SXRect::make(e.x, e.y, e.width, e.height);
    bk::Ref<bk::Dictionary> irDict = bk::adopt(SXRectCreateDictionaryRepresentation(ir));
    auto mwNumber = bk::Number::create(w), mhNumber = bk::Number::create(h), amount = bk::Number::create(a);
    bk::Ref<bk::Dictionary> info = bk::Dictionary::create(
        {{"ir", irDict.get()}, {"m", grid.get()}, {"mw", mwNumber.get()}, {"mh", mhNumber.get()}, {"amt", amount.get()}});
    FLKernel* kernel = LCKernels::kernelWithName(mKind.kernel);
    if (kernel) kernel->setROISelector("regionOf:destRect:userInfo:");
    // The kernel takes the limited amount, as the region rule does.
    FLImageRef out = applyLensKernel(kernel, input, placed.get(), {amount.get(), parms.get()}, info.get(),
                                     dravik::asColorSpace(inputValue("inputColorSpace")), regionOf);
    return out ? out : bk::retained(input);
}

void RAWLensCorrectionGridFilter::setInputValue(const bk::Object* value, const std::string& key) {
    if (key.starts_with(mKind.mapKey)) {
        std::lock_guard<std::mutex> lock(mMapMutex);
        mMapImg = nullptr;
        mGrid = nullptr;
    }
    FLFilter::setInputValue(value, key);
}

namespace {

const lensGridKind_s kLateralCA{"inputLateralCAMap", "inputLateralCAAmount", 4, "lensCorrect_lca",
                                "RAWLensCorrectionLateralCAFilter"};
const lensGridKind_s kDistortion{"inputDistortionMap", "inputDistortionAmount", 2, "lensCorrect_dist",
                                 "RAWLensCorrectionDistortionFilter"};

}  // namespace

RAWLensCorrectionLateralCAFilter::RAWLensCorrectionLateralCAFilter(const FLFilterClass* c) : RAWLensCorrectionGridFilter(c, kLateralCA) {}

const FLFilterClass& RAWLensCorrectionLateralCAFilter::filterClass() {
    static const FLFilterClass c{"RAWLensCorrectionLateralCAFilter",
                                 [] { return bk::adopt<FLFilter>(new RAWLensCorrectionLateralCAFilter(&filterClass())); },
                                 {"inputImage", "inputLateralCAMap", "inputLateralCAMapWidth", "inputLateralCAMapHeight",
                                  "inputLateralCAAmount", "inputColorSpace"},
                                 [] { return amountAttributes("inputLateralCAAmount", false); }};
    return c;
}

RAWLensCorrectionDistortionFilter::RAWLensCorrectionDistortionFilter(const FLFilterClass* c)
    : RAWLensCorrectionGridFilter(c, kDistortion) {}

const FLFilterClass& RAWLensCorrectionDistortionFilter::filterClass() {
    static const FLFilterClass c{"RAWLensCorrectionDistortionFilter",
                                 [] { return bk::adopt<FLFilter>(new RAWLensCorrectionDistortionFilter(&filterClass())); },
                                 {"inputImage", "inputDistortionMap", "inputDistortionMapWidth", "inputDistortionMapHeight",
                                  "inputDistortionAmount", "inputColorSpace"},
                                 [] { return amountAttributes("inputDistortionAmount", true); }};
    return c;
}
