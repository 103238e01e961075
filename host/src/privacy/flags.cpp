// privacy.json: its strict read form and its compact written form.
#include <cstdint>

#include <shell/utf8.hpp>

#include "privacy/files.hpp"
#include "privacy/privacy.hpp"

namespace kavrel {

namespace {

// The written form is 29 bytes; the bound leaves room for members added by hand.
constexpr std::size_t max_flags_bytes = 64 << 10;

// A strict reader for the flags file. Hand-written rather than a general JSON parser because the
// file's rules go beyond well-formed JSON (a known member given twice or holding null makes
// the whole file unreadable) and because general parsers are lenient where this file must not
// be (a byte-order mark, for one).
class FlagsReader {
 public:
  // Keeps only a view of the text, so the text must outlive the reader; the position starts at
  // zero and is never reset, so each reader serves one read.
  explicit FlagsReader(std::string_view text) : m_text(text) {}

  // Accepts one top-level object and nothing else. The known members must be booleans given at
  // most once, unknown members are skipped after a full syntax check, and a missing member stays
  // false. For example, {"next":true,"x":[1]} gives always false and next true, while
  // {"always":true,"always":false} gives nothing.
  std::optional<Flags> read() {
    Flags flags;
    bool seen_always = false, seen_next = false;
    skip_space();
    if (!take('{')) return std::nullopt;
    skip_space();
    if (!take('}')) {
      for (;;) {
        std::string key;
        if (!string(&key)) return std::nullopt;
        skip_space();
        if (!take(':')) return std::nullopt;
        skip_space();
        // The key is compared after decoding, so an escaped spelling of "always" counts as that
        // member.
        if (key == "always" || key == "next") {
          bool& seen = key == "always" ? seen_always : seen_next;
          if (seen) return std::nullopt;
          seen = true;
          bool value = false;
          // A word with trailing letters, such as "truex", passes here but fails at the separator
          // check below.
          if (take_word("true"))
            value = true;
          else if (!take_word("false"))
            return std::nullopt;
          (key == "always" ? flags.always : flags.next) = value;
        } else if (!skip_value(1)) {
          return std::nullopt;
        }
        skip_space();
        // A trailing comma fails: after the comma the loop asks for a key string and finds '}'
        // instead.
        if (take('}')) break;
        if (!take(',')) return std::nullopt;
        skip_space();
      }
    }
    skip_space();
    // Anything after the closing brace, such as a second object, makes the whole file unreadable.
    if (m_pos != m_text.size()) return std::nullopt;
    return flags;
  }

 private:
  // Deeper nesting than this inside an unknown member is refused rather than followed.
  static constexpr int max_depth = 128;

