#pragma once
// Dravik, the 2-D graphics layer: rectangles and affine transforms, colour spaces (by name, from ICC
// data, calibrated gray and RGB), colour transforms, and images over data providers. Colour spaces,
// transforms, data providers and images are Basekit objects (reference-counted; "Create" functions
// hand the caller one reference). Every failure of the colour engine answers null or false.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/basekit/Object.h"
#include "platform/basekit/Values.h"

// ---- Geometry --------------------------------------------------------------------------------------

struct SXPoint {
    double x, y;
};
struct SXSize {
    double width, height;
};
struct SXRect {
    SXPoint origin;
    SXSize size;
};

extern const SXRect SXRectZero;
extern const SXRect SXRectNull;     // the empty result of a disjoint intersection
extern const SXRect SXRectInfinite; // holds every point

SXRect SXRectMake(double x, double y, double width, double height);
// Same area with non-negative width and height.
SXRect SXRectStandardize(SXRect r);
double SXRectGetMinX(SXRect r);
double SXRectGetMinY(SXRect r);
double SXRectGetMaxX(SXRect r);
double SXRectGetMaxY(SXRect r);
double SXRectGetWidth(SXRect r);
double SXRectGetHeight(SXRect r);
bool SXRectIsNull(SXRect r);
bool SXRectIsEmpty(SXRect r);       // null, or zero width or height
bool SXRectIsInfinite(SXRect r);
bool SXRectEqualToRect(SXRect a, SXRect b);
bool SXRectContainsPoint(SXRect r, SXPoint p);
bool SXRectContainsRect(SXRect r, SXRect inner);
bool SXRectIntersectsRect(SXRect a, SXRect b);
SXRect SXRectUnion(SXRect a, SXRect b);
SXRect SXRectIntersection(SXRect a, SXRect b);
// Standardised, then each side moved inwards by dx, dy (outwards for negative values); a rect that
// shrinks away is null.
SXRect SXRectInset(SXRect r, double dx, double dy);
SXRect SXRectOffset(SXRect r, double dx, double dy);
// Smallest rect with integral edges that holds r.
SXRect SXRectIntegral(SXRect r);
// {"X", "Y", "Width", "Height"} numbers; the caller owns the dictionary.
bk::Dictionary* SXRectCreateDictionaryRepresentation(SXRect r);
bool SXRectMakeWithDictionaryRepresentation(const bk::Dictionary* dict, SXRect* rect);

// x' = a x + c y + tx, y' = b x + d y + ty.
struct SXAffineTransform {
    double a, b, c, d, tx, ty;
};
extern const SXAffineTransform SXAffineTransformIdentity;
SXAffineTransform SXAffineTransformMake(double a, double b, double c, double d, double tx, double ty);
SXAffineTransform SXAffineTransformMakeTranslation(double tx, double ty);
SXAffineTransform SXAffineTransformMakeScale(double sx, double sy);
SXAffineTransform SXAffineTransformTranslate(SXAffineTransform t, double tx, double ty); // translate first
SXAffineTransform SXAffineTransformScale(SXAffineTransform t, double sx, double sy);      // scale first
// t1 then t2.
SXAffineTransform SXAffineTransformConcat(SXAffineTransform t1, SXAffineTransform t2);
// The transform itself when it cannot be inverted.
SXAffineTransform SXAffineTransformInvert(SXAffineTransform t);
bool SXAffineTransformIsIdentity(SXAffineTransform t);
bool SXAffineTransformEqualToTransform(SXAffineTransform a, SXAffineTransform b);
SXPoint SXPointApplyAffineTransform(SXPoint p, SXAffineTransform t);
// Bounding box of the transformed corners.
SXRect SXRectApplyAffineTransform(SXRect r, SXAffineTransform t);

// ---- Colour spaces ---------------------------------------------------------------------------------

