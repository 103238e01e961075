#include "platform/credential_store.hpp"

namespace kavrel::platform {

std::size_t utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;           // continuation byte: counted with its lead byte
    units += (c >= 0xF0 && c <= 0xF4) ? 2 : 1;  // four-byte sequences need a surrogate pair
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
