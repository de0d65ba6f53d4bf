/*
 * Builds TIFF-structured files in memory from a tree of CIfd objects, and makes the strip, tile
 * and JPEG data that go into them. The CIfd methods collect entries with their values in host byte
 * order; offsets and the file's byte order come in when CTiffFile::bytes() runs a Serializer over
 * the chain of IFDs. The Serializer lays down an IFD's table first, then appends out-of-line
 * values and children, and fills each table entry once the position of its data is known. Placing
 * an IFD stores its position in the object itself, and the linking of the chain reads it back, so
 * an IFD has to be placed before it is linked. Sample packing, tiling and JPEG coding are
 * independent helpers whose results the caller hands to CIfd as blocks.
 */
#include "testing/rawkit/TiffWriter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>

#include <jpeglib.h>

namespace telmora::rawkit {

// An unknown type gives 0, which toFileOrder takes as bytes that need no swapping.
uint32_t typeSize(uint16_t type) {
    switch (type) {
        case kByte: case kAscii: case kSByte: case kUndefined: return 1;
        case kShort: case kSShort: return 2;
        case kLong: case kSLong: case kFloat: case kIfd: return 4;
        case kRational: case kSRational: case kDouble: return 8;
        default: return 0;
    }
}

// Whole values keep denominator 1; others are rounded to ten-thousandths, so 0.33333 becomes
// 3333/10000. A fractional value must stay below about 214748 in magnitude for the scaled
// numerator to fit 32 bits.
SRational toSRational(double v) {
    if (v == std::floor(v) && std::fabs(v) < 2e9) return {static_cast<int32_t>(v), 1};
    return {static_cast<int32_t>(std::lround(v * 10000.0)), 10000};
}

// Works like toSRational but with an unsigned numerator, so negative input throws and fractional
// values may reach about 429496.
Rational toRational(double v) {
    if (v < 0) throw std::invalid_argument("rawkit: negative RATIONAL");
    if (v == std::floor(v) && v < 4e9) return {static_cast<uint32_t>(v), 1};
    return {static_cast<uint32_t>(std::llround(v * 10000.0)), 10000};
}

// The Serializer lives in an unnamed namespace and goes through this externally linked struct for
// the CIfd state it needs.
struct CIfdAccess {
    // The override changes just the number written into the table; the table is still laid out for
    // the real n entries.
    static uint16_t count(const CIfd& ifd, uint32_t n) {
        return ifd.hasCountOverride ? ifd.countOverride : static_cast<uint16_t>(n);
    }
    static void placed(CIfd& ifd, uint32_t at) { ifd.placedAt = at; }
    static bool keepOrder(const CIfd& ifd) { return ifd.keepOrder; }
};

namespace {

template <typename T>
std::vector<uint8_t> hostBytes(const std::vector<T>& v) {
    std::vector<uint8_t> out(v.size() * sizeof(T));
    if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
    return out;
}

// Numerators and denominators in turn, in host order.
template <typename R>
std::vector<uint8_t> rationalBytes(const std::vector<R>& v) {
    std::vector<decltype(R::num)> flat;
    for (const R& r : v) {
        flat.push_back(r.num);
        flat.push_back(r.den);
    }
    return hostBytes(flat);
}

// Host-order value bytes to file-order bytes: each unit of the type (8-byte rationals are two 4-byte
// units) is reversed for a big-endian file.
std::vector<uint8_t> toFileOrder(const std::vector<uint8_t>& host, uint16_t type, ByteOrder order) {
    std::vector<uint8_t> out = host;
    // The host is taken to be little-endian: a little-endian file gets the bytes unchanged.
    if (order == ByteOrder::little) return out;
    uint32_t unit = typeSize(type);
    // Reversing all 8 bytes would also exchange numerator and denominator. In 4-byte units 1/2
    // goes from 01 00 00 00 02 00 00 00 to 00 00 00 01 00 00 00 02.
    if (type == kRational || type == kSRational) unit = 4;
    if (unit <= 1) return out;
    for (size_t i = 0; i + unit <= out.size(); i += unit) std::reverse(out.begin() + i, out.begin() + i + unit);
    return out;
}

// Growing byte buffer addressed by index. Positions returned by its methods stay valid while out
// grows, whereas pointers and iterators into out do not. A maker note gets a Serializer of its
// own, with its own order and base.
class Serializer {
public:
    // origin: where out[0] lands in the file; base: what written offsets count from (both absolute).
    explicit Serializer(ByteOrder order, int64_t origin = 0, int64_t base = 0)
        : order(order), origin(origin), base(base) {}

