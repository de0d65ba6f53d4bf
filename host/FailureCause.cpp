#include "host/FailureCause.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>

#include "host/HostPlugin.h"
#include "host/HostSession.h"

namespace telmora::host {

namespace {

// The console of the process while captures are open: standard error and standard output are streams
// of our own that pass what they are given on to the streams they stand for, and keep it.
struct Console {
    std::mutex mutex;
    FILE* err = nullptr;  // made once and never closed: a thread may still hold one after a capture ends
    FILE* out = nullptr;
    FILE* originalErr = nullptr;
    FILE* originalOut = nullptr;
    int depth = 0;
    int quiet = 0;
    std::string text;
};

Console& console() {
    static Console* c = new Console();
    return *c;
}

int gErrTag, gOutTag;

// What a capture keeps at most; a cause is told in a line or two.
constexpr size_t kKeptText = 1u << 20;

ssize_t writeThrough(void* cookie, const char* bytes, size_t size) {
    Console& c = console();
    std::lock_guard<std::mutex> lock(c.mutex);
    const bool isErr = cookie == &gErrTag;
    FILE* target = isErr ? c.originalErr : c.originalOut;
    if (c.quiet == 0 && target) {
        std::fwrite(bytes, 1, size, target);
        if (isErr) std::fflush(target);
    }
    if (c.depth > 0 && c.text.size() < kKeptText) c.text.append(bytes, std::min(size, kKeptText - c.text.size()));
    return static_cast<ssize_t>(size);
}

FILE* makeStream(int* tag) {
    cookie_io_functions_t functions{};
    functions.write = writeThrough;
    FILE* f = fopencookie(tag, "w", functions);
    if (f) std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

}  // namespace

ConsoleCapture::ConsoleCapture(bool passThrough) : passThrough_(passThrough) {
    Console& c = console();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!passThrough_) ++c.quiet;
    if (c.depth++ == 0) {
        if (!c.err) c.err = makeStream(&gErrTag);
        if (!c.out) c.out = makeStream(&gOutTag);
        std::fflush(stdout);
        std::fflush(stderr);
        c.text.clear();
        // Streams that are ours already (a capture that could not give them back) stay as they are.
        if (c.err && c.out && stderr != c.err && stdout != c.out) {
            c.originalErr = stderr;
            c.originalOut = stdout;
            stderr = c.err;
            stdout = c.out;
        }
    }
    start_ = c.text.size();
}

ConsoleCapture::~ConsoleCapture() {
    Console& c = console();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!passThrough_) --c.quiet;
    if (--c.depth == 0 && c.originalErr && stderr == c.err) {
        stderr = c.originalErr;
        stdout = c.originalOut;
    }
}

