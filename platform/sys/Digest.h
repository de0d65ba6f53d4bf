#pragma once
// SHA-256.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace sys {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* bytes, size_t length);
    // The digest of everything given so far; the object starts afresh afterwards.
    Sha256Digest finish();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

Sha256Digest sha256(const void* bytes, size_t length);

// Two lower-case hexadecimal digits per byte.
std::string hexString(const Sha256Digest& digest);

}  // namespace sys
