#pragma once
// The base of every camera raw-image class: answers the expressions' variables and the support-data
// look-ups from the camera's record. CRawImageUnsupported is the raw image of a camera whose record offers
// no method; CRawImageAdobeDNG that of DNG files over the generic DNG record (or a camera's DNG record);
// CRawImageCalibratedAdobeDNG a DNG raw image that answers make and model like a camera class.

#include <string>
#include <vector>

#include "rawimage/CRawImage.h"

class CRawImagePluginBase : public CRawImage {
public:
    // Variables of the support-record expressions. Names not answered here throw CTelmoraException.
    bk::Ref<bk::Object> valueForKey(const bk::String* name) override;
    bk::Ref<bk::Object> supportDataValueForKey(const bk::String* subKey, const bk::String* key) override;

protected:
    explicit CRawImagePluginBase(CImageParser* parser) : CRawImage(parser) {}
    ~CRawImagePluginBase() override = default;
};

class CRawImageUnsupported final : public CRawImagePluginBase {
public:
    // Autoreleased.
    static CRawImageUnsupported* create(CImageParser* parser);
    bool isSupported() override { return false; }

private:
    explicit CRawImageUnsupported(CImageParser* parser) : CRawImagePluginBase(parser) {}
    ~CRawImageUnsupported() override = default;
};

class CRawImageAdobeDNG : public CRawImagePluginBase {
public:
    // Autoreleased. With rawImage, the methods offered stay those of the camera's raw image.
    static CRawImageAdobeDNG* create(CImageParser* parser);
    static CRawImageAdobeDNG* create(CImageParser* parser, CRawImage* rawImage);

    std::string make() override { return "Adobe"; }
    std::string model() override { return "DNG"; }
    std::vector<std::string> supportedMethods() override;
    // From the file's opcode lists: 7 when it holds exactly one WarpRectilinear opcode of 1 or 3 planes,
    // with that opcode's coefficients; 1 when its first opcode of the GainMap id is a GainMap.
    uint32_t lensCorrectionFilter() override;
    std::vector<double> lensCorrectionParameters() override;
    uint32_t gainMapFilter() override;

protected:
    explicit CRawImageAdobeDNG(CImageParser* parser) : CRawImagePluginBase(parser) {}
    ~CRawImageAdobeDNG() override = default;

    bool mHasInheritedMethods = false;
    std::vector<std::string> mInheritedMethods;
};

class CRawImageCalibratedAdobeDNG final : public CRawImageAdobeDNG {
public:
    static CRawImageCalibratedAdobeDNG* create(CImageParser* parser);

    std::string make() override { return CRawImage::make(); }
    std::string model() override { return CRawImage::model(); }
    // The support record's values, with the file's own as "inherited"; 0 and empty without the keys.
    uint32_t lensCorrectionFilter() override;
    std::vector<double> lensCorrectionParameters() override;

private:
    explicit CRawImageCalibratedAdobeDNG(CImageParser* parser) : CRawImageAdobeDNG(parser) {}
    ~CRawImageCalibratedAdobeDNG() override = default;
};
