#include "frame/PluginRecords.h"

#include <mutex>
#include <new>

#include "core/CObject.h"
#include "frame/CDynamicTracePluginTimer.h"
#include "frame/HeaderMatch.h"
#include "frame/HostEntries.h"
#include "frame/PluginOptions.h"
#include "makers/frame/CUnbuiltFamilyParserFactory.h"
#include "makers/frame/MakerFamilies.h"
#include "platform/mw/MW.h"

namespace {

// The type identifiers the records point at; filled on the first call to pluginInfoTable.
enum TypeIdentifierIndex {
    kCanonTIF, kAdobeDNG, kDxODNG, kCanonCR2, kLeafMOS, kHasselbladFFF, kHasselblad3FR, kNikonNEF, kNikonNRW,
    kPentaxPEF, kSamsungSRW, kSonySRF, kSonySR2, kSonyARW, kEpsonERF, kKodakDCR, kCanonCRW, kFujiRAF,
    kPanasonicRAW, kPanasonicRW2, kLeicaRAW, kLeicaRWL, kMinoltaMRW, kOlympusSR, kOlympusOR, kOlympusORF,
    kPhaseOneIIQ, kTypeIdentifierCount
};

const char* const kTypeIdentifierTexts[kTypeIdentifierCount] = {
    "com.canon.tif-raw-image",     "com.adobe.raw-image",         "com.dxo.raw-image",
    "com.canon.cr2-raw-image",     "com.leafamerica.raw-image",   "com.hasselblad.fff-raw-image",
    "com.hasselblad.3fr-raw-image", "com.nikon.raw-image",        "com.nikon.nrw-raw-image",
    "com.pentax.raw-image",        "com.samsung.raw-image",       "com.sony.raw-image",
    "com.sony.sr2-raw-image",      "com.sony.arw-raw-image",      "com.epson.raw-image",
    "com.kodak.raw-image",         "com.canon.crw-raw-image",     "com.fuji.raw-image",
    "com.panasonic.raw-image",     "com.panasonic.rw2-raw-image", "com.leica.raw-image",
    "com.leica.rwl-raw-image",     "com.konicaminolta.raw-image", "com.olympus.sr-raw-image",
    "com.olympus.or-raw-image",    "com.olympus.raw-image",       "com.phaseone.raw-image",
};

BKStringRef gTypeIdentifiers[kTypeIdentifierCount] = {};
std::once_flag gTypeIdentifiersOnce;

void makeTypeIdentifiers() {
    for (int i = 0; i < kTypeIdentifierCount; ++i)
        gTypeIdentifiers[i] = bk::String::create(kTypeIdentifierTexts[i]).detach();  // kept for the process
}

// The full-image and thumbnail entries of each parser family: each hands the family's parser factory to
// the shared set-up entries. Families whose parser is not part of the build pass a factory that makes no
// parser, so their files are declined by their own record.
#define TELMORA_RECORD_ENTRIES_WITH(family, makeFactory)                                     \
    SXBool initRaw##family(SXImagePluginRef plugin, uint64_t firstValue, uint64_t maxPixelSize) { \
        return _SXImagePluginInitRaw(plugin, firstValue, maxPixelSize, makeFactory);             \
    }                                                                                             \
    SXBool initThumbnail##family(SXImagePluginRef plugin, uint64_t firstValue, uint64_t maxPixelSize) { \
        return _SXImagePluginInitThumbnail(plugin, firstValue, maxPixelSize, makeFactory);             \
    }
#define TELMORA_RECORD_ENTRIES(family) TELMORA_RECORD_ENTRIES_WITH(family, new (std::nothrow) CUnbuiltFamilyParserFactory())

CImageParserBaseFactory* newDNGFactory() { return new (std::nothrow) CAdobeDNGParserFactory(); }

