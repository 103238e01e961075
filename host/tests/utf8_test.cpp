#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <shell/utf8.hpp>

namespace {

TEST(Utf8, AcceptsWellFormedAndRefusesTheRest) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii", true},
      {std::string("nul\0inside", 10), true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91", true},  // é € U+1F511
      {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
      {"\xFF", false},
      {"\x80", false},              // lone continuation byte
      {"\xC3", false},              // truncated
      {"\xE2\x82", false},          // truncated
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF0\x9F\x94", false},      // truncated four-byte form
      {"ok\xC3\x28", false},        // bad continuation
  };
  for (const auto& c : cases) EXPECT_EQ(shell::is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

// ASCII goes eight bytes at a time: a character at any place in or after such a run is seen,
// well-formed or not, and the lossy reader keeps the run around it.
TEST(Utf8, CharactersAnywhereInLongAsciiRunsAreRead) {
  const std::string ascii(24, 'a');
  for (std::size_t at = 0; at <= ascii.size(); ++at) {
    const std::string head = ascii.substr(0, at), tail = ascii.substr(at);
    EXPECT_TRUE(shell::is_valid_utf8(head + "\xC3\xA9" + tail)) << at;
    EXPECT_FALSE(shell::is_valid_utf8(head + "\x80" + tail)) << at;
    EXPECT_FALSE(shell::is_valid_utf8(head + "\xE2\x82")) << at;
    EXPECT_EQ(shell::utf8_lossy(head + "\xC3\xA9" + tail), head + "\xC3\xA9" + tail) << at;
    EXPECT_EQ(shell::utf8_lossy(head + "\x80" + tail), head + "\xEF\xBF\xBD" + tail) << at;
  }
}

TEST(Utf8, DecodesOneCharacterOrTheMaximalIllFormedSubsequence) {
  struct Case {
    std::string bytes;
    char32_t code_point;
    std::size_t length;
    bool valid;
  };
  constexpr char32_t bad = shell::replacement_character;
  const std::vector<Case> cases = {
      {"A", U'A', 1, true},
      {std::string(1, '\0'), 0, 1, true},
      {"\xC3\xA9rest", 0xE9, 2, true},  // only the first character
      {"\xE2\x82\xAC", 0x20AC, 3, true},
      {"\xEF\xBF\xBF", 0xFFFF, 3, true},
      {"\xF0\x9F\x94\x91", 0x1F511, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\x80\x80", bad, 1, false},          // a continuation byte alone, each
      {"\xC0\xAF", bad, 1, false},          // C0 starts nothing
      {"\xF5\x80\x80\x80", bad, 1, false},  // nor does F5
      {"\xE0\x80\xAF", bad, 1, false},      // overlong: the second byte is out of range
      {"\xED\xA0\x80", bad, 1, false},      // a surrogate: likewise
      {"\xF4\x90\x80\x80", bad, 1, false},  // above U+10FFFF: likewise
      {"\xE2\x82", bad, 2, false},          // cut short at the end
      {"\xE2\x82z", bad, 2, false},         // broken in the middle
      {"\xF0\x9F\x94", bad, 3, false},      // cut short after three of four
      {"\xF0\x9F\x94\xC3\xA9", bad, 3, false},
  };
  for (const auto& c : cases) {
    const shell::Utf8Char got = shell::decode_utf8(c.bytes);
    EXPECT_EQ(got.valid, c.valid) << c.bytes;
    EXPECT_EQ(got.length, c.length) << c.bytes;
    EXPECT_EQ(got.code_point, c.code_point) << c.bytes;
  }
}

TEST(Utf8, LossyReplacesEachIllFormedRunWithOneReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"caf\xC3\xA9 \xF0\x9F\x94\x91", "caf\xC3\xA9 \xF0\x9F\x94\x91"},
      {"a\xFF!", "a" + r + "!"},
      {"\xF0\x9F\x94", r},                       // one run cut short: one
      {"\xF0\x9F\x94\xC3\xA9", r + "\xC3\xA9"},  // and what follows it stays
      {"\xC0\xAF", r + r},                       // overlong: two
      {"\xED\xA0\x80", r + r + r},               // surrogate: three
      {"\x80\x80z", r + r + "z"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(shell::utf8_lossy(in), out) << in;
}

TEST(Utf8, EncodesEveryLengthAndReadsBackTheSame) {
  for (const char32_t cp :
       {U'\0', U'A', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
        char32_t{0xFFFD}, char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string text;
    shell::append_utf8(text, cp);
    const shell::Utf8Char back = shell::decode_utf8(text);
    EXPECT_TRUE(back.valid) << std::hex << static_cast<unsigned>(cp);
    EXPECT_EQ(back.code_point, cp);
    EXPECT_EQ(back.length, text.size());
    EXPECT_EQ(text.size(), cp < 0x80 ? 1u : cp < 0x800 ? 2u : cp < 0x10000 ? 3u : 4u);
  }
}

}  // namespace
