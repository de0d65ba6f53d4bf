#include "tiles/CSRAWInterpolator.h"

#include "rawimage/CRawImage.h"
#include "tiles/CImageBlock.h"
#include "tiles/RecordArray.h"

CSRAWInterpolator* CSRAWInterpolator::create(CRawImage* rawImage) {
    if (!rawImage) throwTelmoraException();
    auto* interpolator = new CSRAWInterpolator(rawImage);
    interpolator->autorelease();
    return interpolator;
}

bool CSRAWInterpolator::interpolateAndConvertForBlocks(const std::vector<CImageBlock*>& blocks) {
    if (rawImage()->usesFilterChain()) return renderFilteredImageIntoBlocks(blocks);
    if (blocks.empty() || blocks.size() > 399) return false;
    CScopedAutoreleasePool pool;
    RecordArray<imageBlockDescriptor_s> descriptors(blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) fillBlockDescriptor(&descriptors[i], blocks[i], true);
    bool ok = true;
    for (size_t i = 0; i < blocks.size(); ++i) ok = convertBlocksWithPreFilters(descriptors[i]) && ok;
    return ok;
}
