// The relay task: one coroutine owns the connection, the batch and the counters, and waits on
// the stream, the control channel, the ticker and the pages' reports on the batches. The
// connection's reader and writer run beside it on the relay's own thread.
#include <algorithm>
#include <array>
#include <random>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ais/ais.hpp"
#include "ais/batch.hpp"
#include "ais/connection.hpp"

namespace kavrel {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using shell::use_tuple;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

std::string connecting_detail() {
  return "Connecting to " + std::string(ais_service) + "\u2026";
}

std::string kept_closing_detail() {
  return std::string(ais_service) +
         " kept closing the connection before confirming the subscription. Check the API key in "
         "Settings (keys can take a few minutes to activate).";
}

void emit_quietly(const AisEmit& emit, std::string_view event, shell::JsonText payload,
                  shell::DeliveryReport report = {}) {
  try {
    if (emit) emit(event, std::move(payload), std::move(report));
  } catch (...) {
    // A window that cannot take the event must not stop the relay; the fault is still told.
    shell::log_task_exception("ais: an event to the pages", std::current_exception());
  }
}

// What the pages report on a batch, carried back to the relay's thread.
struct Receipt {
  std::uint64_t batch = 0;
  std::optional<std::vector<std::string>> sent_to;  // else:
  std::string taken_by;
};

// The connection's side of the relay: the batch in progress, which the reader fills. Messages
// do not wake the relay: they only matter at the next tick, which takes them all in arrival
// order. A batch that may go out before its tick and the end of the stream do wake it.
class Inbox final : public StreamSink {
 public:
  Inbox(asio::steady_timer& wake, std::size_t limit) : m_wake(wake), m_limit(limit) {}

  Batch batch;
  bool confirmed = false;  // the relay's flag, so the reader stops looking

  void ring() {
    // Also reaches a wait that is about to start: its expiry is already in the past.
    m_wake.expires_at(Clock::time_point::min());
  }
  bool full() const { return batch.size() >= m_limit; }
  // The batch goes out before its tick once the pages have the one before it: a full one, and
  // one that the pages held back at a tick. Anything else waits for a tick, so that a flood
  // reaches the pages in full batches, not each followed by a small one of what the reader
  // took meanwhile.
  bool early() const { return full() || batch.held(); }

  bool message(std::string_view bytes, bool) override { return batch.append(bytes, !confirmed); }
  bool has_room() const override { return !full(); }
  void after_read() override {
    if (early()) ring();
  }
  void changed() override { ring(); }