  bool at_end() const { return m_pos >= m_text.size(); }
  // Answers '\0' at the end, which no value starts with, so skip_value falls through to number and
  // fails there.
  char peek() const { return at_end() ? '\0' : m_text[m_pos]; }
  bool take(char c) {
    if (at_end() || m_text[m_pos] != c) return false;
    ++m_pos;
    return true;
  }
  // m_pos never passes the end, so substr only clips, and a short tail simply mismatches.
  bool take_word(std::string_view w) {
    if (m_text.substr(m_pos, w.size()) != w) return false;
    m_pos += w.size();
    return true;
  }
  // Only JSON's four whitespace characters are skipped; a form feed or a byte-order mark is not,
  // so a file starting with either fails at the opening brace.
  void skip_space() {
    while (!at_end()) {
      const char c = m_text[m_pos];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++m_pos;
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Takes exactly four digits of either case; "00e9" accumulates 0, 0, 14, 233 and yields 0xE9.
  bool hex4(std::uint32_t* out) {
    if (m_pos + 4 > m_text.size()) return false;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex(m_text[m_pos + static_cast<std::size_t>(k)]);
      if (h < 0) return false;
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    m_pos += 4;
    *out = v;
    return true;
  }
  // A JSON string, decoded into `out`. The text is known to be valid UTF-8.
  bool string(std::string* out) {
    // Raw bytes are copied unchecked because parse_privacy_flags has already validated UTF-8; an
    // unescaped control byte, a raw newline for one, is refused.
    if (!take('"')) return false;
    for (;;) {
      if (at_end()) return false;
      const char c = m_text[m_pos++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (at_end()) return false;
      switch (m_text[m_pos++]) {
        case '"':
          out->push_back('"');
          break;
        case '\\':
          out->push_back('\\');
          break;
        case '/':
          out->push_back('/');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(&cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a trailing half alone
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!take('\\') || !take('u') || !hex4(&low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          shell::append_utf8(*out, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  bool digits() {
    const std::size_t start = m_pos;
    while (!at_end() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') ++m_pos;
    return m_pos > start;
  }
  // Checks the form only and never converts the value, so a huge number cannot overflow. "01"
  // passes here but fails at the caller's separator check; "-", "1.", "1e" and "+1" fail here.
  bool number() {
    take('-');
    if (take('0')) {
      // no leading zeros
    } else if (!(peek() >= '1' && peek() <= '9') || !digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (peek() == 'e' || peek() == 'E') {
      ++m_pos;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }

  // A value nested deeper than max_depth is refused, which bounds the recursion; null is accepted
  // here, but only for unknown members.
  bool skip_value(int depth) {
    if (depth > max_depth) return false;
    std::string ignored;
    switch (peek()) {
      case '"':
        return string(&ignored);
      case 't':
        return take_word("true");
      case 'f':
        return take_word("false");
      case 'n':
        return take_word("null");
      case '[': {
        ++m_pos;
        skip_space();
        if (take(']')) return true;
        for (;;) {
          if (!skip_value(depth + 1)) return false;
          skip_space();
          if (take(']')) return true;
          if (!take(',')) return false;
          skip_space();
        }
      }
      case '{': {
        ++m_pos;
        skip_space();
        if (take('}')) return true;
        for (;;) {
          // The keys of skipped objects are decoded only to check their syntax; duplicates among
          // them are allowed.
          ignored.clear();
          if (!string(&ignored)) return false;
          skip_space();
          if (!take(':')) return false;
          skip_space();
          if (!skip_value(depth + 1)) return false;
          skip_space();
          if (take('}')) return true;
          if (!take(',')) return false;
          skip_space();
        }
      }
      default:
        return number();
    }
  }

  std::string_view m_text;
  std::size_t m_pos = 0;
};

}  // namespace

// The whole text is validated first, so an invalid byte anywhere, even inside an unknown member,
// refuses the file.
std::optional<Flags> parse_privacy_flags(std::string_view text) {
  if (!shell::is_valid_utf8(text)) return std::nullopt;
  return FlagsReader(text).read();
}

// Produces exactly the compact form that read() accepts.
std::string privacy_flags_text(Flags flags) {
  return std::string("{\"always\":") + (flags.always ? "true" : "false") +
         ",\"next\":" + (flags.next ? "true" : "false") + "}";
}

// Every failure gives both flags false: no folder, a file that cannot be opened, is not regular or
// is larger than max_flags_bytes, or unreadable text.
Flags read_privacy_flags_in(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return {};
  const auto text = files::read_whole(*folder / privacy_file_name, max_flags_bytes);
  if (!text) return {};
  return parse_privacy_flags(*text).value_or(Flags{});
}

// A missing folder fails with the fixed text; otherwise write_whole supplies the 0600 mode and the
// operating system's error text.
result<void> write_privacy_flags_in(const std::optional<std::filesystem::path>& folder, bool always,
                                    bool next) {
  if (!folder) return shell::fail(std::string(no_config_folder_text));
  // In place, without a temporary file: the file is a few dozen bytes written by one call.
  return files::write_whole(*folder / privacy_file_name, privacy_flags_text({always, next}));
}

// The folder is named, and created when missing, anew on each call.
Flags read_privacy_flags(shell::App& app) {
  return read_privacy_flags_in(app_config_folder(app));
}

result<void> write_privacy_flags(shell::App& app, bool always, bool next) {
  return write_privacy_flags_in(app_config_folder(app), always, next);
}

}  // namespace kavrel