std::vector<std::string> ConsoleCapture::lines() const {
    Console& c = console();
    std::lock_guard<std::mutex> lock(c.mutex);
    std::vector<std::string> out;
    size_t at = std::min(start_, c.text.size());
    while (at < c.text.size()) {
        size_t end = c.text.find('\n', at);
        if (end == std::string::npos) end = c.text.size();
        out.push_back(c.text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

namespace {

struct MethodFacts {
    std::vector<std::string> offered;
    std::string byDefault;
};

// What the reconstruction properties of the file say of its methods (nothing when it does not open).
MethodFacts methodFacts(const LoadedPlugin& plugin, const std::string& file) {
    MethodFacts facts;
    bk::Ref<bk::MutableDictionary> options = bk::MutableDictionary::create();
    options->setValue(kSXImageSourceRawReconstructionDefaults, bk::Boolean::trueValue());
    OpenedFile opened;
    std::string error;
    ConsoleCapture quiet(false);
    if (!openFile(plugin, file, options.get(), RequestKind::FullImage, 0, &opened, &error) || !opened.handle)
        return facts;
    const bk::Dictionary* reconstruction =
        opened.handle->properties()->getDictionary(kSXImageSourceRawReconstructionOptions);
    if (!reconstruction) return facts;
    if (const bk::Array* methods = reconstruction->getArray(kSXImageSourceRawReconstructionMethodVersions))
        for (bk::Object* m : *methods) facts.offered.push_back(bk::describe(m));
    if (const bk::String* method = reconstruction->getString("kSXImageSourceMethodVersion"))
        facts.byDefault = method->utf8();
    return facts;
}

// A method text without its ".dng" form.
std::string methodNumber(const std::string& method) {
    const std::string dng = ".dng";
    if (method.size() > dng.size() && method.compare(method.size() - dng.size(), dng.size(), dng) == 0)
        return method.substr(0, method.size() - dng.size());
    return method;
}

bool isMethodNumber(const std::string& text) {
    return !text.empty() && std::isdigit(static_cast<unsigned char>(text[0])) &&
           text.find_first_not_of("0123456789.") == std::string::npos;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& t : texts) out += (out.empty() ? "" : " ") + t;
    return out;
}

// The text after marker in the first console line that holds it.
bool consoleSays(const std::vector<std::string>& lines, const std::string& marker, std::string* rest) {
    for (const std::string& line : lines) {
        const size_t at = line.find(marker);
        if (at == std::string::npos) continue;
        if (rest) *rest = line.substr(at + marker.size());
        return true;
    }
    return false;
}

// Whether the file was cut off: run again over the file read on past its end with zero bytes, the request
// wants bytes after the end, or a set-up that failed succeeds. A block request is run as the request of the
// sensor data, which all reach the file.
bool wantsBytesPastItsEnd(const LoadedPlugin& plugin, const FailedRequest& r, uint64_t* size) {
    struct stat st{};
    if (::stat(r.file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const uint64_t length = static_cast<uint64_t>(st.st_size);
    constexpr uint64_t kLargestStream = 0x7FFFFFFF, kExtra = 256ull << 20;
    if (length >= kLargestStream) return false;
    *size = length;
    bk::Ref<bk::MutableDictionary> options = r.options ? r.options->mutableCopy() : bk::MutableDictionary::create();
    if (!r.atSetUp) options->setValue(kSXImageSourceAltMode, bk::Boolean::trueValue());
    ConsoleCapture quiet(false);
    ReadSessionHolder session(createZeroExtendedFileReadSession(r.file, std::min(kExtra, kLargestStream - length)));
    if (!session) return false;
    OpenedFile opened;
    std::string error;
    const bool setUp =
        openFile(plugin, r.file, options.get(), RequestKind::FullImage, 0, &opened, &error, session.get());
    if (setUp && r.atSetUp) return true;
    if (setUp) {
        HostWholeImageBlock block;
        HostImage image;
        if (!block.request(*opened.handle, &error) && block.answered())
            consumeWholeImage(*opened.handle, 0, &image, &error);
    }
    return readSessionReadPastFileEnd(session.get());
}

}  // namespace

std::vector<std::string> offeredMethods(const LoadedPlugin& plugin, const std::string& file) {
    return methodFacts(plugin, file).offered;
}

std::string failureCause(const LoadedPlugin& plugin, const FailedRequest& r) {
    std::string rest;
    if (consoleSays(r.console, "no decoder for compression ", &rest)) return "unsupported compression " + rest;
    const bool noRecord = consoleSays(r.console, "no camera record for ", &rest);
    if (r.kind != RequestKind::FullImage) return noRecord ? "no camera record for " + rest : std::string();
    MethodFacts facts;
    const bool methodAsked = isMethodNumber(methodNumber(r.method));
    if (methodAsked) {
        facts = methodFacts(plugin, r.file);
        const std::string asked = methodNumber(r.method);
        const bool offered = std::any_of(facts.offered.begin(), facts.offered.end(),
                                         [&](const std::string& m) { return methodNumber(m) == asked; });
        if (!facts.offered.empty() && !offered)
            return "the camera offers no method " + r.method + " (it offers " + joined(facts.offered) + ")";
    }
    // The OpenCL context's own words when no device gives it a command queue.
    if (consoleSays(r.console, "Failed to create a command commands!", nullptr)) {
        if (!methodAsked) facts = methodFacts(plugin, r.file);
        const std::string method = methodAsked ? r.method : facts.byDefault;
        return method.empty() ? "no OpenCL device for its reconstruction method"
                              : "no OpenCL device for method " + method;
    }
    uint64_t size = 0;
    if (wantsBytesPastItsEnd(plugin, r, &size))
        return "the file is truncated: its data go on past its end (" + std::to_string(size) + " bytes)";
    if (noRecord) return "no camera record for " + rest;
    return {};
}

}  // namespace telmora::host
