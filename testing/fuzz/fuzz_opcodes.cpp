// Fuzz target of the DNG opcodes. The input is an opcode list as a DNG file stores it (big-endian count,
// then per opcode id, version, flags, parameter byte count and the parameters). Each opcode is read from a
// stream holding exactly its declared parameters, and once more from the rest of the list as the DNG parser
// does. Only CTelmoraException may leave the readers, and what they keep must agree with the counts they
// read. The list, parsed as the parser parses it, is then applied as OpcodeList1 and OpcodeList2 to a small
// sensor image (the last input byte chooses its size, planes, levels and table) and as OpcodeList3 through
// RAWDNGOpcodeList3 to a small chain image, which is rendered; every resulting sample is read.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/CObject.h"
#include "core/CStream.h"
#include "core/CTelmoraException.h"
#include "filters/RAWDNGOpcodeList3.h"
#include "platform/fluxel/FLContext.h"
#include "platform/mw/MW.h"
#include "unpack/opcodes/CDNGOpcodeProcessor.h"
#include "unpack/opcodes/COpcodes.h"

namespace {

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

#define require(condition)                                                             \
    do {                                                                               \
        if (!(condition)) {                                                            \
            fprintf(stderr, "fuzz_opcodes: %s fails (line %d)\n", #condition, __LINE__); \
            abort();                                                                   \
        }                                                                              \
    } while (0)

// What an opcode keeps matches what it declares.
void check(const COpcodeBase& op, uint32_t id) {
    require(op.opcodeID() == id);
    if (auto* g = dynamic_cast<const COpcodeGainMap*>(&op)) {
        const unsigned __int128 count = (unsigned __int128)g->MapPointsV * g->MapPointsH * g->MapPlanes;
        require(count == g->gains.size());
        for (uint32_t p = 0; p < g->MapPlanes && p < 4; ++p)
            require(g->planeGains(p).size() == uint64_t(g->MapPointsV) * g->MapPointsH);
    } else if (auto* m = dynamic_cast<const COpcodeMapPolynomial*>(&op)) {
        require(m->coefficients.size() >= 1 && m->coefficients.size() <= 9);
        (void)m->evaluate(0.5);
    } else if (auto* t = dynamic_cast<const COpcodeMapTable*>(&op)) {
        require(!t->table.empty() && t->table.size() <= 65536);
    } else if (auto* w = dynamic_cast<const COpcodeWarpRectilinear*>(&op)) {
        require(w->planes().size() >= 1 && w->planes().size() <= 4);
        require(w->flattenedCoefficients().size() == 2 + 6 * w->planes().size());
    } else if (auto* f = dynamic_cast<const COpcodeWarpFisheye*>(&op)) {
        require(f->planes().size() >= 1 && f->planes().size() <= 4);
        for (const auto& plane : f->planes()) require(plane.size() == 4);
    }
}

void readOne(uint32_t id, uint32_t flags, const CStreamRef& stream) {
    try {
        if (COpcodeRef op = createOpcode(id, flags, stream)) {
            check(*op, id);
            require(op->flags() == flags);
        } else {
            require(id < 1 || id > 13);
        }
    } catch (CTelmoraException* e) {
        delete e;
    }
}

// Reads every byte of the values (any bit pattern, infinities included), so a checker of uninitialised
// memory sees gaps.
template <typename T>
void readAll(const T* values, size_t n) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(values);
    volatile uint64_t sum = 0;
    for (size_t i = 0; i < n * sizeof(T); ++i) sum = sum + bytes[i];
    (void)sum;
}

void applyToSensorImage(const std::vector<COpcodeRef>& list, uint8_t options) {
    const uint32_t width = 4 + (options & 7), height = 3 + ((options >> 3) & 3);
    const uint32_t spp = (options & 0x20) ? 3 : 1;
    std::vector<uint16_t> samples(size_t(width) * height * spp);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint16_t((i * 7919) % 4096);
    auto storage = allocateSensorStorage(samples.size() * 2);
    std::memcpy(storage->bytes(), samples.data(), samples.size() * 2);
    auto decoded = std::make_shared<CSensorData>(storage, 0u, height, width, width * spp, spp);
    opcodeStage_s stage;
    stage.list1 = list;
    stage.list2 = list;
    stage.activeArea = makeGeomRect(1, 1, int32_t(width - 2), int32_t(height - 1));
    stage.mosaic = spp == 1;
    stage.levels = (options & 0x40) ? opcodeLevels_s{{5000, 0, 0, 0}, 4000} : opcodeLevels_s{{60, 64, 62, 66}, 4095};
    if (options & 0x80) stage.linearizationTable = {0, 100, 5000, 65535};
    CDNGOpcodeProcessor processor([decoded] { return decoded; }, unpackSize_s{width, height}, spp,
                                  makeGeomRect(1, 1, int32_t(width - 2), int32_t(height - 1)), std::move(stage));
    try {
        auto out = processor.unpaddedSensorData();
        for (uint32_t y = 0; y < height; ++y) readAll(out->row(y), size_t(width) * spp);
        auto padded = processor.sensorData();
        for (uint32_t y = 0; y < padded->height(); ++y) readAll(padded->row(y), size_t(padded->width()) * spp);
    } catch (CTelmoraException* e) {
        delete e;
    }
}

void applyToChainImage(const std::vector<COpcodeRef>& list, uint8_t options) {
    const size_t w = 5 + (options & 7), h = 4 + ((options >> 3) & 7);
    auto pixels = std::make_shared<std::vector<float>>(4 * w * h);
    for (size_t i = 0; i < pixels->size(); ++i) (*pixels)[i] = (i % 4 == 3) ? 1.0f : float(i % 97) / 96.0f;
    FLImageRef image = FLImage::overBytes(pixels->data(), pixels->size() * 4, 16 * w, w, h, kFLFormatRGBAf, nullptr, pixels);
    auto opcodes = RAWDNGOpcodeList::create(list, opcodeImage_s{0, 0, int64_t(w), int64_t(h), 3, false},
                                            (options & 0x40) ? 1.5 : 0.0, 0.0);
    bk::Ref<FLFilter> filter = RAWFilter::filterWithDefaultsForClass(RAWDNGOpcodeList3::filterClass());
    filter->setValue(image.get(), kFLInputImageKey);
    filter->setValue(opcodes.get(), "inputDNGOpcodes");
    const double scale = (options & 0x80) ? 0.5 : 1.0;
    filter->setValue(FLVector::create({scale, scale}).get(), "inputScale");
    FLImageRef out = filter->outputImage();
    if (!out) return;
    std::vector<float> rendered(4 * w * h);
    if (FLContext::contextWithOptions(nullptr)->render(out.get(), rendered.data(), 16 * w, FLRect::make(0, 0, double(w), double(h)),
                                                       kFLFormatRGBAf, nullptr))
        readAll(rendered.data(), rendered.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 || size > (1u << 20)) return 0;
    const uint32_t count = be32(data);
    size_t at = 4;
    for (uint32_t i = 0; i < count && size - at >= 16; ++i) {
        const uint32_t id = be32(data + at);
        const uint32_t flags = be32(data + at + 8);
        const uint32_t declared = be32(data + at + 12);
        at += 16;
        const size_t rest = size - at;
        const size_t bytes = declared < rest ? declared : rest;
        // Exactly the declared parameters (cut at the end of the input), read from a stream of either order.
        std::vector<uint8_t> parameters(bytes + 1);  // never empty: a memory stream needs an address
        std::copy(data + at, data + at + bytes, parameters.begin());
        CStreamRef own = CStream::createForMemory(parameters.data(), safeuint32(uint64_t(bytes)));
        own->setByteOrder((flags & 0x80000000u) ? kStreamLittleEndian : kStreamBigEndian);
        readOne(id, flags, own);
        // The rest of the list, as the DNG parser hands it over.
        CStreamRef list = CStream::createForMemory(data + at, safeuint32(uint64_t(rest)));
        list->setByteOrder(kStreamBigEndian);
        readOne(id, flags, list);
        at += bytes;
    }

    // The list applied where DNG places it.
    std::vector<COpcodeRef> parsed;
    try {
        parsed = parseOpcodeList(data, uint32_t(size));
    } catch (CTelmoraException* e) {
        delete e;
        return 0;
    }
    if (parsed.empty()) return 0;
    static const bool quiet = [] {
        mw::setLogSink([](const std::string&) {});
        return true;
    }();
    (void)quiet;
    CScopedAutoreleasePool pool;
    bk::AutoreleasePool valuePool;
    const uint8_t options = data[size - 1];
    applyToSensorImage(parsed, options);
    applyToChainImage(parsed, options);
    return 0;
}
