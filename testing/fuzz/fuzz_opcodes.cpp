// Fuzz target of the DNG opcode parameters. The input is an opcode list as a DNG file stores it (big-endian
// count, then per opcode id, version, flags, parameter byte count and the parameters). Each opcode is read
// from a stream holding exactly its declared parameters, and once more from the rest of the list as the
// DNG parser does. Only CTelmoraException may leave the readers, and what they keep must agree with the
// counts they read.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/CStream.h"
#include "core/CTelmoraException.h"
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
    return 0;
}
