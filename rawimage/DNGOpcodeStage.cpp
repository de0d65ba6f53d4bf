#include "rawimage/DNGOpcodeStage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "color/BuiltInColorSpaces.h"
#include "core/CTelmoraException.h"
#include "filters/RenderingBridge.h"
#include "lens/CAdobeLensCorrectionFilter.h"
#include "parsing/CAdobeDNGImageParser.h"
#include "support/ProcessingLevel.h"

namespace {

CAdobeDNGImageParser* dngParser(CRawImage& raw) { return dynamic_cast<CAdobeDNGImageParser*>(raw.parser()); }

bool holdsTrimBounds(const CAdobeDNGImageParser& dng) {
    for (const auto* list : {&dng.opcodeList1, &dng.opcodeList2, &dng.opcodeList3})
        for (const COpcodeRef& op : *list)
            if (op && op->opcodeID() == kOpcodeTrimBounds) return true;
    return false;
}

// OpcodeList2's image (the active area, in its own coordinates) after the TrimBounds of the first two lists.
opcodeImage_s activeAreaAfterLists1And2(CRawImage& raw, const CAdobeDNGImageParser& dng, uint32_t planes) {
    const geomSize_t sensor = raw.effectiveSensorSize();
    opcodeImage_s stored{0, 0, sensor.width, sensor.height, planes, false};
    narrowToTrimBounds(dng.opcodeList1, stored);
    opcodeImage_s image = activeAreaImage(stored, raw.activeRect());
    narrowToTrimBounds(dng.opcodeList2, image);
    return image;
}

// The lens stage's opcodes that come before its lens model.
constexpr uint32_t kBeforeLensIDs = (1u << kOpcodeGainMap) | (1u << kOpcodeFixVignetteRadial);

bool hasID(uint32_t ids, const COpcodeBase& op) { return op.opcodeID() < 32 && (ids & (1u << op.opcodeID())) != 0; }

// Where the rendered image of a method without the chain lies: the effective active area's point under
// its top-left corner and its pixels per active-area pixel.
struct renderedFrame_s {
    double x = 0, y = 0, scaleX = 1, scaleY = 1;
    double width = 0, height = 0;  // in active-area pixels
};

renderedFrame_s renderedFrame(CRawImage& raw) {
    renderedFrame_s f;
    const geomSize_t target = raw.targetSize();
    const int32_t level = raw.requestedKalvoLevel();
    // The whole active area at levels 2 and 3, else the crop.
    const bool whole = level == int32_t(kalvoMode2) || level == int32_t(kalvoMode3);
    const geomRect_t crop = whole ? geomRect_t{{0, 0}, raw.effectiveActiveRect().size} : raw.alignedCropRectForBlocks();
    if (crop.size.width <= 0 || crop.size.height <= 0 || target.width <= 0 || target.height <= 0)
        throwTelmoraException();
    f.x = crop.origin.x, f.y = crop.origin.y;
    f.width = crop.size.width, f.height = crop.size.height;
    f.scaleX = double(target.width) / f.width;
    f.scaleY = double(target.height) / f.height;
    return f;
}

}  // namespace

opcodeSelection_s dngOpcodeSelection(CRawImage& raw) {
    opcodeSelection_s selection;
    CAdobeDNGImageParser* dng = dngParser(raw);
    if (!dng) return selection;
    if (raw.usesFilterChain()) selection.skippedIDs = kChainOpcodeIDs;
    // The lossy decoder maps its samples through every MapPolynomial of the file.
    if (raw.compression() == 34892)
        for (const COpcodeRef& op : dng->opcodesWithID(kOpcodeMapPolynomial)) selection.skippedOpcodes.push_back(op.get());
    return selection;
}

opcodeStage_s dngOpcodeStage(CRawImage& raw) {
    opcodeStage_s stage;
    CAdobeDNGImageParser* dng = dngParser(raw);
    if (!dng) return stage;
    stage.list1 = dng->opcodeList1;
    stage.list2 = dng->opcodeList2;
    stage.selection = dngOpcodeSelection(raw);
    if (!stage.changesSamples()) return stage;
    stage.activeArea = raw.activeRect();
    stage.mosaic = !raw.isLinearRaw();
    raw.prepareBlackLevels();
    const std::vector<double> black = raw.blackLevels();
    for (size_t i = 0; i < 4 && i < black.size(); ++i) stage.levels.black[i] = black[i];
    stage.levels.white = raw.whiteLevel();
    // OpcodeList1 works on the samples as stored: the decoder's table is then the stage's to apply.
    opcodeStage_s list1Only = stage;
    list1Only.list2.clear();
    std::vector<uint16_t> table;
    if (stage.mosaic && list1Only.changesSamples() &&
        dng->linearizationTables.get(dng->pathOfIFDWithSubfileType(0), table))
        stage.linearizationTable = std::move(table);
    return stage;
}

