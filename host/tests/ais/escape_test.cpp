// The exact spelling of the subscription's string escapes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ais/ais.hpp"

namespace {

TEST(AisEscapeSpelling, EachByteHasOneSpelling) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain", "plain"},
      {"\"\\/", "\\\"\\\\/"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {std::string("\x00\x01\x0b\x1f", 4), "\\u0000\\u0001\\u000b\\u001f"},
      {" \x7f", " \x7f"},
      {"\xC3\x89\xFF", "\xC3\x89\xFF"},  // passed on as it is, valid or not
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    // Appended after what the string held.
    std::string appended = "prefix";
    kavrel::ais_append_escaped(appended, c.text);
    EXPECT_EQ(appended, "prefix" + c.escaped);
  }
}

}  // namespace
