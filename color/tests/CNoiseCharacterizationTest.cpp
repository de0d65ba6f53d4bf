#include "color/CNoiseCharacterization.h"

#include <cmath>

#include <gtest/gtest.h>

namespace {

TEST(NoiseCharacterization, TableAnswersExactISOsOnly)
{
    CScopedAutoreleasePool pool;
    CNoiseCharacterization* t = CISOTableNoiseCharacterization::create();
    const double isoab[] = {100, 0.5, 2, 200, 0.8, 3};
    for (int i = 0; i < 6; i += 3)
        t->setEntry(uint32_t(isoab[i]), isoab[i + 1], isoab[i + 2]);
    EXPECT_TRUE(t->isTable());
    EXPECT_FALSE(t->isPolynomial());
    EXPECT_FALSE(t->hasHighlight());
    EXPECT_EQ(t->coefficientA(200), 0.8);
    EXPECT_EQ(t->coefficientB(100), 2.0);
    EXPECT_EQ(t->coefficientA(150), 0.0);
    t->setEntry(200, 0.9, 4);
    EXPECT_EQ(t->coefficientA(200), 0.9);
    EXPECT_EQ(t->coefficientB(200), 4.0);
    EXPECT_EQ(t->cnacc(), 0.0);
}

TEST(NoiseCharacterization, PolynomialGroupsAreBoundedByTheirForm)
{
    CScopedAutoreleasePool pool;
    struct Case {
        noisePolynomialGroup_s a;
        double cnacc, cnadc, cnaecStored, cnaecAnswer;
    };
    const Case cases[] = {
        {{0, 0.05, 0, 7.0}, 0.02, 0, 7.0, 0.0},            // linear range; e left alone, answered as 0
        {{1, 0.05, 0, 7.0}, 0.05, 0, 1.5, 1.5},            // quadratic range
        {{1, std::nan(""), 0.5, -3}, -0.1, 0.02, -0.5, -0.5},
        {{2, 0.05, 0, 7.0}, 0.05, 0, 1.5, 0.0},            // bounded as quadratic, answered only for type 1
        {{0, -1, 2, 0}, -0.01, 1.5, 0, 0},
    };
    for (const Case& c : cases) {
        CNoiseCharacterization* p = CISOPolyNoiseCharacterization::create(c.a, {0, 0, 0, 0}, 0);
        EXPECT_EQ(p->cnat(), c.a.type);
        EXPECT_EQ(p->cnacc(), c.cnacc) << c.a.type << " " << c.a.c;
        EXPECT_EQ(p->cnadc(), c.cnadc) << c.a.type << " " << c.a.d;
        EXPECT_EQ(p->cnaec(), c.cnaecAnswer) << c.a.type;
    }
    CNoiseCharacterization* b = CISOPolyNoiseCharacterization::create({0, 0, 0, 0}, {1, 0.5, -9, 2000}, 1600);
    EXPECT_EQ(b->cnbcc(), 0.2);
    EXPECT_EQ(b->cnbdc(), -5.0);
    EXPECT_EQ(b->cnbec(), 1000.0);
    EXPECT_EQ(b->isopn(), 1600u);
    CNoiseCharacterization* bl = CISOPolyNoiseCharacterization::create({0, 0, 0, 0}, {0, 0.7, -2000, 5}, 0);
    EXPECT_EQ(bl->cnbcc(), 0.5);
    EXPECT_EQ(bl->cnbdc(), -1000.0);
    EXPECT_EQ(bl->cnbec(), 0.0);

    EXPECT_TRUE(b->isPolynomial());
    EXPECT_FALSE(b->isTable());
    EXPECT_FALSE(b->hasHighlight());
    b->setEntry(100, 1, 1);
    EXPECT_EQ(b->coefficientA(100), 0.0);
    EXPECT_EQ(b->hnacc(), 0.0);
}

TEST(NoiseCharacterization, HighlightGroups)
{
    CScopedAutoreleasePool pool;
    for (double hbf : {1.7, -0.2, std::nan(""), 0.25}) {
        CNoiseCharacterization* h = CISOPolyHighlighNoiseCharacterization::create(
            {1, 0.05, 0, 1}, {0, 0, 0, 0}, 0, {0, 0.5, 0, 9.0}, {1, 1, 1, 1}, {1, 0.2, 0.2, 2}, {0, 1, 1, 3}, hbf);
        EXPECT_EQ(h->hbf(), hbf == 1.7 ? 1.0 : hbf == 0.25 ? 0.25 : 0.0) << hbf;
        EXPECT_TRUE(h->hasHighlight());
        EXPECT_TRUE(h->isPolynomial());
        EXPECT_EQ(h->cnacc(), 0.05);
        EXPECT_EQ(h->hnat(), 0u);
        EXPECT_EQ(h->hnacc(), 0.02);
        EXPECT_EQ(h->hnaec(), 9.0); // stored unchanged and answered whatever the type
        EXPECT_EQ(h->hnbcc(), 0.2);
        EXPECT_EQ(h->h2nacc(), 0.1);
        EXPECT_EQ(h->h2nadc(), 0.02);
        EXPECT_EQ(h->h2naec(), 1.5);
        EXPECT_EQ(h->h2nbcc(), 0.5);
        EXPECT_EQ(h->h2nbec(), 3.0);
    }
}

} // namespace
