#pragma once
// What the command checks of an output path before it renders anything.

#include <string>

namespace telmora::host {

enum class OutputCheck {
    Writable,  // the folder takes a new file and nothing is in the way
    Exists,    // a file is there and may not be replaced
    Refused,   // the output cannot or must not be written (the input itself, a folder, no folder)
};

// Whether out can be written for input: its folder exists and takes files, out is not a folder and is not
// the input file itself (the same file through any path or link), and an existing out is replaced only
// when overwrite is set. *cause says why when the answer is not Writable.
OutputCheck checkOutput(const std::string& input, const std::string& out, bool overwrite, std::string* cause);

}  // namespace telmora::host
