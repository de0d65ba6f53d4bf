#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/BasekitConversions.h"
#include "core/CTelmoraException.h"
#include "testing/Expect.h"

namespace {


std::vector<std::string> keys(const bk::Dictionary* d) {
    std::vector<std::string> out;
    d->forEachObject([&](bk::Object* k, bk::Object*) {
        out.push_back(bk::as<bk::String>(k)->utf8());
        return true;
    });
    return out;
}

}  // namespace

TEST(BasekitConversions, VectorLimitIs8000) {
    EXPECT_EQ(arrayFromInt32Vector(std::vector<int32_t>(8000, 1))->count(), 8000u);
    EXPECT_TRUE(throwsTelmora([] { arrayFromUInt16Vector(std::vector<uint16_t>(8001)); }));
    EXPECT_TRUE(throwsTelmora([] { arrayFromInt32Vector(std::vector<int32_t>(8001)); }));
    EXPECT_TRUE(throwsTelmora([] { arrayFromUInt32Vector(std::vector<uint32_t>(8001)); }));
    EXPECT_TRUE(throwsTelmora([] { arrayFromDoubleVector(std::vector<double>(8001)); }));
    EXPECT_TRUE(throwsTelmora([] { arrayFromStringVector(std::vector<std::string>(8001)); }));
}

TEST(BasekitConversions, HeapSlotsKeepOrder) {
    std::vector<double> values;
    for (int i = 0; i < 300; ++i) values.push_back(i * 0.5);
    bk::Ref<bk::Array> a = arrayFromDoubleVector(values);
    ASSERT_EQ(a->count(), 300u);
    for (size_t i = 0; i < 300; ++i) {
        auto* n = a->atAs<bk::Number>(i);
        ASSERT_TRUE(n);
        EXPECT_EQ(n->type(), bk::NumberType::Float64);
        EXPECT_EQ(n->doubleValue(), values[i]);
    }
    CSmallPointerArray small(256), big(257);
    EXPECT_FALSE(small.usesHeap());
    EXPECT_TRUE(big.usesHeap());
    bool outOfBounds = false;
    try {
        big[257] = nullptr;
    } catch (const char* text) {
        outOfBounds = std::string(text) == "Out of bounds";
    }
    EXPECT_TRUE(outOfBounds);
}

TEST(BasekitConversions, UnsignedValuesKeepTheirValue) {
    bk::Ref<bk::Array> a = arrayFromUInt16Vector({0x7FFF, 0x8000, 0xFFFF});
    EXPECT_EQ(a->atAs<bk::Number>(0)->type(), bk::NumberType::SInt16);
    EXPECT_EQ(a->atAs<bk::Number>(1)->type(), bk::NumberType::SInt32);
    EXPECT_EQ(a->atAs<bk::Number>(2)->int64Value(), 65535);
    bk::Ref<bk::Array> b = arrayFromUInt32Vector({0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu});
    EXPECT_EQ(b->atAs<bk::Number>(0)->type(), bk::NumberType::SInt32);
    EXPECT_EQ(b->atAs<bk::Number>(1)->type(), bk::NumberType::SInt64);
    EXPECT_EQ(b->atAs<bk::Number>(2)->int64Value(), 4294967295LL);
    const int32_t four[] = {1, -2, 3, -4};
    bk::Ref<bk::Array> f = arrayFromFourInt32(four);
    ASSERT_EQ(f->count(), 4u);
    EXPECT_EQ(f->atAs<bk::Number>(3)->int32Value(), -4);
    EXPECT_EQ(arrayFromTwoInt32(four)->count(), 2u);
}

TEST(BasekitConversions, Strings) {
    std::string long600(600, 'x');
    long600[599] = 'y';
    bk::Ref<bk::String> s = bk::String::create(long600);
    EXPECT_EQ(stringFromBKString(s.get()), long600);
    EXPECT_EQ(stringFromBKString(nullptr), "");
    bk::AutoreleasePool pool;
    bk::String* made = stringToAutoreleasedBKString("Canon EOS 5D");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->utf8(), "Canon EOS 5D");
    EXPECT_EQ(stringToAutoreleasedBKString("\xFF"), nullptr);
    EXPECT_TRUE(throwsTelmora([] { arrayFromStringVector({"ok", "\xC0\x80"}); }));
    bk::Ref<bk::Array> names = arrayFromStringVector({"a", "b"});
    EXPECT_TRUE(arrayContainsValue(names.get(), bk::String::create("b").get()));
    EXPECT_FALSE(arrayContainsValue(names.get(), bk::String::create("c").get()));
    EXPECT_FALSE(arrayContainsValue(nullptr, bk::String::create("a").get()));
    EXPECT_TRUE(isBKString(made));
    EXPECT_FALSE(isBKNumber(made));
    EXPECT_FALSE(isBKNumber(nullptr));
    bk::Array* autoreleased = autoreleasedArrayFromDoubles({1.0});
    EXPECT_EQ(autoreleased->retainCount(), 1u);
    EXPECT_EQ(pool.count(), 2u);
}

TEST(BasekitConversions, KeypathFlattening) {
    bk::Ref<bk::Dictionary> c = bk::Dictionary::create({{"d", bk::String::create("x").get()}});
    bk::Ref<bk::Dictionary> a =
        bk::Dictionary::create({{"b", bk::Number::create(int32_t{1}).get()}, {"c", c.get()}});
    bk::Ref<bk::Array> list = arrayFromInt32Vector({1, 2});
    bk::Ref<bk::Dictionary> root = bk::Dictionary::create(
        {{"a", a.get()}, {"e", bk::Number::create(int32_t{2}).get()}, {"l", list.get()}});
    bk::Ref<bk::Dictionary> flat = keypathValueDictionary(root.get());
    EXPECT_EQ(keys(flat.get()), (std::vector<std::string>{"a.b", "a.c.d", "e", "l"}));
    EXPECT_EQ(flat->getString("a.c.d")->utf8(), "x");
    EXPECT_EQ(flat->getString("l")->utf8(), list->description());
    bk::Ref<bk::String> prefix = bk::String::create("p");
    EXPECT_NE(keypathValueDictionary(root.get(), prefix.get())->get("p.a.b"), nullptr);
}

TEST(BasekitConversions, MakeSerializable) {
    bk::Ref<bk::MutableDictionary> m = bk::MutableDictionary::create();
    m->setValue("n", bk::Number::create(1.5));
    m->setValue("inner", bk::Dictionary::create({{"b", bk::Boolean::trueValue()}}));
    bk::Ref<bk::Dictionary> out = makeSerializable(m.get());
    EXPECT_TRUE(out->isMutable());
    EXPECT_TRUE(out->equals(*m));
    EXPECT_FALSE(makeSerializable(out->copy().get())->isMutable());
    m->setValue("url", bk::URL::createWithFileSystemPath("/tmp", true));
    EXPECT_TRUE(throwsTelmora([&] { makeSerializable(m.get()); }));
}
