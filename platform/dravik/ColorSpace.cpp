#include <lcms2.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/dravik/Dravik.h"
#include "platform/dravik/DravikInternal.h"
#include "platform/sys/Log.h"

const char* const kSXColorSpaceAdobeRGB1998 = "kSXColorSpaceAdobeRGB1998";
const char* const kSXColorSpaceSRGB = "kSXColorSpaceSRGB";

namespace {

void logEngineError(cmsContext, cmsUInt32Number code, const char* text)
{
    TELMORA_LOG_ERROR("dravik", "colour engine error %u: %s", unsigned(code), text ? text : "");
}

} // namespace

namespace dravik {

cmsContext engineContext()
{
    static cmsContext context = [] {
        cmsContext c = cmsCreateContext(nullptr, nullptr);
        if (c != nullptr)
            cmsSetLogErrorHandlerTHR(c, logEngineError);
        return c;
    }();
    return context;
}

} // namespace dravik

using dravik::engineContext;

class ColorSpaceImpl final : public SXColorSpace {
public:
    dravik::ColorModel model = dravik::ColorModel::Gray;
    std::string name;
    std::string icc;
    cmsHPROFILE profile = nullptr;
    bool matrixShaper = false;
    bool linear = false;
    bool hasMatrix = false;
    double rgbToXYZ[9] = {};
    cmsToneCurve* decodeCurve[3] = {};
    cmsToneCurve* encodeCurve[3] = {};


    size_t components() const { return model == dravik::ColorModel::RGB ? 3 : 1; }

    bool equals(const bk::Object& other) const override
    {
        const auto* o = dynamic_cast<const ColorSpaceImpl*>(&other);
        return o != nullptr && (o == this || (o->model == model && o->icc == icc));
    }
    uint64_t hash() const override { return std::hash<std::string>()(icc); }
    std::string description() const override
    {
        return std::string("<SXColorSpace ") + (model == dravik::ColorModel::RGB ? "RGB" : "Gray") +
               (name.empty() ? "" : " " + name) + ">";
    }

private:
    ~ColorSpaceImpl() override
    {
        for (int i = 0; i < 3; ++i) {
            if (decodeCurve[i])
                cmsFreeToneCurve(decodeCurve[i]);
            if (encodeCurve[i])
                cmsFreeToneCurve(encodeCurve[i]);
        }
        if (profile)
            cmsCloseProfile(profile);
    }
};

namespace {

const ColorSpaceImpl* impl(const SXColorSpace* space)
{
    return static_cast<const ColorSpaceImpl*>(space);
}

cmsHPROFILE xyzProfile()
{
    return cmsCreateXYZProfileTHR(engineContext());
}

// Measures linear RGB -> XYZ (D50) through a transform of the unit colours.
bool measureRGBToXYZ(cmsHPROFILE profile, double m[9])
{
    cmsHPROFILE xyz = xyzProfile();
    if (!xyz)
        return false;
    cmsHTRANSFORM t = cmsCreateTransformTHR(engineContext(), profile, TYPE_RGB_DBL, xyz, TYPE_XYZ_DBL,
                                            INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
    cmsCloseProfile(xyz);
    if (!t)
        return false;
    const double in[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};
    double out[4][3];
    cmsDoTransform(t, in, out, 4);
    cmsDeleteTransform(t);
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            m[r * 3 + c] = out[c][r] - out[3][r];
    return true;
}

// Fills the derived facts of a space around an open profile; false when the space is unusable.
bool finishSpace(ColorSpaceImpl* space)
{
    cmsHPROFILE p = space->profile;
    const cmsColorSpaceSignature sig = cmsGetColorSpace(p);
    if (sig == cmsSigRgbData)
        space->model = dravik::ColorModel::RGB;
    else if (sig == cmsSigGrayData)
        space->model = dravik::ColorModel::Gray;
    else
        return false;
    const cmsProfileClassSignature cls = cmsGetDeviceClass(p);
    if (cls == cmsSigLinkClass || cls == cmsSigAbstractClass || cls == cmsSigNamedColorClass)
        return false;

    if (space->model == dravik::ColorModel::RGB) {
        space->matrixShaper = cmsIsMatrixShaper(p) != 0;
        if (space->matrixShaper) {
            const cmsTagSignature colorants[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag,
                                                  cmsSigBlueColorantTag};
            const cmsTagSignature curves[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
            for (int c = 0; c < 3; ++c) {
                const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(p, colorants[c]));
                const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(p, curves[c]));
                if (!xyz || !curve)
                    return false;
                space->rgbToXYZ[0 * 3 + c] = xyz->X;
                space->rgbToXYZ[1 * 3 + c] = xyz->Y;
                space->rgbToXYZ[2 * 3 + c] = xyz->Z;
                space->decodeCurve[c] = cmsDupToneCurve(curve);
                space->encodeCurve[c] = cmsReverseToneCurve(curve);
                if (!space->decodeCurve[c] || !space->encodeCurve[c])
                    return false;
            }
            space->hasMatrix = true;
        } else {
            space->hasMatrix = measureRGBToXYZ(p, space->rgbToXYZ);
        }
    } else {
        const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(p, cmsSigGrayTRCTag));
        if (curve) {
            space->matrixShaper = true;
            space->decodeCurve[0] = cmsDupToneCurve(curve);
            space->encodeCurve[0] = cmsReverseToneCurve(curve);
            if (!space->decodeCurve[0] || !space->encodeCurve[0])
                return false;
        }
    }
    space->linear = space->matrixShaper;
    for (size_t c = 0; c < space->components(); ++c)
        if (space->decodeCurve[c] && !cmsIsToneCurveLinear(space->decodeCurve[c]))
            space->linear = false;

