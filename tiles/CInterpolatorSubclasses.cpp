#include "tiles/CInterpolatorSubclasses.h"

#include <cmath>
#include <cstdio>

#include "color/BuiltInColorSpaces.h"
#include "filters/RenderingBridge.h"
#include "rawimage/CRawImage.h"
#include "tiles/CImageBlock.h"
#include "tiles/CScopedBlockUnlock.h"
#include "tiles/DebayerTimers.h"
#include "tiles/FourChannelReconstruction.h"
#include "tiles/RecordArray.h"
#include "tiles/ReconstructionEngines.h"

namespace {

constexpr size_t kMostBlocks = 399;

template <typename T>
T* autoreleased(T* interpolator) {
    interpolator->autorelease();
    return interpolator;
}

}  // namespace

CFourChannelInterpolator* CFourChannelInterpolator::create(CRawImage* rawImage) {
    if (!rawImage) throwTelmoraException();
    return autoreleased(new CFourChannelInterpolator(rawImage));
}

CLinearizedInterpolator* CLinearizedInterpolator::create(CRawImage* rawImage) {
    if (!rawImage) throwTelmoraException();
    return autoreleased(new CLinearizedInterpolator(rawImage));
}

CNonUniformScaleInterpolator* CNonUniformScaleInterpolator::create(CRawImage* rawImage) {
    if (!rawImage) throwTelmoraException();
    return autoreleased(new CNonUniformScaleInterpolator(rawImage));
}

geomSize_t CFourChannelInterpolator::tileSize() {
    if (rawImage()->usesFilterChain()) return CInterpolator::tileSize();
    return rawImage()->targetSize();
}
geomSize_t CLinearizedInterpolator::tileSize() {
    if (rawImage()->usesFilterChain()) return CInterpolator::tileSize();
    return rawImage()->targetSize();
}
geomSize_t CNonUniformScaleInterpolator::tileSize() {
    if (rawImage()->usesFilterChain()) return CInterpolator::tileSize();
    return rawImage()->targetSize();
}

bool CFourChannelInterpolator::interpolateAndConvertForBlocks(const std::vector<CImageBlock*>& blocks) {
    CRawImage* raw = rawImage();
    if (raw->usesFilterChain()) return renderFilteredImageIntoBlocks(blocks);
    if (raw->subsampleFactor() >= 2) return interpolateAndConvertHalfSizeForBlocks(blocks);
    if (blocks.size() > kMostBlocks) return false;
    const int32_t method = raw->methodVersion();
    if (method > 1 || method < 0) throwTelmoraException();
    if (blocks.empty()) return true;

    CScopedAutoreleasePool pool;
    const std::shared_ptr<CSensorData> data = raw->paddedSensorData();
    if (!data) throwTelmoraException();
    RecordArray<imageBlockDescriptor_s> descriptors(blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) fillBlockDescriptor(&descriptors[i], blocks[i], true);

    const uint32_t level = safeuint32(raw->effectiveKalvoLevel()).value();
    fourChannelInput_s p{};
    const std::vector<double> blacks = raw->blackLevels();
    const std::vector<double> gains = raw->cameraToRGBMatrix();
    if (blacks.size() < 4 || gains.size() < 3) throwTelmoraException();
    for (int c = 0; c < 4; ++c) {
        const double b = std::round(blacks[size_t(c)]);
        if (!(b >= 0.0 && b <= 65535.0)) throwTelmoraException();
        p.blackLevels[c] = uint16_t(b);
    }
    for (int c = 0; c < 3; ++c) p.gains[c] = float(gains[size_t(c)]);
    p.gains[3] = 1.0f;
    const CMatrix matrix = raw->processingColorMatrix(level);
    if (matrix.rows() < 3) throwTelmoraException();
    for (uint32_t k = 0; k < 3; ++k)
        for (uint32_t j = 0; j < 5; ++j) p.matrix[k][j] = j < matrix.cols() ? float(matrix[k][j]) : 0.0f;
    p.curve = raw->outputToneCurve(level, false)->otrc();
    p.gamma = float(raw->outputGamma(level));
    p.cfaPattern = raw->cfaPattern();
    p.methodFlag = method != 0;

    // Each block reads its own samples: the engine's reach lies inside the sensor data.
    for (size_t i = 0; i < blocks.size(); ++i) {
        const imageBlockDescriptor_s& d = descriptors[i];
        if (d.activeWidth < 0 || d.activeHeight < 0 || uint64_t(d.activeWidth) > data->width() ||
            uint64_t(d.activeHeight) > data->height())
            throwTelmoraException();
    }
    {
        CScopedBlockUnlock unlocked(raw->blockLock());
        for (size_t i = 0; i < blocks.size(); ++i) {
            const imageBlockDescriptor_s& d = descriptors[i];
            CDynamicTraceDebayerTimer timer(uint64_t(d.width) * uint64_t(d.height));
            fourChannelInput_s in = p;
            in.pixels = d.pixels;
            in.width = safeuint32(d.width).value();
            in.height = safeuint32(d.height).value();
            in.rowBytes = d.rowBytes;
            in.bitsPerComponent = d.bitsPerComponent;
            in.raw = d.rawBase;
            in.rawWidth = safeuint32(d.activeWidth).value();
            in.rawHeight = safeuint32(d.activeHeight).value();
            in.rawStride = d.rawRowBytes / 2;
            fourChannelReconstruction(in);
        }
    }
    applyOpcodeList3AndLensCorrection(blocks);
    return true;
}

