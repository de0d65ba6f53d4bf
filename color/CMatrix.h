#pragma once
// Small dense matrix of doubles on which the colour code is written. Column vectors are n x 1 matrices;
// the 0 x 0 matrix stands for a missing matrix. Every element access is bounds-checked and every broken
// rule throws CTelmoraException.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bk {
class MutableArray;
}

// Writable view of one row; valid while its matrix lives and keeps its shape.
class CMatrixRow {
public:
    CMatrixRow(uint32_t cols, double* row) : m_cols(cols), m_row(row) {}
    double& operator[](uint32_t col) const;

private:
    uint32_t m_cols;
    double* m_row;
};

// Read-only view of one row.
class CConstMatrixRow {
public:
    CConstMatrixRow(uint32_t cols, const double* row) : m_cols(cols), m_row(row) {}
    double operator[](uint32_t col) const;

private:
    uint32_t m_cols;
    const double* m_row;
};

class CMatrix {
public:
    static constexpr uint32_t kMaxDimension = 99;

    CMatrix() = default;
    CMatrix(const CMatrix&) = default;
    CMatrix(CMatrix&&) noexcept = default;
    CMatrix& operator=(const CMatrix&) = default;
    CMatrix& operator=(CMatrix&&) noexcept = default;
    ~CMatrix() = default;

    // rows x cols of zeros; more than 99 rows or columns throws.
    CMatrix(uint32_t rows, uint32_t cols);
    // rows x cols filled row-major from exactly rows*cols numbers.
    template <typename... T>
    CMatrix(uint32_t rows, uint32_t cols, double first, T... rest) : CMatrix(rows, cols)
    {
        const double values[] = {first, static_cast<double>(rest)...};
        assignValues(values, 1 + sizeof...(rest));
    }

    static CMatrix identity(uint32_t n);
    static CMatrix emptyMatrix() { return CMatrix(); }
    // n x 1 / n x n of the values; 0 x 0 when there are none or more than 99.
    static CMatrix columnVector(const std::vector<double>& values);
    static CMatrix diagonal(const std::vector<double>& values);

    CMatrixRow operator[](uint32_t row);
    CConstMatrixRow operator[](uint32_t row) const;

    uint32_t rows() const { return m_rows; }
    uint32_t cols() const { return m_cols; }
    // True when the matrix has rows and columns (a present matrix).
    bool isPresent() const { return m_rows != 0 && m_cols != 0; }

    void setZero();
    [[nodiscard]] CMatrix operator+(const CMatrix& b) const;
    [[nodiscard]] CMatrix operator*(double s) const;
    [[nodiscard]] CMatrix operator*(const CMatrix& b) const;
    // diag(v) * this: row i scaled by v[i].
    [[nodiscard]] CMatrix scaleRows(const std::vector<double>& v) const;
    [[nodiscard]] CMatrix transpose() const;
    // 3 x 3 inverse, left pseudo-inverse of a non-square matrix, empty for singular or other squares.
    [[nodiscard]] CMatrix inverse() const;
    // (B*A)^-1 * B when B fits a non-square A, else inverse().
    [[nodiscard]] CMatrix leftInverse(const CMatrix& b) const;
    // Every element rounded to the grid 1/scale (halves away from zero); scale must exceed 1e-10.
    [[nodiscard]] CMatrix rounded(double scale) const;
    bool isEqual(const CMatrix& b, double tolerance) const;
    void setValues(const std::vector<double>& values);
    double maxValue() const;
    double minValue() const;
    // Narrows every element to single precision in place.
    void roundToFloat();
    std::vector<double> values() const { return m_values; }
    // Numbers (doubles) of the elements in row-major order, autoreleased into the thread's Basekit pool;
    // null when the matrix has no rows or no columns.
    bk::MutableArray* autoreleasedArray() const;

private:
    void initWithSize(uint32_t rows, uint32_t cols);
    void assignValues(const double* values, size_t count);
    double at(uint32_t row, uint32_t col) const { return (*this)[row][col]; }

    uint32_t m_rows = 0;
    uint32_t m_cols = 0;
    std::vector<double> m_values;
};
