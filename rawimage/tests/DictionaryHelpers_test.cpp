#include "rawimage/DictionaryHelpers.h"

#include <gtest/gtest.h>

#include "core/CObject.h"
#include "testing/Expect.h"

namespace {

TEST(DictionaryHelpersTest, TypedLookupsAnswerOnlyTheirKind) {
    bk::Ref<bk::Number> n = bk::Number::create(2.5);
    bk::Ref<bk::String> s = bk::String::create("x");
    bk::Ref<bk::Array> a = bk::Array::create({n.get(), s.get()});
    bk::Ref<bk::Dictionary> d = bk::Dictionary::create({{"n", n.get()}, {"s", s.get()}, {"a", a.get()}});
    EXPECT_EQ(dictionaryArrayValue(d.get(), "a"), a.get());
    EXPECT_EQ(dictionaryArrayValue(d.get(), "n"), nullptr);
    EXPECT_EQ(dictionaryNumberValue(d.get(), "n"), n.get());
    EXPECT_EQ(dictionaryNumberValue(d.get(), "s"), nullptr);
    EXPECT_EQ(dictionaryNumberValue(nullptr, "n"), nullptr);
    EXPECT_EQ(arrayDoubleAtIndex(a.get(), 0), 2.5);
    EXPECT_EQ(arrayIntAtIndex(a.get(), 0), 2);
    EXPECT_EQ(arrayDoubleAtIndex(a.get(), 1), 0.0);  // not a number
    for (size_t index : {size_t(2), size_t(100)})
        EXPECT_TRUE(throwsTelmora([&] { arrayDoubleAtIndex(a.get(), index); })) << "no exception at " << index;
}

}  // namespace
