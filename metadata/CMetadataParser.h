#pragma once
// The metadata layer as the TIFF walker sees it: fills the host's property dictionary from a file.
// This is the generic stand-in: it accepts every stream and adds nothing yet.

#include <memory>
#include <string>

#include "core/CObject.h"
#include "core/CReadSession.h"
#include "core/CStream.h"
#include "platform/basekit/Collections.h"
#include "platform/basekit/Values.h"

class CMetadataParser : public CObject {
public:
    CMetadataParser(const std::shared_ptr<CStream>& stream, bk::MutableDictionary* properties, bk::Data* xmp,
                    bool keepExifCopy);
    ~CMetadataParser() override;

    // Reads the metadata of the stream into the property dictionary.
    virtual void parse();

protected:
    std::shared_ptr<CStream> mStream;
    bk::MutableDictionary* mProperties;
    bk::Data* mXmp;
    bool mKeepExifCopy;
};

// The metadata parser for the stream (autoreleased), or null when none accepts it.
CMetadataParser* createMetadataParser(const std::shared_ptr<CStream>& stream, bk::MutableDictionary* properties,
                                      bk::Data* xmp, bool keepExifCopy);
// Over a host read session or a file path; every failure is swallowed.
void parseMetadataFromReadSession(CReadSession* session, bk::MutableDictionary* properties, bk::Data* xmp);
void parseMetadataFromPath(const std::string& path, bk::MutableDictionary* properties, bk::Data* xmp);
