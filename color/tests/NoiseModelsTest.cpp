#include "color/NoiseModels.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "testing/Expect.h"

namespace {

// An entry whose polynomial is the constant c below `threshold` seconds and c2 from there on.
noisePolynomialEntry_s constantEntry(uint32_t iso, double c, double threshold = 1000, double c2 = 0)
{
    return {iso, threshold, 1.0, {c, 0, 0, 0, 0}, 1.0, {c2, 0, 0, 0, 0}};
}

isoSegmentEntry_s segmentEntry(uint32_t iso, std::vector<std::vector<linearSegment_s>> channels)
{
    isoSegmentEntry_s e{iso, {}};
    for (uint32_t c = 0; c < channels.size(); ++c)
        e.channels.push_back({c, channels[c]});
    return e;
}

TEST(ParameterizedNoiseModel, TableModeInterpolatesAndHoldsTheEnds)
{
    CScopedAutoreleasePool pool;
    CParameterizedNoiseModel* m =
        CParameterizedNoiseModel::create({constantEntry(100, 2), constantEntry(200, 4), constantEntry(0, 99)});
    EXPECT_TRUE(m->tableMode);
    EXPECT_EQ(m->noise(150, 1), 3.0);
    EXPECT_EQ(m->noise(100, 1), 2.0);
    EXPECT_EQ(m->noise(50, 1), 2.0);
    EXPECT_EQ(m->noise(400, 1), 4.0); // the ISO-0 entry ends the table
    EXPECT_EQ(m->noise(400, 60), 8.0);
    EXPECT_EQ(m->channelNoise(150, 1), (std::vector<double>{3, 3, 3, 3}));
    EXPECT_EQ(CParameterizedNoiseModel::create({})->noise(100, 1), -1.0);
}

TEST(ParameterizedNoiseModel, FormulaModeAnswersListedISOsOnly)
{
    CScopedAutoreleasePool pool;
    CParameterizedNoiseModel* m = CParameterizedNoiseModel::create({constantEntry(100, 2), constantEntry(200, 4)});
    m->tableMode = false;
    EXPECT_EQ(m->noise(200, 1), 4.0);
    EXPECT_EQ(m->noise(150, 1), -1.0);
    EXPECT_EQ(m->noise(150, 60), -2.0);
}

TEST(ParameterizedNoiseModel, PolynomialInTheExposureTime)
{
    CScopedAutoreleasePool pool;
    // 1 + 2 (0.5 t) + 0.25 (0.5 t)^2 below 10 s; 5 - t from 10 s on (clipped at 0).
    const noisePolynomialEntry_s e{100, 10.0, 0.5, {1, 2, 0.25, 0, 0}, 1.0, {5, -1, 0, 0, 0}};
    CParameterizedNoiseModel* m = CParameterizedNoiseModel::create({e});
    EXPECT_DOUBLE_EQ(m->noise(100, 4), 1 + 2 * 2 + 0.25 * 4);
    EXPECT_DOUBLE_EQ(m->noise(100, 10), 0.0); // 5 - 10 < 0
    EXPECT_DOUBLE_EQ(m->noise(100, 3), 1 + 2 * 1.5 + 0.25 * 2.25);

    const noisePolynomialEntry_s linear{100, 1000, 1.0, {0, 1, 0, 0, 0}, 1.0, {0, 0, 0, 0, 0}};
    CParameterizedNoiseModel* l = CParameterizedNoiseModel::create({linear});
    EXPECT_EQ(l->noise(100, 60), 30.0 * 2.0); // limited to 30 s, then grows linearly
    EXPECT_EQ(l->noise(100, std::nan("")), 30.0);
}

TEST(ParameterizedNoiseModel, InterpolationThroughAnInfiniteValueIsRefused)
{
    CScopedAutoreleasePool pool;
    const double inf = std::numeric_limits<double>::infinity();
    CParameterizedNoiseModel* m = CParameterizedNoiseModel::create({constantEntry(100, inf), constantEntry(200, 4)});
    EXPECT_TRUE(throwsTelmora([&] { (void)m->noise(150, 1); }));
    EXPECT_EQ(m->noise(200, 1), 4.0);
}

TEST(NoiseModel, BaseModelCannotBeEvaluated)
{
    CScopedAutoreleasePool pool;
    CNoiseModel* m = CNoiseModel::create();
    EXPECT_TRUE(throwsTelmora([&] { (void)m->noise(100, 1); }));
    EXPECT_TRUE(throwsTelmora([&] { (void)m->channelNoise(100, 1); }));
}

TEST(PerChannelNoiseModel, SegmentsAndISOBracketing)
{
    CScopedAutoreleasePool pool;
    const std::vector<linearSegment_s> one = {{10, 512, 1}};
    CPerChannelNoiseModel* m = CPerChannelNoiseModel::create({1, {segmentEntry(100, {one})}});
    EXPECT_EQ(m->noise(100, 4), 516.0);
    EXPECT_EQ(m->noise(100, 20), 532.0);

    isoSegmentTable_s table{3, {segmentEntry(100, {{{1, 1, 0}}, {{1, 3, 0}}, {{1, 2, 0}}}),
                                segmentEntry(300, {{{1, 3, 0}}, {{1, 5, 0}}, {{1, 4, 0}}})}};
    CPerChannelNoiseModel* p = CPerChannelNoiseModel::create(table);
    EXPECT_EQ(p->noise(100, 0), 3.0);
    EXPECT_EQ(p->channelNoise(200, 0), (std::vector<double>{2, 4, 3}));
    EXPECT_EQ(p->channelNoise(50, 0), (std::vector<double>{1, 3, 2}));
    EXPECT_EQ(p->channelNoise(800, 0), (std::vector<double>{3, 5, 4}));

    // Two segments: the first whose threshold is above t, else the last.
    CPerChannelNoiseModel* two = CPerChannelNoiseModel::create({1, {segmentEntry(100, {{{2, 10, 1}, {5, 0, 3}}})}});
    EXPECT_EQ(two->noise(100, 1), 11.0);
    EXPECT_EQ(two->noise(100, 3), 9.0);
    EXPECT_EQ(two->noise(100, 8), 24.0);

    CPerChannelNoiseModel* low = CPerChannelNoiseModel::create({2, {segmentEntry(100, {{{1, -5, 0}}, {{1, -3, 0}}})}});
    EXPECT_EQ(low->noise(100, 0), -1.0);
}

TEST(PerChannelNoiseModel, RefusesTablesThatCannotBeEvaluated)
{
    CScopedAutoreleasePool pool;
    EXPECT_TRUE(throwsTelmora([] { CPerChannelNoiseModel::create({1, {}}); }));
    EXPECT_TRUE(throwsTelmora([] { CPerChannelNoiseModel::create({2, {segmentEntry(100, {{{1, 1, 0}}, {}})}}); }));
    CPerChannelNoiseModel* mismatch = CPerChannelNoiseModel::create(
        {2, {segmentEntry(100, {{{1, 1, 0}}, {{1, 1, 0}}}), segmentEntry(200, {{{1, 1, 0}}})}});
    EXPECT_TRUE(throwsTelmora([&] { (void)mismatch->channelNoise(150, 0); }));
    EXPECT_EQ(mismatch->channelNoise(200, 0).size(), 1u);
}

TEST(DNGNoiseModel, IsConstant)
{
    CScopedAutoreleasePool pool;
    CDNGNoiseModel* withProfile = CDNGNoiseModel::create({2e-5, 3e-7, 2e-5, 3e-7, 2e-5, 3e-7});
    const double baseline = 0.8;
    CDNGNoiseModel* withValue = CDNGNoiseModel::createWithValue(&baseline);
    EXPECT_TRUE(withProfile->hasProfile());
    EXPECT_EQ(withProfile->profile().size(), 6u);
    EXPECT_FALSE(withValue->hasProfile());
    EXPECT_EQ(withValue->scale(), 0.8);
    for (CDNGNoiseModel* m : {withProfile, withValue}) {
        EXPECT_EQ(m->noise(100, 1), 0.4);
        EXPECT_EQ(m->noise(6400, 120), 0.4);
        EXPECT_EQ(m->channelNoise(800, 1), (std::vector<double>(4, 0.4)));
    }
}

TEST(BlackLevelModel, LimitsTheTimeToTheLastThreshold)
{
    CScopedAutoreleasePool pool;
    const isoSegmentTable_s table{1, {segmentEntry(100, {{{10, 512, 1}}})}};
    CBlackLevelModel* m = CBlackLevelModel::create(&table);
    EXPECT_EQ(m->blackLevels(100, 4), (std::vector<double>{516}));
    EXPECT_EQ(m->blackLevels(100, 20), (std::vector<double>{522}));
    EXPECT_EQ(m->blackLevels(100, std::nan("")), (std::vector<double>{522}));
    EXPECT_TRUE(CBlackLevelModel::create(nullptr)->blackLevels(100, 1).empty());
    const isoSegmentTable_s empty{1, {segmentEntry(100, {{}})}};
    EXPECT_TRUE(throwsTelmora([&] { CBlackLevelModel::create(&empty); }));
}

TEST(SignalNoiseModel, InterpolatesEachCoefficient)
{
    CScopedAutoreleasePool pool;
    signalNoiseModel_s out[4];
    bool flag = true;
    CSignalNoiseModel::create(nullptr)->signalNoiseModels(100, out, &flag);
    for (const signalNoiseModel_s& s : out)
        EXPECT_TRUE(s.a == 0 && s.b == 0 && s.c == 0 && s.PRNU == 0);
    EXPECT_TRUE(flag);

    const signalNoiseRecord_s record{2, true, {0.01, 0.02}, {{100, {1, 2, 3, 4, 5, 6}}, {200, {3, 4, 5, 6, 7, 8}}}};
    CSignalNoiseModel* m = CSignalNoiseModel::create(&record);
    flag = false;
    m->signalNoiseModels(150, out, &flag);
    EXPECT_TRUE(flag);
    EXPECT_EQ(out[0].a, 2.0f);
    EXPECT_EQ(out[0].b, 3.0f);
    EXPECT_EQ(out[0].c, 4.0f);
    EXPECT_EQ(out[0].PRNU, 0.01f);
    EXPECT_EQ(out[1].a, 5.0f);
    EXPECT_EQ(out[1].c, 7.0f);
    EXPECT_EQ(out[1].PRNU, 0.02f);
    EXPECT_EQ(out[2].a, 0.0f);
    m->signalNoiseModels(50, out, &flag);
    EXPECT_EQ(out[1].b, 5.0f);
    m->signalNoiseModels(6400, out, &flag);
    EXPECT_EQ(out[1].b, 7.0f);
}

TEST(SignalNoiseModel, RefusesRecordsThatCannotBeEvaluated)
{
    CScopedAutoreleasePool pool;
    const signalNoiseRecord_s records[] = {
        {1, false, {0.01}, {}},                                 // no ISO entries
        {0, false, {}, {{100, {}}}},                            // no channels
        {5, false, {1, 1, 1, 1, 1}, {{100, std::vector<double>(15, 1)}}},
        {2, false, {0.01}, {{100, {1, 2, 3, 4, 5, 6}}}},         // PRNU per channel missing
        {2, false, {0.01, 0.02}, {{100, {1, 2, 3, 4, 5}}}},      // coefficients short
    };
    for (const signalNoiseRecord_s& r : records)
        EXPECT_TRUE(throwsTelmora([&] { CSignalNoiseModel::create(&r); })) << r.channelCount;
}

TEST(UncalibratedSignalNoiseModel, EstimateFromLevelsAndBaselineNoise)
{
    CScopedAutoreleasePool pool;
    const std::vector<double> black = {1024, 1024, 1024, 1024};
    CUncalibratedSignalNoiseModel* m = CUncalibratedSignalNoiseModel::create(black, 0x61616161, 12810, 1.0);
    signalNoiseModel_s out[4];
    bool flag = true;
    m->signalNoiseModels(320, out, &flag);
    EXPECT_FALSE(flag);
    EXPECT_EQ(out[0].a, -1095.6328125f); // green
    EXPECT_EQ(out[0].b, 0.9110264182090759f);
    EXPECT_EQ(out[0].c, 0.0f);
    EXPECT_EQ(out[0].PRNU, 0.003573999973013997f);
    EXPECT_EQ(out[1].b, 0.7622789144515991f); // red
    EXPECT_EQ(out[2].PRNU, 0.0047439998015761375f); // blue
    EXPECT_EQ(out[3].b, out[0].b);

    signalNoiseModel_s at640[4];
    m->signalNoiseModels(640, at640, &flag);
    EXPECT_NEAR(at640[0].b / out[0].b, std::pow(1.9, std::log(2.0)), 1e-6);
    EXPECT_NEAR(std::pow(1.9, std::log(2.0)), 1.56, 0.01);

    // A file without an ISO (0) is estimated at ISO 100, not modelled as free of shot and read noise.
    signalNoiseModel_s at0[4], at100[4];
    m->signalNoiseModels(0, at0, &flag);
    m->signalNoiseModels(100, at100, &flag);
    EXPECT_NEAR(at100[0].b / out[0].b, std::pow(1.9, std::log(100.0 / 320.0)), 1e-6);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(at0[i].a, at100[i].a) << i;
        EXPECT_EQ(at0[i].b, at100[i].b) << i;
        EXPECT_GT(at0[i].b, 0.0f) << i;
        EXPECT_EQ(at0[i].PRNU, at100[i].PRNU) << i;
    }

    CUncalibratedSignalNoiseModel* rggb = CUncalibratedSignalNoiseModel::create(black, 0x94949494, 12810, 2.0);
    rggb->signalNoiseModels(320, out, &flag);
    EXPECT_EQ(out[0].b, float(0.7622789144515991 * 2)); // red at position 0, twice the baseline noise

    EXPECT_TRUE(throwsTelmora([&] {
        CUncalibratedSignalNoiseModel::create({1024, 1024, 1024}, 0x61616161, 12810, 1)->signalNoiseModels(320, out, &flag);
    }));
    EXPECT_TRUE(throwsTelmora([&] {
        CUncalibratedSignalNoiseModel::create(black, 0x81818180, 12810, 1)->signalNoiseModels(320, out, &flag);
    }));
}

} // namespace
