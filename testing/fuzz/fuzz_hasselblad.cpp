// Fuzzes the Hasselblad blocks: the first byte chooses the byte order and the block, the FFF "SourceInfo"
// or the 3FR "GAIN" calibration, parsed from the rest. A block that parses is asked for its values and,
// when its sensor is at most 1 MP, corrects a sensor of that size filled from the input. Only
// CTelmoraException may leave the code.
#include <cstddef>
#include <cstdint>

#include "core/CObject.h"
#include "core/CStream.h"
#include "makers/hasselblad/CHasselbladCalibration.h"
#include "makers/hasselblad/CHasselbladSourceInfo.h"
#include "testing/fuzz/MakerFuzz.h"
#include "unpack/CSensorStorage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    const bool big = data[0] & 1;
    CScopedAutoreleasePool pool;
    CStreamRef stream = CStream::createForMemory(data + 1, safeuint32(uint64_t(size - 1)));
    stream->setByteOrder(big ? kStreamBigEndian : kStreamLittleEndian);
    auto sensorOfSize = [&](uint32_t w, uint32_t h) -> std::shared_ptr<CSensorData> {
        if (uint64_t(w) * h == 0 || uint64_t(w) * h > (1u << 20)) return nullptr;
        auto sensor = std::make_shared<CSensorData>(allocateSensorStorage(size_t(w) * h * 2), 0u, h, w, w);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) sensor->row(y)[x] = uint16_t(data[(size_t(y) * w + x) % size] << 4);
        return sensor;
    };
    if (data[0] & 2) {
        CHasselbladCalibrationHeader* header = createHasselbladCalibrationHeader(stream, uint32_t(size - 1));
        if (!header) return 0;
        volatile uint32_t sink = header->cropWidth() + header->cropHeight() + header->rightMargin() +
                                 header->bottomMargin() + header->modelNumber();
        (void)sink;
        auto sensor = sensorOfSize(header->sensorWidth(), header->sensorHeight());
        if (!sensor) return 0;
        maker_fuzz::guarded([&] { header->applyGainCorrection(*sensor); });
        maker_fuzz::guarded([&] { header->applyFlatField(*sensor); });
        header->correctDefectColumns(*sensor);
        return 0;
    }
    CHasselbladSourceInfo* info = createHasselbladSourceInfo(stream);
    if (!info) return 0;
    maker_fuzz::guarded([&] { info->defaultCrop(); });
    volatile uint32_t sink = info->orientation() + uint32_t(info->captureDate().size());
    (void)sink;
    auto sensor = sensorOfSize(pairLow(info->sensorSize()), pairHigh(info->sensorSize()));
    if (sensor) info->applyStitching(*sensor);
    return 0;
}
