#pragma once
// XML property lists: read and written with libxml2.
//
// Kinds: dictionary (string keys), array, string, integer (kept as a 64-bit number), real (64-bit float),
// true/false (the boolean singletons), date (ISO 8601, UTC), data (base64). Input is untrusted: bad XML,
// a wrong root, unknown elements, entity references, integers outside 64 bits, reals that overflow and
// nesting deeper than kPropertyListMaxDepth all give an error, never a crash. Binary property lists are
// refused with kPropertyListUnsupportedFormat.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/basekit/Collections.h"
#include "platform/basekit/Values.h"

namespace bk {

extern const char* const kPropertyListErrorDomain;  // "BKPropertyListErrorDomain"
enum : int64_t {
    kPropertyListReadCorrupt = 1,       // malformed XML or malformed property list
    kPropertyListUnsupportedFormat = 2, // binary or other non-XML form
    kPropertyListTooDeep = 3,           // nesting beyond kPropertyListMaxDepth
    kPropertyListWriteInvalid = 4,      // a value that has no property-list form
    kPropertyListReadFile = 5,          // the file could not be read
};
constexpr int kPropertyListMaxDepth = 128;

enum class PropertyListMutability : uint8_t {
    Immutable,
    MutableContainers,  // arrays and dictionaries are MutableArray / MutableDictionary
};

// The root object, or null with *error set (error may be null).
Ref<Object> propertyListCreateWithBytes(const void* bytes, size_t length, PropertyListMutability mutability,
                                        Ref<Error>* error);
Ref<Object> propertyListCreateWithData(const Data* data, PropertyListMutability mutability, Ref<Error>* error);
Ref<Object> propertyListCreateWithFile(const URL* url, PropertyListMutability mutability, Ref<Error>* error);

// XML text of a property list (UTF-8, with the XML declaration and DOCTYPE), or null with *error set when
// the tree holds a value that has no property-list form (null, URL, error, non-string keys, custom
// callbacks) or nests too deep.
Ref<Data> propertyListCreateXMLData(const Object* root, Ref<Error>* error);
bool propertyListWriteToFile(const Object* root, const URL* url, Ref<Error>* error);

// Whether root (and everything in it) can be written.
bool propertyListIsValid(const Object* root);

}  // namespace bk
