// Where `telmora convert` reads and writes: bad inputs and outputs refused before rendering with their
// cause, existing outputs kept without --overwrite, and a failed write that leaves the old output alone.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host/tests/CommandTest.h"
#include "testing/Samples.h"
#include "testing/Tools.h"
#include "testing/rawkit/DngWriter.h"

namespace fs = std::filesystem;
using namespace telmora::rawkit;
using telmora::testing::fileBytes;

namespace {

std::vector<uint8_t> smallDng(uint32_t width = 64, uint32_t height = 48) {
    dngSpec_s s;
    s.width = width;
    s.height = height;
    return makeDng(s).bytes();
}

class CommandPaths : public telmora::host::CommandTest {
protected:
    CommandPaths() : CommandTest("telmora-paths-") {}

    // The names in the scratch folder's subfolder (or itself).
    std::vector<std::string> names(const std::string& sub = "") const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir / sub)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(CommandPaths, BadPathsAreRefusedWithTheirCause) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> setUp;
        const char* arguments;
        const char* message;
    };
    std::vector<Case> cases = {
        {"output is the input", nullptr, "convert a.dng -o a.dng --overwrite", "is the input file itself"},
        {"output is the input through another path", [](const fs::path& d) { fs::create_directory(d / "s"); },
         "convert a.dng -o s/../a.dng --overwrite", "is the input file itself"},
        {"output is a link to the input", [](const fs::path& d) { fs::create_symlink("a.dng", d / "l.tiff"); },
         "convert a.dng -o l.tiff --overwrite", "is the input file itself"},
        {"output is a hard link of the input",
         [](const fs::path& d) { fs::create_hard_link(d / "a.dng", d / "h.tiff"); },
         "convert a.dng -o h.tiff --overwrite", "is the input file itself"},
        {"FIFO input, info", [](const fs::path& d) { ::mkfifo((d / "f.dng").c_str(), 0644); }, "info f.dng",
         "special file"},
        {"FIFO input, convert", [](const fs::path& d) { ::mkfifo((d / "f.dng").c_str(), 0644); },
         "convert f.dng -o f.tiff", "special file"},
        {"FIFO output", [](const fs::path& d) { ::mkfifo((d / "f.tiff").c_str(), 0644); },
         "convert a.dng -o f.tiff --overwrite", "special file"},
        {"missing input", nullptr, "convert missing.dng -o m.tiff", "no such file"},
        {"folder as input", [](const fs::path& d) { fs::create_directory(d / "x.dng"); }, "convert x.dng -o x.tiff",
         "a folder"},
        {"missing output folder", nullptr, "convert a.dng -d nowhere", "no such folder nowhere"},
        {"a file as output folder", nullptr, "convert a.dng -o a.dng/out.tiff", "is not a folder"},
        {"a folder as output", [](const fs::path& d) { fs::create_directory(d / "a.tiff"); },
         "convert a.dng --overwrite", "a folder is there"},
        {"tp of a missing path", nullptr, "tp missing.dng", "no such file"},
        {"thumb over the input", nullptr, "thumb a.dng -o a.dng --overwrite", "is the input file itself"},
        {"thumb over an existing output", [](const fs::path& d) { std::ofstream(d / "t.jpg") << "kept"; },
         "thumb a.dng -o t.jpg", "skipped: t.jpg exists"},
        {"FIFO input, thumb", [](const fs::path& d) { ::mkfifo((d / "f.dng").c_str(), 0644); },
         "thumb f.dng -o f.jpg", "special file"},
    };
    // Permissions bind only other users than root.
    if (::geteuid() != 0)
        cases.push_back({"unwritable output folder",
                         [](const fs::path& d) {
                             fs::create_directory(d / "locked");
                             fs::permissions(d / "locked", fs::perms::owner_read | fs::perms::owner_exec);
                         },
                         "convert a.dng -d locked", "Permission denied"});
    const std::vector<uint8_t> dng = smallDng();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::create_directories(dir);
        write(dng, "a.dng");
        if (c.setUp) c.setUp(dir);
        const std::vector<std::string> before = names();
        std::string messages;
        EXPECT_EQ(status(c.arguments, &messages), 1) << messages;
        EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
        EXPECT_EQ(fileBytes(dir / "a.dng"), dng);
        EXPECT_EQ(names(), before);
    }
}

TEST_F(CommandPaths, OtherFilesOfABatchStillConvert) {
    write(smallDng(), "a.dng");
    ::mkfifo((dir / "f.dng").c_str(), 0644);
    fs::create_directory(dir / "out");
    std::string messages;
    EXPECT_EQ(status("convert missing.dng f.dng a.dng -d out", &messages), 1) << messages;
    EXPECT_NE(messages.find("missing.dng: no such file"), std::string::npos) << messages;
    EXPECT_NE(messages.find("f.dng: a special file"), std::string::npos) << messages;
    EXPECT_EQ(names("out"), std::vector<std::string>{"a.tiff"});
}

TEST_F(CommandPaths, ExistingOutputIsKeptWithoutOverwrite) {
    fs::create_directories(dir / "x1");
    fs::create_directories(dir / "x2");
    fs::create_directories(dir / "out");
    write(smallDng(64, 48), "x1/a.dng");
    write(smallDng(32, 24), "x2/a.dng");
    std::string messages;
    EXPECT_EQ(status("convert x1/a.dng x2/a.dng -d out", &messages), 1);
    EXPECT_NE(messages.find("x2/a.dng: skipped: out/a.tiff exists"), std::string::npos) << messages;
    const std::vector<uint8_t> first = fileBytes(dir / "out" / "a.tiff");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(status("convert x1/a.dng -o out/a.tiff", &messages), 1);
    EXPECT_EQ(fileBytes(dir / "out" / "a.tiff"), first);
    EXPECT_EQ(status("convert x2/a.dng -d out --overwrite", &messages), 0) << messages;
    EXPECT_NE(fileBytes(dir / "out" / "a.tiff"), first);
    EXPECT_EQ(names("out"), std::vector<std::string>{"a.tiff"});
}

// A write cut short by the file size limit: the old output, a link here, and what it points to stay as
// they were, and nothing else is left in the folder.
TEST_F(CommandPaths, FailedWriteRemovesOnlyItsOwnFile) {
    write(smallDng(), "a.dng");
    const std::vector<uint8_t> kept = {'k', 'e', 'p', 't'};
    write(kept, "kept.txt");
    const std::vector<std::string> before = names();
    const std::pair<std::string, std::string> formats[] = {
        {"tiff", "a.tiff"}, {"png", "a.png"}, {"jpeg", "a.jpg"}, {"raw16", "a.raw"}};
    for (const auto& [format, out] : formats) {
        SCOPED_TRACE(format);
        fs::create_symlink("kept.txt", dir / out);
        std::string messages;
        EXPECT_EQ(status("convert a.dng --overwrite --format " + format, &messages, "trap '' XFSZ; ulimit -f 1;"), 1);
        EXPECT_NE(messages.find("cannot write " + out), std::string::npos) << messages;
        EXPECT_TRUE(fs::is_symlink(dir / out));
        EXPECT_EQ(fileBytes(dir / "kept.txt"), kept);
        fs::remove(dir / out);
    }
    EXPECT_EQ(names(), before);
}

}  // namespace