enum SXColorSpaceModel : int32_t {
    kSXColorSpaceModelUnknown = -1,
    kSXColorSpaceModelMonochrome = 0,
    kSXColorSpaceModelRGB = 1,
};

enum SXColorRenderingIntent : int32_t {
    kSXRenderingIntentDefault = 0,
    kSXRenderingIntentAbsoluteColorimetric,
    kSXRenderingIntentRelativeColorimetric,
    kSXRenderingIntentPerceptual,
    kSXRenderingIntentSaturation,
};

// Names of SXColorSpaceCreateWithName.
extern const char* const kSXColorSpaceAdobeRGB1998; // Adobe RGB (1998) primaries, D65 white, gamma 563/256
extern const char* const kSXColorSpaceSRGB;         // sRGB primaries and transfer curve

// A Basekit object; its contents are private to this layer.
class SXColorSpace : public bk::Object {
public:
    bk::TypeID typeID() const override { return bk::TypeID::Other; }

protected:
    SXColorSpace() = default;
    ~SXColorSpace() override = default;
};
using SXColorSpaceRef = const SXColorSpace*;

// From ICC profile bytes, checked by the colour engine's validating reader; RGB and gray profiles only.
SXColorSpaceRef SXColorSpaceCreateWithICCProfile(const bk::Data* data);
SXColorSpaceRef SXColorSpaceCreateWithICCBytes(const void* bytes, size_t length);
SXColorSpaceRef SXColorSpaceCreateWithName(const char* name);
// whitePoint and blackPoint are XYZ; blackPoint may be null (black at zero).
SXColorSpaceRef SXColorSpaceCreateCalibratedGray(const double whitePoint[3], const double blackPoint[3],
                                                 double gamma);
// matrix: row-major 3x3 whose columns are the XYZ of the red, green and blue primaries.
SXColorSpaceRef SXColorSpaceCreateCalibratedRGB(const double whitePoint[3], const double blackPoint[3],
                                                const double gamma[3], const double matrix[9]);

SXColorSpaceRef SXColorSpaceRetain(SXColorSpaceRef space);
void SXColorSpaceRelease(SXColorSpaceRef space);
// The colour space when the object is one, else null.
SXColorSpaceRef SXColorSpaceFromObject(const bk::Object* object);

SXColorSpaceModel SXColorSpaceGetModel(SXColorSpaceRef space);
size_t SXColorSpaceGetNumberOfComponents(SXColorSpaceRef space);
// The name it was created with, or null.
const char* SXColorSpaceGetName(SXColorSpaceRef space);
// The profile's ICC bytes (as given, or as written for created spaces); the caller owns the data.
bk::Data* SXColorSpaceCopyICCData(SXColorSpaceRef space);
// Same object, or profiles with the same bytes.
bool SXColorSpaceEqualToColorSpace(SXColorSpaceRef a, SXColorSpaceRef b);

// Linear RGB to XYZ (D50) of an RGB space, row-major: exact for matrix/TRC profiles, measured through a
// transform otherwise. False for gray spaces.
bool SXColorSpaceGetRGBToXYZMatrix(SXColorSpaceRef space, double matrix[9]);
// Whether the space is a matrix/TRC (or gray TRC) profile whose curves are all the identity.
bool SXColorSpaceIsLinear(SXColorSpaceRef space);
// Tone curve of one channel of a matrix/TRC or gray profile: encoded to linear and back. The value is
// passed through for other profiles.
float SXColorSpaceDecodeComponent(SXColorSpaceRef space, uint32_t channel, float encoded);
float SXColorSpaceEncodeComponent(SXColorSpaceRef space, uint32_t channel, float linear);

// ---- Colour transforms -----------------------------------------------------------------------------

// A Basekit object; its contents are private to this layer.
class SXColorTransform : public bk::Object {
public:
    bk::TypeID typeID() const override { return bk::TypeID::Other; }

protected:
    SXColorTransform() = default;
    ~SXColorTransform() override = default;
};
using SXColorTransformRef = const SXColorTransform*;