TELMORA_RECORD_ENTRIES_WITH(CanonTIF, newFamilyParserFactory("CCanonTIFImageParser"))
TELMORA_RECORD_ENTRIES_WITH(AdobeDNG, newDNGFactory())
TELMORA_RECORD_ENTRIES_WITH(CanonCR2, newFamilyParserFactory("CCanonCR2ImageParser"))
TELMORA_RECORD_ENTRIES_WITH(LeafMOS, newFamilyParserFactory("CLeafMOSImageParser"))
TELMORA_RECORD_ENTRIES_WITH(HasselbladFFF, newFamilyParserFactory("CHasselbladFFFImageParser"))
TELMORA_RECORD_ENTRIES_WITH(Hasselblad3FR, newFamilyParserFactory("CHasselblad3FRImageParser"))
TELMORA_RECORD_ENTRIES_WITH(Nikon, newFamilyParserFactory("CNikonImageParser"))
TELMORA_RECORD_ENTRIES_WITH(PentaxPEF, newFamilyParserFactory("CPentaxPEFImageParser"))
TELMORA_RECORD_ENTRIES_WITH(SamsungSRW, newFamilyParserFactory("CSamsungSRWImageParser"))
TELMORA_RECORD_ENTRIES_WITH(SonySRF, newFamilyParserFactory("CSonySRFImageParser"))
TELMORA_RECORD_ENTRIES_WITH(SonySR2, newFamilyParserFactory("CSonySR2ImageParser"))
TELMORA_RECORD_ENTRIES_WITH(SonyARW, newFamilyParserFactory("CSonyARWImageParser"))
TELMORA_RECORD_ENTRIES_WITH(EpsonERF, newFamilyParserFactory("CEpsonERFImageParser"))
TELMORA_RECORD_ENTRIES_WITH(KodakDCR, newFamilyParserFactory("CKodakDCRImageParser"))
TELMORA_RECORD_ENTRIES_WITH(CIFF, newFamilyParserFactory("CCIFFImageParser"))
TELMORA_RECORD_ENTRIES_WITH(FujiRAF, newFamilyParserFactory("CFujiRAFImageParser"))
TELMORA_RECORD_ENTRIES_WITH(LeicaPanasonicRAW, newFamilyParserFactory("CLeicaPanasonicRAWImageParser"))
TELMORA_RECORD_ENTRIES_WITH(MinoltaMRW, newFamilyParserFactory("CMinoltaMRWImageParser"))
TELMORA_RECORD_ENTRIES_WITH(OlympusORFSR, newFamilyParserFactory("COlympusORFSRImageParser"))
TELMORA_RECORD_ENTRIES_WITH(OlympusORFOR, newFamilyParserFactory("COlympusORFORImageParser"))
TELMORA_RECORD_ENTRIES(OlympusORF)
TELMORA_RECORD_ENTRIES_WITH(PhaseOne, newFamilyParserFactory("CPhaseOneImageParser"))

#define TELMORA_RECORD(name, index, extensions, headerLength, match, family)                                    \
    const imagePluginRecord_s name = {&gTypeIdentifiers[index],                                                 \
                                      extensions,                                                               \
                                      headerLength,                                                             \
                                      match,                                                                    \
                                      0,                                                                        \
                                      0,                                                                        \
                                      _SXImagePluginCompareOptionsRaw,                                          \
                                      initRaw##family,                                                          \
                                      initThumbnail##family,                                                    \
                                      0,                                                                        \
                                      0,                                                                        \
                                      0,                                                                        \
                                      kPluginHostFlags};

