/*
 * Exercises the camera plug-in on small property-list records written in the test itself. A getter
 * finds the expression for its key, evaluates it and converts the result to the getter's type, and
 * the tests check the value, the absence or the exception that comes out. The method number that
 * steers the search comes from a variable resolver, which has to be set before values are read.
 * The fixture's resolver reads a member, so a test switches method by assigning to it. Hooks for
 * versions and host abilities are process-wide and are restored after each fixture test.
 */
#include "support/CCameraPlugin.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>

#include "support/SupportEnvironment.h"
#include "support/tests/SupportTestUtil.h"

namespace {

// A record whose rawPlugin holds top-level entries and per-method dictionaries (v2 is method 2, v2.1
// method 3, v3 method 4, v4 method 5).
const char* const kRecord = R"(
<key>version</key><dict>
  <key>minTelmoraVersion</key><string>1.0</string>
  <key>cameraName</key><string>Test Camera</string>
</dict>
<key>rawImageClass</key><dict>
  <key>className</key><string>CRawImagePluginBase</string>
  <key>supportedMethods</key><array><string>8</string><string>7p</string><string>2.dng</string><string>6</string></array>
</dict>
<key>rawProperties</key><dict><key>white</key><integer>4095</integer></dict>
<key>rawPlugin</key><dict>
  <key>whiteLevel</key><string>4095</string>
  <key>channelCount</key><string>3</string>
  <key>gbs</key><string>-2</string>
  <key>white</key><string>70000</string>
  <key>sensorPattern</key><string>rsp_FromTagData</string>
  <key>lensCorrectionFilter</key><string>eFujiLensCorrectionV2</string>
  <key>gainMapFilter</key><string>2 * 2</string>
  <key>vknd</key><string>5 / 2</string>
  <key>imageDataByteOrder</key><string>BKByteOrderBigEndian</string>
  <key>whiteBalanceOrder</key><string>WhiteBalanceOrder_G1RG2B</string>
  <key>blackLevelSource</key><string>65535</string>
  <key>dngBlackLevelSource</key><string>65536</string>
  <key>v3BlackLevelSource</key><string>-1</string>
  <key>sensorMaximum</key><string>65535</string>
  <key>whiteBalancePath</key><string>'IFD0:EXIF:MAKERNOTE'</string>
  <key>blackLevelOffset</key><string>1, 2.5</string>
  <key>blackLevelFactor</key><string>1, 'x'</string>
  <key>unpackerSetup</key><string>1, -2, 3.7</string>
  <key>max</key><string>4095, 65537</string>
  <key>sensorSize</key><string>4, 'x'</string>
  <key>targetSize</key><string>array(4)</string>
  <key>activeRect</key><string>0, 0, 100, 50</string>
  <key>m1</key><string>1, 2, 3, 4, 5, 6</string>
  <key>m2</key><string>1, 2, 3, 4, 5, 6, 7</string>
  <key>fm1</key><string>array(1, 0, 0, 0, 1, 0, 0, 0, 1)</string>
  <key>otrc</key><string>0.8, 2.57, 0.195, 1.987, 0.429, 0.758, 0.805, 0.145</string>
  <key>hren</key><string>1</string>
  <key>linon</key><string>true</string>
  <key>aaen</key><integer>1</integer>
  <key>blackNoiseModel</key><integer>3</integer>
  <key>blackLevelModel</key><string>null</string>
  <key>signalNoiseModel</key><string>0, 4, true, 1, 1, 1, 1, 100, 1,2,3, 4,5,6, 7,8,9, 10,11,12, 200, 1,2,3, 4,5,6, 7,8,9, 10,11,12</string>
  <key>isSupportedAsLinearizedDNG</key><string>true</string>
  <key>inputAmount</key><string>0</string>
  <key>v2</key><dict>
    <key>RAWFilter</key><string>not a dictionary</string>
    <key>chromaBlurRadius</key><string>2</string>
  </dict>
  <key>v1</key><dict>
    <key>inputAmount</key><string>1</string>
  </dict>
  <key>v2.1</key><dict>
    <key>chromaBlurRadius</key><string>21</string>
  </dict>
  <key>v3</key><dict>
    <key>whiteLevel</key><string>16383 * 1</string>
    <key>otrc</key><string>1, 2, 3, 4, 5, 6, 7</string>
    <key>RAWFilter</key><dict><key>inputAmount</key><string>5</string></dict>
  </dict>
  <key>v4</key><dict>
    <key>usePreKalvoFilters</key><string>true</string>
    <key>isSupportedAsLinearizedDNG</key><string>false</string>
  </dict>
</dict>
)";

