#include "frame/PixelBufferImage.h"

#include "core/CObject.h"
#include "frame/CImagePlugin.h"
#include "parsing/CPixelBufferImageParser.h"
#include "platform/fluxel/FLImage.h"
#include "platform/mw/MW.h"
#include "platform/pv/PixelBuffer.h"
#include "rawimage/RawImageCreation.h"

namespace {

// The parser's reference, given back however the call ends.
struct ParserReference {
    CPixelBufferImageParser* parser;
    ~ParserReference() {
        if (parser) parser->release();
    }
};

bk::Array* imageAndProperties(pv::PixelBuffer* pixelBuffer, bk::Dictionary* properties) {
    installRawImageCreation();
    if (!pixelBuffer || !properties) return nullptr;
    if (CPixelBufferImageParser::cfaPatternForPixelFormat(PVPixelBufferGetPixelFormatType(pixelBuffer)) == 0)
        return nullptr;
    if (!properties->get("{Exif}") || !properties->get("{DNG}")) return nullptr;
    bk::Ref<bk::MutableDictionary> props = properties->mutableCopy();
    if (!props) return nullptr;

    ParserReference made{createPixelBufferImageParser(pixelBuffer, props.get())};
    // A buffer that could not be locked leaves the parser without samples: nothing to render.
    if (!made.parser->sensorData()) return nullptr;
    made.parser->parse();
    CRawImage* raw = createRawImageForParser(made.parser, CMethodRef());
    if (!raw) return nullptr;
    raw->setKalvoLevel(4);
    raw->setReconstructionDefaults(true);
    CImagePlugin::checkGeometry(raw);
    raw->addImageProperties(uint32_t(raw->effectiveKalvoLevel()), props.get());

    bk::Ref<FLImage> image = raw->createFilterChainImage(true);
    if (!image) return nullptr;
    bk::Ref<bk::Array> result = bk::Array::create({image.get(), props.get()});
    return result ? result.detach() : nullptr;
}

}  // namespace

bk::Array* TMCreateFLImageFromBufferAndProperties(pv::PixelBuffer* pixelBuffer, bk::Dictionary* properties) {
    mw::AutoreleasePool platformPool;
    try {
        // The raw image is autoreleased; the image holds it from here on.
        CScopedAutoreleasePool pool;
        return imageAndProperties(pixelBuffer, properties);
    } catch (std::exception* e) {
        delete e;
    } catch (...) {
    }
    return nullptr;
}
