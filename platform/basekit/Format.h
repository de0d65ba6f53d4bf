#pragma once
// printf-style formatting where "%@" writes an object's description ("(null)" for null).
// Flags, width and precision apply to "%@" as to "%s". "%n" is not supported (written as is).

#include <cstdarg>
#include <string>

#include "platform/basekit/Object.h"

namespace bk {

std::string format(const char* fmt, ...);  // no format attribute: "%@" takes a const Object*
std::string vformat(const char* fmt, va_list args);

}  // namespace bk
