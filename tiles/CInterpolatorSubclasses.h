#pragma once
// The interpolators of sensors and data the Bayer engines do not serve. Each keeps the base class's
// filter-chain rendering; all but the small-raw one have the whole output as their tile, so they always
// receive one block that covers the image.
//   CFourChannelInterpolator: four-colour mosaics, methods 0 and 1 (FourChannelReconstruction.h).
//   CLinearizedInterpolator: linear DNG data below method 7: the samples copied (render filters at level
//     0), then the raw image's sensor list over each block in linear sRGB.
//   CNonUniformScaleInterpolator: non-square pixels: the base dispatch on one block.

#include "tiles/CInterpolator.h"

class CFourChannelInterpolator final : public CInterpolator {
public:
    // Autoreleased; CTelmoraException without a raw image.
    static CFourChannelInterpolator* create(CRawImage* rawImage);
    // Reduced output by the half-size path; CTelmoraException for a method above 1 or blocks the engine
    // cannot fill.
    bool interpolateAndConvertForBlocks(const std::vector<CImageBlock*>& blocks) override;
    geomSize_t tileSize() override;

private:
    explicit CFourChannelInterpolator(CRawImage* rawImage) : CInterpolator(rawImage) {}
    ~CFourChannelInterpolator() override = default;
};

class CLinearizedInterpolator final : public CInterpolator {
public:
    static CLinearizedInterpolator* create(CRawImage* rawImage);
    // False for no blocks or more than 399; else the copy's result (the post-filters keep the copied
    // pixels where they do not render).
    bool interpolateAndConvertForBlocks(const std::vector<CImageBlock*>& blocks) override;
    geomSize_t tileSize() override;

private:
    explicit CLinearizedInterpolator(CRawImage* rawImage) : CInterpolator(rawImage) {}
    ~CLinearizedInterpolator() override = default;
};

class CNonUniformScaleInterpolator final : public CInterpolator {
public:
    static CNonUniformScaleInterpolator* create(CRawImage* rawImage);
    geomSize_t tileSize() override;

private:
    explicit CNonUniformScaleInterpolator(CRawImage* rawImage) : CInterpolator(rawImage) {}
    ~CNonUniformScaleInterpolator() override = default;
};

// The interpolator a raw image needs: linearized for linear DNG data below method 7, four-channel for
// four colour channels, non-uniform scale for non-square pixels, else the base one. Autoreleased.
CInterpolator* createInterpolatorForRawImage(CRawImage* rawImage);
