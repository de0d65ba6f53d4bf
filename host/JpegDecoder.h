#pragma once
// Decoding of embedded JPEG previews (libjpeg-turbo).

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/HostPlugin.h"

namespace telmora::host {

// Decodes baseline or progressive JPEG data into 8-bit RGB (or gray for one-component data). With
// maxPixelSize > 0 the decoder's own scaling (1/2, 1/4, 1/8) picks the smallest output whose longer side
// is still at least maxPixelSize. False with *error for data that is not a decodable JPEG.
bool decodeJPEG(const uint8_t* bytes, size_t length, uint32_t maxPixelSize, HostImage* out, std::string* error);

}  // namespace telmora::host
