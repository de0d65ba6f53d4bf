#pragma once
// Records, stage harnesses and helpers for the tests of the version-2 engine. Regions and block
// descriptors come from the method-0 tests' job (a padded raw region and a block's output buffer).

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "platform/simd/Simd.h"
#include "platform/sys/System.h"
#include "recon/legacy/tests/LegacyFixtures.h"
#include "recon/v2/BayerReconstructionV2.h"
#include "recon/v2/BayerV2Context.h"
#include "recon/v2/BayerV2Driver.h"
#include "recon/v2/BayerV2Tables.h"

namespace v2_test {

using job_s = legacy_test::blockJob_s;
using legacy_test::CScopedCPUCount;
using legacy_test::noise;

inline float acceptedClip() { return std::bit_cast<float>(0x3F663FFFu); }

// Unit gains, no black, identity vectors, gamma 1 and no boost; every optional stage off.
inline reconstructionDataV2_s linearRecord(uint32_t pattern) {
    reconstructionDataV2_s r{};
    r.pattern = pattern;
    r.bitmapType = bayerV2PhaseOf(pattern);
    r.blackLevelExtendEnabled = true;
    r.blackDespeckleNoiseFactor = 3.0f;
    r.greenSplitEnabled = true;
    r.HRGreenClip = acceptedClip();
    r.noiseEstimate = 1.0f;
    r.adaptiveNormalizationNoiseFactor = 3.0f;
    r.minimumSignalToNoiseRatio = 1.0f;
    r.maximumSignalToNoiseRatio = 20.0f;
    for (int i = 0; i < 3; ++i) {
        r.factors[i] = 1.0f;
        r.clipLevels[i] = 65535.0f;
    }
    r.RVector[0] = r.GVector[1] = r.BVector[2] = 1.0f;
    r.otrc = legacy_test::identityCurve();
    r.gamma = 1.0f;
    r.xScale = r.yScale = 1.0f;
    r.ISO = 100;
    return r;
}

// Every stage but the radial corrections, with the standard or the three-pass blur.
inline reconstructionDataV2_s everyLaterStage(uint32_t phase, bool threePass) {
    reconstructionDataV2_s r = linearRecord(phase);
    r.HREnabled = true;
    r.SPEEnabled = true;
    r.chromaBlurEnabled = true;
    r.chromaBlurRadius = 3.0f, r.chromaBlurRadius2 = 5.0f;
    r.powerBlurNoiseFactor = 2.0f;
    r.chromaBlurEdgeThreshold = 0.01f, r.chromaBlurEdgeThreshold2 = 0.04f;
    r.chromaBlurHighFrequencyThreshold = 0.01f;
    r.powerBlurThreePass = threePass;
    r.noAntiAliasingFilter = threePass;
    r.NREnabled = true;
    r.NRNoiseFactor = 2.0f;
    r.redBlueNoiseReductionEnabled = true;
    r.sharpenEdgesEnabled = true;
    r.sharpenRadius = 1.0f, r.sharpenIntensity = 0.5f, r.sharpenAbsoluteLimit = 2000.0f;
    r.sharpenEdgeIntensity = 4.0f, r.sharpenEdgeMaskSoftness = threePass ? 0.0f : 1.0f, r.sharpenNoiseFactor = 1.0f;
    return r;
}

// A context the driver derived from a record, and a workspace for running one stage on planes of the
// test's own (the context's tables live as long as the harness).
struct stageHarness_s {
    std::vector<uint16_t> raw = std::vector<uint16_t>(96 * 64, 0);
    imageBlockDescriptor_s d{};
    reconstructionDataV2_s record;
    std::unique_ptr<CBayerV2Call> call;
    bayerV2Context_s c{};
    bayerV2Workspace_s w{};
    std::vector<uint8_t> out = std::vector<uint8_t>(80 * 48 * 6);
    explicit stageHarness_s(const reconstructionDataV2_s& r) : record(r) {
        d.activeWidth = 96, d.activeHeight = 64, d.rawBase = raw.data(), d.rawRowBytes = 192;
        d.width = 80, d.height = 48, d.pixels = out.data(), d.rowBytes = 480, d.x = d.y = 8, d.bitsPerComponent = 16;
        call = std::make_unique<CBayerV2Call>(&d, &record);
        EXPECT_TRUE(call->prepare());
        c = call->context();
    }
};

// The processor count seen by the engine and forced single tiles, for a scope.
class CScopedSingleTile {
public:
    CScopedSingleTile() { setBayerV2SingleTileForTesting(true); }
    ~CScopedSingleTile() { setBayerV2SingleTileForTesting(false); }
};

// The portable forms of every stage, for a scope.
class CScopedPortableCode : public simd::CScopedTarget {
public:
    CScopedPortableCode() : simd::CScopedTarget(simd::Target::portable) {}
};

// A plane of u16 samples with its row bytes, for running one stage on its own.
struct plane_s {
    uint64_t width = 0, rows = 0, rowBytes = 0;
    std::vector<uint16_t> v;
    plane_s() = default;
    plane_s(uint64_t w, uint64_t h, uint16_t fill = 0) : width(w), rows(h), rowBytes(w * 2 + 8), v(h * (w + 4), fill) {}
    uint16_t* data() { return v.data(); }
    uint16_t& at(uint64_t y, uint64_t x) { return v[y * (rowBytes / 2) + x]; }
    uint16_t at(uint64_t y, uint64_t x) const { return v[y * (rowBytes / 2) + x]; }
    // The samples without the row padding.
    std::vector<uint16_t> samples() const {
        std::vector<uint16_t> s;
        for (uint64_t y = 0; y < rows; ++y)
            for (uint64_t x = 0; x < width; ++x) s.push_back(at(y, x));
        return s;
    }
};

// A half-size image of three channels per cell.
struct halfImage_s {
    uint64_t cells = 0, rows = 0, rowBytes = 0;
    std::vector<uint16_t> v;
    halfImage_s(uint64_t w, uint64_t h, uint16_t fill = 0) : cells(w), rows(h), rowBytes(w * 6 + 12), v(h * (w * 3 + 6), fill) {}
    uint16_t* data() { return v.data(); }
    uint16_t& at(uint64_t i, uint64_t j, int ch) { return v[i * (rowBytes / 2) + 3 * j + uint64_t(ch)]; }
};

// The process tables the stages read (built once).
inline const bayerV2TableCache_s& tables() {
    bayerV2TableCache_s* c = bayerV2InitTableCache();
    bayerV2EnsureCacheTables(c, true);
    return *c;
}

}  // namespace v2_test