    std::vector<uint8_t> out;

    // The offset written for a position of out.
    uint32_t offsetOf(uint32_t position) const {
        // Signed 64-bit arithmetic lets a position before the base show up as negative and throw
        // instead of wrapping. With origin 100 and base 112, position 20 gives 8, while position 8
        // gives -4 and throws.
        const int64_t offset = origin + position - base;
        if (offset < 0 || offset > 0xFFFFFFFFll) throw std::length_error("rawkit: offset outside the base's reach");
        return static_cast<uint32_t>(offset);
    }

    // Reserves n zero bytes at the end and returns their position. Alignment adds a zero byte when
    // the current size is odd, because TIFF wants offsets on word boundaries.
    uint32_t alloc(size_t n, bool align = true) {
        if (align && (out.size() & 1)) out.push_back(0);
        size_t at = out.size();
        out.resize(at + n, 0);
        if (out.size() > 0xFFFFFFFFu) throw std::length_error("rawkit: file too large");
        return static_cast<uint32_t>(at);
    }
    // Empty data still yield a valid position, the current end after any padding.
    uint32_t append(const std::vector<uint8_t>& bytes) {
        uint32_t at = alloc(bytes.size());
        if (!bytes.empty()) std::memcpy(out.data() + at, bytes.data(), bytes.size());
        return at;
    }
    // Overwrites two bytes that must already be allocated; it does not extend out.
    void put16(uint32_t at, uint16_t v) {
        if (order == ByteOrder::little) {
            out[at] = v & 0xFF;
            out[at + 1] = v >> 8;
        } else {
            out[at] = v >> 8;
            out[at + 1] = v & 0xFF;
        }
    }
    void put32(uint32_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            // The shift picks which byte goes next: in big-endian order 0x12345678 uses shifts 24,
            // 16, 8, 0 and gives 12 34 56 78.
            int shift = order == ByteOrder::little ? 8 * i : 8 * (3 - i);
            out[at + i] = (v >> shift) & 0xFF;
        }
    }
    std::vector<uint8_t> longsBytes(const std::vector<uint32_t>& v) {
        return toFileOrder(hostBytes(v), kLong, order);
    }

