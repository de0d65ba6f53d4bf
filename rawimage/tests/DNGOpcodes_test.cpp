// The DNG opcodes where a raw image applies them, against an independent numpy computation of the DNG 1.4
// formulas (dng_opcode_reference.py beside this file): OpcodeList1 and OpcodeList2 on the processed sensor
// samples of rawkit DNGs (within 1), OpcodeList3 through RAWDNGOpcodeList3 on a chain image (within half
// precision).

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "filters/FilterChainBuilders.h"
#include "filters/RAWDNGOpcodeList3.h"
#include "platform/fluxel/FLContext.h"
#include "platform/mw/MW.h"
#include "platform/vec/VecConvert.h"
#include "rawimage/DNGOpcodeStage.h"
#include "rawimage/tests/RawImageFixture.h"
#include "testing/ScratchDir.h"
#include "testing/Tools.h"

using namespace rawimage_test;
using namespace telmora::rawkit;
using telmora::testing::capture;
using telmora::testing::quoted;

namespace {

// Tests build a DNG of this one size with spec(), open it, and check what the raw image makes of
// its opcode lists. The sensor and chain tests hand the same opcode bytes to the numpy script and
// compare sample by sample, while the TrimBounds and chain-parameter tests compare with fixed
// numbers and need no script. The stored 40 x 30 pixels surround a smaller active area, so a pixel
// has two sets of coordinates: OpcodeList1 counts from the stored corner, OpcodeList2 and
// OpcodeList3 from the active one.
constexpr uint32_t kWidth = 40, kHeight = 30;
// Top, left, bottom, right: 32 x 24 samples at (5, 3).
const std::vector<uint32_t> kActive = {3, 5, 27, 37};
// Must agree with kActive: 5 + 32 = 37 is its right edge and 3 + 24 = 27 its bottom. Both offsets
// are odd, so on a 2 x 2 mosaic an even active row or column is an odd stored one, and mixing up
// the two coordinate systems lands on another colour site.
constexpr int32_t kActiveX = 5, kActiveY = 3, kActiveW = 32, kActiveH = 24;
// One level for each site of the 2 x 2 repeat. Linear files store just the first three, one for
// each plane, though the script is given all four in both modes.
const std::vector<double> kBlack = {100, 110, 120, 130};
constexpr double kWhite = 4000;

// With the default flags of 0 the opcode is mandatory: one that cannot be applied makes the list
// refused, where kOpcodeFlagOptional would let it be skipped.
opcodeRecord_s op(uint32_t id, std::vector<uint8_t> parameters, uint32_t flags = 0) {
    return opcodeRecord_s{id, 0x01030000, flags, std::move(parameters)};
}

// Bottom and right are exclusive, and a pitch counts from the area's own top or left. The number
// of values an opcode needs follows from that, rounded up: columns 1 to 31 at pitch 2 take 16
// values, and columns 3 to 31 at pitch 3 take 10.
opcodeArea_t area(uint32_t top, uint32_t left, uint32_t bottom, uint32_t right, uint32_t plane = 0,
                  uint32_t planes = 1, uint32_t rowPitch = 1, uint32_t colPitch = 1) {
    return opcodeArea_t{top, left, bottom, right, plane, planes, rowPitch, colPitch};
}

// Deliberately uneven, so that a value taken from the wrong row, column or map point shows up. The
// multiples of step run 0, 0, 0, 3, 3, 3, 6, -1 and stay between -2 and 6; ramp(12, 1.1f, 0.07f)
// therefore has 1.03 at index 7.
std::vector<float> ramp(size_t n, float first, float step) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = first + step * float(i % 7) - step * float(i % 3);
    return v;
}

// Two lowercase digits for each byte, high half first, so 0x0a becomes "0a". The leading zero
// matters because the script gets the bytes with no separators.
std::string hex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) s += digits[b >> 4], s += digits[b & 15];
    return s;
}

// Writes elements through the stream, so it suits number types but not uint8_t, which would print
// as characters; byte lists go through hex() instead. An empty vector gives "[]".
template <typename T>
std::string jsonList(const std::vector<T>& v) {
    std::ostringstream s;
    // 17 significant digits let a double survive the trip through text unchanged.
    s.precision(17);
    s << "[";
    for (size_t i = 0; i < v.size(); ++i) s << (i ? ", " : "") << v[i];
    return s.str() + "]";
}

// Turns the bit mask, where bit n stands for opcode ID n, into a JSON list of IDs. Bits outside 1
// to 13 are dropped, which lets callers pass an inverted mask.
std::string skipped(const opcodeSelection_s& selection) {
    std::vector<uint32_t> ids;
    for (uint32_t id = 1; id <= 13; ++id)
        if (selection.skippedIDs & (1u << id)) ids.push_back(id);
    return jsonList(ids);
}

// The numpy reference: a job of the script, its input bytes and the values it writes.
class Reference {
public:
    // The scratch directory belongs to this object and goes with it. As a member of the fixture
    // there is a new one for each test, so the fixed file names in run() do not collide between
    // tests.
    Reference() : mDir(telmora::testing::makeScratchDir("dng-opcodes")), mPython(telmora::testing::numpyPython()) {}
    ~Reference() { telmora::testing::removeScratchDir(mDir); }
    // Tests that call run() have to check this first and skip when it is false, because run()
    // would otherwise build a command with an empty interpreter or write outside a scratch
    // directory.
    bool available() const { return !mPython.empty() && !mDir.empty(); }

