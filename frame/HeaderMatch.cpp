/*
 * Decides from a file's first bytes and the host's type identifier which raw format it is. Each
 * matcher first requires a TIFF header; most then go by the identifier alone, while the DNG, Leaf
 * and 3FR ones also look through directory entries for telling tags. The header may be only the
 * beginning of the file, so directory walks are bounded by the length given, and what lies beyond
 * it is left to the identifier or counts as no match.
 */
#include "frame/HeaderMatch.h"

#include <cstring>
#include <string_view>

#include "core/SafeInt.h"

namespace {

bool isIdentifier(const bk::String* typeIdentifier, std::string_view identifier) {
    return typeIdentifier && *typeIdentifier == identifier;
}

// Reads fields in the file's byte order; callers check the bounds first.
struct HeaderReader {
    const uint8_t* bytes;
    bool bigEndian;

    uint16_t u16(uint64_t at) const {
        return bigEndian ? uint16_t(bytes[at] << 8 | bytes[at + 1]) : uint16_t(bytes[at + 1] << 8 | bytes[at]);
    }
    uint32_t u32(uint64_t at) const {
        // Widened before shifting, so that a top byte of 0x80 or more does not overflow a signed
        // int. Bytes 00 00 01 00 read as 256 in big-endian order and 65536 in little-endian.
        uint32_t b0 = bytes[at], b1 = bytes[at + 1], b2 = bytes[at + 2], b3 = bytes[at + 3];
        return bigEndian ? (b0 << 24 | b1 << 16 | b2 << 8 | b3) : (b3 << 24 | b2 << 16 | b1 << 8 | b0);
    }
};

// Looks at the first byte only, so the header must have passed isTIFFHeader() before.
HeaderReader readerFor(const uint8_t* header) { return HeaderReader{header, header[0] == 'M'}; }

// Bytes 4 to 7 are an IFD0 offset of 8 in the file's byte order.
bool ifd0AtEight(const uint8_t* h, bool bigEndian) {
    static const uint8_t big[4] = {0, 0, 0, 8};
    static const uint8_t little[4] = {8, 0, 0, 0};
    return std::memcmp(h + 4, bigEndian ? big : little, 4) == 0;
}

bool tiffAndIdentifier(const uint8_t* header, uint64_t length, const bk::String* typeIdentifier,
                       std::string_view identifier) {
    return isTIFFHeader(header, length, 42) && isIdentifier(typeIdentifier, identifier);
}

}  // namespace

// The magic number is compared in the file's own byte order: 42 is 2A 00 after "II" and 00 2A
// after "MM". Mixed marks such as "IM" are refused.
bool isTIFFHeader(const uint8_t* header, uint64_t length, const uint16_t& magic) {
    if (!header || length < 4) return false;
    const uint8_t low = uint8_t(magic & 0xFF);
    const uint8_t high = uint8_t(magic >> 8);
    if (header[0] == 'I' && header[1] == 'I') return header[2] == low && header[3] == high;
    if (header[0] == 'M' && header[1] == 'M') return header[2] == high && header[3] == low;
    return false;
}

SXBool matchDNGHeader(const uint8_t* header, uint64_t length, BKStringRef typeIdentifier) {
    if (!header || length < 10 || !isTIFFHeader(header, length, 42)) return false;
    auto byIdentifier = [&] {
        return isIdentifier(typeIdentifier, "com.adobe.raw-image") || isIdentifier(typeIdentifier, "com.dxo.raw-image");
    };
    HeaderReader r = readerFor(header);
    const uint64_t ifd0 = r.u32(4);
    // The length is at least 10 here, so the subtraction cannot wrap. A directory beyond the bytes
    // given cannot be examined, and the identifier decides.
    if (ifd0 >= length - 2) return byIdentifier();
    const uint32_t count = r.u16(ifd0);
    if (count == 0) return false;
    for (uint64_t i = 0; i < count; ++i) {
        // The entry's tag must end within the header. With the directory at 8 and 40 bytes,
        // entries 0 to 2 need 12, 24 and 36 bytes; entry 3 needs 48 and goes to the identifier.
        if (ifd0 + 4 + 12 * i > length) return byIdentifier();
        if (r.u16(ifd0 + 2 + 12 * i) == 0xC612) return true;
    }
    // The whole directory was seen without the DNG version tag, so the answer is no, even if the
    // identifier says DNG.
    return false;
}

SXBool matchLeafHeader(const uint8_t* header, uint64_t length, BKStringRef typeIdentifier) {
    if (!header || length < 10 || !isTIFFHeader(header, length, 42)) return false;
    const bool byIdentifier = isIdentifier(typeIdentifier, "com.leafamerica.raw-image");
    HeaderReader r = readerFor(header);
    if (!ifd0AtEight(header, r.bigEndian)) return byIdentifier;
    uint64_t n = r.u16(8);
    // Counts only entries that fit completely: 100 bytes hold (100 - 10) / 12 = 7. Unlike the DNG
    // matcher, a walk without a hit still falls back to the identifier.
    if (n > (length - 10) / 12) n = (length - 10) / 12;
    for (uint64_t i = 0; i < n; ++i)
        if (r.u16(10 + 12 * i) == 0x8606) return true;
    return byIdentifier;
}