    // Writes one IFD (its table first, then its out-of-line data and children); returns its offset.
    uint32_t place(CIfd& ifd, bool align = true) {
        // Sorting pointers leaves the IFD's own entries in the order they were added.
        std::vector<const CIfd::Entry*> list;
        for (auto& e : ifd.entries) list.push_back(&e);
        // TIFF wants ascending tags. The sort is stable so that duplicate tags, which addRaw and
        // addRawData allow, keep the order in which they were added.
        if (!keepOrder(ifd))
            std::stable_sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->tag < b->tag; });
        uint32_t n = static_cast<uint32_t>(list.size());
        // A 2-byte count, 12 bytes per entry and the 4-byte next-IFD offset: 3 entries take 42
        // bytes. The whole table is reserved before any data are appended, so it stays contiguous.
        // The last four bytes stay zero, meaning no next IFD, unless CTiffFile::bytes() links one.
        uint32_t table = alloc(2 + 12 * size_t(n) + 4, align);
        // Stores the absolute file position, not the index in out; nextSlot subtracts the origin
        // again.
        setPlaced(ifd, static_cast<uint32_t>(origin + table));
        put16(table, countOf(ifd, n));
        for (uint32_t i = 0; i < n; ++i) {
            const CIfd::Entry& e = *list[i];
            uint32_t at = table + 2 + 12 * i;
            uint32_t count = e.count;
            std::vector<uint8_t> field(4, 0);
            bool fieldIsU32 = false;
            uint32_t fieldU32 = 0;
            switch (e.kind) {
                case CIfd::Entry::plain: {
                    auto fileBytes = toFileOrder(e.host, e.type, order);
                    // Values of up to four bytes live in the entry itself, left-justified and
                    // already in file order. A single SHORT 300 in a big-endian file is 01 2C 00
                    // 00, which writing it as a 32-bit number would not give.
                    if (fileBytes.size() <= 4) {
                        std::copy(fileBytes.begin(), fileBytes.end(), field.begin());
                    } else {
                        fieldIsU32 = true;
                        fieldU32 = offsetOf(append(fileBytes));
                    }
                    break;
                }
                // The given number is written in file order as it stands, with no data behind it
                // and no check against type or count.
                case CIfd::Entry::raw:
                    fieldIsU32 = true;
                    fieldU32 = e.valueField;
                    break;
                // The bytes are already in file order, so they are not swapped, and they go out of
                // line even when four or fewer would fit in the field.
                case CIfd::Entry::rawData:
                    fieldIsU32 = true;
                    fieldU32 = offsetOf(append(e.host));
                    break;
                case CIfd::Entry::children: {
                    std::vector<uint32_t> offs;
                    // Recursion writes a child's table and everything below it before the next
                    // child starts. The tree must not contain a cycle, or this would not end.
                    for (auto& k : e.kids) offs.push_back(offsetOf(place(*k)));
                    count = static_cast<uint32_t>(offs.size());
                    fieldIsU32 = true;
                    // One LONG fits the field, so a single child's offset is stored directly;
                    // otherwise the field points to an array of offsets.
                    fieldU32 = offs.size() == 1 ? offs[0] : offsetOf(append(longsBytes(offs)));
                    break;
                }
                case CIfd::Entry::blocks: {
                    std::vector<uint32_t> offs;
                    // Blocks follow one another in the given order, each on an even position. The
                    // same rule as for children decides whether the field holds the offset itself
                    // or points to an array.
                    for (auto& b : e.data) offs.push_back(offsetOf(append(b)));
                    count = static_cast<uint32_t>(offs.size());
                    fieldIsU32 = true;
                    fieldU32 = offs.size() == 1 ? offs[0] : offsetOf(append(longsBytes(offs)));
                    break;
                }
                case CIfd::Entry::maker: {
                    const uint32_t start = placeMakerNote(e);
                    // Everything appended since start belongs to the note, including its IFD's
                    // out-of-line data, so the difference is its byte count. It has to be taken
                    // after placeMakerNote returns and before anything else is appended.
                    count = static_cast<uint32_t>(out.size()) - start;
                    fieldIsU32 = true;
                    fieldU32 = offsetOf(start);
                    break;
                }
            }
            // The entry is written last, by index, since count and offset are known only now and
            // the appends above may have moved the buffer.
            put16(at, e.tag);
            put16(at + 2, e.type);
            put32(at + 4, count);
            if (fieldIsU32)
                put32(at + 8, fieldU32);
            else
                std::copy(field.begin(), field.end(), out.begin() + at + 8);
        }
        return table;
    }

    // Position in out of the IFD's next-IFD offset, valid only after place. It uses the real
    // number of entries and not the overridden count, matching the table's layout: a table at 8
    // with 3 entries has its slot at 8 + 2 + 36 = 46.
    uint32_t nextSlot(const CIfd& ifd) const {
        return static_cast<uint32_t>(ifd.writtenOffset() - origin) + 2 + 12 * static_cast<uint32_t>(ifd.entries.size());
    }

    // Writes a maker note (header, then its IFD and everything below it) in the note's own byte order
    // and offset base; answers where it starts.
    uint32_t placeMakerNote(const CIfd::Entry& e) {
        if (out.size() & 1) out.push_back(0);
        const uint32_t start = static_cast<uint32_t>(out.size());
        const makerNoteHeader_s& h = e.makerHeader;
        const int64_t noteOrigin = origin + start;
        // A relative note counts its offsets from its own first byte plus baseDelta; otherwise the
        // base is 0 and offsets count from the start of the file. The origin is passed in both
        // cases so that recorded IFD positions stay absolute.
        Serializer note(h.order.value_or(order), noteOrigin, h.relative ? noteOrigin + h.baseDelta : 0);
        // The prefix becomes the start of the note's buffer, so the positions that follow already
        // include its length.
        note.out = h.prefix;
        if (!e.kids.empty() && e.kids[0]) {
            // Unaligned, so the IFD follows the prefix directly even when the prefix has an odd
            // length.
            const uint32_t table = note.place(*e.kids[0], false);
            // A negative ifdOffsetField means the header holds no offset. Otherwise four bytes at
            // that position are overwritten with the IFD's real offset, so they must already be
            // part of the prefix.
            if (h.ifdOffsetField >= 0) note.put32(uint32_t(h.ifdOffsetField), note.offsetOf(table));
        }
        // Comparing against the remaining room avoids a sum that could overflow.
        if (note.out.size() > 0xFFFFFFFFu - out.size()) throw std::length_error("rawkit: file too large");
        out.insert(out.end(), note.out.begin(), note.out.end());
        return start;
    }

    static bool keepOrder(const CIfd& ifd) { return CIfdAccess::keepOrder(ifd); }
    static uint16_t countOf(const CIfd& ifd, uint32_t n) { return CIfdAccess::count(ifd, n); }
    static void setPlaced(CIfd& ifd, uint32_t at) { CIfdAccess::placed(ifd, at); }

