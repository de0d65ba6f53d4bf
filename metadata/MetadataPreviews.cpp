// Previews a metadata parser finds through its path dictionary: uncompressed 8-bit RGB strips and JPEG
// streams of IFD0, IFD1 and the first sub-IFDs.

#include <vector>

#include "metadata/CMetadataParserExif.h"
#include "metadata/MetadataKeys.h"
#include "parsing/CEmbeddedThumbnail.h"
#include "parsing/ParserTypes.h"
#include "platform/sorvex/PropertyKeys.h"

namespace {

// A number, or an array of numbers (a single number counts as its only element).
bool numbersOf(const bk::Object* value, std::vector<int64_t>& out) {
    out.clear();
    if (const auto* n = bk::as<bk::Number>(value)) {
        out.push_back(n->int64Value());
        return true;
    }
    const auto* a = bk::as<bk::Array>(value);
    if (!a) return false;
    for (bk::Object* e : *a) {
        const auto* n = bk::as<bk::Number>(e);
        if (!n) return false;
        out.push_back(n->int64Value());
    }
    return true;
}

}  // namespace

std::shared_ptr<CEmbeddedThumbnail> CMetadataParserExif::embeddedImage(uint64_t requestedSize) {
    static const char* const kPaths[] = {"IFD0", "IFD1", "IFD0/SubIFD0", "IFD0/SubIFD1", "IFD0/SubIFD2"};
    std::vector<std::shared_ptr<CEmbeddedThumbnail>> candidates;
    std::shared_ptr<CEmbeddedThumbnail> first;
    for (const char* path : kPaths) {
        std::shared_ptr<CEmbeddedThumbnail> preview = previewForPath(path);
        if (path == kPaths[0]) first = preview;
        if (!preview) continue;
        if (first && first->orientation() != 0 && preview->orientation() == 0) preview->setOrientation(first->orientation());
        candidates.push_back(preview);
    }
    return chooseEmbeddedImage(candidates, requestedSize);
}

std::shared_ptr<CEmbeddedThumbnail> CMetadataParserExif::previewForPath(const std::string& path) {
    bk::MutableDictionary* dict = pathProperties();
    auto get = [&](const char* key) { return dict->get(pathKey(path, key)); };
    if (const auto* bits = bk::as<bk::Array>(get(kMetadataBitsPerSampleKey))) {
        const auto* firstBits = bits->atAs<bk::Number>(0);
        if (!firstBits || firstBits->int64Value() != 8) return nullptr;
    }
    uint32_t orientation = 1;
    const bk::Object* orientationValue = get(kSXImagePropertyTIFFOrientation);
    if (!orientationValue) orientationValue = dict->get(pathKey("IFD0", kSXImagePropertyTIFFOrientation));
    if (const auto* n = bk::as<bk::Number>(orientationValue)) {
        const int64_t v = n->int64Value();
        orientation = v >= 1 && v <= 8 ? uint32_t(v) : 1;
    }
    const auto* width = bk::as<bk::Number>(get(kMetadataImageWidthKey));
    const auto* length = bk::as<bk::Number>(get(kMetadataImageLengthKey));
    const auto* compression = bk::as<bk::Number>(get(kSXImagePropertyTIFFCompression));
    std::vector<int64_t> offsets, counts;
    const bool haveStrips = numbersOf(get(kMetadataStripOffsetsKey), offsets) &&
                            numbersOf(get(kMetadataStripByteCountsKey), counts) && !offsets.empty() &&
                            offsets.size() == counts.size();
    if (width && length && compression && haveStrips) {
        const int64_t kind = compression->int64Value();
        if ((kind == 6 || kind == 7) && offsets.size() == 1)
            return jpegPreviewAt(safeuint32(offsets[0]).value(), safeuint32(counts[0]).value(), orientation);
        if (kind != 1) return nullptr;
        if (const auto* planar = bk::as<bk::Number>(get(kMetadataPlanarConfigurationKey)))
            if (planar->int64Value() != 1) return nullptr;
        if (const auto* photometric = bk::as<bk::Number>(get(kSXImagePropertyTIFFPhotometricInterpretation)))
            if (photometric->int64Value() != 2) return nullptr;
        std::vector<uint32_t> stripOffsets, stripCounts;
        safeuint32 sum = 0u;
        for (size_t i = 0; i < offsets.size(); ++i) {
            stripOffsets.push_back(safeuint32(offsets[i]).value());
            stripCounts.push_back(safeuint32(counts[i]).value());
            sum += stripCounts.back();
        }
        const safeuint32 room = stream()->size() - sum;
        if (stripOffsets[0] > room.value()) return nullptr;
        const uint64_t size = packPair(safeuint32(width->int64Value()).value(), safeuint32(length->int64Value()).value());
        auto strips = std::make_shared<CEmbeddedTIFFThumbnail>(size, orientation, std::move(stripOffsets),
                                                               std::move(stripCounts));
        if (!strips->fillsImage()) return nullptr;
        return strips;
    }
    const auto* jpegOffset = bk::as<bk::Number>(get(kMetadataJPEGInterchangeFormatKey));
    const auto* jpegLength = bk::as<bk::Number>(get(kMetadataJPEGInterchangeFormatLengthKey));
    if (!jpegOffset || !jpegLength) return nullptr;
    return jpegPreviewAt(safeuint32(jpegOffset->int64Value()).value(), safeuint32(jpegLength->int64Value()).value(),
                         orientation);
}

