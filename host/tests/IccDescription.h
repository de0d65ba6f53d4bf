#pragma once
// The description of an ICC profile, read from its bytes (tests tell the output spaces apart by it).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace telmora::host {

inline uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The profile's description ('desc' or 'mluc', first record), or "" when it cannot be read.
inline std::string iccDescription(const uint8_t* b, size_t n) {
    if (!b || n < 132) return "";
    const uint32_t tags = be32(b + 128);
    for (uint32_t i = 0; i < tags && 132 + 12 * size_t(i + 1) <= n; ++i) {
        const uint8_t* e = b + 132 + 12 * size_t(i);
        if (std::memcmp(e, "desc", 4) != 0) continue;
        const size_t at = be32(e + 4), size = be32(e + 8);
        if (at > n || size > n - at || size < 12) return "";
        const uint8_t* t = b + at;
        if (std::memcmp(t, "desc", 4) == 0) {
            const size_t count = be32(t + 8);
            if (count > size - 12) return "";
            return std::string(reinterpret_cast<const char*>(t + 12), strnlen(reinterpret_cast<const char*>(t + 12), count));
        }
        if (std::memcmp(t, "mluc", 4) == 0 && size >= 28) {
            const size_t length = be32(t + 20), offset = be32(t + 24);
            if (offset > size || length > size - offset) return "";
            std::string text;
            for (size_t k = 0; k + 1 < length; k += 2) text += char(t[offset + k + 1]);
            return text;
        }
    }
    return "";
}

}  // namespace telmora::host
