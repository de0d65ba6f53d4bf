#pragma once
// A parser's packed rectangle as the decoders' rectangle; parts above 2^31 - 1 throw.

#include "core/SafeInt.h"
#include "parsing/ParserTypes.h"
#include "unpack/UnpackGeometry.h"

inline geomRect_t geomRectFromPacked(const packedRect_s& r) {
    return makeGeomRect(safeint32(uint64_t(r.x())).value(), safeint32(uint64_t(r.y())).value(),
                        safeint32(uint64_t(r.width())).value(), safeint32(uint64_t(r.height())).value());
}
