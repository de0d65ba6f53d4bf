#pragma once
// Leaf files: IFD0's text-metadata block (tag 34310), a tree of "PKTS" records each with a 52-byte header
// (magic, name, data size) and text or nested records as data. The walk looks for the JPEG preview, the
// ISO and the two rotations, and ends once all four are seen.

#include <cstdint>

#include "metadata/CMetadataParserExif.h"

class CMetadataParserLeaf : public CMetadataParserExif {
public:
    static constexpr uint32_t kRecordHeaderBytes = 52;
    // Nesting deeper than this is not walked.
    static constexpr uint32_t kMaxRecordDepth = 16;

    // Autoreleased, or null when it cannot be made.
    static CMetadataParser* create(const CStreamRef& stream, bk::MutableDictionary* properties, bk::Data* xmp);
    using CMetadataParserExif::CMetadataParserExif;

    std::shared_ptr<CEmbeddedThumbnail> embeddedImage(uint64_t requestedSize) override;
    const metadataTagDescriptor_s* ifd0Table() override;
    bool isIFD0Table(const metadataTagDescriptor_s* table) override;
    const char* makerDictionaryKey() override { return "{MakerLeaf}"; }

    void handleLeafBlock(const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian);
    // The records of [start, start + length) at depth.
    void walkRecords(int64_t baseOffset, uint64_t start, uint64_t length, bool bigEndian, uint32_t depth);
    bool allSeen() const { return rawRotationSeen && rotationAngleSeen && previewSeen && isoSeen; }

    bool rawRotationSeen = false, rotationAngleSeen = false, previewSeen = false, isoSeen = false;
    uint32_t previewOffset = 0, previewLength = 0;
    int32_t iso = 0, rotationAngle = 0, rawRotation = 0;
};