// Builds a new plug-in from the big record for each test, so changes to the method number or the
// resolver do not carry over.
struct CCameraPluginTest : ::testing::Test {
    CScopedAutoreleasePool pool;
    // Read by the resolver at the time of each request, so assigning to it takes effect on the
    // next getter call.
    int methodNumber = 2;
    // Names the plug-in asked the resolver for, in order; used to show that a lookup did not ask
    // at all.
    std::vector<std::string> asked;
    CCameraPlugin* plugin = nullptr;

    void SetUp() override {
        record = dictionaryFromPlist(kRecord);
        // A fatal failure in SetUp keeps the test body from running, so the bodies can use plugin
        // without checking it.
        ASSERT_TRUE(record);
        bk::Ref<bk::String> key = bk::String::create("dng.test.camera");
        plugin = CCameraPlugin::create(key.get(), record.get());
        // Captures the fixture, so the resolver sees later changes to its members. Names other
        // than methodNumber resolve to null.
        plugin->setVariableResolver([this](const bk::String* name) -> bk::Ref<bk::Object> {
            asked.push_back(name->utf8());
            if (*name == "methodNumber") return bk::Number::create(int32_t(methodNumber));
            return nullptr;
        });
    }
    // Tests overwrite the process-wide hooks. Without this reset, a faked version or host answer
    // would reach the tests that run next.
    void TearDown() override { supportEnvironment() = defaultSupportEnvironment(); }

    bk::Ref<bk::Dictionary> record;
};

// Turns a getter's output into text so that one table can hold expectations of different types.
// Lists are written in brackets with spaces, as in "[1 2.5]". The unary plus promotes narrow
// integers, so an eight-bit one would print as a number and not as a character. Doubles use the
// stream's default of six significant digits: 4095.0 prints as 4095.
template <typename T>
std::string text(const T& v) {
    std::ostringstream s;
    if constexpr (std::is_same_v<T, bool>)
        s << (v ? "true" : "false");
    else if constexpr (std::is_same_v<T, std::string>)
        s << v;
    else if constexpr (std::is_arithmetic_v<T>)
        s << +v;
    else {
        s << "[";
        for (size_t i = 0; i < v.size(); ++i) s << (i ? " " : "") << +v[i];
        s << "]";
    }
    return s.str();
}

// "absent", "throws" or the value read.
template <typename T, typename Getter>
std::string read(Getter getter) {
    // Value-initialized, so an output the getter does not write reads as zero, false or empty.
    T out{};
    try {
        if (!getter(out)) return "absent";
    } catch (CTelmoraException* e) {
        // The exception is thrown as a pointer, so the handler that ends its journey has to delete
        // it.
        delete e;
        return "throws";
    }
    return text(out);
}

