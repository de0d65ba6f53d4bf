#include "filters/RAWVignetteTable.h"

FLImageRef RAWVignetteTable::outputImage() const { return outputInputImageWithFixmeWarning(*this); }

const FLFilterClass& RAWVignetteTable::filterClass() {
    static const FLFilterClass c{"RAWVignetteTable", [] { return bk::adopt<FLFilter>(new RAWVignetteTable(&filterClass())); },
                                 {"inputImage", "inputVignetteTableData", "inputVignetteTableDataSize", "inputColorSpace"},
                                 [] { return rawAttributeTable({}, std::nullopt); }};
    return c;
}
