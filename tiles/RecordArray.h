#pragma once
// The per-block records of one request: on the stack for up to 10 blocks, else from the release pool in
// force (CTelmoraException when the memory cannot be had). Every record starts zeroed.

#include <algorithm>
#include <array>
#include <cstddef>

#include "core/CData.h"
#include "core/SafeInt.h"

template <typename T>
class RecordArray {
public:
    static constexpr size_t kOnStack = 10;

    explicit RecordArray(size_t count, bool onStack = true) : mCount(count) {
        if (onStack && count <= kOnStack)
            mRecords = mStack.data();
        else
            mRecords = static_cast<T*>(CData::allocBytes((safeuint64(uint64_t(count)) * sizeof(T)).toUInt32()));
        std::fill(mRecords, mRecords + count, T{});
    }
    RecordArray(const RecordArray&) = delete;
    RecordArray& operator=(const RecordArray&) = delete;

    T* data() { return mRecords; }
    T& operator[](size_t i) { return mRecords[i]; }
    size_t size() const { return mCount; }

private:
    std::array<T, kOnStack> mStack{};
    T* mRecords = nullptr;
    size_t mCount;
};
