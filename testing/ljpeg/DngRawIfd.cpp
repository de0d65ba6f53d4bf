#include "testing/ljpeg/DngRawIfd.h"

#include <functional>

namespace telmora::ljpeg {
namespace {

struct Reader {
    const std::vector<uint8_t>& f;
    bool be;
    bool ok(uint64_t at, uint64_t n) const { return at <= f.size() && n <= f.size() - at; }
    uint32_t u16(uint64_t at) const {
        if (!ok(at, 2)) return 0;
        return be ? (uint32_t(f[at]) << 8) | f[at + 1] : f[at] | (uint32_t(f[at + 1]) << 8);
    }
    uint32_t u32(uint64_t at) const {
        if (!ok(at, 4)) return 0;
        return be ? (u16(at) << 16) | u16(at + 2) : u16(at) | (u16(at + 2) << 16);
    }
};

uint32_t typeSize(uint32_t type) {
    switch (type) {
        case 1: case 2: case 6: case 7: return 1;
        case 3: case 8: return 2;
        case 4: case 9: case 11: case 13: return 4;
        case 5: case 10: case 12: return 8;
        default: return 0;
    }
}

struct Entry {
    uint32_t tag, type, count, dataAt;
};

}  // namespace

std::optional<DngRawIfd> readDngRawIfd(const std::vector<uint8_t>& file) {
    if (file.size() < 8) return std::nullopt;
    const bool be = file[0] == 'M';
    if (!(file[0] == file[1] && (file[0] == 'M' || file[0] == 'I'))) return std::nullopt;
    Reader r{file, be};
    std::optional<DngRawIfd> raw;
    std::vector<uint8_t> version, backward;
    int visited = 0;

    std::function<void(uint32_t, int)> walk = [&](uint32_t at, int depth) {
        if (depth > 4 || ++visited > 64 || !r.ok(at, 2)) return;
        const uint32_t n = r.u16(at);
        if (!r.ok(at + 2, uint64_t(n) * 12)) return;
        std::vector<Entry> entries;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t e = at + 2 + 12 * i;
            Entry en{r.u16(e), r.u16(e + 2), r.u32(e + 4), 0};
            const uint64_t bytes = uint64_t(typeSize(en.type)) * en.count;
            en.dataAt = bytes <= 4 ? e + 8 : r.u32(e + 8);
            if (!r.ok(en.dataAt, bytes)) continue;
            entries.push_back(en);
        }
        auto values = [&](const Entry& en) {
            std::vector<uint32_t> v;
            const uint32_t size = typeSize(en.type);
            for (uint32_t i = 0; i < en.count; ++i)
                v.push_back(size == 2 ? r.u16(en.dataAt + 2 * i) : size == 1 ? file[en.dataAt + i] : r.u32(en.dataAt + 4 * i));
            return v;
        };
        DngRawIfd d;
        d.bigEndian = be;
        uint32_t subfileType = 1;
        bool hasSubfileType = false;
        std::vector<uint32_t> children;
        for (const Entry& en : entries) {
            const auto v = values(en);
            const uint32_t first = v.empty() ? 0 : v[0];
            switch (en.tag) {
                case 254: subfileType = first; hasSubfileType = true; break;
                case 256: d.width = first; break;
                case 257: d.height = first; break;
                case 258: d.bitsPerSample = v; break;
                case 259: d.compression = first; break;
                case 262: d.photometric = first; break;
                case 273: d.stripOffsets = v; break;
                case 277: d.samplesPerPixel = first; break;
                case 279: d.stripByteCounts = v; break;
                case 322: d.tileWidth = first; break;
                case 323: d.tileLength = first; break;
                case 324: d.tileOffsets = v; break;
                case 325: d.tileByteCounts = v; break;
                case 330: children = v; break;
                case 50706: if (depth == 0) version.assign(v.begin(), v.end()); break;
                case 50707: if (depth == 0) backward.assign(v.begin(), v.end()); break;
                case 50712: for (uint32_t x : v) d.linearizationTable.push_back(uint16_t(x)); break;
                case 50829: d.activeArea = v; break;
                case 51009:
                    d.opcodeList2Offset = en.dataAt;
                    d.opcodeList2Size = en.count;
                    break;
                default: break;
            }
        }
        if (!raw && (hasSubfileType ? subfileType == 0 : depth == 0) && d.width && d.height &&
            (d.photometric == 32803 || d.photometric == 34892)) {
            raw = d;
        }
        for (uint32_t c : children) walk(c, depth + 1);
    };
    walk(r.u32(4), 0);
    if (raw) {
        raw->dngVersion = version;
        raw->dngBackwardVersion = backward;
    }
    return raw;
}

}  // namespace telmora::ljpeg
