#include "rawimage/DictionaryHelpers.h"

#include "parsing/CPixelBufferImageParser.h"

bk::Array* dictionaryArrayValue(const bk::Dictionary* dictionary, const char* key) {
    return dictionary ? dictionary->getArray(key) : nullptr;
}

bk::Number* dictionaryNumberValue(const bk::Dictionary* dictionary, const char* key) {
    return dictionary ? dictionary->getNumber(key) : nullptr;
}

double arrayDoubleAtIndex(const bk::Array* array, size_t index) {
    bk::Number* n = bk::as<bk::Number>(checkedArrayValueAtIndex(array, index));
    return n ? n->doubleValue() : 0.0;
}

int32_t arrayIntAtIndex(const bk::Array* array, size_t index) {
    bk::Number* n = bk::as<bk::Number>(checkedArrayValueAtIndex(array, index));
    return n ? n->int32Value() : 0;
}
