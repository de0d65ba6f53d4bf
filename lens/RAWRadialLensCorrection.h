#pragma once
// Radial lens distortion on the filter chain: each output pixel samples the input at centre + R (pixel -
// centre), R read from a table of scales along the normalised radius (the half diagonal of the input
// is 1; value i at i / (n - 1)), bicubically or, in draft mode, with one read. The RB form keeps green
// and moves red and blue by tables of their own (lateral chromatic aberration). Content pulled in from
// beyond the edges repeats the edge pixels; the output extent is the input's.

#include <mutex>
#include <vector>

#include "filters/RAWFilter.h"

class RAWRadialLensCorrection final : public RAWFilter {
public:
    using RAWFilter::RAWFilter;
    static const FLFilterClass& filterClass();

    // The input when inputScales is unset or inputLDCExecuteFlags is 0 (or unset), and (logged) when
    // the table or the extent is unusable.
    FLImageRef outputImage() const override;
    // Builds the map from inputScales when it is missing; false (logged) for an unusable table.
    bool makeMapImages() const;
    // A new inputScales drops the map.
    void setInputValue(const bk::Object* value, const std::string& key) override;

    // The input region that the destination rect reads through the table scales about (cx, cy) with
    // radius scale s: the mapped outline made whole and grown by 2.
    static FLRect regionOfImage(const FLRect& destination, const std::vector<double>& scales, float cx, float cy, float s);

private:
    mutable std::mutex mMapMutex;
    mutable FLImageRef mMapImg;
};

class RAWRadialLensCorrectionRB final : public RAWFilter {
public:
    using RAWFilter::RAWFilter;
    static const FLFilterClass& filterClass();

    // The input when both tables are unset, when only one is set, and (logged) when the tables or the
    // extent are unusable.
    FLImageRef outputImage() const override;
    bool makeMapImages() const;
    void setInputValue(const bk::Object* value, const std::string& key) override;

private:
    mutable std::mutex mMapMutex;
    mutable FLImageRef mMapImg;
};
