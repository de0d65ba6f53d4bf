// The camera facts of the records the build packs, read through the raw images of the samples: white
// levels against the decoded samples, masked-border black levels and as-shot white balance against LibRaw,
// dcraw and exiftool, matrices against the DNG tags they come from, lens names, and which cameras have no
// matrix.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sys/Log.h"
#include "testing/BuiltRecords.h"
#include "testing/ExiftoolTable.h"
#include "testing/LibRawOutput.h"
#include "testing/Samples.h"
#include "testing/Tools.h"

namespace fs = std::filesystem;
using namespace telmora::testing;

namespace {

const std::string kBuild = TELMORA_BUILD_DIR;

struct RecordFacts : ::testing::Test {
    std::deque<OpenedSample> samples;  // outlive the pools that hold their raw images
    CScopedAutoreleasePool pool;
    bk::AutoreleasePool values;
    void SetUp() override {
        sys::setLogSink([](sys::LogLevel, const std::string&, const std::string&) {});
        useBuiltRecords(kBuild);
    }
    void TearDown() override {
        useNoBuiltRecords();
        sys::setLogSink(nullptr);
    }
    // The sample opened through the built records; fails the test when nothing opens it.
    CRawImage* open(const std::string& file) {
        const fs::path path = samplesDir() / file;
        EXPECT_TRUE(fs::exists(path)) << path;
        samples.emplace_back().open(fileBytes(path));
        EXPECT_NE(samples.back().raw, nullptr) << file;
        return samples.back().raw;
    }
};

std::vector<double> numbersOf(const std::string& text) {
    std::vector<double> out;
    std::istringstream in(text);
    for (double v; in >> v;) out.push_back(v);
    return out;
}

// The numbers after a label in a tool's output ("Camera multipliers: 1 2 3 4"); empty without the label.
std::vector<double> numbersAfter(const std::string& text, const std::string& label) {
    const size_t at = text.find(label);
    if (at == std::string::npos) return {};
    const size_t end = text.find('\n', at);
    return numbersOf(text.substr(at + label.size(), end == std::string::npos ? std::string::npos : end - at - label.size()));
}

// The full-data files that the records serve.
const char* const kFullData[] = {
    "crw/canon-eos-d30.crw",
    "crw/canon-powershot-g1-cmyg.crw",
    "crw/canon-powershot-g2.crw",
    "crw/canon-powershot-s40.crw",
    "nef/nikon-d1-uncompressed.nef",
    "dng/uncompressed-cfa14-magiclantern-canon-550d.dng",
    "dng/ljpeg-tiled-bigendian-cinemadng-blackmagic-pocket.dng",
    "dng/lossy-linearraw-opcodelist2-acr11-canon-6d.dng",
};

}  // namespace

TEST_F(RecordFacts, NoSampleExceedsTheWhiteLevel) {
    TELMORA_REQUIRE_SAMPLES();
    for (const char* file : kFullData) {
        SCOPED_TRACE(file);
        CRawImage* raw = open(file);
        ASSERT_NE(raw, nullptr);
        const double white = raw->whiteLevel();
        std::shared_ptr<CSensorData> data = raw->unpaddedSensorData();
        ASSERT_TRUE(data);
        uint16_t largest = 0;
        for (uint32_t y = 0; y < data->height(); ++y)
            for (size_t i = 0; i < size_t(data->width()) * data->samplesPerPixel(); ++i)
                largest = std::max(largest, data->row(y)[i]);
        EXPECT_GT(white, 0.0);
        EXPECT_LE(double(largest), white) << "white level " << white;
    }
}

