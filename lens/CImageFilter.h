#pragma once
// Processor lens models: each maps a destination pixel of a finished interleaved-RGB block to a source
// position in the same block; CImageFilter resamples the block in place from a private copy, in four
// parts over parallelFor, with a 4 x 4 Lanczos-2 kernel in 14-bit fixed point.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/basekit/Collections.h"

// Width and height of a block or of an image, in pixels.
struct lensImageSize_s {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const lensImageSize_s&) const = default;
};

// False exactly when TELMORA_LENSCORRECTION is "0"; read on every call.
bool isLensCorrectionEnabled();

// 256 rows of four weights summing to about 16384; row i is the phase i / 255 (built once).
using lanczos2Row = int64_t[4];
const lanczos2Row* lanczos2KernelTable();
// The Lanczos window with a = 2 at |x|.
double lanczos2Weight(double x);

class CImageFilter {
public:
    virtual ~CImageFilter() = default;

    // Resamples a block of interleaved RGB in place (8 or 16 bits per sample, native byte order).
    // CTelmoraException for another depth, for rows shorter than three samples per pixel or a block
    // above 4 GiB; the block is unchanged then. Nothing happens while the correction is switched off.
    virtual void apply(void* pixels, size_t rowBytes, const lensImageSize_s* size, size_t bitsPerSample);
    // One entry per field, in field order; the image fields last.
    virtual void describe(bk::MutableDictionary* dictionary);

    // The workers of the four parts; part bit 1 picks the right-hand columns, bit 0 the lower rows.
    virtual void resampleQuadrant8(uint32_t part) = 0;
    virtual void resampleQuadrant16(uint32_t part) = 0;

    lensImageSize_s imageSize() const { return mImageSize; }
    size_t rowBytes() const { return mRowBytes; }
    size_t bitsPerSample() const { return mBitsPerSample; }

protected:
    CImageFilter() = default;
    CImageFilter(const CImageFilter&) = delete;
    CImageFilter& operator=(const CImageFilter&) = delete;

    // Model steps of apply: before the depth check, and after the image fields are set.
    virtual void prepareBeforeDepthCheck() {}
    virtual void prepareAfterFieldsSet() {}
    // The point where the four parts meet, in pixels of the block; (w / 2, h / 2) unless a model says.
    virtual void splitPoint(double& cx, double& cy) const;

    // Resamples one part: mapper.row(y) once per row, then mapper.map(x, sx, sy) per pixel (x an int64_t). With
    // clampToPart the position is limited to [0, E - 1] x [0, F - 1], E and F the part's far edges.
    template <typename Sample, typename Mapper>
    void resamplePart(uint32_t part, Mapper& mapper, bool clampToPart);

    // The image fields, in the dictionary's field order.
    void describeImageFields(bk::MutableDictionary* dictionary) const;

    lensImageSize_s mImageSize;
    const uint8_t* mSourcePixels = nullptr;
    uint8_t* mDestinationPixels = nullptr;
    uint64_t mRowBytes = 0;
    uint64_t mBitsPerSample = 0;
};

// Dictionary entries of the descriptions.
namespace lensdescribe {
// "%af\t// %g" of the value.
std::string doubleText(double value);
void setDouble(bk::MutableDictionary* dictionary, const std::string& key, double value);
void setInt(bk::MutableDictionary* dictionary, const std::string& key, int64_t value);
void setSize(bk::MutableDictionary* dictionary, const std::string& name, const lensImageSize_s& size);
// Element i under the key made from format (one "%zu") and i.
void setTable(bk::MutableDictionary* dictionary, const char* format, const std::vector<double>& values);
}  // namespace lensdescribe

#include "lens/ImageFilterResample.h"
