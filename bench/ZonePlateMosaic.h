#pragma once
// The 6000 x 4000 RGGB zone plate (14-bit white) that the engines' benchmarks share, made once.

#include <cstdint>
#include <vector>

#include "testing/engines/EngineKit.h"

constexpr uint32_t kZonePlateWidth = 6000, kZonePlateHeight = 4000;

// The zone plate in another colour-filter layout (a pattern code of the engines' kit).
inline std::vector<uint16_t> zonePlateMosaicOf(uint32_t pattern) {
    namespace eng = telmora::engines;
    eng::mosaicSpec_s spec;
    spec.pattern = pattern;
    spec.white = 16383;
    spec.scale = 15000;
    return eng::mosaic(eng::makeScene(eng::sceneKind::zonePlate, kZonePlateWidth, kZonePlateHeight), spec);
}

inline const std::vector<uint16_t>& zonePlateMosaic() {
    static const std::vector<uint16_t> m = zonePlateMosaicOf(telmora::engines::kRGGB);
    return m;
}
