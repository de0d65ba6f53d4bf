#pragma once
// Lens corrections from data handed over as tables and grids of 32-bit floats: vignetting from gains
// along the normalised radius, lateral chromatic aberration from a grid of red and blue source
// positions, distortion from a grid of source positions. Each blends by an amount limited to [0, 1]
// (below 0.001 the input passes through). Grid entry (column i, row j) lies at index j W + i; column 0
// on the left edge, row 0 on the top edge; an entry (mx, my) is a source position with -1 and +1 at
// the extent's edges.

#include <mutex>

#include "platform/fluxel/FLFilter.h"

class RAWLensCorrectionVignetteFilter final : public FLFilter {
public:
    using FLFilter::FLFilter;
    static const FLFilterClass& filterClass();

    // The input without a table or with a small amount, and (logged) for an unusable table or extent.
    FLImageRef outputImage() const override;
    bool makeMapImages() const;
    void setInputValue(const bk::Object* value, const std::string& key) override;
    // The map input: the whole table (user info: its width); others: the destination.
    static FLRect regionOf(int index, const FLRect& destination, const bk::Object* userInfo);

private:
    mutable std::mutex mMapMutex;
    mutable FLImageRef mVigImg;
};

// What distinguishes the two grid filters.
struct lensGridKind_s {
    const char* mapKey;     // the grid input; its width and height inputs add "Width" and "Height"
    const char* amountKey;
    size_t entryFloats;     // 4: red x, red y, blue x, blue y; 2: x, y
    const char* kernel;
    const char* className;
};

class RAWLensCorrectionGridFilter : public FLFilter {
public:
    // The input without a grid or with a small amount, and (logged) for an unusable grid or extent.
    FLImageRef outputImage() const override;
    // Builds the map (a private copy of the grid, four floats per entry) when it is missing; false
    // (logged) for grids under 4 x 4, data of another type or length, or values that are not finite.
    bool makeMapImages() const;
    void setInputValue(const bk::Object* value, const std::string& key) override;

    // The source region of one output position for amount a: its bounding box with the red and blue
    // source positions (4 floats per entry), or the source position (2 floats).
    static FLRect mapPoint(dravik::Point p, const FLRect& extent, const float* grid, size_t entryFloats, uint32_t w, uint32_t h,
                           float amount);
    // The image input: the mapped outline made whole and grown by 2; the map input: the destination.
    static FLRect regionOf(int index, const FLRect& destination, const bk::Object* userInfo);

protected:
    RAWLensCorrectionGridFilter(const FLFilterClass* c, const lensGridKind_s& kind) : FLFilter(c), mKind(kind) {}

private:
    const lensGridKind_s& mKind;
    mutable std::mutex mMapMutex;
    mutable FLImageRef mMapImg;
    mutable bk::Ref<bk::Data> mGrid;  // the copy the map and the region rule read
};

class RAWLensCorrectionLateralCAFilter final : public RAWLensCorrectionGridFilter {
public:
    explicit RAWLensCorrectionLateralCAFilter(const FLFilterClass* c);
    static const FLFilterClass& filterClass();
};

class RAWLensCorrectionDistortionFilter final : public RAWLensCorrectionGridFilter {
public:
    explicit RAWLensCorrectionDistortionFilter(const FLFilterClass* c);
    static const FLFilterClass& filterClass();
};