    // A profile the engine cannot build a transform from is refused here, not at first use.
    cmsHPROFILE xyz = xyzProfile();
    if (!xyz)
        return false;
    cmsHTRANSFORM probe = cmsCreateTransformTHR(engineContext(), p,
                                                space->model == dravik::ColorModel::RGB ? TYPE_RGB_FLT : TYPE_GRAY_FLT,
                                                xyz, TYPE_XYZ_FLT, INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
    cmsCloseProfile(xyz);
    if (!probe)
        return false;
    cmsDeleteTransform(probe);
    return true;
}

// The engine writes the time of writing into a profile's header: a fixed creation date (1 January 2024,
// as the built-in profiles carry) keeps the bytes of a made space, and of every output embedding it, the
// same on every run. A profile ID, which covers the date, is left alone with the date it was computed on.
void fixCreationDate(std::string& icc)
{
    constexpr size_t kDate = 24, kProfileID = 84, kHeader = 128;
    if (icc.size() < kHeader)
        return;
    for (size_t i = kProfileID; i < kProfileID + 16; ++i)
        if (icc[i] != 0)
            return;
    static constexpr uint8_t kFixedDate[12] = {0x07, 0xE8, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};
    std::memcpy(&icc[kDate], kFixedDate, sizeof kFixedDate);
}

// Takes over an open profile; icc holds its bytes (written here when empty).
SXColorSpaceRef makeSpace(cmsHPROFILE profile, std::string icc, const char* name)
{
    if (!profile)
        return nullptr;
    auto* space = new ColorSpaceImpl();
    space->profile = profile;
    if (name)
        space->name = name;
    if (icc.empty()) {
        cmsUInt32Number length = 0;
        if (cmsSaveProfileToMem(profile, nullptr, &length) && length > 0) {
            icc.resize(length);
            if (!cmsSaveProfileToMem(profile, icc.data(), &length))
                icc.clear();
            else
                fixCreationDate(icc);
        }
    }
    space->icc = std::move(icc);
    if (space->icc.empty() || !finishSpace(space)) {
        space->release();
        return nullptr;
    }
    return space;
}

cmsCIExyY xyYFromXYZ(const double xyz[3])
{
    const cmsCIEXYZ v = {xyz[0], xyz[1], xyz[2]};
    cmsCIExyY r;
    cmsXYZ2xyY(&r, &v);
    return r;
}

bool isBlack(const double black[3])
{
    return black == nullptr || (black[0] == 0 && black[1] == 0 && black[2] == 0);
}

bool usableWhite(const double white[3])
{
    return white != nullptr && std::isfinite(white[0]) && std::isfinite(white[1]) && std::isfinite(white[2]) &&
           white[0] > 0 && white[1] > 0 && white[2] > 0;
}

} // namespace