    // Runs the job whose JSON fields (without "input" and "output") are given; the values, empty when the
    // reference refused the lists.
    std::vector<double> run(const std::string& fields, const void* input, size_t bytes, size_t count) {
        const std::string in = mDir + "/input.bin", out = mDir + "/output.bin", job = mDir + "/job.json";
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before the script is started. The job file below relies on the same thing.
        std::ofstream(in, std::ios::binary).write(static_cast<const char*>(input), std::streamsize(bytes));
        std::ofstream(job) << "{" << fields << ", \"input\": \"" << in << "\", \"output\": \"" << out << "\"}";
        // Clears any earlier result, so a script that writes nothing cannot have old values read
        // back as its answer.
        std::remove(out.c_str());
        const std::string script = std::string(TELMORA_SOURCE_DIR) + "/rawimage/tests/dng_opcode_reference.py";
        std::string said;
        // Standard error is merged into the captured text so that a Python traceback appears in
        // the failure message. It also means that any warning the script prints breaks the exact
        // comparison with "ok" below.
        EXPECT_TRUE(capture(mPython + " " + quoted(script) + " " + quoted(job) + " 2>&1", &said)) << said;
        // A refusal is an answer and not a failure of the script, so it is reported by an empty
        // vector; callers must test for that before they index the result.
        if (said.rfind("refused", 0) == 0) return {};
        EXPECT_EQ(said, "ok\n");
        // The script writes 8-byte doubles, and count has to match its mode: one for each stored
        // sample in a sensor job, three for each pixel in an rgb job.
        std::vector<double> values(count);
        std::ifstream(out, std::ios::binary).read(reinterpret_cast<char*>(values.data()), std::streamsize(count * 8));
        return values;
    }

private:
    std::string mDir, mPython;
};

// The fixed seed gives the same samples on every run. They range from 60 to 4059, so they can fall
// below the black levels and above the white level of 4000.
std::vector<uint16_t> storedSamples(bool linear, bool withZeros) {
    std::mt19937 rng(31);
    const uint32_t spp = linear ? 3 : 1;
    std::vector<uint16_t> v(size_t(kWidth) * kHeight * spp);
    for (auto& s : v) s = uint16_t(60 + rng() % 4000);
    // Since random samples are at least 60, these are the only zeros, and zero is the constant the
    // bad-pixel case looks for. Columns 20 and 22 of row 12 are neighbours of the same mosaic
    // colour and both bad, and row 26, column 36 is the last pixel of the active area. In linear
    // data only the first plane would be cleared.
    if (withZeros)
        for (size_t at : {size_t(7 * kWidth + 9), size_t(12 * kWidth + 20), size_t(12 * kWidth + 22), size_t(13 * kWidth + 21),
                          size_t(26 * kWidth + 36)})
            v[at * spp] = 0;
    return v;
}

// One file and the lists stored in it. Areas in list1 are in stored coordinates and those in list2
// in active-area coordinates, so an area covering the whole active area is (3, 5, 27, 37) in the
// first and (0, 0, 24, 32) in the second.
struct SensorCase {
    const char* name;
    bool linear;
    const char* method;
    std::vector<opcodeRecord_s> list1, list2;
    // The file's LinearizationTable; empty means the file has none and decoding leaves the samples
    // as they are.
    std::vector<uint16_t> table = {};
    bool withZeros = false;
};

// Lets the test framework print a case by its name in failure messages, where it would otherwise
// dump the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const SensorCase& c) { return os << c.name; }

// Entry i is i * gain + offset rounded down and held at 65535. With gain 2.5 and offset 3, entry
// 100 is 253; with gain 1.1 and offset 7 the entries reach the limit from 59571 on.
std::vector<uint16_t> tableOf(size_t n, double gain, double offset) {
    std::vector<uint16_t> t(n);
    for (size_t i = 0; i < n; ++i) t[i] = uint16_t(std::min(65535.0, std::floor(double(i) * gain + offset)));
    return t;
}

// A row for each colour plane, holding four radial and then two tangential coefficients. The rows
// differ so that applying one plane's warp to another is noticed.
const std::vector<std::vector<double>> kWarp3 = {{1.0, 0.03, -0.01, 0.002, 0.001, -0.002},
                                                 {1.0, 0.02, 0.0, 0.0, 0.0, 0.0},
                                                 {0.99, -0.02, 0.01, 0.0, -0.001, 0.0015}};

