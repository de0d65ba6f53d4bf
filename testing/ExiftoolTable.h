#pragma once
// Our property dictionaries against `exiftool -j -n -G1 -a`: one table of (our dictionary and key,
// exiftool's group:tag, rule). Maker parsers add their rows to the table.

#include <map>
#include <string>
#include <vector>

#include "platform/basekit/Collections.h"

namespace telmora::testing {

enum class ExifRule {
    Text,      // trimmed texts equal; an empty exiftool text equals an absent key
    Integer,   // exact
    Rational,  // relative 1e-6
    Array,     // element by element, numbers to relative 1e-6 (exiftool: numbers separated by spaces)
    Version,   // ExifVersion digits "0231" -> [2, 3, 1]; DNG and GPS version bytes "1 4 0 0" -> [1, 4]
    GPS,       // absolute value (exiftool -n may sign it)
    APEXTime,  // ours the APEX value v, exiftool's the time 2^-v (relative 1e-6)
    APEXAperture,  // ours the APEX value v, exiftool's the f-number 2^(v/2)
    NonZeroArray,  // as Array; an exiftool array of zeros equals an absent key
    Relative4,     // one number, relative 1e-4
    TextToZero,    // ours the text up to its zero byte: exiftool drops the zero bytes of an UNDEFINED text
                   // and keeps what follows them, so ours is the start of exiftool's
};

struct exiftoolRow_s {
    const char* dictionary;  // our dictionary ("{Exif}"), null for the top level
    const char* key;
    const char* tag;  // exiftool's "Group:Tag"
    ExifRule rule;
};

extern const std::vector<exiftoolRow_s> kExiftoolRows;

// exiftool's values of a file: "Group:Tag" -> text (numbers as printed, arrays joined by spaces).
std::map<std::string, std::string> exiftoolValues(const std::string& path);

// The rows of the table where ours and exiftool's disagree, one line each; rows whose tag exiftool does
// not report are not compared. *compared counts the rows that were.
std::vector<std::string> compareWithExiftool(const bk::Dictionary* properties,
                                             const std::map<std::string, std::string>& exiftool, int* compared);

}  // namespace telmora::testing
