#pragma once
// One relay task under test: its own runtime, a recorder for its events and its control sender.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ais/ais.hpp"
#include "test_pki.hpp"
#include "ws_server.hpp"

namespace ais_test {

struct Event {
  Clock::time_point at;
  std::string name;
  shell::json payload;
};

class Recorder {
 public:
  // The events as one page sees them, which takes each at once.
  kavrel::AisEmit sink() {
    return [this](std::string_view name, shell::JsonText payload, shell::DeliveryReport report) {
      record(name, payload);
      report.sent({"page"});
      report.taken("page");
    };
  }
  void record(std::string_view name, const shell::JsonText& payload) {
    // Read back as a page would: a payload that is not JSON fails the test here, and a string
    // payload is the string as it is.
    auto value = payload.is_string() ? shell::json(*payload.text())
                                     : shell::json::parse(*payload.text());
    {
      std::lock_guard l(m_mutex);
      m_events.push_back(Event{Clock::now(), std::string(name), std::move(value)});
    }
    m_cv.notify_all();
  }
  std::vector<Event> events() const {
    std::lock_guard l(m_mutex);
    return m_events;
  }
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& pred,
                milliseconds timeout = milliseconds(5000)) const {
    std::unique_lock l(m_mutex);
    return m_cv.wait_for(l, timeout, [&] { return pred(m_events); });
  }
  // Waits for the n-th (1-based) status with this state.
  bool wait_status(const std::string& state, std::size_t n = 1,
                   milliseconds timeout = milliseconds(5000)) const {
    return wait_for(
        [&](const std::vector<Event>& evs) {
          std::size_t seen = 0;
          for (const auto& e : evs)
            if (e.name == "ais://status" && e.payload.at("state") == state) ++seen;
          return seen >= n;
        },
        timeout);
  }
  // (state, detail) of every status, in order.
  std::vector<std::pair<std::string, std::string>> statuses() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : events())
      if (e.name == "ais://status")
        out.emplace_back(e.payload.at("state").get<std::string>(),
                         e.payload.at("detail").get<std::string>());
    return out;
  }
  std::vector<Event> named(const std::string& name) const {
    std::vector<Event> out;
    for (const auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cv;
  std::vector<Event> m_events;
};

// Windows whose pages take the batches at their own pace, one after another, as a page runs
// its listeners: each window's `busy` says how long its page takes over its n-th batch
// (0-based), or nothing while it does not finish. Statuses are taken at once. Every event is
// recorded when emitted, as the pages receive them in that order.
class Pages {
 public:
  using Busy = std::function<std::optional<milliseconds>(std::size_t n)>;
  using Record = std::function<void(std::string_view name, const shell::JsonText& payload)>;

  Pages(Record record, std::vector<std::pair<std::string, Busy>> windows)
      : m_record(std::move(record)) {
    for (auto& [label, busy] : windows) {
      m_labels.push_back(label);
      m_windows.push_back(Window{label, std::move(busy), {}, {}, 0});
    }
    m_thread = std::thread([this] { run(); });
  }
  Pages(Recorder& recorder, std::vector<std::pair<std::string, Busy>> windows)
      : Pages([&recorder](std::string_view name,
                          const shell::JsonText& payload) { recorder.record(name, payload); },
              std::move(windows)) {}
  ~Pages() {
    {
      std::lock_guard l(m_mutex);
      m_stop = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }

  kavrel::AisEmit sink() {
    return [this](std::string_view name, shell::JsonText payload, shell::DeliveryReport report) {
      m_record(name, payload);
      report.sent(m_labels);
      {
        std::lock_guard l(m_mutex);
        for (auto& w : m_windows) w.queue.push_back(Item{Clock::now(), report, std::nullopt});
      }
      m_cv.notify_all();
    };
  }
  // A page's `busy` may answer otherwise now: look again.
  void nudge() { m_cv.notify_all(); }

 private:
  struct Item {
    Clock::time_point arrived;
    shell::DeliveryReport report;
    std::optional<Clock::time_point> done;
  };
  struct Window {
    std::string label;
    Busy busy;
    std::deque<Item> queue;
    Clock::time_point free_at{};
    std::size_t taken = 0;
  };

  void run() {
    std::unique_lock l(m_mutex);
    while (!m_stop) {
      auto next = Clock::time_point::max();
      for (auto& w : m_windows) {
        while (!w.queue.empty()) {
          auto& item = w.queue.front();
          if (!item.done) {
            const auto busy = w.busy(w.taken);
            if (!busy) break;
            item.done = std::max(item.arrived, w.free_at) + *busy;
          }
          if (*item.done > Clock::now()) {
            next = std::min(next, *item.done);
            break;
          }
          item.report.taken(w.label);
          w.free_at = *item.done;
          ++w.taken;
          w.queue.pop_front();
        }
      }
      if (next == Clock::time_point::max())
        m_cv.wait_for(l, milliseconds(20));  // a `busy` may change without a nudge
      else
        m_cv.wait_until(l, next);
    }
  }

  Record m_record;
  std::vector<std::string> m_labels;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<Window> m_windows;
  bool m_stop = false;
  std::thread m_thread;
};

inline kavrel::AisTiming fast_timing() {
  kavrel::AisTiming t;
  t.tick = milliseconds(20);
  t.resubscribe_gap = milliseconds(150);
  t.connect_budget = milliseconds(1000);
  t.backoff_base = milliseconds(10);
  t.backoff_cap = milliseconds(1000);
  return t;
}

// How many entries of the server's log are of `kind`.
inline std::size_t count(const std::vector<LogEntry>& log, LogEntry::Kind kind) {
  return static_cast<std::size_t>(
      std::count_if(log.begin(), log.end(), [&](const LogEntry& e) { return e.kind == kind; }));
}

// Every message relayed, in order, across all batches (the payloads are JSON arrays here).
inline std::vector<shell::json> relayed(const std::vector<Event>& events) {
  std::vector<shell::json> out;
  for (const auto& e : events)
    if (e.name == "ais://batch")
      for (auto& m : shell::json::parse(e.payload.get<std::string>())) out.push_back(m);
  return out;
}

inline std::vector<kavrel::Box> some_boxes(std::size_t n, double offset = 0) {
  std::vector<kavrel::Box> boxes;
  for (std::size_t i = 0; i < n; ++i)
    boxes.push_back(kavrel::Box{{10.0 + static_cast<double>(i) + offset, 20.5},
                                {11.0 + static_cast<double>(i) + offset, 21.25}});
  return boxes;
}

// A server with a localhost certificate from a fresh authority, and a relay pointed at it.
class RelayRun {
 public:
  explicit RelayRun(std::vector<ScriptedServer::Script> scripts, bool narrow_window = false)
      : m_server(TestAuthority::server_context(m_ca.issue({"localhost"}, {"127.0.0.1"})),
                 std::move(scripts), narrow_window) {}
  ~RelayRun() {
    if (m_control) m_control->send(kavrel::AisControl{kavrel::AisControl::Stop{}});
    wait_ended(milliseconds(5000));
    m_runtime.shutdown();
  }

  kavrel::RelayConfig config(kavrel::AisTiming timing = fast_timing()) const {
    return kavrel::RelayConfig{kavrel::AisEndpoint{"localhost", m_server.port(), "/v0/stream"},
                               m_ca.client_context(), timing};
  }

  void start(std::string key, std::vector<kavrel::Box> boxes,
             std::optional<kavrel::RelayConfig> cfg = std::nullopt) {
    start_with(m_recorder.sink(), std::move(key), std::move(boxes), std::move(cfg));
  }
  // The same with events going to `emit` instead of the recorder.
  void start_with(kavrel::AisEmit emit, std::string key, std::vector<kavrel::Box> boxes,
                  std::optional<kavrel::RelayConfig> cfg = std::nullopt) {
    auto [sender, receiver] = shell::make_channel<kavrel::AisControl>(m_runtime.executor());
    m_control = std::move(sender);
    auto shared = std::make_shared<const kavrel::RelayConfig>(cfg ? std::move(*cfg) : config());
    m_runtime.spawn(
        run(std::move(emit), shared, std::move(key), std::move(boxes), std::move(receiver)));
  }
  bool send(kavrel::AisControl c) { return m_control && m_control->send(std::move(c)); }
  bool send_boxes(std::vector<kavrel::Box> b) {
    return send(kavrel::AisControl{kavrel::AisControl::Boxes{std::move(b)}});
  }
  bool stop() { return send(kavrel::AisControl{kavrel::AisControl::Stop{}}); }
  void drop_control() { m_control.reset(); }

  bool wait_ended(milliseconds timeout) {
    std::unique_lock l(m_mutex);
    return m_cv.wait_for(l, timeout, [&] { return m_ended; });
  }
  bool ended() {
    std::lock_guard l(m_mutex);
    return m_ended;
  }

  Recorder& recorder() { return m_recorder; }
  ScriptedServer& server() { return m_server; }
  TestAuthority& authority() { return m_ca; }

 private:
  shell::task<void> run(kavrel::AisEmit emit, std::shared_ptr<const kavrel::RelayConfig> cfg,
                        std::string key, std::vector<kavrel::Box> boxes,
                        shell::Receiver<kavrel::AisControl> control) {
    co_await kavrel::ais_relay_task(m_runtime, std::move(emit), std::move(cfg), std::move(key),
                                    std::move(boxes), std::move(control));
    {
      std::lock_guard l(m_mutex);
      m_ended = true;
    }
    m_cv.notify_all();
  }

  Recorder m_recorder;
  TestAuthority m_ca;
  ScriptedServer m_server;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_ended = false;
  shell::Runtime m_runtime{2, 1};
  std::optional<shell::Sender<kavrel::AisControl>> m_control;
};

}  // namespace ais_test