private:
    ByteOrder order;
    int64_t origin;
    int64_t base;
};

}  // namespace


// A later value for a tag replaces the earlier one and moves to the end of the list, which shows
// in the file when the IFD keeps its order. Raw entries skip the removal, so they can sit beside
// another entry with the same tag.
CIfd& CIfd::put(Entry e) {
    if (e.kind != Entry::raw && e.kind != Entry::rawData) remove(e.tag);
    entries.push_back(std::move(e));
    return *this;
}

bool CIfd::has(uint16_t t) const {
    return std::any_of(entries.begin(), entries.end(), [t](const Entry& e) { return e.tag == t; });
}

// Drops every entry with the tag, duplicates included. Removing the Exif pointer also releases
// exifChild, so the two stay in step.
CIfd& CIfd::remove(uint16_t t) {
    entries.erase(std::remove_if(entries.begin(), entries.end(), [t](const Entry& e) { return e.tag == t; }),
                  entries.end());
    if (t == tag::ExifIFD) exifChild.reset();
    return *this;
}

// count is in units of the type, not bytes: two RATIONALs have count 2 and 16 host bytes.
CIfd& CIfd::typed(uint16_t t, uint16_t type, uint32_t count, const std::vector<uint8_t>& host) {
    Entry e;
    e.tag = t;
    e.type = type;
    e.count = count;
    e.host = host;
    return put(std::move(e));
}

CIfd& CIfd::bytes(uint16_t t, const std::vector<uint8_t>& v, uint16_t type) {
    return typed(t, type, static_cast<uint32_t>(v.size()), v);
}
CIfd& CIfd::ascii(uint16_t t, const std::string& text) {
    std::vector<uint8_t> v(text.begin(), text.end());
    // The terminating zero is part of the count, as TIFF requires: "SONY" has count 5 and
    // therefore goes out of line.
    v.push_back(0);
    return typed(t, kAscii, static_cast<uint32_t>(v.size()), v);
}
CIfd& CIfd::shorts(uint16_t t, const std::vector<uint16_t>& v) {
    return typed(t, kShort, static_cast<uint32_t>(v.size()), hostBytes(v));
}
CIfd& CIfd::longs(uint16_t t, const std::vector<uint32_t>& v) {
    return typed(t, kLong, static_cast<uint32_t>(v.size()), hostBytes(v));
}
CIfd& CIfd::rationals(uint16_t t, const std::vector<Rational>& v) {
    return typed(t, kRational, static_cast<uint32_t>(v.size()), rationalBytes(v));
}
CIfd& CIfd::sbytes(uint16_t t, const std::vector<int8_t>& v) {
    return typed(t, kSByte, static_cast<uint32_t>(v.size()), hostBytes(v));
}
CIfd& CIfd::sshorts(uint16_t t, const std::vector<int16_t>& v) {
    return typed(t, kSShort, static_cast<uint32_t>(v.size()), hostBytes(v));
}
CIfd& CIfd::slongs(uint16_t t, const std::vector<int32_t>& v) {
    return typed(t, kSLong, static_cast<uint32_t>(v.size()), hostBytes(v));
}
CIfd& CIfd::srationals(uint16_t t, const std::vector<SRational>& v) {
    return typed(t, kSRational, static_cast<uint32_t>(v.size()), rationalBytes(v));
}
CIfd& CIfd::floats(uint16_t t, const std::vector<float>& v) {
    return typed(t, kFloat, static_cast<uint32_t>(v.size()), hostBytes(v));
}
CIfd& CIfd::doubles(uint16_t t, const std::vector<double>& v) {
    return typed(t, kDouble, static_cast<uint32_t>(v.size()), hostBytes(v));
}
// Throws from toRational if a value is negative.
CIfd& CIfd::rationalsOf(uint16_t t, const std::vector<double>& v) {
    std::vector<Rational> r;
    for (double d : v) r.push_back(toRational(d));
    return rationals(t, r);
}
CIfd& CIfd::srationalsOf(uint16_t t, const std::vector<double>& v) {
    std::vector<SRational> r;
    for (double d : v) r.push_back(toSRational(d));
    return srationals(t, r);
}