TELMORA_RECORD(kRecordCanonTIF, kCanonTIF, ".tif.", 12, matchCanonTIFHeader, CanonTIF)
TELMORA_RECORD(kRecordAdobeDNG, kAdobeDNG, ".dng.", 512, matchDNGHeader, AdobeDNG)
TELMORA_RECORD(kRecordDxODNG, kDxODNG, ".dxo.", 512, matchDNGHeader, AdobeDNG)
TELMORA_RECORD(kRecordCanonCR2, kCanonCR2, ".cr2.", 12, matchCanonCR2Header, CanonCR2)
TELMORA_RECORD(kRecordLeafMOS, kLeafMOS, ".mos.", 512, matchLeafHeader, LeafMOS)
TELMORA_RECORD(kRecordHasselbladFFF, kHasselbladFFF, ".fff.", 4, matchFFFHeader, HasselbladFFF)
TELMORA_RECORD(kRecordHasselblad3FR, kHasselblad3FR, ".3fr.", 768, match3FRHeader, Hasselblad3FR)
TELMORA_RECORD(kRecordNikonNEF, kNikonNEF, ".nef.", 4, matchNikonHeader, Nikon)
TELMORA_RECORD(kRecordNikonNRW, kNikonNRW, ".nrw.", 4, matchNikonHeader, Nikon)
TELMORA_RECORD(kRecordPentaxPEF, kPentaxPEF, ".pef.", 4, matchPEFHeader, PentaxPEF)
TELMORA_RECORD(kRecordSamsungSRW, kSamsungSRW, ".srw.", 4, matchSamsungSRWHeader, SamsungSRW)
TELMORA_RECORD(kRecordSonySRF, kSonySRF, ".srf.", 46, matchSonySRFHeader, SonySRF)
TELMORA_RECORD(kRecordSonySR2, kSonySR2, ".sr2.", 4, matchSR2Header, SonySR2)
TELMORA_RECORD(kRecordSonyARW, kSonyARW, ".arw.", 4, matchARWHeader, SonyARW)
TELMORA_RECORD(kRecordEpsonERF, kEpsonERF, ".erf.", 4, matchERFHeader, EpsonERF)
TELMORA_RECORD(kRecordKodakDCR, kKodakDCR, ".dcr.", 4, matchDCRHeader, KodakDCR)
TELMORA_RECORD(kRecordCanonCRW, kCanonCRW, ".crw.", 14, matchCanonCRWHeader, CIFF)
TELMORA_RECORD(kRecordFujiRAF, kFujiRAF, ".raf.", 8, matchFujiRAFHeader, FujiRAF)
TELMORA_RECORD(kRecordPanasonicRAW, kPanasonicRAW, ".raw.", 4, matchPanasonicRAWHeader, LeicaPanasonicRAW)
TELMORA_RECORD(kRecordPanasonicRW2, kPanasonicRW2, ".rw2.", 4, matchPanasonicRAWHeader, LeicaPanasonicRAW)
TELMORA_RECORD(kRecordLeicaRAW, kLeicaRAW, ".raw.", 4, matchPanasonicRAWHeader, LeicaPanasonicRAW)
TELMORA_RECORD(kRecordLeicaRWL, kLeicaRWL, ".rwl.", 4, matchPanasonicRAWHeader, LeicaPanasonicRAW)
TELMORA_RECORD(kRecordMinoltaMRW, kMinoltaMRW, ".mrw.", 4, matchMinoltaMRWHeader, MinoltaMRW)
TELMORA_RECORD(kRecordOlympusSR, kOlympusSR, ".orf.", 4, matchOlympusORFSRHeader, OlympusORFSR)
TELMORA_RECORD(kRecordOlympusOR, kOlympusOR, ".orf.", 4, matchOlympusORFORHeader, OlympusORFOR)
TELMORA_RECORD(kRecordOlympusORF, kOlympusORF, ".orf.", 4, matchOlympusORFHeader, OlympusORF)
TELMORA_RECORD(kRecordPhaseOneIIQ, kPhaseOneIIQ, ".iiq.", 16, matchPhaseOneIIQHeader, PhaseOne)

const imagePluginRecord_s* const kTable[kPluginRecordCount] = {
    &kRecordCanonTIF,    &kRecordAdobeDNG,    &kRecordDxODNG,     &kRecordCanonCR2,    &kRecordLeafMOS,
    &kRecordHasselbladFFF, &kRecordHasselblad3FR, &kRecordNikonNEF, &kRecordNikonNRW,  &kRecordPentaxPEF,
    &kRecordSamsungSRW,  &kRecordSonySRF,     &kRecordSonySR2,    &kRecordSonyARW,     &kRecordEpsonERF,
    &kRecordKodakDCR,    &kRecordCanonCRW,    &kRecordFujiRAF,    &kRecordPanasonicRAW, &kRecordPanasonicRW2,
    &kRecordLeicaRAW,    &kRecordLeicaRWL,    &kRecordMinoltaMRW, &kRecordOlympusSR,   &kRecordOlympusOR,
    &kRecordOlympusORF,  &kRecordPhaseOneIIQ,
};

}  // namespace

const imagePluginRecord_s* const* pluginInfoTable(uint32_t* count, uint32_t* formatValue) {
    std::call_once(gTypeIdentifiersOnce, makeTypeIdentifiers);
    if (count) *count = kPluginRecordCount;
    if (formatValue) *formatValue = kPluginFormatValue;
    return kTable;
}

const imagePluginRecord_s* const* GetRawPluginsInfo(uint32_t* count, uint32_t* formatValue) {
    mw::AutoreleasePool platformPool;
    sys::probePluginEntry();
    CDynamicTracePluginTimer timer;
    try {
        CScopedAutoreleasePool pool;
        return pluginInfoTable(count, formatValue);
    } catch (std::exception* e) {
        delete e;
    } catch (...) {
    }
    return nullptr;
}
