// The LAN relay over real WebSocket connections on loopback: who gets in, what is relayed to
// whom and in which order, and what the relay does at its limits.
#include <gtest/gtest.h>

#include <thread>

#include "collab_support.hpp"
#include "lib/wsframe.hpp"

using collab_test::Event;
using collab_test::expect_reaches;
using collab_test::RawClient;
using collab_test::TestRelay;
using collab_test::WsClient;
using namespace std::chrono_literals;
using Kind = Event::Kind;
using kavrel::wsframe::Op;

// Each case starts a relay with its room code and sends one text frame first; the helper checks
// that the client is admitted exactly when `joins` is set. The cases show that key order and extra
// fields don't matter, that "type" must be the string "hello" in that case, and that the code is
// compared byte for byte as a string, so 0 as a number, one byte more or less, or an empty string
// all fail when a room code is set, while a missing or null code passes only when the room code is
// empty.
TEST(CollabRelay, HelloDecidesWhoJoins) {
  struct Case {
    const char* name;
    std::string room_code;
    std::string first_frame;
    bool joins;
  };
  // A 64-byte code, so a match has to cover a long code as well as the three-byte ones below.
  const std::string proof(64, 'a');
  const Case cases[] = {
      {"exact hello", proof, R"({"type":"hello","code":")" + proof + R"("})", true},
      {"fields in another order, extra fields", "abc",
       R"({"x":[1,2],"code":"abc","type":"hello","y":null})", true},
      {"type with a capital H", "abc", R"({"type":"Hello","code":"abc"})", false},
      {"no code, empty room code", "", R"({"type":"hello"})", true},
      {"null code, empty room code", "", R"({"type":"hello","code":null})", true},
      {"no code, room code set", "abc", R"({"type":"hello"})", false},
      {"the number 0 for the code 0", "0", R"({"type":"hello","code":0})", false},
      {"wrong last byte", "abc", R"({"type":"hello","code":"abd"})", false},
      {"code longer by one byte", "abc", R"({"type":"hello","code":"abcd"})", false},
      {"code shorter by one byte", "abc", R"({"type":"hello","code":"ab"})", false},
      {"empty code, room code set", "abc", R"({"type":"hello","code":""})", false},
      {"a single space is a code", " ", R"({"type":"hello","code":" "})", true},
      {"not JSON", "", "hello", false},
      {"a JSON array", "", R"(["hello"])", false},
      {"type not a string", "", R"({"type":["hello"]})", false},
      {"type missing", "", R"({"code":""})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    collab_test::expect_first_frame(c.room_code, c.first_frame, c.joins);
  }
}

// Three first frames that are not a text hello (a ping, a binary hello and a close), and each one
// ends the connection before the client has joined.
TEST(CollabRelay, FirstFrameThatIsNotTextEndsWithoutReply) {
  TestRelay relay("abc");
  {
    WsClient c;
    ASSERT_TRUE(c.connect(relay.port));
    // The ping carries a payload so that any pong could be seen; `pongs` staying empty shows
    // control frames are not answered before the hello.
    ASSERT_TRUE(c.ping("first"));
    auto e = c.next();
    EXPECT_EQ(e.kind, Kind::ended) << collab_test::kind_name(e.kind);
    EXPECT_TRUE(c.pongs.empty()) << "the ping was answered";
  }
  {
    WsClient c;
    ASSERT_TRUE(c.connect(relay.port));
    // The payload is a correct hello for this room, so only the binary opcode makes it fail.
    ASSERT_TRUE(c.send_binary(WsClient::hello("abc")));
    EXPECT_EQ(c.next().kind, Kind::ended);
  }
  {
    WsClient c;
    ASSERT_TRUE(c.connect(relay.port));
    // A close sent before joining gets no close back, unlike the joined member in the next test.
    EXPECT_FALSE(c.close_and_get_answer()) << "the close frame was answered";
  }
}

// Written by hand, since a WebSocket library would not send the closes that may not be sent.
TEST(CollabRelay, ACloseIsAnsweredWithItsStatusOrWithAProtocolError) {
  using kavrel::wsframe::client_frame;
  // One close body sent by a joined member and the exact close body the relay must send back.
  struct Case {
    std::string name;
    std::string body;
    std::string answer;  // the body of the relay's close
  };
  const std::string protocol_error = "\x03\xea";  // 1002
  // A status as two bytes, high byte first: 1000 is 0x03E8, so code(1000) is "\x03\xe8".
  const auto code = [](unsigned c) {
    return std::string{static_cast<char>(c >> 8), static_cast<char>(c & 0xff)};
  };
  std::vector<Case> cases = {
      {"no body", "", ""},
      {"1000 with a reason", code(1000) + "bye", code(1000)},
      {"1000 with a reason in two-byte UTF-8", code(1000) + "\xc3\xa9t\xc3\xa9", code(1000)},
      {"a body of one byte", "\x03", protocol_error},
      {"1000 with a reason that is not UTF-8", code(1000) + "\xc0\xaf", protocol_error},
      {"1000 with a reason cut inside a sequence", code(1000) + "ok\xe2\x82", protocol_error},
  };
  // Each of these statuses is echoed unchanged; 3000 and 4999 sit at the ends of the range the
  // list reaches into.
  for (unsigned c : {1000u, 1001u, 1002u, 1003u, 1007u, 1011u, 1012u, 1014u, 3000u, 4999u})
    cases.push_back({"status " + std::to_string(c), code(c), code(c)});
  // Each of these statuses, including 0 and 65535 at the edges of the two-byte range, is answered
  // with 1002 instead.
  for (unsigned c : {0u, 999u, 1004u, 1005u, 1006u, 1015u, 1016u, 2000u, 2999u, 5000u, 65535u})
    cases.push_back(
        {"status " + std::to_string(c) + ", which may not be sent", code(c), protocol_error});

  TestRelay relay("");
  // A fixed mask key lets the frames be built by hand with client_frame.
  const kavrel::wsframe::MaskKey key{0x12, 0x34, 0x56, 0x78};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient member;
    ASSERT_TRUE(member.connect(relay.port));
    ASSERT_TRUE(member.upgrade());
    // The hello and the close go in one write, so the close is the first frame the relay reads
    // after the join.
    ASSERT_TRUE(member.send(client_frame(Op::text, WsClient::hello(""), key) +
                            client_frame(Op::close, c.body, key)));
    const auto got = member.read_to_end(5s);
    EXPECT_TRUE(got.ended) << "the connection is still open";
    // 0x88 is a final close frame; the next byte is the body length (0 or 2 here, so it fits one
    // byte), so a protocol error reads "\x88\x02\x03\xea".
    const std::string expected =
        "\x88" + std::string(1, static_cast<char>(c.answer.size())) + c.answer;
    EXPECT_EQ(got.bytes, expected);
  }
}

