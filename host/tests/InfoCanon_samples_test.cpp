// The Canon maker-note and CIFF values the plug-in reads from the Canon samples, against exiftool: the
// CR2s, the CRWs of 1 MiB or more and the 350D DNG's private-data maker note. The CRWs under 1 MiB write
// nothing of their own.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "host/tests/LoadBundle.h"
#include "testing/ExiftoolTable.h"
#include "testing/Samples.h"
#include "testing/Tools.h"

namespace fs = std::filesystem;
using namespace telmora::host;
using namespace telmora::testing;

namespace {

enum class Rule { Integer, Text, Relative, FirmwareText, MeasuredEV, LensType };

struct row_s {
    const char* dictionary;  // {MakerCanon} rows are read from {CIFF} for CRW files
    const char* key;
    const char* tag;         // exiftool's tag; the group is Canon, CanonRaw or MakerNotes by file
    Rule rule;
    const char* only = nullptr;  // the row applies to files whose name holds this text
};

const row_s kRows[] = {
    {"{MakerCanon}", "UniqueModelID", "CanonModelID", Rule::Integer},
    {"{MakerCanon}", "ContinuousDrive", "ContinuousDrive", Rule::Integer},
    {"{MakerCanon}", "MaxAperture", "MaxAperture", Rule::Relative},
    {"{MakerCanon}", "MinAperture", "MinAperture", Rule::Relative},
    {"{MakerCanon}", "LensModel", "LensModel", Rule::Text},
    {"{ExifAux}", "OwnerName", "OwnerName", Rule::Text},
    {"{ExifAux}", "FirmwareVersion", "CanonFirmwareVersion", Rule::FirmwareText},
    {"{ExifAux}", "LensID", "LensType", Rule::LensType},
    {"{ExifAux}", "FlashCompensation", "FlashExposureComp", Rule::Relative},
    // The camera-info values of the 1Ds Mark III (the other samples' models have no layout of them).
    {"{MakerCanon}", "CameraTemperatur", "CameraTemperature", Rule::Integer, "1ds-mark3"},
    {"{MakerCanon}", "FocusDistanceUpper", "FocusDistanceUpper", Rule::Relative, "1ds-mark3"},
    {"{MakerCanon}", "FocusDistanceLower", "FocusDistanceLower", Rule::Relative, "1ds-mark3"},
    {"{TIFF}", "Make", "Make", Rule::Text},
    {"{TIFF}", "Model", "Model", Rule::Text},
    {"{TIFF}", "DateTime", "DateTimeOriginal", Rule::Text},
    {"{CIFF}", "MeasuredEV", "MeasuredEV", Rule::MeasuredEV},
    {"{Exif}", "FocalLength", "FocalLength", Rule::Relative},
    {"{Exif}", "ExposureBiasValue", "ExposureCompensation", Rule::Relative},
};

std::string textOf(const bk::Object* o) {
    if (const auto* s = bk::as<bk::String>(o)) return s->utf8();
    if (const auto* n = bk::as<bk::Number>(o)) {
        char b[64];
        std::snprintf(b, sizeof b, "%.17g", n->doubleValue());
        return b;
    }
    return o ? o->description() : "-";
}

// exiftool's value of a tag in the first of the groups that has it.
const std::string* find(const std::map<std::string, std::string>& values, const std::string& tag, bool ciff) {
    const char* groups[] = {ciff ? "CanonRaw:" : "Canon:", "Canon:", "MakerNotes:"};
    for (const char* g : groups)
        if (auto it = values.find(g + tag); it != values.end()) return &it->second;
    return nullptr;
}

}  // namespace

