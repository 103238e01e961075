// The exact spelling of the batch text's escapes, and the flags the escaping pass reports along
// the way, written through a pointer as the relay does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ais/ais.hpp"

namespace {

TEST(AisEscapeSpelling, EachByteHasOneSpellingAndThePassReportsWhatItSaw) {
  struct Case {
    std::string text;
    std::string escaped;
    bool marker;
    bool ascii;
  };
  const std::vector<Case> cases = {
      {"", "", false, true},
      {"plain", "plain", false, true},
      {"\"\\/", "\\\"\\\\/", false, true},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t", false, true},
      {std::string("\x00\x01\x0b\x1f", 4), "\\u0000\\u0001\\u000b\\u001f", false, true},
      {" \x7f", " \x7f", false, true},
      {"\xC3\x89\xFF", "\xC3\x89\xFF", false, false},  // passed on as it is, valid or not
      {R"({"MessageType":"SubscriptionConfirmation"})",
       R"({\"MessageType\":\"SubscriptionConfirmation\"})", true, true},
      {"\"SubscriptionConfirmation\"\xC3\x89", "\\\"SubscriptionConfirmation\\\"\xC3\x89", true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    std::string out(kavrel::ais_escaped_room(c.text.size()) + 1, '#');
    const auto r = kavrel::ais_write_escaped(out.data(), c.text, true);
    const auto written = static_cast<std::size_t>(r.end - out.data());
    EXPECT_EQ(out.substr(0, written), c.escaped);
    EXPECT_EQ(out.substr(written), std::string(out.size() - written, '#'));  // nothing beyond
    EXPECT_EQ(r.marker, c.marker);
    EXPECT_EQ(r.ascii, c.ascii);

    // The appending form gives the same text after what the string held.
    std::string appended = "prefix";
    EXPECT_EQ(kavrel::ais_append_escaped(appended, c.text, true), c.marker);
    EXPECT_EQ(appended, "prefix" + c.escaped);
  }
}

// The worst case fills the room exactly: every byte a control character.
TEST(AisEscapeSpelling, TheRoomHoldsTheLongestEscape) {
  const std::string text(1000, '\x01');
  std::string out(kavrel::ais_escaped_room(text.size()), '\0');
  const auto r = kavrel::ais_write_escaped(out.data(), text, false);
  EXPECT_EQ(r.end, out.data() + out.size());
}

}  // namespace
