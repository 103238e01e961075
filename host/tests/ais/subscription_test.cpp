// The pure pieces of the relay: the subscription text, the key test and the back-off.
#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ais/ais.hpp"

namespace {

using kavrel::AisControl;
using kavrel::AisTiming;
using kavrel::Box;
using shell::json;
using std::chrono::milliseconds;

// The filter list that closes every subscription message; the tests append it after the boxes, so
// a change to it is made only here.
const std::string kinds =
    R"("FilterMessageTypes":["PositionReport","ShipStaticData","StandardClassBPositionReport","ExtendedClassBPositionReport"])";

TEST(AisSubscription, IsCompactWithItsKeysInOrder) {
  const std::vector<Box> boxes = {{{22, -5.5}, {23.25, 60}}, {{-10.125, 100}, {-9, 101.5}}};
  // Each box is a pair of corners and each corner a pair of numbers. Whole values such as 22 and
  // 60 come out as "22.0" and "60.0", and there are no spaces between tokens, so the entire text
  // can be compared at once.
  EXPECT_EQ(
      kavrel::ais_subscription_message("abc", boxes),
      R"({"APIKey":"abc","BoundingBoxes":[[[22.0,-5.5],[23.25,60.0]],[[-10.125,100.0],[-9.0,101.5]]],)" +
          kinds + "}");
}

TEST(AisSubscription, KeysAreEscapedAsJsonAndKeepTheirUtf8AndSpaces) {
  struct Case {
    std::string key;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"  padded  ", R"("  padded  ")"},
      {"cl\xC3\xA9-\xE2\x82\xAC-\xF0\x9F\x94\x91", "\"cl\xC3\xA9-\xE2\x82\xAC-\xF0\x9F\x94\x91\""},
      {"\n\t\r\b\f", R"("\n\t\r\b\f")"},
      {std::string("\x01\x1f\x7f/", 4), "\"\\u0001\\u001f\x7f/\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto text = kavrel::ais_subscription_message(c.key, {{{1, 2}, {3, 4}}});
    EXPECT_EQ(text.substr(0, 10 + c.written.size()), "{\"APIKey\":" + c.written);
    EXPECT_EQ(json::parse(text).at("APIKey"), c.key);
  }
}

TEST(AisSubscription, NumbersAreTheShortestTextThatReadsBack) {
  struct Case {
    double value;
    std::string written;
  };
  // These cases pin where plain notation gives way to exponents. 1e15 and 0.00001 stay plain,
  // while 1e16 and 1e-7 take an exponent.
  const std::vector<Case> cases = {
      {22.0, "22.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {59.43712345678901, "59.43712345678901"},
      {-180.0, "-180.0"},
      {1e21, "1e21"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.00001, "0.00001"},
      {2.5e-5, "0.000025"},
      {123456789.0, "123456789.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    const auto text = kavrel::ais_subscription_message("k", {{{c.value, 1}, {2, 3}}});
    const std::string prefix = R"({"APIKey":"k","BoundingBoxes":[[[)";
    ASSERT_EQ(text.substr(0, prefix.size()), prefix);
    // Five more characters are taken than the number's own text, so the trailing ",1.0]" proves
    // the number ended exactly there. For example, 22.0 must be followed directly by ",1.0]".
    EXPECT_EQ(text.substr(prefix.size(), c.written.size() + 5), c.written + ",1.0]");
    const double back = std::strtod(c.written.c_str(), nullptr);
    EXPECT_EQ(back, c.value);
    // The values -0.0 and 0.0 compare equal, so only signbit shows that the minus sign was kept.
    EXPECT_EQ(std::signbit(back), std::signbit(c.value));
    EXPECT_EQ(json::parse(text)["BoundingBoxes"][0][0][0].get<double>(), c.value);
  }
}

// A single character that is not white space, anywhere in the key, makes it not blank. Malformed
// or overlong UTF-8 and a NUL byte also count as not blank.
TEST(AisKey, IsBlankOnlyWhenEveryCharacterIsUnicodeWhiteSpace) {
  const std::vector<std::string> blank = {"",
                                          " ",
                                          "\t\n\v\f\r",
                                          "\xC2\x85",
                                          "\xC2\xA0",
                                          "\xE1\x9A\x80",
                                          "\xE2\x80\x80\xE2\x80\x8A",
                                          "\xE2\x80\xA8\xE2\x80\xA9",
                                          "\xE2\x80\xAF",
                                          "\xE2\x81\x9F",
                                          "\xE3\x80\x80",
                                          " \xE3\x80\x80\t\xC2\xA0 "};
  for (const auto& k : blank) EXPECT_TRUE(kavrel::ais_key_is_blank(k)) << k;
  const std::vector<std::string> not_blank = {"a",
                                              " key ",
                                              "\xE3\x80\x80k\xE3\x80\x80",
                                              "\xE2\x80\x8B",  // zero width space: not White_Space
                                              "\xEF\xBB\xBF",  // byte order mark
                                              "\xFF",
                                              "\xC0\xA0",  // an overlong space is no space
                                              "\xE0\x80\xA0",
                                              std::string("\0", 1)};
  for (const auto& k : not_blank) EXPECT_FALSE(kavrel::ais_key_is_blank(k)) << k;
}

TEST(AisBackoff, DelaysDoubleFromTwoSecondsUpToTheCap) {
  const AisTiming t;
  const std::vector<long> seconds = {2, 4, 8, 16, 32, 64, 120, 120};
  // Attempt 1 waits 2 s, and each later attempt doubles the delay. Attempt 7 would come to 128 s,
  // so it and attempt 8 are held to the 120 s cap.
  for (std::uint32_t a = 1; a <= 8; ++a)
    EXPECT_EQ(kavrel::ais_backoff_delay(a, t), milliseconds(seconds[a - 1] * 1000)) << a;
}

// The wait is delay/2 + (jitter % delay)/2. For example, with 120000 and 999999999: 999999999 %
// 120000 = 39999, half of that is 19999, and 60000 + 19999 = 79999.
TEST(AisBackoff, TheWaitIsHalfTheDelayPlusHalfTheJitterModuloTheDelay) {
  struct Case {
    long delay;
    std::uint64_t jitter;
    long wait;
  };
  const std::vector<Case> cases = {
      {2000, 0, 1000},    {2000, 1999, 1999},        {2000, 2000, 1000},
      {2000, 3001, 1500}, {4000, 999'999'999, 3999}, {120000, 999'999'999, 79999},
      {3, 5, 2},  // odd numbers round down in both halves
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kavrel::ais_backoff_pick(milliseconds(c.delay), c.jitter), milliseconds(c.wait))
        << c.delay << " " << c.jitter;
  }
}

// Runs ais_backoff_wait on a private loop; returns (go on, elapsed).
struct WaitResult {
  bool go_on = false;
  milliseconds elapsed{0};
};

// `during` runs before io.run, so any timers it arms share the loop with the wait. io.run returns
// only when the coroutine and those timers are done, so `r` is complete on return. Elapsed time is
// counted from before the spawn.
WaitResult run_wait(boost::asio::io_context& io, std::uint32_t& attempt,
                    shell::Receiver<AisControl>& control, std::vector<Box>& boxes,
                    const AisTiming& t, std::function<void()> during = {}) {
  WaitResult r;
  const auto start = std::chrono::steady_clock::now();
  boost::asio::co_spawn(
      io,
      [&]() -> shell::task<void> {
        r.go_on = co_await kavrel::ais_backoff_wait(attempt, control, boxes, t);
        r.elapsed =
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
      },
      boost::asio::detached);
  if (during) during();
  io.run();
  return r;
}

TEST(AisBackoff, BoxesDuringTheWaitReplaceTheBoxesAndTheWaitGoesOn) {
  boost::asio::io_context io;
  auto [sender, receiver] = shell::make_channel<AisControl>(io.get_executor());
  AisTiming t;
  t.backoff_base = milliseconds(50);  // first wait: 50 to 100 ms
  std::uint32_t attempt = 0;
  std::vector<Box> boxes = {{{1, 1}, {2, 2}}};
  const std::vector<Box> newer = {{{5, 5}, {6, 6}}, {{7, 7}, {8, 8}}};
  // This Boxes message is already queued when the wait begins. The later one at 20 ms must still
  // win, so the boxes end as the last ones received.
  sender.send(AisControl{AisControl::Boxes{{{{3, 3}, {4, 4}}}}});
  const auto r = run_wait(io, attempt, receiver, boxes, t, [&] {
    // The handler captures the shared_ptr, which keeps the timer alive after `during` returns.
    auto timer = std::make_shared<boost::asio::steady_timer>(io, milliseconds(20));
    timer->async_wait(
        [timer, s = sender, newer](auto) mutable { s.send(AisControl{AisControl::Boxes{newer}}); });
  });
  EXPECT_TRUE(r.go_on);
  // The wait raises the attempt from 0 to 1, and that first attempt uses the 50 ms base.
  EXPECT_EQ(attempt, 1u);
  EXPECT_EQ(boxes, newer);
  EXPECT_GE(r.elapsed, milliseconds(50));
  // The upper bound leaves room for scheduling on top of the 50 to 100 ms wait.
  EXPECT_LT(r.elapsed, milliseconds(400));
}

// With a 2 s base and attempt 8, the wait would run far past 500 ms. Ending sooner shows that Stop
// or a closed channel cuts it short, and that go_on is then false.
TEST(AisBackoff, StopOrAClosedChannelEndsTheWaitAtOnce) {
  AisTiming t;
  t.backoff_base = milliseconds(2000);
  for (bool close_instead : {false, true}) {
    SCOPED_TRACE(close_instead ? "closed" : "stop");
    boost::asio::io_context io;
    auto [sender, receiver] = shell::make_channel<AisControl>(io.get_executor());
    std::uint32_t attempt = 7;
    std::vector<Box> boxes = {{{1, 1}, {2, 2}}};
    // The sender is held in an optional so that reset() destroys it, which closes the channel.
    std::optional<shell::Sender<AisControl>> held(std::move(sender));
    const auto r = run_wait(io, attempt, receiver, boxes, t, [&] {
      auto timer = std::make_shared<boost::asio::steady_timer>(io, milliseconds(30));
      // Capturing `held` by reference is fine here because run_wait returns only after io.run,
      // while this scope still lives.
      timer->async_wait([timer, &held, close_instead](auto) {
        if (close_instead)
          held.reset();
        else
          held->send(AisControl{AisControl::Stop{}});
      });
    });
    EXPECT_FALSE(r.go_on);
    // The attempt is raised from 7 to 8 even though the wait is stopped.
    EXPECT_EQ(attempt, 8u);
    EXPECT_LT(r.elapsed, milliseconds(500));
  }
}

// At attempt 8 the counter stays put, and the zero base makes the wait end at once with go_on
// true.
TEST(AisBackoff, TheAttemptCounterStopsAtEight) {
  boost::asio::io_context io;
  auto [sender, receiver] = shell::make_channel<AisControl>(io.get_executor());
  AisTiming t;
  t.backoff_base = milliseconds(0);
  std::uint32_t attempt = 8;
  std::vector<Box> boxes;
  EXPECT_TRUE(run_wait(io, attempt, receiver, boxes, t).go_on);
  EXPECT_EQ(attempt, 8u);
}

// An escaped text read back as a JSON string must give the text byte for byte.
TEST(AisEscape, RoundTripsEveryByte) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  const std::vector<std::string> cases = {
      "",
      R"({"n":1,"s":"a\"b\\c"})",
      controls + "\x7F",
      "\xC3\x89TOILE \xE2\x80\xA8 \xF0\x9F\x9A\xA2",  // UTF-8 and U+2028 as they are
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(json(text).dump());
    // The escaper writes only the inside of a string, so the quotes are added here before parsing.
    std::string out = "\"";
    kavrel::ais_append_escaped(out, text);
    out += '"';
    EXPECT_EQ(json::parse(out).get<std::string>(), text);
    // Read as unsigned char, UTF-8 bytes are 0x80 or more and 0x7F is above 0x20, so only raw
    // control characters below 0x20 would fail.
    for (unsigned char ch : out) EXPECT_GE(ch, 0x20);  // no raw control character survives
  }
}

}  // namespace
