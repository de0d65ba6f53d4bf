#include "makers/frame/MakerFamilies.h"

#include <new>

#include "makers/canon/CRawImageCanon.h"
#include "makers/frame/CUnbuiltFamilyParserFactory.h"
#include "makers/nikon/CRawImageNikon.h"

void installMakerFamilies() {
    installCanonFamily();
    installNikonFamily();
}

CImageParserBaseFactory* newFamilyParserFactory(const char* parserClass) {
    installMakerFamilies();
    if (CImageParserBaseFactory* factory = newImageParserFactory(parserClass)) return factory;
    return new (std::nothrow) CUnbuiltFamilyParserFactory();
}
