/*
 * Implements matrix arithmetic over one row-major vector that holds rows times columns elements.
 * Operations build a zeroed result of the right shape and fill it through row views, so a wrong
 * index throws instead of touching stray memory. Mismatched shapes throw as well, but a matrix
 * that cannot be inverted gives the 0 x 0 matrix, which callers must test with isPresent before
 * multiplying further.
 */
#include "color/CMatrix.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/CTelmoraException.h"
#include "platform/basekit/Collections.h"

// Const applies to the view alone; the element it refers to stays writable.
double& CMatrixRow::operator[](uint32_t col) const
{
    if (m_row == nullptr || col >= m_cols)
        throwTelmoraException();
    return m_row[col];
}

double CConstMatrixRow::operator[](uint32_t col) const
{
    if (m_row == nullptr || col >= m_cols)
        throwTelmoraException();
    return m_row[col];
}

CMatrix::CMatrix(uint32_t rows, uint32_t cols)
{
    initWithSize(rows, cols);
}

void CMatrix::initWithSize(uint32_t rows, uint32_t cols)
{
    // Limits the storage to 99 x 99 = 9801 doubles.
    if (rows > kMaxDimension || cols > kMaxDimension)
        throwTelmoraException();
    m_values.assign(size_t(rows) * cols, 0.0);
    m_rows = rows;
    m_cols = cols;
}

void CMatrix::assignValues(const double* values, size_t count)
{
    // The count must match the current shape, which never changes here. Six values put into a 2 x
    // 3 matrix place the fourth at row 1, column 0.
    if (count != m_values.size())
        throwTelmoraException();
    for (size_t i = 0; i < count; ++i)
        m_values[i] = values[i];
}

CMatrix CMatrix::identity(uint32_t n)
{
    CMatrix m(n, n);
    for (uint32_t i = 0; i < n; ++i)
        m[i][i] = 1.0;
    return m;
}

CMatrix CMatrix::columnVector(const std::vector<double>& values)
{
    if (values.empty() || values.size() > kMaxDimension)
        return CMatrix();
    CMatrix m(uint32_t(values.size()), 1);
    m.assignValues(values.data(), values.size());
    return m;
}

CMatrix CMatrix::diagonal(const std::vector<double>& values)
{
    if (values.empty() || values.size() > kMaxDimension)
        return CMatrix();
    const auto n = uint32_t(values.size());
    CMatrix m(n, n);
    for (uint32_t i = 0; i < n; ++i)
        m[i][i] = values[i];
    return m;
}

CMatrixRow CMatrix::operator[](uint32_t row)
{
    if (row >= m_rows)
        throwTelmoraException();
    // A shape without columns has no storage: at() refuses it with the standard range error.
    return CMatrixRow(m_cols, &m_values.at(size_t(row) * m_cols));
}

CConstMatrixRow CMatrix::operator[](uint32_t row) const
{
    if (row >= m_rows)
        throwTelmoraException();
    return CConstMatrixRow(m_cols, &m_values.at(size_t(row) * m_cols));
}

void CMatrix::setZero()
{
    for (double& v : m_values)
        v = 0.0;
}

CMatrix CMatrix::operator+(const CMatrix& b) const
{
    if (m_rows != b.m_rows || m_cols != b.m_cols)
        throwTelmoraException();
    CMatrix r(m_rows, m_cols);
    for (uint32_t i = 0; i < m_rows; ++i)
        for (uint32_t j = 0; j < m_cols; ++j)
            r[i][j] = at(i, j) + b.at(i, j);
    return r;
}

CMatrix CMatrix::operator*(double s) const
{
    CMatrix r(m_rows, m_cols);
    for (uint32_t i = 0; i < m_rows; ++i)
        for (uint32_t j = 0; j < m_cols; ++j)
            r[i][j] = at(i, j) * s;
    return r;
}

CMatrix CMatrix::operator*(const CMatrix& b) const
{
    // An absent matrix times a present one fails this test and throws, while two absent ones pass
    // and give an absent product.
    if (m_cols != b.m_rows)
        throwTelmoraException();
    CMatrix r(m_rows, b.m_cols);
    for (uint32_t i = 0; i < m_rows; ++i) {
        for (uint32_t j = 0; j < b.m_cols; ++j) {
            double sum = 0.0;
            for (uint32_t k = 0; k < m_cols; ++k)
                sum += at(i, k) * b.at(k, j);
            r[i][j] = sum;
        }
    }
    return r;
}

CMatrix CMatrix::scaleRows(const std::vector<double>& v) const
{
    if (v.size() != m_rows)
        throwTelmoraException();
    CMatrix r(m_rows, m_cols);
    for (uint32_t i = 0; i < m_rows; ++i)
        for (uint32_t j = 0; j < m_cols; ++j)
            r[i][j] = at(i, j) * v[i];
    return r;
}

