#pragma once
// UTF-8 for text that comes from outside the program (files, stores, sockets, URLs) before it
// goes into JSON, whose writer refuses invalid UTF-8, or out to an interface that speaks UTF-16.
// Everything that reads UTF-8 reads it through decode_utf8, so that "well-formed" means the same
// wherever it is asked.
#include <cstddef>
#include <string>
#include <string_view>

namespace shell {

inline constexpr char32_t replacement_character = U'\uFFFD';

// One character read from the front of a text.
struct Utf8Char {
  char32_t code_point;  // replacement_character where the bytes are ill-formed
  std::size_t length;   // the bytes it takes, at least one
  bool valid;
};

// The character that the bytes (not empty) begin with. Well-formed means shortest forms only, no
// surrogates, nothing above U+10FFFF. An ill-formed start takes the bytes of its maximal
// ill-formed subsequence, as the Unicode standard's recommended practice (and every browser)
// counts them, so that reading on after it replaces each such run with one U+FFFD.
inline Utf8Char decode_utf8(std::string_view bytes) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t code_point = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code_point = lead & 0x0Fu;
    if (lead == 0xE0) lo = 0xA0;  // no overlong three-byte forms
    if (lead == 0xED) hi = 0x9F;  // no UTF-16 surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code_point = lead & 0x07u;
    if (lead == 0xF0) lo = 0x90;  // no overlong four-byte forms
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {replacement_character, 1, false};
  }
  std::size_t k = 1;
  for (; k < length && k < bytes.size(); ++k) {
    const unsigned char c = byte(k);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) break;
    code_point = (code_point << 6) | (c & 0x3Fu);
  }
  if (k < length) return {replacement_character, k, false};
  return {code_point, length, true};
}

// Appends the UTF-8 form of a Unicode scalar value (not a surrogate, at most U+10FFFF).
inline void append_utf8(std::string& out, char32_t code_point) {
  const auto put = [&](unsigned value) { out.push_back(static_cast<char>(value)); };
  if (code_point < 0x80) {
    put(code_point);
  } else if (code_point < 0x800) {
    put(0xC0 | (code_point >> 6));
    put(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    put(0xE0 | (code_point >> 12));
    put(0x80 | ((code_point >> 6) & 0x3F));
    put(0x80 | (code_point & 0x3F));
  } else {
    put(0xF0 | (code_point >> 18));
    put(0x80 | ((code_point >> 12) & 0x3F));
    put(0x80 | ((code_point >> 6) & 0x3F));
    put(0x80 | (code_point & 0x3F));
  }
}

// True when the bytes are well-formed UTF-8. NUL bytes are allowed: they are characters like any
// other.
bool is_valid_utf8(std::string_view bytes);

// The text with every maximal ill-formed subsequence replaced by U+FFFD, as browsers and the
// Unicode standard's recommended practice do.
std::string utf8_lossy(std::string_view bytes);

}  // namespace shell
