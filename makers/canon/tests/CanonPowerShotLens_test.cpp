// The PowerShot lens data of a support record: the kind-2 model, the kind-5 focal-length table
// interpolated at the shot's focal length, and the two chromatic-aberration forms.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/CObject.h"
#include "lens/CGenericLensCorrectionFilter.h"
#include "lens/CPanasonicLensCorrectionFilter.h"
#include "makers/canon/CRawImageCanon.h"
#include "makers/canon/tests/CanonTestUtil.h"
#include "testing/Expect.h"
#include "testing/rawkit/Cr2Writer.h"

namespace {

using canon_test::CRecords;
using canon_test::rawPlugin;

const char* const kKey = "cr2.canon.2147484016.64.32";
using entries_t = std::vector<std::pair<std::string, std::string>>;

struct powerShot_s {
    CRecords records;
    CScopedAutoreleasePool pool;
    CRawImageCanonPowerShotBase* raw = nullptr;

    explicit powerShot_s(const entries_t& plugin, double focalLength = 9) {
        std::vector<std::pair<std::string, std::string>> entries = plugin;
        entries.push_back({"cameraMultipliersOffset", "1"});
        records.records[kKey] =
            telmora::testing::cameraRecord({"0"}, "CRawImageCanonPowerShotBase", nullptr, rawPlugin(entries).get());
        telmora::rawkit::cr2Camera_s c;
        c.model = "Canon PowerShot S90";
        c.modelId = 0x80000170;
        c.sensorWidth = 64;
        c.sensorHeight = 32;
        // The image area is the whole sensor, so the crop is its part inside the interpolation margins.
        c.cropLeft = 0;
        c.cropTop = 0;
        c.cropRight = 63;
        c.cropBottom = 31;
        c.samples.assign(64 * 32, 100);
        c.focalLength = focalLength;
        raw = dynamic_cast<CRawImageCanonPowerShotBase*>(records.open(telmora::rawkit::cr2File(c)));
    }
};

std::string list(const std::vector<double>& v) {
    std::string s;
    for (double d : v) s += (s.empty() ? "" : ", ") + std::to_string(d);
    return s;
}

TEST(CanonPowerShotLens, OffWithoutApplyLensCorrection) {
    powerShot_s p({{"applyLensCorrection", "false"}, {"lensCorrectionFilter", "2"},
                   {"lensCorrectionParameters", "1, 2, 3, 4, 5, 6, 7, 8"}});
    ASSERT_NE(p.raw, nullptr);
    EXPECT_FALSE(p.raw->lensCorrectionAvailable());
    EXPECT_FALSE(p.raw->supportsVendorLensDistortionCorrection());
    canonPowerShotLensModel_s m;
    EXPECT_FALSE(p.raw->canonPowerShotLensModel(m));
    EXPECT_EQ(p.raw->createLensCorrectionFilter(), nullptr);
}

TEST(CanonPowerShotLens, KindTwoTakesEightValuesAndTheCropWidth) {
    powerShot_s p({{"applyLensCorrection", "true"}, {"lensCorrectionFilter", "2"},
                   {"lensCorrectionParameters", "1.5, 2, 3, 4, 5, 6, 7, -8"}});
    ASSERT_NE(p.raw, nullptr);
    EXPECT_TRUE(p.raw->supportsVendorLensDistortionCorrection());
    canonPowerShotLensModel_s m;
    ASSERT_TRUE(p.raw->canonPowerShotLensModel(m));
    EXPECT_EQ(m.width, 48);  // the crop inside the interpolation margins
    EXPECT_EQ(m.dcPix, 1.5);
    EXPECT_EQ(m.g[6], -8);
    EXPECT_NE(std::dynamic_pointer_cast<CCanonLensCorrectionFilter>(p.raw->createLensCorrectionFilter()), nullptr);

    powerShot_s seven({{"applyLensCorrection", "true"}, {"lensCorrectionFilter", "2"},
                       {"lensCorrectionParameters", "1, 2, 3, 4, 5, 6, 7"}});
    ASSERT_NE(seven.raw, nullptr);
    EXPECT_TRUE(throwsTelmora([&] { seven.raw->canonPowerShotLensModel(m); }));
}

// Rows at focal lengths 6 and 12, each of two (radius, correction) pairs.
TEST(CanonPowerShotLens, KindFiveInterpolatesAtTheFocalLength) {
    const std::string table = "2, 4, 6, 0.0, 1.0, 0.5, 1.2, 12, 0.2, 2.0, 0.7, 1.6";
    struct case_s {
        double focal;
        std::vector<double> radii, corrections;
    } cases[] = {
        {9, {0.1, 0.6}, {1.5, 1.4}},   // halfway
        {4, {0.0, 0.5}, {1.0, 1.2}},   // before the first row: the first row's values
        {20, {0.2, 0.7}, {2.0, 1.6}},  // past the last: the last row's
        {12, {0.2, 0.7}, {2.0, 1.6}},
    };
    for (const case_s& c : cases) {
        SCOPED_TRACE(c.focal);
        powerShot_s p({{"applyLensCorrection", "true"}, {"lensCorrectionFilter", "5"}, {"lensCorrectionParameters", table}},
                      c.focal);
        ASSERT_NE(p.raw, nullptr);
        genericLensModel_s m;
        ASSERT_TRUE(p.raw->genericLensModel(m));
        auto filter = std::dynamic_pointer_cast<CGenericLensCorrectionFilter>(p.raw->createLensCorrectionFilter());
        ASSERT_NE(filter, nullptr);
        EXPECT_EQ(filter->numberOfPoints(), 2);
        EXPECT_EQ(m.points, 2u);
        EXPECT_EQ(m.fullSize.width, 64);
        EXPECT_EQ(m.fullSize.height, 32);
        EXPECT_EQ(m.croppedSize.width, 48);
        EXPECT_EQ(m.croppedSize.height, 16);
        ASSERT_EQ(m.radii.size(), 2u);
        ASSERT_EQ(m.corrections.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_NEAR(m.radii[i], c.radii[i], 1e-12) << i;
            EXPECT_NEAR(m.corrections[i], c.corrections[i], 1e-12) << i;
        }
    }
    // Two rows at one focal length: the tiny denominator puts any longer focal length on the second row.
    powerShot_s same({{"applyLensCorrection", "true"}, {"lensCorrectionFilter", "5"},
                      {"lensCorrectionParameters", "2, 2, 6, 0.0, 1.0, 6, 0.4, 2.0"}},
                     6.5);
    genericLensModel_s m;
    ASSERT_TRUE(same.raw->genericLensModel(m));
    EXPECT_NEAR(m.radii[0], 0.4, 1e-12);
    // Tables of the wrong size are refused.
    for (const char* bad : {"2, 4, 6, 0, 1, 0.5, 1.2", "0, 4", "2", "1, 2, 6, 0, 1, 9"}) {
        SCOPED_TRACE(bad);
        powerShot_s p({{"applyLensCorrection", "true"}, {"lensCorrectionFilter", "5"}, {"lensCorrectionParameters", bad}});
        EXPECT_TRUE(throwsTelmora([&] { p.raw->genericLensModel(m); }));
    }
}

TEST(CanonPowerShotLens, ShortChromaticAberrationForm) {
    powerShot_s p(entries_t{{"chromaticAberrationParameters", "1, 2, 3, 65535.9, -1, -2, -3, -4.7, 5, 6, 7, 8"}});
    ASSERT_NE(p.raw, nullptr);
    EXPECT_TRUE(p.raw->supportsVendorLensCACorrection());
    const chromaticAberrationRecord_s r = p.raw->chromaticAberrationRecordV3();
    EXPECT_EQ(r.ChAber_SW, 1);
    EXPECT_EQ(r.CA4, 65535);
    EXPECT_EQ(r.RG4, -4);  // truncated toward zero
    EXPECT_EQ(r.BG1, 5);
    powerShot_s eleven(entries_t{{"chromaticAberrationParameters", "1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11"}});
    EXPECT_TRUE(throwsTelmora([&] { eleven.raw->chromaticAberrationRecordV3(); }));
    powerShot_s none(entries_t{});
    EXPECT_FALSE(none.raw->supportsVendorLensCACorrection());
    EXPECT_EQ(none.raw->chromaticAberrationRecordV3().ChAber_SW, 0);
}

// The extended form reads its four lists with the first count k, so it must be exactly 4k + 2 values
// with the second count equal to k; anything else would read past the vector.
TEST(CanonPowerShotLens, ExtendedFormNeedsFourListsOfK) {
    struct case_s {
        const char* name;
        std::vector<double> values;
        bool accepted;
    } cases[] = {
        {"k = 1", {1, 10, -20, 1, 30, -40}, true},
        {"k = 2", {2, 10, 11, -20, -21, 2, 30, 31, -40, -41}, true},
        {"k = 4 in 12 values", {4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, false},
        {"second count differs", {2, 10, 11, -20, -21, 1, 30, 31, -40, -41}, false},
        {"k = 0", {0, 1, 2, 3, 4, 5}, false},
        {"odd length", {1, 10, -20, 1, 30, -40, 0}, false},
        {"too short", {1, 10, -20, 1}, false},
        {"k = 9", std::vector<double>(38, 9), false},
    };
    for (const case_s& c : cases) {
        SCOPED_TRACE(c.name);
        powerShot_s p(entries_t{{"chromaticAberrationParameters", list(c.values)}});
        ASSERT_NE(p.raw, nullptr);
        if (!c.accepted) {
            EXPECT_TRUE(throwsTelmora([&] { p.raw->extendedChromaticAberration(); }));
            continue;
        }
        const CAParameters_s r = p.raw->extendedChromaticAberration();
        const size_t k = size_t(c.values[0]);
        EXPECT_EQ(r.ChAber_SW_Extended, 1);
        for (size_t i = 0; i < k; ++i) {
            EXPECT_EQ(r.CA_blu[i], c.values[1 + i]);
            EXPECT_EQ(r.BG[i], c.values[1 + k + i]);
            EXPECT_EQ(r.CA_red[i], c.values[2 + 2 * k + i]);
            EXPECT_EQ(r.RG[i], c.values[2 + 3 * k + i]);
        }
        for (size_t i = k; i < 8; ++i) EXPECT_EQ(r.CA_blu[i] | r.CA_red[i] | r.BG[i] | r.RG[i], 0);
    }
}

}  // namespace