// The method number stays 2 throughout. Neither v2 nor v1 holds any key read here, so the values
// come from the top level of rawPlugin.
TEST_F(CCameraPluginTest, GettersOfEveryKind) {
    CCameraPlugin* p = plugin;
    // Plain integer getters keep the low bits: 70000 read as 16 bits is 70000 - 65536 = 4464, and
    // 65537 in a list becomes 1. Fractions in an integer list are cut, so 3.7 becomes 3. Code
    // getters are stricter: 5 / 2 is no whole number and throws, and the 16-bit codes accept 65535
    // but throw on 65536 and -1.
    struct {
        const char* name;
        // Wraps the getter call in a closure, which hides the differing output types. It runs in
        // the loop below, not while the table is built.
        std::function<std::string()> get;
        // Element errors depend on the kind: 'x' throws in a list of doubles but reads as 0 in a
        // pair, while a pair with too few elements throws. A boolean must be a real boolean, so
        // the number 1 throws. An entry that is not a string, such as the integer under aaen,
        // throws too, whereas a missing key is reported as absent.
        const char* expected;
    } cases[] = {
        {"double", [&] { return read<double>([&](double& o) { return p->whiteLevel(o); }); }, "4095"},
        {"uint32", [&] { return read<uint32_t>([&](uint32_t& o) { return p->channelCount(o); }); }, "3"},
        {"int32", [&] { return read<int32_t>([&](int32_t& o) { return p->gbs(o); }); }, "-2"},
        {"uint16 low bits", [&] { return read<uint16_t>([&](uint16_t& o) { return p->white(o); }); }, "4464"},
        {"code 64-bit constant", [&] { return read<uint32_t>([&](uint32_t& o) { return p->sensorPattern(o); }); },
         "4294967295"},
        {"code constant", [&] { return read<uint32_t>([&](uint32_t& o) { return p->lensCorrectionFilter(o); }); },
         "10"},
        {"code computed", [&] { return read<uint32_t>([&](uint32_t& o) { return p->gainMapFilter(o); }); }, "4"},
        {"code fraction", [&] { return read<uint32_t>([&](uint32_t& o) { return p->vknd(o); }); }, "throws"},
        {"byteOrder", [&] { return read<int64_t>([&](int64_t& o) { return p->imageDataByteOrder(o); }); }, "2"},
        {"code16", [&] { return read<uint32_t>([&](uint32_t& o) { return p->whiteBalanceOrder(o); }); }, "3"},
        {"code16 max", [&] { return read<uint32_t>([&](uint32_t& o) { return p->blackLevelSource(o); }); }, "65535"},
        {"code16 above", [&] { return read<uint32_t>([&](uint32_t& o) { return p->dngBlackLevelSource(o); }); },
         "throws"},
        {"code16 negative", [&] { return read<uint32_t>([&](uint32_t& o) { return p->v3BlackLevelSource(o); }); },
         "throws"},
        {"code16 16-bit", [&] { return read<uint16_t>([&](uint16_t& o) { return p->sensorMaximum(o); }); }, "65535"},
        {"string", [&] { return read<std::string>([&](std::string& o) { return p->whiteBalancePath(o); }); },
         "IFD0:EXIF:MAKERNOTE"},
        {"doubleList",
         [&] { return read<std::vector<double>>([&](std::vector<double>& o) { return p->blackLevelOffset(o); }); },
         "[1 2.5]"},
        {"doubleList bad element",
         [&] { return read<std::vector<double>>([&](std::vector<double>& o) { return p->blackLevelFactor(o); }); },
         "throws"},
        {"int32List",
         [&] { return read<std::vector<int32_t>>([&](std::vector<int32_t>& o) { return p->unpackerSetup(o); }); },
         "[1 -2 3]"},
        {"uint16List",
         [&] { return read<std::vector<uint16_t>>([&](std::vector<uint16_t>& o) { return p->max(o); }); },
         "[4095 1]"},
        {"int32Pair non-number",
         [&] { return read<std::array<int32_t, 2>>([&](std::array<int32_t, 2>& o) { return p->sensorSize(o); }); },
         "[4 0]"},
        {"int32Pair short",
         [&] { return read<std::array<int32_t, 2>>([&](std::array<int32_t, 2>& o) { return p->targetSize(o); }); },
         "throws"},
        {"int32Rect",
         [&] { return read<std::array<int32_t, 4>>([&](std::array<int32_t, 4>& o) { return p->activeRect(o); }); },
         "[0 0 100 50]"},
        {"bool from a number", [&] { return read<bool>([&](bool& o) { return p->hren(o); }); }, "throws"},
        {"bool", [&] { return read<bool>([&](bool& o) { return p->linon(o); }); }, "true"},
        {"value not a string", [&] { return read<bool>([&](bool& o) { return p->aaen(o); }); }, "throws"},
        {"absent", [&] { return read<double>([&](double& o) { return p->bexp(o); }); }, "absent"},
    };
    // The name is printed with a failure, because the compared texts alone do not tell which
    // getter was read.
    for (const auto& c : cases) EXPECT_EQ(c.get(), c.expected) << c.name;
}

