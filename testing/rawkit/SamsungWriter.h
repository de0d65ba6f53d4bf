#pragma once
// Test-side writer of Samsung SRW files: IFD0 with a JPEG preview as SubIFD 0 and the raw IFD as SubIFD 1,
// and the maker note (offsets from its start) with the key array and the white point and black levels the
// key offsets.

#include <cstdint>
#include <string>
#include <vector>

#include "testing/rawkit/TiffWriter.h"

namespace telmora::rawkit {

namespace samsung {
constexpr uint16_t KeyArray = 40992, WhitePoint = 40993, BlackLevel = 41000;
}

struct srwFile_s {
    ByteOrder order = ByteOrder::little;
    std::string model = "NX100";
    uint32_t width = 0, height = 0;
    uint32_t bitsPerSample = 12;
    uint16_t compression = 32770;
    std::vector<uint8_t> rawData;
    IfdPtr makerNote = CIfd::create();
};

std::vector<uint8_t> writeSrw(const srwFile_s& f);

}  // namespace telmora::rawkit