// With hello_timeout at 300 ms, a client that connects and sends nothing is ended; the 250 ms to 3
// s bounds leave room for scheduling.
TEST(CollabRelay, SilenceAfterTheHandshakeEndsAtTheHelloWindow) {
  kavrel::RelaySettings settings;
  settings.hello_timeout = 300ms;
  TestRelay relay("", settings);
  WsClient c;
  ASSERT_TRUE(c.connect(relay.port));
  const auto start = std::chrono::steady_clock::now();
  auto e = c.next(5s);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(e.kind, Kind::ended) << collab_test::kind_name(e.kind);
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 3s);
  // A hello inside the window is in time, and a joined member is not timed any more.
  WsClient other, late;
  ASSERT_TRUE(other.join(relay.port, ""));
  ASSERT_TRUE(late.connect(relay.port));
  // 150 ms is half the window, so the hello arrives in time; the 400 ms sleep afterwards runs past
  // the window to show a joined member is no longer ended.
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(late.send(WsClient::hello("")));
  ASSERT_TRUE(collab_test::settle(late, {&other}, "late"));
  std::this_thread::sleep_for(400ms);
  expect_reaches(other, late, "still here");
}

TEST(CollabRelay, FramesReachEveryOtherMemberOnceInOrder) {
  TestRelay relay("k");
  WsClient a, b, c;
  ASSERT_TRUE(collab_test::join_in_turn(relay.port, "k", {&a, &b, &c}));

  constexpr int n = 200;
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(a.send("a-" + std::to_string(i)));
    ASSERT_TRUE(b.send("b-" + std::to_string(i)));
  }
  // C sees each sender's frames once, in the order sent; A's interleave with B's.
  int next_a = 0, next_b = 0;
  // C gets both senders' frames merged in an order that depends on timing, so only each sender's
  // own count is checked.
  while (next_a < n || next_b < n) {
    auto t = c.next_text();
    ASSERT_TRUE(t) << "after a-" << next_a << " b-" << next_b;
    if (t->starts_with("a-"))
      EXPECT_EQ(*t, "a-" + std::to_string(next_a++));
    else
      EXPECT_EQ(*t, "b-" + std::to_string(next_b++));
  }
  // B gets only A's frames and A only B's, each in the exact order sent.
  for (int i = 0; i < n; ++i) ASSERT_EQ(b.next_text(), "a-" + std::to_string(i));
  for (int i = 0; i < n; ++i) ASSERT_EQ(a.next_text(), "b-" + std::to_string(i));
  // Nobody gets a frame twice or its own.
  for (auto* m : {&a, &b, &c}) EXPECT_EQ(m->next(200ms).kind, Kind::timeout);
}