// The CRW sensors' masked columns: the black levels the raw images report through their records are the
// means of those columns over the active area's rows in LibRaw's frame, by 2x2 phase, within 1.
TEST_F(RecordFacts, MaskedBorderBlackLevelsAreTheBordersMeans) {
    TELMORA_REQUIRE_SAMPLES();
    ASSERT_TRUE(haveTool("unprocessed_raw")) << "unprocessed_raw (libraw-bin) is not installed";
    const std::string python = numpyPython();
    ASSERT_FALSE(python.empty()) << "python3 with numpy is not installed";
    const struct {
        const char* file;
        uint32_t maskedColumns;  // dark columns at the sensor's left edge
    } cases[] = {
        {"crw/canon-eos-d30.crw", 48},
        {"crw/canon-powershot-g1-cmyg.crw", 4},
        {"crw/canon-powershot-g2.crw", 12},
        {"crw/canon-powershot-s40.crw", 12},
    };
    const fs::path dump = fs::path(::testing::TempDir()) / ("telmora-border-" + std::to_string(getpid()) + ".u16");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        CRawImage* raw = open(c.file);
        ASSERT_NE(raw, nullptr);
        std::shared_ptr<CSensorData> data = raw->unpaddedSensorData();
        ASSERT_TRUE(data);
        Tiff16 frame;
        ASSERT_TRUE(libRawOutput(samplesDir() / c.file, "unprocessed_raw -T", frame));
        // The decoded frame is a window of LibRaw's (here the whole of it); the phases count from the active
        // area's corner.
        uint32_t left = 0, top = 0;
        ASSERT_TRUE(findWindow(frame, data->width(), data->height(),
                               [&](uint32_t y) -> const uint16_t* { return data->row(y); }, left, top));
        const geomRect_t active = raw->activeRect();
        left += uint32_t(active.origin.x);
        top += uint32_t(active.origin.y);
        const uint32_t rows = uint32_t(active.size.height);
        {
            std::ofstream out(dump, std::ios::binary);
            out.write(reinterpret_cast<const char*>(frame.samples.data()), std::streamsize(frame.samples.size() * 2));
        }
        std::ostringstream script;
        script << "import numpy as np\n"
               << "d = np.fromfile('" << dump.string() << "', dtype='<u2').reshape(" << frame.height << ", "
               << frame.width << ").astype(float)\n"
               << "b = d[" << top << ":" << top + rows << ", 0:" << c.maskedColumns << "]\n"
               << "for py in (0, 1):\n"
               << "    for px in (0, 1):\n"
               << "        print('%.4f' % b[py::2, (" << left << " + px) % 2::2].mean())\n";
        std::string printed;
        ASSERT_TRUE(capture(python + " -c " + quoted(script.str()), &printed)) << printed;
        const std::vector<double> means = numbersOf(printed);
        const std::vector<double> ours = raw->blackLevels();
        ASSERT_EQ(means.size(), 4u) << printed;
        ASSERT_EQ(ours.size(), 4u);
        for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(ours[i], means[i], 1.0) << "phase " << i;
    }
    fs::remove(dump);
}

// The 350D's matrices come from its sample DNG: ColorMatrix1 (standard light A) is "m1", ColorMatrix2 (D65)
// "m2", equal to the tags as exiftool prints them.
TEST_F(RecordFacts, DngDerivedMatricesAreTheDngsTags) {
    TELMORA_REQUIRE_SAMPLES();
    ASSERT_TRUE(haveTool("exiftool")) << "exiftool is not installed";
    const std::string dng = (samplesDir() / "dng/meta-ljpeg-tiled-canon-350d.dng").string();
    std::string printed;
    ASSERT_TRUE(capture("exiftool -n -s3 -ColorMatrix1 -ColorMatrix2 -CalibrationIlluminant1 -CalibrationIlluminant2 " +
                            quoted(dng),
                        &printed));
    std::istringstream lines(printed);
    std::string cm1, cm2, il1, il2;
    std::getline(lines, cm1);
    std::getline(lines, cm2);
    std::getline(lines, il1);
    std::getline(lines, il2);
    EXPECT_EQ(il1, "17");
    EXPECT_EQ(il2, "21");
    bk::Ref<bk::Dictionary> record =
        CTelmoraSupport::shared()->cameraDictWithKey(bk::String::create("cr2.canon.2147484041.3516.2328").get());
    ASSERT_TRUE(record);
    const bk::Dictionary* properties = record->getDictionary("rawProperties");
    ASSERT_NE(properties, nullptr);
    for (const auto& [key, tag] : {std::pair<const char*, std::string>{"m1", cm1}, {"m2", cm2}}) {
        SCOPED_TRACE(key);
        const bk::Array* matrix = properties->getArray(key);
        ASSERT_NE(matrix, nullptr);
        const std::vector<double> expected = numbersOf(tag);
        ASSERT_EQ(matrix->count(), expected.size());
        ASSERT_EQ(expected.size(), 9u);
        for (size_t i = 0; i < expected.size(); ++i) {
            const bk::Number* n = matrix->atAs<bk::Number>(i);
            ASSERT_NE(n, nullptr);
            EXPECT_EQ(n->doubleValue(), expected[i]) << i;
        }
    }
}

