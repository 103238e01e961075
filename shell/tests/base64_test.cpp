// The strict base64 decoder behind the update key and signature lines and request bodies.
#include <gtest/gtest.h>

#include "base64.hpp"

namespace shell {
namespace {

TEST(Base64, DecodesWellFormedTextAndRoundTrips) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"AA==", std::string_view("\0", 1)},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"+/8=", "\xfb\xff"},
  };
  for (const auto& [text, bytes] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(from_base64(text), std::string(bytes));
    EXPECT_EQ(to_base64(bytes), text);
  }
}

TEST(Base64, RefusesAnythingOutsideTheAlphabetAndPaddingRule) {
  const std::string_view cases[] = {
      "AAAA\x80"
      "AAA",  // a high byte is no "/"
      "AAAA\xff"
      "AAA",
      "AAAA\xaf"
      "AAA",
      "QUJ\xc3",
      "AAAA-AAA",
      "AAAA_AAA",  // the URL-safe alphabet is another variant
      "QUJD\n",
      "QU JD",
      std::string_view("QU\0D", 4),
      "QUJ",
      "QU=D",
      "Q===",
      "QUJD=",  // length and padding
      "QR==",   // bits left over after the last byte
  };
  for (const auto text : cases) EXPECT_EQ(from_base64(text), std::nullopt) << text;
}

}  // namespace
}  // namespace shell