TEST_F(CCameraPluginTest, FailedGetterLeavesOutput) {
    // Holds 7 and 8 as markers. The expression array(4) gives one element where two are needed, so
    // the getter throws, and it must do so before it writes the first element.
    std::array<int32_t, 2> pair{7, 8};
    EXPECT_TRUE(throwsTelmora([&] { plugin->targetSize(pair); }));
    EXPECT_EQ(pair[0], 7);
    EXPECT_EQ(pair[1], 8);
}

// Matrices have three columns and as many rows as the numbers fill. Six numbers make 2 x 3, and
// element [1][2] is the sixth, at position 1 * 3 + 2 = 5 counted from 0.
TEST_F(CCameraPluginTest, MatricesAndToneCurve) {
    CMatrix m;
    ASSERT_TRUE(plugin->m1(m));
    EXPECT_EQ(m.rows(), 2u);
    EXPECT_EQ(m.cols(), 3u);
    EXPECT_EQ(m[1][2], 6.0);
    // Seven numbers leave a third row unfinished, which throws.
    EXPECT_TRUE(throwsTelmora([&] { plugin->m2(m); }));
    // The same matrix object is used again, so its size must change from two rows to three. The
    // expression wraps its numbers in array(), which is read like a bare list.
    ASSERT_TRUE(plugin->fm1(m));
    EXPECT_EQ(m.rows(), 3u);
    EXPECT_EQ(m[2][2], 1.0);

    // The first, second and last numbers of the list are checked against s0, y1 and s4, which pins
    // the order of the fields.
    toneCurvePoints_s curve;
    ASSERT_TRUE(plugin->otrc(curve));
    EXPECT_EQ(curve.s0, 0.8);
    EXPECT_EQ(curve.y1, 2.57);
    EXPECT_EQ(curve.s4, 0.145);
    methodNumber = 4;  // v3 holds 7 numbers: as if absent
    // Method 4 finds the list in v3 first. Its wrong length does not send the search on to the
    // valid curve at the top level: the getter returns false and leaves the output alone.
    toneCurvePoints_s untouched{};
    EXPECT_FALSE(plugin->otrc(untouched));
    EXPECT_EQ(untouched.s0, 0.0);
}

