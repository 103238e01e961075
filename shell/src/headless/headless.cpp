// The headless backend: windows are records, the page is played by the test through the
// harness, and the "main thread" is the loop thread the harness starts.
#include "shell/headless.hpp"

#include <algorithm>

namespace shell::headless {

// A backend with no toolkit. Windows are plain records in a map, and run() drains a queue of
// posted functions on whichever thread calls it. m_mutex guards the queue, the exit code and the
// restart arguments. The recursive m_records guards the window, tray and dialog records.
class HeadlessBackend final : public Backend {
 public:
  explicit HeadlessBackend(std::optional<std::filesystem::path> config_root)
      : m_config_root(std::move(config_root)) {}

  result<void> init(App& app) override {
    m_app = &app;
    return {};
  }

  int run(std::function<void()> on_started) override {
    m_loop_thread = std::this_thread::get_id();
    // Set-up runs before the started promise is fulfilled, so Harness::start does not return until
    // it has finished, or its ten seconds run out.
    on_started();
    m_started.set_value();
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock l(m_mutex);
        // Once an exit code is set, the loop leaves at its next wait, even if functions are still
        // queued.
        m_cv.wait(l, [&] { return m_exit_code || !m_queue.empty(); });
        if (m_exit_code) break;
        fn = std::move(m_queue.front());
        m_queue.pop_front();
      }
      // The function runs with the lock released, so it may itself call post() or exit() on this
      // non-recursive mutex.
      fn();
    }
    std::lock_guard l(m_mutex);
    // Work still queued at exit is dropped without ever running.
    m_queue.clear();
    return *m_exit_code;
  }

  void exit(int code) override {
    std::lock_guard l(m_mutex);
    // The first code wins: exit(3) followed by exit(0) makes run() return 3.
    if (!m_exit_code) m_exit_code = code;
    m_cv.notify_all();
  }

  void post(std::function<void()> fn) override {
    std::lock_guard l(m_mutex);
    // After exit(), posted functions are dropped without a word.
    if (m_exit_code) return;
    m_queue.push_back(std::move(fn));
    m_cv.notify_all();
  }

  void restart(const std::vector<std::string>& args) override {
    {
      std::lock_guard l(m_mutex);
      // The arguments are stored for restarted() to report; the exit code stays 0 unless an
      // earlier exit() set one.
      m_restarted = args;
    }
    exit(0);
  }

  result<void> create_window(const WindowConfig& config) override {
    std::lock_guard l(m_records);
    // Labels must be unique. A duplicate is refused and leaves the existing record alone.
    if (m_windows.count(config.label))
      return fail("a window labelled " + config.label + " already exists");
    WindowRecord r;
    r.config = config;
    r.visible = config.visible;
    // A focused new window does not take focus away from the others; only WindowOp::focus does
    // that.
    r.focused = config.focus;
    // The map is sorted by label, so creation order is kept apart: making "b" then "a" lists "b",
    // "a".
    m_order.push_back(config.label);
    m_windows.emplace(config.label, std::move(r));
    return {};
  }

  std::vector<std::string> window_labels() override {
    std::lock_guard l(m_records);
    return m_order;
  }

  result<void> window_op(const std::string& label, WindowOp op) override {
    // Close is handled before the lock is taken, so that destroy() can deliver its event with
    // m_records released.
    if (op == WindowOp::close) {
      if (!has(label)) return no_window(label);
      destroy(label);
      return {};
    }
    std::lock_guard l(m_records);
    auto* w = find(label);
    if (!w) return no_window(label);
    switch (op) {
      case WindowOp::show: w->visible = true; break;
      // Hiding or minimizing a window also takes its focus away.
      case WindowOp::hide: w->visible = false; w->focused = false; break;
      case WindowOp::unminimize: w->minimized = false; break;
      case WindowOp::minimize: w->minimized = true; w->focused = false; break;
      case WindowOp::focus:
        // Focus is exclusive: every other record loses it first.
        for (auto& [k, other] : m_windows) other.focused = false;
        w->focused = true;
        break;
      // Close returned above; this case only completes the switch.
      case WindowOp::close: break;
    }
    return {};
  }

  result<bool> window_query(const std::string& label, WindowQuery q) override {
    std::lock_guard l(m_records);
    auto* w = find(label);
    if (!w) return no_window(label);
    switch (q) {
      case WindowQuery::fullscreen: return w->fullscreen;
      case WindowQuery::visible: return w->visible;
      case WindowQuery::minimized: return w->minimized;
      case WindowQuery::focused: return w->focused;
      case WindowQuery::incognito: return w->config.incognito;
    }
    return false;
  }

  result<void> set_fullscreen(const std::string& label, bool on) override {
    std::lock_guard l(m_records);
    auto* w = find(label);
    if (!w) return no_window(label);
    w->fullscreen = on;
    return {};
  }

  result<std::string> window_title(const std::string& label) override {
    std::lock_guard l(m_records);
    auto* w = find(label);
    if (!w) return no_window(label);
    return w->config.title;
  }

  result<void> create_tray(TrayConfig config) override {
    std::lock_guard l(m_records);
    // Only one tray is kept, and a second call replaces the first.
    m_tray = std::move(config);
    return {};
  }

  bool tray_shown() override {
    std::lock_guard l(m_records);
    // m_tray_host starts true, so a created tray counts as shown until the test reports that no
    // host is present.
    return m_tray && m_tray_host;
  }
  void set_tray_host(bool present) {
    std::lock_guard l(m_records);
    m_tray_host = present;
  }

  void deliver_event(const std::string& label, std::string_view event, const json& payload) override {
    std::lock_guard l(m_records);
    // An event for a label with no window is dropped.
    if (auto* w = find(label)) w->events.emplace_back(std::string(event), payload);
  }

  // Each window's page takes an event as it arrives, unless the test holds that window: its
  // reports then wait until the test lets go.
  void deliver_event_text(const std::vector<std::string>& labels, std::string_view event,
                          const JsonText& payload, const DeliveryReport& report) override {
    std::vector<std::string> windows;
    // Only labels with a window are kept; report.sent hears just those, and an empty list ends the
    // delivery there.
    for (const auto& label : labels)
      if (has(label)) windows.push_back(label);
    report.sent(windows);
    if (windows.empty()) return;
    // The payload is parsed once and shared by every window.
    const json value = payload_value(payload);
    for (const auto& label : windows) {
      deliver_event(label, event, value);
      if (auto held = m_held_reports.find(label); held != m_held_reports.end())
        held->second.emplace_back(report, label);
      else
        report.taken(label);
    }
  }
  // try_emplace leaves any reports already held in place when a window is held twice.
  void hold_events(const std::string& label) { m_held_reports.try_emplace(label); }
  void release_events(const std::string& label) {
    // Extracting the entry ends the hold, so later events are taken at once. Releasing a window
    // that is not held does nothing.
    auto held = m_held_reports.extract(label);
    if (held.empty()) return;
    for (const auto& [report, window] : held.mapped()) report.taken(window);
  }

  result<std::optional<std::filesystem::path>> pick_file(
      bool save, const std::string& default_name, const std::vector<FileFilter>& filters) override {
    (void)save;
    std::lock_guard l(m_records);
    // Every request is recorded, whether or not an answer was scripted.
    m_dialogs.emplace_back(default_name, filters);
    // With no scripted answer, the dialog yields no path.
    if (m_dialog_answers.empty()) return std::optional<std::filesystem::path>();
    // Scripted answers are used in the order script_dialog queued them.
    auto a = std::move(m_dialog_answers.front());
    m_dialog_answers.pop_front();
    return a;
  }

  std::optional<std::filesystem::path> config_root() const override { return m_config_root; }

  // ---- for the harness (main thread unless noted) ----

  // The user asks to close a window: the handler may veto, else the window goes.
  void user_close(const std::string& label) {
    if (!has(label)) return;
    WindowEvent e(WindowEventKind::close_requested);
    // A true result from the app keeps the window; only false destroys it.
    if (!m_app->deliver_window_event(label, e)) destroy(label);
  }

  void destroy(const std::string& label) {
    {
      std::lock_guard l(m_records);
      // The record is gone before the destroyed event is delivered, so handlers of that event no
      // longer find the window.
      m_windows.erase(label);
      m_order.erase(std::remove(m_order.begin(), m_order.end(), label), m_order.end());
    }
    WindowEvent e(WindowEventKind::destroyed);
    m_app->deliver_window_event(label, e);
  }

  std::optional<WindowRecord> record(const std::string& label) {
    std::lock_guard l(m_records);
    auto* w = find(label);
    // A copy is returned, so the test can read it while the loop goes on changing the live record.
    return w ? std::optional<WindowRecord>(*w) : std::nullopt;
  }
  std::optional<TrayConfig> tray() {
    std::lock_guard l(m_records);
    return m_tray;
  }
  void script_dialog(DialogAnswer a) {
    std::lock_guard l(m_records);
    m_dialog_answers.push_back(std::move(a));
  }
  std::vector<std::pair<std::string, std::vector<FileFilter>>> dialogs() {
    std::lock_guard l(m_records);
    return m_dialogs;
  }
  std::optional<std::vector<std::string>> restarted() {
    std::lock_guard l(m_mutex);
    return m_restarted;
  }
  std::future<void> started() { return m_started.get_future(); }
  App& app() { return *m_app; }

 private:
  // Takes no lock of its own, so callers must hold m_records.
  WindowRecord* find(const std::string& label) {
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : &it->second;
  }
  // Takes the lock itself and can therefore be called from outside it.
  bool has(const std::string& label) {
    std::lock_guard l(m_records);
    return m_windows.count(label) != 0;
  }
  static tl::unexpected<std::string> no_window(const std::string& label) {
    return fail("window not found: " + label);
  }

  App* m_app = nullptr;
  std::optional<std::filesystem::path> m_config_root;
  std::thread::id m_loop_thread;
  std::promise<void> m_started;

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_queue;
  std::optional<int> m_exit_code;
  std::optional<std::vector<std::string>> m_restarted;

  std::recursive_mutex m_records;
  std::map<std::string, WindowRecord> m_windows;
  std::vector<std::string> m_order;
  std::optional<TrayConfig> m_tray;
  bool m_tray_host = true;
  std::deque<DialogAnswer> m_dialog_answers;
  std::vector<std::pair<std::string, std::vector<FileFilter>>> m_dialogs;
  // The windows whose pages are held busy, with the reports they owe (main thread).
  std::map<std::string, std::vector<std::pair<DeliveryReport, std::string>>> m_held_reports;
};

