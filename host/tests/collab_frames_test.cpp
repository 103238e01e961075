// The relay's WebSocket frame reader and header writer on their own: messages split anywhere,
// fragments with control frames between them, and every protocol fault a client can commit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/wsframe.hpp"
#include "wsframe_fixture.hpp"

using kavrel::wsframe::Op;
using kavrel::wsframe::Reader;

namespace {

using wsframe_fixture::Log;

// A client frame: masked with a fixed key, the length in its shortest form unless forced.
std::string frame(unsigned first_byte, std::string_view payload, int length_bytes = -1) {
  return wsframe_fixture::frame(first_byte, payload, true, length_bytes);
}
std::string text_frame(std::string_view p) { return frame(0x81, p); }

// Feeds `wire` in pieces of `step` bytes the way the relay does: what is not used is fed again
// with the next piece after it.
Log read_in_pieces(const std::string& wire, std::size_t step, bool* ok = nullptr) {
  Reader r;
  Log log;
  std::string pending;
  bool good = true;
  for (std::size_t i = 0; i < wire.size() && good; i += step) {
    pending += wire.substr(i, step);
    const auto fed = r.feed(pending.data(), pending.size(), log);
    good = fed.ok;
    pending.erase(0, fed.used);
  }
  if (ok) *ok = good;
  return log;
}

}  // namespace

TEST(CollabFrames, MessagesComeOutWholeHoweverTheBytesArrive) {
  const std::string big(70000, 'z');  // a 64-bit length
  const std::string mid(300, 'm');    // a 16-bit length
  const std::string wire = text_frame("hi") + frame(0x82, "\x01\x02") +
                           frame(0x01, "frag") + frame(0x89, "p1") + frame(0x80, "mented") +
                           text_frame("") + text_frame(mid) + text_frame(big) +
                           frame(0x8a, "") + frame(0x88, "\x03\xe8");
  const std::vector<std::string> expected = {
      "text",   "end:hi", "binary", "end:\x01\x02", "text",          "ping:p1",
      "end:fragmented", "text",   "end:",   "text",  "end:" + mid,  "text",
      "end:" + big,     "pong:",  "close:\x03\xe8"};
  for (std::size_t step : {wire.size(), std::size_t{1}, std::size_t{3}, std::size_t{7},
                           std::size_t{4096}}) {
    SCOPED_TRACE(step);
    bool ok = false;
    const auto log = read_in_pieces(wire, step, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(log.events, expected);
  }
}

TEST(CollabFrames, ProtocolFaultsEndTheParse) {
  struct Case {
    const char* name;
    std::string wire;
  };
  std::string unmasked = text_frame("x");
  unmasked[1] = static_cast<char>(unmasked[1] & 0x7f);
  const Case cases[] = {
      {"a reserved bit", frame(0xc1, "x")},
      {"not masked", unmasked},
      {"an unknown opcode", frame(0x83, "x")},
      {"a fragmented ping", frame(0x09, "x")},
      {"a control frame over 125 bytes", frame(0x89, std::string(126, 'p'))},
      {"a continuation with no message", frame(0x80, "x")},
      {"a new message inside another", frame(0x01, "a") + text_frame("b")},
      {"a 16-bit length under 126", frame(0x81, "short", 2)},
      {"a 64-bit length that fits 16 bits", frame(0x81, "short", 8)},
      {"a 64-bit length with its top bit set",
       std::string("\x81\xff\x80\x00\x00\x00\x00\x00\x00\x01"
                   "abcd",
                   14)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool ok = true;
    read_in_pieces(c.wire, c.wire.size(), &ok);
    EXPECT_FALSE(ok);
  }
}

TEST(CollabFrames, HeadersCarryTheShortestLength) {
  struct Case {
    std::uint64_t length;
    std::string header;
  };
  const Case cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
      {4194304, std::string("\x81\x7f\x00\x00\x00\x00\x00\x40\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    char out[kavrel::wsframe::max_header];
    const auto n = kavrel::wsframe::write_header(Op::text, c.length, out);
    EXPECT_EQ(std::string(out, n), c.header) << c.length;
  }
}