bool CLinearizedInterpolator::interpolateAndConvertForBlocks(const std::vector<CImageBlock*>& blocks) {
    CRawImage* raw = rawImage();
    if (raw->usesFilterChain()) return renderFilteredImageIntoBlocks(blocks);
    if (blocks.empty() || blocks.size() > kMostBlocks) return false;
    CScopedAutoreleasePool pool;
    RecordArray<imageBlockDescriptor_s> descriptors(blocks.size(), false);
    for (size_t i = 0; i < blocks.size(); ++i) fillBlockDescriptor(&descriptors[i], blocks[i], true);
    bool copied = true;
    for (size_t i = 0; i < blocks.size(); ++i) copied = convertBlocksWithPreFilters(descriptors[i]) && copied;

    bk::AutoreleasePool valuePool;
    bk::Ref<bk::Array> filters = raw->sensorFilterInputs();
    if (filters) {
        bk::Ref<FLContext> context = createFilterRenderContext(linearSRGBColorSpace(), true);
        for (size_t i = 0; i < blocks.size(); ++i)
            applyPostFilters(filters.get(), descriptors[i].pixels, blocks[i]->rect().size,
                             safeuint32(descriptors[i].rowBytes).value(), descriptors[0].bitsPerComponent,
                             context.get());
    }
    if (copied) applyOpcodeList3AndLensCorrection(blocks);
    return copied;
}

CFujiInterpolator* CFujiInterpolator::create(CRawImage* rawImage) {
    if (!rawImage) throwTelmoraException();
    return autoreleased(new CFujiInterpolator(rawImage));
}

CRawImage* CFujiInterpolator::fujiRawImage() {
    CRawImage* raw = rawImage();
    if (!raw->isFujiRawImage()) throwTelmoraException();
    return raw;
}

geomSize_t CFujiInterpolator::tileSize() {
    if (rawImage()->usesFilterChain()) return CInterpolator::tileSize();
    return rawImage()->targetSize();
}

sourceDescription_s* CFujiInterpolator::sourceDescription(sourceDescription_s* out, uint8_t* pixels,
                                                          uint32_t rowBytes, uint32_t bitsPerComponent,
                                                          bool useSensorData) {
    CInterpolator::sourceDescription(out, pixels, rowBytes, bitsPerComponent, useSensorData);
    out->cropX = out->cropY = rawImage()->interpolatorMargin();
    return out;
}

bool CFujiInterpolator::interpolateAndConvertForBlocks(const std::vector<CImageBlock*>& blocks) {
    CRawImage* raw = fujiRawImage();
    if (raw->usesFilterChain()) return renderFilteredImageIntoBlocks(blocks);
    if (blocks.empty()) return true;
    if (raw->subsampleFactor() >= 2) return interpolateAndConvertHalfSizeForBlocks(blocks);
    if (blocks.size() != 1) throwTelmoraException();

    CScopedAutoreleasePool pool;
    const std::shared_ptr<CSensorData> data = raw->paddedSensorData();
    if (!data) throwTelmoraException();
    imageBlockDescriptor_s d{};
    fillBlockDescriptor(&d, blocks.front(), true);
    const uint32_t level = safeuint32(raw->effectiveKalvoLevel()).value();
    const int32_t method = raw->methodVersion();
    const reconstructionEngines_s& engines = reconstructionEngines();
    int32_t result = 0;
    if (method == 2 || method == 3) {
        const std::shared_ptr<const reconstructionDataV2_s> record = raw->reconstructionRecordV2(level, true);
        if (!record) throwTelmoraException();
        CScopedBlockUnlock unlocked(raw->blockLock());
        CDynamicTraceDebayerTimer timer(uint64_t(d.width) * uint64_t(d.height));
        result = engines.superCCDV2(&d, record.get());
    } else if (method == 0 || method == 1) {
        const std::shared_ptr<const superCCDV1Parameters_s> record = raw->superCCDReconstructionRecord(level);
        if (!record) throwTelmoraException();
        CScopedBlockUnlock unlocked(raw->blockLock());
        CDynamicTraceDebayerTimer timer(uint64_t(d.width) * uint64_t(d.height));
        result = engines.superCCDV1(&d, record.get());
    } else {
        return false;
    }
    return result != 0;
}

CInterpolator* createInterpolatorForRawImage(CRawImage* rawImage) {
    if (!rawImage) throwTelmoraException();
    if (rawImage->isLinearRaw() && rawImage->isDNG() && rawImage->methodVersion() < 7)
        return CLinearizedInterpolator::create(rawImage);
    if (rawImage->channelCount() == 4) return CFourChannelInterpolator::create(rawImage);
    if (rawImage->xScale() != 1.0 || rawImage->yScale() != 1.0) return CNonUniformScaleInterpolator::create(rawImage);
    return CInterpolator::create(rawImage);
}
