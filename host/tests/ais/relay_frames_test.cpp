// The relay's own frame layer against frames a WebSocket library would not send on its own:
// fragments with control frames between them, many frames in one write, messages longer than
// a read, and frames that break the protocol.
#include <gtest/gtest.h>

#include "../wsframe_fixture.hpp"
#include "support/relay_run.hpp"

namespace {

using namespace ais_test;
using shell::json;
using Kind = LogEntry::Kind;

// A server frame: unmasked, the length in its shortest form.
std::string frame(unsigned first_byte, std::string_view payload) {
  return wsframe_fixture::frame(first_byte, payload, false);
}

TEST(AisRelayFrames, FragmentsPingsAndLongMessagesComeOutAsTheServerMeantThem) {
  const std::string pad(300000, 'x');  // spans many TLS records and reads
  const std::string long_message = R"({"n":5,"pad":")" + pad + R"("})";
  std::string many;  // a hundred frames in one write, so in one read
  std::vector<json> expected = {json::parse(R"({"n":1,"s":"frag\"mented"})"),
                                json::parse("{\"n\":2,\"name\":\"\xC3\x89TOILE\"}"),
                                json::parse(R"({"n":3})"), json::parse(R"({"n":4})"),
                                json::parse(long_message)};
  for (int i = 0; i < 100; ++i) {
    const std::string m = R"({"i":)" + std::to_string(i) + "}";
    many += frame(0x81, m);
    expected.push_back(json::parse(m));
  }
  RelayRun run({[&](std::shared_ptr<Session> s) -> shell::task<void> {
    if (!co_await s->accept() || !co_await s->next_text()) co_return;
    co_await s->send_raw(frame(0x01, R"({"n":1,)") + frame(0x89, "in between") +
                         frame(0x00, R"("s":"frag\")") + frame(0x8a, "unasked") +
                         frame(0x80, R"(mented"})"));
    // A binary message split inside a UTF-8 sequence, in two writes.
    co_await s->send_raw(frame(0x02, "{\"n\":2,\"name\":\"\xC3"));
    co_await s->send_raw(frame(0x80, "\x89TOILE\"}") + frame(0x81, R"({"n":3})"));
    co_await s->send_raw(frame(0x81, R"({"n":4})") + frame(0x81, long_message));
    co_await s->send_raw(many);
    co_await s->wait_gone();
  }});
  run.start("k", some_boxes(1));
  ASSERT_TRUE(run.recorder().wait_for(
      [&](const auto& events) { return relayed(events).size() >= expected.size(); }));
  ASSERT_TRUE(run.server().wait_for([](const auto& log) { return count(log, Kind::pong) >= 1; }));
  EXPECT_EQ(relayed(run.recorder().events()), expected);
  const auto log = run.server().log();
  ASSERT_EQ(count(log, Kind::pong), 1u);
  for (const auto& e : log)
    if (e.kind == Kind::pong) {
      EXPECT_EQ(e.data, "in between");
    }
  for (const auto& [state, detail] : run.recorder().statuses()) EXPECT_NE(state, "error") << detail;
}

// Each fault ends the stream with the client's own description of it, the messages before it
// unflushed, and the relay's close going out without a status code.
TEST(AisRelayFrames, AFrameThatBreaksTheProtocolEndsTheStreamWithItsFault) {
  struct Case {
    const char* name;
    std::string wire;
    std::string detail;
  };
  std::string masked = frame(0x81, "{}");
  masked[1] = static_cast<char>(masked[1] | 0x80);
  masked.insert(2, std::string(4, '\0'));
  const std::vector<Case> cases = {
      {"text that is not UTF-8", frame(0x81, "{\"n\":\"\xFF\"}"),
       "Stream error: The WebSocket frame payload was not valid utf8"},
      {"text split inside a bad sequence", frame(0x01, "{\"n\":\"\xE2\x82") + frame(0x80, "\"}"),
       "Stream error: The WebSocket frame payload was not valid utf8"},
      {"a masked frame", masked, "Stream error: The WebSocket frame was masked"},
      {"a close of one byte", frame(0x88, "\x03"),
       "Stream error: The WebSocket close frame payload size was invalid"},
      {"a close with a code that may not be sent", frame(0x88, "\x03\xed"),  // 1005
       "Stream error: The WebSocket close frame reason code was invalid"},
      {"a close whose reason is not UTF-8", frame(0x88, "\x03\xe8\xC0"),
       "Stream error: The WebSocket close frame payload was not valid utf8"},
      {"a continuation with no message", frame(0x80, "{}"),
       "Stream error: The WebSocket continuation frame was unexpected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto wire = frame(0x81, R"({"n":0})") + c.wire;
    RelayRun run({[wire](std::shared_ptr<Session> s) -> shell::task<void> {
      if (!co_await s->accept() || !co_await s->next_text()) co_return;
      co_await s->send_raw(wire);
      co_await s->wait_gone();
    }});
    auto timing = fast_timing();
    timing.tick = milliseconds(400);  // the fault comes long before a flush
    timing.backoff_base = milliseconds(2000);
    run.start("k", some_boxes(1), run.config(timing));
    ASSERT_TRUE(run.recorder().wait_status("error"));
    const auto statuses = run.recorder().statuses();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[1], std::make_pair(std::string("error"), c.detail));
    EXPECT_TRUE(run.recorder().named("ais://batch").empty());
    ASSERT_TRUE(run.server().wait_for(
        [](const auto& log) { return count(log, Kind::client_close) == 1; }));
    for (const auto& e : run.server().log())
      if (e.kind == Kind::client_close) {
        EXPECT_EQ(e.code, 0);
      }
  }
}

}  // namespace
