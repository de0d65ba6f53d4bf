#include "parsing/CEmbeddedThumbnail.h"

#include <algorithm>
#include <cstring>

#include "parsing/CImageParser.h"
#include "tiles/CImageBlockSet.h"

bk::String* CEmbeddedThumbnail::rangeDescription() { return nullptr; }

void CEmbeddedThumbnail::readPixels(const CStreamRef&, uint8_t*) { throwTelmoraException(); }

CImageBlockSet* CEmbeddedThumbnail::createImage(const CStreamRef& stream, SXImageProviderRef provider,
                                                const geomRect_t& rect, const geomSize_t& size) {
    CImageBlockSet* set = CImageBlockSet::create(provider, rect, size);
    const int32_t w = safeint32(uint64_t(width())).value(), h = safeint32(uint64_t(height())).value();
    CImageBlock* block = CImageBlock::create(makeGeomRect(0, 0, w, h), set->bitsPerComponent());
    block->setRowAlignment(false);
    set->addBlock(block);
    uint8_t* pixels = block->pixels();
    if (block->bitsPerComponent() != 8) throwTelmoraException();
    if (uint64_t(block->rowBytes()) != uint64_t(width()) * 3) throwTelmoraException();
    readPixels(stream, pixels);
    return set;
}

bk::String* CEmbeddedJPEGThumbnail::rangeDescription() {
    uint32_t offset = safeuint64(jpegOffset).toUInt32();
    uint32_t length = safeuint64(jpegLength).toUInt32();
    return bk::autorelease(bk::String::createWithFormat("{%u, %u}", offset, length).detach());
}

uint64_t CEmbeddedTIFFThumbnail::dataOffset() { return stripOffsetList.empty() ? 0 : stripOffsetList[0]; }

uint64_t CEmbeddedTIFFThumbnail::dataLength() {
    uint64_t sum = 0;
    for (uint32_t c : stripByteCountList) sum += c;
    return sum;
}

bool CEmbeddedTIFFThumbnail::fillsImage() {
    return dataLength() >= uint64_t(width()) * uint64_t(height()) * 3;
}

void CEmbeddedTIFFThumbnail::readPixels(const CStreamRef& stream, uint8_t* destination) {
    safeuint64 expected = safeuint64(uint64_t(width()));
    expected *= uint64_t(height());
    expected *= uint64_t(3);
    safeuint32 total(expected);
    CScopedStreamPosition position(stream);
    if (stripCount() == 1) {
        safeint32 offset(dataOffset());
        uint64_t length = dataLength();
        if (length > total.value()) throwTelmoraException();
        stream->seek(offset, kStreamSeekSet);
        safeuint32 n(length);
        stream->readExactly(destination, n, destination, total);
        // A strip shorter than the image leaves no stale bytes behind.
        if (n.value() < total.value()) std::memset(destination + n.value(), 0, total.value() - n.value());
        return;
    }
    if (dataLength() != total.value()) throwTelmoraException();
    uint32_t at = 0;
    for (size_t i = 0; i < stripCount(); ++i) {
        stream->seek(safeint32(stripOffset(i)), kStreamSeekSet);
        safeuint32 n(stripByteCount(i));
        stream->readExactly(destination + at, n, destination, total);
        at += n.value();
    }
}

std::shared_ptr<CEmbeddedThumbnail> CImageParser::makeJPEGThumbnail(const safeint32& offset,
                                                                    const safeuint32& length,
                                                                    uint32_t orientation) {
    int64_t end = int64_t(offset.value()) + int64_t(length.value());
    safeint32 checkedEnd(end);
    if (uint64_t(std::max<int64_t>(checkedEnd.value(), 0)) > stream()->size().value()) return nullptr;
    if (length.value() == 0) return nullptr;
    uint64_t dims = jpegDimensions(offset, length);
    if (pairLow(dims) == 0 || pairHigh(dims) == 0) return nullptr;
    return std::make_shared<CEmbeddedJPEGThumbnail>(dims, orientation, uint64_t(offset.toUInt32()),
                                                    uint64_t(length.value()));
}

uint64_t CImageParser::jpegDimensions(const safeint32& offset, const safeuint32& length) {
    if (length.value() == 0) return 0;
    auto s = stream();
    CScopedStreamPosition position(s);
    CScopedStreamByteOrder order(s, kStreamBigEndian);
    s->seek(offset, kStreamSeekSet);
    if (!isJPEGStartMarker(s->readUInt16())) return 0;
    int64_t remaining = safeint32(uint64_t(length.value())).value();
    uint32_t width = 0, height = 0;
    for (;;) {
        uint16_t marker = s->readUInt16();
        uint16_t segmentLength = s->readUInt16();
        int64_t p = s->tell().value();
        if (marker < 0xFF01) break;
        if (marker == 0xFFC0) {
            s->readUInt8();
            height = s->readUInt16();
            width = s->readUInt16();
        }
        uint32_t body = uint16_t(segmentLength - 2);
        remaining = remaining - 4 - body;
        if (remaining >= 0) s->seek(safeint32(p + body), kStreamSeekSet);
        if (width && height) break;
        if (marker == 0xFFDA || remaining <= 4) break;
    }
    return packPair(width, height);
}

std::shared_ptr<CEmbeddedThumbnail> CImageParser::chooseThumbnail(
    const std::vector<std::shared_ptr<CEmbeddedThumbnail>>& candidates, uint64_t requestedMaximumSize) {
    if (candidates.empty() || !candidates[0]) return nullptr;
    std::shared_ptr<CEmbeddedThumbnail> pick = candidates[0];
    uint32_t o = pick->orientation();
    for (const auto& c : candidates) {
        if (!c) return nullptr;
        int32_t cw = static_cast<int32_t>(c->width()), ch = static_cast<int32_t>(c->height());
        int32_t pw = static_cast<int32_t>(pick->width()), ph = static_cast<int32_t>(pick->height());
        bool take = requestedMaximumSize <= 160 ? (cw <= pw && ch <= ph) : (cw >= pw && ch >= ph);
        if (take) {
            pick = c;
            if (o == 0) o = pick->orientation();
        }
    }
    if (o != 0 && pick->orientation() == 0) pick->setOrientation(o);
    return pick;
}
