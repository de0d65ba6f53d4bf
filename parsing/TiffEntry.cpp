#include "parsing/TiffEntry.h"

#include <cstring>

namespace {

template <typename T>
T loadValue(const uint8_t* p, uint32_t order) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    if (order == kStreamBigEndian) {
        uint8_t b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
        std::memcpy(&v, b, sizeof(T));
    }
    return v;
}

// The values of an entry read at its data offset (count values).
std::vector<uint8_t> entryBytes(const tiffEntry_s& entry, const CStreamRef& stream, uint32_t count) {
    return readTIFFBytes(stream, tiffEntryDataOffset(entry), uint64_t(count) * tiffTypeSize(entry.type));
}

}  // namespace

uint64_t tiffTypeSize(uint16_t type) {
    switch (type) {
        case kTIFFByte: case kTIFFAscii: case kTIFFSByte: case kTIFFUndefined: return 1;
        case kTIFFShort: case kTIFFSShort: return 2;
        case kTIFFLong: case kTIFFSLong: case kTIFFFloat: case kTIFFIFD: return 4;
        case kTIFFRational: case kTIFFSRational: case kTIFFDouble: return 8;
        default: return 0;
    }
}

uint64_t tiffEntryByteSize(const tiffEntry_s& entry) { return uint64_t(entry.count) * tiffTypeSize(entry.type); }

bool tiffEntryIsInline(const tiffEntry_s& entry) { return tiffEntryByteSize(entry) <= 4; }

uint8_t tiffInlineByte(const tiffEntry_s& entry, uint32_t index) {
    if (index >= 4) throwTelmoraException();
    uint8_t b[4];
    std::memcpy(b, &entry.value, 4);
    return b[index];
}

uint16_t tiffInlineShort(const tiffEntry_s& entry, uint32_t index) {
    if (index >= 2) throwTelmoraException();
    uint16_t s[2];
    std::memcpy(s, &entry.value, 4);
    return s[index];
}

uint32_t tiffEntryDataOffset(const tiffEntry_s& entry) {
    if (tiffEntryByteSize(entry) > 4) return entry.value;
    if (entry.count == 1 && (entry.type == kTIFFLong || entry.type == kTIFFSLong || entry.type == kTIFFFloat ||
                             entry.type == kTIFFIFD))
        return entry.value;
    throwTelmoraException();
}

std::vector<uint8_t> readTIFFBytes(const CStreamRef& stream, uint32_t offset, uint64_t byteCount) {
    safeuint32 n(byteCount);
    safeuint32 available = stream->size();
    if (offset > available.value() || n.value() > available.value() - offset) throwTelmoraException();
    std::vector<uint8_t> bytes(n.value());
    CScopedStreamPosition position(stream, safeint32(offset), kStreamSeekSet);
    if (!bytes.empty()) stream->readExactly(bytes.data(), n, bytes.data(), n);
    return bytes;
}

bool readTIFFEntryDouble(const tiffEntry_s& entry, double& out, const CStreamRef& stream) {
    const bool inlineValues = tiffEntryIsInline(entry);
    // Integer types: the first value of the field, or at the data offset when the values do not fit.
    auto firstAt = [&](uint32_t size) {
        return readTIFFBytes(stream, tiffEntryDataOffset(entry), size);
    };
    const uint32_t order = stream->byteOrder();
    switch (entry.type) {
        case kTIFFByte:
            out = inlineValues ? tiffInlineByte(entry, 0) : firstAt(1)[0];
            return true;
        case kTIFFSByte:
            out = static_cast<int8_t>(inlineValues ? tiffInlineByte(entry, 0) : firstAt(1)[0]);
            return true;
        case kTIFFShort:
            out = inlineValues ? tiffInlineShort(entry, 0) : loadValue<uint16_t>(firstAt(2).data(), order);
            return true;
        case kTIFFSShort:
            out = static_cast<int16_t>(inlineValues ? tiffInlineShort(entry, 0)
                                                    : loadValue<uint16_t>(firstAt(2).data(), order));
            return true;
        case kTIFFLong:
            out = inlineValues ? entry.value : loadValue<uint32_t>(firstAt(4).data(), order);
            return true;
        case kTIFFSLong:
            out = static_cast<int32_t>(inlineValues ? entry.value : loadValue<uint32_t>(firstAt(4).data(), order));
            return true;
        case kTIFFRational:
        case kTIFFSRational: {
            auto b = firstAt(8);
            uint32_t n = loadValue<uint32_t>(b.data(), order), d = loadValue<uint32_t>(b.data() + 4, order);
            out = entry.type == kTIFFRational ? double(n) / double(d)
                                              : double(static_cast<int32_t>(n)) / double(static_cast<int32_t>(d));
            return true;
        }
        case kTIFFFloat: {
            uint32_t bits = entry.count == 1 ? entry.value : loadValue<uint32_t>(firstAt(4).data(), order);
            float f;
            std::memcpy(&f, &bits, 4);
            out = f;
            return true;
        }
        default:
            return false;
    }
}