result<std::unique_ptr<Harness>> Harness::start(Builder builder, Context context,
                                                std::vector<std::string> args,
                                                std::optional<std::filesystem::path> config_root) {
  auto backend = std::make_unique<HeadlessBackend>(std::move(config_root));
  // The builder takes ownership of the backend, so a raw pointer is kept to reach the harness-only
  // methods. It stays valid as long as m_app lives.
  HeadlessBackend* raw = backend.get();
  builder.backend(std::move(backend)).args(std::move(args));
  auto app = builder.build(std::move(context));
  if (!app) return fail(app.error());
  std::unique_ptr<Harness> h(new Harness());
  h->m_app = std::move(*app);
  h->m_backend = raw;
  // A shared future lets wait_exit() be called more than once.
  h->m_exit_future = h->m_exit.get_future().share();
  auto started = raw->started();
  // The loop thread runs the app and hands its exit code to the exit promise.
  h->m_loop = std::thread([hp = h.get()] { hp->m_exit.set_value(hp->m_app->run()); });
  // Set-up runs on the loop before it serves anything; a test starts after it.
  started.wait_for(std::chrono::seconds(10));
  return h;
}

Harness::~Harness() {
  // exit(0) changes nothing if an exit code is already set, and join waits for the loop thread to
  // finish.
  if (m_app) m_app->exit(0);
  if (m_loop.joinable()) m_loop.join();
}

