#pragma once
// UTF-8 checks for text that comes from outside the program (the credential store, the book
// index) before it goes into a JSON reply, whose writer refuses invalid UTF-8.
#include <string_view>

namespace kavrel {

// True when the bytes are well-formed UTF-8: shortest forms only, no surrogates, nothing above
// U+10FFFF. NUL bytes are allowed: they are characters like any other.
bool is_valid_utf8(std::string_view bytes);

}  // namespace kavrel
