#include "color/CMatrix.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "testing/Expect.h"
#include "platform/basekit/Collections.h"

namespace {

void expectMatrixNear(const CMatrix& a, const CMatrix& b, double tol)
{
    ASSERT_EQ(a.rows(), b.rows());
    ASSERT_EQ(a.cols(), b.cols());
    for (uint32_t i = 0; i < a.rows(); ++i)
        for (uint32_t j = 0; j < a.cols(); ++j)
            EXPECT_NEAR(a[i][j], b[i][j], tol) << "element " << i << "," << j;
}

TEST(CMatrix, ShapeLimits)
{
    CMatrix big(99, 99);
    EXPECT_EQ(big.rows(), 99u);
    EXPECT_EQ(big.values().size(), 99u * 99u);
    EXPECT_TRUE(throwsTelmora([] { CMatrix m(100, 1); }));
    EXPECT_TRUE(throwsTelmora([] { CMatrix m(1, 100); }));
    EXPECT_TRUE(throwsTelmora([] { CMatrix::identity(100); }));
    EXPECT_EQ(CMatrix::identity(0).rows(), 0u);

    CMatrix noColumns(5, 0);
    EXPECT_EQ(noColumns.rows(), 5u);
    EXPECT_TRUE(noColumns.values().empty());
    EXPECT_THROW(noColumns[0], std::out_of_range);
    EXPECT_TRUE(throwsTelmora([&] { noColumns[5]; }));
}

TEST(CMatrix, VectorsOfNoneOrTooManyValuesAreEmpty)
{
    const std::vector<double> none;
    const std::vector<double> hundred(100, 1.0);
    for (const auto* v : {&none, &hundred}) {
        EXPECT_EQ(CMatrix::columnVector(*v).rows(), 0u);
        EXPECT_EQ(CMatrix::diagonal(*v).cols(), 0u);
    }
    const CMatrix d = CMatrix::diagonal({2, 3});
    EXPECT_TRUE(d.isEqual(CMatrix(2, 2, 2.0, 0, 0, 3), 0));
}

TEST(CMatrix, ElementAccessIsChecked)
{
    CMatrix m(2, 3, 1.0, 2, 3, 4, 5, 6);
    EXPECT_EQ(m[1][2], 6.0);
    m[0][1] = 7.0;
    EXPECT_EQ(m.values()[1], 7.0);
    EXPECT_TRUE(throwsTelmora([&] { m[2][0]; }));
    EXPECT_TRUE(throwsTelmora([&] { m[0][3]; }));
    EXPECT_TRUE(throwsTelmora([&] { CMatrixRow(3, nullptr)[0]; }));
    EXPECT_TRUE(throwsTelmora([] { CMatrix m(2, 2, 1.0, 2, 3); }));
    EXPECT_TRUE(throwsTelmora([&] { m.setValues({1, 2, 3}); }));
    m.setValues({6, 5, 4, 3, 2, 1});
    EXPECT_EQ(m[0][0], 6.0);
}

TEST(CMatrix, Arithmetic)
{
    const CMatrix a(2, 3, 1.0, 2, 3, 4, 5, 6);
    const CMatrix b(3, 2, 1.0, 0, 0, 1, 1, 1);
    EXPECT_TRUE((a * b).isEqual(CMatrix(2, 2, 4.0, 5, 10, 11), 0));
    EXPECT_TRUE((a + a).isEqual(a * 2.0, 0));
    EXPECT_TRUE(a.transpose().isEqual(CMatrix(3, 2, 1.0, 4, 2, 5, 3, 6), 0));
    EXPECT_TRUE(throwsTelmora([&] { (void)(a * a); }));
    EXPECT_TRUE(throwsTelmora([&] { (void)(a + b); }));

    const CMatrix s = CMatrix::identity(3).scaleRows({2, 1, 1});
    EXPECT_TRUE(s.isEqual(CMatrix::diagonal({2, 1, 1}), 0));
    EXPECT_TRUE(throwsTelmora([] { (void)CMatrix::identity(3).scaleRows({2, 1}); }));

    CMatrix z = a;
    z.setZero();
    EXPECT_EQ(z.maxValue(), 0.0);
    EXPECT_EQ(z.rows(), 2u);
    z = z;
    EXPECT_EQ(z.cols(), 3u);
}

TEST(CMatrix, InverseOfSquareMatrices)
{
    EXPECT_TRUE(CMatrix::identity(3).inverse().isEqual(CMatrix::identity(3), 0));

    const CMatrix a(3, 3, 2.0, 1, 0, 0, 1, 3, 1, 0, 1);
    expectMatrixNear(a * a.inverse(), CMatrix::identity(3), 1e-12);

    const CMatrix nearlySingular = CMatrix::diagonal({1e-11, 1, 1});
    EXPECT_FALSE(nearlySingular.inverse().isPresent());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(CMatrix::diagonal({nan, 1, 1}).inverse().isPresent());
    EXPECT_FALSE(CMatrix::identity(4).inverse().isPresent());
    EXPECT_FALSE(CMatrix::identity(2).inverse().isPresent());
}

TEST(CMatrix, PseudoInverseOfNonSquareMatrices)
{
    const CMatrix a(4, 3, 1.0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 2, 3);
    const CMatrix inv = a.inverse();
    EXPECT_EQ(inv.rows(), 3u);
    EXPECT_EQ(inv.cols(), 4u);
    expectMatrixNear(inv * a, CMatrix::identity(3), 1e-12);
    EXPECT_TRUE(throwsTelmora([&] { (void)a.transpose().inverse(); }));
    // Rank-deficient 4 x 3: its normal matrix is singular.
    const CMatrix flat(4, 3, 1.0, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4);
    EXPECT_TRUE(throwsTelmora([&] { (void)flat.inverse(); }));
}

TEST(CMatrix, LeftInverse)
{
    const CMatrix a(4, 3, 1.0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 2, 3);
    const CMatrix b(3, 4, 1.0, 0, 0, 0.5, 0, 1, 0, 0.5, 0, 0, 1, 0);
    const CMatrix expected = (b * a).inverse() * b;
    EXPECT_TRUE(a.leftInverse(b).isEqual(expected, 0));
    EXPECT_TRUE(a.leftInverse(CMatrix()).isEqual(a.inverse(), 0));
    const CMatrix sq(3, 3, 2.0, 0, 0, 0, 4, 0, 0, 0, 8);
    EXPECT_TRUE(sq.leftInverse(b).isEqual(sq.inverse(), 0));
    const CMatrix singularB(3, 4, 1.0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_FALSE(a.leftInverse(singularB).isPresent());
}

TEST(CMatrix, RoundedUsesTheReciprocalAndHalvesAwayFromZero)
{
    const CMatrix m(1, 3, 0.00005, -0.00005, 0.12345);
    const CMatrix r = m.rounded(10000);
    const double step = 1.0 / 10000;
    EXPECT_EQ(r[0][0], 1 * step);
    EXPECT_EQ(r[0][1], -1 * step);
    EXPECT_EQ(r[0][2], 1235 * step);
    EXPECT_TRUE(throwsTelmora([&] { (void)m.rounded(1e-10); }));
    EXPECT_TRUE(throwsTelmora([&] { (void)m.rounded(std::nan("")); }));
}

TEST(CMatrix, IsEqualWithTolerance)
{
    struct Case {
        double a, b, tol;
        bool equal;
    };
    for (const Case& c : {Case{1.0, 1.5, 0.5, true}, Case{1.0, 1.75, 0.5, false}, Case{2.0, 1.0, 1.0, true},
                          Case{1.0, 1.0002, 0.0001, false}}) {
        EXPECT_EQ(CMatrix(1, 1, c.a).isEqual(CMatrix(1, 1, c.b), c.tol), c.equal) << c.a << " vs " << c.b;
    }
    EXPECT_FALSE(CMatrix(2, 3).isEqual(CMatrix(3, 2), 1));
    EXPECT_TRUE(CMatrix().isEqual(CMatrix(), 0));
}

TEST(CMatrix, ExtremesSkipNaN)
{
    EXPECT_EQ(CMatrix().maxValue(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(CMatrix().minValue(), std::numeric_limits<double>::infinity());
    const CMatrix m(1, 4, std::nan(""), 3.0, -2.0, std::nan(""));
    EXPECT_EQ(m.maxValue(), 3.0);
    EXPECT_EQ(m.minValue(), -2.0);
}

TEST(CMatrix, AutoreleasedArray)
{
    bk::AutoreleasePool pool;
    EXPECT_EQ(CMatrix().autoreleasedArray(), nullptr);
    EXPECT_EQ(CMatrix(3, 0).autoreleasedArray(), nullptr);
    bk::MutableArray* a = CMatrix(2, 2, 1.5, 2, 3, 4).autoreleasedArray();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->count(), 4u);
    const auto* third = bk::as<bk::Number>(a->at(2));
    ASSERT_NE(third, nullptr);
    EXPECT_TRUE(third->isFloat());
    EXPECT_EQ(third->doubleValue(), 3.0);
    EXPECT_EQ(pool.count(), 1u);
}

TEST(CMatrix, RoundToFloat)
{
    CMatrix m(1, 1, 0.1);
    m.roundToFloat();
    EXPECT_EQ(m[0][0], double(0.1f));
}

} // namespace
