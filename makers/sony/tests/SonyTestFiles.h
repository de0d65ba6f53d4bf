#pragma once
// Small writer files of the Sony tests.

#include <vector>

#include "testing/rawkit/SonyWriter.h"

namespace sonytest {

// A 32 x 2 ARW file of layout type 2 with a tone curve and an SR2 sub-IFD of black levels.
inline telmora::rawkit::arwFile_s smallArw() {
    using namespace telmora::rawkit;
    arwFile_s f;
    f.width = 32;
    f.height = 2;
    f.rawData = std::vector<uint8_t>(64, 0);
    f.rawFileType = 2;
    f.toneCurve = {8000, 10400, 12900, 14100};
    f.toneCurveOffsets = sonyCurveOffsets(f.toneCurve);
    sr2SubIFD_s sub;
    sub.ifd->shorts(sony::BlackLevel2, {512, 512, 512, 512});
    f.sr2 = sub;
    return f;
}

}  // namespace sonytest
