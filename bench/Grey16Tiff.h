#pragma once
// The frame of the whole-process timing subjects: decoded sensor data written as one 16-bit grey TIFF.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/CObject.h"
#include "unpack/CSensorData.h"

// A little-endian 16-bit grey TIFF of one strip, the header and then the rows as they lie.
inline bool writeGrey16(const char* path, const CSensorData& data) {
    const uint32_t width = data.width(), height = data.height();
    const uint16_t entries[][2] = {{256, 4}, {257, 4}, {258, 3}, {259, 3}, {262, 3}, {273, 4}, {277, 3}, {278, 4}, {279, 4}};
    const uint32_t count = sizeof entries / sizeof entries[0];
    const uint32_t dataOffset = 8 + 2 + 12 * count + 4;
    const uint32_t values[] = {width, height, 16, 1, 1, dataOffset, 1, height, uint32_t(size_t(width) * height * 2)};
    std::vector<uint8_t> head(dataOffset, 0);
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&head[at], &v, 2); };
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&head[at], &v, 4); };
    head[0] = head[1] = 'I';
    put16(2, 42);
    put32(4, 8);
    put16(8, uint16_t(count));
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = 10 + 12 * size_t(i);
        put16(at, entries[i][0]);
        put16(at + 2, entries[i][1]);
        put32(at + 4, 1);
        if (entries[i][1] == 3)
            put16(at + 8, uint16_t(values[i]));
        else
            put32(at + 8, values[i]);
    }
    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size();
    if (data.rowStride() == width)
        ok = ok && std::fwrite(data.row(0), 2, size_t(width) * height, f) == size_t(width) * height;
    else
        for (uint32_t y = 0; ok && y < height; ++y) ok = std::fwrite(data.row(y), 2, width, f) == width;
    return std::fclose(f) == 0 && ok;
}

// A subject's main: decode(INPUT) gives the sensor data, written to OUTPUT. Returns 2 for a wrong call, 1
// when the file does not decode or the output cannot be written.
template <typename Decode>
int runGrey16Subject(int argc, char** argv, const char* inputKind, Decode&& decode) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s INPUT.%s OUTPUT.tiff\n", argv[0], inputKind);
        return 2;
    }
    try {
        bk::AutoreleasePool values;
        CScopedAutoreleasePool pool;
        std::shared_ptr<CSensorData> data = decode(argv[1]);
        if (!writeGrey16(argv[2], *data)) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
            return 1;
        }
    } catch (CTelmoraException* e) {
        delete e;
        std::fprintf(stderr, "%s: cannot decode %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
