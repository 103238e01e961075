#pragma once
// The batch the relay gathers between flushes, the pool its buffers come back to, and the
// pacing that holds the next batch back while the windows' pages are still busy with the last.
// No sockets here: the relay loop drives these.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel {

// Batch texts come back here once every holder has let go, so the next batch but one is
// written into pages that are already mapped instead of tens of fresh megabytes each tick. One
// spare is kept: with the batch in progress and the one being delivered, that is all a steady
// stream needs. Texts come back on any thread.
class BatchPool {
 public:
  std::string get();
  // A handle that gives the text back to the pool when the last holder lets go.
  static std::shared_ptr<const std::string> hand_out(const std::shared_ptr<BatchPool>& pool,
                                                     std::string text);

 private:
  std::mutex m_mutex;
  std::optional<std::string> m_spare;
};

// The batch in progress: the value of the batch event's payload, a JSON string, built as the
// messages arrive. It goes to the windows unescaped, so each message is copied from the read
// buffer once; the confirmation marker is looked for only until it is found. Every message in
// it is a JSON value, so the pages can always read the batch as an array: one message that is
// not would cost them every other message of its batch.
class Batch {
 public:
  // False, with nothing appended, for a message that is not UTF-8. A UTF-8 message that is not
  // a JSON value is left out and counted.
  bool append(std::string_view message, bool look_for_marker);
  std::size_t messages() const { return m_messages; }
  std::uint64_t left_out() const { return m_left_out; }
  std::size_t size() const { return m_text.size(); }
  bool holds_marker() const { return m_marker; }

  // The pages held the batch back at a tick: what it holds now is owed to them, whatever
  // comes after.
  void hold();
  bool held() const { return m_held.messages > 0; }
  // Keeps only what was held back at a tick, dropping what came after.
  void keep_held();

  // Ends the text and hands it over, to come back to the pool once delivered; the batch
  // starts again empty.
  std::shared_ptr<const std::string> take();

 private:
  struct Mark {
    std::size_t size = 0;
    std::size_t messages = 0;
    bool marker = false;
  };
  std::shared_ptr<BatchPool> m_pool = std::make_shared<BatchPool>();
  std::string m_text;  // "[" and the messages so far, joined with ","; "]" ends it at take()
  std::size_t m_messages = 0;
  bool m_marker = false;
  Mark m_held;
  std::uint64_t m_left_out = 0;
};

// Which windows the batch handed out last still waits for. It waits for every window it went
// to, except one that has missed a delivery wait: that window stops counting until it has
// taken every batch sent to it, so that one hung page does not slow the others.
class Pacing {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Pacing(Clock::duration wait) : m_wait(wait) {}

  // A batch goes out now; answers its number, for the reports on it.
  std::uint64_t hand_out(Clock::time_point now);
  // The windows batch `batch` went to; windows that are not among them have gone.
  void sent_to(std::uint64_t batch, const std::vector<std::string>& windows);
  void taken_by(std::uint64_t batch, const std::string& window);

  // Whether the batch handed out last still holds the next one back. Past the wait, the
  // windows it still waits for stop counting, and it holds nothing back any more.
  bool holding(Clock::time_point now);
  // When holding() gives up at the latest.
  Clock::time_point wait_end() const { return m_handed_at + m_wait; }

 private:
  struct Window {
    std::uint64_t sent = 0;   // the last batch sent to it
    std::uint64_t taken = 0;  // the last batch it has taken
    bool counts = true;
  };
  bool waits_for(const Window& w) const { return w.counts && w.sent == m_handed && w.taken < m_handed; }

  Clock::duration m_wait;
  std::map<std::string, Window> m_windows;
  std::uint64_t m_handed = 0;  // the number of the batch handed out last
  bool m_out = false;          // and it may still hold the next one back
  bool m_addressed = false;    // its windows are known
  Clock::time_point m_handed_at;
};

}  // namespace kavrel
