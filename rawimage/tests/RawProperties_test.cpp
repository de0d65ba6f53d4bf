#include <gtest/gtest.h>

#include <cstdlib>

#include "core/BasekitConversions.h"
#include "rawimage/CRawProperties.h"
#include "rawimage/tests/RawImageFixture.h"

using namespace rawimage_test;
using namespace telmora::rawkit;

namespace {

bk::Ref<bk::Object> num(double v) { return bk::Number::create(v); }
bk::Ref<bk::Object> list(const std::vector<double>& v) { return arrayFromDoubleVector(v); }
bk::Ref<bk::Object> text(const char* t) { return bk::String::create(t); }
bk::Ref<bk::Object> flag(bool b) { return bk::retained(bk::Boolean::of(b)); }

class RawPropertiesTest : public RawImageFixture {
protected:
    void TearDown() override {
        for (const char* name : {"TELMORA_M1", "TELMORA_M2", "TELMORA_HUEMAG_MR", "MS_AMT"}) unsetenv(name);
        RawImageFixture::TearDown();
    }

    // The properties of a raw image whose camera record holds the given rendering properties.
    CRawProperties* properties(const std::vector<std::pair<const char*, bk::Ref<bk::Object>>>& entries,
                               const char* method = "6", const Methods& offered = {"6", "5", "2", "1", "0"}) {
        bk::Ref<bk::MutableDictionary> dict = bk::MutableDictionary::create();
        for (const auto& [k, v] : entries) dict->setValue(k, v.get());
        dngSpec_s s = camera(offered);
        records[key] = cameraRecord(offered, "CRawImageAdobeDNG", dict.get());
        raw = open(s, method);
        EXPECT_NE(raw, nullptr);
        return raw->rawProperties();
    }

