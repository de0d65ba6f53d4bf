#include "core/DictionaryValues.h"

#include <gtest/gtest.h>

namespace {

TEST(DictionaryValues, TypedReadsAndTheirFallbacks) {
    auto two = bk::Number::create(int32_t(2));
    auto half = bk::Number::create(0.5);
    auto yes = bk::String::create("YES");
    auto d = bk::Dictionary::create({{"two", two.get()},
                                     {"half", half.get()},
                                     {"yes", yes.get()},
                                     {"false", bk::Boolean::falseValue()},
                                     {"true", bk::Boolean::trueValue()}});
    EXPECT_TRUE(dictionaryBoolValue(d.get(), "two"));
    EXPECT_FALSE(dictionaryBoolValue(d.get(), "yes"));
    EXPECT_FALSE(dictionaryBoolValue(d.get(), "false"));
    EXPECT_TRUE(dictionaryBoolValue(d.get(), "true"));
    EXPECT_FALSE(dictionaryBoolValue(d.get(), "missing"));
    EXPECT_EQ(dictionaryInt32Value(d.get(), "two"), 2);
    EXPECT_EQ(dictionaryDoubleValue(d.get(), "half"), 0.5);
    EXPECT_EQ(dictionaryDoubleValue(d.get(), "yes"), 0.0);
    EXPECT_EQ(dictionaryStringValue(d.get(), "yes"), yes.get());
    EXPECT_EQ(dictionaryStringValue(d.get(), "two"), nullptr);
    EXPECT_FALSE(dictionaryBoolValue(nullptr, "two"));
    EXPECT_EQ(dictionaryStringValue(nullptr, "yes"), nullptr);
    EXPECT_TRUE(isBKBoolean(bk::Boolean::trueValue()));
    EXPECT_FALSE(isBKBoolean(two.get()));
    EXPECT_FALSE(isBKArray(nullptr));
}

TEST(DictionaryValues, SetOrRemove) {
    auto d = bk::MutableDictionary::create();
    auto one = bk::Number::create(int32_t(1));
    setOrRemoveDictionaryValue(d.get(), "k", one.get());
    EXPECT_EQ(dictionaryInt32Value(d.get(), "k"), 1);
    setOrRemoveDictionaryValue(d.get(), "k", nullptr);
    EXPECT_FALSE(dictionaryHasKey(d.get(), "k"));
    setOrRemoveDictionaryValue(nullptr, "k", one.get());
}

}  // namespace