TEST(InfoCanon, MakerValuesAgreeWithExiftool) {
    TELMORA_REQUIRE_SAMPLES();
    ASSERT_TRUE(haveTool("exiftool")) << "exiftool is not installed";
    LoadedPlugin plugin;
    std::string error;
    ASSERT_TRUE(loadBundle(plugin, &error)) << error;
    const char* files[] = {"cr2/meta-canon-eos-350d.cr2", "cr2/trunc-canon-eos-1ds-mark3.cr2",
                           "cr2/trunc-canon-powershot-s90.cr2", "crw/canon-eos-d30.crw",
                           "crw/canon-powershot-g1-cmyg.crw", "crw/canon-powershot-g2.crw",
                           "crw/canon-powershot-s40.crw", "dng/meta-ljpeg-tiled-canon-350d.dng"};
    for (const char* file : files) {
        SCOPED_TRACE(file);
        const std::string path = (samplesDir() / file).string();
        const bool ciff = fs::path(path).extension() == ".crw";
        OpenedFile opened;
        openFile(plugin, path, nullptr, RequestKind::FullImage, 0, &opened, &error);
        ASSERT_TRUE(opened.handle) << error;
        const bk::Dictionary* props = opened.handle->properties();
        const std::map<std::string, std::string> theirs = exiftoolValues(path);
        int compared = 0;
        for (const row_s& row : kRows) {
            if (row.only && std::string(file).find(row.only) == std::string::npos) continue;
            if (std::string(row.dictionary) == "{CIFF}" && !ciff) continue;
            if (std::string(row.dictionary) == "{TIFF}" && !ciff) continue;  // the TIFF rows of the common table
            const std::string* value = find(theirs, row.tag, ciff);
            if (!value) continue;
            SCOPED_TRACE(row.key);
            const char* dictionary = ciff && std::string(row.dictionary) == "{MakerCanon}" ? "{CIFF}" : row.dictionary;
            const bk::Dictionary* d = props->getDictionary(dictionary);
            const bk::Object* ours = d ? d->get(row.key) : nullptr;
            const double t = std::strtod(value->c_str(), nullptr);
            ++compared;
            switch (row.rule) {
                case Rule::Integer:
                    EXPECT_EQ(textOf(ours), *value);
                    break;
                case Rule::Text:
                    if (value->empty())
                        EXPECT_TRUE(!ours || textOf(ours).empty()) << textOf(ours);
                    else
                        EXPECT_EQ(textOf(ours), *value);
                    break;
                case Rule::FirmwareText: {
                    // The CIFF text without its prefix.
                    std::string v = *value;
                    if (ciff && v.rfind("Firmware Version ", 0) == 0) v = v.substr(17);
                    EXPECT_EQ(textOf(ours), v);
                    break;
                }
                case Rule::Relative:
                case Rule::MeasuredEV: {
                    ASSERT_NE(ours, nullptr);
                    // exiftool adds 5 to the stored value of the CIFF record.
                    const double o = std::strtod(textOf(ours).c_str(), nullptr) + (row.rule == Rule::MeasuredEV ? 5 : 0);
                    EXPECT_NEAR(o, t, std::fabs(t) * 1e-4 + 1e-9) << textOf(ours) << " " << *value;
                    break;
                }
                case Rule::LensType:
                    if (t == 65535)
                        EXPECT_EQ(ours, nullptr);
                    else
                        EXPECT_EQ(textOf(ours), *value);
                    break;
            }
        }
        EXPECT_GE(compared, 5);
    }
    // The CRWs under 1 MiB write nothing.
    for (const char* file : {"crw/meta-canon-eos-300d.crw", "crw/meta-canon-powershot-s40.crw"}) {
        SCOPED_TRACE(file);
        OpenedFile opened;
        openFile(plugin, (samplesDir() / file).string(), nullptr, RequestKind::FullImage, 0, &opened, &error);
        if (!opened.handle) continue;
        const bk::Dictionary* props = opened.handle->properties();
        for (const char* d : {"{CIFF}", "{MakerCanon}", "{ExifAux}", "{TIFF}", "{Exif}"})
            EXPECT_EQ(props->getDictionary(d), nullptr) << d;
    }
}

