// The opcode stage on bad input: an opcode that cannot run where it stands is skipped with a line naming it
// when optional and refuses the samples otherwise; parts of areas beyond the image are left alone. (The
// formulas themselves are checked against numpy in rawimage/tests/DNGOpcodes_test.cpp.)

#include "unpack/opcodes/CDNGOpcodeProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/mw/MW.h"
#include "testing/rawkit/DngWriter.h"
#include "unpack/tests/UnpackTestUtil.h"

using namespace telmora::rawkit;

namespace {

constexpr uint32_t kW = 8, kH = 6;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::shared_ptr<CSensorData> samplesOf(const std::vector<uint16_t>& values, uint32_t spp) {
    auto storage = allocateSensorStorage(values.size() * 2);
    std::memcpy(storage->bytes(), values.data(), values.size() * 2);
    return std::make_shared<CSensorData>(storage, 0u, kH, kW, kW * spp, spp);
}

COpcodeRef opcodeOf(uint32_t id, const std::vector<uint8_t>& parameters, uint32_t flags) {
    std::vector<uint8_t> bytes = parameters;
    bytes.push_back(0);  // a memory stream needs an address
    CStreamRef stream = CStream::createForMemory(bytes.data(), safeuint32(uint64_t(parameters.size())));
    return createOpcode(id, flags, stream);
}

// Runs the stage over an 8 x 6 image (active area: all of it) and answers the processed samples.
std::vector<uint16_t> process(const std::vector<uint16_t>& input, uint32_t spp, opcodeStage_s stage) {
    stage.activeArea = makeGeomRect(0, 0, kW, kH);
    stage.mosaic = spp == 1;
    auto decoded = samplesOf(input, spp);
    CDNGOpcodeProcessor processor([decoded] { return decoded; }, unpackSize_s{kW, kH}, spp, makeGeomRect(0, 0, kW, kH),
                                  std::move(stage));
    auto out = processor.unpaddedSensorData();
    std::vector<uint16_t> values(input.size());
    for (uint32_t y = 0; y < kH; ++y) std::memcpy(&values[size_t(y) * kW * spp], out->row(y), size_t(kW) * spp * 2);
    return values;
}

struct LogLines {
    LogLines() {
        mw::setLogSink([this](const std::string& line) { text += line + "\n"; });
    }
    ~LogLines() { mw::setLogSink(nullptr); }
    std::string text;
};

struct BadCase {
    const char* name;
    uint32_t id;
    std::vector<uint8_t> parameters;
    uint32_t spp;
    const char* reason;  // part of the log line
    opcodeLevels_s levels = {};
};

std::ostream& operator<<(std::ostream& os, const BadCase& c) { return os << c.name; }

opcodeArea_t area(uint32_t top, uint32_t left, uint32_t bottom, uint32_t right, uint32_t plane = 0,
                  uint32_t planes = 1, uint32_t rowPitch = 1, uint32_t colPitch = 1) {
    return opcodeArea_t{top, left, bottom, right, plane, planes, rowPitch, colPitch};
}

const BadCase kBadCases[] = {
    {"AreaOutsideTheImage", kOpcodeMapPolynomial, mapPolynomialParameters(area(100, 100, 110, 110), {0, 2}), 1,
     "lies outside the image"},
    {"ZeroRowPitch", kOpcodeDeltaPerRow, perLineParameters(area(0, 0, 6, 8, 0, 1, 0, 1), {0.1f}), 1, "pitch of 0"},
    {"ZeroColumnPitch", kOpcodeMapTable, mapTableParameters(area(0, 0, 6, 8, 0, 1, 1, 0), {1, 2, 3}), 1, "pitch of 0"},
    {"ValuesNotMatchingTheArea", kOpcodeScalePerColumn, perLineParameters(area(0, 0, 6, 8), {1, 1, 1, 1, 1}), 1,
     "do not match its area"},
    {"InsideOutArea", kOpcodeMapTable, mapTableParameters(area(5, 0, 2, 8), {1, 2, 3}), 1, "inside out"},
    {"NaNPolynomial", kOpcodeMapPolynomial, mapPolynomialParameters(area(0, 0, 6, 8), {0, kNaN}), 1, "not finite"},
    {"NaNVignette", kOpcodeFixVignetteRadial, fixVignetteRadialParameters({kNaN, 0, 0, 0, 0}, 0.5, 0.5), 1,
     "not finite"},
    {"InfiniteWarpCentre", kOpcodeWarpRectilinear,
     warpRectilinearParameters({{1, 0, 0, 0, 0, 0}}, std::numeric_limits<double>::infinity(), 0.5), 3, "not finite"},
    {"WarpOfAMosaic", kOpcodeWarpFisheye, warpFisheyeParameters({{1, 0, 0, 0}}, 0.5, 0.5), 1, "mosaic"},
    {"WarpPlanesNotMatching", kOpcodeWarpFisheye, warpFisheyeParameters({{1, 0, 0, 0}, {1, 0, 0, 0}}, 0.5, 0.5), 3,
     "planes do not match"},
    {"GainMapWithoutSpacing", kOpcodeGainMap, gainMapParameters(area(0, 0, 6, 8), 2, 2, 0, 1, 0, 0, {{1, 1, 1, 1}}), 1,
     "spacing is not positive"},
    {"GainMapNaNGain", kOpcodeGainMap, gainMapParameters(area(0, 0, 6, 8), 1, 2, 1, 1, 0, 0, {{1.0f, float(kNaN)}}), 1,
     "gains are not finite"},
    {"PlaneBeyondTheImage", kOpcodeMapPolynomial, mapPolynomialParameters(area(0, 0, 6, 8, 3, 1), {0, 2}), 3,
     "not planes of the image"},
    {"BadPixelRectangleInsideOut", kOpcodeFixBadPixelsList, fixBadPixelsListParameters(0, {}, {{4, 4, 2, 6}}), 1,
     "inside out"},
    {"TrimBoundsOutside", kOpcodeTrimBounds, trimBoundsParameters(50, 50, 60, 60), 1, "outside the image"},
    {"WhiteNotAboveBlack", kOpcodeMapPolynomial, mapPolynomialParameters(area(0, 0, 6, 8), {0, 2}), 1,
     "white level is not above", opcodeLevels_s{{5000, 100, 100, 100}, 4000}},
};

class BadOpcodes : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadOpcodes, OptionalOnesAreSkippedOthersRefused) {
    const BadCase& c = GetParam();
    const std::vector<uint16_t> input = makeSamples(size_t(kW) * kH * c.spp, 12, 5);
    for (uint32_t flags : {0u, uint32_t(kOpcodeFlagOptional)}) {
        SCOPED_TRACE(flags ? "optional" : "required");
        COpcodeRef op = opcodeOf(c.id, c.parameters, flags);
        ASSERT_TRUE(op);
        opcodeStage_s stage;
        // The levels case runs on OpcodeList2, whose levels are the raw image's.
        (c.levels.white != 65535 ? stage.list2 : stage.list1) = {op};
        stage.levels = c.levels;
        LogLines log;
        if (flags) {
            EXPECT_EQ(process(input, c.spp, stage), input);
            EXPECT_NE(log.text.find("skipped"), std::string::npos) << log.text;
        } else {
            EXPECT_TRUE(throwsTelmora([&] { process(input, c.spp, stage); }));
            EXPECT_NE(log.text.find("cannot be applied"), std::string::npos) << log.text;
        }
        EXPECT_NE(log.text.find(op->name()), std::string::npos) << log.text;
        EXPECT_NE(log.text.find(c.reason), std::string::npos) << log.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BadOpcodes, ::testing::ValuesIn(kBadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What of an area lies beyond the image is left out; the rest is mapped.
TEST(DNGOpcodeProcessor, AreasReachingBeyondTheImageMapWhatLiesInside) {
    const std::vector<uint16_t> input(size_t(kW) * kH * 3, 1000);
    opcodeStage_s stage;
    stage.list1 = {opcodeOf(kOpcodeMapPolynomial, mapPolynomialParameters(area(2, 3, 1000, 1000, 1, 9), {0, 0.5}), 0)};
    const std::vector<uint16_t> out = process(input, 3, stage);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x)
            for (uint32_t p = 0; p < 3; ++p)
                EXPECT_EQ(out[(size_t(y) * kW + x) * 3 + p], (y >= 2 && x >= 3 && p >= 1) ? 500 : 1000)
                    << x << ", " << y << ", plane " << p;
}

TEST(DNGOpcodeProcessor, SelectionLeavesOutByIdAndOneByOne) {
    const std::vector<uint16_t> input(size_t(kW) * kH, 1000);
    COpcodeRef gain = opcodeOf(kOpcodeGainMap, gainMapParameters(area(0, 0, 6, 8), 1, 1, 1, 1, 0, 0, {{2.0f}}), 0);
    COpcodeRef half = opcodeOf(kOpcodeMapPolynomial, mapPolynomialParameters(area(0, 0, 6, 8), {0, 0.5}), 0);
    COpcodeRef third = opcodeOf(kOpcodeMapPolynomial, mapPolynomialParameters(area(0, 0, 6, 8), {0, 0.25}), 0);
    opcodeStage_s stage;
    stage.list1 = {gain, half, third};
    stage.selection.skippedIDs = kChainOpcodeIDs;
    stage.selection.skippedOpcodes = {third.get()};
    EXPECT_EQ(process(input, 1, stage), std::vector<uint16_t>(input.size(), 500));
}

TEST(DNGOpcodeProcessor, OnlyOpcodesThatChangeSamplesGiveTheStageWork) {
    opcodeStage_s stage;
    stage.list1 = {opcodeOf(kOpcodeTrimBounds, trimBoundsParameters(0, 0, 4, 4), 0)};
    stage.list2 = {opcodeOf(kOpcodeGainMap, gainMapParameters(area(0, 0, 6, 8), 1, 1, 1, 1, 0, 0, {{2.0f}}), 0)};
    stage.selection.skippedIDs = kChainOpcodeIDs;
    EXPECT_FALSE(stage.changesSamples());
    stage.selection.skippedIDs = 0;
    EXPECT_TRUE(stage.changesSamples());
}

}  // namespace