std::optional<CallResult> Harness::call(const std::string& window, const std::string& name,
                                        json args, std::chrono::milliseconds timeout,
                                        std::string origin) {
  return call_and_wait(window, name, std::move(args), std::move(origin), timeout);
}

std::optional<CallResult> Harness::call_and_wait(const std::string& window,
                                                 const std::string& name,
                                                 std::variant<json, Bytes> payload,
                                                 std::string origin,
                                                 std::chrono::milliseconds timeout) {
  // Kept here too, so that a call the host never answers runs out the timeout.
  auto promise = std::make_shared<std::promise<CallResult>>();
  auto future = promise->get_future();
  send_call(window, name, std::move(payload), std::move(origin), promise);
  // On a timeout the answer is dropped. The Reply still holds the promise, so a late answer has
  // somewhere to go.
  if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return future.get();
}

std::future<CallResult> Harness::post_call(const std::string& window, const std::string& name,
                                           json args, std::string origin) {
  auto promise = std::make_shared<std::promise<CallResult>>();
  auto future = promise->get_future();
  send_call(window, name, std::move(args), std::move(origin), std::move(promise));
  return future;
}

void Harness::send_call(const std::string& window, const std::string& name,
                        std::variant<json, Bytes> payload, std::string origin,
                        std::shared_ptr<std::promise<CallResult>> promise) {
  Call c;
  c.name = name;
  c.payload = std::move(payload);
  c.window = window;
  c.origin = std::move(origin);
  // The Reply shares the promise rather than borrowing it, so it can be answered after the caller
  // has stopped waiting.
  c.reply = Reply([promise](bool ok, json v) { promise->set_value(CallResult{ok, std::move(v)}); });
  // Wrapping the Call in a shared_ptr makes the posted lambda copyable, as std::function needs,
  // whatever Call's own copy rules are.
  m_app->post([app = m_app.get(), c = std::make_shared<Call>(std::move(c))]() mutable {
    app->route(std::move(*c));
  });
}