// Areas start at odd rows and columns and use uneven pitches, so that an offset or phase error
// changes the result. Some sizes are chosen for an edge: the 3000-entry MapTable is shorter than
// the sample range, which goes up to 4059. Map sizes multiply out to the ramp length, such as 3 x
// 4 points for ramp(12), spaced 0.5 and 1/3 so that they span the area exactly from 0 to 1.
const SensorCase kSensorCases[] = {
    {"List1MapTableOddOffsetsPitches", false, "5",
     {op(kOpcodeMapTable, mapTableParameters(area(1, 1, 29, 39, 0, 1, 2, 3), tableOf(3000, 0.9, 50)))}, {}},
    {"List2MapTable", false, "5", {},
     {op(kOpcodeMapTable, mapTableParameters(area(1, 3, 23, 31, 0, 1, 1, 2), tableOf(65536, 1.1, 7)))}},
    {"List1MapPolynomial", false, "5",
     {op(kOpcodeMapPolynomial, mapPolynomialParameters(area(0, 0, 30, 40), {0.01, 0.9, 0.05}))}, {}},
    {"List2MapPolynomialOddArea", false, "5", {},
     {op(kOpcodeMapPolynomial, mapPolynomialParameters(area(3, 1, 21, 30, 0, 1, 2, 2), {-0.01, 1.2, -0.3, 0.1}))}},
    {"List2GainMapPitch2OddSite", false, "5", {},
     {op(kOpcodeGainMap, gainMapParameters(area(1, 1, 24, 32, 0, 1, 2, 2), 3, 4, 0.5, 1.0 / 3, 0, 0,
                                           {ramp(12, 1.1f, 0.07f)}))}},
    {"List1GainMapPlacedInside", false, "5",
     {op(kOpcodeGainMap, gainMapParameters(area(3, 5, 27, 37, 0, 1, 2, 2), 4, 5, 0.25, 0.2, 0.1, 0.05,
                                           {ramp(20, 0.9f, 0.05f)}))}, {}},
    {"List2DeltaPerRowPitch2", false, "5", {},
     {op(kOpcodeDeltaPerRow, perLineParameters(area(0, 0, 24, 32, 0, 1, 2, 1), ramp(12, 0.01f, 0.004f)))}},
    {"List2DeltaPerColumnOddLeft", false, "5", {},
     {op(kOpcodeDeltaPerColumn, perLineParameters(area(1, 1, 24, 32, 0, 1, 1, 2), ramp(16, -0.02f, 0.003f)))}},
    {"List1ScalePerRow", false, "5",
     {op(kOpcodeScalePerRow, perLineParameters(area(2, 4, 20, 30), ramp(18, 0.95f, 0.02f)))}, {}},
    {"List2ScalePerColumnPitch3", false, "5", {},
     {op(kOpcodeScalePerColumn, perLineParameters(area(0, 1, 24, 31, 0, 1, 1, 3), ramp(10, 1.02f, 0.03f)))}},
    {"List1FixVignetteRadial", false, "5",
     {op(kOpcodeFixVignetteRadial, fixVignetteRadialParameters({0.3, -0.1, 0.05, 0.01, 0.002}, 0.45, 0.55))}, {}},
    {"List2FixVignetteRadial", false, "5", {},
     {op(kOpcodeFixVignetteRadial, fixVignetteRadialParameters({0.2, 0.1, 0, 0, 0}, 0.5, 0.4))}},
    {"List1FixBadPixelsConstant", false, "5", {op(kOpcodeFixBadPixelsConstant, fixBadPixelsConstantParameters(0, 1))},
     {}, {}, true},
    {"List2FixBadPixelsList", false, "5", {},
     {op(kOpcodeFixBadPixelsList, fixBadPixelsListParameters(0, {{4, 7}, {10, 11}, {0, 0}}, {{14, 20, 16, 23}}))}},
    {"List2TrimBoundsThenGainMapAndDelta", false, "5", {},
     {op(kOpcodeMapPolynomial, mapPolynomialParameters(area(0, 0, 24, 32), {0.0, 1.1})),
      op(kOpcodeTrimBounds, trimBoundsParameters(2, 2, 20, 28)),
      op(kOpcodeGainMap, gainMapParameters(area(0, 0, 24, 32), 2, 2, 1, 1, 0, 0, {{1.0f, 1.2f, 0.8f, 1.1f}})),
      op(kOpcodeDeltaPerRow, perLineParameters(area(0, 0, 24, 32), ramp(24, 0.0f, 0.002f)))}},
    {"List1PolynomialBeforeTheTableThenList2", false, "5",
     {op(kOpcodeMapPolynomial, mapPolynomialParameters(area(0, 0, 30, 40), {0.0, 0.5}))},
     {op(kOpcodeScalePerRow, perLineParameters(area(0, 0, 24, 32), ramp(24, 1.0f, 0.01f)))},
     tableOf(4096, 2.5, 3)},
    {"ChainMethodLeavesGainMapToTheChain", false, "6", {},
     {op(kOpcodeGainMap, gainMapParameters(area(0, 0, 24, 32), 2, 2, 1, 1, 0, 0, {{1.5f, 1.5f, 1.5f, 1.5f}})),
      op(kOpcodeMapPolynomial, mapPolynomialParameters(area(0, 0, 24, 32), {0.02, 0.9}))}},
    {"LinearList2MapTablePlanes1And2", true, "5", {},
     {op(kOpcodeMapTable, mapTableParameters(area(1, 1, 23, 31, 1, 2, 1, 1), tableOf(65536, 0.8, 100)))}},
    {"LinearList2GainMapThreeMapPlanes", true, "5", {},
     {op(kOpcodeGainMap, gainMapParameters(area(0, 0, 24, 32, 0, 3), 3, 3, 0.5, 0.5, 0, 0,
                                           {ramp(9, 1.0f, 0.05f), ramp(9, 1.1f, 0.02f), ramp(9, 0.9f, 0.04f)}))}},
    {"LinearList2WarpRectilinear", true, "5", {},
     {op(kOpcodeWarpRectilinear, warpRectilinearParameters(kWarp3, 0.48, 0.52))}},
    {"LinearList2WarpFisheye", true, "5", {},
     {op(kOpcodeWarpFisheye, warpFisheyeParameters({{0.9, 0.05, 0.01, 0.0}}, 0.5, 0.5))}},
    {"LinearList1FixBadPixelsList", true, "5",
     {op(kOpcodeFixBadPixelsList, fixBadPixelsListParameters(0, {{8, 9}}, {{15, 15, 17, 18}}))}, {}},
    {"LinearList2DeltaPerColumnPlane2", true, "5", {},
     {op(kOpcodeDeltaPerColumn, perLineParameters(area(0, 0, 24, 32, 2, 1), ramp(32, 0.0f, 0.01f)))}},
};

