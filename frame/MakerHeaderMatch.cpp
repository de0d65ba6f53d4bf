// Match functions of the makers' own containers whose parsers are not part of the build yet: no file is
// claimed for them.

#include "frame/HeaderMatch.h"

#define TELMORA_UNCLAIMED_MATCH(name) \
    SXBool name(const uint8_t*, uint64_t, BKStringRef) { return 0; }

TELMORA_UNCLAIMED_MATCH(matchCanonTIFHeader)
TELMORA_UNCLAIMED_MATCH(matchCanonCR2Header)
TELMORA_UNCLAIMED_MATCH(matchNikonHeader)
TELMORA_UNCLAIMED_MATCH(matchSamsungSRWHeader)
TELMORA_UNCLAIMED_MATCH(matchSonySRFHeader)
TELMORA_UNCLAIMED_MATCH(matchCanonCRWHeader)
TELMORA_UNCLAIMED_MATCH(matchFujiRAFHeader)
TELMORA_UNCLAIMED_MATCH(matchPanasonicRAWHeader)
TELMORA_UNCLAIMED_MATCH(matchMinoltaMRWHeader)
TELMORA_UNCLAIMED_MATCH(matchOlympusORFSRHeader)
TELMORA_UNCLAIMED_MATCH(matchOlympusORFORHeader)
TELMORA_UNCLAIMED_MATCH(matchOlympusORFHeader)
TELMORA_UNCLAIMED_MATCH(matchPhaseOneIIQHeader)