// The search starts at the dictionary of the current method, goes down through the older ones and
// ends at the top level of rawPlugin. The first dictionary that holds the key decides, so a newer
// method inherits what an older one sets. The tables list the expected text for each method
// number.
TEST_F(CCameraPluginTest, SearchPerMethodNumber) {
    // method number: -1, 0, 1, ..., 9
    const char* whiteLevel[] = {"4095", "4095", "4095", "4095", "4095", "16383", "16383",
                                "16383", "16383", "16383", "16383"};
    // There is no entry at the top level or in v1, so methods below 2 find nothing. Method 2 reads
    // 2 from v2, and from method 3 on the 21 in v2.1 comes first.
    const char* chromaBlurRadius[] = {"absent", "absent", "absent", "2", "21", "21", "21", "21", "21", "21", "21"};
    // Set in v4 alone, which is method 5; an older method does not look into a newer dictionary.
    const char* usePreKalvo[] = {"absent", "absent", "absent", "absent", "absent", "absent",
                                 "true",   "true",   "true",   "true",   "true"};
    // Looked up for the filter RAWFilter. Methods -1 and 0 get the plain top-level 0, and method 1
    // gets the plain entry of v1. Methods 2 and 3 still get 1, because RAWFilter in v2 is a string
    // and is passed over. From method 4 on, the filter's own dictionary in v3 gives 5.
    const char* inputAmount[] = {"0", "0", "1", "1", "1", "5", "5", "5", "5", "5", "5"};
    for (int m = -1; m <= 9; ++m) {
        methodNumber = m;
        // The tables begin at method -1, so method m is at index m + 1.
        const size_t i = static_cast<size_t>(m + 1);
        EXPECT_EQ(read<double>([&](double& o) { return plugin->whiteLevel(o); }), whiteLevel[i]) << m;
        EXPECT_EQ(read<double>([&](double& o) { return plugin->chromaBlurRadius(o); }), chromaBlurRadius[i]) << m;
        EXPECT_EQ(read<bool>([&](bool& o) { return plugin->usePreKalvoFilters(o); }), usePreKalvo[i]) << m;
        bk::Ref<bk::Object> v;
        // Must succeed for each method, since the top-level entry is there as the last resort.
        ASSERT_TRUE(plugin->evaluatedValueForKey("RAWFilter", "inputAmount", v)) << m;
        EXPECT_EQ(describeValue(v.get()), inputAmount[i]) << m;
        // The linearized-DNG key is read at the top level only, without asking the resolver.
        asked.clear();
        // The false in v4 must not win, even for methods 5 and up.
        EXPECT_EQ(read<bool>([&](bool& o) { return plugin->isSupportedAsLinearizedDNG(o); }), "true") << m;
        EXPECT_TRUE(asked.empty());
    }
    // A method number above the newest method searches from the newest one.
    methodNumber = 12;
    EXPECT_EQ(read<double>([&](double& o) { return plugin->whiteLevel(o); }), "16383");
    bk::Ref<bk::Object> v;
    // Without a filter name, and with a key that is nowhere in the record, the lookup returns
    // false and does not throw.
    EXPECT_FALSE(plugin->evaluatedValueForKey(nullptr, "noSuchKey", v));
}

// The getters return true when the key is there, even if it stands for no model. A caller has to
// look at the layout or at the present flag to learn whether there is one.
TEST_F(CCameraPluginTest, Models) {
    blackNoiseModelData_s black;
    // Set to a real layout first, so the check shows that the getter resets it.
    black.layout = blackNoiseModelLayout_e::parameterized;
    ASSERT_TRUE(plugin->blackNoiseModel(black));  // a number: no model
    EXPECT_EQ(black.layout, blackNoiseModelLayout_e::none);

    blackLevelModelData_s level;
    // Preset for the same reason: the expression null must turn the flag off.
    level.present = true;
    ASSERT_TRUE(plugin->blackLevelModel(level));
    EXPECT_FALSE(level.present);

    // The expression reads as 0, the channel count 4, the flag true and four photo responses. Then
    // come entries of 13 numbers, an ISO followed by three coefficients for each of four channels.
    signalNoiseModelData_s signal;
    ASSERT_TRUE(plugin->signalNoiseModel(signal));
    EXPECT_TRUE(signal.present);
    EXPECT_EQ(signal.channelCount, 4);
    EXPECT_TRUE(signal.individualQuadratics);
    ASSERT_EQ(signal.entries.size(), 2u);
    EXPECT_EQ(signal.entries[1].iso, 200);
    // Last channel, last coefficient of the second entry: the final number of the expression. A
    // wrong step between entries would show up here.
    EXPECT_EQ(signal.entries[1].coefficients[3][2], 12.0);
}

