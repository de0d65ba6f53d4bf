#include "platform/sys/Digest.h"

#include <nettle/sha2.h>

namespace sys {

struct Sha256::Context {
    sha256_ctx ctx;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) { sha256_init(&context_->ctx); }

Sha256::~Sha256() = default;

void Sha256::update(const void* bytes, size_t length) {
    sha256_update(&context_->ctx, length, static_cast<const uint8_t*>(bytes));
}

Sha256Digest Sha256::finish() {
    Sha256Digest d;
    sha256_digest(&context_->ctx, d.size(), d.data());  // also re-initialises the context
    return d;
}

Sha256Digest sha256(const void* bytes, size_t length) {
    Sha256 h;
    h.update(bytes, length);
    return h.finish();
}

std::string hexString(const Sha256Digest& digest) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(64);
    for (uint8_t b : digest) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

}  // namespace sys