CIfd& CIfd::addRaw(uint16_t t, uint16_t type, uint32_t count, uint32_t valueField) {
    Entry e;
    e.tag = t;
    e.type = type;
    e.count = count;
    e.kind = Entry::raw;
    e.valueField = valueField;
    return put(std::move(e));
}

CIfd& CIfd::addRawData(uint16_t t, uint16_t type, uint32_t count, const std::vector<uint8_t>& fileBytes) {
    Entry e;
    e.tag = t;
    e.type = type;
    e.count = count;
    e.kind = Entry::rawData;
    e.host = fileBytes;
    return put(std::move(e));
}

// A second call replaces the whole list of children, because put removes the earlier entry.
CIfd& CIfd::subIFDs(const std::vector<IfdPtr>& children, uint16_t type) {
    Entry e;
    e.tag = tag::SubIFDs;
    e.type = type;
    e.kind = Entry::children;
    e.kids = children;
    e.count = static_cast<uint32_t>(children.size());
    return put(std::move(e));
}

CIfd& CIfd::exif(const IfdPtr& child) {
    Entry e;
    e.tag = tag::ExifIFD;
    e.type = kLong;
    e.kind = Entry::children;
    e.kids = {child};
    e.count = 1;
    put(std::move(e));
    // Must follow put, whose removal of the old Exif entry resets exifChild.
    exifChild = child;
    return *this;
}

// Given the Exif tag, this leaves exifChild empty, unlike exif().
CIfd& CIfd::childIFD(uint16_t tag, const IfdPtr& child) {
    Entry e;
    e.tag = tag;
    e.type = kLong;
    e.kind = Entry::children;
    e.kids = {child};
    e.count = 1;
    return put(std::move(e));
}

CIfd& CIfd::makerNote(const std::vector<uint8_t>& prefix, const IfdPtr& ifd) {
    Entry e;
    e.tag = tag::MakerNote;
    e.type = kUndefined;
    e.kind = Entry::maker;
    e.makerHeader.prefix = prefix;
    // Without an IFD the note consists of the prefix alone.
    if (ifd) e.kids = {ifd};
    return put(std::move(e));
}

CIfd& CIfd::framedMakerNote(const makerNoteHeader_s& header, const IfdPtr& ifd) {
    Entry e;
    e.tag = tag::MakerNote;
    e.type = kUndefined;
    e.kind = Entry::maker;
    e.makerHeader = header;
    if (ifd) e.kids = {ifd};
    return put(std::move(e));
}

// Adds the offsets entry, whose values are found while the file is laid out, and a matching entry
// of block sizes. A countsTag of 0 leaves the sizes out. SHORT counts suit blocks below 65536
// bytes.
CIfd& CIfd::dataBlocks(uint16_t offsetsTag, uint16_t countsTag, const std::vector<std::vector<uint8_t>>& blocks,
                       uint16_t countsType) {
    Entry e;
    e.tag = offsetsTag;
    e.type = kLong;
    e.kind = Entry::blocks;
    e.data = blocks;
    e.count = static_cast<uint32_t>(blocks.size());
    put(std::move(e));
    if (countsTag) {
        if (countsType == kShort) {
            std::vector<uint16_t> c;
            for (auto& b : blocks) c.push_back(static_cast<uint16_t>(b.size()));
            shorts(countsTag, c);
        } else {
            std::vector<uint32_t> c;
            for (auto& b : blocks) c.push_back(static_cast<uint32_t>(b.size()));
            longs(countsTag, c);
        }
    }
    return *this;
}