CMatrix CMatrix::transpose() const
{
    CMatrix r(m_cols, m_rows);
    for (uint32_t i = 0; i < m_rows; ++i)
        for (uint32_t j = 0; j < m_cols; ++j)
            r[j][i] = at(i, j);
    return r;
}

// A non-square matrix takes the least-squares route: for a 4 x 3 matrix A, transpose(A) * A is 3 x
// 3 and the result is 3 x 4. That product is square, so the recursion goes one level deep.
CMatrix CMatrix::inverse() const
{
    if (m_rows != m_cols) {
        const CMatrix t = transpose();
        // An empty inner inverse makes this product fail: only n x 3 shapes can be inverted.
        return (t * *this).inverse() * t;
    }
    if (m_rows != 3)
        return CMatrix();

    const CMatrix& a = *this;
    const double a00 = a.at(0, 0), a01 = a.at(0, 1), a02 = a.at(0, 2);
    const double a10 = a.at(1, 0), a11 = a.at(1, 1), a12 = a.at(1, 2);
    const double a20 = a.at(2, 0), a21 = a.at(2, 1), a22 = a.at(2, 2);
    // Cofactors already transposed, so dividing by the determinant gives the inverse directly. The
    // first column also serves to expand the determinant along the first row of a.
    const double c[3][3] = {
        {a11 * a22 - a21 * a12, a21 * a02 - a22 * a01, a12 * a01 - a11 * a02},
        {a12 * a20 - a22 * a10, a22 * a00 - a20 * a02, a10 * a02 - a12 * a00},
        {a21 * a10 - a20 * a11, a20 * a01 - a21 * a00, a00 * a11 - a01 * a10},
    };
    const double det = (c[0][0] * a00 + c[1][0] * a01) + c[2][0] * a02;
    // The limit is absolute and so depends on the scale of the elements: the identity times 0.0001
    // has a determinant of 1e-12 and counts as singular. NaN is tested apart because it would pass
    // the comparison.
    if (std::isnan(det) || std::fabs(det) < 1e-10)
        return CMatrix();
    CMatrix r(3, 3);
    for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t j = 0; j < 3; ++j)
            r[i][j] = c[i][j] / det;
    return r;
}

// For a 4 x 3 matrix A and a 3 x 4 matrix b, the result times A is still the identity, but b
// decides how the fourth channel is folded in. A square matrix, or a b that does not fit, falls
// back to inverse().
CMatrix CMatrix::leftInverse(const CMatrix& b) const
{
    if (b.isPresent() && m_rows != m_cols && m_rows == b.m_cols && m_cols == b.m_rows) {
        const CMatrix inner = (b * *this).inverse();
        // Multiplying an empty inner inverse by b would throw, so failure is passed on as an empty
        // matrix.
        if (!inner.isPresent())
            return CMatrix();
        return inner * b;
    }
    return inverse();
}

CMatrix CMatrix::rounded(double scale) const
{
    // Written as a negated comparison so that NaN is refused too. With a scale of 10000, 0.45678
    // becomes 4567.8, then 4568, then 0.4568.
    if (!(scale > 1e-10))
        throwTelmoraException();
    const double step = 1.0 / scale;
    CMatrix r(*this);
    for (double& v : r.m_values)
        v = std::round(v * scale) * step;
    return r;
}

bool CMatrix::isEqual(const CMatrix& b, double tolerance) const
{
    // Shape counts as well as content: a 1 x 3 matrix never equals a 3 x 1 one.
    if (m_rows != b.m_rows || m_cols != b.m_cols)
        return false;
    for (size_t i = 0; i < m_values.size(); ++i) {
        const double x = m_values[i], y = b.m_values[i];
        const double diff = x > y ? x - y : y - x;
        if (diff > tolerance)
            return false;
    }
    return true;
}

void CMatrix::setValues(const std::vector<double>& values)
{
    assignValues(values.data(), values.size());
}

double CMatrix::maxValue() const
{
    // Stays at minus infinity for an empty matrix, and NaN elements are passed over because they
    // fail the comparison. Callers therefore check that a peak is positive before dividing by it.
    double m = -std::numeric_limits<double>::infinity();
    for (double v : m_values)
        if (v > m)
            m = v;
    return m;
}

double CMatrix::minValue() const
{
    // The counterpart of maxValue: an empty matrix gives plus infinity.
    double m = std::numeric_limits<double>::infinity();
    for (double v : m_values)
        if (v < m)
            m = v;
    return m;
}

void CMatrix::roundToFloat()
{
    // The value stays a double but loses its extra digits: 0.1 becomes about 0.10000000149.
    for (double& v : m_values)
        v = double(float(v));
}

bk::MutableArray* CMatrix::autoreleasedArray() const
{
    if (!isPresent())
        return nullptr;
    // The shape is not carried over: 2 x 3 and 3 x 2 matrices both give six numbers.
    bk::Ref<bk::MutableArray> array = bk::MutableArray::create(m_values.size());
    for (double v : m_values)
        array->append(bk::Number::create(v).get());
    return array.autorelease();
}
