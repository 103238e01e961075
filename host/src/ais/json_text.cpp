#include "ais/json_text.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include <shell/utf8.hpp>

namespace kavrel {

namespace {

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Marks, in the top bit of each of eight bytes, those that end a run of plain string
// characters: a quote, a backslash, a control character or the start of a multi-byte
// character. Most of a message lies in such runs, so they go a word at a time. Only the lowest
// mark is sure to be right (a borrow may mark bytes above it), and it is the only one read.
std::uint64_t plain_run_ends(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  const auto zero_bytes = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  return ((w - ones * 0x20) & ~w & highs) | (w & highs) | zero_bytes(w ^ (ones * '"')) |
         zero_bytes(w ^ (ones * '\\'));
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : m_p(bytes.data()), m_end(bytes.data() + bytes.size()) {}

  // The next byte past whitespace, or NUL at the end.
  char peek() {
    while (m_p != m_end && is_space(*m_p)) ++m_p;
    return m_p == m_end ? '\0' : *m_p;
  }
  void take() { ++m_p; }
  bool done() {
    peek();
    return m_p == m_end;
  }

  bool scalar() {
    switch (peek()) {
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }
  bool member_name() {
    if (peek() != '"' || !string() || peek() != ':') return false;
    take();
    return true;
  }

 private:
  std::size_t left() const { return static_cast<std::size_t>(m_end - m_p); }

  bool literal(std::string_view word) {
    if (left() < word.size() || std::memcmp(m_p, word.data(), word.size()) != 0) return false;
    m_p += word.size();
    return true;
  }

  bool digits() {
    if (m_p == m_end || !is_digit(*m_p)) return false;
    while (m_p != m_end && is_digit(*m_p)) ++m_p;
    return true;
  }
  bool number() {
    if (m_p != m_end && *m_p == '-') ++m_p;
    if (m_p != m_end && *m_p == '0')
      ++m_p;
    else if (!digits())
      return false;
    if (m_p != m_end && *m_p == '.') {
      ++m_p;
      if (!digits()) return false;
    }
    if (m_p != m_end && (*m_p == 'e' || *m_p == 'E')) {
      ++m_p;
      if (m_p != m_end && (*m_p == '+' || *m_p == '-')) ++m_p;
      if (!digits()) return false;
    }
    return true;
  }

  bool string() {
    ++m_p;  // the opening quote
    for (;;) {
      std::uint64_t word;
      while (left() >= sizeof word) {
        std::memcpy(&word, m_p, sizeof word);
        // The first byte in the lowest bits, where the lowest mark is the sure one.
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        if (const auto ends = plain_run_ends(word)) {
          m_p += std::countr_zero(ends) / 8;
          break;
        }
        m_p += sizeof word;
      }
      if (m_p == m_end) return false;
      const auto c = static_cast<unsigned char>(*m_p);
      if (c == '"') {
        ++m_p;
        return true;
      }
      if (c == '\\') {
        if (!escape()) return false;
      } else if (c >= 0x80) {
        const auto decoded = shell::decode_utf8(std::string_view(m_p, left()));
        if (!decoded.valid) return false;
        m_p += decoded.length;
      } else if (c < 0x20) {
        return false;
      } else {
        ++m_p;
      }
    }
  }
  int code_unit() {
    if (left() < 4) return -1;
    int unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(m_p[i]);
      if (d < 0) return -1;
      unit = unit * 16 + d;
    }
    m_p += 4;
    return unit;
  }
  bool escape() {
    ++m_p;  // the backslash
    if (m_p == m_end) return false;
    switch (*m_p++) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    const int unit = code_unit();
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
    if (unit < 0xD800 || unit > 0xDBFF) return true;
    if (left() < 2 || m_p[0] != '\\' || m_p[1] != 'u') return false;
    m_p += 2;
    const int low = code_unit();
    return low >= 0xDC00 && low <= 0xDFFF;
  }

  const char* m_p;
  const char* m_end;
};

}  // namespace

bool is_json_text(std::string_view bytes) {
  Reader in(bytes);
  std::string open;  // for each container entered, the byte that closes it
  for (;;) {
    // A value.
    const char c = in.peek();
    if (c == '{' || c == '[') {
      in.take();
      const char close = c == '{' ? '}' : ']';
      if (in.peek() == close) {
        in.take();
      } else {
        open.push_back(close);
        if (close == '}' && !in.member_name()) return false;
        continue;
      }
    } else if (!in.scalar()) {
      return false;
    }
    // After a value: its container goes on or ends, or the text ends.
    for (;;) {
      if (open.empty()) return in.done();
      const char next = in.peek();
      if (next == open.back()) {
        in.take();
        open.pop_back();
        continue;
      }
      if (next != ',') return false;
      in.take();
      if (open.back() == '}' && !in.member_name()) return false;
      break;
    }
  }
}

}  // namespace kavrel