std::shared_ptr<CEmbeddedThumbnail> CMetadataParserExif::jpegPreviewAt(uint32_t offset, uint32_t length,
                                                                      uint32_t orientation) {
    if (offset >= stream()->size().value() || length == 0) return nullptr;
    const uint64_t size = jpegSizeAt(offset, length);
    if (pairLow(size) == 0 || pairHigh(size) == 0) return nullptr;
    return std::make_shared<CEmbeddedJPEGThumbnail>(size, orientation, offset, length);
}

uint64_t CMetadataParserExif::jpegSizeAt(uint32_t offset, uint32_t length) {
    CStreamRef s = stream();
    CScopedStreamByteOrder order(s, kStreamBigEndian);
    CScopedStreamPosition position(s, safeint32(offset), kStreamSeekSet);
    if (!isJPEGStartMarker(s->readUInt16())) return 0;
    uint32_t width = 0, height = 0;
    int64_t remaining = length;
    for (;;) {
        const uint16_t marker = s->readUInt16();
        const uint16_t segmentLength = s->readUInt16();
        const int64_t p = s->tell().value();
        if (marker < 0xFF01) break;
        if (marker == 0xFFC0) {
            s->readUInt8();
            height = s->readUInt16();
            width = s->readUInt16();
        }
        remaining -= 4 + (int64_t(segmentLength) - 2);
        if (remaining >= 0) s->seek(safeint32(p + int64_t(segmentLength) - 2), kStreamSeekSet);
        if ((width && height) || marker == 0xFFDA || remaining < 5) break;
    }
    return packPair(width, height);
}

std::shared_ptr<CEmbeddedThumbnail> CMetadataParserExif::chooseEmbeddedImage(
    const std::vector<std::shared_ptr<CEmbeddedThumbnail>>& candidates, uint64_t requestedSize) {
    if (candidates.empty()) return nullptr;
    std::shared_ptr<CEmbeddedThumbnail> best = candidates.front();
    uint32_t orientation = best->orientation();
    for (const auto& c : candidates) {
        if (!c) continue;
        const bool replace = requestedSize < 161 ? c->width() <= best->width() && c->height() <= best->height()
                                                 : best->width() <= c->width() && best->height() <= c->height();
        if (replace) {
            best = c;
            if (orientation == 0) orientation = best->orientation();
        }
    }
    if (best->orientation() == 0 && orientation != 0) best->setOrientation(orientation);
    return best;
}
