#include "core/DictionaryValues.h"

namespace {

bk::Object* lookup(const bk::Dictionary* dictionary, const char* key) {
    return (dictionary && key) ? dictionary->get(key) : nullptr;
}

}  // namespace

bool dictionaryBoolValue(const bk::Dictionary* dictionary, const char* key) {
    if (auto* b = bk::as<bk::Boolean>(lookup(dictionary, key))) return b->value();
    return dictionaryInt32Value(dictionary, key) != 0;
}

int32_t dictionaryInt32Value(const bk::Dictionary* dictionary, const char* key) {
    bk::Object* value = lookup(dictionary, key);
    if (auto* n = bk::as<bk::Number>(value)) return n->int32Value();
    if (auto* b = bk::as<bk::Boolean>(value)) return b->value() ? 1 : 0;
    return 0;
}

double dictionaryDoubleValue(const bk::Dictionary* dictionary, const char* key) {
    if (auto* n = bk::as<bk::Number>(lookup(dictionary, key))) return n->doubleValue();
    return 0.0;
}

bk::String* dictionaryStringValue(const bk::Dictionary* dictionary, const char* key) {
    return bk::as<bk::String>(lookup(dictionary, key));
}

bk::Data* dictionaryDataValue(const bk::Dictionary* dictionary, const char* key) {
    return bk::as<bk::Data>(lookup(dictionary, key));
}

bk::Dictionary* dictionaryDictionaryValue(const bk::Dictionary* dictionary, const char* key) {
    return bk::as<bk::Dictionary>(lookup(dictionary, key));
}

bool dictionaryHasKey(const bk::Dictionary* dictionary, const char* key) {
    return dictionary && key && dictionary->containsKey(key);
}

bool isBKBoolean(const bk::Object* value) { return bk::is<bk::Boolean>(value); }

bool isBKArray(const bk::Object* value) { return bk::is<bk::Array>(value); }

void setOrRemoveDictionaryValue(bk::MutableDictionary* dictionary, const char* key, const bk::Object* value) {
    if (!dictionary || !key) return;
    dictionary->setOrRemove(key, value);
}
