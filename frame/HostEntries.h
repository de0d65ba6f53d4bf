#pragma once
// The set-up entries every plug-in record leads to: the full image of a file and its preview. Each makes
// the per-image plug-in object over the host's plug-in handle and lets it describe the image; true when
// the host got what it needs (the block callbacks, or the preview's location). Every failure is false.

#include <cstdint>

#include "platform/sorvex/Sorvex.h"
#include "platform/sys/Export.h"
#include "support/FactoryRegistry.h"

// factory belongs to the call from here on (it may be null: the file is then identified by the record
// table). firstValue and maxPixelSize above 0xFFFFFFFF give false.
TELMORA_EXPORT SXBool _SXImagePluginInitRaw(SXImagePluginRef plugin, uint64_t firstValue, uint64_t maxPixelSize,
                                            CImageParserBaseFactory* factory);
TELMORA_EXPORT SXBool _SXImagePluginInitThumbnail(SXImagePluginRef plugin, uint64_t firstValue,
                                                  uint64_t maxPixelSize, CImageParserBaseFactory* factory);

// The parser factory of the DNG records: the DNG parser when the identification pass finds a DNG.
class CAdobeDNGParserFactory final : public CImageParserBaseFactory {
public:
    CImageParser* createParserWithHeader(const std::shared_ptr<CStream>& stream, CData* header,
                                         uint64_t* identificationSlot, bool isThumbnail,
                                         bk::MutableDictionary* properties, bk::Data* xmpSidecar) override;
};
