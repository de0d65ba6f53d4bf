/*
 * Checks the sequence of OpenCL steps that turns a Bayer mosaic into interleaved RGB, by reading
 * the host buffers in env->mems after the steps have run. The first test replays the sequence with
 * C++ references and, as a rule, feeds a reference from the device's own buffer rather than from
 * an earlier expected value, so a difference shows at the step that made it. The second test uses
 * no reference: it processes one area whole, then in sixteen pieces, and requires the same pixels.
 * Both start from one record with the corrections on, and the fixture builds the noise tables from
 * that same record.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "recon/opencl/NoiseTableLayout.h"
#include "recon/opencl/reference/CorrectionsReference.h"
#include "recon/opencl/reference/ReconstructionReference.h"
#include "recon/opencl/tests/RawTestSupport.h"

namespace {

using namespace rawtest;

// Every correction on, with parameters that make each of them act on a random mosaic.
reconstructionDataV4_s correctedRecord() {
    // The one-pass switch, the moire switch and the chromatic aberration parameters are not set
    // here; the tests choose them per case on their own copy of the record.
    reconstructionDataV4_s r = plainBayerRecord();
    r.despeckleBlackNoiseEnabled = true;
    r.blackDespeckleNoiseFactor = 3.0f;
    r.SPEEnabled = true;
    r.SPEHotNoiseFactor = 4.0f;
    r.SPEDeadNoiseFactor = 4.0f;
    r.SPEDeadNoticeabilityFactor = 0.5f;
    r.DESEnabled = true;
    r.DESNoiseFactor = 1.0f;
    r.DESSignalToNoiseThreshold = 2.0f;
    r.DESDoEarlyOut = 1;
    r.DESEarlyOutFactor = 0.5f;
    r.DESDoRed = r.DESDoGreen = r.DESDoBlue = 1;
    r.DESCloseThreshold = 10.0f;
    r.HREnabled = true;
    r.HRGreenClip = 1.0f;
    r.adaptiveNormalizationNoiseFactor = 1.0f;
    return r;
}

// n counts samples, not pixels, so an interleaved RGB buffer needs three times its pixel count.
// The result is a copy and keeps its values when the buffer is written again.
std::vector<uint16_t> plane(const uint16_t* p, size_t n) { return std::vector<uint16_t>(p, p + n); }

// The first index where a and b differ by more than tolerance, or -1.
long firstDifference(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, int tolerance = 0) {
    // Unequal sizes give index 0, which a caller expecting -1 sees as a failure. The return also
    // lets the loop below index both vectors up to a.size().
    if (a.size() != b.size()) return 0;
    // With a = {5, 7} and b = {5, 9}, tolerance 1 gives index 1 because 2 > 1, and tolerance 2
    // gives -1.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::abs(int(a[i]) - int(b[i])) > tolerance) return long(i);
    return -1;
}

struct SequenceReference : testing::Test {
    void SetUp() override {
        if (!openCLDeviceAvailable(CL_DEVICE_TYPE_CPU)) GTEST_SKIP() << "no OpenCL platform offers a CPU device";
        // Built once per test and lent to the environments that the test creates. Changes a test
        // makes to its own record do not reach these tables, so fields that shape the tables have
        // to be set in correctedRecord.
        tables = std::make_unique<NoiseTables>(correctedRecord());
        // A fatal failure in SetUp keeps the test body from running, so the tests use tables
        // without checking it again.
        ASSERT_TRUE(tables->ok);
    }
    // For tables of 16-bit entries. The reciprocal and high-frequency tables hold int32_t and
    // float, so the tests cast those two themselves.
    const uint16_t* table(int i) const { return static_cast<const uint16_t*>(tables->t.tables[i]); }
    std::unique_ptr<NoiseTables> tables;
};

// Each launched step of the sequence equals its C++ reference applied to the step before it, as the
// read-backs into every host buffer show.
TEST_F(SequenceReference, EachStepEqualsItsReferenceInsideTheSequence) {
    const int32_t w = 64, h = 48;
    const size_t n = size_t(w) * size_t(h);
    // Flags, chromatic aberration and path are crossed, which makes 3 x 2 x 3 = 18 runs of the
    // sequence.
    for (uint32_t flags : {0u, kAutoVectorizer, kGPU}) {
        for (bool chromatic : {false, true}) {
            for (const char* path : {"standard", "one pass", "moire"}) {
                SCOPED_TRACE(testing::Message() << "flags " << flags << " CA " << chromatic << " " << path);
                // The path is told apart by its first letter, so a renamed or added path must keep
                // 's', 'o' and 'm' distinct.
                const bool onePass = path[0] == 'o', moire = path[0] == 'm';
                reconstructionDataV4_s r = correctedRecord();
                r.onePassDemosaic = onePass;
                r.moireSuppressionEnabled = moire;
                if (chromatic) {
                    r.CAParameters.ChAber_SW_Extended = 1;
                    const uint16_t radius[8] = {0, 8, 16, 24, 32, 40, 48, 56};
                    const int16_t scale[8] = {0, 2, 4, 5, 6, 7, 8, 9};
                    for (int i = 0; i < 8; ++i) {
                        r.CAParameters.CA_red[i] = r.CAParameters.CA_blu[i] = radius[i];
                        r.CAParameters.RG[i] = scale[i];
                        // Blue gets the negated scale, so a mix-up of the two channels changes the
                        // result: index 3 has RG 5 and BG -5.
                        r.CAParameters.BG[i] = int16_t(-scale[i]);
                    }
                }
                RawEnvironment e(r, flags, &tables->t);
                ASSERT_TRUE(e.ok);
                openCLRawEnvironment_s* env = e.env.get();
                ASSERT_TRUE(allocateBuffers(w, h, env, -1));
                // The seed depends on the flags alone, so the six runs that share a flag set also
                // share one mosaic.
                Mosaic m(w, h, 21 + flags, 0, 16383);
                resetSharedBufferShapes(&env->C);
                // The input advances w = 64 samples per row and the RGB output 3w = 192. The noise
                // tables are uploaded after this allocation and before the launch.
                ASSERT_TRUE(allocateOpenCLBuffers(&env->C, env->dataV4, m.samples.data(), uint64_t(w), env->mems[18],
                                                  uint64_t(w) * 3, nullptr));
                ASSERT_TRUE(uploadNoiseTables(&env->C, &tables->t, &env->T));
                ASSERT_TRUE(openCLDemosaicTileProcBayer(env));
                // The device buffers can go now, because the checks below read host memory only.
                releaseSharedBuffers(&env->C);

                const despeckleArgs_s t = despeckleThresholds(r);
                // Filled by position, and the order is not that of despeckleArgs_s: low comes last
                // here.
                const despeckleThresholds_s rt{t.high, t.black, t.twiceDark, t.recip, t.low};
                const blackAndGain_s bg = blackAndGain(r);
                // There are four values because a Bayer cell has two green sites. Each has its own
                // black level, while both share the gain gG.
                const int32_t black[4] = {bg.a, bg.b, bg.c, bg.d}, gain[4] = {bg.gR, bg.gG, bg.gG, bg.gB};
                std::vector<uint16_t> want(n), in = m.samples;
                // With flags 0, despeckling, black subtraction and premultiplication are checked
                // as one step, straight from the mosaic to mems[3]. With other flags, mems[1]
                // holds the despeckled mosaic in between and is checked separately.
                const bool combined = flags == 0;
                if (combined) {
                    referenceBlackDespeckleSubtractPremul(in.data(), want.data(), w, h, rt, black, gain);
                } else {
                    std::vector<uint16_t> despeckled(n);
                    referenceBlackDespeckle(in.data(), despeckled.data(), w, h, rt);
                    EXPECT_EQ(firstDifference(plane(env->mems[1], n), despeckled), -1) << "black despeckle";
                    // Reads the device's despeckled buffer, not the expected one, so a mismatch
                    // reported just above does not cause a second one here.
                    referenceBlackSubtractAndPremultiply(plane(env->mems[1], n).data(), want.data(), w, h, black, gain);
                }
                EXPECT_EQ(firstDifference(plane(env->mems[3], n), want), -1) << "black subtraction";

                // One table per site of the Bayer cell, with the green table entered twice. The
                // stuck pixel and general despeckle references both use this array.
                const uint16_t* noiseWidth[4] = {table(kRedNoisePerceptualTable), table(kGreenNoisePerceptualTable),
                                                 table(kGreenNoisePerceptualTable), table(kBlueNoisePerceptualTable)};
                referenceStuckPixelElimination(env->mems[3], want.data(), w, h, noiseWidth,
                                               fixedPoint(r.SPEHotNoiseFactor, 12), fixedPoint(r.SPEDeadNoiseFactor, 12),
                                               fixedPoint(r.SPEDeadNoticeabilityFactor, 12));
                EXPECT_EQ(firstDifference(plane(env->mems[4], n), want), -1) << "stuck pixels";

                // Filled by position. The closing 10 equals the 10.0f that correctedRecord stores
                // in DESCloseThreshold; it is a literal, so a new value in the record does not
                // reach it.
                const generalDespeckleArgs_s ga{fixedPoint(r.DESNoiseFactor, 12),
                                                fixedPoint(r.DESSignalToNoiseThreshold, 12),
                                                r.DESDoEarlyOut,
                                                fixedPoint(r.DESEarlyOutFactor, 12),
                                                r.DESDoRed,
                                                r.DESDoGreen,
                                                r.DESDoBlue,
                                                r.DESTaperMethod,
                                                10};
                referenceGeneralDespeckle(env->mems[4], want.data(), w, h, noiseWidth, table(kPerceptualTable), ga,
                                          r.DESMethod);
                EXPECT_EQ(firstDifference(plane(env->mems[5], n), want), -1) << "general despeckle";

                const highlightLimits_s hl = highlightLimits(r);
                // Scales by 819/1024, just under four fifths: 10000 * 819 = 8190000, and shifting
                // right by 10 gives 7998. Inputs from 0 to 81940 fit the 16-bit result; 81941
                // would wrap to 0.
                auto low16 = [](int32_t v) { return uint16_t((uint32_t(v) * 819u) >> 10); };
                // The fourth lane of both vectors is unused padding set to 0. The last two members
                // are the red and blue means, halved by a shift that drops the remainder.
                const highlightArgs_s ha{low16(hl.redMax),
                                         low16(hl.greenMax),
                                         low16(hl.blueMax),
                                         65535,
                                         {hl.redMax, hl.greenMax, hl.blueMax, 0},
                                         {hl.r8, hl.g8, hl.b8, 0},
                                         (hl.redMax + hl.blueMax) >> 1,
                                         (hl.r8 + hl.b8) >> 1};
                referenceHighlightRecovery(env->mems[5], want.data(), w, h, ha);
                EXPECT_EQ(firstDifference(plane(env->mems[7], n), want), -1) << "highlight recovery";

                // The mosaic that the demosaic steps read: mems[7] after highlight recovery, or
                // mems[6] when chromatic aberration correction runs after it.
                const uint16_t* corrected = env->mems[7];
                if (chromatic) {
                    const chromaticAberrationSlopes_s s = chromaticAberrationArgs(r.CAParameters);
                    // Zeroed first, then filled array by array. The copy sizes come from the
                    // source arrays, so the destination arrays must be at least as large.
                    chromaticAberrationArgs_s ca{};
                    std::memcpy(ca.redRadius, s.redRadius, sizeof s.redRadius);
                    std::memcpy(ca.redScale, s.redScale, sizeof s.redScale);
                    std::memcpy(ca.redSlope, s.redSlope, sizeof s.redSlope);
                    std::memcpy(ca.blueRadius, s.blueRadius, sizeof s.blueRadius);
                    std::memcpy(ca.blueScale, s.blueScale, sizeof s.blueScale);
                    std::memcpy(ca.blueSlope, s.blueSlope, sizeof s.blueSlope);
                    // For the 64 x 48 tile the centre is 36 across and 28 down, that is, half the
                    // size plus 4 on both axes.
                    ca.centre[0] = float(w) * 0.5f + 4.0f;
                    ca.centre[1] = float(h) * 0.5f + 4.0f;
                    referenceChromaticAberration(env->mems[7], want.data(), w, h, ca);
                    // Float arithmetic: one either way.
                    EXPECT_EQ(firstDifference(plane(env->mems[6], n), want, 1), -1) << "chromatic aberration";
                    corrected = env->mems[6];
                }

                const reconstructionTables_s rtables{
                    table(kGreenNoiseTable),
                    table(kPerceptualTable),
                    {table(kRedNoisePerceptualTable), table(kGreenNoisePerceptualTable),
                     table(kBlueNoisePerceptualTable)},
                    static_cast<const int32_t*>(tables->t.tables[kReciprocal2Table]),
                    static_cast<const float*>(tables->t.tables[kHighFrequencyTable])};
                const int32_t noise = fixedPoint(r.adaptiveNormalizationNoiseFactor, 14);
                // The diagonal of the colour matrix: red from red, green from green, blue from
                // blue.
                const int32_t weights[3] = {diagonalWeight(r.RVector[0]), diagonalWeight(r.GVector[1]),
                                            diagonalWeight(r.BVector[2])};
                const std::vector<uint16_t> result = plane(env->mems[18], n * 3);
                if (moire) {
                    // The moire path works on planes of half the width and height, here 32 x 24 =
                    // 768 pixels or 2304 samples, and returns to full size at the green step.
                    // Halving needs an even w and h.
                    const int32_t hw = w / 2, hh = h / 2;
                    const size_t hn = size_t(hw) * size_t(hh);
                    const std::vector<uint16_t> half = referenceHalfSizeImage(corrected, w, h);
                    EXPECT_EQ(firstDifference(plane(env->mems[9], hn * 3), half), -1) << "half-size image";
                    const std::vector<uint16_t> hf = referenceHighFrequency(corrected, w, h, rtables.highFrequency);
                    EXPECT_EQ(firstDifference(plane(env->mems[10], hn), hf), -1) << "high frequency";
                    EXPECT_EQ(firstDifference(plane(env->mems[11], hn * 3),
                                              referencePerceptual(plane(env->mems[9], hn * 3), table(kPerceptualTable))),
                              -1)
                        << "perceptual";
                    const noiseTableParams_s& v = env->V;
                    const powerBlurArguments_s pa{v.highFrequencyThreshold, v.iradius, v.maxradius,
                                                  v.noAntiAliasingFilter, v.noiseFactor};
                    const _noiseVars& nv = env->N;
                    // Noise model for the blur passes that compute with it instead of relying on
                    // the tables alone. Its values come from env->N, so the reference works with
                    // the same numbers as the environment.
                    powerBlurModel_s model{};
                    for (int c = 0; c < 3; ++c) {
                        model.ifactor[c] = nv.ifactor4[c];
                        model.black[c] = nv.blacklevel4[c];
                        model.dark2[c] = nv.darknoise24[c];
                        model.a[c] = nv.coeffA4[c];
                        model.b[c] = nv.coeffB4[c];
                        model.c[c] = nv.coeffC4[c];
                    }
                    // Which blur passes take the noise model depends on the flags. With 0 none
                    // does; with kAutoVectorizer the square and horizontal passes do; with kGPU
                    // all three do. A pass with the model may differ by one, and a pass without it
                    // must match exactly.
                    const bool generic = flags != 0, gpu = (flags & kGPU) != 0;
                    // in and out are indices into env->mems. The passes form a chain, 11 to 12 to
                    // 13 to 14, and each also reads the high-frequency plane in mems[10].
                    struct blurStep_s {
                        powerBlurPass pass;
                        int32_t in, out;
                        bool model;
                        const char* what;
                    } blurs[] = {{powerBlurPass::square, 11, 12, generic, "power blur 3x3"},
                                 {powerBlurPass::horizontal, 12, 13, generic, "power blur horizontal"},
                                 {powerBlurPass::vertical, 13, 14, gpu, "power blur vertical"}};
                    for (const blurStep_s& b : blurs) {
                        const std::vector<uint16_t> want3 =
                            referencePowerBlur(b.pass, env->mems[b.in], env->mems[10], hw, hh, pa,
                                               b.model ? &model : nullptr, rtables);
                        EXPECT_EQ(firstDifference(plane(env->mems[b.out], hn * 3), want3, b.model ? 1 : 0), -1)
                            << b.what;
                    }
                    const std::vector<uint16_t> green =
                        referenceMoireGreen(corrected, env->mems[14], w, h, table(kGreenNoiseTable), noise);
                    EXPECT_EQ(firstDifference(plane(env->mems[16], n), green), -1) << "moire green";
                    // Unit weights here, because this path applies the colour weights in the
                    // monochrome noise step below. Passing the real weights to both would apply
                    // them twice.
                    const int32_t unit[3] = {kUnitColourWeight, kUnitColourWeight, kUnitColourWeight};
                    EXPECT_EQ(firstDifference(plane(env->mems[17], n * 3),
                                              referenceRedBlue(corrected, env->mems[16], w, h, unit, false)),
                              -1)
                        << "moire red and blue";
                    EXPECT_EQ(firstDifference(result, referenceMonochromeNoise(env->mems[17], env->mems[14], w, h,
                                                                               weights, false)),
                              -1)
                        << "monochrome noise";
                } else if (onePass) {
                    // Only the weights differ from the host's arguments. This path goes from the
                    // corrected mosaic to RGB in one step, so there is no green plane to check.
                    demosaicArguments_s a = kHostDemosaicArguments;
                    std::copy(weights, weights + 3, a.weights);
                    EXPECT_EQ(firstDifference(result, referenceDemosaic(corrected, w, h, rtables, noise, a)), -1)
                        << "demosaic";
                } else {
                    // The red and blue reference below takes this expected green rather than
                    // mems[16], so a green mismatch can also show up as a red and blue one.
                    const std::vector<uint16_t> green = referenceAdaptiveGreen(corrected, w, h, rtables, noise);
                    EXPECT_EQ(firstDifference(plane(env->mems[16], n), green), -1) << "green";
                    EXPECT_EQ(firstDifference(result, referenceRedBlue(corrected, green.data(), w, h, weights, false)),
                              -1)
                        << "red and blue";
                }
            }
        }
    }
}

// One sub-tile and the 16 quarter sub-tiles that cover it give the same pixels: every kernel's footprint
// stays within the border.
TEST_F(SequenceReference, OneSubTileEqualsItsSixteenQuarters) {
    // The tested area, 64 to 192 on both axes, leaves 64 pixels on each side. Even the 32-pixel
    // border therefore stays on the sensor, at 32 to 224, and no sub-tile touches an image edge.
    const Mosaic sensor(256, 256, 77, 0, 16383);
    struct Case {
        const char* what;
        bool moire, onePass;
        // Moire needs the wider border because its blurs run at half size, where 32 pixels are
        // only 16 samples.
        int32_t border;
    } cases[] = {{"standard", false, false, 16}, {"one pass", false, true, 16}, {"moire", true, false, 32}};
    for (const Case& c : cases) {
        for (uint32_t flags : {0u, kAutoVectorizer}) {
            SCOPED_TRACE(testing::Message() << c.what << " flags " << flags);
            reconstructionDataV4_s r = correctedRecord();
            r.moireSuppressionEnabled = c.moire;
            r.onePassDemosaic = c.onePass;
            RawEnvironment e(r, flags, &tables->t);
            ASSERT_TRUE(e.ok);
            openCLRawEnvironment_s* env = e.env.get();
            const IRect whole{64, 192, 64, 192};
            // Translates sensor coordinates into the output buffer, whose rows are
            // clMaxInternalTileWidth pixels long. With origin (48, 48) and width 160, row 64,
            // column 70, channel 1 is sample (16 * 160 + 22) * 3 + 1 = 7747. It reads the origin
            // from env at each call, so it fits only the sub-tile processed last.
            auto pixel = [&](int32_t row, int32_t col, int32_t k) {
                const size_t width = size_t(env->clMaxInternalTileWidth);
                return env->mems[18][(size_t(row - env->row) * width + size_t(col - env->col)) * 3 + size_t(k)];
            };
            ASSERT_TRUE(processRAWSubTile(env, &sensor.bitmap, whole, nullptr, 18, c.border));
            // Copied out before the quarters run, because they write their pixels to the same
            // mems[18].
            std::vector<uint16_t> one;
            for (int32_t row = whole.minrow; row < whole.maxrow; ++row)
                for (int32_t col = whole.mincol; col < whole.maxcol; ++col)
                    for (int k = 0; k < 3; ++k) one.push_back(pixel(row, col, k));
            std::vector<uint16_t> quarters(one.size());
            for (int32_t qy = 0; qy < 4; ++qy) {
                for (int32_t qx = 0; qx < 4; ++qx) {
                    // The order is minrow, maxrow, mincol, maxcol. For qy = 1 and qx = 2 this is
                    // 96, 128, 128, 160.
                    const IRect q{whole.minrow + 32 * qy, whole.minrow + 32 * (qy + 1), whole.mincol + 32 * qx,
                                  whole.mincol + 32 * (qx + 1)};
                    ASSERT_TRUE(processRAWSubTile(env, &sensor.bitmap, q, nullptr, 18, c.border));
                    // Each 32 x 32 piece lands at its place in a 128-pixel-wide image, in the
                    // sample order of one. The piece starting at row 96, column 128 begins at (32
                    // * 128 + 64) * 3 = 12480.
                    for (int32_t row = q.minrow; row < q.maxrow; ++row)
                        for (int32_t col = q.mincol; col < q.maxcol; ++col)
                            for (int k = 0; k < 3; ++k)
                                quarters[(size_t(row - whole.minrow) * 128 + size_t(col - whole.mincol)) * 3 +
                                         size_t(k)] = pixel(row, col, k);
                }
            }
            EXPECT_EQ(firstDifference(one, quarters), -1);
            // Something was computed.
            EXPECT_NE(std::count(one.begin(), one.end(), uint16_t(0)), long(one.size()));
        }
    }
}

}  // namespace
