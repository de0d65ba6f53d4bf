#include "rawimage/DNGOpcodeStage.h"

#include <algorithm>

#include "parsing/CAdobeDNGImageParser.h"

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

bk::Ref<RAWDNGOpcodeList> dngOpcodeList3(CRawImage& raw) {
    CAdobeDNGImageParser* dng = dngParser(raw);
    if (!dng) return nullptr;
    const opcodeSelection_s selection = dngOpcodeSelection(raw);
    const opcodeImage_s start = activeAreaAfterLists1And2(raw, *dng, 3);
    opcodeImage_s image = start;
    std::vector<COpcodeRef> kept;
    for (size_t i = 0; i < dng->opcodeList3.size(); ++i) {
        const COpcodeRef& op = dng->opcodeList3[i];
        if (!op || selection.skips(*op) || !opcodeRunsOn(*op, image, "OpcodeList3", i)) continue;
        if (const auto* trim = dynamic_cast<const COpcodeTrimBounds*>(op.get())) trim->narrow(image);
        kept.push_back(op);
    }
    const geomRect_t dngActive = raw.activeRect(), active = raw.effectiveActiveRect();
    bk::Ref<RAWDNGOpcodeList> list =
        RAWDNGOpcodeList::create(std::move(kept), start, double(int64_t(active.origin.x) - dngActive.origin.x),
                                 double(int64_t(active.origin.y) - dngActive.origin.y));
    return list->needsFilter() ? list : nullptr;
}