    CRawImage* raw = nullptr;
};

TEST_F(RawPropertiesTest, MajorVersionVariantComesFirst) {
    EXPECT_EQ(properties({{"nrrad", num(3.0)}, {"nrrad_6", num(1.0)}}, "6")->nrrad(), 1.0);
    EXPECT_EQ(properties({{"nrrad", num(3.0)}, {"nrrad_6", num(1.0)}}, "5")->nrrad(), 3.0);
    // The calling thread's method decides which variant is read.
    CRawProperties* p = properties({{"nrrad", num(3.0)}, {"nrrad_5", num(2.0)}}, "6");
    EXPECT_EQ(p->nrrad(), 3.0);
    currentThreadMethod() = methodOf("5");
    EXPECT_EQ(p->nrrad(), 2.0);
    currentThreadMethod().reset();
}

TEST_F(RawPropertiesTest, DefaultsFollowTheMethodNumber) {
    struct Case {
        const char* method;
        double cbrad, cbnf, sdamt, esmsf;
        uint32_t bknd, hrknd, spknd;
        bool noten, hren;
    } cases[] = {
        {"0", 3.0, 1.5, 0.0, 0.0, 0, 0, 0, false, true},
        {"1", 2.0, 1.5, 1.0, 1.5, 1, 1, 3, true, true},
        {"2", 4.0, 2.0, 1.0, 1.5, 1, 2, 3, true, true},
        {"6", 4.0, 2.0, 0.0, 1.5, 1, 2, 3, true, false},
    };
    for (const Case& c : cases) {
        CRawProperties* p = properties({{"hren", flag(true)}}, c.method);
        EXPECT_EQ(p->cbrad(), c.cbrad) << c.method;
        EXPECT_EQ(p->cbnf(), c.cbnf) << c.method;
        EXPECT_EQ(p->sdamt(), c.sdamt) << c.method;
        EXPECT_EQ(p->esmsf(), c.esmsf) << c.method;
        EXPECT_EQ(p->bknd(), c.bknd) << c.method;
        EXPECT_EQ(p->hrknd(), c.hrknd) << c.method;
        EXPECT_EQ(p->spknd(), c.spknd) << c.method;
        EXPECT_EQ(p->noten(), c.noten) << c.method;
        EXPECT_EQ(p->hren(), c.hren) << c.method;  // never above method number 6
        EXPECT_EQ(p->white(), 4095);
        EXPECT_EQ(p->cnramt(), 0.5);
    }
}

TEST_F(RawPropertiesTest, TypesAndBounds) {
    CRawProperties* p = properties({{"nrrad", num(9.0)},
                                    {"nrslo", num(0.0)},
                                    {"gscrc", num(-3.0)},
                                    {"seen", num(0)},
                                    {"speen", flag(true)},
                                    {"gbs", num(50000)},
                                    {"spknd", num(7)},
                                    {"bknd", num(5)},
                                    {"hrknd", num(9)},
                                    {"white", num(70000)},
                                    {"cben", flag(false)},
                                    {"bamt", text("methodNumber / 2")},
                                    {"premul", list({2.0, 1.0, 1.5})},
                                    {"ccref", bk::Array::create({num(1.0).get(), text("x").get()})}});
    EXPECT_EQ(p->nrrad(), 5.0);
    EXPECT_EQ(p->nrslo(), 0.3);
    EXPECT_EQ(p->gscrc(), -1.0);
    EXPECT_TRUE(p->seen());    // a number is no flag
    EXPECT_FALSE(p->speen());  // only numbers count
    EXPECT_EQ(p->gbs(), 40000u);
    EXPECT_EQ(p->spknd(), 3u);
    EXPECT_EQ(p->bknd(), 1u);
    EXPECT_EQ(p->hrknd(), 2u);
    EXPECT_EQ(p->white(), 65535);
    EXPECT_FALSE(p->cben());
    EXPECT_EQ(p->bamt(), 3.5);  // method number 7
    EXPECT_EQ(p->premul(), (std::vector<double>{2.0, 1.0, 1.5}));
    EXPECT_TRUE(p->ccref().empty());  // not all numbers

    struct Spknd {
        double stored;
        uint32_t kind;
    } kinds[] = {{9, 9}, {12, 3}, {4, 4}, {-1, 3}};
    for (const Spknd& k : kinds) EXPECT_EQ(properties({{"spknd", num(k.stored)}})->spknd(), k.kind) << k.stored;
    EXPECT_EQ(properties({{"gbs", num(-1)}})->gbs(), 0u);
    EXPECT_TRUE(properties({{"speen", num(2)}})->speen());
}

TEST_F(RawPropertiesTest, LevelsAndMatrices) {
    CRawProperties* p = properties({{"black", num(64)}, {"black2", num(70)}, {"max1", num(3000)},
                                    {"c", list({1.1, 1.0, 1.2})}, {"mc", num(1.5)}, {"m1", list({1, 2, 3, 4, 5, 6})}});
    EXPECT_EQ(p->black(), (std::vector<uint16_t>{64, 64, 70, 64}));
    EXPECT_EQ(p->max(), (std::vector<uint16_t>{4095, 4095, 4095, 4095}));
    EXPECT_TRUE(p->c().isEqual(CMatrix::diagonal({1.1, 1.0, 1.2}), 0.0));
    CMatrix scaled = CMatrix::identity(3);
    for (uint32_t i = 0; i < 3; ++i) scaled[i][i] = 1.5;
    EXPECT_TRUE(p->mc().isEqual(scaled, 0.0));
    ASSERT_EQ(p->m1().rows(), 2u);
    EXPECT_EQ(p->m1()[1][2], 6.0);
    EXPECT_TRUE(p->m2().isEqual(CMatrix::identity(3), 0.0));
    EXPECT_FALSE(p->fm1().isPresent());

    CRawProperties* q = properties({{"max", num(3500)}, {"max0", num(4000)}, {"max2", num(3900)},
                                    {"c", list({1, 2})}, {"mc", list({1, 2, 3, 4, 5, 6})}, {"m2", list({1, 2, 3, 4})}});
    EXPECT_EQ(q->max(), (std::vector<uint16_t>{4000, 3500, 3900, 3500}));
    EXPECT_FALSE(q->c().isPresent());
    EXPECT_TRUE(q->mc().isEqual(CMatrix::identity(3), 0.0));
    EXPECT_TRUE(throwsTelmora([&] { q->m2(); }));  // not whole rows of three
}

TEST_F(RawPropertiesTest, ToneCurveDefaultsAndReplacements) {
    // The newer defaults stand (single precision) for method numbers from 2 on, whatever "otrc" holds.
    COutputToneResponseCurve* newer = properties({{"otrc", list({1, 2, 3, 4, 5, 6, 7, 8})}}, "6")->otrc();
    EXPECT_EQ(newer->s0, double(0.799f));
    EXPECT_EQ(newer->y1, double(0.195f));
    EXPECT_EQ(newer->s1, double(2.57f));
    EXPECT_EQ(newer->s4, double(0.145f));
    // A record's own variant of the major version replaces them.
    COutputToneResponseCurve* own = properties({{"otrc_6", list({1, 2, 3, 4, 5, 6, 7, 8})}}, "6")->otrc();
    EXPECT_EQ(own->s0, 1.0);
    EXPECT_EQ(own->y1, 2.0);
    // Method number 0 reads "otrc": eight numbers replace s0, y1, s1, y2, s2, y3, s3, s4 in that order.
    COutputToneResponseCurve* old = properties({{"otrc", list({0.6, 0.11, 1.3, 0.25, 1.1, 0.55, 0.9, 0.8})}}, "0")->otrc();
    EXPECT_EQ(old->s0, double(0.6f));
    EXPECT_EQ(old->y1, double(0.11f));
    EXPECT_EQ(old->s1, double(1.3f));
    EXPECT_EQ(old->s4, double(0.8f));
    COutputToneResponseCurve* seven = properties({{"otrc", list({1, 2, 3, 4, 5, 6, 7})}}, "0")->otrc();
    EXPECT_EQ(seven->s0, 0.5468);
    EXPECT_EQ(seven->s4, 0.917);
}

TEST_F(RawPropertiesTest, NoiseCharacterizations) {
    EXPECT_EQ(properties({{"isoab", list({100, 1, 2, 200, 3, 4, 400})}})->noiseCharacterization(), nullptr);
    CNoiseCharacterization* table = properties({{"isoab", list({100.7, 1, 2, 200, 3, 4})}})->noiseCharacterization();
    ASSERT_NE(table, nullptr);
    EXPECT_TRUE(table->isTable());
    EXPECT_EQ(table->coefficientA(100), 1.0);
    EXPECT_EQ(table->coefficientB(200), 4.0);

    CNoiseCharacterization* high = properties({{"hnat", num(2)}})->noiseCharacterization();
    ASSERT_NE(high, nullptr);
    ASSERT_TRUE(high->hasHighlight());
    EXPECT_EQ(high->hnat(), 2u);
    EXPECT_EQ(high->hnbt(), 2u);
    EXPECT_EQ(high->h2nat(), 2u);

    CNoiseCharacterization* plain = properties({})->noiseCharacterization();
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(plain->isPolynomial());
    EXPECT_FALSE(plain->hasHighlight());
    EXPECT_EQ(plain->cnbt(), 1u);
    EXPECT_EQ(raw->noiseCharacterization()->cnbt(), 1u);
}

TEST_F(RawPropertiesTest, RawImageOperationsReadTheProperties) {
    properties({{"shdb", num(2.0)}, {"mc", num(2.0)}, {"ab", flag(true)}, {"premul", list({2.0, 1.0, 1.5})}}, "6");
    EXPECT_EQ(raw->shadowBoostDb(), 2.0);
    EXPECT_EQ(raw->cameraColorMatrix()[1][1], 2.0);
    EXPECT_TRUE(raw->premulIsAnalogBalance());
    EXPECT_EQ(raw->asShotNeutral(), (std::vector<double>{2.0, 1.0, 1.5}));  // the record's before the file's
    // ".dng" methods boost shadows by 5 dB whatever the record says.
    currentThreadMethod() = methodOf("6.dng");
    EXPECT_EQ(raw->shadowBoostDb(), 5.0);
    currentThreadMethod().reset();
}

TEST_F(RawPropertiesTest, EnvironmentOverrides) {
    CRawProperties* p = properties({{"m1", list({2, 0, 0, 0, 2, 0, 0, 0, 2})}, {"huemagmr", num(0.4)}, {"msam", num(0.2)}});
    EXPECT_EQ(p->m1()[0][0], 2.0);
    setenv("TELMORA_M1", "{ { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } }", 1);
    EXPECT_TRUE(p->m1().isEqual(CMatrix::identity(3), 0.0));
    setenv("TELMORA_M1", "{ { 1, 0, 0 }, { 0, 1 } }", 1);
    EXPECT_EQ(p->m1()[0][0], 2.0);  // malformed: the key stands
    setenv("TELMORA_M2", "{{3,0,0},{0,3,0},{0,0,3}}", 1);
    EXPECT_EQ(p->m2()[2][2], 3.0);

    EXPECT_EQ(p->huemagmr(), 0.4);
    setenv("TELMORA_HUEMAG_MR", "0.25", 1);
    EXPECT_EQ(p->huemagmr(), 0.25);
    setenv("TELMORA_HUEMAG_MR", "none", 1);
    EXPECT_EQ(p->huemagmr(), 0.0);
    setenv("MS_AMT", "1.5", 1);
    EXPECT_EQ(p->msam(), 1.5);
}

TEST_F(RawPropertiesTest, ExpressionsThatFailThrowAndOutlivedPropertiesThrow) {
    CRawProperties* p = properties({{"nrrad", text("1 +")}, {"esrad", text("unknownName")}});
    EXPECT_TRUE(throwsTelmora([&] { p->nrrad(); }));
    EXPECT_TRUE(throwsTelmora([&] { p->esrad(); }));
    EXPECT_EQ(p->cnramt(), 0.5);

    CRawProperties* kept = nullptr;
    {
        CScopedAutoreleasePool inner;
        bk::AutoreleasePool bkInner;
        kept = properties({{"nrrad", num(1.0)}});
        kept->retain();
        EXPECT_EQ(kept->nrrad(), 1.0);
    }
    // The raw image went with the pool: the kept properties no longer reach it.
    EXPECT_TRUE(throwsTelmora([&] { kept->nrrad(); }));
    kept->release();
}

}  // namespace
