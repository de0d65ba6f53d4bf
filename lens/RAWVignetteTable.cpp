#include "lens/RAWVignetteTable.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "filters/RAWKernels.h"
#include "lens/LensChainSupport.h"
#include "platform/dravik/Dravik.h"
#include "platform/mw/MW.h"
#include "platform/vec/VecConvert.h"

bool RAWVignetteTable::makeMapImages() const {
    std::lock_guard<std::mutex> lock(mMapMutex);
    if (mVigImg) return true;
    const int64_t n = integerInput("inputVignetteTableDataSize");
    if (n < 1) return false;
    const bk::Data* data = bk::as<bk::Data>(inputValue("inputVignetteTableData"));
    if (!data || data->length() / 4 < static_cast<uint64_t>(n)) {
        mw::log("RAWVignetteTable disabled because inputVignetteTableData holds fewer than inputVignetteTableDataSize values");
        return false;
    }
    const size_t count = static_cast<size_t>(n);
    auto halves = std::make_shared<std::vector<uint16_t>>(4 * count);
    const uint16_t one = vecFloatToHalf(1.0f);
    for (size_t i = 0; i < count; ++i) {
        float g;
        std::memcpy(&g, data->bytes() + 4 * i, 4);
        if (!lenschain::usableValue(g)) {
            mw::log("RAWVignetteTable disabled because inputVignetteTableData holds values that are not finite");
            return false;
        }
        const uint16_t h = vecFloatToHalf(g);
        uint16_t* p = halves->data() + 4 * i;
        p[0] = p[1] = p[2] = h;
        p[3] = one;
    }
    FLImageRef map = FLImage::overBytes(halves->data(), 8 * count, 8 * count, count, 1, kFLFormatRGBAh, nullptr, halves);
    if (!map) return false;
    mVigImg = map->imageByClampingToExtent();
    return true;
}

FLImageRef RAWVignetteTable::outputImage() const {
    FLImage* input = imageInput(kFLInputImageKey);
    if (!input) return nullptr;
    const FLRect e = input->extent();
    if (lenschain::unusableExtent(e, "RAWVignetteTable")) return bk::retained(input);
    const int64_t n = integerInput("inputVignetteTableDataSize");
    if (n < 1 || !makeMapImages()) return bk::retained(input);
    FLImageRef map;
    {
        std::lock_guard<std::mutex> lock(mMapMutex);
        map = mVigImg;
    }
    const FLKernel* kernel = GainMapKernels::kernelWithName("vignetteCorrectionTable");
    if (!map || !kernel) return bk::retained(input);
    mw::AutoreleasePool pool;
    auto parms = FLVector::create({e.x + e.width / 2, e.y + e.height / 2,
                                   static_cast<double>(n - 1) / std::hypot(e.width / 2, e.height / 2), 0.5});
    SXColorSpaceRef space = dravik::asColorSpace(inputValue("inputColorSpace"));
    FLImageRef image = rawMatchWorkingSpaceToColorSpace(input, space);
    // Any output pixel may read any gain: the whole table for every region.
    const double width = static_cast<double>(n);
    FLKernelROICallback roi = [width](int index, const FLRect& dest, const bk::Object*) {
        return index == 1 ? FLRect::make(0, 0, width, 1) : dest;
    };
    FLImageRef out = kernel->applyWithExtent(image->extent(), roi, {image.get(), map.get(), parms.get()}, nullptr, nullptr);
    if (!out) return bk::retained(input);
    return rawMatchColorSpaceToWorkingSpace(out.get(), space);
}

void RAWVignetteTable::setInputValue(const bk::Object* value, const std::string& key) {
    if (key.starts_with("inputVignetteTableData")) {
        std::lock_guard<std::mutex> lock(mMapMutex);
        mVigImg = nullptr;
    }
    RAWFilter::setInputValue(value, key);
}

const FLFilterClass& RAWVignetteTable::filterClass() {
    static const FLFilterClass c{"RAWVignetteTable", [] { return bk::adopt<FLFilter>(new RAWVignetteTable(&filterClass())); },
                                 {"inputImage", "inputVignetteTableData", "inputVignetteTableDataSize", "inputColorSpace"},
                                 [] { return rawAttributeTable({}, std::nullopt); }};
    return c;
}