SXColorSpaceRef dravik::createColorSpaceWithICC(const void* bytes, size_t length)
{
    if (bytes == nullptr || length < 128 || length > 0xFFFFFFFFu || !engineContext())
        return nullptr;
    cmsHPROFILE p = cmsOpenProfileFromMemTHR(engineContext(), bytes, cmsUInt32Number(length));
    if (!p)
        return nullptr;
    return makeSpace(p, std::string(static_cast<const char*>(bytes), length), nullptr);
}

SXColorSpaceRef SXColorSpaceCreateWithICCProfile(const bk::Data* data)
{
    if (data == nullptr)
        return nullptr;
    return dravik::createColorSpaceWithICC(data->bytes(), data->length());
}

SXColorSpaceRef SXColorSpaceCreateWithName(const char* name)
{
    if (name == nullptr || !engineContext())
        return nullptr;
    cmsContext ctx = engineContext();
    if (std::strcmp(name, kSXColorSpaceSRGB) == 0)
        return makeSpace(cmsCreate_sRGBProfileTHR(ctx), {}, kSXColorSpaceSRGB);
    if (std::strcmp(name, kSXColorSpaceAdobeRGB1998) == 0) {
        const cmsCIExyY white = {0.3127, 0.3290, 1.0};
        const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
        cmsToneCurve* gamma = cmsBuildGamma(ctx, 563.0 / 256.0);
        if (!gamma)
            return nullptr;
        cmsToneCurve* curves[3] = {gamma, gamma, gamma};
        cmsHPROFILE p = cmsCreateRGBProfileTHR(ctx, &white, &primaries, curves);
        cmsFreeToneCurve(gamma);
        if (p) {
            cmsMLU* desc = cmsMLUalloc(ctx, 1);
            if (desc) {
                cmsMLUsetASCII(desc, "en", "US", "Adobe RGB (1998)");
                cmsWriteTag(p, cmsSigProfileDescriptionTag, desc);
                cmsMLUfree(desc);
            }
        }
        return makeSpace(p, {}, kSXColorSpaceAdobeRGB1998);
    }
    return nullptr;
}

SXColorSpaceRef SXColorSpaceCreateCalibratedGray(const double whitePoint[3], const double blackPoint[3],
                                                 double gamma)
{
    if (!usableWhite(whitePoint) || !isBlack(blackPoint) || !(gamma > 0) || !std::isfinite(gamma) ||
        !engineContext())
        return nullptr;
    cmsToneCurve* curve = cmsBuildGamma(engineContext(), gamma);
    if (!curve)
        return nullptr;
    const cmsCIExyY white = xyYFromXYZ(whitePoint);
    cmsHPROFILE p = cmsCreateGrayProfileTHR(engineContext(), &white, curve);
    cmsFreeToneCurve(curve);
    return makeSpace(p, {}, nullptr);
}

