/*
 * Answers, from file system queries alone, whether an output path may be written, and creates or
 * changes nothing. The folder is judged first, then whatever the path names; refusals come before
 * the overwrite question, so that flag cannot lift them.
 */
#include "host/OutputCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace telmora::host {

namespace {

// Lets a check store its reason and return in one statement; cause is written without a null test,
// so callers must pass one.
OutputCheck refused(std::string* cause, const std::string& text) {
    *cause = text;
    return OutputCheck::Refused;
}

}  // namespace

OutputCheck checkOutput(const std::string& input, const std::string& out, bool overwrite, std::string* cause) {
    const std::filesystem::path parent = std::filesystem::path(out).parent_path();
    // A bare name such as photo.tif has no parent part and means the current folder.
    const std::string folder = parent.empty() ? "." : parent.string();
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0)
        return refused(cause, "cannot write " + out + ": " +
                                  (errno == ENOENT ? "no such folder " + folder : std::string(std::strerror(errno))));
    if (!S_ISDIR(st.st_mode)) return refused(cause, "cannot write " + out + ": " + folder + " is not a folder");
    // The file is written under a new name in the folder and renamed, so the folder must take files.
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return refused(cause, "cannot write " + out + ": " + std::strerror(errno));
    struct stat target{};
    if (::stat(out.c_str(), &target) != 0) {
        if (errno == ENOENT) {
            // A link to nowhere is still in the way.
            struct stat link{};
            if (::lstat(out.c_str(), &link) == 0 && !overwrite) {
                *cause = out + " exists (--overwrite replaces it)";
                return OutputCheck::Exists;
            }
            return OutputCheck::Writable;
        }
        return refused(cause, "cannot write " + out + ": " + std::strerror(errno));
    }
    struct stat source{};
    // Device and inode together identify a file, so another path or a link to the input is caught
    // too. An input that cannot be examined skips the test.
    if (::stat(input.c_str(), &source) == 0 && source.st_dev == target.st_dev && source.st_ino == target.st_ino)
        return refused(cause, "the output " + out + " is the input file itself");
    if (S_ISDIR(target.st_mode)) return refused(cause, "cannot write " + out + ": a folder is there");
    if (!S_ISREG(target.st_mode))
        return refused(cause, "cannot write " + out + ": a special file (a FIFO, device or socket) is there");
    if (!overwrite) {
        *cause = out + " exists (--overwrite replaces it)";
        return OutputCheck::Exists;
    }
    return OutputCheck::Writable;
}

}  // namespace telmora::host
