// The DNG values of the real DNG files agree with exiftool.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <sstream>

#include "parsing/CAdobeDNGImageParser.h"
#include "testing/Samples.h"
#include "testing/Tools.h"

namespace fs = std::filesystem;

namespace {

// group:tag -> numbers, from exiftool -j -G1 -n.
std::map<std::string, std::vector<double>> exiftoolValues(const fs::path& path) {
    std::string cmd = "exiftool -j -G1 -n -ActiveArea -DefaultCropOrigin -DefaultCropSize -BlackLevel -WhiteLevel "
                      "-AsShotNeutral -ColorMatrix1 -ColorMatrix2 " + telmora::testing::quoted(path.string()) + " 2>/dev/null";
    std::string out;
    telmora::testing::capture(cmd, &out);
    std::map<std::string, std::vector<double>> values;
    std::regex field("\"(\\w+):(\\w+)\": (\"([^\"]*)\"|[-0-9.e]+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), field); it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        std::istringstream in(m[4].matched ? m[4].str() : m[3].str());
        std::vector<double> v;
        double d;
        while (in >> d) v.push_back(d);
        values[m[1].str() + ":" + m[2].str()] = v;
    }
    return values;
}

// exiftool's group name of one of our IFD paths.
std::string groupOf(const std::string& path) {
    if (path == "IFD0") return "IFD0";
    const std::string prefix = "IFD0:SUBIFD";
    if (path.rfind(prefix, 0) == 0 && path.find(':', prefix.size()) == std::string::npos) {
        std::string n = path.substr(prefix.size());
        return n == "0" ? "SubIFD" : "SubIFD" + n;
    }
    return "";
}

template <typename T>
std::vector<double> asDoubles(const TTagPathMap<std::vector<T>>& store, const std::string& path) {
    std::vector<T> v;
    store.get(path, v);
    return std::vector<double>(v.begin(), v.end());
}

void expectNear(const std::vector<double>& ours, const std::vector<double>& theirs, double tolerance,
                const std::string& what) {
    ASSERT_EQ(ours.size(), theirs.size()) << what;
    for (size_t i = 0; i < ours.size(); ++i)
        EXPECT_NEAR(ours[i], theirs[i], tolerance * std::max(1.0, std::fabs(theirs[i]))) << what << "[" << i << "]";
}

}  // namespace

TEST(DngParserSamples, ValuesAgreeWithExiftool) {
    TELMORA_REQUIRE_SAMPLES();
    if (!telmora::testing::haveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    int compared = 0;
    for (const auto& e : fs::directory_iterator(telmora::testing::samplesDir() / "dng")) {
        const fs::path path = e.path();
        SCOPED_TRACE(path.string());
        CScopedAutoreleasePool pool;
        CStreamRef stream = CStream::createForPath(path.c_str());
        CImageParser* slot = nullptr;
        CAdobeDNGImageParser* parser = nullptr;
        try {
            parser = isDNGFile(stream, nullptr, slot, false, nullptr, nullptr);
            if (parser) parser->parse();
        } catch (CTelmoraException* ex) {
            delete ex;
        }
        if (!parser) continue;
        auto theirs = exiftoolValues(path);
        const std::string raw = parser->pathOfIFDWithSubfileType(0);
        const std::string g = groupOf(raw);
        if (g.empty()) continue;
        auto get = [&](const std::string& key) {
            auto it = theirs.find(key);
            return it == theirs.end() ? std::vector<double>() : it->second;
        };
        expectNear(asDoubles(parser->activeAreas, raw), get(g + ":ActiveArea"), 0, "ActiveArea");
        expectNear(asDoubles(parser->defaultCropOrigins, raw), get(g + ":DefaultCropOrigin"), 0, "DefaultCropOrigin");
        expectNear(asDoubles(parser->defaultCropSizes, raw), get(g + ":DefaultCropSize"), 0, "DefaultCropSize");
        std::vector<double> black;
        parser->blackLevelArray(raw, black);
        std::vector<double> theirBlack = get(g + ":BlackLevel");
        if (theirBlack.size() == 1 && black.size() == 4) theirBlack.assign(4, theirBlack[0]);
        expectNear(black, theirBlack, 1e-6, "BlackLevel");
        expectNear(asDoubles(parser->dngWhiteLevels, raw), get(g + ":WhiteLevel"), 0, "WhiteLevel");
        expectNear(parser->asShotNeutralValues, get("IFD0:AsShotNeutral"), 1e-5, "AsShotNeutral");
        std::vector<double> m;
        parser->colorMatrices1.get("IFD0", m);
        expectNear(m, get("IFD0:ColorMatrix1"), 1e-5, "ColorMatrix1");
        m.clear();
        parser->colorMatrices2.get("IFD0", m);
        expectNear(m, get("IFD0:ColorMatrix2"), 1e-5, "ColorMatrix2");
        ++compared;
    }
    EXPECT_GE(compared, 4);
}
