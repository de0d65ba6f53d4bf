#include "support/CMethod.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/ProcessingLevel.h"
#include "support/tests/SupportTestUtil.h"

namespace {

struct MethodCase {
    const char* text;
    int number;
    bool isDng;
    bool isBest;
    const char* description;
};

TEST(CMethodTest, TextForms) {
    const MethodCase cases[] = {
        {"0", 0, false, false, "0"},      {"2", 2, false, false, "2"},      {"2.1", 2, false, false, "2"},
        {"2.dng", 2, true, false, "2.dng"}, {"3", 4, false, false, "3"},  {"3.0 ", 4, false, false, "3"},
        {"6", 7, false, false, "6"},      {"6.dng", 7, true, false, "6.dng"}, {"8", 9, false, false, "8"},
        {"best", 2, false, true, "2"},    {"", 2, false, true, "2"},        {"9", 2, false, false, "2"},
        {" 3", 2, false, false, "2"},     {"abcd", 2, true, false, "2.dng"}, {"6.dnx", 7, false, false, "6"},
        {"7.dngx", 8, false, false, "7"},
    };
    for (const MethodCase& c : cases) {
        CMethodRef m = CMethod::makeSharedFromString(c.text, nullptr);
        EXPECT_EQ(m->number(), c.number) << c.text;
        EXPECT_EQ(m->isDng(), c.isDng) << c.text;
        EXPECT_EQ(m->isBest(), c.isBest) << c.text;
        EXPECT_EQ(m->description()->utf8(), c.description) << c.text;
    }
    CMethodRef v21 = CMethod::makeSharedFromString("2.1", nullptr);
    EXPECT_EQ(v21->versionString()->utf8(), "2");
    EXPECT_EQ(CMethod::makeShared(nullptr)->text(), "");
}

TEST(CMethodTest, StringAndNumberForms) {
    struct {
        bk::Ref<bk::Object> value;
        bool numberForm;
        const char* text;
    } cases[] = {
        {bk::str("6.dng"), false, "6.dng"},
        {bk::str("8"), false, "8"},
        {bk::str("2.1"), false, "best"},
        {bk::str("best"), false, "best"},
        {bk::str("3.dng"), false, "best"},
        {bk::str("6 "), false, "best"},
        {bk::Number::create(int32_t(6)), false, "best"},
        {nullptr, false, "best"},
        {bk::Number::create(int32_t(3)), true, "3.0 "},
        {bk::Number::create(2.9), true, "2.0 "},
        {bk::Number::create(int32_t(8)), true, "8.0 "},
        {bk::Number::create(int32_t(9)), true, "best"},
        {bk::Number::create(int32_t(-1)), true, "best"},
        {bk::Number::create(-0.5), true, "best"},
        {bk::str("3"), true, "best"},
    };
    for (const auto& c : cases) {
        CMethodRef m = c.numberForm ? CMethod::makeSharedFromNumber(c.value.get(), nullptr)
                                    : CMethod::makeSharedFromMWString(c.value.get(), nullptr);
        EXPECT_EQ(m->text(), c.text) << describeValue(c.value.get());
    }
    CMethodRef three = CMethod::makeSharedFromNumber(bk::Number::create(int32_t(3)).get(), nullptr);
    EXPECT_EQ(three->number(), 4);
    EXPECT_EQ(three->versionString()->utf8(), "3");
    EXPECT_FALSE(three->isDng());
    EXPECT_FALSE(three->isBest());
}

TEST(CMethodTest, CompareAndVersionNumbers) {
    auto m = [](const char* t) { return CMethod::makeSharedFromString(t, nullptr); };
    EXPECT_EQ(m("6.dng")->compare(m("6")), -1);
    EXPECT_EQ(m("")->compare(m("best")), 0);
    EXPECT_EQ(m("3")->compare(m("3.0 ")), 0);
    EXPECT_EQ(m("2")->compare(m("best")), -1);
    EXPECT_TRUE(throwsTelmora([&] { m("2")->compare(nullptr); }));
    EXPECT_EQ(m("6")->versionNumber()->int32Value(), 6);
    EXPECT_FALSE(m("6")->versionNumber()->isFloat());
}

TEST(CMethodTest, FromOptions) {
    auto options = [](const bk::Object* v) {
        return bk::Dictionary::create({{kSXImageSourceShouldUseMethodVersion, v}});
    };
    EXPECT_EQ(CMethod::fromOptions(nullptr)->text(), "best");
    EXPECT_EQ(CMethod::fromOptions(bk::Dictionary::create({}).get())->text(), "best");
    EXPECT_EQ(CMethod::fromOptions(options(bk::Date::create(0).get()).get())->text(), "best");
    EXPECT_EQ(CMethod::fromOptions(options(bk::str("7.dng").get()).get())->text(), "7.dng");
    EXPECT_EQ(CMethod::fromOptions(options(bk::Number::create(int32_t(5)).get()).get())->text(), "5.0 ");
}

TEST(CMethodTest, IndexTables) {
    EXPECT_EQ(methodVersionString(0)->utf8(), "0");
    EXPECT_EQ(methodVersionString(3)->utf8(), "2.1");
    EXPECT_EQ(methodVersionString(9)->utf8(), "8");
    EXPECT_EQ(methodVersionString(10)->utf8(), "0");
    EXPECT_EQ(methodVersionString(-1)->utf8(), "0");
    EXPECT_EQ(methodMajorVersion(3), 2);
    EXPECT_EQ(methodMajorVersion(4), 3);
    EXPECT_EQ(methodMajorVersion(12), 12);
    EXPECT_EQ(methodMajorVersion(-4), -4);
}

TEST(CMethodTest, SortNewestFirst) {
    struct {
        std::vector<std::string> in, out;
    } cases[] = {
        {{"2", "6.dng", "7", "6", "2.dng", "best"}, {"7", "6", "6.dng", "2", "2.dng", "best"}},
        {{"2.dng", "2", "2"}, {"2", "2", "2.dng"}},
        {{"2", "8", "2.1", "5"}, {"8", "5", "2", "2.1"}},
        {{}, {}},
        {{"3"}, {"3"}},
    };
    for (auto& c : cases) {
        std::vector<std::string> v = c.in;
        sortMethodVersions(v);
        // "2" and "2.1" are equivalent: compare leading numbers and the ".dng" split only.
        ASSERT_EQ(v.size(), c.out.size());
        for (size_t i = 0; i < v.size(); ++i) {
            EXPECT_EQ(atoi(v[i].c_str()), atoi(c.out[i].c_str()));
            EXPECT_EQ(v[i].find(".dng") != std::string::npos, c.out[i].find(".dng") != std::string::npos);
        }
    }
}

TEST(CMethodTest, ScopedCurrentMethodNestsPerThread) {
    EXPECT_FALSE(copyCurrentThreadMethod());
    setCurrentThreadMethod(CMethod::makeSharedFromString("6", nullptr));
    {
        CScopedCurrentThreadMethod outer(2);
        EXPECT_EQ(copyCurrentThreadMethod()->number(), 2);
        {
            CScopedCurrentThreadMethod inner(8);
            EXPECT_EQ(copyCurrentThreadMethod()->number(), 9);
            std::thread other([] { EXPECT_FALSE(copyCurrentThreadMethod()); });
            other.join();
        }
        EXPECT_EQ(copyCurrentThreadMethod()->number(), 2);
    }
    EXPECT_EQ(copyCurrentThreadMethod()->text(), "6");
    try {
        CScopedCurrentThreadMethod failing(3);
        throwTelmoraException();
    } catch (CTelmoraException* e) {
        delete e;
    }
    EXPECT_EQ(copyCurrentThreadMethod()->text(), "6");
    setCurrentThreadMethod(nullptr);
}

// Processing levels ---------------------------------------------------------------------------------------

TEST(ProcessingLevelTest, FromValue) {
    struct {
        bk::Ref<bk::Object> value;
        uint32_t level;
    } cases[] = {
        {nullptr, 0},
        {bk::retained<bk::Object>(bk::Boolean::trueValue()), 1},
        {bk::retained<bk::Object>(bk::Boolean::falseValue()), 0},
        {bk::str("yes"), 1},
        {bk::str("On"), 1},
        {bk::str("TRUE"), 1},
        {bk::str("1"), 1},
        {bk::str("Off"), 0},
        {bk::str("1.5"), 2},
        {bk::str("2"), 3},
        {bk::str("3"), 4},
        {bk::str(" 2"), 0},
        {bk::str("2.0"), 0},
        {bk::Number::create(int32_t(2)), 3},
        {bk::Number::create(int32_t(3)), 4},
        {bk::Number::create(int32_t(1)), 1},
        {bk::Number::create(int32_t(4)), 0},
        {bk::Number::create(int32_t(-1)), 0},
        {bk::Number::create(2.0), 3},
        {bk::Number::create(1.5), 2},
        {bk::Number::create(0.0), 0},
        {bk::Number::create(0.95), 1},
        {bk::Number::create(1.05), 1},
        {bk::Number::create(1.1), 0},
        {bk::Number::create(3.3), 4},
        {bk::Number::create(1.4), 2},
        {bk::Number::create(1.6), 2},
        {bk::Number::create(1.35), 0},
        {bk::Number::create(2.9), 4},
        {bk::Number::create(-1.0), 0},
        {bk::Number::create(NAN), 0},
        {bk::MutableArray::create(), 0},
        {bk::Date::create(0), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(kalvoLevelFromValue(c.value.get()), c.level) << describeValue(c.value.get());
}

TEST(ProcessingLevelTest, StringsRoundTripAndPredicates) {
    EXPECT_EQ(kalvoLevelString(5)->utf8(), "0");
    EXPECT_EQ(kalvoLevelString(-1)->utf8(), "0");
    for (int i = 0; i <= 4; ++i) EXPECT_EQ(kalvoLevelFromValue(kalvoLevelString(i)), static_cast<uint32_t>(i));
    // Truth per level 0..4, then 5 and the index made from -1.
    struct {
        bool (*predicate)(uint32_t);
        const char* truth;
    } predicates[] = {
        {kalvoLevelIs3, "0000100"},       {kalvoLevelAtLeast2, "0001100"}, {kalvoLevelAtLeast1_5, "0011100"},
        {kalvoLevelBelow3, "1111000"},    {kalvoLevelAtMost1_5, "1110000"}, {kalvoLevelAtMost1, "1100000"},
    };
    const uint32_t levels[] = {0, 1, 2, 3, 4, 5, static_cast<uint32_t>(-1)};
    for (const auto& p : predicates)
        for (size_t i = 0; i < 7; ++i) EXPECT_EQ(p.predicate(levels[i]), p.truth[i] == '1') << p.truth << " at " << i;
}

}  // namespace
