#pragma once
// Reading option and property dictionaries. A null dictionary behaves like an empty one; nothing
// returned is retained.

#include <cstdint>

#include "platform/basekit/Collections.h"
#include "platform/basekit/Values.h"

// A boolean's own truth; otherwise dictionaryInt32Value != 0 (a string or a missing key is false).
bool dictionaryBoolValue(const bk::Dictionary* dictionary, const char* key);
// A number as signed 32-bit (a boolean as 0 or 1); 0 otherwise.
int32_t dictionaryInt32Value(const bk::Dictionary* dictionary, const char* key);
// A number as a 64-bit float; 0.0 otherwise.
double dictionaryDoubleValue(const bk::Dictionary* dictionary, const char* key);
bk::String* dictionaryStringValue(const bk::Dictionary* dictionary, const char* key);
bk::Data* dictionaryDataValue(const bk::Dictionary* dictionary, const char* key);
bk::Dictionary* dictionaryDictionaryValue(const bk::Dictionary* dictionary, const char* key);
bool dictionaryHasKey(const bk::Dictionary* dictionary, const char* key);

bool isBKBoolean(const bk::Object* value);
bool isBKArray(const bk::Object* value);

// Sets key to value, or removes key when value is null; nothing without a dictionary (or key).
void setOrRemoveDictionaryValue(bk::MutableDictionary* dictionary, const char* key, const bk::Object* value);
