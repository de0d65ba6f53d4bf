// telmora_coverage over the sample folder: it exits 0, the served full-data files decode as LibRaw does
// through their family classes, the metadata-only and truncated files of the covered formats end in a
// clean sensor-data or parse error, and the files no record serves say why they are not opened.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "testing/Samples.h"
#include "testing/Tools.h"

namespace fs = std::filesystem;
using namespace telmora::testing;

namespace {

// The tool's line for each file, by path relative to the folder.
std::map<std::string, std::string> linesByFile(const std::string& output) {
    std::map<std::string, std::string> lines;
    std::istringstream in(output);
    const std::string dir = samplesDir().string() + "/";
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(dir);
        if (at == std::string::npos) continue;
        const std::string rest = line.substr(at + dir.size());
        lines[rest.substr(0, rest.find("  "))] = line;
    }
    return lines;
}

}  // namespace

TEST(CoverageSamples, EverySampleIsAccountedFor) {
    TELMORA_REQUIRE_SAMPLES();
    ASSERT_TRUE(haveTool("unprocessed_raw")) << "unprocessed_raw (libraw-bin) is not installed";
    ASSERT_TRUE(haveTool("dcraw_emu")) << "dcraw_emu (libraw-bin) is not installed";
    const fs::path tool = fs::path(TELMORA_BUILD_DIR) / "telmora_coverage";
    ASSERT_TRUE(fs::exists(tool));
    std::string out;
    EXPECT_TRUE(capture(quoted(tool.string()) + " " + quoted(samplesDir().string()), &out)) << out;
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
    const std::map<std::string, std::string> lines = linesByFile(out);
    auto line = [&](const std::string& file) {
        auto it = lines.find(file);
        return it == lines.end() ? std::string() : it->second;
    };

    const struct {
        const char* file;
        const char* rawClass;
        const char* agreement;
    } served[] = {
        {"crw/canon-eos-d30.crw", "CRawImageCanonD30", "= LibRaw"},
        {"crw/canon-powershot-g1-cmyg.crw", "CRawImageCanonCRWBase", "= LibRaw"},
        {"crw/canon-powershot-g2.crw", "CRawImageCanonCRWBase", "= LibRaw"},
        {"crw/canon-powershot-s40.crw", "CRawImageCanonCRWBase", "= LibRaw"},
        {"nef/nikon-d1-uncompressed.nef", "CRawImageNikonBase", "= LibRaw"},
        {"dng/uncompressed-cfa14-magiclantern-canon-550d.dng", "CRawImageAdobeDNG", "= LibRaw"},
        {"dng/ljpeg-tiled-bigendian-cinemadng-blackmagic-pocket.dng", "CRawImageAdobeDNG", "= LibRaw"},
        {"dng/lossy-linearraw-opcodelist2-acr11-canon-6d.dng", "CRawImageAdobeDNG", "= LibRaw within 1"},
    };
    for (const auto& s : served) {
        SCOPED_TRACE(s.file);
        const std::string l = line(s.file);
        EXPECT_NE(l.find(std::string("  ") + s.rawClass + "  "), std::string::npos) << l;
        EXPECT_NE(l.find(s.agreement), std::string::npos) << l;
    }

    // Files without full sensor data of the covered formats: their family class and a clean error. The
    // ZV-E10's parse needs bytes past its end; the Leica M10's too.
    const struct {
        const char* file;
        const char* shows;
    } partial[] = {
        {"arw/trunc-sony-dslr-a330.arw", "CRawImageSonyARWBase"},
        {"arw/trunc-sony-slt-a55.arw", "CRawImageSonyARWBase"},
        {"arw/trunc-sony-zv-e10.arw", "cannot be parsed"},
        {"cr2/meta-canon-eos-350d.cr2", "CRawImageCanonCR2Base"},
        {"cr2/trunc-canon-eos-1ds-mark3.cr2", "CRawImageCanonCR2Base"},
        {"cr2/trunc-canon-powershot-s90.cr2", "CRawImageCanonPowerShotBase"},
        {"crw/meta-canon-eos-300d.crw", "CRawImageCanonCRWBase"},
        {"crw/meta-canon-powershot-s40.crw", "CRawImageCanonCRWBase"},
        {"dng/meta-ljpeg-tiled-canon-350d.dng", "CRawImageAdobeDNG"},
        {"dng/trunc-chdk-canon-powershot-sd450.dng", "CRawImageAdobeDNG"},
        {"dng/trunc-leica-m10.dng", "cannot be parsed"},
        {"iiq/meta-leaf-credo40.iiq", "CRawImagePhaseOneIQ"},
        {"mrw/meta-minolta-dimage-a2.mrw", "CRawImageMinoltaBase"},
        {"nef/meta-nikon-d70.nef", "CRawImageNikonBase"},
        {"nef/trunc-nikon-d1.nef", "CRawImageNikonBase"},
        {"nef/trunc-nikon-d7100-compressed.nef", "CRawImageNikon12Bit14BitBase"},
        {"raf/meta-fujifilm-s5pro-superccd.raf", "CRawImageFujiBase"},
        {"rw2/meta-panasonic-dmc-lx3.rw2", "CRawImageLeicaPanasonicBase"},
    };
    for (const auto& p : partial) {
        SCOPED_TRACE(p.file);
        const std::string l = line(p.file);
        EXPECT_NE(l.find(p.shows), std::string::npos) << l;
        if (std::string(p.shows).rfind("CRawImage", 0) == 0) {
            EXPECT_NE(l.find("sensor data: cannot be decoded"), std::string::npos) << l;
        }
    }

    // Files no record serves, or whose parser is not built, and the declined full-data formats.
    const struct {
        const char* file;
        const char* reason;
    } declined[] = {
        {"header-only/filetype-head.nef", "cannot be parsed"},
        {"header-only/libopenraw-head.crw", "cannot be parsed"},
        {"header-only/libopenraw-head.cr3", "no record reads this file"},
        {"nef/misnamed-jpeg-capturenx-nikon-d70s.nef", "no record reads this file"},
        {"cr3/trunc-canon-eos-r6.cr3", "no record reads this file"},
        {"x3f/meta-sigma-dp2.x3f", "no record reads this file"},
        {"iiq/meta-phaseone-p65plus-captureone.eip", "no record reads this file"},
        {"raw/meta-kyocera-contax-n-digital.raw", "no record reads this file"},
        {"raw/kodak-easyshare-c330-headerless-yrgb.raw", "no record reads this file"},
        {"kdc/kodak-dc120-jpeg.kdc", "no record reads this file"},
        {"kdc/kodak-dc50-quality-L.kdc", "no record reads this file"},
        {"dng/vc5-gpr-opcodelist2-gainmap-gopro-hero6.gpr", "sensor data: cannot be decoded"},
        {"dng/vc5-gpr-opcodelist3-warprectilinear-gopro-fusion.gpr", "sensor data: cannot be decoded"},
    };
    for (const auto& d : declined) {
        SCOPED_TRACE(d.file);
        const std::string l = line(d.file);
        EXPECT_NE(l.find(d.reason), std::string::npos) << l;
    }
    // Every file of the folder has its line.
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(samplesDir()))
        files += entry.is_regular_file() && entry.path().extension() != ".md";
    EXPECT_EQ(lines.size(), files);
}
