#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/basekit/Basekit.h"

using namespace bk;

namespace {

std::vector<std::string> keyOrder(const Dictionary* d) {
    std::vector<std::string> out;
    d->forEachObject([&](Object* k, Object*) {
        out.push_back(as<String>(k)->utf8());
        return true;
    });
    return out;
}

// Counts destructions.
class Probe final : public Object {
public:
    explicit Probe(std::atomic<int>* deaths) : deaths_(deaths) {}
    ~Probe() override { ++*deaths_; }
    TypeID typeID() const override { return TypeID::Other; }

private:
    std::atomic<int>* deaths_;
};

}  // namespace

TEST(Dictionary, KeepsInsertionOrder) {
    Ref<MutableDictionary> d = MutableDictionary::create();
    const char* keys[] = {"zeta", "alpha", "mid", "beta", "omega"};
    for (int i = 0; i < 5; ++i) d->setValue(keys[i], Number::create(int32_t{i}));
    d->setValue("alpha", String::create("replaced"));  // keeps its place
    d->removeValue("mid");
    d->setValue("mid", Number::create(int32_t{9}));  // comes back at the end
    EXPECT_EQ(keyOrder(d.get()), (std::vector<std::string>{"zeta", "alpha", "beta", "omega", "mid"}));
    EXPECT_EQ(d->getString("alpha")->utf8(), "replaced");
    EXPECT_EQ(d->count(), 5u);

    // Many removals compact the table without changing the order of the rest.
    Ref<MutableDictionary> big = MutableDictionary::create();
    for (int i = 0; i < 200; ++i) big->setValue(std::to_string(i), Number::create(int32_t{i}));
    for (int i = 0; i < 200; i += 3) big->removeValue(std::to_string(i));
    std::vector<std::string> expected;
    for (int i = 0; i < 200; ++i)
        if (i % 3) expected.push_back(std::to_string(i));
    EXPECT_EQ(keyOrder(big.get()), expected);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(big->get(std::to_string(i)) != nullptr, i % 3 != 0) << i;
    Ref<Dictionary> copy = big->copy();
    EXPECT_EQ(keyOrder(copy.get()), expected);
    EXPECT_TRUE(copy->equals(*big));
}

TEST(Dictionary, LooksUpByObjectAndByText) {
    Ref<Dictionary> d = Dictionary::create({{"a", Number::create(int32_t{1}).get()}, {"b", Boolean::trueValue()}});
    Ref<String> key = String::create("a");
    EXPECT_TRUE(equal(d->valueForKey(key.get()), Number::create(int64_t{1}).get()));
    EXPECT_TRUE(d->getBoolean("b")->value());
    EXPECT_EQ(d->getNumber("b"), nullptr);  // typed getters check the type
    EXPECT_EQ(d->get("c"), nullptr);
    EXPECT_TRUE(d->containsKey("a"));
    // Numbers as keys compare across stored types.
    Ref<MutableDictionary> byNumber = MutableDictionary::create();
    byNumber->setValue(Number::create(int16_t{3}).get(), String::create("three").get());
    EXPECT_NE(byNumber->valueForKey(Number::create(3.0).get()), nullptr);
}

TEST(Dictionary, SettingNullRemoves) {
    Ref<MutableDictionary> d = MutableDictionary::create();
    d->setValue("k", Number::create(int32_t{1}));
    d->setOrRemove("k", nullptr);
    EXPECT_EQ(d->count(), 0u);
    d->setValue("k", static_cast<const Object*>(nullptr));
    EXPECT_EQ(d->count(), 0u);
}

TEST(Dictionary, IdentityKeysWithCustomHashAndPlainValues) {
    // Addresses as keys, words as values: nothing retained.
    DictionaryKeyCallbacks keys = kNullKeyCallbacks;
    keys.hash = [](const void* k) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(k)) * 31; };
    Ref<MutableDictionary> d = MutableDictionary::create(0, keys, kNullValueCallbacks);
    int a, b;
    d->setValue(&a, reinterpret_cast<const void*>(uintptr_t{0x1000}));
    d->setValue(&b, reinterpret_cast<const void*>(uintptr_t{0x2003}));
    const void* v = nullptr;
    ASSERT_TRUE(d->getValue(&b, &v));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v), 0x2003u);
    EXPECT_TRUE(d->removeValue(static_cast<const void*>(&a)));
    EXPECT_FALSE(d->getValue(&a, nullptr));
    EXPECT_FALSE(d->holdsObjects());
}

TEST(Array, CustomCallbacksAddWithoutRetainAndReleaseOnRemoval) {
    // The shape of a release pool's list: adding takes over the caller's reference.
    ArrayCallbacks cb = kNullArrayCallbacks;
    cb.release = [](const void* v) { static_cast<const Object*>(v)->release(); };
    std::atomic<int> deaths{0};
    {
        Ref<MutableArray> list = MutableArray::create(0, cb);
        auto* p = new Probe(&deaths);
        p->retain();
        list->append(p);  // count 2, array owns one
        list->append(p);  // autoreleased twice: array owns two
        EXPECT_EQ(p->retainCount(), 2u);
        list->removeAt(0);
        EXPECT_EQ(p->retainCount(), 1u);
        EXPECT_EQ(deaths.load(), 0);
    }
    EXPECT_EQ(deaths.load(), 1);
}