CIfd& CIfd::stripImage(uint32_t width, uint32_t height, const std::vector<uint16_t>& bps, uint16_t compression,
                       uint16_t photometric, const std::vector<uint8_t>& data, uint32_t rowsPerStrip) {
    longValue(tag::ImageWidth, width);
    longValue(tag::ImageLength, height);
    shorts(tag::BitsPerSample, bps);
    shortValue(tag::Compression, compression);
    shortValue(tag::Photometric, photometric);
    shortValue(tag::SamplesPerPixel, static_cast<uint16_t>(bps.size()));
    longValue(tag::RowsPerStrip, rowsPerStrip);
    // The row size is derived from the data, so uncompressed data should hold exactly height equal
    // rows.
    uint32_t rowBytes = height ? static_cast<uint32_t>(data.size() / height) : 0;
    // Compressed data have no fixed row size to cut at and stay in one strip, as do images that
    // fit in a single strip or have no rows.
    if (compression != 1 || rowsPerStrip >= height || rowBytes == 0)
        return dataBlocks(tag::StripOffsets, tag::StripByteCounts, {data});
    return dataBlocks(tag::StripOffsets, tag::StripByteCounts, splitStrips(data, rowBytes, rowsPerStrip));
}

// The tiles come ready made, in the order they are to be listed; cutTiles gives them left to
// right, then top to bottom.
CIfd& CIfd::tileImage(uint32_t width, uint32_t height, const std::vector<uint16_t>& bps, uint16_t compression,
                      uint16_t photometric, const std::vector<std::vector<uint8_t>>& tiles, uint32_t tileWidth,
                      uint32_t tileLength) {
    longValue(tag::ImageWidth, width);
    longValue(tag::ImageLength, height);
    shorts(tag::BitsPerSample, bps);
    shortValue(tag::Compression, compression);
    shortValue(tag::Photometric, photometric);
    shortValue(tag::SamplesPerPixel, static_cast<uint16_t>(bps.size()));
    longValue(tag::TileWidth, tileWidth);
    longValue(tag::TileLength, tileLength);
    return dataBlocks(tag::TileOffsets, tag::TileByteCounts, tiles);
}


// The chain shares the returned IFD, so the caller can go on filling it until bytes() is called.
IfdPtr CTiffFile::addIfd() {
    auto ifd = CIfd::create();
    chain.push_back(ifd);
    return ifd;
}

CTiffFile& CTiffFile::addIfd(const IfdPtr& ifd) {
    chain.push_back(ifd);
    return *this;
}

// Each call starts a fresh Serializer and records the IFD positions anew, so the tree may be
// changed and written again.
std::vector<uint8_t> CTiffFile::bytes() {
    Serializer s(order);
    // The 8-byte header: two order letters, the 16-bit magic and the offset of the first IFD.
    s.alloc(8);
    s.out[0] = s.out[1] = order == ByteOrder::little ? 'I' : 'M';
    s.put16(2, magic);
    if (!afterHeader.empty()) {
        // Unaligned, so these bytes start exactly at position 8; placing the first IFD adds a pad
        // byte if they end on an odd one.
        const uint32_t at = s.alloc(afterHeader.size(), false);
        std::copy(afterHeader.begin(), afterHeader.end(), s.out.begin() + at);
    }
    // Position 4 is the header's offset of the first IFD; after that, the slot is the end of the
    // table just placed.
    uint32_t prevSlot = 4;
    for (auto& ifd : chain) {
        uint32_t at = s.place(*ifd);
        s.put32(prevSlot, at);
        prevSlot = s.nextSlot(*ifd);
    }
    // A second pass, because an override must replace the link that the first pass wrote. It
    // leaves the header's offset alone, so the first IFD is still found.
    for (size_t i = 0; i < chain.size(); ++i) {
        uint32_t next = i + 1 < chain.size() ? chain[i + 1]->writtenOffset() : 0;
        if (chain[i]->hasNextOverride) next = chain[i]->nextOverride;
        s.put32(s.nextSlot(*chain[i]), next);
    }
    std::vector<uint8_t> out = std::move(s.out);
    // The tail follows the last data without alignment, and minSize only ever lengthens the file,
    // with zeros.
    out.insert(out.end(), tail.begin(), tail.end());
    if (out.size() < minSize) out.resize(minSize, 0);
    return out;
}

