#include "rawimage/RawImageCreation.h"

#include <map>
#include <mutex>

#include "rawimage/CRawImagePluginBase.h"
#include "support/CCameraPlugin.h"
#include "support/CTelmoraSupport.h"

namespace {

const char* const kGenericDNGKey = "dng.adobe.generic";

std::mutex gLookupMutex;
CameraPluginLookup gLookup;

std::mutex gClassMutex;
std::map<std::string, RawImageFactory>& classes() {
    static std::map<std::string, RawImageFactory>* registry = new std::map<std::string, RawImageFactory>{
        {"CRawImageAdobeDNG", [](CImageParser* p) -> CRawImage* { return CRawImageAdobeDNG::create(p); }},
        {"CRawImageCalibratedAdobeDNG",
         [](CImageParser* p) -> CRawImage* { return CRawImageCalibratedAdobeDNG::create(p); }},
    };
    return *registry;
}

// The parsers' side: answers with one reference where the parser autoreleases afterwards.
class RawImageCreation final : public CRawImageCreation {
public:
    CCameraPlugin* cameraPluginForKey(const std::string& key) override { return lookupCameraPlugin(key); }
    bool isSupportedByThisVersion(CCameraPlugin* entry) override { return entry->isSupportedByThisVersion(); }
    void retainEntry(CCameraPlugin* entry) override { entry->retain(); }
    void releaseEntry(CCameraPlugin* entry) override { entry->release(); }

    CRawImage* createRawImageByClassName(CImageParser* parser) override {
        bk::String* name = parser->supportEntry ? parser->supportEntry->rawImageClassName() : nullptr;
        CRawImage* raw = name ? createRawImageOfClass(name->utf8(), parser) : nullptr;
        if (raw) raw->retain();
        return raw;
    }
    CRawImage* createAdobeDNGRawImage(CImageParser* parser) override {
        CRawImage* raw = CRawImageAdobeDNG::create(parser);
        raw->retain();
        return raw;
    }
    CRawImage* createUnsupportedRawImage(CImageParser* parser) override {
        CRawImage* raw = CRawImageUnsupported::create(parser);
        raw->retain();
        return raw;
    }
    bool isSupportedAsLinearizedDNG(CRawImage* raw) override { return raw->isSupportedAsLinearizedDNG(); }
    void autorelease(CRawImage* raw) override {
        if (raw) raw->autorelease();
    }
};

}  // namespace

CCameraPlugin* lookupCameraPlugin(const std::string& key) {
    CameraPluginLookup lookup;
    {
        std::lock_guard<std::mutex> lock(gLookupMutex);
        lookup = gLookup;
    }
    if (lookup) return lookup(key);
    bk::Ref<bk::String> text = bk::String::create(key);
    return text ? cameraPluginForKey(text.get()) : nullptr;
}

void setCameraPluginLookup(CameraPluginLookup lookup) {
    std::lock_guard<std::mutex> lock(gLookupMutex);
    gLookup = std::move(lookup);
}

void registerRawImageClass(const std::string& className, RawImageFactory factory) {
    std::lock_guard<std::mutex> lock(gClassMutex);
    classes()[className] = factory;
}

CRawImage* createRawImageOfClass(const std::string& className, CImageParser* parser) {
    RawImageFactory factory = nullptr;
    {
        std::lock_guard<std::mutex> lock(gClassMutex);
        auto it = classes().find(className);
        if (it != classes().end()) factory = it->second;
    }
    return factory ? factory(parser) : nullptr;
}

void installRawImageCreation() {
    static std::once_flag once;
    std::call_once(once, [] { CRawImageCreation::install(new RawImageCreation()); });
}

CRawImage* createRawImageForParser(CImageParser* parser, const CMethodRef& method) {
    installRawImageCreation();
    CRawImage* raw = parser->createRawImage();
    if (!raw) return nullptr;

    if (raw->supportedMethods().empty()) {
        CCameraPlugin* unsupported = lookupCameraPlugin("unsupported");
        if (!unsupported) return raw;
        parser->setSupportEntry(unsupported);
        return CRawImageUnsupported::create(parser);
    }
    if (!method) return raw;

    std::vector<std::string> supported = raw->supportedMethods();
    if (supported.empty()) throwTelmoraException();
    if (raw->isDNG() && raw->isLinearRaw()) {
        uint32_t samples = parser->samplesPerPixel();
        if (samples != 3 && samples != 1) throwTelmoraException();
    }
    CMethodRef effective = method->isBest() ? std::make_shared<CMethod>(supported.front(), CMethodRef()) : method;
    if (raw->cameraKey() == kGenericDNGKey || !raw->isDNG() || !effective->isDng()) return raw;
    if (effective->number() < 3) return raw;

    parser->setSupportEntry(lookupCameraPlugin(kGenericDNGKey));
    return CRawImageAdobeDNG::create(parser, raw);
}
