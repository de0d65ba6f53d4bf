#pragma once
// Writes zip archives for the tests, including broken ones.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct testZipEntry_s {
    std::string name;
    std::string data;
    uint16_t centralMethod = 0;
    uint16_t localMethod = 0;
    int64_t centralCompressedSize = -1;  // -1: the data's size
    int64_t localSize = -1;              // -1: the data's size (both size fields of the local header)
    int64_t localOffset = -1;            // -1: where the local header really is
};

struct testZipOptions_s {
    size_t prefix = 300;  // leading bytes, so small archives still hold the 278-byte tail
    size_t commentLength = 0;
    int64_t directoryOffset = -1;
    uint16_t disk = 0;
};

inline void putLE(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline std::string writeTestZip(const std::vector<testZipEntry_s>& entries, const testZipOptions_s& options = {}) {
    std::string out(options.prefix, '\0');
    std::vector<uint32_t> offsets;
    for (const auto& e : entries) {
        offsets.push_back(static_cast<uint32_t>(out.size()));
        const uint64_t size = e.localSize >= 0 ? static_cast<uint64_t>(e.localSize) : e.data.size();
        putLE(out, 0x04034B50, 4);
        putLE(out, 10, 2);
        putLE(out, 0, 2);
        putLE(out, e.localMethod, 2);
        putLE(out, 0, 4);  // time, date
        putLE(out, 0, 4);  // CRC, never checked
        putLE(out, size, 4);
        putLE(out, size, 4);
        putLE(out, e.name.size(), 2);
        putLE(out, 0, 2);
        out += e.name;
        out += e.data;
    }
    const uint32_t directoryStart = static_cast<uint32_t>(out.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        putLE(out, 0x02014B50, 4);
        putLE(out, 20, 2);
        putLE(out, 10, 2);
        putLE(out, 0, 2);
        putLE(out, e.centralMethod, 2);
        putLE(out, 0, 4);
        putLE(out, 0, 4);
        putLE(out, e.centralCompressedSize >= 0 ? static_cast<uint64_t>(e.centralCompressedSize) : e.data.size(), 4);
        putLE(out, e.data.size(), 4);
        putLE(out, e.name.size(), 2);
        putLE(out, 0, 2);
        putLE(out, 0, 2);
        putLE(out, 0, 2);
        putLE(out, 0, 2);
        putLE(out, 0, 4);
        putLE(out, e.localOffset >= 0 ? static_cast<uint64_t>(e.localOffset) : offsets[i], 4);
        out += e.name;
    }
    const uint32_t directorySize = static_cast<uint32_t>(out.size()) - directoryStart;
    putLE(out, 0x06054B50, 4);
    putLE(out, options.disk, 2);
    putLE(out, 0, 2);
    putLE(out, entries.size(), 2);
    putLE(out, entries.size(), 2);
    putLE(out, directorySize, 4);
    putLE(out, options.directoryOffset >= 0 ? static_cast<uint64_t>(options.directoryOffset) : directoryStart, 4);
    putLE(out, options.commentLength, 2);
    out += std::string(options.commentLength, 'c');
    return out;
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// An XML property list whose root dictionary has the given body.
inline std::string plistText(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
}
