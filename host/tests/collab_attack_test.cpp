// The LAN relay against what any computer on the network can send it without a room code:
// oversized and malformed first frames, connections that never finish their handshake, floods
// of connections, and running out of descriptors. In each case the relay must stay small and a
// real member must still get in.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "collab_support.hpp"
#include "support/proc_stats.hpp"

using collab_test::Event;
using collab_test::expect_members_talk;
using collab_test::expect_refused_hello;
using collab_test::RawClient;
using collab_test::TestRelay;
using collab_test::WsClient;
using proc_stats::rss_kib;
using namespace std::chrono_literals;
using Kind = Event::Kind;

namespace {

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::chrono::milliseconds cpu_time() {
  return std::chrono::milliseconds(static_cast<long>(proc_stats::cpu_seconds() * 1000));
}

// Waits until `pred` holds, at most `timeout`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

TEST(CollabRelayAttack, FirstFramesThatAreNotExactlyAHello) {
  struct Case {
    const char* name;
    std::string first_frame;
    bool joins;
  };
  const std::string hello = R"({"type":"hello","code":"c0de"})";
  const Case cases[] = {
      // The JSON parser would stop at the NUL and see a good hello.
      {"hello, NUL, junk", hello + std::string("\0junk", 5), false},
      {"hello, junk", hello + "junk", false},
      {"hello padded with spaces to the hello bound", hello + std::string(4096 - hello.size(), ' '),
       true},
      {"one byte over the hello bound", hello + std::string(4097 - hello.size(), ' '), false},
      {"a megabyte of brackets", std::string(1u << 20, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    collab_test::expect_first_frame("c0de", c.first_frame, c.joins);
  }
}

TEST(CollabRelayAttack, AHelloBombIsRefusedAtOnceWithoutGrowing) {
  TestRelay relay("c0de");
  WsClient member;
  ASSERT_TRUE(member.join(relay.port, "c0de"));
  const std::string bomb(16u << 20, '[');
  const long before = rss_kib();
  const auto start = std::chrono::steady_clock::now();
  WsClient attacker;
  ASSERT_TRUE(attacker.connect(relay.port));
  // The relay stops reading long before the frame ends, so the write may fail; the refusal
  // must arrive all the same.
  attacker.send(bomb);
  expect_refused_hello(attacker);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Parsed, this frame grew the process by over a gigabyte; unparsed it costs nothing like it.
  EXPECT_LT(rss_kib() - before, 256 * 1024) << "KiB";
  WsClient newcomer;
  ASSERT_TRUE(newcomer.join(relay.port, "c0de"));
  ASSERT_TRUE(collab_test::settle(newcomer, {&member}, "after the bomb"));
}

TEST(CollabRelayAttack, AMessageFarOverTheFrameLimitIsDroppedAndTheMemberStays) {
  TestRelay relay("");
  WsClient a, b;
  ASSERT_TRUE(collab_test::join_in_turn(relay.port, "", {&a, &b}));
  // Past any reader's own default limit: still dropped, never a reason to end the connection.
  ASSERT_TRUE(a.send(std::string((16u << 20) + 1, 'y')));
  ASSERT_TRUE(a.send("after"));
  EXPECT_EQ(b.next_text(10s), "after");
  expect_members_talk(a, b, "still");
}

TEST(CollabRelayAttack, IdleConnectionsCannotKeepAMemberOut) {
  TestRelay relay("");
  WsClient first;
  ASSERT_TRUE(first.join(relay.port, ""));
  const auto descriptors = open_descriptors();
  {
    // Half a request and then nothing, 400 times: more than the relay keeps waiting.
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 400; ++i) {
      idle.push_back(std::make_unique<RawClient>());
      ASSERT_TRUE(idle.back()->connect(relay.port)) << i;
      ASSERT_TRUE(idle.back()->send("GET / HTTP/1.1\r\n")) << i;
    }
    // The oldest of them were let go to make room.
    EXPECT_TRUE(idle.front()->closed_by_peer(3s));
    WsClient member;
    ASSERT_TRUE(member.join(relay.port, ""));
    ASSERT_TRUE(collab_test::settle(member, {&first}, "member"));
    expect_members_talk(first, member, "crowded");
  }
  // Everything the idle crowd held on the relay's side is given back once it has gone.
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= descriptors; }, 5s))
      << open_descriptors() << " open, " << descriptors << " before";
}

TEST(CollabRelayAttack, TheHandshakeItselfIsTimed) {
  kavrel::RelaySettings settings;
  settings.handshake_timeout = 300ms;
  TestRelay relay("", settings);
  const auto descriptors = open_descriptors();
  RawClient idle;
  ASSERT_TRUE(idle.connect(relay.port));
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\n"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.closed_by_peer(5s));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 3s);
  idle.close();

  // A burst of connections whose peers vanish before or during the handshake leaves nothing
  // behind on the relay's side.
  for (int i = 0; i < 1000; ++i) {
    RawClient c;
    ASSERT_TRUE(c.connect(relay.port)) << i;
    if (i % 3 == 0) c.send("GET / HTTP/1.1\r\nHost: x\r\n");
    if (i % 2 == 0)
      c.reset();
    else
      c.close();
  }
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= descriptors; }, 5s))
      << open_descriptors() << " open, " << descriptors << " before";
  WsClient a, b;
  ASSERT_TRUE(collab_test::join_in_turn(relay.port, "", {&a, &b}));
}

TEST(CollabRelayAttack, AFailingAcceptIsRetriedAfterAPauseNotInALoop) {
  TestRelay relay("");
  WsClient a, b;
  ASSERT_TRUE(collab_test::join_in_turn(relay.port, "", {&a, &b}));
  // From here every accept fails at once, as it does when the process is out of descriptors
  // (which cannot be staged here: the sanitizers need descriptors of their own).
  ASSERT_EQ(::shutdown(relay.listener_fd, SHUT_RD), 0);
  std::this_thread::sleep_for(100ms);
  const auto cpu_before = cpu_time();
  std::this_thread::sleep_for(600ms);
  const auto spent = cpu_time() - cpu_before;
  // Failing accepts in a loop burn the whole 600 ms; waiting between them costs next to nothing.
  EXPECT_LT(spent, 200ms) << spent.count() << " ms of CPU";
  // The members already joined are not disturbed.
  ASSERT_TRUE(a.send("through"));
  EXPECT_EQ(b.next_text(), "through");
}
