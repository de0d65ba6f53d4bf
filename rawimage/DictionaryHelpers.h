#pragma once
// Typed look-ups in the dictionaries and arrays the raw images are handed. Nothing returned is retained.

#include <cstddef>
#include <cstdint>

#include "platform/basekit/Collections.h"
#include "platform/basekit/Values.h"

// The value of key when it is an array (a number); null otherwise, also for a null dictionary.
bk::Array* dictionaryArrayValue(const bk::Dictionary* dictionary, const char* key);
bk::Number* dictionaryNumberValue(const bk::Dictionary* dictionary, const char* key);

// The element at index as a double or a signed 32-bit integer; 0 for an element that is no number.
// CTelmoraException for an index not below the count.
double arrayDoubleAtIndex(const bk::Array* array, size_t index);
int32_t arrayIntAtIndex(const bk::Array* array, size_t index);
