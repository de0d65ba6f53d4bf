// The filter-chain image of a raw image: an image over the provider the image needs, threaded through the
// pre-stage list and, when no processing level was requested, the render list.

#include <mutex>

#include "color/BuiltInColorSpaces.h"
#include "filters/FilterChainBuilders.h"
#include "rawimage/CRawImage.h"
#include "rawimage/FilterChainProviders.h"
#include "tiles/BayerImageProvider.h"
#include "tiles/DemosaicTileProvider.h"
#include "tiles/ReconstructionImageProviders.h"

namespace {

// Guards gFactory, which may be replaced while another thread is making a provider.
std::mutex gFactoryMutex;
FilterChainProviderFactory gFactory;

}  // namespace

// Replaces the factory for the whole process. An empty one brings back the built-in providers.
void setFilterChainProviderFactory(FilterChainProviderFactory factory) {
    std::lock_guard<std::mutex> guard(gFactoryMutex);
    gFactory = std::move(factory);
}

// An installed factory receives every request, with no fallback to the built-in choice. The result
// is never null: a factory that returns nothing, or a provider value not handled here, ends in the
// exception.
std::shared_ptr<FLImageProvider> makeFilterChainProvider(const filterChainProviderRequest_s& request) {
    FilterChainProviderFactory factory;
    {
        std::lock_guard<std::mutex> guard(gFactoryMutex);
        // Copied under the lock and called outside it, so a factory may itself call
        // setFilterChainProviderFactory without a deadlock. A call under way keeps the factory it
        // copied.
        factory = gFactory;
    }
    std::shared_ptr<FLImageProvider> provider;
    if (factory) {
        provider = factory(request);
    } else if (request.provider == filterChainProvider_e::BayerImageProvider) {
        provider = std::make_shared<BayerImageProvider>(request.rawImage, request.shouldRetainRawImage);
    } else if (request.provider == filterChainProvider_e::BayerReconstructionV4ImageProvider) {
        provider = std::make_shared<BayerReconstructionV4ImageProvider>(request.rawImage, request.shouldRetainRawImage);
    } else if (request.provider == filterChainProvider_e::FujiSuperCCDReconstructionImageProvider) {
        provider =
            std::make_shared<FujiSuperCCDReconstructionImageProvider>(request.rawImage, request.shouldRetainRawImage);
    } else if (request.provider == filterChainProvider_e::DemosaicTileProvider) {
        // Has to come before the casts below: a left of -1 would turn into 18446744073709551615 as
        // uint64_t. The other providers are not given the rectangle.
        if (request.left < 0 || request.top < 0 || request.width <= 0 || request.height <= 0) throwTelmoraException();
        provider = std::make_shared<DemosaicTileProvider>(
            request.rawImage, request.reconstructionData, uint64_t(request.left), uint64_t(request.top),
            uint64_t(request.width), uint64_t(request.height), request.printWhenCalled, request.shouldRetainRawImage);
    }
    if (!provider) throwTelmoraException();
    return provider;
}

bk::Ref<FLImage> CRawImage::createFilterChainImage(bool shouldRetainRawImage) {
    // Both pools are declared first and so are destroyed last, after the providers, dictionaries
    // and filter lists below. The returned image is held by its own reference.
    CScopedAutoreleasePool pool;
    bk::AutoreleasePool bkPool;
    const uint32_t effective = uint32_t(effectiveKalvoLevel()), requested = uint32_t(requestedKalvoLevel());
    // Effective level 0 is handled as 1, so the parameters are built for a level at which the
    // filters, not the engines, convert the colours and apply the tone curve.
    const uint32_t mode = effective == 0 ? 1 : effective;
    const geomSize_t size = effectiveActiveRect().size;
    // Checked before the casts to size_t further down, where a negative size would become huge.
    if (size.width <= 0 || size.height <= 0) throwTelmoraException();

    filterChainProviderRequest_s request{};
    request.rawImage = this;
    request.shouldRetainRawImage = shouldRetainRawImage;
    FLFormat format = kFLFormatRGBA16;
    bool reconstructed = true;
    // Tested first, so level 4 and linear raws skip reconstruction whatever the version or sensor
    // type. A linear raw uses four 16-bit channels, level 4 of other raws a single one.
    if (effective == 4 || isLinearRaw()) {
        request.provider = filterChainProvider_e::BayerImageProvider;
        format = isLinearRaw() ? kFLFormatRGBA16 : kFLFormatL16;
        reconstructed = false;
    } else if (methodVersion() < 7) {
        request.provider = filterChainProvider_e::BayerReconstructionV4ImageProvider;
    } else if (isFujiRawImage()) {
        request.provider = filterChainProvider_e::FujiSuperCCDReconstructionImageProvider;
    } else {
        request.provider = filterChainProvider_e::DemosaicTileProvider;
        request.reconstructionData = *keepRecordV4WithUnitScales(1);
        // Left and top stay 0 from the initialisation of the request, so the provider covers the
        // full active area.
        request.width = size.width;
        request.height = size.height;
    }
    std::shared_ptr<FLImageProvider> provider = makeFilterChainProvider(request);

    bk::Ref<bk::Number> tileSize = bk::Number::create(int32_t(1024));
    bk::Ref<bk::MutableDictionary> options = bk::MutableDictionary::create();
    options->setValue(kFLImageProviderTileSize, tileSize);
    // Only reconstructed images are marked as opaque and given a colour space; the others are
    // passed on without either.
    if (reconstructed) options->setValue(kFLImageAlphaOne, bk::Boolean::trueValue());
    FLImageRef image = FLImage::fromProvider(provider, size_t(size.width), size_t(size.height), format,
                                                       reconstructed ? linearSRGBColorSpace() : nullptr, options.get());
    if (!image) throwTelmoraException();

    // Both filter lists share these parameters and the value block, so they work from the same
    // settings.
    bk::Ref<bk::MutableDictionary> parameters = filterChainParameters(mode);
    bk::Ref<FLValueBlock> block = makeValueBlock();
    const double scale = subsampleScale();
    bk::Ref<bk::Array> pre = buildRenderFilterArrayV7(kRenderFilterListPre, parameters.get(), mode, requested, block.get());
    image = tmApplyFiltersWithScaleFactor(image.get(), pre.get(), scale);
    // The render list goes on top of the result of the pre-stage list, so the order of the two
    // calls matters. With a requested level the image stops after the pre-stage, and
    // renderFilterArray supplies the rest.
    if (requested == 0) {
        bk::Ref<bk::Array> render =
            buildRenderFilterArrayV7(kRenderFilterListRender, parameters.get(), mode, requested, block.get());
        image = tmApplyFiltersWithScaleFactor(image.get(), render.get(), scale);
    }
    return image;
}
