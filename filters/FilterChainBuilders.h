#pragma once
// The chain builders: filter lists made from the filter-chain parameter dictionary. Sensor lists run on
// the sensor tiles, render lists after reconstruction; buildRenderFilterArrayV7 serves method versions 7
// and later and places the level-dependent stages by the effective and requested level indices.
// Every builder answers an array of filters (empty when nothing applies); none lets an exception out.

#include <cstdint>
#include <functional>

#include "platform/basekit/Collections.h"
#include "platform/fluxel/FLBlock.h"
#include "platform/fluxel/FLFilter.h"
#include "platform/fluxel/FLImage.h"

enum : uint32_t {
    kRenderFilterListPre = 0,
    kRenderFilterListRender = 1,
};

bk::Ref<bk::Array> copySensorFilterArray(const bk::Dictionary* parameters, int32_t reduction);
bk::Ref<bk::Array> copyRenderFilterArray(const bk::Dictionary* parameters);
// Works on its own copy of parameters, holding valueBlock under "valueBlock".
bk::Ref<bk::Array> buildRenderFilterArrayV7(uint32_t list, const bk::Dictionary* parameters, uint32_t effectiveLevel,
                                            uint32_t requestedLevel, const FLValueBlock* valueBlock);

// The makers of the stages that need more than a copy of their inputs (parameters as the builder holds
// them, value block included). The noise stage leaves out the inputs its version does not use (before 7
// inputBaselineExposure, before 8 the version-8 tuning); before version 8 the demosaic keeps its own
// version, noise model and exposure. Lens and gain: gain map, radial vignette, vignette table, radial and
// DNG lens correction, each when the parameters enable it.
bk::Ref<FLFilter> makeReduceNoiseFilter(const bk::Dictionary* parameters);
bk::Ref<FLFilter> makeDemosaicFilter(const bk::Dictionary* parameters);
bk::Ref<bk::MutableArray> makeLensAndGainFilters(const bk::Dictionary* parameters);

// Threads image through filters (a null array applies none): each filter's input image is the current
// image, "inputScaleFactor" is set to scale on filters that have that input, and the filter's output
// becomes the current image.
FLImageRef tmApplyFiltersWithScaleFactor(const FLImage* image, const bk::Array* filters, double scale);

// Builders that stand in for the built-in ones (tests); an empty function keeps the built-in one.
struct chainBuilders_s {
    std::function<bk::Ref<bk::Array>(const bk::Dictionary*, int32_t)> sensor;
    std::function<bk::Ref<bk::Array>(const bk::Dictionary*)> render;
    std::function<bk::Ref<bk::Array>(uint32_t, const bk::Dictionary*, uint32_t, uint32_t, const FLValueBlock*)> renderV7;
};
// Null restores the built-in builders.
void setChainBuilders(const chainBuilders_s* builders);