geomRect_t dngCropWithinTrimBounds(CRawImage& raw, const geomRect_t& crop) {
    CAdobeDNGImageParser* dng = dngParser(raw);
    if (!dng || !holdsTrimBounds(*dng)) return crop;
    opcodeImage_s image = activeAreaAfterLists1And2(raw, *dng, 3);
    narrowToTrimBounds(dng->opcodeList3, image);
    // The bounds in the crop's coordinates, which start at the effective active area.
    const geomRect_t dngActive = raw.activeRect(), active = raw.effectiveActiveRect();
    const int64_t dx = int64_t(active.origin.x) - dngActive.origin.x, dy = int64_t(active.origin.y) - dngActive.origin.y;
    const int64_t x0 = std::max<int64_t>(crop.origin.x, image.left - dx);
    const int64_t y0 = std::max<int64_t>(crop.origin.y, image.top - dy);
    const int64_t x1 = std::min<int64_t>(int64_t(crop.origin.x) + crop.size.width, image.right - dx);
    const int64_t y1 = std::min<int64_t>(int64_t(crop.origin.y) + crop.size.height, image.bottom - dy);
    if (x1 <= x0 || y1 <= y0) return makeGeomRect(crop.origin.x, crop.origin.y, 0, 0);
    return makeGeomRect(int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0));
}

bk::Ref<RAWDNGOpcodeList> dngOpcodeList3(CRawImage& raw, bool beforeLens) {
    CAdobeDNGImageParser* dng = dngParser(raw);
    if (!dng || (beforeLens && raw.usesFilterChain())) return nullptr;
    opcodeSelection_s selection = dngOpcodeSelection(raw);
    selection.skippedIDs |= kChainOpcodeIDs;
    const opcodeImage_s start = activeAreaAfterLists1And2(raw, *dng, 3);
    opcodeImage_s image = start;
    std::vector<COpcodeRef> kept;
    for (size_t i = 0; i < dng->opcodeList3.size(); ++i) {
        const COpcodeRef& op = dng->opcodeList3[i];
        if (!op) continue;
        const bool trim = op->opcodeID() == kOpcodeTrimBounds;
        const bool wanted = beforeLens ? trim || hasID(kBeforeLensIDs, *op) : !selection.skips(*op);
        if (!wanted || !opcodeRunsOn(*op, image, "OpcodeList3", i)) continue;
        if (const auto* trim = dynamic_cast<const COpcodeTrimBounds*>(op.get())) trim->narrow(image);
        kept.push_back(op);
    }
    const geomRect_t dngActive = raw.activeRect(), active = raw.effectiveActiveRect();
    bk::Ref<RAWDNGOpcodeList> list =
        RAWDNGOpcodeList::create(std::move(kept), start, double(int64_t(active.origin.x) - dngActive.origin.x),
                                 double(int64_t(active.origin.y) - dngActive.origin.y));
    return list->needsFilter() ? list : nullptr;
}

