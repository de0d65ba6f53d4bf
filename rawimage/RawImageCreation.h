#pragma once
// Turning a parsed file into the raw image of its camera class, and the two look-ups that needs: camera
// records by key and raw-image classes by the record's class name.

#include <functional>
#include <string>

#include "parsing/CImageParser.h"
#include "rawimage/CRawImage.h"
#include "support/CMethod.h"

class CCameraPlugin;

// The camera record of a key, autoreleased, or null: from the support database unless a test has set
// its own look-up (an empty function restores the database).
using CameraPluginLookup = std::function<CCameraPlugin*(const std::string& key)>;
CCameraPlugin* lookupCameraPlugin(const std::string& key);
void setCameraPluginLookup(CameraPluginLookup lookup);

// Makes this layer the parsers' way to the support records and raw-image classes, hands the factories of
// CRawImageAdobeDNG and CRawImageCalibratedAdobeDNG to the class-name registry and runs its registration
// (once per process). Layers with raw-image classes of their own hand in their makers before this runs.
void installRawImageCreation();

// The parser of a file type: new, autoreleased and unparsed, or null. slot holds the identification
// parser that the first create function needing one leaves for the next ones.
using ParserCreateFunction = CImageParser* (*)(const CStreamRef& stream, const uint8_t* header, CImageParser*& slot,
                                               bool isThumbnail, bk::MutableDictionary* properties, bk::Data* xmp);
// The create function of one of the fixed type identifiers (the makers' parsers add theirs); false for
// an identifier that has no row.
bool registerParserCreateFunction(const std::string& typeIdentifier, ParserCreateFunction create);

// The raw image of a file (autoreleased) or null. With a parser, that parser is parsed and the stream is
// not touched; otherwise the first plug-in record whose match function accepts the file's first bytes and
// whose type has a create function that gives a parser decides. The stream position is restored.
// CTelmoraException when the file is shorter than the longest header a record needs.
CRawImage* createRawImageFromStream(const CStreamRef& stream, CImageParser* parser, const CMethodRef& method,
                                    bool isThumbnail, bk::MutableDictionary* properties, bk::Data* xmp);

// The raw image of a parsed file (autoreleased) or null: the camera class of its record; a camera whose
// record offers no method becomes a CRawImageUnsupported; a DNG processed by a ".dng" method of number 3
// or more becomes a CRawImageAdobeDNG over the generic DNG record, keeping the camera's methods.
// method may be empty. CTelmoraException with a method when nothing is offered, or for linear DNG data
// whose samples per pixel are neither 1 nor 3.
CRawImage* createRawImageForParser(CImageParser* parser, const CMethodRef& method);
