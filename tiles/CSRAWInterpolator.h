#pragma once
// The interpolator of small raws (three samples per pixel) below method version 7: each block is the
// samples copied, or at level 0 the render filters applied to them.

#include "tiles/CInterpolator.h"

class CSRAWInterpolator final : public CInterpolator {
public:
    // Autoreleased; CTelmoraException without a raw image.
    static CSRAWInterpolator* create(CRawImage* rawImage);
    // False for no blocks or more than 399, or when a block's filters did not render.
    bool interpolateAndConvertForBlocks(const std::vector<CImageBlock*>& blocks) override;

private:
    explicit CSRAWInterpolator(CRawImage* rawImage) : CInterpolator(rawImage) {}
    ~CSRAWInterpolator() override = default;
};
