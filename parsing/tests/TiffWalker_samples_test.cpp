// Every real sample file parses without a crash; TIFF-structured ones agree with exiftool on IFD0.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>

#include "parsing/CTIFFIdentificationImageParser.h"
#include "parsing/CTIFFImageParser.h"
#include "testing/Samples.h"
#include "testing/Tools.h"

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> sampleFiles() {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(telmora::testing::samplesDir()))
        if (e.is_regular_file() && e.path().filename() != "MANIFEST.md") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

bool isPlainTiff(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    unsigned char h[4] = {};
    f.read(reinterpret_cast<char*>(h), 4);
    return (h[0] == 'I' && h[1] == 'I' && h[2] == 42 && h[3] == 0) || (h[0] == 'M' && h[1] == 'M' && h[2] == 0 && h[3] == 42);
}

// The IFD0 values exiftool reports, as text.
std::map<std::string, std::string> exiftoolIfd0(const fs::path& path) {
    std::string cmd = "exiftool -j -G1 -n -IFD0:Make -IFD0:Model -IFD0:ImageWidth -IFD0:ImageHeight "
                      "-IFD0:Orientation " + telmora::testing::quoted(path.string()) + " 2>/dev/null";
    std::string out;
    telmora::testing::capture(cmd, &out);
    std::map<std::string, std::string> values;
    std::regex field("\"IFD0:(\\w+)\": (\"((?:[^\"\\\\]|\\\\.)*)\"|[-0-9.]+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), field); it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        values[m[1]] = m[3].matched ? m[3].str() : m[2].str();
    }
    return values;
}

template <typename P>
bool parseCatching(P* parser) {
    try {
        parser->parse();
        return true;
    } catch (CTelmoraException* e) {
        delete e;
        return false;
    }
}

}  // namespace

TEST(TiffWalkerSamples, EveryFileParsesWithoutACrash) {
    TELMORA_REQUIRE_SAMPLES();
    for (const fs::path& path : sampleFiles()) {
        SCOPED_TRACE(path.string());
        for (bool preview : {false, true}) {
            CScopedAutoreleasePool pool;
            CStreamRef stream = CStream::createForPath(path.c_str());
            auto* parser = new CTIFFImageParser(stream, preview, nullptr, nullptr);
            parseCatching(parser);
            bool threw = false;
            try {
                parser->embeddedThumbnail(preview ? 160 : 5000);
                parser->cfaPatternCode();
            } catch (CTelmoraException* e) {
                delete e;
                threw = true;
            }
            (void)threw;
            parser->release();
        }
        CScopedAutoreleasePool pool;
        CStreamRef stream = CStream::createForPath(path.c_str());
        CImageParser* slot = nullptr;
        try {
            identificationParserFor(stream, false, slot);
        } catch (CTelmoraException* e) {
            delete e;
        }
    }
}

TEST(TiffWalkerSamples, Ifd0AgreesWithExiftool) {
    TELMORA_REQUIRE_SAMPLES();
    if (!telmora::testing::haveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    int compared = 0;
    for (const fs::path& path : sampleFiles()) {
        if (!isPlainTiff(path)) continue;
        SCOPED_TRACE(path.string());
        CScopedAutoreleasePool pool;
        CStreamRef stream = CStream::createForPath(path.c_str());
        auto* parser = new CTIFFImageParser(stream, false, nullptr, nullptr);
        parseCatching(parser);
        auto expected = exiftoolIfd0(path);
        uint32_t v = 0;
        auto number = [&](TTagPathMap<uint32_t>& store) {
            return store.get("IFD0", v) ? std::to_string(v) : std::string();
        };
        std::map<std::string, std::string> ours = {
            {"Make", parser->make()},
            {"Model", parser->model()},
            {"ImageWidth", number(parser->imageWidths)},
            {"ImageHeight", number(parser->imageLengths)},
            {"Orientation", number(parser->orientations)},
        };
        for (auto& [key, value] : ours) {
            auto it = expected.find(key);
            EXPECT_EQ(value, it == expected.end() ? std::string() : it->second) << key;
        }
        ++compared;
        parser->release();
    }
    EXPECT_GT(compared, 5);
}
