#include "filters/RAWRadialLensCorrection.h"

FLImageRef RAWRadialLensCorrection::outputImage() const { return outputInputImageWithFixmeWarning(*this); }

const FLFilterClass& RAWRadialLensCorrection::filterClass() {
    static const FLFilterClass c{"RAWRadialLensCorrection", [] { return bk::adopt<FLFilter>(new RAWRadialLensCorrection(&filterClass())); },
                                 {"inputImage", "inputScales", "inputLDCExecuteFlags", "inputDraftMode", "inputVersion", "inputColorSpace"},
                                 [] { return rawAttributeTable({}, std::nullopt); }};
    return c;
}