TEST(CollabRelay, LateJoinerSeesNothingEarlier) {
  TestRelay relay("");
  WsClient a, b;
  ASSERT_TRUE(collab_test::join_in_turn(relay.port, "", {&a, &b}));
  expect_reaches(a, b, "early");
  WsClient late;
  ASSERT_TRUE(late.join(relay.port, ""));
  ASSERT_TRUE(collab_test::settle(late, {&a, &b}, "late"));
  expect_reaches(a, late, "late");
  // The "early" frame sent before `late` joined is never delivered to it.
  EXPECT_EQ(late.next(200ms).kind, Kind::timeout);
}

TEST(CollabRelay, FrameLimitIsFourMebibytesAndLongerFramesAreDropped) {
  TestRelay relay("");
  WsClient a, b;
  ASSERT_TRUE(collab_test::join_in_turn(relay.port, "", {&a, &b}));

  // 4194304 bytes is exactly 4 MiB and still arrives whole.
  const std::string at_limit(4194304, 'x');
  ASSERT_TRUE(a.send(at_limit));
  auto got = b.next_text(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), at_limit.size());
  EXPECT_EQ(*got, at_limit);

  // One byte over the limit; because "after" is the next text B sees, the long frame was dropped
  // and not delivered.
  ASSERT_TRUE(a.send(std::string(4194305, 'y')));
  ASSERT_TRUE(a.send("after"));
  EXPECT_EQ(b.next_text(10s), "after");
  // The sender stays joined: frames still reach it.
  expect_reaches(b, a, "back");
}

TEST(CollabRelay, PingsAreAnsweredOnceAndBinaryIsNotRelayed) {
  TestRelay relay("");
  WsClient a, b;
  ASSERT_TRUE(collab_test::join_in_turn(relay.port, "", {&a, &b}));
  ASSERT_TRUE(a.ping("p-1"));
  ASSERT_TRUE(a.send_binary("binary"));
  ASSERT_TRUE(a.send("mark"));
  EXPECT_EQ(b.next_text(), "mark");  // the relay has read the ping before the mark
  expect_reaches(b, a, "back");      // and answered it before it wrote this
  // Exactly one pong, carrying the ping's payload, and only to the member that pinged.
  ASSERT_EQ(a.pongs.size(), 1u);
  EXPECT_EQ(a.pongs[0], "p-1");
  EXPECT_TRUE(b.pongs.empty());
}

