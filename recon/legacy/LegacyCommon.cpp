#include "recon/legacy/LegacyCommon.h"

#include <array>

namespace legacy {

const uint16_t* squareRootTable() {
    static const std::array<uint16_t, 65536> table = [] {
        std::array<uint16_t, 65536> t{};
        for (uint32_t i = 0; i < 65536; ++i) t[i] = uint16_t(std::round(std::sqrt(double(i) / 65535.0) * 65535.0));
        return t;
    }();
    return table.data();
}

}  // namespace legacy
