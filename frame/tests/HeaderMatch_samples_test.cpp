// The record a host would choose for each real file: by extension and header match, and by header match
// alone for files whose extension no record lists.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/PluginRecords.h"
#include "host/ImageSource.h"
#include "testing/Samples.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> head(const fs::path& path, size_t n) {
    std::vector<uint8_t> bytes(n);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(n));
    bytes.resize(size_t(in.gcount()));
    return bytes;
}

// The plug-in's records as the host sees them.
std::vector<const imagePluginRecord_s*> records() {
    uint32_t count = 0;
    const imagePluginRecord_s* const* table = pluginInfoTable(&count, nullptr);
    return {table, table + count};
}

// The type identifier of the record the host chooses for the file, or empty.
std::string chooseRecord(const fs::path& path) {
    const std::vector<const imagePluginRecord_s*> table = records();
    const std::vector<uint8_t> bytes = head(path, telmora::host::recordsHeaderLength(table));
    return telmora::host::recordTypeIdentifier(
        telmora::host::chooseRecord(table, telmora::host::pathExtension(path.string()), bytes.data(), bytes.size()));
}

TEST(HeaderMatchSamples, DNGAndTIFFRecordsChooseTheirFiles) {
    TELMORA_REQUIRE_SAMPLES();
    int checked = 0;
    for (const auto& entry : fs::recursive_directory_iterator(telmora::testing::samplesDir())) {
        if (!entry.is_regular_file()) continue;
        const fs::path& path = entry.path();
        const std::string ext = path.extension().string();
        const std::string name = path.filename().string();
        const std::string chosen = chooseRecord(path);
        if (ext == ".dng" || ext == ".gpr") {
            EXPECT_EQ(chosen, "com.adobe.raw-image") << path;
            ++checked;
        } else if (ext == ".arw") {
            EXPECT_EQ(chosen, "com.sony.arw-raw-image") << path;
            ++checked;
        } else if (name.rfind("misnamed-jpeg", 0) == 0) {
            EXPECT_EQ(chosen, "") << path;
            ++checked;
        }
        // By header alone no file without DNGVersion is taken for a DNG.
        if (ext != ".dng" && ext != ".gpr" && ext != ".md") {
            const std::vector<const imagePluginRecord_s*> table = records();
            const std::vector<uint8_t> bytes = head(path, table[1]->headerLength);
            EXPECT_FALSE(table[1]->matchHeader(bytes.data(), bytes.size(), nullptr)) << path;
        }
    }
    EXPECT_GT(checked, 10);
}

}  // namespace