bool applyDngOpcodeList3ToBlock(CRawImage& raw, const RAWDNGOpcodeList& list, uint8_t* pixels, size_t rowBytes,
                                const geomRect_t& rect, uint32_t bitsPerComponent) {
    if (!list.needsFilter() || rect.size.width <= 0 || rect.size.height <= 0) return true;
    if (!pixels || (bitsPerComponent != 8 && bitsPerComponent != 16)) throwTelmoraException();
    const size_t width = size_t(rect.size.width), height = size_t(rect.size.height);
    const size_t pixelBytes = width * 3 * (bitsPerComponent / 8);
    if (rowBytes < pixelBytes) throwTelmoraException();
    const renderedFrame_s f = renderedFrame(raw);

    CScopedAutoreleasePool pool;
    bk::AutoreleasePool valuePool;
    bk::Ref<FLFilter> filter = RAWFilter::filterWithDefaultsForClass(RAWDNGOpcodeList3::filterClass());
    // The engines render linear sRGB at every record level but 0 (a level 0 that the raw image upgrades
    // is rendered at level 1, its render filters coming after this stage), and the output space at 0.
    SXColorSpaceRef space = raw.effectiveKalvoLevel() != 0 || raw.upgradesLevelZero() ? linearSRGBColorSpace()
                                                                                     : raw.outputColorSpace();
    bk::Ref<FLContext> context = createFilterRenderContext(space, true);
    if (!filter || !context) return false;
    // The block's values are decoded from its space, so that the opcodes see linear values; the copy is
    // what the filter reads while the block is written.
    std::vector<uint8_t> copy(pixelBytes * height);
    for (size_t r = 0; r < height; ++r) std::memcpy(copy.data() + r * pixelBytes, pixels + r * rowBytes, pixelBytes);
    const FLFormat format = bitsPerComponent == 16 ? kFLFormatRGB16 : kFLFormatRGB8;
    FLImageRef input = FLImage::overBytes(copy.data(), copy.size(), pixelBytes, width, height, format, space, nullptr);
    if (!input) return false;
    // The active area's top-left corner in the block's coordinates (y up), at the rendered scale.
    const double originX = -(f.x * f.scaleX + rect.origin.x);
    const double originY = f.y * f.scaleY + rect.origin.y + rect.size.height;
    filter->setValue(input.get(), kFLInputImageKey);
    filter->setValue(&list, "inputDNGOpcodes");
    filter->setValue(FLVector::create({f.scaleX, f.scaleY}).get(), "inputScale");
    filter->setValue(FLVector::create({originX, originY}).get(), "inputOrigin");
    bk::Ref<bk::Object> output = filter->valueForKey(kFLOutputImageKey);
    const FLImage* image = flAs<FLImage>(output.get());
    // A refused render: an opcode that must run cannot (the log names it).
    if (!image) throwTelmoraException();
    std::vector<uint8_t> rendered(copy.size());
    if (!context->render(image, rendered.data(), pixelBytes, FLRect::make(0, 0, double(width), double(height)), format,
                         context->outputSpace()))
        return false;
    for (size_t r = 0; r < height; ++r)
        std::memcpy(pixels + r * rowBytes, rendered.data() + r * pixelBytes, pixelBytes);
    return true;
}

std::shared_ptr<CImageFilter> dngWarpLensFilter(CRawImage& raw) {
    CAdobeDNGImageParser* dng = dngParser(raw);
    if (!dng) return nullptr;
    std::vector<COpcodeRef> warps = dng->opcodesWithID(kOpcodeWarpRectilinear);
    if (warps.size() != 1) return nullptr;
    auto warp = std::dynamic_pointer_cast<COpcodeWarpRectilinear>(warps.front());
    if (!warp) return nullptr;
    if (!raw.usesFilterChain() &&
        std::find(dng->opcodeList3.begin(), dng->opcodeList3.end(), warps.front()) == dng->opcodeList3.end())
        return nullptr;
    // cx, cy, then kr0..kr3, kt0, kt1 of each plane.
    const std::vector<double> p = warp->flattenedCoefficients();
    if (p.size() != 8 && p.size() != 20) return nullptr;
    if (!std::all_of(p.begin(), p.end(), [](double v) { return std::isfinite(v); })) return nullptr;
    const size_t j = p.size() == 8 ? 2 : 8;

    const opcodeImage_s image = activeAreaAfterLists1And2(raw, *dng, 3);
    if (image.isEmpty()) return nullptr;
    const opcodeFrame_s frame = warp->frame(image);
    // The rendered crop's top-left pixel in list coordinates.
    const geomRect_t dngActive = raw.activeRect(), active = raw.effectiveActiveRect();
    const renderedFrame_s f = renderedFrame(raw);
    const double left = double(int64_t(active.origin.x) - dngActive.origin.x) + f.x;
    const double top = double(int64_t(active.origin.y) - dngActive.origin.y) + f.y;
    const double cropW = f.width, cropH = f.height;
    // The model places pixel x's centre at x: the centre as fractions of the crop.
    const double cxhat = (frame.cx - left - 0.5) / cropW, cyhat = (frame.cy - top - 0.5) / cropH;
    // The model's unit radius is half the diagonal of its full size: the distance from the centre to the
    // farthest corner of the opcode's image.
    const double dx = std::max(frame.cx - double(image.left), double(image.right) - frame.cx);
    const double dy = std::max(frame.cy - double(image.top), double(image.bottom) - frame.cy);
    const double fullW = std::round(2 * dx), fullH = std::round(2 * dy);
    if (!(fullW >= 1 && fullW <= 65535.0 * 2) || !(fullH >= 1 && fullH <= 65535.0 * 2)) return nullptr;
    const std::array<double, 8> coefficients{p[j], p[j + 1], p[j + 2], p[j + 3], p[j + 4], p[j + 5], cxhat, cyhat};
    return std::make_shared<CAdobeLensCorrectionFilter>(lensImageSize_s{uint32_t(fullW), uint32_t(fullH)},
                                                        lensImageSize_s{uint32_t(cropW), uint32_t(cropH)},
                                                        coefficients);
}
