#pragma once
// Test-side writer of Kodak DCR files: IFD0 naming the camera, with the Kodak IFD (tag 33424) and the
// exposure index; SubIFD 0 a JPEG preview, SubIFD 1 the raw data with the compression and photometric
// interpretation given.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/rawkit/TiffWriter.h"

namespace telmora::rawkit {

namespace kodak {
constexpr uint16_t KodakIFD = 33424, ExposureIndex = 37397, Temperature = 2118, Levels = 2125, Curve = 2317;
}

struct dcrFile_s {
    ByteOrder order = ByteOrder::little;
    std::string make = "Kodak";
    std::string model = "DCS Pro SLR/n";
    uint32_t width = 0, height = 0;
    uint16_t bitsPerSample = 12;
    uint16_t compression = 65000;
    uint16_t photometric = 32803;
    std::vector<uint8_t> rawData;
    std::optional<Rational> exposureIndex;
    IfdPtr kodakIfd = CIfd::create();
};

std::vector<uint8_t> writeDcr(const dcrFile_s& f);

}  // namespace telmora::rawkit
