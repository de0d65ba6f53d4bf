#pragma once
// Checked integers. Every size, offset and count that comes from a file, the host or a stream is held in one
// of these; a conversion that loses the value and an arithmetic step that leaves the range throw
// CTelmoraException instead of wrapping.

#include <compare>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "core/CTelmoraException.h"

template <typename T>
class TSafeInt;

namespace safeint_detail {

template <typename T>
struct isSafeInt : std::false_type {};
template <typename T>
struct isSafeInt<TSafeInt<T>> : std::true_type {};

template <typename T>
concept PlainInteger = std::integral<T> && !std::same_as<T, bool>;

template <typename T>
concept SafeInteger = isSafeInt<std::remove_cvref_t<T>>::value;

template <typename T>
constexpr auto plain(T v) {
    if constexpr (SafeInteger<T>)
        return v.value();
    else
        return v;
}

template <typename To, typename From>
constexpr To narrow(From v) {
    if (!std::in_range<To>(v)) throwTelmoraException();
    return static_cast<To>(v);
}

template <typename To>
constexpr To narrowWide(__int128 v) {
    if (v < static_cast<__int128>(std::numeric_limits<To>::min()) ||
        v > static_cast<__int128>(std::numeric_limits<To>::max()))
        throwTelmoraException();
    return static_cast<To>(v);
}

}  // namespace safeint_detail

template <typename T>
concept SafeIntOperand = safeint_detail::PlainInteger<T> || safeint_detail::SafeInteger<T>;

template <typename T>
class TSafeInt {
    static_assert(std::same_as<T, uint32_t> || std::same_as<T, int32_t> || std::same_as<T, uint64_t> ||
                  std::same_as<T, int64_t>);

public:
    using value_type = T;

    constexpr TSafeInt() noexcept = default;

    // From any integer or checked integer: throws when the value does not fit.
    template <safeint_detail::PlainInteger U>
    constexpr TSafeInt(U v) : mValue(safeint_detail::narrow<T>(v)) {}
    template <typename U>
    constexpr TSafeInt(TSafeInt<U> v) : mValue(safeint_detail::narrow<T>(v.value())) {}

    constexpr T value() const noexcept { return mValue; }

    // Checked conversions out.
    constexpr uint32_t toUInt32() const { return safeint_detail::narrow<uint32_t>(mValue); }
    constexpr int32_t toInt32() const { return safeint_detail::narrow<int32_t>(mValue); }
    constexpr uint64_t toUInt64() const { return safeint_detail::narrow<uint64_t>(mValue); }
    constexpr int64_t toInt64() const { return safeint_detail::narrow<int64_t>(mValue); }

    template <SafeIntOperand U>
    constexpr TSafeInt& operator+=(U b) {
        if (__builtin_add_overflow(mValue, safeint_detail::plain(b), &mValue)) throwTelmoraException();
        return *this;
    }
    template <SafeIntOperand U>
    constexpr TSafeInt& operator-=(U b) {
        if (__builtin_sub_overflow(mValue, safeint_detail::plain(b), &mValue)) throwTelmoraException();
        return *this;
    }
    // An unsigned value times a negative factor throws even when the value is 0.
    template <SafeIntOperand U>
    constexpr TSafeInt& operator*=(U b) {
        auto f = safeint_detail::plain(b);
        if constexpr (std::is_unsigned_v<T> && std::is_signed_v<decltype(f)>) {
            if (f < 0) throwTelmoraException();
        }
        if (__builtin_mul_overflow(mValue, f, &mValue)) throwTelmoraException();
        return *this;
    }
    // Truncating division; throws on a zero divisor and on a quotient outside the range (INT32_MIN / -1).
    template <SafeIntOperand U>
    constexpr TSafeInt& operator/=(U b) {
        auto d = safeint_detail::plain(b);
        if (d == 0) throwTelmoraException();
        mValue = safeint_detail::narrowWide<T>(static_cast<__int128>(mValue) / static_cast<__int128>(d));
        return *this;
    }
    template <SafeIntOperand U>
    constexpr TSafeInt& operator%=(U b) {
        auto d = safeint_detail::plain(b);
        if (d == 0) throwTelmoraException();
        mValue = safeint_detail::narrowWide<T>(static_cast<__int128>(mValue) % static_cast<__int128>(d));
        return *this;
    }

    constexpr TSafeInt& operator++() { return *this += 1; }
    constexpr TSafeInt& operator--() { return *this -= 1; }
    constexpr TSafeInt operator++(int) {
        TSafeInt old = *this;
        *this += 1;
        return old;
    }
    constexpr TSafeInt operator--(int) { return decrementPostfix(); }
    // Returns the old value and stores value - 1.
    constexpr TSafeInt decrementPostfix() {
        TSafeInt old = *this;
        *this -= 1;
        return old;
    }

    friend constexpr bool operator==(TSafeInt a, TSafeInt b) noexcept { return a.mValue == b.mValue; }
    friend constexpr auto operator<=>(TSafeInt a, TSafeInt b) noexcept { return a.mValue <=> b.mValue; }

private:
    T mValue = 0;
};

using safeuint32 = TSafeInt<uint32_t>;
using safeint32 = TSafeInt<int32_t>;
using safeuint64 = TSafeInt<uint64_t>;
using safeint64 = TSafeInt<int64_t>;

// Binary forms: the result has the type of the left operand.
template <typename T, SafeIntOperand U>
constexpr TSafeInt<T> operator+(TSafeInt<T> a, U b) { return a += b; }
template <typename T, SafeIntOperand U>
constexpr TSafeInt<T> operator-(TSafeInt<T> a, U b) { return a -= b; }
template <typename T, SafeIntOperand U>
constexpr TSafeInt<T> operator*(TSafeInt<T> a, U b) { return a *= b; }
template <typename T, SafeIntOperand U>
constexpr TSafeInt<T> operator/(TSafeInt<T> a, U b) { return a /= b; }
template <typename T, SafeIntOperand U>
constexpr TSafeInt<T> operator%(TSafeInt<T> a, U b) { return a %= b; }

// Comparisons across signedness and width compare the mathematical values.
template <typename T, SafeIntOperand U>
    requires(!std::same_as<TSafeInt<T>, U>)
constexpr bool operator==(TSafeInt<T> a, U b) noexcept {
    return std::cmp_equal(a.value(), safeint_detail::plain(b));
}
template <typename T, SafeIntOperand U>
    requires(!std::same_as<TSafeInt<T>, U>)
constexpr std::strong_ordering operator<=>(TSafeInt<T> a, U b) noexcept {
    auto x = a.value();
    auto y = safeint_detail::plain(b);
    if (std::cmp_less(x, y)) return std::strong_ordering::less;
    if (std::cmp_greater(x, y)) return std::strong_ordering::greater;
    return std::strong_ordering::equal;
}
