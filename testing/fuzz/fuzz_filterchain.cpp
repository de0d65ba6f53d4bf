// Fuzzes the raw image's parameter dictionaries over DNG input: the filter-chain parameters at method "8"
// (levels 1 and 4, with gain maps and lens correction switched on, so the opcode inputs are read) and the
// reconstruction parameters; the chain builders run over the filter-chain parameters.
#include <cstddef>
#include <cstdint>

#include "core/CObject.h"
#include "core/CStream.h"
#include "filters/FilterChainBuilders.h"
#include "parsing/CAdobeDNGImageParser.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "testing/CameraRecord.h"
#include "testing/Expect.h"

namespace {

// Runs fn; the core's exceptions are the expected answer to bad input.
template <typename Fn>
void guarded(Fn&& fn) {
    (void)throwsTelmora(fn);
}

// Every camera key has a record offering method "8" that applies gain maps and lens corrections.
void installRecords() {
    static const bool installed = [] {
        static bk::Ref<bk::Dictionary> record = [] {
            bk::Ref<bk::String> on = bk::String::create("true");
            bk::Ref<bk::Dictionary> plugin =
                bk::Dictionary::create({{"applyGainMap", on.get()}, {"applyLensCorrection", on.get()}});
            return telmora::testing::cameraRecord({"8"}, "CRawImageAdobeDNG", nullptr, plugin.get());
        }();
        setCameraPluginLookup([](const std::string& key) -> CCameraPlugin* {
            bk::Ref<bk::String> k = bk::String::create(key);
            return CCameraPlugin::create(k.get(), record.get());
        });
        return true;
    }();
    (void)installed;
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
    for (uint32_t level : {1u, 4u}) {
        guarded([&] {
            bk::Ref<bk::MutableDictionary> parameters = raw->filterChainParameters(level);
            (void)copySensorFilterArray(parameters.get(), 2);
            (void)copyRenderFilterArray(parameters.get());
            for (uint32_t requested = 0; requested <= 4; ++requested)
                for (uint32_t list : {0u, 1u}) (void)buildRenderFilterArrayV7(list, parameters.get(), level, requested, nullptr);
        });
        guarded([&] { raw->reconstructionParameterDictionary(level); });
    }
    return 0;
}