// Exactly the cameras without a cited matrix have no matrix: the ZV-E10, for which no source is known.
TEST_F(RecordFacts, OnlyCamerasWithoutAUsableSourceLackAMatrix) {
    const std::set<std::string> withoutSource = {"arw.sony.382"};
    const fs::path dir = fs::path(TELMORA_SOURCE_DIR) / "resources/support/cameras";
    int cameras = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string key = entry.path().stem().string();
        if (entry.path().extension() != ".cam" || key.rfind("dng.", 0) == 0) continue;
        SCOPED_TRACE(key);
        ++cameras;
        bk::Ref<bk::Dictionary> record = CTelmoraSupport::shared()->cameraDictWithKey(bk::String::create(key).get());
        ASSERT_TRUE(record) << "not packed";
        const bk::Dictionary* properties = record->getDictionary("rawProperties");
        const bool hasMatrix = properties && properties->getArray("m1") && properties->getArray("m2");
        EXPECT_EQ(hasMatrix, !withoutSource.count(key));
    }
    EXPECT_GT(cameras, 0);
}

// The records' pattern codes are those of the raw images' mosaics.
TEST_F(RecordFacts, PatternCodesAreTheMosaics) {
    TELMORA_REQUIRE_SAMPLES();
    const char* files[] = {"crw/canon-eos-d30.crw", "crw/canon-powershot-g1-cmyg.crw", "crw/canon-powershot-g2.crw",
                           "crw/canon-powershot-s40.crw", "crw/meta-canon-eos-300d.crw", "cr2/meta-canon-eos-350d.cr2",
                           "cr2/trunc-canon-eos-1ds-mark3.cr2", "cr2/trunc-canon-powershot-s90.cr2",
                           "nef/nikon-d1-uncompressed.nef", "nef/meta-nikon-d70.nef",
                           "nef/trunc-nikon-d7100-compressed.nef", "arw/trunc-sony-dslr-a330.arw",
                           "arw/trunc-sony-slt-a55.arw", "rw2/meta-panasonic-dmc-lx3.rw2",
                           "mrw/meta-minolta-dimage-a2.mrw"};
    for (const char* file : files) {
        SCOPED_TRACE(file);
        CRawImage* raw = open(file);
        ASSERT_NE(raw, nullptr);
        CCameraPlugin* plugin = CTelmoraSupport::shared()->cameraPluginForKey(bk::String::create(raw->cameraKey()).get());
        ASSERT_NE(plugin, nullptr);
        // The per-method search starts from a method number: the oldest.
        plugin->setVariableResolver([](const bk::String* name) -> bk::Ref<bk::Object> {
            return *name == "methodNumber" ? bk::Number::create(int32_t(0)) : nullptr;
        });
        uint32_t code = 0;
        ASSERT_TRUE(plugin->sensorPattern(code));
        EXPECT_EQ(code, raw->cfaPattern()) << std::hex << code << " " << raw->cfaPattern();
    }
}

