#pragma once
// Raw samples a client already holds, rendered as a raw file of the camera would be: a 14-bit Bayer
// pixel buffer and its "{Exif}" and "{DNG}" properties become a filter-chain image at level "3".

#include "platform/basekit/Basekit.h"
#include "platform/sys/Export.h"

namespace pv {
class PixelBuffer;
}

// [filter-chain image, properties]: a new array owned by the caller, whose properties are a copy of the
// given ones completed with the raw image's. The image keeps what it renders from, so the client may
// reuse its buffer at once. Null for a missing argument, a buffer that is not a 14-bit Bayer mosaic or
// whose layout does not hold its samples, properties without "{Exif}" or "{DNG}", and every failure of
// the parser, the raw image or its geometry; nothing is thrown.
TELMORA_EXPORT bk::Array* TMCreateFLImageFromBufferAndProperties(pv::PixelBuffer* pixelBuffer,
                                                                 bk::Dictionary* properties);
