#include "filters/RAWDefringeFilter.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "filters/RAWKernels.h"
#include "filters/kernels/KernelSources.h"
#include "platform/dravik/Dravik.h"
#include "platform/mw/MW.h"

namespace {

// Growth rules. The kernels that read along the gradient direction reach further than a fixed small
// growth: the displacement search 12 steps, displace 4 steps (its displacements are limited to that)
// plus the interpolation, the mask thickening 9 steps, the lateral pass 5 steps in its source and its
// corrected image.
const char* const kGrow1 = "expandByOneROI:destRect:";
const char* const kGrow2 = "expandByTwoROI:destRect:";
const char* const kGrow3 = "expandByThreeROI:destRect:";
const char* const kGrow4 = "expandByFourROI:destRect:";
const char* const kGrow5 = "expandByFiveROI:destRect:";
const char* const kGrowSearch = "expandBySearchROI:destRect:";
const char* const kGrowDisplace = "expandDisplaceROI:destRect:";
const char* const kGrowSelect = "expandSelect:destRect:";
const char* const kGrowLateral = "expandLateral:destRect:";
const char* const kGrowSelectN = "expandSelectN:destRect:userInfo:";
const char* const kRules[] = {kGrow1,      kGrow2,      kGrow3,        kGrow4,      kGrow5, kGrowSearch, kGrowDisplace,
                              kGrowSelect, kGrowLateral, kGrowSelectN};

// Disc radius squared of thickenDirections01..14.
constexpr int kThickenRadius2[14] = {0, 1, 2, 4, 5, 8, 9, 10, 13, 16, 17, 18, 20, 25};
constexpr double kThickenThresholds[13] = {4.5,   5.207, 5.707, 6.118, 6.532, 6.914, 7.082,
                                           7.384, 7.803, 8.062, 8.183, 8.357, 8.736};

const FLStoredKernelSource* const kSources[] = {&kKernelSource_deFringe, &kKernelSource_fringeDirections,
                                                &kKernelSource_fringeEdges};

// The compiled kernels of the three sources, by name; made once, kept for the process.
const std::map<std::string, bk::Ref<FLKernel>>& compiledKernels() {
    static std::map<std::string, bk::Ref<FLKernel>>* kernels = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        kernels = new std::map<std::string, bk::Ref<FLKernel>>();
        for (const FLStoredKernelSource* s : kSources)
            if (bk::Ref<bk::String> text = RAWDefringeFilter::kernelSourceWithBuffer(s->deflated, s->inflatedSize, s->deflatedSize))
                for (const bk::Ref<FLKernel>& k : FLKernel::kernelsWithString(text->utf8())) (*kernels)[k->name()] = k;
    });
    return *kernels;
}

const FLKernel* kernelNamed(const std::string& name) {
    const auto& all = compiledKernels();
    const auto it = all.find(name);
    return it == all.end() ? nullptr : it->second.get();
}

double usableWidth(double v) { return v > 0 ? std::min(v, 64.0) : 0.0; }

std::string thickenName(int n) {
    char name[32];
    std::snprintf(name, sizeof name, "thickenDirections%02d", n);
    return name;
}

}  // namespace

bk::Ref<bk::String> RAWDefringeFilter::kernelSourceWithBuffer(const uint8_t* buffer, size_t inflatedSize, size_t deflatedSize) {
    return RAWKernels::inflateKernelSource(buffer, deflatedSize, inflatedSize);
}

bk::Ref<bk::String> RAWDefringeFilter::deFringeKernelSource() {
    return kernelSourceWithBuffer(kSources[0]->deflated, kSources[0]->inflatedSize, kSources[0]->deflatedSize);
}
bk::Ref<bk::String> RAWDefringeFilter::fringeDirectionsKernelSource() {
    return kernelSourceWithBuffer(kSources[1]->deflated, kSources[1]->inflatedSize, kSources[1]->deflatedSize);
}
bk::Ref<bk::String> RAWDefringeFilter::fringeEdgesKernelSource() {
    return kernelSourceWithBuffer(kSources[2]->deflated, kSources[2]->inflatedSize, kSources[2]->deflatedSize);
}

int RAWDefringeFilter::thickeningKernelFor(double m) {
    for (int i = 0; i < 13; ++i)
        if (m < kThickenThresholds[i]) return i + 1;
    return 14;
}

double RAWDefringeFilter::width() const { return usableWidth(numberInput("inputWidth")); }
double RAWDefringeFilter::axialWidth() const { return usableWidth(numberInput("inputAxialWidth")); }

std::string RAWDefringeFilter::regionRuleOf(const std::string& kernel) {
    if (kernel == "fringeDirections1_7" || kernel == "fringeDirections2_7") return kGrow3;
    if (kernel == "fringeDisplacementLimited") return kGrowSearch;
    if (kernel == "filterDisplacements" || kernel == "fringeEdges") return kGrow1;
    if (kernel == "displace") return kGrowDisplace;
    if (kernel == "fringeEdgeThicken") return kGrowSelect;
    if (kernel == "deFringeNlimited") return kGrowLateral;
    if (kernel == "deFringeAxial") return kGrowSelectN;
    for (int n = 2; n <= 14; ++n)
        if (kernel == thickenName(n)) {
            const int r = static_cast<int>(std::floor(std::sqrt(double(kThickenRadius2[n - 1]))));
            return kRules[r - 1];
        }
    return "";
}