// Float pixels of each space's component count; null when the engine refuses the pair.
SXColorTransformRef SXColorTransformCreate(SXColorSpaceRef from, SXColorSpaceRef to,
                                           SXColorRenderingIntent intent);
void SXColorTransformRelease(SXColorTransformRef transform);
// Converts count pixels; values outside [0, 1] pass through matrix stages unclamped.
bool SXColorTransformConvertFloat(SXColorTransformRef transform, const float* in, float* out, size_t count);

// ---- Data providers and images ---------------------------------------------------------------------

using SXDataProviderReleaseDataCallback = void (*)(void* info, const void* data, size_t size);

// A Basekit object; its contents are private to this layer.
class SXDataProvider : public bk::Object {
public:
    bk::TypeID typeID() const override { return bk::TypeID::Other; }

protected:
    SXDataProvider() = default;
    ~SXDataProvider() override = default;
};
using SXDataProviderRef = const SXDataProvider*;

// Over bytes the caller keeps alive; release (may be null) runs when the provider goes away.
SXDataProviderRef SXDataProviderCreateWithData(void* info, const void* data, size_t size,
                                               SXDataProviderReleaseDataCallback release);
// Over a Basekit data object, retained by the provider.
SXDataProviderRef SXDataProviderCreateWithBKData(const bk::Data* data);
void SXDataProviderRelease(SXDataProviderRef provider);
const void* SXDataProviderGetBytePointer(SXDataProviderRef provider);
size_t SXDataProviderGetSize(SXDataProviderRef provider);
void* SXDataProviderGetInfo(SXDataProviderRef provider);

using SXBitmapInfo = uint32_t;
enum : uint32_t {
    kSXImageAlphaNone = 0,
    kSXImageAlphaPremultipliedLast = 1,
    kSXImageAlphaLast = 3,
    kSXImageAlphaNoneSkipLast = 5,
    kSXBitmapAlphaInfoMask = 0x1F,
    kSXBitmapFloatComponents = 1u << 8,
    kSXBitmapByteOrderDefault = 0,
    kSXBitmapByteOrder16Little = 1u << 12,
    kSXBitmapByteOrder32Little = 2u << 12,
    kSXBitmapByteOrder16Big = 3u << 12,
    kSXBitmapByteOrder32Big = 4u << 12,
    kSXBitmapByteOrderMask = 0x7000,
};

// A Basekit object; its contents are private to this layer.
class SXImage : public bk::Object {
public:
    bk::TypeID typeID() const override { return bk::TypeID::Other; }

protected:
    SXImage() = default;
    ~SXImage() override = default;
};
using SXImageRef = const SXImage*;

// Null when the geometry does not fit the provider's bytes (rows x bytesPerRow, checked), the pixel
// size does not fit the row, or the components do not match the colour space.
SXImageRef SXImageCreate(size_t width, size_t height, size_t bitsPerComponent, size_t bitsPerPixel,
                         size_t bytesPerRow, SXColorSpaceRef space, SXBitmapInfo bitmapInfo,
                         SXDataProviderRef provider, const double* decode, bool shouldInterpolate,
                         SXColorRenderingIntent intent);
SXImageRef SXImageRetain(SXImageRef image);
void SXImageRelease(SXImageRef image);
size_t SXImageGetWidth(SXImageRef image);
size_t SXImageGetHeight(SXImageRef image);
size_t SXImageGetBitsPerComponent(SXImageRef image);
size_t SXImageGetBitsPerPixel(SXImageRef image);
size_t SXImageGetBytesPerRow(SXImageRef image);
SXBitmapInfo SXImageGetBitmapInfo(SXImageRef image);
SXColorSpaceRef SXImageGetColorSpace(SXImageRef image);
SXDataProviderRef SXImageGetDataProvider(SXImageRef image);
