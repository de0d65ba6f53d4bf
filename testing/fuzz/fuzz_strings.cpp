// Fuzz target of the Basekit text decoders that read file bytes (UTF-8, ASCII, Latin-1, UTF-16 in its
// three forms, JIS X 0208) and of date parsing with the patterns file dates use. A decoded string must be
// valid UTF-8 of the stated UTF-16 length, UTF-16 must agree with glibc's converter, and Latin-1 and
// ASCII must write back to the bytes they came from.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <string>
#include <vector>

#include "platform/basekit/Basekit.h"
#include "platform/basekit/DateFormatter.h"

namespace {

#define require(condition)                                                             \
    do {                                                                               \
        if (!(condition)) {                                                            \
            fprintf(stderr, "fuzz_strings: %s fails (line %d)\n", #condition, __LINE__); \
            abort();                                                                   \
        }                                                                              \
    } while (0)

// UTF-16 units of valid UTF-8 text.
size_t utf16Length(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) n += 1;
        if ((c & 0xF8) == 0xF0) n += 1;  // four-byte forms take a surrogate pair
    }
    return n;
}

// glibc's conversion to UTF-8, or false when it refuses the bytes.
bool convert(const char* from, const uint8_t* data, size_t size, std::string* out) {
    iconv_t cd = iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1)) abort();
    std::vector<char> in(data, data + size);
    std::string result(size * 2 + 8, '\0');
    char* ip = in.data();
    size_t inLeft = in.size();
    char* op = result.data();
    size_t outLeft = result.size();
    const size_t r = iconv(cd, &ip, &inLeft, &op, &outLeft);
    iconv_close(cd);
    if (r == size_t(-1) || inLeft != 0) return false;
    result.resize(result.size() - outLeft);
    *out = result;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    bk::AutoreleasePool pool;
    const bool hasZero = memchr(data, 0, size) != nullptr;
    static const bk::Encoding kEncodings[] = {bk::Encoding::UTF8,    bk::Encoding::ASCII,   bk::Encoding::Latin1,
                                              bk::Encoding::UTF16,   bk::Encoding::UTF16BE, bk::Encoding::UTF16LE,
                                              bk::Encoding::JISX0208};
    for (bk::Encoding encoding : kEncodings) {
        bk::Ref<bk::String> s = bk::String::create(data, size, encoding);
        if (encoding == bk::Encoding::Latin1) require(s);  // every byte is a Latin-1 character
        if (!s) continue;
        // Valid UTF-8 of the stated length.
        bk::Ref<bk::String> again = bk::String::create(s->utf8());
        require(again && again->utf8() == s->utf8());
        require(s->length() == utf16Length(s->utf8()));
        if ((encoding == bk::Encoding::Latin1 || encoding == bk::Encoding::ASCII || encoding == bk::Encoding::UTF8) &&
            !hasZero) {
            std::vector<char> back(size + 1);
            require(s->getCString(back.data(), back.size(), encoding));
            require(memcmp(back.data(), data, size) == 0 && back[size] == 0);
            require(!s->getCString(back.data(), size, encoding));  // one byte short for the NUL
        }
    }
    // UTF-16 against glibc (which drops a leading byte-order mark only in its "UTF-16" form).
    for (const auto& [encoding, name] : {std::pair{bk::Encoding::UTF16BE, "UTF-16BE"},
                                         std::pair{bk::Encoding::UTF16LE, "UTF-16LE"}}) {
        bk::Ref<bk::String> s = bk::String::create(data, size, encoding);
        std::string expected;
        const bool converted = convert(name, data, size, &expected);
        require(bool(s) == converted);
        if (s) require(s->utf8() == expected);
    }

    // Dates of the forms files use.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const char* pattern : {"yyyy:MM:dd HH:mm:ss", "yyyy-MM-dd'T'HH:mm:ss.SSS", "dd MMM yyyy", "yyyyMMddHHmmss"}) {
        bk::DateFormatter formatter(pattern, 3600);
        bk::AbsoluteTime time = 0;
        size_t consumed = 0;
        if (formatter.parse(text, &time, &consumed)) require(consumed <= size);
    }
    // Patterns come from the code, never from files: they are not fuzzed.
    return 0;
}
