#include "platform/credential_store.hpp"

#include <shell/utf8.hpp>

namespace kavrel::platform {

std::size_t utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const shell::Utf8Char c = shell::decode_utf8(utf8.substr(i));
    // A character outside the Basic Multilingual Plane needs a surrogate pair.
    units += c.valid ? (c.code_point >= 0x10000 ? 2 : 1) : c.length;
    i += c.length;
  }
  return units;
}

result<void> check_value_size(std::string_view value) {
  // A quick bound first: no UTF-8 text takes fewer bytes than UTF-16 code units.
  if (value.size() <= max_value_utf16_units) return {};
  if (utf16_units(value) > max_value_utf16_units)
    return shell::fail(std::string(value_too_long_text));
  return {};
}

}  // namespace kavrel::platform