TEST(Array, ObjectArrays) {
    Ref<Number> one = Number::create(int32_t{1});
    Ref<Array> a = Array::create({one.get(), String::create("x").get(), nullptr});
    EXPECT_EQ(a->count(), 3u);
    EXPECT_TRUE(is<Null>(a->at(2)));  // null elements are stored as the null value
    EXPECT_EQ(a->at(3), nullptr);
    EXPECT_EQ(one->retainCount(), 2u);
    EXPECT_TRUE(a->contains(Number::create(1.0).get()));
    Ref<MutableArray> m = a->mutableCopy();
    m->appendAll(m.get());
    EXPECT_EQ(m->count(), 6u);
    m->removeAll();
    EXPECT_EQ(one->retainCount(), 2u);
    size_t n = 0;
    for (Object* o : *a) n += o != nullptr;
    EXPECT_EQ(n, 3u);
}

TEST(Casts, MutableClassesNeedMutableObjects) {
    Ref<Dictionary> frozen = Dictionary::create({});
    Ref<MutableDictionary> open = MutableDictionary::create();
    EXPECT_EQ(as<MutableDictionary>(frozen.get()), nullptr);
    EXPECT_EQ(as<MutableDictionary>(open.get()), open.get());
    EXPECT_EQ(as<Dictionary>(open.get()), open.get());
    EXPECT_FALSE(is<MutableArray>(Array::create({}).get()));
    EXPECT_TRUE(is<MutableArray>(MutableArray::create().get()));
    EXPECT_FALSE(is<MutableData>(Data::create("x", 1).get()));
    EXPECT_TRUE(is<MutableData>(MutableData::create().get()));
}

TEST(KeyPath, FollowsNestedDictionaries) {
    Ref<Dictionary> inner = Dictionary::create({{"contentVersion", Number::create(int32_t{12}).get()}});
    Ref<Dictionary> exif = Dictionary::create({{"FocalPlaneXResolution", Number::create(3.5).get()}});
    Ref<Dictionary> root = Dictionary::create({{"version", inner.get()}, {"{Exif}", exif.get()}, {"s", String::create("x").get()}});
    EXPECT_EQ(as<Number>(valueForKeyPath(root.get(), "version.contentVersion"))->int32Value(), 12);
    EXPECT_EQ(as<Number>(valueForKeyPath(root.get(), "{Exif}.FocalPlaneXResolution"))->doubleValue(), 3.5);
    EXPECT_EQ(valueForKeyPath(root.get(), "s.x"), nullptr);
    EXPECT_EQ(valueForKeyPath(root.get(), "version.missing"), nullptr);
    EXPECT_EQ(valueForKeyPath(nullptr, "a"), nullptr);
}

TEST(RefCount, ConcurrentRetainAndRelease) {
    std::atomic<int> deaths{0};
    auto* p = new Probe(&deaths);
    constexpr int kThreads = 8, kRounds = 100000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        p->retain();  // each thread owns one reference and gives it back at the end
        threads.emplace_back([p] {
            for (int i = 0; i < kRounds; ++i) {
                p->retain();
                Ref<Probe> r = retained(p);
                p->release();
            }
            p->release();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(p->retainCount(), 1u);
    EXPECT_EQ(deaths.load(), 0);
    p->release();
    EXPECT_EQ(deaths.load(), 1);
}

TEST(RefCount, SharedCollectionReleasedFromManyThreads) {
    std::atomic<int> deaths{0};
    Ref<MutableArray> a = MutableArray::create();
    for (int i = 0; i < 100; ++i) a->append(adopt(new Probe(&deaths)).get());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        Ref<Array> copy = a->copy();
        threads.emplace_back([c = std::move(copy)]() mutable { c.reset(); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(deaths.load(), 0);
    a.reset();
    EXPECT_EQ(deaths.load(), 100);
}

TEST(AutoreleasePool, NestingAndOrderOfEnding) {
    std::atomic<int> deaths{0};
    EXPECT_EQ(AutoreleasePool::current(), nullptr);
    auto* lost = new Probe(&deaths);
    lost->autorelease();  // no pool: untouched
    EXPECT_EQ(lost->retainCount(), 1u);
    {
        AutoreleasePool outer;
        Probe* kept;
        {
            AutoreleasePool inner;
            EXPECT_EQ(AutoreleasePool::current(), &inner);
            auto* twice = new Probe(&deaths);
            twice->retain();
            twice->autorelease();
            twice->autorelease();
            kept = new Probe(&deaths);
            kept->retain();
            kept->autorelease();
        }
        EXPECT_EQ(AutoreleasePool::current(), &outer);
        EXPECT_EQ(deaths.load(), 1);  // 'twice' died, 'kept' has one reference left
        kept->autorelease();
        EXPECT_EQ(outer.count(), 1u);
    }
    EXPECT_EQ(deaths.load(), 2);
    lost->release();
}

TEST(AutoreleasePool, DestructorsAutoreleaseIntoEnclosingPool) {
    std::atomic<int> deaths{0};
    struct Chain final : public Object {
        Chain(Object* next) : next(next) {}
        ~Chain() override { next->autorelease(); }
        TypeID typeID() const override { return TypeID::Other; }
        Object* next;
    };
    AutoreleasePool outer;
    auto* tail = new Probe(&deaths);
    {
        AutoreleasePool inner;
        (new Chain(tail))->autorelease();
    }
    EXPECT_EQ(outer.count(), 1u);
    EXPECT_EQ(deaths.load(), 0);
    outer.drain();
    EXPECT_EQ(deaths.load(), 1);
}
