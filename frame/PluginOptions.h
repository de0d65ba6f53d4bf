#pragma once
// Whether two host option dictionaries decode a file the same way.

#include "platform/sorvex/Sorvex.h"
#include "platform/sys/Export.h"

// Same when absentIsFalse is true or the key is in both or neither, and both read as the same boolean.
bool compareBoolOption(const bk::Dictionary* a, const bk::Dictionary* b, const char* key, bool absentIsFalse);
// Different when the key is in only one; else same within a relative 1e-7 (scale at least 0.001).
bool compareNumberOption(const bk::Dictionary* a, const bk::Dictionary* b, const char* key);
// Arrays of numbers, element by element; an element that is not a number throws CTelmoraException.
bool compareArrayOption(const bk::Dictionary* a, const bk::Dictionary* b, const char* key);

// The compareOptions entry of every plug-in record; false at the first difference and on any failure.
TELMORA_EXPORT SXBool _SXImagePluginCompareOptionsRaw(BKDictionaryRef a, BKDictionaryRef b);
