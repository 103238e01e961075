#pragma once
// The headless backend and a harness that plays the page: tests start the app on a loop
// thread of its own (its main thread), make calls as a window's page would, inject window and
// tray events, script the file dialogs, and read what each window received.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/backend.hpp"

namespace shell::headless {

struct WindowRecord {
  WindowConfig config;
  bool visible = true;
  bool minimized = false;
  bool focused = false;
  bool fullscreen = false;
  // Events delivered to this window's page, in order.
  std::vector<std::pair<std::string, json>> events;
};

struct CallResult {
  bool ok = false;
  json value;
};

// What the scripted file dialog answers next: a path, or nothing for a cancel.
using DialogAnswer = std::optional<std::filesystem::path>;

class HeadlessBackend;

class Harness {
 public:
  // Builds the app on the headless backend and runs its loop on a thread of its own.
  // Set-up runs there before start() returns. Fails with the build's text.
  static result<std::unique_ptr<Harness>> start(Builder builder, Context context,
                                                std::vector<std::string> args = {"kavrel"},
                                                std::optional<std::filesystem::path> config_root = {});
  ~Harness();

  // Calls a command as the page of `window` would and waits for the reply. Nothing when no
  // reply came within the timeout.
  std::optional<CallResult> call(const std::string& window, const std::string& name,
                                 json args = json::object(),
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                 std::string origin = std::string(App::app_origin));
  // The same without waiting: the call reaches the loop in the order of the posts, and its
  // reply comes through the future (broken when the host drops the call unanswered).
  std::future<CallResult> post_call(const std::string& window, const std::string& name,
                                    json args = json::object(),
                                    std::string origin = std::string(App::app_origin));
  std::optional<CallResult> call_bytes(const std::string& window, const std::string& name,
                                       Bytes bytes,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Runs fn on the app's main thread and waits for it.
  void on_main(std::function<void(App&)> fn);

  // Window and tray events as the user would cause them.
  void request_close(const std::string& label);
  void tray_icon_event(TrayIconEvent e);
  void tray_menu(const std::string& item_id);
  void minimize(const std::string& label);
  // A page busy with its listeners: events still reach the window's record, but the reports
  // that its page has taken them wait until release_events (main thread, both).
  void hold_events(const std::string& label);
  void release_events(const std::string& label);

  std::optional<WindowRecord> window(const std::string& label);
  std::optional<TrayConfig> tray();
  // Whether the desktop shows tray icons (it does unless told otherwise); a created tray is
  // shown only where it does.
  void set_tray_host(bool present);
  void script_dialog(DialogAnswer answer);
  // The filters and suggested names of the dialogs shown so far.
  std::vector<std::pair<std::string, std::vector<FileFilter>>> dialogs_shown();

  // The exit code, once the loop has ended; waits up to the timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The arguments of a restart, when one was asked for.
  std::optional<std::vector<std::string>> restarted();

  App& app() { return *m_app; }

 private:
  Harness() = default;
  std::optional<CallResult> call_and_wait(const std::string& window, const std::string& name,
                                          std::variant<json, Bytes> payload, std::string origin,
                                          std::chrono::milliseconds timeout);
  void send_call(const std::string& window, const std::string& name,
                 std::variant<json, Bytes> payload, std::string origin,
                 std::shared_ptr<std::promise<CallResult>> promise);
  std::unique_ptr<App> m_app;
  HeadlessBackend* m_backend = nullptr;
  std::thread m_loop;
  std::promise<int> m_exit;
  std::shared_future<int> m_exit_future;
};

}  // namespace shell::headless