std::vector<double> readTIFFEntryDoubles(const tiffEntry_s& entry, const CStreamRef& stream) {
    std::vector<double> out;
    if (tiffEntryIsInline(entry)) {
        // Every value of the field: up to four bytes, two shorts or one 4-byte value.
        double v;
        if (entry.count == 0 || !readTIFFEntryDouble(entry, v, stream)) return out;
        for (uint32_t i = 0; i < entry.count; ++i) {
            switch (entry.type) {
                case kTIFFByte: out.push_back(tiffInlineByte(entry, i)); break;
                case kTIFFSByte: out.push_back(static_cast<int8_t>(tiffInlineByte(entry, i))); break;
                case kTIFFShort: out.push_back(tiffInlineShort(entry, i)); break;
                case kTIFFSShort: out.push_back(static_cast<int16_t>(tiffInlineShort(entry, i))); break;
                default: out.push_back(v); break;
            }
        }
        return out;
    }
    if (entry.count >= 10000) throwTelmoraException();
    switch (entry.type) {
        case kTIFFByte: case kTIFFShort: case kTIFFLong: case kTIFFSShort: case kTIFFSLong:
        case kTIFFFloat: case kTIFFDouble: case kTIFFRational: case kTIFFSRational: break;
        default: return out;
    }
    const uint32_t order = stream->byteOrder();
    auto b = entryBytes(entry, stream, entry.count);
    const uint8_t* p = b.data();
    out.reserve(entry.count);
    for (uint32_t i = 0; i < entry.count; ++i) {
        switch (entry.type) {
            case kTIFFByte: out.push_back(p[i]); break;
            case kTIFFShort: out.push_back(loadValue<uint16_t>(p + 2 * i, order)); break;
            case kTIFFSShort: out.push_back(static_cast<int16_t>(loadValue<uint16_t>(p + 2 * i, order))); break;
            case kTIFFLong: out.push_back(loadValue<uint32_t>(p + 4 * i, order)); break;
            case kTIFFSLong: out.push_back(static_cast<int32_t>(loadValue<uint32_t>(p + 4 * i, order))); break;
            case kTIFFFloat: {
                uint32_t bits = loadValue<uint32_t>(p + 4 * i, order);
                float f;
                std::memcpy(&f, &bits, 4);
                out.push_back(f);
                break;
            }
            case kTIFFDouble: {
                uint64_t bits = loadValue<uint64_t>(p + 8 * i, order);
                double d;
                std::memcpy(&d, &bits, 8);
                out.push_back(d);
                break;
            }
            case kTIFFRational: {
                uint32_t n = loadValue<uint32_t>(p + 8 * i, order), d = loadValue<uint32_t>(p + 8 * i + 4, order);
                out.push_back(double(n) / double(d));
                break;
            }
            case kTIFFSRational: {
                int32_t n = static_cast<int32_t>(loadValue<uint32_t>(p + 8 * i, order));
                int32_t d = static_cast<int32_t>(loadValue<uint32_t>(p + 8 * i + 4, order));
                out.push_back(double(n) / double(d));
                break;
            }
        }
    }
    return out;
}

std::vector<uint16_t> readTIFFEntryUInt16s(const tiffEntry_s& entry, const CStreamRef& stream) {
    std::vector<uint16_t> out;
    if (tiffEntryIsInline(entry)) {
        // Each value by its type: bytes, shorts, or a single 4-byte integer truncated to 16 bits.
        for (uint32_t i = 0; i < entry.count; ++i) {
            switch (entry.type) {
                case kTIFFByte: out.push_back(tiffInlineByte(entry, i)); break;
                case kTIFFShort: case kTIFFSShort: out.push_back(tiffInlineShort(entry, i)); break;
                case kTIFFLong: case kTIFFSLong: out.push_back(static_cast<uint16_t>(entry.value)); break;
                default: return {};
            }
        }
        return out;
    }
    if (entry.count >= 10000) throwTelmoraException();
    switch (entry.type) {
        case kTIFFByte: case kTIFFShort: case kTIFFSShort: case kTIFFLong: case kTIFFSLong:
        case kTIFFRational: case kTIFFSRational: break;
        default: return out;
    }
    const uint32_t order = stream->byteOrder();
    auto b = entryBytes(entry, stream, entry.count);
    const uint8_t* p = b.data();
    out.reserve(entry.count);
    for (uint32_t i = 0; i < entry.count; ++i) {
        switch (entry.type) {
            case kTIFFByte: out.push_back(p[i]); break;
            case kTIFFShort: case kTIFFSShort: out.push_back(loadValue<uint16_t>(p + 2 * i, order)); break;
            case kTIFFLong: case kTIFFSLong:
                out.push_back(static_cast<uint16_t>(loadValue<uint32_t>(p + 4 * i, order)));
                break;
            case kTIFFRational: case kTIFFSRational: {
                uint16_t n = static_cast<uint16_t>(loadValue<uint32_t>(p + 8 * i, order));
                uint16_t d = static_cast<uint16_t>(loadValue<uint32_t>(p + 8 * i + 4, order));
                // A denominator whose low 16 bits are 0 gives 0 instead of trapping.
                out.push_back(d == 0 ? 0 : static_cast<uint16_t>(n / d));
                break;
            }
        }
    }
    return out;
}