void CTiffFile::writeTo(const std::filesystem::path& path) {
    auto b = bytes();
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    // A failed open leaves the stream in a failed state, so this one check covers opening as well
    // as writing.
    if (!f) throw std::runtime_error("rawkit: cannot write " + path.string());
}

// Samples of the planes are interleaved. The byte order matters only at 16 bits; depths other than
// 8 and 16 are packed most significant bit first, with each row starting on a new byte.
std::vector<uint8_t> packSamples(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height,
                                 uint32_t bits, ByteOrder order, uint32_t planes) {
    if (bits == 0 || bits > 16) throw std::invalid_argument("rawkit: bits per sample 1..16");
    size_t perRow = size_t(width) * planes;
    if (samples.size() < perRow * height) throw std::invalid_argument("rawkit: too few samples");
    std::vector<uint8_t> out;
    if (bits == 8) {
        for (size_t i = 0; i < perRow * height; ++i) out.push_back(static_cast<uint8_t>(samples[i]));
        return out;
    }
    if (bits == 16) {
        for (size_t i = 0; i < perRow * height; ++i) {
            uint16_t v = samples[i];
            if (order == ByteOrder::little) {
                out.push_back(v & 0xFF);
                out.push_back(v >> 8);
            } else {
                out.push_back(v >> 8);
                out.push_back(v & 0xFF);
            }
        }
        return out;
    }
    for (uint32_t y = 0; y < height; ++y) {
        uint32_t acc = 0;
        uint32_t nbits = 0;
        for (size_t x = 0; x < perRow; ++x) {
            // For 12-bit samples 0xABC and 0xDEF: the first emits AB and leaves C pending, the
            // second makes 0xCDEF and emits CD and EF. Masking keeps an oversized sample from
            // spilling into its neighbour.
            acc = (acc << bits) | (samples[y * perRow + x] & ((1u << bits) - 1));
            nbits += bits;
            while (nbits >= 8) {
                out.push_back(static_cast<uint8_t>(acc >> (nbits - 8)));
                nbits -= 8;
            }
            // Drops the bits already written. At most 7 stay pending, so with up to 15 new ones
            // the accumulator never exceeds 22 bits.
            acc &= (1u << nbits) - 1;
        }
        // Pads the row's last byte with zero bits at the low end: three 12-bit samples take 5
        // bytes.
        if (nbits) out.push_back(static_cast<uint8_t>(acc << (8 - nbits)));
    }
    return out;
}

// Deterministic noise: the same arguments give the same samples, so a test can regenerate what it
// expects.
std::vector<uint16_t> testSamples(uint32_t width, uint32_t height, uint32_t bits, uint32_t planes, uint32_t seed) {
    std::vector<uint16_t> v(size_t(width) * height * planes);
    // The separate case for 16 bits and more avoids a shift by 32 or beyond.
    uint32_t mask = bits >= 16 ? 0xFFFF : (1u << bits) - 1;
    uint32_t state = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < v.size(); ++i) {
        state = state * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so they are shifted out.
        v[i] = static_cast<uint16_t>(((state >> 8) ^ (i * 37)) & mask);
    }
    return v;
}

// The last strip holds what is left: 1000 bytes in rows of 10, 30 rows per strip, give 300, 300,
// 300 and 100. Both factors must be nonzero for the loop to advance.
std::vector<std::vector<uint8_t>> splitStrips(const std::vector<uint8_t>& data, uint32_t rowBytes,
                                              uint32_t rowsPerStrip) {
    std::vector<std::vector<uint8_t>> strips;
    size_t step = size_t(rowBytes) * rowsPerStrip;
    for (size_t at = 0; at < data.size(); at += step) {
        size_t n = std::min(step, data.size() - at);
        strips.emplace_back(data.begin() + at, data.begin() + at + n);
    }
    return strips;
}

