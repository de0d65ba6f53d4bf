#pragma once
// The image providers that feed a raw image's filter-chain image: which one an image needs and what it is
// given. The providers themselves belong to the tile machinery; the built-in factory makes each kind and
// throws CTelmoraException when one cannot be made, so asking for such an image fails cleanly.

#include <functional>
#include <memory>

#include "platform/fluxel/FLImage.h"
#include "rawimage/ReconstructionRecords.h"

class CRawImage;

enum class filterChainProvider_e {
    BayerImageProvider,                      // effective level "3", or linear data
    BayerReconstructionV4ImageProvider,      // method versions below 7
    FujiSuperCCDReconstructionImageProvider, // the Fuji raw images from method version 7
    DemosaicTileProvider,                    // every other camera from method version 7
};

struct filterChainProviderRequest_s {
    filterChainProvider_e provider;
    CRawImage* rawImage;
    bool shouldRetainRawImage;
    // DemosaicTileProvider: a copy of the kept V4 record, the rectangle it covers and its print flag.
    reconstructionDataV4_s reconstructionData;
    int32_t left, top, width, height;
    bool printWhenCalled;
};

using FilterChainProviderFactory =
    std::function<std::shared_ptr<FLImageProvider>(const filterChainProviderRequest_s& request)>;

// The provider of a request; CTelmoraException for a kind not built yet.
std::shared_ptr<FLImageProvider> makeFilterChainProvider(const filterChainProviderRequest_s& request);
// Replaces the built-in factory (tests); an empty function restores it.
void setFilterChainProviderFactory(FilterChainProviderFactory factory);
