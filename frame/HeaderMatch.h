#pragma once
// Header match functions of the plug-in records. Each reads only header[0 .. length-1], keeps no state
// and never throws; typeIdentifier is the type the caller assigns to the file, or null. "Decided by type
// identifier X" means: true exactly when typeIdentifier is X.

#include <cstdint>

#include "platform/sorvex/Sorvex.h"

// True when the header begins "II" + magic (little-endian) or "MM" + magic (big-endian).
bool isTIFFHeader(const uint8_t* header, uint64_t length, const uint16_t& magic);

SXBool matchDNGHeader(const uint8_t* header, uint64_t length, BKStringRef typeIdentifier);
SXBool matchLeafHeader(const uint8_t* header, uint64_t length, BKStringRef typeIdentifier);
SXBool matchFFFHeader(const uint8_t* header, uint64_t length, BKStringRef typeIdentifier);
SXBool match3FRHeader(const uint8_t* header, uint64_t length, BKStringRef typeIdentifier);
SXBool matchPEFHeader(const uint8_t* header, uint64_t length, BKStringRef typeIdentifier);
SXBool matchSR2Header(const uint8_t* header, uint64_t length, BKStringRef typeIdentifier);
SXBool matchARWHeader(const uint8_t* header, uint64_t length, BKStringRef typeIdentifier);
SXBool matchERFHeader(const uint8_t* header, uint64_t length, BKStringRef typeIdentifier);
SXBool matchDCRHeader(const uint8_t* header, uint64_t length, BKStringRef typeIdentifier);

// The makers' own containers. Until a maker's parser exists its match function answers false.
SXBool matchCanonTIFHeader(const uint8_t* header, uint64_t length, BKStringRef typeIdentifier);
SXBool matchCanonCR2Header(const uint8_t* header, uint64_t length, BKStringRef typeIdentifier);
SXBool matchNikonHeader(const uint8_t* header, uint64_t length, BKStringRef typeIdentifier);
SXBool matchSamsungSRWHeader(const uint8_t* header, uint64_t length, BKStringRef typeIdentifier);
SXBool matchSonySRFHeader(const uint8_t* header, uint64_t length, BKStringRef typeIdentifier);
SXBool matchCanonCRWHeader(const uint8_t* header, uint64_t length, BKStringRef typeIdentifier);
SXBool matchFujiRAFHeader(const uint8_t* header, uint64_t length, BKStringRef typeIdentifier);
SXBool matchPanasonicRAWHeader(const uint8_t* header, uint64_t length, BKStringRef typeIdentifier);
SXBool matchMinoltaMRWHeader(const uint8_t* header, uint64_t length, BKStringRef typeIdentifier);
SXBool matchOlympusORFSRHeader(const uint8_t* header, uint64_t length, BKStringRef typeIdentifier);
SXBool matchOlympusORFORHeader(const uint8_t* header, uint64_t length, BKStringRef typeIdentifier);
SXBool matchOlympusORFHeader(const uint8_t* header, uint64_t length, BKStringRef typeIdentifier);
SXBool matchPhaseOneIIQHeader(const uint8_t* header, uint64_t length, BKStringRef typeIdentifier);
