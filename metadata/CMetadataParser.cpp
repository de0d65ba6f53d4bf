/*
 * Opens a stream on a read session or a path and runs a metadata parser over it. Both entry points
 * go through callAtBoundary and drop its result, so nothing is returned about success. They share
 * parseOver, which sets the stream's base offset to zero before the parser is made. The parser
 * belongs to an autorelease pool local to that call and must not be deleted by hand.
 */
#include "metadata/CMetadataParser.h"

CMetadataParser::CMetadataParser(const std::shared_ptr<CStream>& stream, bk::MutableDictionary* properties,
                                 bk::Data* xmp, bool keepExifCopy)
    : mStream(stream), mProperties(properties), mXmp(xmp), mKeepExifCopy(keepExifCopy) {
    // Both objects are optional. Each retain is matched by a release in the destructor, so they
    // stay valid while the parser lives.
    if (mProperties) mProperties->retain();
    if (mXmp) mXmp->retain();
}

CMetadataParser::~CMetadataParser() {
    bk::release(mProperties);
    bk::release(mXmp);
}

void CMetadataParser::parse() {}

CMetadataParser* createMetadataParser(const std::shared_ptr<CStream>& stream, bk::MutableDictionary* properties,
                                      bk::Data* xmp, bool keepExifCopy) {
    if (!stream) return nullptr;
    auto* parser = new CMetadataParser(stream, properties, xmp, keepExifCopy);
    parser->autorelease();
    return parser;
}

namespace {
void parseOver(const std::shared_ptr<CStream>& stream, bk::MutableDictionary* properties, bk::Data* xmp) {
    CScopedAutoreleasePool pool;
    stream->setBaseOffset(0u);
    if (CMetadataParser* parser = createMetadataParser(stream, properties, xmp, false)) parser->parse();
}
}  // namespace

void parseMetadataFromReadSession(CReadSession* session, bk::MutableDictionary* properties, bk::Data* xmp) {
    callAtBoundary(
        [&] {
            parseOver(CStream::createForReadSession(session), properties, xmp);
            return true;
        },
        false);
}

void parseMetadataFromPath(const std::string& path, bk::MutableDictionary* properties, bk::Data* xmp) {
    callAtBoundary(
        [&] {
            parseOver(CStream::createForPath(path.c_str()), properties, xmp);
            return true;
        },
        false);
}