SXColorSpaceRef dravik::createCalibratedRGB(const double whitePoint[3], const double blackPoint[3],
                                            const double gamma[3], const double matrix[9])
{
    if (!usableWhite(whitePoint) || !isBlack(blackPoint) || gamma == nullptr || matrix == nullptr ||
        !engineContext())
        return nullptr;
    for (int i = 0; i < 3; ++i)
        if (!(gamma[i] > 0) || !std::isfinite(gamma[i]))
            return nullptr;
    for (int i = 0; i < 9; ++i)
        if (!std::isfinite(matrix[i]))
            return nullptr;
    cmsContext ctx = engineContext();
    cmsHPROFILE p = cmsCreateProfilePlaceholder(ctx);
    if (!p)
        return nullptr;
    cmsSetProfileVersion(p, 4.3);
    cmsSetDeviceClass(p, cmsSigDisplayClass);
    cmsSetColorSpace(p, cmsSigRgbData);
    cmsSetPCS(p, cmsSigXYZData);
    const cmsCIEXYZ white = {whitePoint[0], whitePoint[1], whitePoint[2]};
    bool ok = cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ()) != 0;
    const cmsTagSignature colorants[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
    const cmsTagSignature curves[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
    for (int c = 0; c < 3 && ok; ++c) {
        // The primaries are given relative to the space's white: adapt them to the D50 PCS.
        const cmsCIEXYZ primary = {matrix[c], matrix[3 + c], matrix[6 + c]};
        cmsCIEXYZ adapted;
        ok = cmsAdaptToIlluminant(&adapted, &white, cmsD50_XYZ(), &primary) != 0 &&
             cmsWriteTag(p, colorants[c], &adapted) != 0;
        cmsToneCurve* curve = ok ? cmsBuildGamma(ctx, gamma[c]) : nullptr;
        ok = curve != nullptr && cmsWriteTag(p, curves[c], curve) != 0;
        if (curve)
            cmsFreeToneCurve(curve);
    }
    if (!ok) {
        cmsCloseProfile(p);
        return nullptr;
    }
    return makeSpace(p, {}, nullptr);
}

SXColorSpaceRef SXColorSpaceRetain(SXColorSpaceRef space)
{
    if (space)
        space->retain();
    return space;
}

SXColorSpaceRef dravik::asColorSpace(const bk::Object* object)
{
    return dynamic_cast<const ColorSpaceImpl*>(object);
}

dravik::ColorModel SXColorSpace::model() const { return impl(this)->model; }

size_t SXColorSpace::componentCount() const { return impl(this)->components(); }

const char* SXColorSpace::name() const { return impl(this)->name.empty() ? nullptr : impl(this)->name.c_str(); }

bk::Ref<bk::Data> SXColorSpace::iccData() const { return bk::Data::create(impl(this)->icc.data(), impl(this)->icc.size()); }

bool SXColorSpace::rgbToXYZ(double matrix[9]) const
{
    const ColorSpaceImpl* s = impl(this);
    if (s->model != dravik::ColorModel::RGB || !s->hasMatrix || !matrix)
        return false;
    std::memcpy(matrix, s->rgbToXYZ, sizeof s->rgbToXYZ);
    return true;
}

bool SXColorSpace::isLinear() const { return impl(this)->linear; }

float SXColorSpace::decode(uint32_t channel, float encoded) const
{
    const ColorSpaceImpl* s = impl(this);
    if (s->linear || channel >= s->components() || !s->decodeCurve[channel])
        return encoded;
    return cmsEvalToneCurveFloat(s->decodeCurve[channel], encoded);
}

float SXColorSpace::encode(uint32_t channel, float linear) const
{
    const ColorSpaceImpl* s = impl(this);
    if (s->linear || channel >= s->components() || !s->encodeCurve[channel])
        return linear;
    return cmsEvalToneCurveFloat(s->encodeCurve[channel], linear);
}

// ---- Transforms ------------------------------------------------------------------------------------

namespace {

class TransformImpl final : public dravik::ColorTransform {
public:
    cmsHTRANSFORM transform = nullptr;
    std::string description() const override { return "<ColorTransform>"; }

private:
    ~TransformImpl() override
    {
        if (transform)
            cmsDeleteTransform(transform);
    }
};

} // namespace

bk::Ref<dravik::ColorTransform> dravik::ColorTransform::create(SXColorSpaceRef from, SXColorSpaceRef to,
                                                               RenderingIntent intent)
{
    if (!from || !to || !engineContext())
        return nullptr;
    cmsUInt32Number lcmsIntent = INTENT_PERCEPTUAL;
    switch (intent) {
    case RenderingIntent::AbsoluteColorimetric: lcmsIntent = INTENT_ABSOLUTE_COLORIMETRIC; break;
    case RenderingIntent::RelativeColorimetric: lcmsIntent = INTENT_RELATIVE_COLORIMETRIC; break;
    case RenderingIntent::Saturation: lcmsIntent = INTENT_SATURATION; break;
    case RenderingIntent::Default:
    case RenderingIntent::Perceptual: break;
    }
    const cmsUInt32Number inFormat = impl(from)->components() == 3 ? TYPE_RGB_FLT : TYPE_GRAY_FLT;
    const cmsUInt32Number outFormat = impl(to)->components() == 3 ? TYPE_RGB_FLT : TYPE_GRAY_FLT;
    cmsHTRANSFORM t = cmsCreateTransformTHR(engineContext(), impl(from)->profile, inFormat, impl(to)->profile, outFormat,
                                            lcmsIntent, cmsFLAGS_NOCACHE);
    if (!t)
        return nullptr;
    auto* transform = new TransformImpl();
    transform->transform = t;
    return bk::adopt<ColorTransform>(transform);
}

bool dravik::ColorTransform::convert(const float* in, float* out, size_t count) const
{
    if (!in || !out || count > 0xFFFFFFFFu)
        return false;
    cmsDoTransform(static_cast<const TransformImpl*>(this)->transform, in, out, cmsUInt32Number(count));
    return true;
}
