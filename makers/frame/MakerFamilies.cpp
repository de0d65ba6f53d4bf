#include "makers/frame/MakerFamilies.h"

#include <new>

#include "makers/canon/CRawImageCanon.h"
#include "makers/frame/CUnbuiltFamilyParserFactory.h"
#include "makers/nikon/CRawImageNikon.h"
#include "makers/olympus/CRawImageOlympus.h"
#include "makers/panasonic/CRawImageLeicaPanasonic.h"
#include "makers/pentax/CRawImagePentax.h"
#include "makers/samsung/CSamsungSRW.h"
#include "makers/sony/CRawImageSony.h"

void installMakerFamilies() {
    installCanonFamily();
    installNikonFamily();
    installSonyFamily();
    installPentaxFamily();
    installSamsungFamily();
    installPanasonicFamily();
    installOlympusFamily();
}

CImageParserBaseFactory* newFamilyParserFactory(const char* parserClass) {
    installMakerFamilies();
    if (CImageParserBaseFactory* factory = newImageParserFactory(parserClass)) return factory;
    return new (std::nothrow) CUnbuiltFamilyParserFactory();
}