std::optional<CallResult> Harness::call_bytes(const std::string& window, const std::string& name,
                                              Bytes bytes, std::chrono::milliseconds timeout) {
  // Byte calls always come from the app origin.
  return call_and_wait(window, name, std::move(bytes), std::string(App::app_origin), timeout);
}

void Harness::on_main(std::function<void(App&)> fn) {
  std::promise<void> done;
  auto f = done.get_future();
  // The calling thread blocks until the loop has run fn, or ten seconds have passed.
  m_app->post([&] {
    fn(*m_app);
    done.set_value();
  });
  f.wait_for(std::chrono::seconds(10));
}

void Harness::request_close(const std::string& label) {
  // The close is made on the loop thread, where the app's window handlers run.
  on_main([&](App&) { m_backend->user_close(label); });
}

void Harness::tray_icon_event(TrayIconEvent e) {
  on_main([&](App& app) {
    auto t = m_backend->tray();
    if (t && t->on_icon) t->on_icon(app, e);
  });
}

void Harness::tray_menu(const std::string& item_id) {
  on_main([&](App& app) {
    auto t = m_backend->tray();
    if (t && t->on_menu) t->on_menu(app, item_id);
  });
}

void Harness::hold_events(const std::string& label) {
  on_main([&](App&) { m_backend->hold_events(label); });
}
void Harness::release_events(const std::string& label) {
  on_main([&](App&) { m_backend->release_events(label); });
}

void Harness::minimize(const std::string& label) {
  // The minimize goes through the app's own backend, just as a call from the shell would.
  on_main([&](App& app) { (void)app.backend().window_op(label, WindowOp::minimize); });
}

std::optional<WindowRecord> Harness::window(const std::string& label) {
  // These read the records straight from the test thread, under m_records, without going through
  // the loop.
  return m_backend->record(label);
}
std::optional<TrayConfig> Harness::tray() { return m_backend->tray(); }
// The host flag changes at once, and the app is not told.
void Harness::set_tray_host(bool present) { m_backend->set_tray_host(present); }
void Harness::script_dialog(DialogAnswer answer) { m_backend->script_dialog(std::move(answer)); }
std::vector<std::pair<std::string, std::vector<FileFilter>>> Harness::dialogs_shown() {
  return m_backend->dialogs();
}

std::optional<int> Harness::wait_exit(std::chrono::milliseconds timeout) {
  if (m_exit_future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  // A shared future can be read repeatedly, so every call after exit returns the same code.
  return m_exit_future.get();
}

std::optional<std::vector<std::string>> Harness::restarted() { return m_backend->restarted(); }

}  // namespace shell::headless
