// The frame layer on a client's side of a connection: the server's frames are never masked, a
// masked one is a fault, and the frames a client writes are masked with the key it is given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/wsframe.hpp"
#include "wsframe_fixture.hpp"

using kavrel::wsframe::Fault;
using kavrel::wsframe::MaskKey;
using kavrel::wsframe::Op;
using kavrel::wsframe::Reader;
using kavrel::wsframe::Role;

namespace {

using wsframe_fixture::Log;

// A server frame: unmasked, the length in its shortest form unless forced.
std::string frame(unsigned first_byte, std::string_view payload, int length_bytes = -1) {
  // Server frames are never masked. A length_bytes of -1 picks the shortest length form.
  return wsframe_fixture::frame(first_byte, payload, false, length_bytes);
}

// last is the final feed's result; after a fault it carries the fault and log holds what came
// before.
struct Parsed {
  Log log;
  Reader::Fed last;
};

// Feeds the pieces in turn; what a feed leaves unused goes in again before the next piece.
Parsed read_pieces(const std::vector<std::string_view>& pieces, Role role) {
  // One Reader serves all pieces, so its state carries from feed to feed.
  Reader r(role);
  Parsed out;
  std::string pending;
  for (const auto piece : pieces) {
    pending.append(piece);
    // The reader is offered every byte not yet used. Those it leaves are offered again with the
    // next piece appended.
    out.last = r.feed(pending.data(), pending.size(), out.log);
    if (!out.last.ok) break;
    pending.erase(0, out.last.used);
  }
  return out;
}

}  // namespace

// Every two-piece split of the stream, then bytes one at a time, must give the same events. A ping
// and a pong sit between the fragments of one text message.
TEST(WsFrameClient, ServerFramesComeOutWholeWhereverTheBytesAreSplit) {
  const std::string mid(300, 'm');
  // 0x01 opens text without FIN, 0x00 continues it and 0x80 ends it, so "frag", "men" and "ted"
  // become "fragmented". The close carries code 1000 (03 e8).
  const std::string wire = frame(0x81, "hi") + frame(0x82, "\x01\x02") + frame(0x01, "frag") +
                           frame(0x89, "p1") + frame(0x00, "men") + frame(0x8a, "") +
                           frame(0x80, "ted") + frame(0x81, "") + frame(0x81, mid) +
                           frame(0x88, "\x03\xe8" "bye");
  const std::vector<std::string> expected = {
      "text",          "end:hi", "binary", "end:\x01\x02", "text", "ping:p1", "pong:",
      "end:fragmented", "text",   "end:",   "text",         "end:" + mid,      "close:\x03\xe8" "bye"};
  const std::string_view all(wire);
  // cut runs up to the full size, so an empty first piece and an empty last piece are both tried.
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    SCOPED_TRACE(cut);
    const auto p = read_pieces({all.substr(0, cut), all.substr(cut)}, Role::client);
    ASSERT_TRUE(p.last.ok);
    ASSERT_EQ(p.log.events, expected);
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < wire.size(); ++i) bytes.push_back(all.substr(i, 1));
  const auto p = read_pieces(bytes, Role::client);
  EXPECT_TRUE(p.last.ok);
  EXPECT_EQ(p.log.events, expected);

  // A 64-bit length, fed a byte at a time and in one piece.
  const std::string big(70000, 'z');
  // 70000 is over 0xffff, so the length takes the 8-byte form.
  const std::string long_wire = frame(0x81, big);
  for (std::size_t step : {std::size_t{1}, long_wire.size()}) {
    std::vector<std::string_view> pieces;
    for (std::size_t i = 0; i < long_wire.size(); i += step)
      pieces.push_back(std::string_view(long_wire).substr(i, step));
    const auto q = read_pieces(pieces, Role::client);
    EXPECT_TRUE(q.last.ok);
    EXPECT_EQ(q.log.events, (std::vector<std::string>{"text", "end:" + big}));
  }
}

