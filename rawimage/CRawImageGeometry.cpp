// Geometry of CRawImage: where the image lies on the sensor and how large the output is. Nothing is
// cached; every answer is recomputed from the parser and the other operations.

#include <cmath>

#include "core/SafeInt.h"
#include "parsing/CAdobeDNGImageParser.h"
#include "rawimage/CRawImage.h"
#include "rawimage/DNGOpcodeStage.h"
#include "support/ProcessingLevel.h"

namespace {

geomRect_t rectFromPacked(const packedRect_s& r) {
    return makeGeomRect(safeint32(r.x()).value(), safeint32(r.y()).value(), safeint32(r.width()).value(),
                        safeint32(r.height()).value());
}

// A crop must have a positive extent (its origin may lie farther in than its size reaches).
void checkCrop(const geomRect_t& crop) {
    if (!(crop.size.width > 0 && crop.size.height > 0)) throwTelmoraException();
}

// Clears the lowest bit, which rounds towards minus infinity: 7 becomes 6, 6 stays 6 and -3
// becomes -4.
int32_t roundDownEven(int32_t v) { return v & ~int32_t(1); }

// The integral rectangle (SXRectIntegral) of r inset by 0.001 and scaled about the origin: origin floored, far
// edges ceiled. Only the origin is used.
void scaledInsetOrigin(const geomRect_t& r, double scale, double& x, double& y) {
    // The inset keeps a product that should be whole from being floored one too low. At a scale of
    // 0.3333, an origin of 3 gives 0.9999 and would floor to 0; 3.001 gives 1.0002 and floors to
    // 1.
    x = std::floor((double(r.origin.x) + 0.001) * scale);
    y = std::floor((double(r.origin.y) + 0.001) * scale);
}

}  // namespace

// Rounds 2.5 to 3 and -2.5 to -3. Values outside the int32 range throw instead of overflowing in
// the cast.
geomPoint_t geomPointFromPoint(double x, double y) {
    auto one = [](double v) {
        const double r = std::round(v);  // halves away from zero
        // Written as a negated range test so that NaN, which fails both comparisons, throws too.
        if (!(r >= -2147483648.0 && r <= 2147483647.0)) throwTelmoraException();
        return int32_t(r);
    };
    return geomPoint_t{one(x), one(y)};
}

geomSize_t CRawImage::effectiveSensorSize() { return isDNG() ? dngSensorSize() : sensorSize(); }

geomSize_t CRawImage::dngSensorSize() { return sensorSize(); }

geomSize_t CRawImage::sensorSize() {
    const uint64_t size = parser()->rawSize();
    // The parser packs both dimensions into one 64-bit number, with the width in the low half and
    // the height in the high half.
    return geomSize_t{safeint32(pairLow(size)).value(), safeint32(pairHigh(size)).value()};
}

geomRect_t CRawImage::effectiveActiveRect() { return isDNG() ? dngActiveRect() : activeRect(); }

geomRect_t CRawImage::activeRect() { return rectFromPacked(parser()->activeArea()); }

// Trims the active area so that the crop offset and the size come out even. The crop here is a
// working copy: its changes steer the decisions below but are not returned.
geomRect_t CRawImage::dngActiveRect() {
    geomRect_t active = activeRect();
    // This early return also prevents endless recursion. Below version 4, dngCropRect calls
    // cropRect, which comes back here through effectiveActiveRect. The version limits in the two
    // methods have to stay the same.
    if (methodVersion() < 4) return active;
    geomRect_t crop = dngCropRect();
    // Start the active area on an even crop offset, then make its size even where the crop allows it.
    if (crop.origin.x & 1) {
        // The crop stays on the same sensor column: an active x of 10 with a crop offset of 5
        // becomes 11 with an offset of 4, column 15 both times.
        active.origin.x += 1;
        active.size.width -= 1;
        crop.origin.x -= 1;
    }
    if (crop.origin.y & 1) {
        active.origin.y += 1;
        active.size.height -= 1;
        crop.origin.y -= 1;
    }
    if (active.size.width & 1) {
        // The last column goes when at least two are spare to the right of the crop, or when the
        // crop starts too close to the left edge to give one up. Otherwise the first goes: a width
        // of 4001 with a crop from 4 to 4000 has one spare on the right, so the origin moves by 1.
        if (active.size.width - (crop.origin.x + crop.size.width) >= 2 || crop.origin.x < 2) {
            active.size.width -= 1;
        } else {
            active.origin.x += 1;
            active.size.width -= 1;
        }
    }
    if (active.size.height & 1) {
        if (active.size.height - (crop.origin.y + crop.size.height) >= 2 || crop.origin.y < 2) {
            active.size.height -= 1;
        } else {
            active.origin.y += 1;
            active.size.height -= 1;
        }
    }
    return active;
}

