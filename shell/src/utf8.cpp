#include "shell/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace shell {

namespace {

// How many bytes from the front are ASCII. Runs of ASCII, most of any text here (and nearly all
// of every message the AIS relay checks), go eight bytes at a time.
std::size_t ascii_run(std::string_view bytes) {
  const char* const p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  std::uint64_t word;
  while (n - i >= sizeof word) {
    std::memcpy(&word, p + i, sizeof word);
    if ((word & 0x8080808080808080ull) != 0) break;
    i += sizeof word;
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    i += ascii_run(bytes.substr(i));
    if (i == bytes.size()) break;
    const Utf8Char c = decode_utf8(bytes.substr(i));
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

// A path decodes the same way the page's URL would.
std::string utf8_lossy(std::string_view bytes) {
  constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t ascii = ascii_run(bytes.substr(i));
    out.append(bytes.substr(i, ascii));
    i += ascii;
    if (i == bytes.size()) break;
    const Utf8Char c = decode_utf8(bytes.substr(i));
    out.append(c.valid ? bytes.substr(i, c.length) : replacement);
    i += c.length;
  }
  return out;
}

}  // namespace shell