 private:
  asio::steady_timer& m_wake;
  std::size_t m_limit;
};

// The relay's whole state; its coroutines all run inside the one relay task.
class Relay {
 public:
  Relay(AisEmit emit, std::shared_ptr<const RelayConfig> config, std::string key,
        std::vector<Box> boxes, shell::Receiver<AisControl> control,
        const asio::any_io_executor& ex)
      : m_emit(std::move(emit)),
        m_config(std::move(config)),
        m_key(std::move(key)),
        m_boxes(std::move(boxes)),
        m_control(std::move(control)),
        m_rng(std::random_device{}()),
        m_pacing(m_config->timing.delivery_wait),
        m_wake(ex) {
    // The pages' reports come on the main thread, also after the relay has gone: the channel
    // then drops them.
    std::tie(m_receipt_sender, m_receipts) = shell::make_channel<Receipt>(ex);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  shell::task<void> run() {
    const auto& timing = m_config->timing;
    for (;;) {
      if (m_unconfirmed > 3) {
        // Close the channel first, so a start that follows this status always finds the
        // relay gone and starts a new one instead of handing its boxes to a dying task.
        m_control = shell::Receiver<AisControl>();
        status("error", kept_closing_detail());
        co_return;
      }
      status("connecting", connecting_detail());
      auto opened = co_await AisConnection::open(*m_config);
      if (auto* failure = std::get_if<AisConnection::Failure>(&opened)) {
        status("error", failure->detail);
      } else {
        auto conn = std::get<std::shared_ptr<AisConnection>>(std::move(opened));
        if (!co_await conn->subscribe(ais_subscription_message(m_key, m_boxes))) {
          const auto served = co_await serve(conn);
          if (served.leave == Leave::stopped) {
            status("closed", "Stopped");
            co_return;
          }
          m_unconfirmed = served.confirmed ? 0 : m_unconfirmed + 1;
        }
      }
      if (!co_await ais_backoff_wait(m_attempts, m_control, m_boxes, timing)) {
        status("closed", "Stopped");
        co_return;
      }
    }
  }

 private:
  enum class Leave { stopped, lost };
  enum class Source { end, control, tick };

  // One connection's state, from its subscription to its leave.
  struct Served {
    Leave leave = Leave::lost;
    bool confirmed = false;  // set at the leave, from the reader's flag
    std::optional<std::vector<Box>> pending;
    Clock::time_point last_subscription;
    bool told_open = false;    // a status has followed a batch of this connection
    bool status_owed = false;  // batches went out since the last status
    bool went_full = false;    // a full batch went out since the last tick
  };

  shell::task<Served> serve(std::shared_ptr<AisConnection> conn) {
    const auto& timing = m_config->timing;
    Inbox inbox(m_wake, m_config->backlog_limit);
    conn->start_reading(inbox);

    Served s;
    s.last_subscription = Clock::now();
    auto next_tick = Clock::now();
    std::array<Source, 3> order{Source::end, Source::control, Source::tick};
    bool left = false;

    while (!left) {
      take_receipts();
      std::shuffle(order.begin(), order.end(), m_rng);
      bool acted = false;
      for (const auto source : order) {
        if (source == Source::end) {
          if (!conn->ending()) continue;
          // What the pages held back at a tick goes out before the status that ends the
          // stream: at most what came since the last tick is lost with the connection.
          if (inbox.batch.held()) {
            inbox.batch.keep_held();
            flush(*conn, s, inbox);
          }
          if (!conn->ending()->quiet) status("error", conn->ending()->detail);
          s.leave = Leave::lost;
          left = true;
        } else if (source == Source::control) {
          AisControl c;
          const auto poll = m_control.try_recv(c);
          if (poll == shell::Receiver<AisControl>::Poll::empty) continue;
          if (poll == shell::Receiver<AisControl>::Poll::closed ||
              std::holds_alternative<AisControl::Stop>(c.value)) {
            s.leave = Leave::stopped;
            left = true;
          } else {
            s.pending = std::move(std::get<AisControl::Boxes>(c.value).boxes);
          }
        } else {
          const auto now = Clock::now();
          const bool due = now >= next_tick;
          if (!due && !(inbox.early() && !m_pacing.holding(now))) continue;
          // Missed ticks are made up back to back.
          if (due) next_tick += timing.tick;
          tick(*conn, s, inbox, due);
        }
        acted = true;
        break;
      }
      if (left || acted) continue;
      // Until the next tick, or, for a batch that is to go out early, until the pages' wait
      // runs out; a report from the pages, the stream or the control channel may come first.
      auto until = next_tick;
      if (inbox.early()) until = std::min(until, m_pacing.wait_end());
      m_wake.expires_at(until);
      co_await (m_control.ready() || m_receipts.ready() || m_wake.async_wait(use_tuple));
    }

    // The unflushed batch and the pending boxes go with the connection.
    conn->start_close();
    // The reader ends once the stream is closed; wait for it so nothing outlives the leave.
    while (!conn->done()) {
      m_wake.expires_at(Clock::time_point::max());
      co_await m_wake.async_wait(use_tuple);
    }
    s.confirmed = inbox.confirmed;
    co_return s;
  }

  void tick(AisConnection& conn, Served& s, Inbox& inbox, bool due) {
    const auto now = Clock::now();
    if (s.pending && now - s.last_subscription >= m_config->timing.resubscribe_gap) {
      m_boxes = std::move(*s.pending);
      s.pending.reset();
      // Queued, not waited for: a server that does not read must not keep the relay from
      // the stream and the control channel. A failed write ends the stream quietly.
      conn.resubscribe(ais_subscription_message(m_key, m_boxes));
      s.last_subscription = now;
    }
    // Under a flood, what a tick finds after a full batch is the start of the next full one.
    const bool flooding = due && std::exchange(s.went_full, false) && !inbox.batch.held();
    if (inbox.batch.messages() > 0 && !flooding) {
      if (!m_pacing.holding(now))
        flush(conn, s, inbox);
      else if (due)
        inbox.batch.hold();
    }
    // Statuses keep to the ticks, however the batches are paced: the pages hear the count at
    // every tick that has news, and at most once a tick.
    if (due && s.status_owed) open_status(s);
  }

  void flush(AisConnection& conn, Served& s, Inbox& inbox) {
    auto& batch = inbox.batch;
    if (batch.holds_marker()) inbox.confirmed = true;
    const bool full = inbox.full();
    m_messages += batch.messages();
    emit_quietly(m_emit, ais_batch_event, shell::JsonText::of_string(batch.take()),
                 report_on(m_pacing.hand_out(Clock::now())));
    conn.room_made();
    m_attempts = 0;
    if (full) s.went_full = true;
    // A batch between ticks carries no status of its own: each would cost every page a
    // repaint, many times a second under a flood; the next tick carries the count. The
    // connection's first batch does, so that the pages see it open at once.
    if (s.told_open)
      s.status_owed = true;
    else
      open_status(s);
  }

  void open_status(Served& s) {
    s.status_owed = false;
    s.told_open = true;
    status("open", std::to_string(m_boxes.size()) + " areas");
  }

  void status(std::string_view state, std::string_view detail) {
    emit_ais_status(m_emit, state, detail, m_messages);
  }

  shell::DeliveryReport report_on(std::uint64_t batch) {
    return shell::DeliveryReport{
        [box = m_receipt_sender, batch](const std::vector<std::string>& windows) mutable {
          box.send(Receipt{batch, windows, {}});
        },
        [box = m_receipt_sender, batch](const std::string& window) mutable {
          box.send(Receipt{batch, std::nullopt, window});
        }};
  }

  void take_receipts() {
    Receipt r;
    while (m_receipts.try_recv(r) == shell::Receiver<Receipt>::Poll::value) {
      if (r.sent_to)
        m_pacing.sent_to(r.batch, *r.sent_to);
      else
        m_pacing.taken_by(r.batch, r.taken_by);
    }
  }

  AisEmit m_emit;
  std::shared_ptr<const RelayConfig> m_config;
  std::string m_key;
  std::vector<Box> m_boxes;
  shell::Receiver<AisControl> m_control;
  std::minstd_rand m_rng;
  Pacing m_pacing;
  asio::steady_timer m_wake;  // the relay's wait, rung by the stream
  shell::Sender<Receipt> m_receipt_sender;
  shell::Receiver<Receipt> m_receipts;
  std::uint64_t m_messages = 0;
  std::uint32_t m_attempts = 0;
  std::uint32_t m_unconfirmed = 0;
};

shell::task<void> run_relay(AisEmit emit, std::shared_ptr<const RelayConfig> config,
                            std::string key, std::vector<Box> boxes,
                            shell::Receiver<AisControl> control) {
  Relay relay(std::move(emit), std::move(config), std::move(key), std::move(boxes),
              std::move(control), co_await asio::this_coro::executor);
  co_await relay.run();
}

}  // namespace

void emit_ais_status(const AisEmit& emit, std::string_view state, std::string_view detail,
                     std::uint64_t messages) {
  shell::json payload = shell::json::object();
  payload["state"] = state;
  payload["detail"] = detail;
  payload["messages"] = messages;
  // A detail is the service's or the client's text; should one ever hold bytes that are not
  // UTF-8, the page gets U+FFFD rather than the relay an exception.
  emit_quietly(emit, ais_status_event,
               shell::JsonText::of_json(std::make_shared<const std::string>(
                   payload.dump(-1, ' ', false, shell::json::error_handler_t::replace))));
}

shell::task<bool> ais_backoff_wait(std::uint32_t& attempt, shell::Receiver<AisControl>& control,
                                   std::vector<Box>& boxes, const AisTiming& timing) {
  attempt = std::min<std::uint32_t>(attempt + 1, 8);
  const auto delay = ais_backoff_delay(attempt, timing);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t jitter = ns < 0 ? 0 : static_cast<std::uint64_t>(ns % 1'000'000'000);
  const auto deadline = Clock::now() + ais_backoff_pick(delay, jitter);

  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    AisControl c;
    switch (control.try_recv(c)) {
      case shell::Receiver<AisControl>::Poll::closed:
        co_return false;
      case shell::Receiver<AisControl>::Poll::value:
        if (std::holds_alternative<AisControl::Stop>(c.value)) co_return false;
        boxes = std::move(std::get<AisControl::Boxes>(c.value).boxes);
        continue;
      case shell::Receiver<AisControl>::Poll::empty:
        break;
    }
    if (Clock::now() >= deadline) co_return true;
    timer.expires_at(deadline);
    co_await (control.ready() || timer.async_wait(use_tuple));
  }
}

shell::task<void> ais_relay_task(shell::Runtime& runtime, AisEmit emit,
                                 std::shared_ptr<const RelayConfig> config, std::string key,
                                 std::vector<Box> boxes, shell::Receiver<AisControl> control) {
  // Frames arrive tens of thousands of times a second, and each read completes through the
  // executor: on the shared workers every completion woke another worker through the reactor,
  // which cost the relay a third of its CPU. On one thread of its own a completion runs where
  // it was posted.
  co_await runtime.on_own_thread(run_relay(std::move(emit), std::move(config), std::move(key),
                                           std::move(boxes), std::move(control)));
}

std::shared_ptr<ssl::context> make_verifying_tls_context() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

RelayConfig production_relay_config() {
  auto tls = make_verifying_tls_context();
  boost::system::error_code ec;
  // Without the system store every handshake fails verification and says so in its status.
  tls->set_default_verify_paths(ec);
  return RelayConfig{AisEndpoint{std::string(ais_stream_host), std::string(ais_stream_port),
                                 std::string(ais_stream_path)},
                     std::move(tls), AisTiming{}};
}

}  // namespace kavrel
