#pragma once
// Running the check tools (exiftool, LibRaw's programs, readelf) from tests. Tests skip when a tool is
// missing: ask haveTool() first.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace telmora::testing {

// Whether the shell finds the program.
inline bool haveTool(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command, its standard output in *out (also when it fails); whether it exited with 0.
inline bool capture(const std::string& command, std::string* out) {
    out->clear();
    FILE* p = popen(command.c_str(), "r");
    if (!p) return false;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    return pclose(p) == 0;
}

// A python3 that imports numpy (Debian's, where python3-numpy installs it, before the one on the path), or
// empty.
inline std::string numpyPython() {
    for (const char* python : {"/usr/bin/python3", "python3"})
        if (std::system((std::string(python) + " -c 'import numpy' >/dev/null 2>&1").c_str()) == 0) return python;
    return {};
}

// The text as one shell word.
inline std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace telmora::testing