class DNGOpcodesTest : public RawImageFixture {
protected:
    // Gives the base file without samples or opcodes; each test adds its own before opening it.
    // The method has to be the same string later passed to open().
    dngSpec_s spec(bool linear, const char* method) {
        dngSpec_s s = camera({method});
        if (linear) {
            // A camera class that takes linear data, so the method stays the record's.
            bk::Ref<bk::String> yes = bk::String::create("1 == 1");
            bk::Ref<bk::Dictionary> plugin = bk::Dictionary::create({{"isSupportedAsLinearizedDNG", yes.get()}});
            records[key] = cameraRecord({method}, "CRawImageAdobeDNG", nullptr, plugin.get());
        }
        s.width = kWidth;
        s.height = kHeight;
        s.linearRaw = linear;
        s.activeArea = kActive;
        // Linear data needs a black and a white level for each of its three planes, whereas the
        // mosaic has one plane with a 2 x 2 black pattern and a single white level.
        if (linear) {
            s.blackLevel = {kBlack[0], kBlack[1], kBlack[2]};
            s.whiteLevel = {uint32_t(kWhite), uint32_t(kWhite), uint32_t(kWhite)};
        } else {
            s.blackLevelRepeatDim = {2, 2};
            s.blackLevel = kBlack;
            s.whiteLevel = {uint32_t(kWhite)};
        }
        return s;
    }

    Reference reference;
};

class SensorOpcodes : public DNGOpcodesTest, public ::testing::WithParamInterface<SensorCase> {};

// Runs the file's opcodes twice, once in the raw image and once in the script, and allows a
// difference of 1 for rounding. The script works on the full stored image, the raw image returns
// only the active area, so the comparison has to shift between the two.
TEST_P(SensorOpcodes, ProcessedSamplesFollowTheFormula) {
    const SensorCase& c = GetParam();
    if (!reference.available()) GTEST_SKIP() << "no python3 with numpy (scripts/install-deps installs python3-numpy)";
    dngSpec_s s = spec(c.linear, c.method);
    s.samples = storedSamples(c.linear, c.withZeros);
    s.linearizationTable = c.table;
    // A list is set only when the case has opcodes, so the other cases do not store a list with
    // zero entries.
    if (!c.list1.empty()) s.opcodeList1 = opcodeList(c.list1);
    if (!c.list2.empty()) s.opcodeList2 = opcodeList(c.list2);
    CRawImage* raw = open(s, c.method);
    ASSERT_NE(raw, nullptr);
    const uint32_t spp = c.linear ? 3 : 1;

    // The decoded samples: the file's through its table. The reference starts from them, or from the file's
    // when OpcodeList1 comes before the table.
    std::vector<uint16_t> decodedSamples = s.samples;
    // A sample beyond the end of the table takes its last entry. In the case with tableOf(4096,
    // 2.5, 3) a stored 100 decodes to 253.
    for (auto& v : decodedSamples)
        if (!c.table.empty()) v = c.table[std::min<size_t>(v, c.table.size() - 1)];
    // This choice and the table put into the job below must go together: decoded samples with an
    // empty table, or stored samples with the real one. Mixing them would apply the table twice or
    // not at all.
    const std::vector<uint16_t>& start = c.list1.empty() ? decodedSamples : s.samples;
    std::ostringstream job;
    // The lists go over as the bytes stored in the file, so the script parses them on its own. The
    // skip list comes from the raw image's own selection, which keeps the opcodes handled by the
    // decoder or the filter chain out of the expected values too.
    job << "\"mode\": \"sensor\", \"width\": " << kWidth << ", \"height\": " << kHeight << ", \"planes\": " << spp
        << ", \"mosaic\": " << (c.linear ? "false" : "true") << ", \"list1\": \"" << hex(s.opcodeList1)
        << "\", \"list2\": \"" << hex(s.opcodeList2) << "\", \"table\": " << jsonList(c.list1.empty() ? std::vector<uint16_t>() : c.table)
        << ", \"activeArea\": [" << kActiveX << ", " << kActiveY << ", " << kActiveW << ", " << kActiveH
        << "], \"black\": " << jsonList(kBlack) << ", \"white\": " << kWhite
        << ", \"skip\": " << skipped(dngOpcodeSelection(*raw));
    // Samples are 16 bits wide, hence two bytes each, and one double comes back for each of them.
    const std::vector<double> expected = reference.run(job.str(), start.data(), start.size() * 2, start.size());
    ASSERT_FALSE(expected.empty()) << "the reference refused the lists";

    const std::shared_ptr<CSensorData> processed = raw->paddedSensorData();
    ASSERT_EQ(processed->width(), uint32_t(kActiveW));
    ASSERT_EQ(processed->height(), uint32_t(kActiveH));
    // Counts samples that differ from the decoded ones. Agreement alone would also be reached if
    // both sides left the opcode out.
    int changed = 0;
    for (int32_t y = 0; y < kActiveH; ++y)
        for (int32_t x = 0; x < kActiveW * int32_t(spp); ++x) {
            // Maps an active-area sample to its place in the stored image. The first one is at 3 *
            // 40 + 5 = 125 in a mosaic and at 375 in linear data, where x counts samples and not
            // pixels and so runs to 95.
            const size_t at = size_t(y + kActiveY) * kWidth * spp + size_t(kActiveX) * spp + size_t(x);
            const int got = processed->row(uint32_t(y))[x], want = int(expected[at]);
            changed += got != decodedSamples[at];
            ASSERT_LE(std::abs(got - want), 1) << "sample " << x << ", row " << y << " (active area)";
        }
    EXPECT_GT(changed, 0) << "nothing changed: the case tests nothing";
    // The decoded samples stay as decoded.
    const std::shared_ptr<CSensorData> decoded = raw->unpaddedSensorData();
    // Runs after the processed data has been produced, so an opcode that wrote into the decoded
    // buffer would show here. Whole rows are compared, including the margins outside the active
    // area.
    for (uint32_t y = 0; y < kHeight; ++y)
        ASSERT_EQ(std::memcmp(decoded->row(y), decodedSamples.data() + size_t(y) * kWidth * spp, size_t(kWidth) * spp * 2), 0)
            << "decoded row " << y;
}