// The as-shot white balance read through each sample camera's record has the red/green and blue/green
// ratios of exiftool's as-shot levels and of dcraw's camera multipliers, where the tools print them.
TEST_F(RecordFacts, AsShotWhiteBalanceHasTheToolsRatios) {
    TELMORA_REQUIRE_SAMPLES();
    ASSERT_TRUE(haveTool("exiftool")) << "exiftool is not installed";
    ASSERT_TRUE(haveTool("dcraw")) << "dcraw is not installed";
    // The raw images average the two greens, as here. The D7100's enciphered levels, which its record reads,
    // and the plain ones the tools print differ in the fourth digit.
    constexpr double kRatioTolerance = 5e-4;
    enum class Order { RGGB, RGBG, RB, RGB3 };
    const struct {
        const char* file;
        const char* tag;  // exiftool's "Group:Tag" of the as-shot levels; null where it prints none
        Order order;
        bool dcraw;  // dcraw's camera multipliers are the camera's (see the D1 below)
    } cases[] = {
        {"crw/canon-powershot-g2.crw", nullptr, Order::RGGB, true},
        {"crw/canon-powershot-s40.crw", nullptr, Order::RGGB, true},
        {"crw/meta-canon-eos-300d.crw", "Composite:WB_RGGBLevels", Order::RGGB, true},
        {"cr2/meta-canon-eos-350d.cr2", "Canon:WB_RGGBLevelsAsShot", Order::RGGB, true},
        {"cr2/trunc-canon-eos-1ds-mark3.cr2", "Canon:WB_RGGBLevelsAsShot", Order::RGGB, true},
        {"cr2/trunc-canon-powershot-s90.cr2", "Canon:WB_RGGBLevelsAsShot", Order::RGGB, true},
        {"nef/meta-nikon-d70.nef", "Nikon:WB_RGBGLevels", Order::RGBG, true},
        // dcraw scales the D1's levels by factors of its own (256/527 red, 256/317 blue).
        {"nef/nikon-d1-uncompressed.nef", "Nikon:WB_RBLevels", Order::RB, false},
        {"nef/trunc-nikon-d7100-compressed.nef", "Nikon:WB_RBLevels", Order::RB, true},
        {"arw/trunc-sony-dslr-a330.arw", "SR2SubIFD:WB_RGGBLevels", Order::RGGB, true},
        {"arw/trunc-sony-slt-a55.arw", "SR2SubIFD:WB_RGGBLevels", Order::RGGB, true},
        {"rw2/meta-panasonic-dmc-lx3.rw2", "IFD0:WBRedLevel", Order::RGB3, true},
        {"mrw/meta-minolta-dimage-a2.mrw", "MinoltaRaw:WB_RGGBLevels", Order::RGGB, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = (samplesDir() / c.file).string();
        CRawImage* raw = open(c.file);
        ASSERT_NE(raw, nullptr);
        const std::vector<double> ours = raw->asShotWhiteBalance();
        ASSERT_EQ(ours.size(), 3u);
        ASSERT_GT(ours[1], 0.0);
        const double red = ours[0] / ours[1], blue = ours[2] / ours[1];
        int compared = 0;
        if (c.tag) {
            const std::map<std::string, std::string> theirs = exiftoolValues(path);
            std::vector<double> v;
            if (c.order == Order::RGB3) {
                for (const char* t : {"IFD0:WBRedLevel", "IFD0:WBGreenLevel", "IFD0:WBBlueLevel"})
                    if (auto it = theirs.find(t); it != theirs.end()) v.push_back(std::strtod(it->second.c_str(), nullptr));
            } else if (auto it = theirs.find(c.tag); it != theirs.end()) {
                v = numbersOf(it->second);
            }
            ASSERT_GE(v.size(), c.order == Order::RB ? 2u : c.order == Order::RGB3 ? 3u : 4u) << c.tag;
            double r = 0, b = 0;
            switch (c.order) {
                case Order::RGGB: r = v[0] / ((v[1] + v[2]) / 2), b = v[3] / ((v[1] + v[2]) / 2); break;
                case Order::RGBG: r = v[0] / ((v[1] + v[3]) / 2), b = v[2] / ((v[1] + v[3]) / 2); break;
                case Order::RGB3: r = v[0] / v[1], b = v[2] / v[1]; break;
                case Order::RB: r = v[0], b = v[1]; break;
            }
            EXPECT_NEAR(red, r, r * kRatioTolerance) << "exiftool";
            EXPECT_NEAR(blue, b, b * kRatioTolerance) << "exiftool";
            ++compared;
        }
        std::string printed;
        capture("dcraw -i -v " + quoted(path) + " 2>/dev/null", &printed);
        const std::vector<double> m = numbersAfter(printed, "Camera multipliers:");
        if (c.dcraw && m.size() >= 3 && m[1] > 0) {
            // Red, green, blue and a second green (0 where the camera has one).
            const double g = m.size() > 3 && m[3] > 0 ? (m[1] + m[3]) / 2 : m[1];
            EXPECT_NEAR(red, m[0] / g, m[0] / g * kRatioTolerance) << "dcraw";
            EXPECT_NEAR(blue, m[2] / g, m[2] / g * kRatioTolerance) << "dcraw";
            ++compared;
        }
        EXPECT_GT(compared, 0) << "no tool prints this camera's as-shot levels";
    }
}

// The lens dictionaries name the sample lenses by the files' own lens texts.
TEST(RecordFactsCommand, InfoGivesTheFilesLensText) {
    TELMORA_REQUIRE_SAMPLES();
    const fs::path telmora = fs::path(TELMORA_BUILD_DIR) / "telmora";
    ASSERT_TRUE(fs::exists(telmora));
    const struct {
        const char* file;
        const char* lens;
    } cases[] = {
        {"cr2/trunc-canon-eos-1ds-mark3.cr2", "EF50mm f/1.2L USM"},
        {"arw/trunc-sony-slt-a55.arw", "DT 18-200mm F3.5-6.3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::string json;
        capture(quoted(telmora.string()) + " info --json " + quoted((samplesDir() / c.file).string()) + " 2>/dev/null", &json);
        const size_t aux = json.find("\"{ExifAux}\": {");
        ASSERT_NE(aux, std::string::npos) << json;
        const size_t end = json.find('}', aux + 13);
        EXPECT_NE(json.substr(aux, end - aux).find(std::string("\"LensModel\": \"") + c.lens + "\""), std::string::npos)
            << json.substr(aux, end - aux);
    }
}

// The G1's four-colour record: four channels, a neutral of four values although the file has no
// three-colour as-shot levels, and its four-row matrix makes a colour matrix for every level.
TEST_F(RecordFacts, FourColourCameraHasAColourMatrix) {
    TELMORA_REQUIRE_SAMPLES();
    CRawImage* raw = open("crw/canon-powershot-g1-cmyg.crw");
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->channelCount(), 4u);
    EXPECT_EQ(raw->asShotNeutral().size(), 4u);
    for (uint32_t level : {0u, 1u, 2u}) {
        SCOPED_TRACE(level);
        CMatrix m;
        ASSERT_NO_THROW(m = raw->processingColorMatrix(level));
        EXPECT_EQ(m.rows(), 3u);
        EXPECT_GE(m.cols(), 4u);
    }
}

// The G1's four as-shot levels, through its record's key, have the ratios of dcraw's camera multipliers
// (green, magenta, cyan, yellow).
TEST_F(RecordFacts, FourColourAsShotWhiteBalanceHasDcrawsRatios) {
    TELMORA_REQUIRE_SAMPLES();
    ASSERT_TRUE(haveTool("dcraw")) << "dcraw is not installed";
    const std::string file = "crw/canon-powershot-g1-cmyg.crw";
    CRawImage* raw = open(file);
    ASSERT_NE(raw, nullptr);
    const std::vector<double> ours = raw->asShotWhiteBalance();
    ASSERT_EQ(ours.size(), 4u);
    std::string printed;
    capture("dcraw -i -v " + quoted((samplesDir() / file).string()) + " 2>/dev/null", &printed);
    const std::vector<double> m = numbersAfter(printed, "Camera multipliers:");
    ASSERT_EQ(m.size(), 4u) << printed;
    for (size_t c = 1; c < 4; ++c) EXPECT_NEAR(ours[c] / ours[0], m[c] / m[0], 1e-9) << c;
    // The neutral is the inverse, largest entry 1.
    const std::vector<double> neutral = raw->asShotNeutral();
    ASSERT_EQ(neutral.size(), 4u);
    for (size_t c = 0; c < 4; ++c) EXPECT_NEAR(neutral[c] * ours[c], 838.0, 1e-9) << c;
}
