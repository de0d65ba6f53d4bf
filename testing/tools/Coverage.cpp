// Which files of a folder the build opens, and how: one line per file with its kind (from the file name),
// the record that reads it, the camera key, the raw-image and decoder classes, and the digest of the decoded
// sensor data or the reason it gives none. Full-data files of the served formats are checked against
// LibRaw's decoding of the same file.
//
//   telmora_coverage DIR
//
// Exit status 1 when a full-data file of a served format is unsupported, fails or differs from LibRaw, when a
// full-data file of a declined format is decoded after all, or when a file crashes or hangs (each file is
// opened in a child process with a time limit); 2 for a usage error. Failing lines start with "FAIL".

#include <cxxabi.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/CTelmoraException.h"
#include "frame/PluginRecords.h"
#include "host/ImageSource.h"
#include "platform/basekit/Basekit.h"
#include "platform/sys/Log.h"
#include "rawimage/CRawImage.h"
#include "testing/BuiltRecords.h"
#include "testing/Tiff16.h"
#include "testing/Tools.h"
#include "unpack/CSensorData.h"
#include "unpack/CUnpacker.h"

namespace fs = std::filesystem;

namespace {

const std::string kBuild = TELMORA_BUILD_DIR;
constexpr unsigned kTimeLimitSeconds = 120;

// The full-data files whose format the build serves; they must decode as LibRaw does.
const std::map<std::string, std::string> kServed = {
    {"canon-eos-d30.crw", "unprocessed_raw -T"},
    {"canon-powershot-g1-cmyg.crw", "unprocessed_raw -T"},
    {"canon-powershot-g2.crw", "unprocessed_raw -T"},
    {"canon-powershot-s40.crw", "unprocessed_raw -T"},
    {"nikon-d1-uncompressed.nef", "unprocessed_raw -T"},
    {"uncompressed-cfa14-magiclantern-canon-550d.dng", "unprocessed_raw -T"},
    {"ljpeg-tiled-bigendian-cinemadng-blackmagic-pocket.dng", "unprocessed_raw -T"},
    // Linear data, which unprocessed_raw does not write: LibRaw's linear output without white balance.
    {"lossy-linearraw-opcodelist2-acr11-canon-6d.dng", "dcraw_emu -4 -o 0 -r 1 1 1 1 -T"},
};

std::string kindOf(const fs::path& path) {
    const std::string name = path.filename().string();
    if (path.parent_path().filename() == "header-only") return "header";
    for (const char* kind : {"meta", "trunc", "misnamed"})
        if (name.rfind(std::string(kind) + "-", 0) == 0) return kind;
    return "full";
}

std::string demangled(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? name.get() : type.name();
}

// LibRaw's output for the file: its tool runs on a copy in a folder of its own.
bool libRawSamples(const fs::path& file, const std::string& tool, telmora::testing::Tiff16& out) {
    const fs::path dir = fs::temp_directory_path() / ("telmora-coverage-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path copy = dir / file.filename();
    std::error_code error;
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing, error);
    const std::string command =
        "cd " + telmora::testing::quoted(dir.string()) + " && " + tool + " " + telmora::testing::quoted(copy.filename().string()) + " >/dev/null 2>&1";
    const bool ok = !error && std::system(command.c_str()) == 0 && telmora::testing::readTiff16(fs::path(copy.string() + ".tiff"), out);
    fs::remove_all(dir, error);
    return ok;
}

// The digest of a w x h window of LibRaw's frame at (left, top), in the form of CSensorData::digestString.
std::string windowDigest(const telmora::testing::Tiff16& frame, uint32_t left, uint32_t top, uint32_t width, uint32_t height) {
    std::vector<uint16_t> rows;
    rows.reserve(size_t(width) * height * frame.channels);
    for (uint32_t y = 0; y < height; ++y) {
        const uint16_t* row = frame.samples.data() + (size_t(y + top) * frame.width + left) * frame.channels;
        rows.insert(rows.end(), row, row + size_t(width) * frame.channels);
    }
    return sensorDigestString(rows.data(), rows.size() * 2);
}

struct Outcome {
    std::string line;
    bool ok = true;
};

// Opens one file and says what the build makes of it.
Outcome examine(const fs::path& path) {
    Outcome out;
    const std::string name = path.filename().string();
    const std::string kind = kindOf(path);
    const bool served = kind == "full" && kServed.count(name);
    const bool declinedFull = kind == "full" && !served;
    out.line = path.string() + "  " + kind;
    auto fail = [&](const std::string& why) {
        out.line += "  " + why;
        out.ok = false;
    };

    uint32_t count = 0, format = 0;
    const imagePluginRecord_s* const* table = pluginInfoTable(&count, &format);
    std::vector<const imagePluginRecord_s*> records(table, table + count);
    size_t headerLength = 0;
    for (const auto* r : records) headerLength = std::max<size_t>(headerLength, r->headerLength);
    std::vector<uint8_t> header(headerLength);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(header.data()), std::streamsize(header.size()));
    const imagePluginRecord_s* record =
        telmora::host::chooseRecord(records, telmora::host::pathExtension(name), header.data(), size_t(in.gcount()));
    if (!record) {
        out.line += "  -  not opened: no record reads this file (its extension and leading bytes)";
        if (served) out.ok = false;
        return out;
    }
    out.line += "  " + telmora::host::recordTypeIdentifier(record);

