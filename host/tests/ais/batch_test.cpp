// The batch, its pool and the pacing by the windows' reports, without a connection.
#include <gtest/gtest.h>

#include "ais/batch.hpp"

namespace {

using kavrel::Batch;
using kavrel::Pacing;
using std::chrono::milliseconds;
using Clock = Pacing::Clock;

// hold() marks a point, and keep_held() drops what came after it: {"n":3} is lost, so the count
// falls from 3 to 2. The confirmation came before the mark, so holds_marker stays true.
TEST(AisBatch, JoinsMessagesAndKeepsOnlyWhatWasHeldBackWhenAsked) {
  Batch batch;
  EXPECT_TRUE(batch.append(R"({"n":1})", true));
  EXPECT_FALSE(batch.append("\xFF", true));  // not UTF-8: nothing appended
  EXPECT_TRUE(batch.append(R"({"MessageType":"SubscriptionConfirmation"})", true));
  batch.hold();
  EXPECT_TRUE(batch.held());
  EXPECT_TRUE(batch.append(R"({"n":3})", true));
  EXPECT_EQ(batch.messages(), 3u);

  batch.keep_held();
  EXPECT_EQ(batch.messages(), 2u);
  EXPECT_TRUE(batch.holds_marker());
  const auto text = batch.take();
  // take() joins the kept messages with commas inside brackets and adds no spaces.
  EXPECT_EQ(*text, R"([{"n":1},{"MessageType":"SubscriptionConfirmation"}])");
  // The next batch starts afresh, its buffer from the pool.
  EXPECT_FALSE(batch.held());
  EXPECT_EQ(batch.messages(), 0u);
  EXPECT_TRUE(batch.append(R"({"n":4})", false));
  // The marker flag does not carry over from the batch that take() emptied.
  EXPECT_FALSE(batch.holds_marker());
  EXPECT_EQ(*batch.take(), R"([{"n":4}])");
}

// Nine texts are appended and all are accepted. Only three are single JSON values and reach the
// array; the other six are counted by left_out: the truncated one, the empty one, the embedded
// NUL, the trailing bytes, the two values and the bare word.
TEST(AisBatch, LeavesOutWhatIsNotAJsonValueSoTheBatchStaysAnArray) {
  Batch batch;
  for (const std::string_view m :
       {std::string_view(R"({"n":1})"), std::string_view(R"({"n":)"), std::string_view(""),
        std::string_view("{\"s\":\"a\0b\"}", 11),
        std::string_view("{\"n\":1}\0{", 9), std::string_view(R"({"n":1} {"n":2})"),
        std::string_view("SubscriptionConfirmation"), std::string_view(R"( "text" )"),
        std::string_view("{\"s\":\"\xC3\x89\"}")})
    EXPECT_TRUE(batch.append(m, true)) << m;
  // Invalid UTF-8 is refused and counts neither as a message nor as left out.
  EXPECT_FALSE(batch.append("{\"s\":\"\xFF\"}", true));  // not UTF-8: refused, not counted
  EXPECT_EQ(batch.left_out(), 6u);
  EXPECT_EQ(batch.messages(), 3u);
  // A kept text keeps its own surrounding spaces, as with " "text" ".
  EXPECT_EQ(*batch.take(), "[{\"n\":1}, \"text\" ,{\"s\":\"\xC3\x89\"}]");
}

// The confirmation came after hold(), so keep_held() drops it, and holds_marker becomes false.
TEST(AisBatch, AHeldMarkDoesNotCarryTheMarkerThatCameAfterIt) {
  Batch batch;
  batch.append(R"({"n":1})", true);
  batch.hold();
  batch.append(R"({"MessageType":"SubscriptionConfirmation"})", true);
  batch.keep_held();
  EXPECT_FALSE(batch.holds_marker());
  EXPECT_EQ(*batch.take(), R"([{"n":1}])");
}

// One scripted call on Pacing; the fields a kind does not use stay zero or empty.
struct Step {
  enum Kind { hand_out, sent_to, taken_by, holding } kind;
  std::uint64_t batch;               // for sent_to and taken_by
  std::vector<std::string> windows;  // sent_to's windows, or taken_by's one
  milliseconds at;                   // since the start, for hand_out and holding
  bool holds;                        // for holding
};
Step out(milliseconds at = milliseconds(0)) { return {Step::hand_out, 0, {}, at, false}; }
Step sent(std::uint64_t batch, std::vector<std::string> windows) {
  return {Step::sent_to, batch, std::move(windows), milliseconds(0), false};
}
Step took(std::uint64_t batch, std::string window) {
  return {Step::taken_by, batch, {std::move(window)}, milliseconds(0), false};
}
Step holds(milliseconds at, bool holding) { return {Step::holding, 0, {}, at, holding}; }
using ms = milliseconds;

TEST(AisPacing, WaitsForEachWindowThatCountsAndDropsOneThatMissesTheWait) {
  const auto wait = milliseconds(100);
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Traced for "past the wait": batch 1 goes to main and pop, and only main takes it. At 100 ms,
  // holding is false because pop missed the 100 ms wait. Batch 2 then holds at 110 ms only until
  // main takes it, since pop no longer counts.
  const std::vector<Case> cases = {
      {"nothing out holds nothing", {holds(ms(0), false)}},
      {"out until its windows are known",
       {out(), holds(ms(50), true),
        sent(1, {}), holds(ms(50), false)}},
      {"until every window took it",
       {out(), sent(1, {"main", "pop"}), took(1, "main"),
        holds(ms(10), true), took(1, "pop"),
        holds(ms(10), false)}},
      {"a late answer to an older batch does not count for the new one",
       {out(), sent(1, {"main"}), took(1, "main"),
        out(), sent(2, {"main"}), took(1, "main"),
        holds(ms(10), true)}},
      {"past the wait the hung window stops counting, the other still does",
       {out(), sent(1, {"main", "pop"}), took(1, "main"),
        holds(ms(100), false),
        out(ms(100)), sent(2, {"main", "pop"}),
        holds(ms(110), true), took(2, "main"),
        holds(ms(110), false)}},
      {"a hung window counts again once it has caught up",
       {out(), sent(1, {"pop"}),
        holds(ms(100), false),
        out(ms(100)), sent(2, {"pop"}),
        took(1, "pop"),  // answers, but is still behind: it does not count yet
        holds(ms(110), false),
        out(ms(110)), sent(3, {"pop"}),
        took(2, "pop"), took(3, "pop"),  // caught up
        out(ms(120)), sent(4, {"pop"}),
        holds(ms(130), true)}},
      {"a window that went is not waited for",
       {out(), sent(1, {"main", "pop"}), took(1, "main"),
        out(ms(10)), sent(2, {"main"}),
        took(2, "main"), holds(ms(20), false)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pacing pacing(wait);
    // Every time is start plus an offset, so the cases never sleep and do not depend on the real
    // clock.
    const auto start = Clock::now();
    std::uint64_t handed = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& s = c.steps[i];
      switch (s.kind) {
        case Step::hand_out:
          // hand_out must number the batches 1, 2, 3 and so on, which the case scripts rely on in
          // sent and took.
          EXPECT_EQ(pacing.hand_out(start + s.at), ++handed);
          break;
        case Step::sent_to:
          pacing.sent_to(s.batch, s.windows);
          break;
        case Step::taken_by:
          // A taken_by step carries its single window as the first entry of windows.
          pacing.taken_by(s.batch, s.windows.at(0));
          break;
        case Step::holding:
          EXPECT_EQ(pacing.holding(start + s.at), s.holds);
          break;
      }
    }
  }
}

}  // namespace
