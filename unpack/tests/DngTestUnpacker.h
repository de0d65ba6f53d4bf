#pragma once
// Test-side choice of the DNG unpacker for a raw IFD, with the configuration calls a DNG parser makes.

#include <algorithm>
#include <fstream>
#include <iterator>

#include "testing/ljpeg/DngRawIfd.h"
#include "unpack/CDNGLosslessJpegUnpacker.h"
#include "unpack/CDNGLossyUnpacker.h"
#include "unpack/CDNGUncompressedUnpacker.h"

struct DngTestFile {
    std::vector<uint8_t> bytes;
    CStreamRef stream;
    telmora::ljpeg::DngRawIfd ifd;
    bool hasIfd = false;
};

inline DngTestFile loadDngTestFile(const std::string& path) {
    DngTestFile f;
    std::ifstream in(path, std::ios::binary);
    f.bytes.assign(std::istreambuf_iterator<char>(in), {});
    f.stream = CStream::createForMemory(f.bytes.data(), uint32_t(f.bytes.size()));
    if (auto ifd = telmora::ljpeg::readDngRawIfd(f.bytes)) {
        f.ifd = *ifd;
        f.hasIfd = true;
    }
    return f;
}

// The MapPolynomial opcodes of OpcodeList2.
inline std::vector<COpcodeRef> mapPolynomials(const DngTestFile& f) {
    std::vector<COpcodeRef> out;
    if (!f.ifd.opcodeList2Size) return out;
    auto s = f.stream;
    s->seek(safeint32(f.ifd.opcodeList2Offset), kStreamSeekSet);
    s->setByteOrder(kStreamBigEndian);
    const uint32_t n = s->readUInt32();
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t id = s->readUInt32();
        s->readUInt32();  // version
        const uint32_t flags = s->readUInt32();
        const uint32_t bytes = s->readUInt32();
        const int32_t start = s->tell().value();
        if (id == kOpcodeMapPolynomial) out.push_back(createOpcode(id, flags, s));
        s->seek(safeint32(int64_t(start) + bytes), kStreamSeekSet);
    }
    return out;
}

// Null when no decoder serves the compression.
inline std::shared_ptr<CUnpacker> makeDngTestUnpacker(const DngTestFile& f) {
    const auto& d = f.ifd;
    const unpackSize_s size{d.width, d.height};
    const geomRect_t active = makeGeomRect(0, 0, int32_t(d.width), int32_t(d.height));
    const bool linear = d.photometric == 34892;
    const uint32_t offset = d.isTiled() ? d.tileOffsets.at(0) : (d.stripOffsets.empty() ? 0 : d.stripOffsets[0]);
    uint64_t length = 0;
    for (uint32_t c : d.isTiled() ? d.tileByteCounts : d.stripByteCounts) length += c;
    const uint32_t order = d.bigEndian ? kStreamBigEndian : kStreamLittleEndian;
    const uint32_t bits = d.bitsPerSample.empty() ? 1 : d.bitsPerSample[0];
    auto aligned = [&] {
        if (!d.isTiled()) return size;
        return unpackSize_s{(d.width + d.tileWidth - 1) / d.tileWidth * d.tileWidth,
                            (d.height + d.tileLength - 1) / d.tileLength * d.tileLength};
    };
    auto tiles = [&](CDNGTiledUnpacker& u) {
        if (d.isTiled())
            u.setTileLayout(d.tileWidth, d.tileLength, d.tileOffsets, d.tileByteCounts);
        else
            u.setTileLayout(d.width, d.height, {offset}, {uint32_t(std::min<uint64_t>(length, UINT32_MAX))});
    };
    // LinearRaw data come out as three samples per pixel; CFA data keep the file's and its linearization.
    auto samples = [&](auto& u) {
        if (linear) {
            u.setUnpackedSamplesPerPixel(d.samplesPerPixel);
            u.setSamplesPerPixel(3);
        } else {
            u.setFileSamplesPerPixel(d.samplesPerPixel);
            if (!d.linearizationTable.empty()) u.setLinearizationTable(d.linearizationTable);
        }
    };
    std::shared_ptr<CUnpacker> result;
    if (d.compression == 1) {
        std::shared_ptr<CDNGUncompressedUnpacker> u;
        if (linear) {
            u = std::make_shared<CDNGUncompressedLinearizedUnpacker>(f.stream, offset, size, active, std::array<double, 4>{});
        } else {
            u = std::make_shared<CDNGUncompressedUnpacker>(f.stream, offset, size, active);
        }
        u->setDataSize(uint32_t(std::min<uint64_t>(length, UINT32_MAX)));
        u->setByteOrder(order);
        u->setBitsPerSample(bits);
        if (d.isTiled()) u->setTileLayout(d.tileWidth, d.tileLength, d.tileOffsets, d.tileByteCounts);
        samples(*u);
        result = u;
    } else if (d.compression == 7) {
        std::shared_ptr<CDNGLosslessJpegUnpacker> u;
        if (linear)
            u = std::make_shared<CDNGLosslessJpegLinearizedUnpacker>(f.stream, offset, size, aligned(), active,
                                                                     std::array<double, 4>{});
        else
            u = std::make_shared<CDNGLosslessJpegUnpacker>(f.stream, offset, size, aligned(), active);
        u->setDataSize(uint32_t(std::min<uint64_t>(length, UINT32_MAX)));
        u->setByteOrder(order);
        u->setDNGVersion(d.versionWord(d.dngBackwardVersion.empty() ? d.dngVersion : d.dngBackwardVersion));
        tiles(*u);
        samples(*u);
        result = u;
    } else if (d.compression == 34892 && linear && d.isTiled()) {
        auto u = std::make_shared<CDNGLossyUnpacker>(f.stream, offset, size, aligned(), active, mapPolynomials(f));
        u->setDataSize(uint32_t(std::min<uint64_t>(length, UINT32_MAX)));
        u->setByteOrder(order);
        tiles(*u);
        u->setUnpackedSamplesPerPixel(d.samplesPerPixel);
        u->setSamplesPerPixel(3);
        result = u;
    }
    return result;
}
