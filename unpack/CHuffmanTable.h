#pragma once
// Huffman table of a JPEG DHT segment for lossless coding: the symbols are difference categories 0..16.
// A lookup of the first kLookupBits bits gives the code length and, where code and difference bits fit,
// the finished difference; longer codes take the canonical slow path.

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/CTelmoraException.h"

class CHuffmanTable {
public:
    static constexpr int kLookupBits = 12;

    // counts[i] = number of codes of length i+1; symbols in code order. Throws when the counts do not
    // form a prefix code, a symbol is above 16 or there are more symbols than given.
    CHuffmanTable(const uint8_t counts[16], const uint8_t* symbols, size_t symbolCount);
    CHuffmanTable() = default;

    bool isValid() const { return valid_; }

    // Lookup entry: low byte = bits consumed; bit 8 set = the entry holds the finished difference in the
    // high 16 bits (signed); bit 9 set = the code is longer than kLookupBits; otherwise the high bits hold
    // the category (the difference bits still to be read).
    static constexpr uint32_t kFinished = 0x100;
    static constexpr uint32_t kLong = 0x200;
    uint32_t entry(uint32_t peekBits) const { return lookup_[peekBits]; }

    // Decodes a code longer than kLookupBits from the 16 bits at the top of `bits16`; returns the
    // category and sets `length`, or throws for a bit pattern that is no code.
    int slowSymbol(uint32_t bits16, int& length) const;

private:
    std::array<uint32_t, 1u << kLookupBits> lookup_{};
    std::array<int32_t, 18> maxCode_{};
    std::array<int32_t, 17> valueOffset_{};
    std::array<uint8_t, 256> symbols_{};
    bool valid_ = false;
};

// The sign extension of T.81 F.12: `bits` of value `v` to a signed difference.
inline int32_t extendDifference(uint32_t v, int bits) {
    if (bits == 0) return 0;
    return (v < (1u << (bits - 1))) ? int32_t(v) - int32_t((1u << bits) - 1) : int32_t(v);
}