// The case name becomes part of the test name, so it has to be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, SensorOpcodes, ::testing::ValuesIn(kSensorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- OpcodeList3 through the filter

struct ChainCase {
    const char* name;
    const char* method;
    std::vector<opcodeRecord_s> list3;
    // The chain image: its extent and where the active area lies in it.
    FLRect extent = FLRect::make(0, 0, kActiveW, kActiveH);
    // The origin is the active area's top-left corner in chain coordinates, where y grows upwards;
    // at full size that is (0, 24). In the half-size case the area measures 16 x 12 and starts at
    // (-2, 10), so the 12 x 9 extent cuts off two columns on either side, one row at the top and
    // two at the bottom.
    double scale = 1, originX = 0, originY = kActiveH;
    // Plants red zeros for FixBadPixelsConstant to find; the other samples are never 0.
    bool withZeros = false;
    // The list of the opcodes before the lens model (methods without the chain).
    bool beforeLens = false;
};

std::ostream& operator<<(std::ostream& os, const ChainCase& c) { return os << c.name; }

// The method 5 cases with beforeLens set use the list for the part before the lens model, the
// others the list after it. Opcodes expected to be left out have strong effects, such as a uniform
// gain of 2, so applying one by mistake is far outside the tolerance.
const ChainCase kChainCases[] = {
    {"MapPolynomialAndMapTable", "6",
     {op(kOpcodeMapPolynomial, mapPolynomialParameters(area(1, 3, 21, 30, 0, 3), {0.01, 1.1, -0.2})),
      op(kOpcodeMapTable, mapTableParameters(area(0, 0, 24, 32, 1, 1, 2, 2), tableOf(40000, 1.3, 11)))}},
    {"PerLinePitchesOddOffsets", "6",
     {op(kOpcodeDeltaPerRow, perLineParameters(area(1, 0, 24, 32, 0, 2, 2, 1), ramp(12, 0.01f, 0.01f))),
      op(kOpcodeScalePerColumn, perLineParameters(area(0, 3, 24, 32, 2, 1, 1, 3), ramp(10, 0.9f, 0.05f))),
      op(kOpcodeScalePerRow, perLineParameters(area(0, 0, 24, 32, 1, 1), ramp(24, 1.0f, 0.02f))),
      op(kOpcodeDeltaPerColumn, perLineParameters(area(0, 1, 24, 32, 0, 3, 1, 2), ramp(16, -0.01f, 0.004f)))}},
    {"FixBadPixelsConstantAndList", "6",
     {op(kOpcodeFixBadPixelsConstant, fixBadPixelsConstantParameters(0, 0)),
      op(kOpcodeFixBadPixelsList, fixBadPixelsListParameters(0, {{2, 3}, {20, 30}}, {{9, 12, 11, 16}}))},
     FLRect::make(0, 0, kActiveW, kActiveH), 1, 0, kActiveH, true},
    {"WarpFisheye", "6", {op(kOpcodeWarpFisheye, warpFisheyeParameters({{0.95, 0.04, 0.0, 0.0}}, 0.45, 0.5))}},
    {"GainMapWithoutTheChain", "5",
     {op(kOpcodeGainMap, gainMapParameters(area(0, 1, 24, 32, 0, 3, 1, 2), 2, 3, 1, 0.5, 0, 0, {{0.5f, 1.5f, 0.7f, 1.4f, 0.6f, 1.6f}}))},
     FLRect::make(0, 0, kActiveW, kActiveH), 1, 0, kActiveH, false, true},
    {"FixVignetteRadialWithoutTheChain", "5",
     {op(kOpcodeFixVignetteRadial, fixVignetteRadialParameters({0.2, 0.05, 0.01, 0, 0}, 0.4, 0.55))},
     FLRect::make(0, 0, kActiveW, kActiveH), 1, 0, kActiveH, false, true},
    {"OnlyTheLensStagesOnesBeforeTheLensModel", "5",
     {op(kOpcodeMapPolynomial, mapPolynomialParameters(area(0, 0, 24, 32, 0, 3), {0.1, 0.8})),
      op(kOpcodeWarpRectilinear, warpRectilinearParameters(kWarp3, 0.5, 0.5)),
      op(kOpcodeFixVignetteRadial, fixVignetteRadialParameters({0.2, 0.05, 0.01, 0, 0}, 0.4, 0.55))},
     FLRect::make(0, 0, kActiveW, kActiveH), 1, 0, kActiveH, false, true},
    {"TheOthersAfterIt", "5",
     {op(kOpcodeGainMap, gainMapParameters(area(0, 0, 24, 32, 0, 3), 2, 2, 1, 1, 0, 0, {{2, 2, 2, 2}})),
      op(kOpcodeMapPolynomial, mapPolynomialParameters(area(0, 0, 24, 32, 0, 3), {0.1, 0.8})),
      op(kOpcodeWarpRectilinear, warpRectilinearParameters(kWarp3, 0.5, 0.5))}},
    {"ChainOpcodesLeftToTheChain", "6",
     {op(kOpcodeGainMap, gainMapParameters(area(0, 0, 24, 32, 0, 3), 2, 2, 1, 1, 0, 0, {{2, 2, 2, 2}})),
      op(kOpcodeMapPolynomial, mapPolynomialParameters(area(0, 0, 24, 32, 0, 3), {0.0, 0.5})),
      op(kOpcodeWarpRectilinear, warpRectilinearParameters(kWarp3, 0.5, 0.5))}},
    {"TrimBoundsNarrowsTheLaterOnes", "6",
     {op(kOpcodeTrimBounds, trimBoundsParameters(4, 6, 20, 26)),
      op(kOpcodeWarpFisheye, warpFisheyeParameters({{1.05, -0.05, 0.0, 0.0}}, 0.5, 0.5)),
      op(kOpcodeMapPolynomial, mapPolynomialParameters(area(0, 0, 24, 32, 0, 3), {0.1, 0.8}))}},
    {"ScaledAndCroppedChainImage", "5",
     {op(kOpcodeDeltaPerRow, perLineParameters(area(0, 0, 24, 32, 0, 3, 1, 1), ramp(24, 0.0f, 0.01f))),
      op(kOpcodeWarpFisheye, warpFisheyeParameters({{0.95, 0.04, 0.0, 0.0}}, 0.45, 0.5)),
      op(kOpcodeFixVignetteRadial, fixVignetteRadialParameters({0.3, 0, 0, 0, 0}, 0.4, 0.6))},
     FLRect::make(0, 0, 12, 9), 0.5, -2, 10},
};

