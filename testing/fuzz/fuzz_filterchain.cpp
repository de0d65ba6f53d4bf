// Fuzzes the raw image's parameter dictionaries over DNG input: the filter-chain parameters at method "8"
// (levels 1 and 4, with gain maps and lens correction switched on, so the opcode inputs are read) and the
// reconstruction parameters; the chain builders run over the filter-chain parameters, at one of their
// ten requests (level 0 to 4, either list) per input, picked by a hash of its bytes. At method "3" the
// raw image's engine record is built and a block of up to 64 x 64 at the output's origin reconstructed.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/CObject.h"
#include "core/CStream.h"
#include "filters/FilterChainBuilders.h"
#include "parsing/CAdobeDNGImageParser.h"
#include "platform/fluxel/FLContext.h"
#include "platform/simd/Simd.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "testing/CameraRecord.h"
#include "recon/v3/BayerReconstructionV3.h"
#include "testing/Expect.h"
#include "testing/fuzz/OneInputIn.h"
#include "tiles/CImageBlock.h"
#include "tiles/CInterpolator.h"

namespace {

// Runs fn; the core's exceptions are the expected answer to bad input.
template <typename Fn>
void guarded(Fn&& fn) {
    (void)throwsTelmora(fn);
}

// Every camera key has a record offering methods "8" and "3"; "8" applies gain maps and lens corrections.
void installRecords() {
    static const bool installed = [] {
        static bk::Ref<bk::Dictionary> record = [] {
            bk::Ref<bk::String> on = bk::String::create("true");
            bk::Ref<bk::Dictionary> plugin =
                bk::Dictionary::create({{"applyGainMap", on.get()}, {"applyLensCorrection", on.get()}});
            return telmora::testing::cameraRecord({"8", "3"}, "CRawImageAdobeDNG", nullptr, plugin.get());
        }();
        setCameraPluginLookup([](const std::string& key) -> CCameraPlugin* {
            bk::Ref<bk::String> k = bk::String::create(key);
            return CCameraPlugin::create(k.get(), record.get());
        });
        return true;
    }();
    (void)installed;
}

// Method "3": the record, then one engine call over a block at the output's origin; small sensors only.
void reconstructAtMethodThree(const uint8_t* data, size_t size) {
    CStreamRef stream = CStream::createForMemory(data, safeuint32(uint64_t(size)));
    CAdobeDNGImageParser* parser = nullptr;
    guarded([&] {
        parser = createDNGParser(stream, false, nullptr, nullptr);
        parser->parse();
    });
    if (!parser) return;
    CRawImage* raw = nullptr;
    CMethodRef method = std::make_shared<CMethod>("3", CMethodRef());
    guarded([&] { raw = createRawImageForParser(parser, method); });
    if (!raw) return;
    raw->setRequestedMethod(method);
    guarded([&] {
        const geomRect_t active = raw->effectiveActiveRect();
        if (active.size.width <= 0 || active.size.height <= 0 || int64_t(active.size.width) * active.size.height > 1 << 18)
            return;
        const std::shared_ptr<const reconstructionDataV3_s> record =
            raw->reconstructionRecordV3(raw->interpolator()->recordLevel(), true);
        const geomSize_t target = raw->targetSize();
        if (target.width <= 0 || target.height <= 0) return;
        CImageBlock* block = CImageBlock::create(makeGeomRect(0, 0, std::min(target.width, 64), std::min(target.height, 64)), 16);
        imageBlockDescriptor_s d{};
        raw->interpolator()->fillBlockDescriptor(&d, block, true);
        (void)bayerReconstructionV3(&d, record.get());
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) return 0;
    installRecords();
    bk::AutoreleasePool valuePool;
    CScopedAutoreleasePool pool;
    CStreamRef stream = CStream::createForMemory(data, safeuint32(uint64_t(size)));
    CAdobeDNGImageParser* parser = nullptr;
    guarded([&] {
        parser = createDNGParser(stream, false, nullptr, nullptr);
        parser->parse();
    });
    if (!parser) return 0;
    CRawImage* raw = nullptr;
    CMethodRef method = std::make_shared<CMethod>("8", CMethodRef());
    guarded([&] { raw = createRawImageForParser(parser, method); });
    if (!raw) return 0;
    raw->setRequestedMethod(method);
    const uint32_t request = fuzz_share::inputHash(data, size) % 10, requested = request / 2, list = request % 2;
    for (uint32_t level : {1u, 4u}) {
        guarded([&] {
            bk::Ref<bk::MutableDictionary> parameters = raw->filterChainParameters(level);
            (void)copySensorFilterArray(parameters.get(), 2);
            (void)copyRenderFilterArray(parameters.get());
            (void)buildRenderFilterArrayV7(list, parameters.get(), level, requested, nullptr);
        });
        guarded([&] { raw->reconstructionParameterDictionary(level); });
    }
    // The image the chain renders from (the Bayer provider over the processed samples), rendered at its
    // top-left corner (at the active vector target, then again with the scalar kernel rows, which must
    // agree); small sensors only, so a run stays short.
    guarded([&] {
        const geomRect_t active = raw->effectiveActiveRect();
        if (active.size.width <= 0 || active.size.height <= 0 || int64_t(active.size.width) * active.size.height > 1 << 18)
            return;
        bk::Ref<FLImage> image = raw->createFilterChainImage(false);
        bk::Ref<FLContext> context = FLContext::contextWithOptions(nullptr);
        if (!image || !context) return;
        const double w = std::min(image->extent().width, 48.0), h = std::min(image->extent().height, 48.0);
        if (!(w >= 1 && h >= 1)) return;
        const FLRect rect = FLRect::make(image->extent().x, image->extent().y, w, h);
        std::vector<uint16_t> pixels(size_t(w) * size_t(h) * 4);
        const bool rendered = context->render(image.get(), pixels.data(), size_t(w) * 8, rect, kFLFormatRGBA16, nullptr);
        // The kernels ran their lane forms; their scalar rows must give the same bytes.
        if (!rendered || !simd::vectorFormsActive()) return;
        std::vector<uint16_t> scalar(pixels.size());
        bool again = false;
        {
            simd::CScopedTarget portable(simd::Target::portable);
            bk::Ref<FLImage> fresh = raw->createFilterChainImage(false);
            if (fresh) again = context->render(fresh.get(), scalar.data(), size_t(w) * 8, rect, kFLFormatRGBA16, nullptr);
        }
        if (again && scalar != pixels) {
            std::fprintf(stderr, "filter chain: the lane forms of the kernels differ from their scalar rows\n");
            std::abort();
        }
    });
    reconstructAtMethodThree(data, size);
    return 0;
}