// Feeds small model expressions, well formed and broken, to the three model getters and compares a
// short summary of what was read.
TEST(CCameraPluginModelTest, Layouts) {
    CScopedAutoreleasePool pool;
    // Makes a plug-in whose record holds this one key at the top level of rawPlugin.
    auto pluginWith = [](const std::string& key, const std::string& expression) {
        auto record = dictionaryFromPlist("<key>rawPlugin</key><dict><key>" + key + "</key><string>" + expression +
                                          "</string></dict>");
        CCameraPlugin* p = CCameraPlugin::create(nullptr, record.get());
        // A resolver is needed even though it returns null. Without one a getter throws, and the
        // rows that expect an exception would pass for the wrong reason.
        p->setVariableResolver([](const bk::String*) { return bk::Ref<bk::Object>(); });
        return p;
    };
    // Seven leading numbers and flags, to which the loop adds two entries of 1 + 12 values, 33 in
    // all.
    std::string signal4 = "0, 4, false, 1, 2, 3, 4";
    for (int e = 0; e < 2; ++e) {
        signal4 += ", 100";
        for (int k = 0; k < 12; ++k) signal4 += ", 0.5";
    }
    // Drops the last value, so the second entry has 12 of its 13. The expected summary has one
    // entry: an unfinished entry at the end is left out and does not throw.
    const std::string signal4Short = signal4.substr(0, signal4.rfind(','));
    // For the black-noise model the first number picks the layout, 0 for parameterized and 1 for
    // per channel; 2 throws. The parameterized row holds one record of an ISO and 13 parameters,
    // yet two are expected, because a zero record closes the list. The black-level model takes 0
    // as its first number and throws on 1.
    struct {
        const char* key;
        // In the per-channel layout each entry is an array of an ISO and one array per channel,
        // whose numbers are taken in threes: array(0, 1, 2) is one segment and six numbers are
        // two. With two channels announced, an entry with one channel array throws, and so does a
        // table without entries.
        std::string expression;
        // The signal-noise rows show its limits: five channels throw, the third value must be a
        // boolean, and there must be as many photo responses as channels.
        const char* expected;  // "throws", or the layout summary
    } cases[] = {
        {"blackNoiseModel", "2, 1", "throws"},
        {"blackNoiseModel", "array(0)", "throws"},
        {"blackNoiseModel", "0, 100, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13", "parameterized 2 iso 100 p12 13"},
        {"blackNoiseModel", "0, 100, 1, 2", "throws"},
        {"blackNoiseModel", "1, 2, array(100, array(0, 1, 2), array(3, 4, 5, 6, 7, 8))", "perChannel 2 entries 1 s0 1 s1 2"},
        {"blackNoiseModel", "1, 2, array(100, array(0, 1, 2))", "throws"},
        {"blackNoiseModel", "1, 2, 5", "throws"},
        {"blackNoiseModel", "1, 2", "throws"},
        {"blackLevelModel", "0, 1, array(200, array(1, 2, 3))", "level 1 entries 1"},
        {"blackLevelModel", "1, 1, array(200, array(1, 2, 3))", "throws"},
        {"blackLevelModel", "0, 1", "throws"},
        {"blackLevelModel", "5", "throws"},
        {"signalNoiseModel", signal4, "signal 4 entries 2"},
        {"signalNoiseModel", signal4Short, "signal 4 entries 1"},
        {"signalNoiseModel", "0, 5, true, 1, 1, 1, 1, 1", "throws"},
        {"signalNoiseModel", "0, 1, 1, 1", "throws"},
        {"signalNoiseModel", "0, 2, true, 1", "throws"},
        {"signalNoiseModel", "1, 1, true, 1", "throws"},
        {"signalNoiseModel", "'x'", "throws"},
    };
    for (const auto& c : cases) {
        CCameraPlugin* p = pluginWith(c.key, c.expression);
        std::string got;
        try {
            std::ostringstream s;
            // The three getters fill different types, so the key picks the branch. Any key other
            // than the two black models is treated as signal noise.
            if (std::string(c.key) == "blackNoiseModel") {
                blackNoiseModelData_s m;
                EXPECT_TRUE(p->blackNoiseModel(m));
                // A layout of none writes nothing, and the empty summary then matches no expected
                // text.
                if (m.layout == blackNoiseModelLayout_e::parameterized)
                    s << "parameterized " << m.records.size() << " iso " << m.records[0].iso << " p12 "
                      << m.records[0].parameters[12];
                else if (m.layout == blackNoiseModelLayout_e::perChannel)
                    s << "perChannel " << m.table.channelCount << " entries " << m.table.entries.size() << " s0 "
                      << m.table.entries[0].channels[0].segments.size() << " s1 "
                      << m.table.entries[0].channels[1].segments.size();
            } else if (std::string(c.key) == "blackLevelModel") {
                blackLevelModelData_s m;
                EXPECT_TRUE(p->blackLevelModel(m));
                s << "level " << m.table.channelCount << " entries " << m.table.entries.size();
            } else {
                signalNoiseModelData_s m;
                EXPECT_TRUE(p->signalNoiseModel(m));
                s << "signal " << m.channelCount << " entries " << m.entries.size();
            }
            // Reached after the getter has returned. If it throws, the partly written summary is
            // dropped and the handler sets the result.
            got = s.str();
        } catch (CTelmoraException* e) {
            delete e;
            got = "throws";
        }
        EXPECT_EQ(got, c.expected) << c.key << " = " << c.expression;
    }
}