SXBool matchFFFHeader(const uint8_t* header, uint64_t length, BKStringRef typeIdentifier) {
    return tiffAndIdentifier(header, length, typeIdentifier, "com.hasselblad.fff-raw-image");
}

SXBool matchPEFHeader(const uint8_t* header, uint64_t length, BKStringRef typeIdentifier) {
    return tiffAndIdentifier(header, length, typeIdentifier, "com.pentax.raw-image");
}

SXBool matchARWHeader(const uint8_t* header, uint64_t length, BKStringRef typeIdentifier) {
    return tiffAndIdentifier(header, length, typeIdentifier, "com.sony.arw-raw-image");
}

SXBool matchERFHeader(const uint8_t* header, uint64_t length, BKStringRef typeIdentifier) {
    return tiffAndIdentifier(header, length, typeIdentifier, "com.epson.raw-image");
}

SXBool matchDCRHeader(const uint8_t* header, uint64_t length, BKStringRef typeIdentifier) {
    return tiffAndIdentifier(header, length, typeIdentifier, "com.kodak.raw-image");
}

// Accepts little-endian files only; a header starting with "MM" fails whatever the identifier.
SXBool matchSR2Header(const uint8_t* header, uint64_t length, BKStringRef typeIdentifier) {
    return header && length >= 4 && header[0] == 'I' && header[1] == 'I' && header[2] == 0x2A && header[3] == 0 &&
           isIdentifier(typeIdentifier, "com.sony.sr2-raw-image");
}

SXBool match3FRHeader(const uint8_t* header, uint64_t length, BKStringRef typeIdentifier) {
    if (!header || !isTIFFHeader(header, length, 42)) return false;
    const bool byIdentifier = isIdentifier(typeIdentifier, "com.hasselblad.3fr-raw-image");
    try {
        // A length beyond the signed 32-bit range throws here and ends in the catch block as no
        // match.
        const safeint32 len = safeint32(length);
        if (len < 10) return byIdentifier;
        if (!ifd0AtEight(header, true) && !ifd0AtEight(header, false)) return byIdentifier;
        HeaderReader r = readerFor(header);
        safeint32 count = safeint32(int32_t(r.u16(8)));
        const safeint32 limit = (len - 10) / int64_t(12);
        if (count > limit) count = limit;

        bool dngVersion = false, colorMatrix = false, cfaSubIFD = false, hasselbladMake = false;
        for (int32_t i = 0; i < count.value(); ++i) {
            const uint64_t entry = 10 + 12 * uint64_t(i);
            const uint16_t tag = r.u16(entry);
            const uint16_t type = r.u16(entry + 2);
            const uint32_t entryCount = r.u32(entry + 4);
            const uint32_t value = r.u32(entry + 8);
            if (tag == 0xC612 && type == 1) {
                dngVersion = true;
            } else if (tag == 0xC621) {
                colorMatrix = true;
            } else if (tag == 0x014A && type == 4 && !cfaSubIFD) {
                const safeint32 off = safeint32(uint64_t(value));
                if (off + 2 <= len) {
                    const int64_t m = r.u16(uint64_t(off.value()));
                    // Added up in 64 bits, because an offset near the 32-bit limit plus up to
                    // 65535 entries of 12 bytes would overflow. A directory that does not fit
                    // whole is skipped.
                    if (safeint64(int64_t(off.value())) + 2 + 12 * m <= len) {
                        for (int64_t j = 0; j < m; ++j) {
                            const uint64_t sub = uint64_t(off.value()) + 2 + 12 * uint64_t(j);
                            // Looks for a photometric interpretation of CFA stored as a SHORT.
                            // Such a value fills the first two bytes of the value field in either
                            // byte order, hence the 16-bit read at offset 8.
                            if (r.u16(sub) == 0x0106 && r.u16(sub + 2) == 3 && r.u16(sub + 8) == 0x8023) {
                                cfaSubIFD = true;
                                break;
                            }
                        }
                    }
                }
            } else if (tag == 0x010F && type == 2) {
                const safeint32 n = safeint32(uint64_t(entryCount));
                const safeint32 off = safeint32(uint64_t(value));
                // Text of up to four bytes is stored in the entry itself, so only from five on is
                // the value an offset. strnlen() then keeps the search inside the field when no
                // terminator is present.
                if (n >= 5 && safeint64(int64_t(off.value())) + n.value() <= len) {
                    const char* text = reinterpret_cast<const char*>(header + off.value());
                    const size_t textLength = strnlen(text, size_t(n.value()));
                    if (std::string_view(text, textLength).find("Hasselblad") != std::string_view::npos)
                        hasselbladMake = true;
                }
            }
        }
        // The structure alone is enough when all three signs are there and no DNG version is;
        // otherwise the identifier still decides.
        if (!dngVersion && cfaSubIFD && hasselbladMake && colorMatrix) return true;
        return byIdentifier;
    } catch (CTelmoraException* e) {
        // The exception arrives as a pointer, and this handler has to free it. The result is false
        // even when the identifier matches.
        delete e;
        return false;
    }
}