// The serial number as exiftool prints it (the D30's without its dash).
TEST(InfoCanon, SerialNumbersAsExiftoolPrintsThem) {
    TELMORA_REQUIRE_SAMPLES();
    ASSERT_TRUE(haveTool("exiftool")) << "exiftool is not installed";
    LoadedPlugin plugin;
    std::string error;
    ASSERT_TRUE(loadBundle(plugin, &error)) << error;
    for (const char* file : {"crw/canon-eos-d30.crw", "cr2/trunc-canon-eos-1ds-mark3.cr2", "cr2/meta-canon-eos-350d.cr2"}) {
        SCOPED_TRACE(file);
        const std::string path = (samplesDir() / file).string();
        std::string printed;
        ASSERT_TRUE(capture("exiftool -s -s -s -SerialNumber " + quoted(path), &printed));
        std::string expected;
        for (char c : printed)
            if (c != '-' && c != '\n') expected += c;
        OpenedFile opened;
        openFile(plugin, path, nullptr, RequestKind::FullImage, 0, &opened, &error);
        ASSERT_TRUE(opened.handle) << error;
        const bk::Dictionary* aux = opened.handle->properties()->getDictionary("{ExifAux}");
        ASSERT_NE(aux, nullptr);
        std::string ours = textOf(aux->get("SerialNumber"));
        // A number prints without exiftool's leading zeros.
        while (expected.size() > 1 && expected[0] == '0' && ours.size() < expected.size()) expected.erase(0, 1);
        EXPECT_EQ(ours, expected);
    }
}

namespace {

std::vector<double> numbers(const std::string& text) {
    std::vector<double> v;
    const char* p = text.c_str();
    char* end = nullptr;
    for (double d = std::strtod(p, &end); end != p; d = std::strtod(p, &end)) {
        v.push_back(d);
        p = end;
    }
    return v;
}

}  // namespace

// The 45 AF areas of the 1Ds Mark III: (x, y, w, h) as parts of the AF image, x and y the top-left corner,
// against exiftool's area sizes and centre offsets.
TEST(InfoCanon, AFAreasOfThe1DsMarkIII) {
    TELMORA_REQUIRE_SAMPLES();
    ASSERT_TRUE(haveTool("exiftool")) << "exiftool is not installed";
    LoadedPlugin plugin;
    std::string error;
    ASSERT_TRUE(loadBundle(plugin, &error)) << error;
    const std::string path = (samplesDir() / "cr2/trunc-canon-eos-1ds-mark3.cr2").string();
    const std::map<std::string, std::string> theirs = exiftoolValues(path);
    auto get = [&](const char* tag) {
        auto it = theirs.find(std::string("Canon:") + tag);
        return it == theirs.end() ? std::vector<double>() : numbers(it->second);
    };
    const std::vector<double> ws = get("AFAreaWidths"), hs = get("AFAreaHeights"), xs = get("AFAreaXPositions"),
                              ys = get("AFAreaYPositions"), W = get("AFImageWidth"), H = get("AFImageHeight");
    ASSERT_EQ(ws.size(), 45u);
    ASSERT_TRUE(hs.size() == 45 && xs.size() == 45 && ys.size() == 45 && W.size() == 1 && H.size() == 1);
    OpenedFile opened;
    openFile(plugin, path, nullptr, RequestKind::FullImage, 0, &opened, &error);
    ASSERT_TRUE(opened.handle) << error;
    const bk::Dictionary* aux = opened.handle->properties()->getDictionary("{ExifAux}");
    ASSERT_NE(aux, nullptr);
    const bk::Array* af = aux->getArray("AFInfo");
    ASSERT_NE(af, nullptr);
    ASSERT_EQ(af->count(), 45u * 5);
    for (size_t i = 0; i < 45; ++i) {
        SCOPED_TRACE(i);
        const double expected[4] = {xs[i] / W[0] + 0.5 - ws[i] / W[0] / 2, ys[i] / H[0] + 0.5 - hs[i] / H[0] / 2,
                                    ws[i] / W[0], hs[i] / H[0]};
        for (size_t k = 0; k < 4; ++k) {
            const auto* n = bk::as<bk::Number>(af->at(5 * i + k));
            ASSERT_NE(n, nullptr);
            EXPECT_NEAR(n->doubleValue(), expected[k], 1e-6) << k;
        }
    }
}
