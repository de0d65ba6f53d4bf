#include "frame/HostEntries.h"

#include <memory>

#include "core/CObject.h"
#include "frame/CDynamicTracePluginTimer.h"
#include "frame/CImagePlugin.h"
#include "parsing/CAdobeDNGImageParser.h"
#include "platform/sys/Probes.h"

namespace {

enum class Request { FullImage, Thumbnail };

SXBool runSetUp(Request request, SXImagePluginRef plugin, uint64_t firstValue, uint64_t maxPixelSize,
                CImageParserBaseFactory* factory) {
    sys::probePluginEntry();
    CDynamicTracePluginTimer timer;
    std::unique_ptr<CImageParserBaseFactory> owned(factory);
    bool result = false;
    try {
        CScopedAutoreleasePool pool;
        const safeuint32 first(firstValue);
        const safeuint32 maximum(maxPixelSize);
        if (request == Request::Thumbnail) {
            CImagePlugin* object = CImagePlugin::createForThumbnail(plugin, first, maximum, owned.release());
            result = object->initThumbnailImage();
        } else {
            CImagePlugin* object = CImagePlugin::create(plugin, first, maximum, owned.release());
            if (object->shouldUseRawDataForFullSize()) {
                result = object->initRawImage();
            } else {
                // A full-image request for the preview: the preview set-up belongs to thumbnail objects
                // and refuses this one, so the request fails; previews come through the thumbnail entry.
                object->setMaxPixelSize(5000);
                result = object->initThumbnailImage();
            }
        }
    } catch (std::exception* e) {
        delete e;
        result = false;
    } catch (...) {
        result = false;
    }
    return result ? 1 : 0;
}

}  // namespace

SXBool _SXImagePluginInitRaw(SXImagePluginRef plugin, uint64_t firstValue, uint64_t maxPixelSize,
                             CImageParserBaseFactory* factory) {
    return runSetUp(Request::FullImage, plugin, firstValue, maxPixelSize, factory);
}

SXBool _SXImagePluginInitThumbnail(SXImagePluginRef plugin, uint64_t firstValue, uint64_t maxPixelSize,
                                   CImageParserBaseFactory* factory) {
    return runSetUp(Request::Thumbnail, plugin, firstValue, maxPixelSize, factory);
}

CImageParser* CAdobeDNGParserFactory::createParserWithHeader(const std::shared_ptr<CStream>& stream, CData* header,
                                                             uint64_t*, bool isThumbnail,
                                                             bk::MutableDictionary* properties,
                                                             bk::Data* xmpSidecar) {
    CImageParser* slot = nullptr;  // the identification parser is autoreleased
    const auto* bytes = header ? static_cast<const uint8_t*>(header->bytes()) : nullptr;
    return isDNGFile(stream, bytes, slot, isThumbnail, properties, xmpSidecar);
}
