/*
 * Checks which pairs of option dictionaries _SXImagePluginCompareOptionsRaw counts as equal. Keys
 * are tested at the top level and, wrapped by withReconstruction, inside the nested reconstruction
 * options, where the same key can be treated differently. The larger tests are tables of named
 * pairs with the expected answer, so another key can be covered by adding a row.
 */
#include "frame/PluginOptions.h"

#include <gtest/gtest.h>

namespace {

using Entries = std::initializer_list<std::pair<std::string_view, const bk::Object*>>;

// The entries hold raw pointers, so callers keep the values in Ref locals until the dictionary has
// been built.
bk::Ref<bk::Dictionary> dict(Entries entries) { return bk::Dictionary::create(entries); }
// The argument's type picks the overload: 1.0 makes a number from a double, int32_t(1) one from an
// integer.
bk::Ref<bk::Number> num(double v) { return bk::Number::create(v); }
bk::Ref<bk::Number> num(int32_t v) { return bk::Number::create(v); }
const bk::Object* yes() { return bk::Boolean::trueValue(); }
const bk::Object* no() { return bk::Boolean::falseValue(); }

bool same(const bk::Ref<bk::Dictionary>& a, const bk::Ref<bk::Dictionary>& b) {
    // The comparison returns non-zero for equal options, not zero as strcmp does.
    return _SXImagePluginCompareOptionsRaw(a.get(), b.get()) != 0;
}

// Top-level options around a reconstruction-options dictionary.
bk::Ref<bk::Dictionary> withReconstruction(const bk::Ref<bk::Dictionary>& r) {
    return dict({{kSXImageSourceRawReconstructionOptions, r.get()}});
}

TEST(CompareOptions, SameObjectsAndEmptiness) {
    auto a = dict({{kSXImageSourceAltMode, yes()}});
    EXPECT_TRUE(_SXImagePluginCompareOptionsRaw(nullptr, nullptr));
    EXPECT_TRUE(same(a, a));
    // Absent and empty count as the same at both levels: an empty dictionary equals null, and
    // empty reconstruction options equal a dictionary without that key.
    EXPECT_TRUE(_SXImagePluginCompareOptionsRaw(dict({}).get(), nullptr));
    EXPECT_TRUE(same(withReconstruction(dict({})), dict({})));
}

TEST(CompareOptions, FullSizeFlagAndItsMisspeltKey) {
    auto right = dict({{kSXImageSourceShouldUseRawDataForFullSize, yes()}});
    auto misspelt = dict({{kSXImageSourceShouldUseRawDataForFulleSize, yes()}});
    // A true flag differs from an absent one, yet the two spellings of the key are interchangeable
    // when they carry the same value.
    EXPECT_FALSE(same(right, dict({})));
    EXPECT_TRUE(same(right, misspelt));
    // The right key wins over the misspelt one.
    auto both = dict({{kSXImageSourceShouldUseRawDataForFullSize, no()},
                      {kSXImageSourceShouldUseRawDataForFulleSize, yes()}});
    // The right key makes the setting false, which equals an absent key. Had the misspelt key been
    // read, the setting would be true and the pair would differ, as in the first check above.
    EXPECT_TRUE(same(both, dict({})));
}

TEST(CompareOptions, TopLevelKeys) {
    auto sub5 = num(int32_t(5));
    auto sub6 = num(int32_t(6));
    auto sub1 = num(int32_t(1));
    auto sub0 = num(int32_t(0));
    auto sub8 = num(int32_t(8));
    auto four = num(int32_t(4));
    auto v6 = bk::String::create("6");
    auto v7 = bk::String::create("7");
    auto level2 = bk::String::create("2");
    auto ignored = bk::String::create("ImportOnly");
    // Subsample factors are not compared as raw numbers: 5 equals 6 and 1 equals 0, while 8
    // differs from 5. A false alt mode equals an absent one. The vignetting key and the properties
    // hint have no effect at this level, so a pair that differs only in them stays equal.
    struct {
        const char* name;
        bk::Ref<bk::Dictionary> a, b;
        bool same;
    } cases[] = {
        {"alt mode false vs absent", dict({{kSXImageSourceAltMode, no()}}), dict({}), true},
        {"alt mode true vs absent", dict({{kSXImageSourceAltMode, yes()}}), dict({}), false},
        {"defaults true vs absent", dict({{kSXImageSourceRawReconstructionDefaults, yes()}}), dict({}), false},
        {"subsample 5 vs 6", dict({{kSXImageSourceSubsampleFactor, sub5.get()}}),
         dict({{kSXImageSourceSubsampleFactor, sub6.get()}}), true},
        {"subsample 1 vs 0", dict({{kSXImageSourceSubsampleFactor, sub1.get()}}),
         dict({{kSXImageSourceSubsampleFactor, sub0.get()}}), true},
        {"subsample 8 vs 5", dict({{kSXImageSourceSubsampleFactor, sub8.get()}}),
         dict({{kSXImageSourceSubsampleFactor, sub5.get()}}), false},
        {"distortion 4 vs absent", dict({{kSXImageSourceDisableVendorLensDistortionCorrection, four.get()}}),
         dict({}), false},
        {"vignetting at top level ignored", dict({{kSXImageSourceDisableVendorLensVignettingCorrection, four.get()}}),
         dict({}), true},
        {"properties hint ignored", dict({{kSXImageSourceRawPropertiesHint, ignored.get()}}), dict({}), true},
        {"method 6 vs 7", dict({{kSXImageSourceShouldUseMethodVersion, v6.get()}}),
         dict({{kSXImageSourceShouldUseMethodVersion, v7.get()}}), false},
        {"method 6 vs 6", dict({{kSXImageSourceShouldUseMethodVersion, v6.get()}}),
         dict({{kSXImageSourceShouldUseMethodVersion, v6.get()}}), true},
        {"level 2 vs absent", dict({{kSXImageSourceShouldExtendRaw, level2.get()}}), dict({}), false},
    };
    // A mismatch is reported with the name of its row, and the remaining rows still run.
    for (auto& c : cases) EXPECT_EQ(same(c.a, c.b), c.same) << c.name;
}

TEST(CompareOptions, ReconstructionOptions) {
    auto one = num(1.0);
    // Differs from 1.0 by 1e-8, less than a 32-bit float can resolve at this size, and has to
    // count as equal. In contrast, 0.0001 has to stay different from 0, so a tolerance must not be
    // widened that far.
    auto nearlyOne = num(1.00000001);
    auto zero = num(0.0);
    auto small = num(0.0001);
    auto three = bk::Array::create({zero.get(), one.get(), one.get()});
    auto four = bk::Array::create({zero.get(), one.get(), one.get(), one.get()});
    auto text = bk::String::create("x");
    // A string among the numbers must make the neutral unequal to a purely numeric one of the same
    // length.
    auto withText = bk::Array::create({zero.get(), text.get(), one.get()});
    // Holds the same numbers as "three" in a separate array, and no text in spite of its name.
    // Equality therefore has to come from the elements, not from the array being the same object.
    auto withText2 = bk::Array::create({zero.get(), one.get(), one.get()});
    // The vignetting key counts here, although it is ignored at the top level. A neutral is
    // compared by length too: three numbers differ from four even though the first three agree.
    struct {
        const char* name;
        bk::Ref<bk::Dictionary> a, b;
        bool same;
    } cases[] = {
        {"sharpen false vs absent", dict({{kSXImageSourceSharpenEnabled, no()}}),
         dict({{kSXImageSourceBoostAmount, one.get()}}), false},
        {"numbers 1.0 vs 1.00000001", dict({{kSXImageSourceBoostAmount, one.get()}}),
         dict({{kSXImageSourceBoostAmount, nearlyOne.get()}}), true},
        {"numbers 0 vs 0.0001", dict({{kSXImageSourceBoostAmount, zero.get()}}),
         dict({{kSXImageSourceBoostAmount, small.get()}}), false},
        {"neutral 3 vs 4", dict({{kSXImageSourceNeutral, three.get()}}), dict({{kSXImageSourceNeutral, four.get()}}),
         false},
        {"neutral equal", dict({{kSXImageSourceNeutral, three.get()}}),
         dict({{kSXImageSourceNeutral, withText2.get()}}), true},
        {"neutral holding a string", dict({{kSXImageSourceNeutral, withText.get()}}),
         dict({{kSXImageSourceNeutral, three.get()}}), false},
        {"sharpness threshold only", dict({{kSXImageSourceNoiseReductionSharpnessThreshold, one.get()}}),
         dict({{kSXImageSourceNoiseReductionSharpnessThreshold, zero.get()}}), false},
        {"vignetting inside", dict({{kSXImageSourceDisableVendorLensVignettingCorrection, one.get()}}),
         dict({{kSXImageSourceDisableVendorLensVignettingCorrection, zero.get()}}), false},
    };
    for (auto& c : cases) EXPECT_EQ(same(withReconstruction(c.a), withReconstruction(c.b)), c.same) << c.name;
}

}  // namespace
