#include "unpack/CHuffmanTable.h"

CHuffmanTable::CHuffmanTable(const uint8_t counts[16], const uint8_t* symbols, size_t symbolCount) {
    size_t total = 0;
    for (int i = 0; i < 16; ++i) total += counts[i];
    if (total == 0 || total > symbolCount || total > 256) throwTelmoraException();
    for (size_t i = 0; i < total; ++i) {
        if (symbols[i] > 16) throwTelmoraException();
        symbols_[i] = symbols[i];
    }

    // Canonical codes (T.81 C.2); a length whose codes overflow its bit width is no prefix code.
    uint32_t code = 0;
    int k = 0;
    maxCode_.fill(-1);
    for (int len = 1; len <= 16; ++len) {
        const uint32_t n = counts[len - 1];
        valueOffset_[len] = k - int32_t(code);
        if (code + n > (1u << len)) throwTelmoraException();
        for (uint32_t j = 0; j < n; ++j, ++code, ++k) {
            const uint8_t sym = symbols_[k];
            if (len <= kLookupBits) {
                const uint32_t shift = kLookupBits - len;
                const uint32_t first = code << shift;
                const uint32_t last = first + (1u << shift);
                for (uint32_t p = first; p < last; ++p) {
                    const int diffBits = sym;
                    if (diffBits < 16 && len + diffBits <= kLookupBits) {
                        const uint32_t v = (p >> (kLookupBits - len - diffBits)) & ((1u << diffBits) - 1);
                        const int32_t diff = extendDifference(v, diffBits);
                        lookup_[p] = uint32_t(len + diffBits) | kFinished | (uint32_t(uint16_t(int16_t(diff))) << 16);
                    } else {
                        lookup_[p] = uint32_t(len) | (uint32_t(sym) << 16);
                    }
                }
            }
        }
        if (n) maxCode_[len] = int32_t(code) - 1;
        code <<= 1;
    }
    // Prefixes of long codes, and bit patterns that begin no code, go to the slow path (which throws for
    // the latter).
    for (uint32_t p = 0; p < lookup_.size(); ++p)
        if (lookup_[p] == 0) lookup_[p] = kLong;
    valid_ = true;
}

int CHuffmanTable::slowSymbol(uint32_t bits16, int& length) const {
    for (int len = 1; len <= 16; ++len) {
        const int32_t code = int32_t(bits16 >> (16 - len));
        if (code <= maxCode_[len]) {
            length = len;
            return symbols_[size_t(valueOffset_[len] + code)];
        }
    }
    throwTelmoraException();
}