// The record lists 8, 7p, 2.dng and 6. With preliminary support off, 7p is dropped, and the
// version-6 answer removes 6, which leaves 8 and 2.dng.
TEST_F(CCameraPluginTest, SupportedMethodsFilter) {
    supportEnvironment().isPreliminarySupportEnabled = [] { return false; };
    supportEnvironment().hostAllowsV6Methods = [] { return false; };
    supportEnvironment().hostAllowsV7Methods = [] { return true; };
    EXPECT_EQ(plugin->supportedMethods(), (std::vector<std::string>{"8", "2.dng"}));
    supportEnvironment().isPreliminarySupportEnabled = [] { return true; };
    supportEnvironment().hostAllowsV6Methods = [] { return true; };
    // With everything allowed, 7p appears as 7 without its suffix, and the order of the record is
    // kept.
    EXPECT_EQ(plugin->supportedMethods(), (std::vector<std::string>{"8", "7", "2.dng", "6"}));
    // Preliminary support is still on here, so 7 goes because of this hook. It takes 8 away as
    // well.
    supportEnvironment().hostAllowsV7Methods = [] { return false; };
    EXPECT_EQ(plugin->supportedMethods(), (std::vector<std::string>{"2.dng", "6"}));

    // The integer 3 is not a string and comes out as an empty entry in its place. The lone p
    // counts as preliminary and disappears while that support is off.
    auto odd = dictionaryFromPlist(
        "<key>rawImageClass</key><dict><key>supportedMethods</key><array><integer>3</integer><string>5</string>"
        "<string>p</string></array></dict>");
    supportEnvironment().isPreliminarySupportEnabled = [] { return false; };
    EXPECT_EQ(CCameraPlugin::create(nullptr, odd.get())->supportedMethods(), (std::vector<std::string>{"", "5"}));
    // If rawImageClass is not a dictionary, the list is empty and nothing is thrown.
    auto none = dictionaryFromPlist("<key>rawImageClass</key><string>x</string>");
    EXPECT_TRUE(CCameraPlugin::create(nullptr, none.get())->supportedMethods().empty());
}