geomRect_t CRawImage::dngCropRect() {
    if (methodVersion() < 4) return cropRect();
    CImageParser* p = parser();
    // Relative to the active area, unlike the defaultCrop that cropRect reads, from which it has
    // to subtract the active origin.
    geomRect_t crop = rectFromPacked(p->cropOrigin());
    // The parser starts its crop from the active area; without a DefaultCropOrigin the crop starts at the
    // active area's origin, which is (0, 0) in crop coordinates.
    if (auto* dng = dynamic_cast<CAdobeDNGImageParser*>(p); dng && !dng->hasDefaultCropOrigin())
        crop.origin = geomPoint_t{0, 0};
    return crop;
}

// Versions up to 1 use the active area less the interpolator margin, version 2 does so unless the
// default crop is acceptable, and later versions take the default crop without looking at the
// margin.
geomRect_t CRawImage::cropRect() {
    const int32_t m = static_cast<int32_t>(interpolatorMargin());
    const geomRect_t active = effectiveActiveRect();
    const geomRect_t dc = rectFromPacked(parser()->defaultCrop());
    // Computed in 64 bits, since the difference of two int32 values can overflow; the results are
    // narrowed again through safeint32.
    const int64_t ox = int64_t(dc.origin.x) - active.origin.x, oy = int64_t(dc.origin.y) - active.origin.y;
    const int64_t aw = active.size.width, ah = active.size.height;
    // Acceptable means at least the margin on all four sides, even offsets and sizes, and an
    // active width divisible by 4.
    const bool acceptable = ox >= m && oy >= m && aw - dc.size.width - ox >= m && ah - dc.size.height - oy >= m &&
                            (ox & 1) == 0 && (oy & 1) == 0 && (dc.size.width & 1) == 0 &&
                            (dc.size.height & 1) == 0 && aw % 4 == 0;
    const geomSize_t pattern = patternSize();
    // Both sizes are divisors in the remainders below, so zero has to be ruled out first.
    if (pattern.width <= 0 || pattern.height <= 0) throwTelmoraException();
    const int32_t version = methodVersion();
    geomRect_t crop;
    if (version <= 1 || (version == 2 && !acceptable)) {
        // Also drops the part of a pattern left over at the far edge: an active width of 4005 with
        // a margin of 4 and a pattern width of 2 gives 4005 - 8 - 1 = 3996.
        crop = makeGeomRect(m, m, safeint32(aw - 2 * m - aw % pattern.width).value(),
                            safeint32(ah - 2 * m - ah % pattern.height).value());
    } else if (version == 2) {
        crop = makeGeomRect(int32_t(ox), int32_t(oy), safeint32(dc.size.width - aw % pattern.width).value(),
                            safeint32(dc.size.height - ah % pattern.height).value());
    } else {
        crop = makeGeomRect(safeint32(ox).value(), safeint32(oy).value(), dc.size.width, dc.size.height);
    }
    checkCrop(crop);
    return crop;
}

geomRect_t CRawImage::effectiveCropRect() {
    if (!isDNG()) return cropRect();
    geomRect_t crop = dngCropRect();
    const geomSize_t active = dngActiveRect().size;
    const int32_t version = methodVersion();
    if (version >= 4 && version <= 6) {
        // Rounding down follows dngActiveRect, which moved the active area by one for an odd
        // offset: 5 becomes 4, the same sensor column. The minimum of 2 keeps a border before the
        // crop.
        crop.origin.x = std::max(roundDownEven(crop.origin.x), 2);
        crop.origin.y = std::max(roundDownEven(crop.origin.y), 2);
        // Keeps two pixels free after the crop as well. With an active width of 4000, an offset of
        // 4 and a crop width of 3996, the sum is 4002, so the width becomes 3994.
        if (int64_t(crop.size.width) + crop.origin.x + 2 > active.width)
            crop.size.width = active.width - 2 - crop.origin.x;
        if (int64_t(crop.size.height) + crop.origin.y + 2 > active.height)
            crop.size.height = active.height - 2 - crop.origin.y;
    }
    if (aspectScale() == geomPoint_t{1, 1}) {
        if (int64_t(crop.origin.x) + crop.size.width > active.width) crop.size.width = active.width - crop.origin.x;
        if (int64_t(crop.origin.y) + crop.size.height > active.height)
            crop.size.height = active.height - crop.origin.y;
    }
    // The limits above can leave a zero or negative size when the origin lies beyond the active
    // area, so the test has to follow them.
    checkCrop(crop);
    // TrimBounds narrow the crop; nothing may be left of it.
    crop = dngCropWithinTrimBounds(*this, crop);
    if (crop.size.width <= 0 || crop.size.height <= 0) throwTelmoraException();
    return crop;
}