TEST(CollabRelay, JoinedLimitIsCheckedAtAcceptOnly) {
  TestRelay relay("");
  std::vector<std::unique_ptr<WsClient>> members;
  auto settle_last = [&](const std::string& tag) {
    std::vector<WsClient*> others;
    for (std::size_t i = 0; i + 1 < members.size(); ++i) others.push_back(members[i].get());
    ASSERT_TRUE(collab_test::settle(*members.back(), others, tag));
  };
  // Each new member is settled against all earlier ones before the next joins, so the relay counts
  // 31 joined members.
  for (int i = 0; i < 31; ++i) {
    members.push_back(std::make_unique<WsClient>());
    ASSERT_TRUE(members.back()->join(relay.port, "")) << i;
    if (i > 0) settle_last(std::to_string(i));  // alone, the first proves nothing
  }
  // Three connections accepted while 31 are joined all get in: the hello does not count again.
  std::vector<std::unique_ptr<WsClient>> pending;
  for (int i = 0; i < 3; ++i) {
    pending.push_back(std::make_unique<WsClient>());
    ASSERT_TRUE(pending.back()->connect(relay.port)) << i;
  }
  // The three were accepted while 31 were joined, and each hello still gets in, taking the count
  // to 34.
  for (auto& p : pending) {
    ASSERT_TRUE(p->send(WsClient::hello("")));
    members.push_back(std::move(p));
    settle_last("pending-" + std::to_string(members.size()));
  }
  ASSERT_EQ(members.size(), 34u);
  {
    WsClient refused;
    // With 34 joined the handshake itself is refused.
    EXPECT_FALSE(refused.connect(relay.port)) << "a 35th member got a handshake";
  }
  // Back to 31 joined: the next connection is let in.
  for (int i = 0; i < 3; ++i) {
    members.back()->drop();
    members.pop_back();
  }
  bool admitted = false;
  // Up to 40 tries 50 ms apart, since the relay may notice the three drops only after some delay.
  for (int attempt = 0; attempt < 40 && !admitted; ++attempt) {
    members.push_back(std::make_unique<WsClient>());
    if (members.back()->connect(relay.port)) {
      admitted = true;
      ASSERT_TRUE(members.back()->send(WsClient::hello("")));
      settle_last("admitted");
    } else {
      members.pop_back();
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_TRUE(admitted);
}

TEST(CollabRelay, ASlowMemberLosesFramesAloneAndCarriesOn) {
  TestRelay relay("");
  WsClient sender, fast, slow;
  ASSERT_TRUE(collab_test::join_in_turn(relay.port, "", {&sender, &fast, &slow}));

  // Far more than the ring and the socket buffers hold together, while `slow` reads nothing.
  constexpr int n = 3000;
  // 3000 frames of about 16 KiB each come to roughly 48 MiB.
  const std::string pad(16 * 1024, '.');
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(sender.send(std::to_string(i) + ":" + pad));
    // pump keeps `fast` reading during the sends, so only `slow` falls behind.
    fast.pump();  // the fast member keeps reading as frames come
  }
  for (int i = 0; i < n; ++i) {
    auto t = fast.next_text(10s);
    ASSERT_TRUE(t) << i;
    ASSERT_EQ(t->substr(0, t->find(':')), std::to_string(i));
  }
  // The slow member now reads: increasing numbers, fewer than sent, ending with the last one.
  int received = 0, last = -1;
  for (;;) {
    auto e = slow.next(1s);
    if (e.kind == Kind::timeout) break;
    ASSERT_EQ(e.kind, Kind::text);
    const int i = std::stoi(e.data.substr(0, e.data.find(':')));
    // Frames `slow` receives still arrive in rising order; the skipped ones are simply absent.
    ASSERT_GT(i, last);
    last = i;
    ++received;
  }
  // The last frame sent did reach it, and fewer than all did, so it lost frames from the middle
  // but not the newest.
  EXPECT_EQ(last, n - 1);
  EXPECT_LT(received, n);
  // It is still a member.
  expect_reaches(sender, slow, "still joined");
}

TEST(CollabRelay, AfterStopJoinedMembersGoOnAndNewConnectionsAreRefused) {
  TestRelay relay("");
  WsClient a, b;
  ASSERT_TRUE(collab_test::join_in_turn(relay.port, "", {&a, &b}));
  relay.stop();
  bool refused = false;
  // Retried, because refusal may take a moment after stop; only connection_refused counts, so any
  // other failure is tried again.
  for (int attempt = 0; attempt < 40 && !refused; ++attempt) {
    WsClient c;
    refused = !c.connect(relay.port) && c.error == boost::asio::error::connection_refused;
    if (!refused) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(refused);
  // Members joined before stop still relay in both directions.
  expect_reaches(a, b, "after");
  expect_reaches(b, a, "after too");
}

TEST(CollabRelay, AnyRequestPathIsAccepted) {
  TestRelay relay("");
  WsClient a, b;
  ASSERT_TRUE(b.join(relay.port, ""));
  // The path and query differ from the other clients' requests, and the hello after them still
  // joins.
  ASSERT_TRUE(a.connect("127.0.0.1", relay.port, "/some/room?x=1"));
  ASSERT_TRUE(a.send(WsClient::hello("")));
  ASSERT_TRUE(collab_test::settle(a, {&b}, "a"));
}