TEST_F(CCameraPluginTest, RecordFacts) {
    ASSERT_NE(plugin->rawImageClassName(), nullptr);
    EXPECT_EQ(plugin->rawImageClassName()->utf8(), "CRawImagePluginBase");
    EXPECT_EQ(plugin->cameraKey()->utf8(), "dng.test.camera");
    ASSERT_NE(plugin->rawPropertiesDictionary(), nullptr);
    EXPECT_EQ(plugin->minTelmoraVersion()->utf8(), "1.0");

    struct {
        const char* own;
        bool supported;
    } versions[] = {{"1.0", true}, {"1.0.0.1", true}, {"0.9.9", false}, {"2", true}};
    for (const auto& v : versions) {
        // The hook stays installed after the round ends, so it captures its own copy of the text.
        std::string own = v.own;
        supportEnvironment().pluginShortVersion = [own] { return bk::String::create(own); };
        EXPECT_EQ(plugin->isSupportedByThisVersion(), v.supported) << v.own;
    }
    // A hook that returns null leaves no version to compare, and the check throws instead of
    // answering false.
    supportEnvironment().pluginShortVersion = [] { return bk::Ref<bk::String>(); };
    EXPECT_TRUE(throwsTelmora([&] { plugin->isSupportedByThisVersion(); }));

    // Here version is a string where a dictionary belongs. The getters for single facts treat that
    // like a missing entry and return null.
    auto bare = dictionaryFromPlist("<key>version</key><string>1.0</string>");
    CCameraPlugin* empty = CCameraPlugin::create(nullptr, bare.get());
    EXPECT_EQ(empty->rawImageClassName(), nullptr);
    EXPECT_EQ(empty->minTelmoraVersion(), nullptr);
    EXPECT_EQ(empty->rawPropertiesDictionary(), nullptr);
    EXPECT_TRUE(throwsTelmora([&] { empty->isSupportedByThisVersion(); }));
    double d = 0;
    EXPECT_TRUE(throwsTelmora([&] { empty->whiteLevel(d); }));  // no resolver

    // Having no record at all is stricter than having a bare one: the class name, which was null
    // above, now throws.
    CCameraPlugin* none = CCameraPlugin::create(nullptr, nullptr);
    EXPECT_TRUE(throwsTelmora([&] { none->rawImageClassName(); }));
    EXPECT_TRUE(throwsTelmora([&] { none->supportedMethods(); }));
    EXPECT_TRUE(throwsTelmora([&] { none->whiteLevel(d); }));
}

// The word inherited in an expression takes its value from the source passed to the getter, here
// 1.0, so the result is 1.0 + 0.5 = 1.5.
TEST_F(CCameraPluginTest, InheritedValueSource) {
    auto withInherited = dictionaryFromPlist(
        "<key>rawPlugin</key><dict><key>bexp</key><string>inherited + 0.5</string></dict>");
    CCameraPlugin* p = CCameraPlugin::create(nullptr, withInherited.get());
    // Gives no method number; the entry at the top level must still be found.
    p->setVariableResolver([](const bk::String*) { return bk::Ref<bk::Object>(); });
    double v = 0;
    ASSERT_TRUE(p->bexp(v, [] { return bk::Ref<bk::Object>(bk::Number::create(1.0)); }));
    EXPECT_EQ(v, 1.5);
}

TEST(CCameraPluginKeysTest, OneTableOf216Keys) {
    const auto& table = CCameraPlugin::keyTable();
    EXPECT_EQ(table.size(), 216u);
    // Collects the names without duplicates. If its size equals that of the table, no key is
    // listed twice.
    std::set<std::string> names;
    size_t plain = 0;
    for (const auto& k : table) {
        names.insert(k.name);
        // Counts the keys whose getters take no inherited-value source.
        if (!k.takesInherited) ++plain;
    }
    EXPECT_EQ(names.size(), 216u);
    EXPECT_EQ(plain, 4u);  // the three models and otrc
}

}  // namespace