class ChainOpcodes : public DNGOpcodesTest, public ::testing::WithParamInterface<ChainCase> {};

// Half-float values in [0, 1] (RGBA rows, top row first), some red samples 0.
std::vector<float> chainInput(size_t w, size_t h, bool withZeros) {
    std::mt19937 rng(7);
    std::vector<float> v(4 * w * h);
    // Alpha stays 1 and colours lie between 0.05 and 0.95. Rounding them to half floats beforehand
    // means that a difference from the input later comes from an opcode and not from storing the
    // input in half precision.
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = (i % 4 == 3) ? 1.0f : vecHalfToFloat(vecFloatToHalf(0.05f + 0.9f * float(rng() % 10000) / 10000.0f));
    // Rows count from the top here. The zeros at columns 10 and 11 of row 10 are side by side, so
    // each has a bad pixel as its direct neighbour; multiplying by 4 picks the red component.
    if (withZeros)
        for (size_t at : {w * 3 + 4, w * 10 + 10, w * 10 + 11, w * 17 + 25}) v[4 * at] = 0.0f;
    return v;
}

// Feeds a synthetic image to the filter on its own, so neither the sensor samples nor the rest of
// the chain affect the result. The opened file only supplies the opcode list and the selection.
TEST_P(ChainOpcodes, FilterOutputFollowsTheFormula) {
    const ChainCase& c = GetParam();
    if (!reference.available()) GTEST_SKIP() << "no python3 with numpy (scripts/install-deps installs python3-numpy)";
    dngSpec_s s = spec(false, c.method);
    s.opcodeList3 = opcodeList(c.list3);
    CRawImage* raw = open(s, c.method);
    ASSERT_NE(raw, nullptr);
    bk::Ref<RAWDNGOpcodeList> list = dngOpcodeList3(*raw, c.beforeLens);
    ASSERT_TRUE(list);
    // What the list leaves out: the lens stage's opcodes, or before the lens model all but its gain maps
    // and vignettes.
    opcodeSelection_s selection = dngOpcodeSelection(*raw);
    // The inverted mask skips everything except the three named opcodes. Of a polynomial, a warp
    // and a vignette, just the vignette is then left for the script to apply.
    selection.skippedIDs = c.beforeLens ? ~((1u << kOpcodeGainMap) | (1u << kOpcodeFixVignetteRadial) | (1u << kOpcodeTrimBounds))
                                        : selection.skippedIDs | kChainOpcodeIDs;

    const size_t w = size_t(c.extent.width), h = size_t(c.extent.height);
    auto input = std::make_shared<std::vector<float>>(chainInput(w, h, c.withZeros));
    // A pixel is four 4-byte floats, which makes 16 * w bytes to a row; the render call below uses
    // the same layout.
    FLImageRef image = FLImage::overBytes(input->data(), input->size() * 4, 16 * w, w, h, kFLFormatRGBAf, nullptr, input);
    bk::Ref<FLFilter> filter = RAWFilter::filterWithDefaultsForClass(RAWDNGOpcodeList3::filterClass());
    filter->setValue(image.get(), kFLInputImageKey);
    filter->setValue(list.get(), "inputDNGOpcodes");
    // Scale and origin must be the values given to the script under "map", otherwise the two sides
    // place the opcode areas differently.
    filter->setValue(FLVector::create({c.scale, c.scale}).get(), "inputScale");
    filter->setValue(FLVector::create({c.originX, c.originY}).get(), "inputOrigin");
    FLImageRef output = filter->outputImage();
    ASSERT_TRUE(output);
    std::vector<float> rendered(4 * w * h);
    ASSERT_TRUE(FLContext::contextWithOptions(nullptr)->render(output.get(), rendered.data(), 16 * w, c.extent,
                                                               kFLFormatRGBAf, nullptr));

    // The bounds and offsets are read from the list itself, so in this test they are inputs to the
    // comparison and not results of it.
    const opcodeImage_s& b = list->image();
    std::ostringstream job;
    job.precision(17);
    job << "\"mode\": \"rgb\", \"extent\": [" << c.extent.x << ", " << c.extent.y << ", " << w << ", " << h
        << "], \"map\": [" << c.originX << ", " << c.originY << ", " << c.scale << ", " << c.scale << ", "
        << list->offsetX() << ", " << list->offsetY() << "], \"bounds\": [" << b.left << ", " << b.top << ", "
        << b.right << ", " << b.bottom << "], \"list3\": \"" << hex(s.opcodeList3)
        << "\", \"skip\": " << skipped(selection);
    // The script reads four floats for each pixel but returns only three colours, which is why the
    // loop below indexes the input by 4 * i and the expected values by 3 * i.
    const std::vector<double> expected = reference.run(job.str(), input->data(), input->size() * 4, 3 * w * h);
    ASSERT_FALSE(expected.empty()) << "the reference refused the list";
    int changed = 0;
    for (size_t i = 0; i < w * h; ++i)
        for (size_t p = 0; p < 3; ++p) {
            const double got = rendered[4 * i + p], want = expected[3 * i + p];
            changed += got != (*input)[4 * i + p];
            // Every stage rounds to half floats, after single-precision arithmetic in the filter and double in
            // the reference: a step of a half float at the value for each.
            const double halfStep = std::ldexp(1.0, std::ilogb(std::max(std::fabs(want), 1.0 / 64)) - 10);
            // For an expected 0.7 the step is 2^-11, about 0.0005, so a list of three opcodes may
            // differ by about 0.0015. Opcodes that were left out count as well. The floor of 1/64
            // keeps the tolerance from shrinking to nothing near 0.
            ASSERT_NEAR(got, want, halfStep * double(c.list3.size()))
                << "pixel " << i % w << ", row " << i / w << " (top first), plane " << p;
        }
    EXPECT_GT(changed, 0) << "nothing changed: the case tests nothing";
}

