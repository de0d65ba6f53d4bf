#pragma once
// What the family parsers' recognisers share: the identification parse of the recognition run through its
// slot, and the create function a family registers for its type identifiers.

#include <cstdint>
#include <cstring>
#include <memory>

#include "core/CData.h"

#include "core/CStream.h"
#include "parsing/CTIFFIdentificationImageParser.h"

// The run's identification parser (made and put in the slot when it holds none), or null.
inline CTIFFIdentificationImageParser* sharedIdentification(const std::shared_ptr<CStream>& stream,
                                                            uint64_t* identificationSlot, bool thumbnailOnly) {
    CImageParser* slot = identificationSlot ? reinterpret_cast<CImageParser*>(*identificationSlot) : nullptr;
    CTIFFIdentificationImageParser* id = identificationParserFor(stream, thumbnailOnly, slot);
    if (identificationSlot) *identificationSlot = reinterpret_cast<uint64_t>(slot);
    return id;
}

// The first four bytes of the file: from header when given (false when it is shorter), else read from the
// stream at 0 (the position restored; false for a shorter stream).
inline bool firstFourBytes(const CStreamRef& stream, CData* header, uint8_t out[4]) {
    if (header) {
        if (header->length() < 4) return false;
        std::memcpy(out, header->bytes(), 4);
        return true;
    }
    if (!stream || stream->size().value() < 4) return false;
    CScopedStreamPosition at(stream, 0, kStreamSeekSet);
    stream->readExactly(out, 4u, out, 4u);
    return true;
}

// The registered create function of parser class P over its static create.
template <typename P>
CImageParser* createFamilyParser(const CStreamRef& stream, const uint8_t*, CImageParser*& slot, bool isThumbnail,
                                 bk::MutableDictionary* properties, bk::Data* xmp) {
    uint64_t identification = reinterpret_cast<uint64_t>(slot);
    CImageParser* parser = P::create(stream, nullptr, &identification, isThumbnail, properties, xmp);
    slot = reinterpret_cast<CImageParser*>(identification);
    return parser;
}
