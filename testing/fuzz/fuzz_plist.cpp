// Fuzz target of the XML property-list reader. A tree that reads back is written out again and re-read:
// the second tree must write the same text. Only an error result may come of bad input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/basekit/Basekit.h"
#include "platform/basekit/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 18)) return 0;
    bk::AutoreleasePool pool;
    for (bk::PropertyListMutability mutability :
         {bk::PropertyListMutability::Immutable, bk::PropertyListMutability::MutableContainers}) {
        bk::Ref<bk::Error> error;
        bk::Ref<bk::Object> root = bk::propertyListCreateWithBytes(data, size, mutability, &error);
        if (!root) {
            if (!error) abort();  // a failure always says why
            continue;
        }
        if (!bk::propertyListIsValid(root.get())) continue;
        bk::Ref<bk::Error> writeError;
        bk::Ref<bk::Data> xml = bk::propertyListCreateXMLData(root.get(), &writeError);
        if (!xml) abort();  // a valid tree always writes
        bk::Ref<bk::Error> again;
        bk::Ref<bk::Object> reread = bk::propertyListCreateWithData(xml.get(), mutability, &again);
        if (!reread) abort();  // what was written reads back
        bk::Ref<bk::Data> xml2 = bk::propertyListCreateXMLData(reread.get(), &again);
        if (!xml2 || xml2->length() != xml->length() || memcmp(xml2->bytes(), xml->bytes(), xml->length()) != 0)
            abort();  // and writes the same text
    }
    return 0;
}
