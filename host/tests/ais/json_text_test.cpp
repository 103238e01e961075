// The relay's check that a message is one JSON value, against the JSON library the rest of the
// program reads with: what one accepts the other must too, or the pages lose a batch.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ais/json_text.hpp"

namespace {

using kavrel::is_json_text;

// The library reads a NUL as the end of the text, so it takes a value followed by a NUL and
// anything at all; a browser's JSON reader refuses those, as NUL is no whitespace. (It also
// refuses a number past the range of a double, which a browser reads as Infinity: no edit
// below makes one.)
bool library_accepts(std::string_view text) {
  return nlohmann::json::accept(text.begin(), text.end()) &&
         text.find('\0') == std::string_view::npos;
}

TEST(AisJsonText, TellsOneJsonValueFromAnythingElse) {
  const struct {
    std::string_view text;
    bool json;
  } cases[] = {
      {R"({"MessageType":"PositionReport","Cog":-12.5e+3,"Ok":true,"N":null,"L":[0,1,[]]})", true},
      {" \t\r\n\"text\" \n", true},
      {"-0", true},
      {"0.5E-7", true},
      {"[1e999]", true},  // past a double, which the reader's business is
      {"{}", true},
      {"[[[[]]]]", true},
      {R"("\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00")", true},
      {"\"caf\xC3\xA9 \xF0\x9F\x9A\xA2\"", true},
      {"", false},
      {"   ", false},
      {R"({"n":)", false},
      {R"({"n":1} {"n":2})", false},
      {R"({"n":1,})", false},
      {R"([1,])", false},
      {R"({"n"})", false},
      {R"({1:2})", false},
      {"[1}", false},
      {"{]", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"-", false},
      {"+1", false},
      {"tru", false},
      {"truex", false},
      {"NaN", false},
      {"'single'", false},
      {"\"unterminated", false},
      {std::string_view("\"a\0b\"", 5), false},
      {"\"tab\tinside\"", false},
      {R"("\x41")", false},
      {R"("\u12G4")", false},
      {R"("\uD83D")", false},
      {R"("\uDE00\uD83D")", false},
      {R"("\uD83D\u0041")", false},
      {"\"\xFF\"", false},
      {"\"\xC3\"", false},
      {"\"\xED\xA0\x80\"", false},  // a surrogate in UTF-8
      {"\xC3\xA9", false},
      {std::string_view("1\0", 2), false},
      {std::string_view("{}\0[", 4), false},
      {"SubscriptionConfirmation", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_json_text(c.text), c.json) << c.text;
  }
}

// Every text one edit away from a message, with the edit at every place, and every cut of it:
// the word-at-a-time scan of strings meets each kind of byte at each place in a word. (An 'e'
// inserted into a long run of digits would make a number past a double.)
TEST(AisJsonText, AgreesWithTheLibraryOnEveryTextOneEditFromAMessage) {
  const std::string messages[] = {
      R"({"Message":{"PositionReport":{"Cog":308.2,"Latitude":-33.95,"UserID":244660000,"Valid":true,"Name":"M\u00c4RSK \"E\"\\ \u00e9"}},"MessageType":"PositionReport","MetaData":{"ShipName":"CAF)"
      "\xC3\xA9 \xF0\x9F\x9A\xA2"
      R"(","time_utc":"2024-01-01 00:00:00.000 +0000 UTC","List":[1,-0.5e3,null,false,[],{}]}})",
      R"(["a",1e-7,{"k":"\uD83D\uDE00"}])",
  };
  const std::string edits = std::string("\"\\,:{}[]0-.+ u\x1F\x7F\x80\xC3\xBF") + 'x' + '\0';
  std::size_t texts = 0;
  for (const auto& m : messages) {
    ASSERT_TRUE(is_json_text(m));
    for (std::size_t at = 0; at <= m.size(); ++at) {
      std::vector<std::string> variants = {m.substr(0, at)};
      if (at < m.size()) variants.push_back(m.substr(0, at) + m.substr(at + 1));
      for (const char e : edits) {
        variants.push_back(m.substr(0, at) + e + m.substr(at));
        if (at < m.size()) variants.push_back(m.substr(0, at) + e + m.substr(at + 1));
      }
      for (const auto& v : variants) {
        ++texts;
        ASSERT_EQ(is_json_text(v), library_accepts(v)) << v;
      }
    }
  }
  EXPECT_GT(texts, 10000u);
}

TEST(AisJsonText, NestsWithoutLimitAndWithoutRecursing) {
  constexpr std::size_t depth = 1'000'000;
  const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_TRUE(is_json_text(arrays));
  EXPECT_FALSE(is_json_text(arrays.substr(0, arrays.size() - 1)));
  std::string objects;
  for (std::size_t i = 0; i < depth; ++i) objects += R"({"a":)";
  objects += "1" + std::string(depth, '}');
  EXPECT_TRUE(is_json_text(objects));
  EXPECT_FALSE(is_json_text(objects + "]"));
}

}  // namespace
