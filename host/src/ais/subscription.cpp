// The texts that cross the service border: the subscription message, the key test and the
// back-off arithmetic. Pure functions, so they can be checked without a connection.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include <shell/utf8.hpp>

#include "ais/ais.hpp"

namespace kavrel {

namespace {

// Every code point with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

void append_string(std::string& out, std::string_view s) {
  out += '"';
  ais_append_escaped(out, s);
  out += '"';
}

// The shortest digits that read back as the same double, laid out in plain decimal where the
// number is of a readable size (a whole number keeping ".0") and as d.ddde±x otherwise.
void append_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";  // JSON has no spelling for these
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  std::string digits(1, s[0]);
  if (e > 1) digits.append(s.substr(2, e - 2));
  int exponent = 0;
  auto exp_text = s.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

void append_point(std::string& out, const AisPoint& p) {
  out += '[';
  append_number(out, p[0]);
  out += ',';
  append_number(out, p[1]);
  out += ']';
}

// The letter after the backslash for each byte that needs escaping, 'u' for the six-byte form;
// 0 for a byte that goes out as it is (UTF-8 included).
constexpr std::array<char, 256> escape_letters = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

}  // namespace

void ais_append_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t plain = 0;  // the start of the bytes that go out as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char letter = escape_letters[c];
    if (letter == 0) continue;
    out.append(text, plain, i - plain);
    plain = i + 1;
    out += '\\';
    out += letter;
    if (letter == 'u') {
      out += "00";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  out.append(text, plain);
}

std::string ais_subscription_message(std::string_view key, const std::vector<Box>& boxes) {
  std::string out;
  out.reserve(128 + key.size() + boxes.size() * 64);
  out += "{\"APIKey\":";
  append_string(out, key);
  out += ",\"BoundingBoxes\":[";
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    if (i) out += ',';
    out += '[';
    append_point(out, boxes[i].south_west);
    out += ',';
    append_point(out, boxes[i].north_east);
    out += ']';
  }
  out +=
      "],\"FilterMessageTypes\":[\"PositionReport\",\"ShipStaticData\","
      "\"StandardClassBPositionReport\",\"ExtendedClassBPositionReport\"]}";
  return out;
}

bool ais_key_is_blank(std::string_view key) {
  for (std::size_t i = 0; i < key.size();) {
    const shell::Utf8Char c = shell::decode_utf8(key.substr(i));
    if (!c.valid || !is_white_space(c.code_point)) return false;
    i += c.length;
  }
  return true;
}

std::chrono::milliseconds ais_backoff_delay(std::uint32_t attempt, const AisTiming& timing) {
  const auto base =
      static_cast<std::uint64_t>(std::max<std::int64_t>(timing.backoff_base.count(), 0));
  const auto cap =
      static_cast<std::uint64_t>(std::max<std::int64_t>(timing.backoff_cap.count(), 0));
  // The attempt counter never exceeds 8, so the shift cannot overflow for any sane base.
  const std::uint64_t delay = std::min(base << std::min<std::uint32_t>(attempt, 32), cap);
  return std::chrono::milliseconds(static_cast<std::int64_t>(delay));
}

std::chrono::milliseconds ais_backoff_pick(std::chrono::milliseconds delay, std::uint64_t jitter) {
  const auto d = static_cast<std::uint64_t>(std::max<std::int64_t>(delay.count(), 0));
  if (d == 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(d / 2 + (jitter % d) / 2));
}

}  // namespace kavrel
