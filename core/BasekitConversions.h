#pragma once
// Conversions between the core's containers and Basekit values for property dictionaries.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/basekit/Collections.h"
#include "platform/basekit/Values.h"

// Pointer slots used while building arrays: 256 inline slots, more from checkedCalloc. Access past
// the count throws the text "Out of bounds" (a const char*).
class CSmallPointerArray {
public:
    static constexpr size_t kInlineSlots = 256;
    explicit CSmallPointerArray(size_t count);  // CTelmoraException when the slots cannot be allocated
    ~CSmallPointerArray();
    CSmallPointerArray(const CSmallPointerArray&) = delete;
    CSmallPointerArray& operator=(const CSmallPointerArray&) = delete;

    size_t count() const noexcept { return mCount; }
    bool usesHeap() const noexcept { return mSlots != mInline; }
    const void*& operator[](size_t index);
    const void* const* data() const noexcept { return mSlots; }

private:
    size_t mCount;
    const void** mSlots;
    const void* mInline[kInlineSlots];
};

// More elements than this make the vector converters throw CTelmoraException.
constexpr size_t kMaxConvertedVectorCount = 8000;

// Arrays of numbers or strings, each owned by the caller (one reference).
// UInt16 values below 0x8000 become signed 16-bit numbers, others signed 32-bit; UInt32 values below
// 2^31 become signed 32-bit numbers, others signed 64-bit: the value never changes sign.
bk::Ref<bk::Array> arrayFromUInt16Vector(const std::vector<uint16_t>& values);
bk::Ref<bk::Array> arrayFromInt32Vector(const std::vector<int32_t>& values);
bk::Ref<bk::Array> arrayFromUInt32Vector(const std::vector<uint32_t>& values);
bk::Ref<bk::Array> arrayFromDoubleVector(const std::vector<double>& values);
// A string that is not UTF-8 throws CTelmoraException.
bk::Ref<bk::Array> arrayFromStringVector(const std::vector<std::string>& values);
bk::Ref<bk::Array> arrayFromFourInt32(const int32_t* values);
bk::Ref<bk::Array> arrayFromTwoInt32(const int32_t* values);
// arrayFromDoubleVector in the current Basekit pool.
bk::Array* autoreleasedArrayFromDoubles(const std::vector<double>& values);

// The UTF-8 text; empty for null.
std::string stringFromBKString(const bk::String* string);
// In the current Basekit pool; null when the bytes are not UTF-8.
bk::String* stringToAutoreleasedBKString(const std::string& text);

bool isBKNumber(const bk::Object* value);
bool isBKString(const bk::Object* value);
// An element equal to value; false for a null array.
bool arrayContainsValue(const bk::Array* array, const bk::Object* value);

// A new dictionary with the same keys, each value replaced by its serialisable form: dictionaries and
// arrays converted element by element, strings, numbers, booleans, data and dates kept. Any other value
// has no serialisable form and throws CTelmoraException. A mutable dictionary gives a mutable result.
bk::Ref<bk::Dictionary> makeSerializable(const bk::Dictionary* dictionary);
// A new dictionary with one entry per leaf under its dotted path ("a.b.c" below prefix): numbers (and
// booleans), strings and data are kept, dictionaries are flattened, anything else becomes its
// description string.
bk::Ref<bk::Dictionary> keypathValueDictionary(const bk::Dictionary* dictionary, const bk::String* prefix = nullptr);
