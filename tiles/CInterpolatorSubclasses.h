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

// The interpolator of Super CCD sensors (made by their camera family): one block a request, the Super
// CCD engines of methods 0 to 3, the half-size path for reduced output. CTelmoraException for more than
// one block or a raw image that is not a Super CCD one; false for other methods or a failed engine.
class CFujiInterpolator final : public CInterpolator {
public:
    static CFujiInterpolator* create(CRawImage* rawImage);
    bool interpolateAndConvertForBlocks(const std::vector<CImageBlock*>& blocks) override;
    sourceDescription_s* sourceDescription(sourceDescription_s* out, uint8_t* pixels, uint32_t rowBytes,
                                           uint32_t bitsPerComponent, bool useSensorData) override;
    geomSize_t tileSize() override;
    // The raw image; CTelmoraException when it is not of a Super CCD family.
    CRawImage* fujiRawImage();

private:
    explicit CFujiInterpolator(CRawImage* rawImage) : CInterpolator(rawImage) {}
    ~CFujiInterpolator() override = default;
};

// The interpolator a raw image needs: linearized for linear DNG data below method 7, four-channel for
// four colour channels, non-uniform scale for non-square pixels, else the base one. Autoreleased.
CInterpolator* createInterpolatorForRawImage(CRawImage* rawImage);
