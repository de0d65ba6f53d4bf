#pragma once
// The rendered image turned as its file says and scaled to a requested size before it is written.

#include <cstdint>
#include <string>

#include "host/HostPlugin.h"

namespace telmora::host {

// The image as it is meant to be seen for an orientation (1 to 8, the TIFF tag's meanings): mirrored,
// turned or both. Others leave it as it is.
HostImage orientedImage(const HostImage& image, uint16_t orientation);
// The image scaled (Lanczos, libswscale) so that its long side is longSide, keeping its depth and its
// proportions (the short side rounded, at least 1). False with *error when the library refuses.
bool resizedImage(const HostImage& image, uint32_t longSide, HostImage* out, std::string* error);

}  // namespace telmora::host