TEST(WsFrameClient, EachProtocolFaultIsNamed) {
  struct Case {
    const char* name;
    std::string wire;
    Fault fault;
    std::size_t events_before = 0;  // what was handed on before the fault
  };
  std::string masked = frame(0x81, "x");
  // This sets the mask bit and inserts a key after the two header bytes. A zero key leaves the
  // payload unchanged, so only the bit is wrong.
  masked[1] = static_cast<char>(masked[1] | 0x80);
  masked.insert(2, "\x00\x00\x00\x00", 4);  // a zero key, so only the bit is wrong
  // events_before counts what came out before the fault. Two events are the whole "ok" message;
  // one is the "text" start of the open message.
  const std::vector<Case> cases = {
      {"a masked server frame", masked, Fault::masking},
      {"a masked frame after a good one", frame(0x81, "ok") + masked, Fault::masking, 2},
      {"a reserved bit", frame(0xc1, "x"), Fault::reserved_bits},
      {"an unknown opcode", frame(0x83, "x"), Fault::opcode},
      {"a fragmented ping", frame(0x09, "x"), Fault::control_fragment},
      {"a control frame over 125 bytes", frame(0x89, std::string(126, 'p')), Fault::control_size},
      {"a continuation with no message", frame(0x80, "x"), Fault::continuation},
      {"a new message inside another", frame(0x01, "a") + frame(0x81, "b"), Fault::data_frame, 1},
      {"a 16-bit length under 126", frame(0x81, "short", 2), Fault::length_form},
      {"a 64-bit length that fits 16 bits", frame(0x81, "short", 8), Fault::length_form},
      {"a 64-bit length with its top bit set",
       std::string("\x81\x7f\x80\x00\x00\x00\x00\x00\x00\x01", 10), Fault::length_form},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = read_pieces({c.wire}, Role::client);
    EXPECT_FALSE(p.last.ok);
    EXPECT_EQ(p.last.fault, c.fault);
    EXPECT_EQ(p.log.events.size(), c.events_before);
  }
}

// client_frame must write the header, the key, and the payload XORed with the key bytes in turn. A
// server-side Reader must then accept the frame and recover the payload.
TEST(WsFrameClient, ClientFramesAreMaskedWithTheirKeyAndReadBackOnTheServerSide) {
  struct Case {
    Op op;
    std::size_t length;
    std::string header;  // before the key
  };
  // 125 is the largest 7-bit length, 126 the smallest 16-bit one, and 65536 the smallest that
  // needs 64 bits.
  const std::vector<Case> cases = {
      {Op::text, 0, std::string("\x81\x80", 2)},
      {Op::text, 125, "\x81\xfd"},
      {Op::close, 0, std::string("\x88\x80", 2)},
      {Op::pong, 5, "\x8a\x85"},
      {Op::text, 126, std::string("\x81\xfe\x00\x7e", 4)},
      {Op::binary, 65536, std::string("\x82\xff\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  const MaskKey key{0x12, 0x34, 0x56, 0x78};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string payload(c.length, '\0');
    // The payload is patterned so that a wrong key offset shows.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    const auto f = kavrel::wsframe::client_frame(c.op, payload, key);
    ASSERT_EQ(f.size(), c.header.size() + 4 + c.length);
    EXPECT_EQ(f.substr(0, c.header.size()), c.header);
    EXPECT_EQ(f.substr(c.header.size(), 4), "\x12\x34\x56\x78");
    for (std::size_t i = 0; i < c.length; ++i)
      ASSERT_EQ(static_cast<unsigned char>(f[c.header.size() + 4 + i]),
                static_cast<unsigned char>(payload[i]) ^ key[i % 4])
          << i;

    const auto p = read_pieces({f}, Role::server);
    ASSERT_TRUE(p.last.ok);
    EXPECT_EQ(p.last.used, f.size());
    // A data frame gives a start and an end event, and a control frame gives one event.
    if (c.op == Op::text || c.op == Op::binary) {
      ASSERT_EQ(p.log.events.size(), 2u);
      EXPECT_EQ(p.log.events[1], "end:" + payload);
    } else {
      ASSERT_EQ(p.log.events.size(), 1u);
      EXPECT_EQ(p.log.events[0], (c.op == Op::pong ? "pong:" : "close:") + payload);
    }
  }
}
