#pragma once
// UTF-8 checks for text that comes from outside the program (files, stores, sockets, URLs)
// before it goes into JSON, whose writer refuses invalid UTF-8.
#include <string>
#include <string_view>

namespace shell {

// True when the bytes are well-formed UTF-8: shortest forms only, no surrogates, nothing above
// U+10FFFF. NUL bytes are allowed: they are characters like any other.
bool is_valid_utf8(std::string_view bytes);

// The text with every maximal ill-formed subsequence replaced by U+FFFD, as browsers and the
// Unicode standard's recommended practice do.
std::string utf8_lossy(std::string_view bytes);

}  // namespace shell