INSTANTIATE_TEST_SUITE_P(Table, ChainOpcodes, ::testing::ValuesIn(kChainCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- TrimBounds

struct TrimCase {
    const char* name;
    int list;
    std::vector<uint32_t> rect;  // top, left, bottom, right in the list's coordinates
    uint32_t flags;
    geomRect_t crop;  // expected, in the active area's coordinates; empty size: refused
};

std::ostream& operator<<(std::ostream& os, const TrimCase& c) { return os << c.name; }

class TrimBoundsTest : public DNGOpcodesTest, public ::testing::WithParamInterface<TrimCase> {};

// Checks the crop rectangle alone, with no rendering and no numpy. The rectangle is put into
// whichever of the three lists the case names.
TEST_P(TrimBoundsTest, TrimBoundsNarrowTheCrop) {
    const TrimCase& c = GetParam();
    dngSpec_s s = spec(false, "6");
    const std::vector<uint8_t> list =
        opcodeList({op(kOpcodeTrimBounds, trimBoundsParameters(c.rect[0], c.rect[1], c.rect[2], c.rect[3]), c.flags)});
    (c.list == 1 ? s.opcodeList1 : c.list == 2 ? s.opcodeList2 : s.opcodeList3) = list;
    CRawImage* raw = open(s, "6");
    ASSERT_NE(raw, nullptr);
    // A zero width marks the refused cases. Opening such a file still succeeds; the exception
    // comes when the crop is asked for.
    if (c.crop.size.width == 0) {
        EXPECT_TRUE(throwsTelmora([&] { raw->effectiveCropRect(); }));
        return;
    }
    EXPECT_EQ(raw->effectiveCropRect(), c.crop);
    // Trimming narrows the crop but must leave the active area, given in stored coordinates, as it
    // was.
    EXPECT_EQ(raw->effectiveActiveRect(), makeGeomRect(kActiveX, kActiveY, kActiveW, kActiveH));
}

// Edges in the order top, left, bottom, right turn into x, y, width, height: {4, 6, 20, 26} gives
// (6, 4, 20, 16). For List1 the active origin is subtracted first, so left 10 and top 5 become 5
// and 2. Edges beyond the 32 x 24 image are clipped, {10, 20, 100, 100} leaving 12 x 14, while a
// rectangle wholly outside is an error unless the opcode is optional.
INSTANTIATE_TEST_SUITE_P(
    Lists, TrimBoundsTest,
    ::testing::Values(TrimCase{"List3", 3, {4, 6, 20, 26}, 0, makeGeomRect(6, 4, 20, 16)},
                      // Stored coordinates: the active area starts at (5, 3).
                      TrimCase{"List1", 1, {5, 10, 25, 30}, 0, makeGeomRect(5, 2, 20, 20)},
                      TrimCase{"List2", 2, {2, 3, 20, 30}, 0, makeGeomRect(3, 2, 27, 18)},
                      TrimCase{"List3BeyondTheImageIsClipped", 3, {10, 20, 100, 100}, 0, makeGeomRect(20, 10, 12, 14)},
                      TrimCase{"OptionalOutsideIsSkipped", 3, {40, 40, 50, 50}, kOpcodeFlagOptional,
                               makeGeomRect(0, 0, kActiveW, kActiveH)},
                      TrimCase{"OutsideIsRefused", 3, {40, 40, 50, 50}, 0, makeGeomRect(0, 0, 0, 0)},
                      TrimCase{"InsideOutIsRefused", 2, {20, 4, 10, 30}, 0, makeGeomRect(0, 0, 0, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The chain's OpcodeList3 stage

// The filter-chain methods hand the List3 opcodes to the chain builder with the active area's top-left
// corner after the crop; the builder places the stage.
TEST_F(DNGOpcodesTest, ChainParametersCarryListThreeAndItsOrigin) {
    const opcodeRecord_s trim = op(kOpcodeTrimBounds, trimBoundsParameters(4, 6, 20, 26));
    const opcodeRecord_s polynomial = op(kOpcodeMapPolynomial, mapPolynomialParameters(area(0, 0, 24, 32, 0, 3), {0.0, 0.5}));
    // When stage is false the origin is not looked at, so those cases leave it at 0.
    struct Case {
        const char* method;
        std::vector<opcodeRecord_s> list3;
        bool stage;
        double originX, originY;
    };
    // The trim leaves a 20 x 16 crop at (6, 4). Seen from the crop's bottom-left corner, the
    // active area's top-left corner is at x = -6 and y = 16 + 4 = 20. A list with nothing but a
    // trim gets no stage, and neither does method 5.
    const Case cases[] = {
        {"6", {polynomial}, true, 0, kActiveH},
        {"8", {trim, polynomial}, true, -6, 4 + 16},
        {"6", {trim}, false, 0, 0},
        {"5", {polynomial}, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.method << " with " << c.list3.size() << " opcodes");
        dngSpec_s s = spec(false, c.method);
        s.opcodeList3 = opcodeList(c.list3);
        CRawImage* raw = open(s, c.method);
        ASSERT_NE(raw, nullptr);
        bk::Ref<bk::MutableDictionary> p = raw->filterChainParameters(4);
        const auto* list = flAs<RAWDNGOpcodeList>(p->get("inputDNGOpcodes"));
        const auto* origin = flAs<FLVector>(p->get("inputDNGOpcodeOrigin"));
        bk::Ref<bk::Array> render = buildRenderFilterArrayV7(1, p.get(), 4, 4, nullptr);
        // Looks for the stage by class name anywhere in the render filters; its position among
        // them is not checked.
        bool staged = false;
        for (size_t i = 0; i < render->count(); ++i)
            staged |= flAs<FLFilter>(render->at(i))->className() == "RAWDNGOpcodeList3";
        EXPECT_EQ(staged, c.stage);
        // Without a stage both parameters have to be absent, not just the list.
        if (!c.stage) {
            EXPECT_FALSE(list);
            EXPECT_FALSE(origin);
            continue;
        }
        ASSERT_TRUE(list && origin);
        // The trim opcode is still in the list although it has already shaped the crop, so the
        // count includes it.
        EXPECT_EQ(list->opcodes().size(), c.list3.size());
        EXPECT_EQ(origin->component(0), c.originX);
        EXPECT_EQ(origin->component(1), c.originY);
        // Derives the origin a second time from the crop the raw image reports, which ties the
        // fixed numbers of the table to the rectangle the chain really uses. The y term adds the
        // height because the chain counts upwards from the bottom of the crop.
        const geomRect_t crop = raw->scaledCropRect();
        EXPECT_EQ(origin->component(0), -double(crop.origin.x));
        EXPECT_EQ(origin->component(1), double(crop.origin.y) + crop.size.height);
    }
}

}  // namespace
