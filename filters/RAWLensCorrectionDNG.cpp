#include "filters/RAWLensCorrectionDNG.h"

FLImageRef RAWLensCorrectionDNG::outputImage() const { return outputInputImageWithFixmeWarning(*this); }

const FLFilterClass& RAWLensCorrectionDNG::filterClass() {
    static const FLFilterClass c{"RAWLensCorrectionDNG", [] { return bk::adopt<FLFilter>(new RAWLensCorrectionDNG(&filterClass())); },
                                 {"inputImage", "inputCenter", "inputKr", "inputKt", "inputDraftMode", "inputColorSpace"},
                                 [] { return rawAttributeTable({}, std::nullopt); }};
    return c;
}
