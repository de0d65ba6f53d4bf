#include "makers/frame/MakerFamilies.h"

#include <new>

#include "makers/canon/CRawImageCanon.h"
#include "makers/frame/CUnbuiltFamilyParserFactory.h"
#include "makers/fuji/CRawImageFuji.h"
#include "makers/nikon/CRawImageNikon.h"
#include "makers/olympus/CRawImageOlympus.h"
#include "makers/panasonic/CRawImageLeicaPanasonic.h"
#include "makers/pentax/CRawImagePentax.h"
#include "makers/samsung/CSamsungSRW.h"
#include "makers/sony/CRawImageSony.h"
#include "makers/minolta/CMinoltaMRW.h"
#include "makers/epson/CEpsonERF.h"
#include "makers/kodak/CKodakDCR.h"
#include "makers/leaf/CLeafMOS.h"
#include "makers/hasselblad/CHasselbladFFF.h"
#include "makers/phaseone/CPhaseOneIIQ.h"

void installMakerFamilies() {
    installCanonFamily();
    installNikonFamily();
    installSonyFamily();
    installPentaxFamily();
    installSamsungFamily();
    installMinoltaFamily();
    installEpsonFamily();
    installKodakFamily();
    installLeafFamily();
    installHasselbladFamily();
    installPhaseOneFamily();
    installPanasonicFamily();
    installOlympusFamily();
    installFujiFamily();
}

CImageParserBaseFactory* newFamilyParserFactory(const char* parserClass) {
    installMakerFamilies();
    if (CImageParserBaseFactory* factory = newImageParserFactory(parserClass)) return factory;
    return new (std::nothrow) CUnbuiltFamilyParserFactory();
}
