#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/utf8.hpp"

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
  for (const auto& c : cases) EXPECT_EQ(kavrel::is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

}  // namespace
