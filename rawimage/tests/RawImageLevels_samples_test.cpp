// Levels, colour matrix and crops of the real DNGs against exiftool's reading of their tags.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "rawimage/tests/RawImageFixture.h"
#include "testing/Samples.h"
#include "testing/Tools.h"

using namespace rawimage_test;

namespace {

// "Group:Tag" -> numbers, from exiftool's numeric output of every IFD.
std::map<std::string, std::vector<double>> exifTags(const std::string& path) {
    std::map<std::string, std::vector<double>> tags;
    const std::string cmd = "exiftool -a -G1 -n -s -BlackLevel -WhiteLevel -ColorMatrix1 -DefaultCropOrigin "
                            "-DefaultCropSize -ActiveArea " + telmora::testing::quoted(path) + " 2>/dev/null";
    std::string out;
    telmora::testing::capture(cmd, &out);
    std::istringstream lines(out);
    for (std::string s; std::getline(lines, s);) {
        std::string group, tag, colon;
        std::istringstream in(s);
        in >> group >> tag >> colon;
        group = group.substr(1, group.size() - 2);
        std::vector<double> values;
        for (double v; in >> v;) values.push_back(v);
        tags[group + ":" + tag] = values;
    }
    return tags;
}

// The raw IFD's value: the SubIFD's when there is one, else IFD0's.
std::vector<double> rawTag(const std::map<std::string, std::vector<double>>& tags, const std::string& tag) {
    for (const char* group : {"SubIFD", "IFD0"}) {
        auto it = tags.find(std::string(group) + ":" + tag);
        if (it != tags.end()) return it->second;
    }
    return {};
}

class RawImageSamplesTest : public RawImageFixture {
protected:
    CRawImage* openFile(const std::string& path, const char* method) {
        std::ifstream f(path, std::ios::binary);
        files.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        CStreamRef stream = CStream::createForMemory(files.back().data(), safeuint32(uint64_t(files.back().size())));
        CAdobeDNGImageParser* parser = createDNGParser(stream, false, nullptr, nullptr);
        parser->parse();
        lastParser = parser;
        CRawImage* raw = createRawImageForParser(parser, methodOf(method));
        if (raw) raw->setRequestedMethod(methodOf(method));
        return raw;
    }
};

TEST_F(RawImageSamplesTest, LevelsMatrixAndCropsAreTheFilesTags) {
    TELMORA_REQUIRE_SAMPLES();
    if (!telmora::testing::haveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    records["dng.adobe.generic"] = cameraRecord({"6", "2"});
    const char* names[] = {
        "dng/ljpeg-tiled-bigendian-cinemadng-blackmagic-pocket.dng",
        "dng/lossy-linearraw-opcodelist2-acr11-canon-6d.dng",
        "dng/meta-ljpeg-tiled-canon-350d.dng",
        "dng/uncompressed-cfa14-magiclantern-canon-550d.dng",
        "dng/vc5-gpr-opcodelist2-gainmap-gopro-hero6.gpr",
        "dng/vc5-gpr-opcodelist3-warprectilinear-gopro-fusion.gpr",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const std::string path = (telmora::testing::samplesDir() / name).string();
        const auto tags = exifTags(path);
        CRawImage* raw = openFile(path, "2");
        ASSERT_NE(raw, nullptr);

        // Black levels per 2x2 phase: one value everywhere; one per plane, the fourth phase the last's.
        std::vector<double> black = rawTag(tags, "BlackLevel"), expected(4);
        ASSERT_FALSE(black.empty());
        for (size_t i = 0; i < 4; ++i) expected[i] = black.size() == 4 ? black[i] : black[std::min(i, black.size() - 1)];
        EXPECT_EQ(raw->blackLevels(), expected);

        const std::vector<double> white = rawTag(tags, "WhiteLevel");
        ASSERT_FALSE(white.empty());
        // Lossy data decode to the whole 16-bit range.
        EXPECT_EQ(raw->whiteLevel(), raw->compression() == 34892 ? 65535.0 : white[0]);

        // The parser conditions the matrix (calibration and analog balance scale its rows, values are
        // rounded to four digits); compare each row up to its scale.
        const std::vector<double> m = tags.at("IFD0:ColorMatrix1");
        const CCameraProfile profile = raw->cameraProfile();
        ASSERT_EQ(profile.colorMatrix1.rows() * 3, m.size());
        for (uint32_t r = 0; r < profile.colorMatrix1.rows(); ++r) {
            uint32_t big = 0;
            for (uint32_t c = 1; c < 3; ++c)
                if (std::fabs(m[r * 3 + c]) > std::fabs(m[r * 3 + big])) big = c;
            const double k = profile.colorMatrix1[r][big] / m[r * 3 + big];
            for (uint32_t c = 0; c < 3; ++c)
                EXPECT_NEAR(profile.colorMatrix1[r][c], k * m[r * 3 + c], 2e-4 * std::max(1.0, std::fabs(k))) << r << c;
        }

        // ActiveArea is top, left, bottom, right; the whole image without it.
        const std::vector<double> area = rawTag(tags, "ActiveArea");
        const geomSize_t sensor = raw->effectiveSensorSize();
        const geomRect_t active = area.size() == 4 ? makeGeomRect(int32_t(area[1]), int32_t(area[0]),
                                                                  int32_t(area[3] - area[1]), int32_t(area[2] - area[0]))
                                                   : makeGeomRect(0, 0, sensor.width, sensor.height);
        EXPECT_EQ(raw->effectiveActiveRect(), active);

        // From version 7 on the crop is the DefaultCrop, relative to the active area.
        CRawImage* v7 = openFile(path, "6");
        ASSERT_NE(v7, nullptr);
        const std::vector<double> origin = rawTag(tags, "DefaultCropOrigin"), size = rawTag(tags, "DefaultCropSize");
        ASSERT_EQ(origin.size(), 2u);
        ASSERT_EQ(size.size(), 2u);
        EXPECT_EQ(v7->effectiveCropRect(),
                  makeGeomRect(int32_t(origin[0]), int32_t(origin[1]), int32_t(size[0]), int32_t(size[1])));
    }
}

}  // namespace
