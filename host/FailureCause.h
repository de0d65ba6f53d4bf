#pragma once
// Why a request of the plug-in failed, in the user's words: the plug-in answers only false or no pixels,
// so the host reads the console lines the plug-in wrote during the request and checks the file itself
// (the methods its camera offers, whether it decodes once its cut-off end is given back).

#include <string>
#include <vector>

#include "host/ImageSource.h"

namespace telmora::host {

// The lines written to standard error and standard output while an object lives (from any thread); they
// still reach the console as they are written, unless passThrough is false. Objects may nest.
class ConsoleCapture {
public:
    explicit ConsoleCapture(bool passThrough = true);
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // The whole lines written so far.
    std::vector<std::string> lines() const;

private:
    bool passThrough_;
    size_t start_ = 0;
};

// One request that failed: the file, its options, what the command asked for and the console lines of it.
struct FailedRequest {
    std::string file;
    bk::Dictionary* options = nullptr;
    RequestKind kind = RequestKind::FullImage;
    bool atSetUp = true;  // the entry answered false (else a block request gave no pixels)
    std::string method;   // the method asked for ("" for the camera's default)
    std::vector<std::string> console;
};

// The cause of the failure in words, or "" when the host cannot tell it.
std::string failureCause(const LoadedPlugin& plugin, const FailedRequest& request);

// The methods the camera of file offers (empty when none, or when the file does not open).
std::vector<std::string> offeredMethods(const LoadedPlugin& plugin, const std::string& file);

}  // namespace telmora::host
