#pragma once
// The chain's demosaic: the one-channel image of raw samples (normalised 16-bit values in red, a Bayer
// mosaic) becomes linear RGB. The black of each site is removed, the white range scaled to 1, the two
// missing colours of every photosite reconstructed by a kernel of the "DM" group (chosen by process
// version, draft mode and scale, after an optional despeckle pass), the result cropped to the requested
// rectangle and matched from linear sRGB to the working space. X-Trans mosaics (6x6 layouts) take
// kernels of their own and no despeckle pass.

#include <string>

#include "filters/RAWFilter.h"

class RAWDemosaicFilter final : public RAWFilter {
public:
    using RAWFilter::RAWFilter;
    static const FLFilterClass& filterClass();

    // Null without inputImage, for an input without a bounded extent, or when a kernel is missing.
    FLImageRef outputImage() const override;

    // 1 (X-Trans) when the pattern code with its lowest byte cleared is 0x81818100, else 0 (Bayer).
    int sensorType() const;
    // inputVersion as an integer (0 or none reads -1), limited to 7..8 for sensor types 0 and 1.
    int versionfor(int sensorType) const;
    // The integer value of RAW_FORCE_VERSION; -1 when it is unset or not an integer.
    static int forceVersion();
    // Phase of the mosaic in the framework's bottom-left coordinates.
    bk::Ref<FLVector> phaseFor(int sensorType) const;
    // By the four Bayer codes and the parity of the image height; any other code prints a line on
    // standard output and gives (0, 0).
    bk::Ref<FLVector> phaseForBayer() const;
    // By the layout (pattern code & 127, 0..17) and the image height mod 6; any other layout prints a
    // line on standard output and gives (0, 0).
    bk::Ref<FLVector> phaseForXtrans() const;
    // The X-Trans kernel by draft mode, scale and version.
    const char* xtransKernelName() const;
    // 65535 / inputRange; 1 (with a log line) when inputRange is absent, not above 0 or not finite.
    double range() const;
    // The four inputBlacks as max(0, value) / 65535 (NaN reads 0).
    bk::Ref<FLVector> blacks() const;
    // (representative noise, additive, signal-dependent).
    bk::Ref<FLVector> noiseModel() const;
    // 2 raised to inputBaselineExposure, plus 1.
    double exposureFactor() const;
    // inputCropRect (top-left origin) in bottom-left coordinates, or the input's extent.
    bk::Ref<FLVector> crop() const;
    // Amount and neighbour prevention of the version 8 despeckle pass.
    double despeckleV8Amount() const;
    double despeckleV8Prevention() const;

    // The published region rule: userInfo is [w, h, dx, dy]; the rect moved by (dx, dy), grown by 1
    // and kept inside (0, 0, w, h) (with the strips that folded neighbours read).
    FLRect regionOf(int index, const FLRect& destRect, const bk::Object* userInfo) const;

    bool respondsToROIMethod(const std::string& method) const override;
    FLRect callROIMethod(const std::string& method, int index, const FLRect& destination,
                         const bk::Object* userInfo) const override;

private:
    uint32_t patternCode() const;
    bk::Ref<FLVector> whiteBalanceFactors() const;
    FLImageRef bayerImage(const FLImage* source) const;
    FLImageRef xtransImage(const FLImage* source) const;
};