bool RAWDefringeFilter::respondsToROIMethod(const std::string& method) const {
    return std::find(std::begin(kRules), std::end(kRules), method) != std::end(kRules);
}

FLRect RAWDefringeFilter::callROIMethod(const std::string& method, int index, const FLRect& destination,
                                        const bk::Object* userInfo) const {
    auto grow = [&](double k) { return destination.insetBy(-k, -k); };
    for (int k = 0; k < 5; ++k)
        if (method == kRules[k]) return grow(k + 1);
    if (method == kGrowSearch) return grow(12);
    if (method == kGrowDisplace) return index == 0 ? grow(5) : destination;
    if (method == kGrowSelect) return index == 1 ? destination : grow(9);
    if (method == kGrowLateral) return index == 0 || index == 3 ? grow(5) : destination;
    if (method == kGrowSelectN) {
        const bk::Number* n = bk::as<bk::Number>(userInfo);
        const double w = n ? usableWidth(n->doubleValue()) : 0.0;
        return index <= 0 ? grow(std::min(13.0, std::floor(w + 0.5))) : destination;
    }
    return destination;
}

RAWDefringeFilter::Passes RAWDefringeFilter::passes() const {
    Passes p;
    const FLImage* input = imageInput(kFLInputImageKey);
    if (!input) return p;
    const double w = width(), axial = axialWidth();
    const double m = std::max(axial, w);
    FLColorSpaceRef space = dravik::asColorSpace(inputValue("inputColorSpace"));
    FLImageRef matched = space ? input->imageByColorMatchingWorkingSpaceToColorSpace(space) : bk::retained(const_cast<FLImage*>(input));
    const FLRect domain = matched->extent();
    // The passes read beyond the image as its edge pixels, so the frame of the image is no edge: they run
    // over the clamped image without bounds, and the result is cut to the image.
    FLImageRef s0 = domain.isInfinite() ? matched : matched->imageByClampingToExtent();
    const FLRect unbounded = FLRect::infinite();
    auto run = [&](const std::string& name, const FLImage* first, std::vector<const bk::Object*> args,
                   const bk::Object* info = nullptr) -> FLImageRef {
        if (!first) return nullptr;
        const FLKernel* k = kernelNamed(name);
        return k ? apply(k, first, unbounded, regionRuleOf(name), info, args, nullptr) : nullptr;
    };
    const bk::Ref<bk::Number> widthArg = bk::Number::create(w), threshold = bk::Number::create(0.00055);
    const bk::Ref<bk::Number> mArg = bk::Number::create(m), thickenWidth = bk::Number::create(m - 2);
    p.boosted = run("boostAndGamma", s0.get(), {});
    p.directions = run("fringeDirections1_7", p.boosted.get(), {});
    p.magnitudes = run("fringeDirections2_7", p.boosted.get(), {});
    FLImageRef raw = run("fringeDisplacementLimited", p.directions.get(), {p.magnitudes.get(), widthArg.get(), threshold.get()});
    p.displacements = run("filterDisplacements", raw.get(), {});
    p.edges = run("fringeEdges", s0.get(), {});
    if (!p.edges || !p.directions || !p.displacements) return p;
    p.corrected = run("displace", s0.get(), {p.edges.get(), p.directions.get(), p.displacements.get()});
    p.thickened = run(thickenName(thickeningKernelFor(m)), p.directions.get(), {});
    if (!p.thickened || !p.corrected) return p;
    p.mask = run("fringeEdgeThicken", p.edges.get(), {p.thickened.get(), thickenWidth.get()});
    if (!p.mask) return p;
    p.lateral = run("deFringeNlimited", s0.get(), {p.mask.get(), p.thickened.get(), p.corrected.get(), mArg.get()}, mArg.get());
    FLImageRef out = p.lateral;
    if (axial > 0 && out) {
        const bk::Ref<bk::Number> axialArg = bk::Number::create(axial), axialThicken = bk::Number::create(axial - 2);
        p.axialMask = run("fringeEdgeThicken", p.edges.get(), {p.thickened.get(), axialThicken.get()});
        out = p.axialMask ? run("deFringeAxial", out.get(), {p.axialMask.get(), p.thickened.get(), axialArg.get()}, axialArg.get())
                          : nullptr;
    }
    if (out && !domain.isInfinite()) out = out->cropped(domain);
    if (out && space) out = out->imageByColorMatchingColorSpaceToWorkingSpace(space);
    p.output = out;
    return p;
}

FLImageRef RAWDefringeFilter::outputImage() const { return passes().output; }

const FLFilterClass& RAWDefringeFilter::filterClass() {
    // The class publishes no attributes: absent inputs read nil or 0.
    static const FLFilterClass c{"RAWDefringeFilter",
                                 [] { return bk::adopt<FLFilter>(new RAWDefringeFilter(&filterClass())); },
                                 {"inputImage", "inputWidth", "inputAxialWidth", "inputColorSpace"},
                                 [] { return bk::MutableDictionary::create()->copy(); }};
    return c;
}