    in.clear();
    in.seekg(0);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    telmora::testing::OpenedSample sample;  // outlives the pools that hold its raw image
    CScopedAutoreleasePool pool;
    bk::AutoreleasePool values;
    try {
        sample.open(bytes);
    } catch (std::exception* e) {
        delete e;
        out.line += "  -  not opened: the file cannot be parsed (it is cut short or damaged)";
        if (served) out.ok = false;
        return out;
    }
    CRawImage* raw = sample.raw;
    if (!raw) {
        out.line += "  -  not opened: this build has no parser for the format";
        if (served) out.ok = false;
        return out;
    }
    const std::string rawClass = demangled(typeid(*raw));
    std::string key;
    try {
        // An unsupported camera's raw image answers "unsupported": its parser has the camera's own key.
        key = rawClass == "CRawImageUnsupported" ? raw->parser()->cameraKey() : raw->cameraKey();
    } catch (std::exception* e) {
        delete e;
    }
    out.line += "  " + (key.empty() ? std::string("-") : key) + "  " + rawClass;
    if (rawClass == "CRawImageUnsupported") {
        out.line += "  -  not decoded: no record for the camera key";
        if (served) out.ok = false;
        return out;
    }
    std::shared_ptr<CSensorData> data;
    std::string decoder = "-";
    try {
        if (CUnpackerRef unpacker = raw->unpacker()) decoder = demangled(typeid(*unpacker));
        data = raw->unpaddedSensorData();
    } catch (std::exception* e) {
        delete e;
    }
    out.line += "  " + decoder;
    if (!data) {
        out.line += "  sensor data: cannot be decoded (the file ends before them, or their form is not served)";
        if (served) out.ok = false;
        return out;
    }
    if (!data->beginAccess()) {
        fail("  sensor data: gone before they could be read");
        return out;
    }
    const std::string digest = data->digestString();
    out.line += "  " + digest;
    if (declinedFull) fail("  decoded, but the format is declined");
    if (served) {
        telmora::testing::Tiff16 theirs;
        uint32_t left = 0, top = 0;
        const std::string& tool = kServed.at(name);
        if (!libRawSamples(path, tool, theirs)) {
            fail("  LibRaw (" + tool + ") gave no output");
        } else if (tool.rfind("dcraw_emu", 0) == 0) {
            // Linear data: LibRaw's output is the same size, within 1 of ours.
            bool close = theirs.width == data->width() && theirs.height == data->height() &&
                         theirs.channels == data->samplesPerPixel();
            for (uint32_t y = 0; close && y < data->height(); ++y)
                for (size_t i = 0; close && i < size_t(data->width()) * theirs.channels; ++i)
                    close = std::abs(int(data->row(y)[i]) - int(theirs.samples[size_t(y) * data->width() * theirs.channels + i])) <= 1;
            out.line += close ? "  = LibRaw within 1" : "";
            if (!close) fail("  differs from LibRaw by more than 1");
        } else if (theirs.channels != data->samplesPerPixel() ||
                   !telmora::testing::findWindow(theirs, data->width(), data->height(),
                                                 [&](uint32_t y) -> const uint16_t* { return data->row(y); }, left, top) ||
                   windowDigest(theirs, left, top, data->width(), data->height()) != digest) {
            fail("  differs from LibRaw");
        } else {
            out.line += "  = LibRaw";
        }
    }
    data->endAccess();
    return out;
}

// examine() in a child process, so that a crash or a hang is reported and the next file still runs.
Outcome examineIsolated(const fs::path& path) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return {path.string() + "  cannot start a child process", false};
    const pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        alarm(kTimeLimitSeconds);
        const Outcome o = examine(path);
        const std::string text = (o.ok ? "1" : "0") + o.line;
        const ssize_t written = write(pipeEnds[1], text.data(), text.size());
        _exit(written == ssize_t(text.size()) ? 0 : 3);
    }
    close(pipeEnds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status))
        return {path.string() + "  " + kindOf(path) + "  crashed or hung (signal " + std::to_string(WTERMSIG(status)) + ")",
                false};
    if (text.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {path.string() + "  " + kindOf(path) + "  the check itself failed", false};
    return {text.substr(1), text[0] == '1'};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || !fs::is_directory(argv[1])) {
        std::fprintf(stderr, "usage: telmora_coverage DIR\n");
        return 2;
    }
    sys::setLogSink([](sys::LogLevel, const std::string&, const std::string&) {});
    bk::AutoreleasePool pool;
    telmora::testing::useBuiltRecords(kBuild);

    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(argv[1]))
        if (entry.is_regular_file() && entry.path().extension() != ".md") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    bool ok = true;
    for (const fs::path& file : files) {
        const Outcome o = examineIsolated(file);
        std::printf("%s%s\n", o.ok ? "" : "FAIL  ", o.line.c_str());
        std::fflush(stdout);
        ok = ok && o.ok;
    }
    return ok ? 0 : 1;
}
