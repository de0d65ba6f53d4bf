/*
 * Runs the telmora commands: each takes its arguments as text, loads the camera plug-in, does its
 * work and returns an exit status, 0 for success, 1 for a failure and 2 for arguments it can't
 * use. runCommand picks the command by name, and parseArgs sorts the arguments before the plug-in
 * is touched. Commands that read image files open them through openFile, then take either the
 * properties, the embedded preview or the pixels, and hand pixels to a writer. Results meant for
 * reading go to stdout, errors and progress to stderr. When a request fails after the plug-in gave
 * a handle, explained looks for a better cause than the plain error text.
 */
#include "host/Commands.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/FailureCause.h"
#include "host/ImageSource.h"
#include "host/ImageWriters.h"
#include "host/JpegDecoder.h"
#include "host/OutputCheck.h"
#include "host/OutputImage.h"
#include "host/OutputMetadata.h"
#include "host/PluginLoader.h"

namespace telmora::host {

namespace {

// Goes to stderr so that lists and JSON on stdout stay usable in a pipe.
void report(const std::string& file, const std::string& message) {
    std::fprintf(stderr, "telmora: %s: %s\n", file.c_str(), message.c_str());
}

// Prints the reason itself, so callers only have to return 1.
bool loadPlugin(LoadedPlugin& plugin) {
    std::string error;
    if (plugin.load(&error)) return true;
    std::fprintf(stderr, "telmora: %s\n", error.c_str());
    return false;
}

// Splits FILE... from options; valueOptions take the next argument.
struct Args {
    // In the order given; convert and info work through them in this order.
    std::vector<std::string> files;
    // A flag is stored with an empty value, so has() serves both kinds of option.
    std::vector<std::pair<std::string, std::string>> options;
    // Set once any option was refused; the messages are out by then and the command adds its usage
    // line.
    bool bad = false;
    // The first mention wins: "--size 100 --size 200" gives "100". The fallback stands in only for
    // an absent option, so an empty value given on purpose comes back empty.
    std::string get(const std::string& name, const std::string& fallback = {}) const {
        for (const auto& [k, v] : options)
            if (k == name) return v;
        return fallback;
    }
    bool has(const std::string& name) const {
        for (const auto& [k, v] : options)
            if (k == name) return true;
        return false;
    }
};

// An option must be listed in one of the two tables to be accepted. Parsing goes on after a bad
// one, so a single run names all of them. Options and files may be mixed in any order.
Args parseArgs(const std::vector<std::string>& args, const std::vector<std::string>& valueOptions,
               const std::vector<std::string>& flags) {
    Args out;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A lone "-" counts as a file. A file whose name starts with a dash has to be given with a
        // path, such as "./-a.dng", or it is taken for an option.
        if (a.size() > 1 && a[0] == '-') {
            bool isValue = std::find(valueOptions.begin(), valueOptions.end(), a) != valueOptions.end();
            bool isFlag = std::find(flags.begin(), flags.end(), a) != flags.end();
            // The next argument is taken whatever it looks like, so "--boost -1" stores "-1". With
            // nothing after it, a value option falls through to the message below, since it is not
            // in the flags.
            if (isValue && i + 1 < args.size()) {
                out.options.emplace_back(a, args[++i]);
            } else if (isFlag) {
                out.options.emplace_back(a, "");
            } else {
                std::fprintf(stderr, "telmora: unknown or incomplete option %s\n", a.c_str());
                out.bad = true;
            }
        } else {
            out.files.push_back(a);
        }
    }
    return out;
}

// Reads a whole decimal number up to 0xFFFFFFFF. The limit matters because callers later cast the
// size to uint32_t. Zero passes, and means no size limit to convert.
bool parseSize(const std::string& text, uint64_t* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // A character left over refuses the text, as in "12px". A number too large for strtoull comes
    // back as its maximum, which the limit refuses too.
    if (*end || v > 0xFFFFFFFFull) return false;
    *out = v;
    return true;
}

// A finite number, the whole text.
bool parseAmount(const std::string& text, double* out) {
    // Without this test an empty text would pass: strtod would convert nothing and leave end on
    // the terminator.
    if (text.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod accepts "inf" and "nan" and turns "1e999" into infinity, so the finite test is needed
    // besides the one for leftover text.
    if (*end || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// The reconstruction methods the file's camera offers (none, too, when the file does not open).
size_t offeredMethodCount(const LoadedPlugin& plugin, const std::string& file) {
    // Asks the plug-in afresh on each call, so it is kept for the paths where something has
    // already failed.
    return offeredMethods(plugin, file).size();
}

// The cause of a request that failed when the host can tell it, else error as it stands.
std::string explained(const LoadedPlugin& plugin, const std::string& file, bk::Dictionary* options, RequestKind kind,
                      bool atSetUp, const Args& args, const ConsoleCapture& console, const std::string& error) {
    // The console lines go along as evidence, which is why callers create their ConsoleCapture
    // before the first request on the file. Commands without a --method option pass an empty
    // method here.
    const std::string cause =
        failureCause(plugin, {file, options, kind, atSetUp, args.get("--method"), console.lines()});
    return cause.empty() ? error : cause;
}

// JSON of Basekit values.
void json(std::string& out, const bk::Object* o, int indent) {
    // Two spaces for each level. A value never pads its own first line: the caller has already
    // written what comes before it, and indent is the level at which the closing bracket goes.
    auto pad = [&](int n) { out.append(size_t(n) * 2, ' '); };
    auto quote = [&](const std::string& s) {
        out += '"';
        // The bytes are read as unsigned so that those of 0x80 and above, the parts of UTF-8
        // sequences, pass through unchanged. As signed values they would be negative and fall into
        // the control-character branch.
        for (unsigned char c : s) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20) {
                        char buf[8];
                        std::snprintf(buf, sizeof buf, "\\u%04x", c);
                        out += buf;
                    } else {
                        out += static_cast<char>(c);
                    }
            }
        }
        out += '"';
    };
    // A null pointer is valid input at any depth, so a missing element still leaves well-formed
    // JSON.
    if (!o) {
        out += "null";
        return;
    }
    switch (o->typeID()) {
        case bk::TypeID::Dictionary: {
            const auto* d = static_cast<const bk::Dictionary*>(o);
            // A dictionary that does not hold objects can't be walked as objects below, so it is
            // written as an empty one.
            if (d->empty() || !d->holdsObjects()) {
                out += "{}";
                return;
            }
            out += "{\n";
            size_t i = 0;
            d->forEachObject([&](bk::Object* k, bk::Object* v) {
                pad(indent + 1);
                // JSON keys must be strings, so a key of any other type is written as its
                // description.
                quote(bk::describe(k));
                out += ": ";
                json(out, v, indent + 1);
                // The comma depends on the entries seen so far: with two entries, 1 < 2 adds a
                // comma and 2 < 2 ends the list. The callback must therefore return true
                // throughout, or the last comma would be left dangling.
                out += ++i < d->count() ? ",\n" : "\n";
                return true;
            });
            pad(indent);
            out += '}';
            return;
        }
        case bk::TypeID::Array: {
            const auto* a = static_cast<const bk::Array*>(o);
            // As for dictionaries: only elements that are objects can be passed on to json.
            if (a->empty() || !a->holdsObjects()) {
                out += "[]";
                return;
            }
            out += "[\n";
            for (size_t i = 0; i < a->count(); ++i) {
                pad(indent + 1);
                json(out, a->at(i), indent + 1);
                out += i + 1 < a->count() ? ",\n" : "\n";
            }
            pad(indent);
            out += ']';
            return;
        }
        case bk::TypeID::Number: {
            const auto* n = static_cast<const bk::Number*>(o);
            // JSON has no non-finite numbers: they are written as the texts "inf", "-inf" and "nan".
            if (n->isFloat() && std::isnan(n->doubleValue()))
                out += "\"nan\"";
            else if (n->isFloat() && std::isinf(n->doubleValue()))
                out += n->doubleValue() > 0 ? "\"inf\"" : "\"-inf\"";
            else
                out += n->description();
            return;
        }
        case bk::TypeID::Boolean: out += static_cast<const bk::Boolean*>(o)->value() ? "true" : "false"; return;
        case bk::TypeID::Null: out += "null"; return;
        // Types without a case of their own, strings among them, become quoted text. The output
        // stays valid JSON, but the type can't be told from it.
        default: quote(o->description()); return;
    }
}

// Takes no arguments at all; a stray file name is an error rather than ignored.
int commandFormats(const std::vector<std::string>& rawArgs) {
    Args args = parseArgs(rawArgs, {}, {});
    if (args.bad || !args.files.empty()) {
        std::fputs("usage: telmora formats\n", stderr);
        return 2;
    }
    LoadedPlugin plugin;
    if (!loadPlugin(plugin)) return 1;
    std::printf("%zu formats\n", plugin.records().size());
    size_t i = 0;
    for (const auto* r : plugin.records())
        std::printf("%2zu  %-32s %-8s header %" PRIu64 "\n", ++i, recordTypeIdentifier(r).c_str(),
                    r->extensions ? r->extensions : "", r->headerLength);
    return 0;
}

// One bad file does not stop the others: it is reported, the status becomes 1 and the loop goes
// on. As text each record is printed at once; as JSON they are gathered in one array and printed
// at the end.
int commandInfo(const std::vector<std::string>& rawArgs) {
    Args args = parseArgs(rawArgs, {"--method", "--level"}, {"--json", "--defaults", "--raw"});
    if (args.bad || args.files.empty()) {
        std::fputs("usage: telmora info FILE... [--json] [--method M] [--level L] [--defaults] [--raw]\n", stderr);
        return 2;
    }
    LoadedPlugin plugin;
    if (!loadPlugin(plugin)) return 1;
    const bool asJSON = args.has("--json");
    // --defaults asks for the reconstruction options in force; --raw for the sensor-data road, whose {Raw}
    // dictionary holds the reconstruction parameters.
    bk::Ref<bk::MutableDictionary> options = bk::MutableDictionary::create();
    // Both values travel as strings, unchecked here; the plug-in decides what to make of them.
    if (args.has("--method")) options->setValue(kSXImageSourceShouldUseMethodVersion, bk::String::create(args.get("--method")));
    if (args.has("--level")) options->setValue(kSXImageSourceShouldExtendRaw, bk::String::create(args.get("--level")));
    if (args.has("--defaults")) options->setValue(kSXImageSourceRawReconstructionDefaults, bk::Boolean::trueValue());
    if (args.has("--raw")) options->setValue(kSXImageSourceAltMode, bk::Boolean::trueValue());
    int status = 0;
    // The two characters of this opening are what the size test further down compares with.
    std::string all = "[\n";
    for (size_t i = 0; i < args.files.size(); ++i) {
        const std::string& file = args.files[i];
        OpenedFile opened;
        std::string error;
        // One capture for each file, made before the open, so that explained gets the lines that
        // belong to this file.
        ConsoleCapture console;
        const bool opens = openFile(plugin, file, options.get(), RequestKind::FullImage, 0, &opened, &error);
        if (!opens) {
            // Without a handle the plug-in never got hold of the file, and the error from openFile
            // is already the answer.
            if (opened.handle)
                error = explained(plugin, file, options.get(), RequestKind::FullImage, true, args, console, error);
            report(file, error);
            status = 1;
            // A file the raw entry declined still shows what the plug-in read of it.
            if (!opened.handle) continue;
        }
        bk::Ref<bk::MutableDictionary> record = bk::MutableDictionary::create();
        record->setValue("File", bk::String::create(file));
        // Read from opened even when the open failed; getting this far means there is a handle.
        record->setValue("Format", bk::String::create(recordTypeIdentifier(opened.record)));
        if (!opens) record->setValue("Error", bk::String::create(error));
        // The size is known only for an open that succeeded and can deliver pixels. Otherwise the
        // three keys are left out rather than written as zero.
        if (opens && opened.handle->hasBlockProc()) {
            const imageProviderInfo_s& info = opened.handle->providerInfo();
            record->setValue("Width", bk::Number::create(static_cast<int64_t>(info.width)));
            record->setValue("Height", bk::Number::create(static_cast<int64_t>(info.height)));
            record->setValue("BitsPerComponent", bk::Number::create(static_cast<int64_t>(info.bitsPerComponent)));
        }
        record->setValue("Properties", opened.handle->properties());
        if (asJSON) {
            // Longer than the opening means that a record is already there. The loop index would
            // not do, since a skipped first file would leave a comma before the first record.
            if (all.size() > 2) all += ",\n";
            all += "  ";
            // Level 1, because the two spaces just added put the record one step inside the array.
            json(all, record.get(), 1);
        } else {
            std::printf("%s\n", record->description().c_str());
        }
    }
    // If every file was skipped, this still prints a valid empty array.
    if (asJSON) std::printf("%s\n]\n", all.c_str());
    return status;
}

// Opens file for a rendered output whose long side is at least longSide (0: the whole size): the largest
// of the plug-in's reductions (8, 4, 2) that is still as large, rendered in 16 bits.
bool openReduced(const LoadedPlugin& plugin, const std::string& file, bk::Dictionary* options, uint64_t longSide,
                 OpenedFile* opened, std::string* error) {
    // The whole image is opened first because its size decides which reductions are worth trying.
    // It also stays in opened as the result to fall back on.
    if (!openFile(plugin, file, options, RequestKind::FullImage, 0, opened, error)) return false;
    const imageProviderInfo_s& whole = opened->handle->providerInfo();
    // Held as a double so that the divisions below keep their fraction: 1001 / 2 is 500.5, which
    // is large enough for 500 but not for 501.
    const double full = std::max(whole.width, whole.height);
    if (longSide == 0 || !opened->handle->hasBlockProc() || full <= double(longSide)) return true;
    // Strongest reduction first, so the first that fits means the fewest pixels to render. For a
    // long side of 5184 and a request of 1000, 8 gives 648 and is passed over, 4 gives 1296 and is
    // tried. A request of 3000 exceeds even 2592, so the whole image stays.
    for (int factor : {8, 4, 2}) {
        if (full / factor < double(longSide)) continue;
        bk::Ref<bk::MutableDictionary> reduced = bk::MutableDictionary::create();
        // A copy, because the caller uses the same options again for its next file. The factor is
        // set after the entries are added, so it replaces any that came with them.
        if (options) reduced->addEntries(options);
        reduced->setValue(kSXImageSourceSubsampleFactor, bk::Number::create(static_cast<int64_t>(factor)));
        OpenedFile attempt;
        std::string ignored;
        // A refused reduction is no error for the caller: the next weaker one is tried, and opened
        // is untouched until an attempt succeeds.
        if (!openFile(plugin, file, reduced.get(), RequestKind::FullImage, 0, &attempt, &ignored)) continue;
        const imageProviderInfo_s& info = attempt.handle->providerInfo();
        // The size the plug-in reports decides, not the quotient worked out above, so the result
        // is not smaller than asked for.
        if (!attempt.handle->hasBlockProc() || std::max(info.width, info.height) < double(longSide)) continue;
        *opened = std::move(attempt);
        return true;
    }
    return true;
}

// A method the camera does not offer renders with the best one the camera has; says so.
void noteMethodFallback(const LoadedPlugin& plugin, const std::string& file, const Args& args) {
    // Called once the pixels have been rendered, since its message speaks of the rendering as
    // done. It affects neither the pixels nor the exit status.
    if (!args.has("--method")) return;
    const std::vector<std::string> offered = offeredMethods(plugin, file);
    const std::string asked = args.get("--method");
    // An empty list gives nothing to compare with, so no claim is made about the camera.
    if (offered.empty() || std::find(offered.begin(), offered.end(), asked) != offered.end()) return;
    std::string list;
    for (const std::string& m : offered) list += (list.empty() ? "" : " ") + m;
    std::fprintf(stderr, "telmora: %s: the camera offers no method %s (it offers %s); rendered with the best of them\n",
                 file.c_str(), asked.c_str(), list.c_str());
}

std::string outputPath(const Args& args, const std::string& file, const std::string& ext) {
    // -o wins over -d, and is used as it is, without ext.
    if (args.has("-o")) return args.get("-o");
    namespace fs = std::filesystem;
    // Only the last extension is replaced: "shots/a.b.dng" becomes "a.b.tiff". The input's folder
    // is dropped, so without -d the file lands in the current directory.
    std::string name = fs::path(file).stem().string() + "." + ext;
    if (args.has("-d")) return (fs::path(args.get("-d")) / name).string();
    return name;
}

// Checks all options first, then treats the files one at a time: check the paths, open, fetch the
// pixels, turn and resize them if rendered, write. A failure in any of these steps is reported,
// sets the status to 1 and moves on to the next file, so some outputs may exist even when the
// status is 1.
int commandConvert(const std::vector<std::string>& rawArgs) {
    Args args =
        parseArgs(rawArgs, {"-o", "-d", "--format", "--method", "--level", "--size", "--boost"},
                  {"--raw", "--margins", "--overwrite", "--no-rotate"});
    // -o names a single output, so it can't serve several inputs.
    if (args.bad || args.files.empty() || (args.has("-o") && args.files.size() > 1)) {
        std::fputs("usage: telmora convert FILE... [-o OUT|-d DIR] [--format tiff|png|jpeg|raw16] [--method M]\n"
                   "       [--level L] [--size N] [--boost A] [--raw [--margins]] [--no-rotate] [--overwrite]\n",
                   stderr);
        return 2;
    }
    if (args.has("--margins") && !args.has("--raw")) {
        std::fputs("telmora: --margins goes with --raw (the whole sensor image, margins included)\n", stderr);
        return 2;
    }
    // Not a default that gets sent: zero is a setting in its own right, so the option is passed on
    // only when --boost was given.
    double boost = 0;
    if (args.has("--boost") && !parseAmount(args.get("--boost"), &boost)) {
        std::fputs("telmora: --boost needs a number (0 renders without the tone boost)\n", stderr);
        return 2;
    }
    // The format alone chooses the writer. With -o the name is not looked at, so "-o a.png"
    // without --format png is written as TIFF.
    const std::string format = args.get("--format", "tiff");
    if (format != "tiff" && format != "png" && format != "jpeg" && format != "raw16") {
        std::fprintf(stderr, "telmora: unknown output format %s (tiff, png, jpeg or raw16)\n", format.c_str());
        return 2;
    }
    // Zero stands for the full size, both here and in openReduced.
    uint64_t maxPixelSize = 0;
    if (args.has("--size") && !parseSize(args.get("--size"), &maxPixelSize)) {
        std::fputs("telmora: --size needs a number of pixels\n", stderr);
        return 2;
    }
    // Loaded once and shared by all the files, and only after the options have proved usable.
    LoadedPlugin plugin;
    if (!loadPlugin(plugin)) return 1;
    const bool raw = args.has("--raw");
    bk::Ref<bk::MutableDictionary> options = bk::MutableDictionary::create();
    if (raw) options->setValue(kSXImageSourceAltMode, bk::Boolean::trueValue());
    if (args.has("--margins")) options->setValue("PreserveMargin", bk::Boolean::trueValue());
    if (args.has("--method")) options->setValue(kSXImageSourceShouldUseMethodVersion, bk::String::create(args.get("--method")));
    if (args.has("--level")) options->setValue(kSXImageSourceShouldExtendRaw, bk::String::create(args.get("--level")));
    if (args.has("--boost")) {
        // A client option: it reaches the raw image among the reconstruction overrides.
        bk::Ref<bk::MutableDictionary> client = bk::MutableDictionary::create();
        client->setValue(kSXImageSourceBoostAmount, bk::Number::create(boost));
        options->setValue(kSXImageSourceRawReconstructionOptions, client);
    }
    int status = 0;
    // The progress line is redrawn in place with a carriage return and an erase sequence, which
    // would only litter a log file. While it is on, each message is preceded by a newline so that
    // it does not run into the progress text.
    const bool progress = isatty(STDERR_FILENO);
    size_t done = 0;
    const bool overwrite = args.has("--overwrite");
    const bool rotate = !args.has("--no-rotate");
    const std::string extension =
        format == "png" ? "png" : format == "jpeg" ? "jpg" : format == "raw16" ? "raw" : "tiff";
    for (const std::string& file : args.files) {
        // done advances only while progress is shown; nothing else may rely on it as a count of
        // files.
        if (progress) std::fprintf(stderr, "\rtelmora: %zu/%zu %s\033[K", ++done, args.files.size(), file.c_str());
        const std::string out = outputPath(args, file, extension);
        // The input and the output are checked before anything is rendered.
        std::string cause = unreadableFileCause(file);
        // The output is looked at only if the input can be read, so cause holds the first problem
        // found. An output that already exists is worded as skipped, but sets the status to 1 like
        // any other failure.
        const OutputCheck check = cause.empty() ? checkOutput(file, out, overwrite, &cause) : OutputCheck::Refused;
        if (check != OutputCheck::Writable) {
            if (progress) std::fputc('\n', stderr);
            report(file, check == OutputCheck::Exists ? "skipped: " + cause : cause);
            status = 1;
            continue;
        }
        OpenedFile opened;
        std::string error;
        // Has to exist before the open and outlive the pixel requests, because failures of both
        // are explained from it.
        ConsoleCapture console;
        // Sensor data are opened at full size: --size, turning and the method note apply to
        // rendered output only.
        const bool opens = raw ? openFile(plugin, file, options.get(), RequestKind::FullImage, 0, &opened, &error)
                               : openReduced(plugin, file, options.get(), maxPixelSize, &opened, &error);
        if (!opens) {
            if (progress) std::fputc('\n', stderr);
            if (opened.handle)
                error = explained(plugin, file, options.get(), RequestKind::FullImage, true, args, console, error);
            report(file, error);
            status = 1;
            continue;
        }
        // Stays null when the image has no color space; the writers are then handed no profile.
        bk::Ref<bk::Data> icc;
        if (SXColorSpaceRef space = opened.handle->providerInfo().colorSpace) icc = space->iccData();
        // The sensor data come in one block, written from where they lie; rendered tiles are asked for in
        // bands and put together.
        HostWholeImageBlock block;
        // Three outcomes. A block that was delivered is written directly. A request without an
        // answer enters the branch as well and is reported there. One that was answered but did
        // not succeed skips the branch, and the image is put together below like a rendered one.
        // PNG and JPEG always take that second way, as they need a HostImage.
        if (raw && (format == "tiff" || format == "raw16") && (block.request(*opened.handle, &error) || !block.answered())) {
            if (!block.answered()) {
                if (progress) std::fputc('\n', stderr);
                error = explained(plugin, file, options.get(), RequestKind::FullImage, false, args, console, error);
                report(file, error);
                status = 1;
            } else if (!(format == "raw16" ? writeRaw16(out, block.view(), &error)
                                           : writeTIFF(out, block.view(), &error, icc.get()))) {
                if (progress) std::fputc('\n', stderr);
                report(file, error);
                status = 1;
            }
            // Reached after a write and after a failure alike: either way this file is finished.
            continue;
        }
        HostImage image;
        // Runs during the render, on the same line as the file name. The row count is widened to
        // 64 bits before the multiplication, which could overflow 32 bits; 512 of 3456 rows gives
        // 51200 / 3456, shown as 14%.
        auto shown = [&](uint32_t rows, uint32_t all) {
            if (progress)
                std::fprintf(stderr, "\rtelmora: %zu/%zu %s %u%%\033[K", done, args.files.size(), file.c_str(),
                             unsigned(uint64_t(rows) * 100 / all));
        };
        // Sensor data pass 0, as commandThumb does for its image; only rendered pixels are fetched
        // in bands.
        if (!consumeWholeImage(*opened.handle, raw ? 0 : 512, &image, &error, shown)) {
            if (progress) std::fputc('\n', stderr);
            error = explained(plugin, file, options.get(), RequestKind::FullImage, false, args, console, error);
            // The file opened, but its rendered pixels need a reconstruction method.
            if (!raw && offeredMethodCount(plugin, file) == 0)
                error += "; rendered output needs a reconstruction method, and none is offered for it (try --raw)";
            report(file, error);
            status = 1;
            continue;
        }
        ExifFacts facts = exifFactsOf(opened.handle->properties());
        // Replaces whatever the source named as its software, since this program made the new
        // file.
        facts.software = "telmora";
        if (!raw) {
            // Rendered pixels are turned as the file says, or keep the sensor's orientation and say it.
            const uint16_t orientation = orientationOf(opened.handle->properties());
            // Upright files keep their one buffer: a 24 MP render is 144 MB.
            if (rotate && orientation >= 2 && orientation <= 8) image = orientedImage(image, orientation);
            // Turned pixels must be marked as upright, or a viewer would turn them a second time.
            // With --no-rotate the pixels are untouched and the file's own value goes along for
            // the viewer to apply.
            facts.orientation = rotate ? 1 : orientation;
            // The reductions only come near the wanted size: for 5184 and --size 1000 the image
            // arrives at 1296 and this step takes it on to 1000. It is skipped when the long side
            // already matches. Turning first does no harm, as it leaves the long side the same.
            if (maxPixelSize && std::max(image.width, image.height) != maxPixelSize &&
                !resizedImage(image, static_cast<uint32_t>(maxPixelSize), &image, &error)) {
                if (progress) std::fputc('\n', stderr);
                report(file, error);
                status = 1;
                continue;
            }
            noteMethodFallback(plugin, file, args);
        }
        // Sensor data go out as they lie, without the camera's Exif.
        const ExifFacts* exif = raw ? nullptr : &facts;
        // Only JPEG goes down to 8 bits for each component. The raw16 writer gets the bare pixels,
        // with neither profile nor Exif.
        bool ok = format == "png"    ? writePNG(out, image, &error, icc.get(), exif)
                  : format == "jpeg"  ? writeJPEG(out, to8Bit(image), 92, &error, icc.get(), exif)
                  : format == "raw16" ? writeRaw16(out, viewOf(image), &error)
                                      : writeTIFF(out, image, &error, icc.get(), exif);
        if (!ok) {
            if (progress) std::fputc('\n', stderr);
            report(file, error);
            status = 1;
        }
    }
    // Moves the terminal off the last progress line.
    if (progress) std::fputc('\n', stderr);
    return status;
}

// Takes one of two ways: a file with an embedded JPEG preview gives up its bytes, any other has
// its thumbnail image fetched as pixels.
int commandThumb(const std::vector<std::string>& rawArgs) {
    Args args = parseArgs(rawArgs, {"-o", "--size"}, {"--overwrite"});
    uint64_t size = 0;
    // The last test also fills in size, which stays 0 if the option is absent.
    if (args.bad || args.files.size() != 1 || !args.has("-o") ||
        (args.has("--size") && !parseSize(args.get("--size"), &size))) {
        std::fputs("usage: telmora thumb FILE -o OUT [--size N] [--overwrite]\n", stderr);
        return 2;
    }
    const std::string& file = args.files[0];
    const std::string out = args.get("-o");
    // As convert: the input and the output are checked before anything is read.
    std::string cause = unreadableFileCause(file);
    const OutputCheck check = cause.empty() ? checkOutput(file, out, args.has("--overwrite"), &cause) : OutputCheck::Refused;
    if (check != OutputCheck::Writable) {
        report(file, check == OutputCheck::Exists ? "skipped: " + cause : cause);
        return 1;
    }
    LoadedPlugin plugin;
    if (!loadPlugin(plugin)) return 1;
    OpenedFile opened;
    std::string error;
    ConsoleCapture console;
    if (!openFile(plugin, file, nullptr, RequestKind::Thumbnail, size, &opened, &error)) {
        // No options are in play here, so null stands where convert passes its dictionary.
        if (opened.handle) error = explained(plugin, file, nullptr, RequestKind::Thumbnail, true, args, console, error);
        report(file, error);
        return 1;
    }
    HostPluginHandle& h = *opened.handle;
    if (h.hasJPEGThumbnail()) {
        std::vector<uint8_t> bytes(h.jpegLength());
        // A short read means that the offset and length given by the plug-in reach past the end of
        // the file. Part of a JPEG is of no use, so nothing is written.
        if (SXImageReadSessionGetBytesAtOffset(opened.session.get(), bytes.data(), static_cast<int64_t>(h.jpegOffset()),
                                               bytes.size()) != bytes.size()) {
            report(file, "the preview lies beyond the end of the file");
            return 1;
        }
        std::string ext = pathExtension(out);
        // Copying avoids a second lossy compression. The preview keeps its own dimensions, as size
        // is not applied to the bytes.
        if (ext == "jpg" || ext == "jpeg") {
            // The embedded data as it stands.
            if (!writeBytes(out, bytes.data(), bytes.size(), &error)) {
                report(file, error);
                return 1;
            }
            return 0;
        }
        // Any other extension needs pixels, so the preview is decoded first, this time with the
        // wanted size passed along.
        HostImage image;
        if (!decodeJPEG(bytes.data(), bytes.size(), static_cast<uint32_t>(size), &image, &error) ||
            !writeImage(out, image, &error)) {
            report(file, error);
            return 1;
        }
        return 0;
    }
    HostImage image;
    // The write is attempted only when the pixels arrived, so error belongs to whichever step
    // failed first.
    if (!consumeWholeImage(h, 0, &image, &error) || !writeImage(out, image, &error)) {
        report(file, error);
        return 1;
    }
    return 0;
}

// The supported-camera list of the plug-in: {"keyArray": names, "camDict": name -> entries with "id" and
// "supportedMethods"}, or with versions name -> methods. Null without it.
bk::Ref<bk::Dictionary> supportedCameraList(const PluginLoader& plugin, bool versions) {
    // Looked up by name at run time, since the plug-in may not export it. Callers have to be ready
    // for null in two cases: no such function, or a function that returned no list.
    auto createList = plugin.symbol<bk::Dictionary* (*)(uint32_t)>("CreateListOfSupportedCamerasAndVersions");
    return createList ? bk::adopt(createList(versions ? 1 : 0)) : nullptr;
}

// The camera key of what `telmora cameras` prints, a camera's name or its record id (the key and ".cam");
// any other text as it stands.
std::string cameraKeyFor(const PluginLoader& plugin, const std::string& text) {
    // Starts as the text itself, which remains the answer if there is no list or no match.
    std::string id = text;
    bk::Ref<bk::Dictionary> list = supportedCameraList(plugin, false);
    const auto* cameras = list ? list->getDictionary("camDict") : nullptr;
    bool found = false;
    if (cameras)
        cameras->forEachObject([&](bk::Object* name, bk::Object* value) {
            const auto* entries = bk::as<bk::Array>(value);
            for (size_t i = 0; entries && i < entries->count() && !found; ++i) {
                const auto* entry = bk::as<bk::Dictionary>(entries->at(i));
                const std::string entryId = entry ? bk::describe(entry->get("id")) : std::string();
                // A name or an id will do. A name with several entries gives the id of its first
                // one.
                if (!entry || (bk::describe(name) != text && entryId != text)) continue;
                id = entryId;
                found = true;
            }
            // Returning false ends the walk, so the first match in the list stands.
            return !found;
        });
    const std::string suffix = ".cam";
    // Only an id from the list loses its ending: "abc.cam" becomes "abc" when it was found, and is
    // left alone when it was not. The length test keeps a bare ".cam" from shrinking to nothing.
    if (found && id.size() > suffix.size() && id.compare(id.size() - suffix.size(), suffix.size(), suffix) == 0)
        id.resize(id.size() - suffix.size());
    return id;
}

// Works with the bare PluginLoader, because the camera list needs no image formats. Columns are
// separated by tabs, as camera names may contain spaces.
int commandCameras(const std::vector<std::string>& rawArgs) {
    Args args = parseArgs(rawArgs, {}, {"--versions"});
    if (args.bad || !args.files.empty()) {
        std::fputs("usage: telmora cameras [--versions]\n", stderr);
        return 2;
    }
    const bool versions = args.has("--versions");
    PluginLoader plugin;
    if (!plugin.load()) {
        std::fprintf(stderr, "telmora: %s\n", plugin.error().c_str());
        return 1;
    }
    bk::Ref<bk::Dictionary> list = supportedCameraList(plugin, versions);
    if (!list) {
        std::fprintf(stderr, "telmora: no supported-camera list (support bundle missing?)\n");
        return 1;
    }
    // Joins the elements with spaces. Anything that is not an array, null included, gives an empty
    // column.
    auto texts = [](const bk::Object* o) {
        std::string out;
        if (const auto* a = bk::as<bk::Array>(o))
            for (bk::Object* e : *a) {
                if (!out.empty()) out += ' ';
                out += bk::describe(e);
            }
        return out;
    };
    if (versions) {
        list->forEachObject([&](bk::Object* name, bk::Object* methods) {
            std::printf("%s\t%s\n", bk::describe(name).c_str(), texts(methods).c_str());
            return true;
        });
        return 0;
    }
    // The array supplies the order of the output; the dictionary is only used to look up each
    // name.
    const auto* names = list->getArray("keyArray");
    const auto* cameras = list->getDictionary("camDict");
    if (!names || !cameras) return 1;
    for (bk::Object* name : *names) {
        const auto* entries = bk::as<bk::Array>(cameras->valueForKey(name));
        if (!entries) continue;
        // One line for each entry, so a name can appear several times with different ids. Either
        // column can be given to the methods command, which finds the key through cameraKeyFor.
        for (bk::Object* e : *entries) {
            const auto* entry = bk::as<bk::Dictionary>(e);
            if (!entry) continue;
            std::printf("%s\t%s\t%s\n", bk::describe(name).c_str(), bk::describe(entry->get("id")).c_str(),
                        texts(entry->get("supportedMethods")).c_str());
        }
    }
    return 0;
}

// Prints a Basekit value as text, or as JSON with --json.
void printValue(const bk::Object* value, bool asJSON) {
    // Both forms end with a newline, which jsonText itself does not add.
    if (asJSON) {
        std::printf("%s\n", jsonText(value).c_str());
    } else {
        std::printf("%s\n", bk::describe(value).c_str());
    }
}

// Accepts a key, a camera name or a record id, and prints the methods one to a line unless JSON is
// asked for.
int commandMethods(const std::vector<std::string>& rawArgs) {
    Args args = parseArgs(rawArgs, {}, {"--json"});
    if (args.bad || args.files.size() != 1) {
        std::fputs("usage: telmora methods KEY [--json]\n", stderr);
        return 2;
    }
    LoadedPlugin plugin;
    if (!loadPlugin(plugin)) return 1;
    using Proc = BKTypeRef (*)(BKStringRef);
    auto copyMethods = plugin.loader().symbol<Proc>("TMCopyMethodsArrayForIdentifier");
    if (!copyMethods) {
        std::fputs("telmora: the plug-in exports no method list\n", stderr);
        return 1;
    }
    // Declared before the references below, so it is destroyed after them.
    bk::AutoreleasePool pool;
    bk::Ref<bk::String> key = bk::String::create(cameraKeyFor(plugin.loader(), args.files[0]));
    if (!key) {
        std::fputs("telmora: the key is not UTF-8\n", stderr);
        return 2;
    }
    bk::Ref<bk::Object> methods = bk::adopt(copyMethods(key.get()));
    // Borrowed from methods, which has to stay alive while the list is in use.
    auto* list = bk::as<bk::Array>(methods.get());
    // A result that is not an array is treated like an empty one: the camera has no methods to
    // show.
    if (!list || list->empty()) {
        std::fprintf(stderr, "telmora: %s: no reconstruction methods\n", args.files[0].c_str());
        return 1;
    }
    if (args.has("--json")) {
        printValue(list, true);
    } else {
        for (bk::Object* m : *list) std::printf("%s\n", bk::describe(m).c_str());
    }
    return 0;
}

// Hands the path to the plug-in's test entry and prints the dictionary that comes back.
int commandTP(const std::vector<std::string>& rawArgs) {
    Args args = parseArgs(rawArgs, {}, {"--json"});
    if (args.bad || args.files.size() != 1) {
        std::fputs("usage: telmora tp FILE [--json]\n", stderr);
        return 2;
    }
    LoadedPlugin plugin;
    if (!loadPlugin(plugin)) return 1;
    using Proc = BKMutableDictionaryRef (*)(BKDictionaryRef);
    auto tp = plugin.loader().symbol<Proc>("TelmoraTP");
    if (!tp) {
        std::fputs("telmora: the plug-in exports no test entry\n", stderr);
        return 1;
    }
    // Checked here so that an unreadable file is reported with its cause instead of as a missing
    // result.
    if (const std::string cause = unreadableFileCause(args.files[0]); !cause.empty()) {
        report(args.files[0], cause);
        return 1;
    }
    bk::AutoreleasePool pool;
    bk::Ref<bk::Dictionary> arguments = bk::Dictionary::create({{"path", bk::String::create(args.files[0]).get()}});
    bk::Ref<bk::MutableDictionary> result = bk::adopt(tp(arguments.get()));
    if (!result) {
        report(args.files[0], "the test entry gave no result");
        return 1;
    }
    // JSON always (--json is accepted as before); keys in the order the entry wrote them.
    printValue(result.get(), true);
    return 0;
}

// Converts FILE (by default the sample DNG copied beside the command) into out/ beside the command.
// Rendered output needs a reconstruction method: for a camera that offers none the sensor data is written
// instead, saying so; a camera with methods whose render fails fails the job.
int commandMainJob(const std::vector<std::string>& rawArgs) {
    namespace fs = std::filesystem;
    Args args = parseArgs(rawArgs, {}, {});
    if (args.bad || args.files.size() > 1) {
        std::fputs("usage: telmora main-job [FILE]\n", stderr);
        return 2;
    }
    // Both the sample and the output folder are found from the executable's place, so the job does
    // not depend on the current directory.
    const fs::path here = executableDir();
    const std::string file =
        args.files.empty() ? (here / "samples" / "telmora-sample.dng").string() : args.files[0];
    const std::string outDir = (here / "out").string();
    std::error_code ec;
    // This form reports through ec instead of throwing, and a folder that already exists is no
    // error.
    fs::create_directories(outDir, ec);
    if (ec) {
        report(outDir, ec.message());
        return 1;
    }
    std::printf("telmora: converting %s into %s\n", file.c_str(), outDir.c_str());
    // The job's own folder: a run replaces what the last one wrote.
    int status = commandConvert({file, "-d", outDir, "--overwrite"});
    // The first conversion's plug-in was local to commandConvert, so another is loaded to ask
    // about the methods. Unless the count is 0, the first failure stands as the result.
    if (status != 0) {
        LoadedPlugin plugin;
        if (loadPlugin(plugin) && offeredMethodCount(plugin, file) == 0) {
            std::printf("telmora: %s: its camera offers no reconstruction method; writing its sensor data instead\n",
                        file.c_str());
            // Neither call gives a format, so both write the same TIFF name and this one replaces
            // anything left by the first. Its status becomes the status of the job.
            status = commandConvert({file, "-d", outDir, "--raw", "--overwrite"});
        }
    }
    // Builds the path with the same function and the same -d as the conversion did. The extension
    // is spelled out here and must follow convert's default format if that ever changes.
    if (status == 0) std::printf("telmora: wrote %s\n", outputPath(parseArgs({file, "-d", outDir}, {"-d"}, {}), file, "tiff").c_str());
    return status;
}

}  // namespace

// The entry point for other code: starts at level 0 and returns the text without a final newline.
std::string jsonText(const bk::Object* value) {
    std::string out;
    json(out, value, 0);
    return out;
}

// An unknown name prints nothing here; the caller recognises kUnknownCommand and decides what to
// say.
int runCommand(const std::string& command, const std::vector<std::string>& args) {
    if (command == "formats") return commandFormats(args);
    if (command == "info") return commandInfo(args);
    if (command == "convert") return commandConvert(args);
    if (command == "thumb") return commandThumb(args);
    if (command == "methods") return commandMethods(args);
    if (command == "tp") return commandTP(args);
    if (command == "cameras") return commandCameras(args);
    if (command == "main-job") return commandMainJob(args);
    return kUnknownCommand;
}

}  // namespace telmora::host