SXRect CRawImage::thumbnailCropRect() {
    if (!hasThumbnailCropRect()) return SXRect{};
    const previewRect_s r = parser()->previewRect();
    return SXRect{{r.x, r.y}, {r.width, r.height}};
}

// Only the origin is rounded; the size stays as it was, so an odd offset moves the whole crop by
// one pixel.
geomRect_t CRawImage::alignedCropRect() {
    geomRect_t crop = effectiveCropRect();
    if (methodVersion() < 4) {
        crop.origin.x = roundDownEven(crop.origin.x);
        crop.origin.y = roundDownEven(crop.origin.y);
    }
    return crop;
}

geomRect_t CRawImage::alignedCropRectForBlocks() { return alignedCropRect(); }

// Cuts the size down to a multiple of 4 in width and 2 in height: 4003 x 3001 becomes 4000 x 3000.
geomSize_t CRawImage::activeSizeAligned() {
    const geomSize_t s = effectiveActiveRect().size;
    return geomSize_t{s.width - s.width % 4, s.height - s.height % 2};
}

geomSize_t CRawImage::targetSize() {
    const int32_t level = requestedKalvoLevel();
    // These two levels give the whole active area, neither cropped nor subsampled.
    if (level == int32_t(kalvoMode2) || level == int32_t(kalvoMode3)) return effectiveActiveRect().size;
    const int32_t f = static_cast<int32_t>(subsampleFactor());
    const geomSize_t s = alignedCropRect().size;
    // A factor of 0 means full size here, and returning now keeps it out of the divisions below.
    if (f == 0) return s;
    if (methodVersion() >= 7) return geomSize_t{s.width / f, s.height / f};
    const geomPoint_t scale = aspectScale();
    // The integer quotient is 0 when the aspect scale exceeds the factor, for example 1 / 2, and
    // it is the divisor in the next line.
    if (scale.x <= 0 || scale.y <= 0 || f / scale.x == 0 || f / scale.y == 0) throwTelmoraException();
    return geomSize_t{s.width / (f / scale.y), s.height / (f / scale.x)};
}

geomRect_t CRawImage::scaledCropRect() {
    const int32_t f = static_cast<int32_t>(subsampleFactor());
    geomSize_t s = alignedCropRect().size;
    // Factors 0 and 1 leave the size alone. The division drops the remainder, so 3995 at factor 2
    // gives 1997.
    if (f >= 2) s = geomSize_t{s.width / f, s.height / f};
    double x, y;
    scaledInsetOrigin(effectiveCropRect(), subsampleScale(), x, y);
    return geomRect_t{geomPointFromPoint(x, y), s};
}

geomRect_t CRawImage::scaledActiveRect() {
    const int32_t f = static_cast<int32_t>(subsampleFactor());
    const geomRect_t active = effectiveActiveRect();
    geomSize_t s = active.size;
    if (f >= 2) s = geomSize_t{s.width / f, s.height / f};
    double x, y;
    scaledInsetOrigin(active, subsampleScale(), x, y);
    // The size travels as a point to get the rounding and range check of geomPointFromPoint. Its
    // height is what filterChainParameters measures the crop from.
    const geomPoint_t size = geomPointFromPoint(xScale() * s.width, yScale() * s.height);
    return geomRect_t{geomPointFromPoint(x, y), geomSize_t{size.x, size.y}};
}

double CRawImage::xScale() { return 1.0; }
double CRawImage::yScale() { return 1.0; }