std::vector<std::vector<uint8_t>> cutTiles(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height,
                                           uint32_t bits, ByteOrder order, uint32_t tileWidth,
                                           uint32_t tileLength, uint32_t planes) {
    std::vector<std::vector<uint8_t>> tiles;
    for (uint32_t ty = 0; ty < height; ty += tileLength) {
        for (uint32_t tx = 0; tx < width; tx += tileWidth) {
            // TIFF tiles all have the full size, so those reaching past the right or bottom edge
            // keep zeros there. At width 100 and tile width 64 the second tile has 36 image
            // columns and 28 of padding.
            std::vector<uint16_t> t(size_t(tileWidth) * tileLength * planes, 0);
            for (uint32_t y = 0; y < tileLength && ty + y < height; ++y)
                for (uint32_t x = 0; x < tileWidth && tx + x < width; ++x)
                    for (uint32_t p = 0; p < planes; ++p)
                        t[(size_t(y) * tileWidth + x) * planes + p] =
                            samples[((size_t(ty) + y) * width + tx + x) * planes + p];
            tiles.push_back(packSamples(t, tileWidth, tileLength, bits, order, planes));
        }
    }
    return tiles;
}

std::vector<uint8_t> encodeJpeg(const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height, int quality) {
    if (rgb.size() < size_t(width) * height * 3) throw std::invalid_argument("rawkit: too few RGB bytes");
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    // The error manager has to be in place before jpeg_create_compress, which already reports
    // through it. The standard one ends the process on a fatal error instead of returning.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    // A null buffer of size 0 makes libjpeg allocate the output itself and leaves freeing it to
    // the caller.
    unsigned char* mem = nullptr;
    unsigned long memSize = 0;
    jpeg_mem_dest(&cinfo, &mem, &memSize);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // Needs in_color_space to be set already, since the defaults depend on it, and must precede
    // the quality setting, which it would overwrite.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb.data() + size_t(cinfo.next_scanline) * width * 3);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    // mem and memSize are final only after jpeg_finish_compress. The copy is taken before free, as
    // jpeg_destroy_compress does not release this buffer.
    std::vector<uint8_t> out(mem, mem + memSize);
    jpeg_destroy_compress(&cinfo);
    free(mem);
    return out;
}

std::vector<uint8_t> solidJpeg(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> rgb(size_t(width) * height * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = r;
        rgb[i + 1] = g;
        rgb[i + 2] = b;
    }
    return encodeJpeg(rgb, width, height);
}

// Makes start marker, a minimal Exif segment, one frame header and end marker, with no tables or
// scan, so dimensions can be read but nothing decoded. frameMarker is the full two-byte marker,
// such as 0xFFC0 for a baseline frame.
std::vector<uint8_t> jpegHeaderOnly(uint32_t width, uint32_t height, uint16_t frameMarker) {
    std::vector<uint8_t> j = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x08, 'E', 'x', 'i', 'f', 0, 0};
    j.push_back(frameMarker >> 8);
    j.push_back(frameMarker & 0xFF);
    // The length 0x11 counts itself: 2 + 1 for precision + 4 for the dimensions + 1 + 3 components
    // of 3 bytes = 17. Height comes before width, 16 bits each.
    std::vector<uint8_t> sof = {0x00, 0x11, 8, uint8_t(height >> 8), uint8_t(height), uint8_t(width >> 8),
                                uint8_t(width), 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
    j.insert(j.end(), sof.begin(), sof.end());
    j.push_back(0xFF);
    j.push_back(0xD9);
    return j;
}

std::vector<uint8_t> rgbGradient(uint32_t width, uint32_t height) {
    std::vector<uint8_t> v(size_t(width) * height * 3);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = &v[(size_t(y) * width + x) * 3];
            // Red runs from 0 to 255 across the width, so width 5 gives 0, 63, 127, 191, 255. The
            // lower limit of 1 avoids a division by zero for a one-pixel side.
            p[0] = static_cast<uint8_t>(x * 255 / std::max<uint32_t>(1, width - 1));
            p[1] = static_cast<uint8_t>(y * 255 / std::max<uint32_t>(1, height - 1));
            p[2] = static_cast<uint8_t>((x + y) & 0xFF);
        }
    return v;
}

}  // namespace telmora::rawkit
