#pragma once
// A light pass over a TIFF structure shared by the format recognizers of one recognition run: records the
// tag numbers of the main IFD chain, Make and Model, and the first bytes of the maker note.

#include <map>
#include <memory>
#include <string>

#include "parsing/CTIFFImageParser.h"

class CTIFFIdentificationImageParser : public CTIFFImageParser {
public:
    CTIFFIdentificationImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly,
                                   bk::MutableDictionary* properties);
    ~CTIFFIdentificationImageParser() override;

    void parse() override;
    void handleTag(const std::string& path, const tiffEntry_s& entry) override;
    void handleExifTag(const std::string& path, const tiffEntry_s& entry) override;
    bool locateMakerNote(const tiffEntry_s& entry) override;

    bool hasTag(uint16_t tag) const { return seenTags.count(tag) != 0; }
    std::string makerNoteSignature() const { return makerSignature; }

    std::map<uint16_t, bool> seenTags;
    std::string makerSignature;
};

// The identification parser of one recognition run: the one in slot when it is one, else a new one
// (autoreleased, parsed) that is put in the slot. The slot does not retain it.
CTIFFIdentificationImageParser* identificationParserFor(const std::shared_ptr<CStream>& stream, bool thumbnailOnly,
                                                        CImageParser*& slot);
