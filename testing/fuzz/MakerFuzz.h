#pragma once
// Steps the maker-file fuzz targets share: calls whose CTelmoraException is an accepted end, reading a
// raw image's decoded samples, and the metadata layer's clean-up check.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/CObject.h"
#include "core/CStream.h"
#include "core/CTelmoraException.h"
#include "metadata/CMetadataParserExif.h"
#include "metadata/MetadataDictionaries.h"
#include "metadata/MetadataKeys.h"
#include "rawimage/CRawImage.h"
#include "unpack/CSensorData.h"

namespace maker_fuzz {

template <typename Fn>
void guarded(Fn&& fn) {
    try {
        fn();
    } catch (CTelmoraException* e) {
        delete e;
    }
}

// Decodes the raw image's sensor data when the frame is at most 4 MP and reads every sample.
inline void readSensorData(CRawImage* raw) {
    CUnpackerRef unpacker = raw->unpacker();
    if (!unpacker) return;
    const unpackSize_s sensor = unpacker->sensorSize();
    if (uint64_t(sensor.width) * sensor.height > (4u << 20)) return;
    auto data = unpacker->unpaddedSensorData();
    uint32_t sum = 0;
    for (uint32_t y = 0; y < data->height(); ++y)
        for (uint32_t x = 0; x < data->width() * data->samplesPerPixel(); ++x) sum += data->row(y)[x];
    volatile uint32_t sink = sum;
    (void)sink;
}

// The metadata layer over the stream; the properties it hands back hold no temporary values.
inline void metadataLeavesNoTemporaries(const CStreamRef& stream, const char* target) {
    bk::Ref<bk::MutableDictionary> props = bk::MutableDictionary::create();
    guarded([&] {
        CMetadataParser* parser = createMetadataParser(stream, props.get(), nullptr, false);
        parser->parse();
    });
    removeTemporaryProperties(props.get());
    if (props->containsKey(kMetadataTemporaryDictionary)) {
        std::fprintf(stderr, "%s: temporary values left in the properties\n", target);
        std::abort();
    }
}

}  // namespace maker_fuzz
