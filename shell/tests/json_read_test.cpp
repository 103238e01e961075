/*
 * Checks that shell::read_json refuses what a lenient parser takes: text after the document,
 * embedded NUL bytes, empty input and nesting past the depth limit, each with a fixed error text.
 * It also checks that nesting exactly at the limit, and brackets inside strings, are accepted.
 */
#include "shell/json_read.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using shell::read_json;
using namespace std::string_literals;

TEST(ReadJson, RefusesWhatTheLibraryParserWouldAccept) {
  struct Case {
    std::string text;
    const char* error;
  };
  // The s literal keeps embedded NUL bytes inside the string. The last two cases get the depth
  // error even when the brackets balance, and on a 16 MiB input.
  const Case cases[] = {
      {"{\"seed\":1}\0junk"s, "not JSON"},
      {"{\"type\":\"hello\",\"code\":\"c0de\"}\0"s, "not JSON"},
      {"\"a\0b\""s, "not JSON"},
      {"{\"a\":1} junk", "not JSON"},
      {"", "not JSON"},
      {std::string(129, '['), "JSON nested deeper than 128 levels"},
      {std::string(60000, '[') + std::string(60000, ']'), "JSON nested deeper than 128 levels"},
      {std::string(16 << 20, '['), "JSON nested deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    auto r = read_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text.substr(0, 40);
    EXPECT_EQ(r.error(), c.error) << c.text.substr(0, 40);
  }
}

TEST(ReadJson, ReadsWholeDocumentsUpToTheDepthLimit) {
  auto deep = read_json(std::string(128, '[') + std::string(128, ']'));
  ASSERT_TRUE(deep.has_value());
  // Brackets inside strings, escaped quotes included, are text, not nesting.
  auto quoted = read_json("{\"k\":\"[[[[\\\"{{{{\",\"n\":[1,2]}", 1 + 1);
  ASSERT_TRUE(quoted.has_value()) << quoted.error();
  EXPECT_EQ((*quoted)["k"], "[[[[\"{{{{");
  // The object, the array, the inner object and the empty array make four levels, one past a limit
  // of 3, and the message names the limit that was given.
  EXPECT_EQ(read_json("{\"a\":[{\"b\":[]}]}", 3).error(), "JSON nested deeper than 3 levels");
}

}  // namespace
