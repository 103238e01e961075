#pragma once
// The port between the shell's core and a native toolkit. The GTK backend draws real windows
// with web views; the headless backend keeps windows as records so tests can play the page.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace shell {

enum class WindowOp { show, hide, unminimize, minimize, focus, close };
enum class WindowQuery { fullscreen, visible, minimized, focused, incognito };

class Backend {
 public:
  virtual ~Backend() = default;
  virtual result<void> init(App& app) = 0;
  // Runs the native event loop on the calling thread (the main thread) until exit() is asked
  // for; `on_started` runs once on the loop before anything else. Returns the exit code.
  virtual int run(std::function<void()> on_started) = 0;
  virtual void exit(int code) = 0;
  // Runs fn on the main thread, after the closures posted before it.
  virtual void post(std::function<void()> fn) = 0;
  // Ends the process after starting it again. Never returns in a real program.
  virtual void restart(const std::vector<std::string>& args) = 0;

  virtual result<void> create_window(const WindowConfig& config) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  virtual result<void> window_op(const std::string& label, WindowOp op) = 0;
  virtual result<bool> window_query(const std::string& label, WindowQuery q) = 0;
  virtual result<void> set_fullscreen(const std::string& label, bool on) = 0;
  virtual result<std::string> window_title(const std::string& label) = 0;

  virtual result<void> create_tray(TrayConfig config) = 0;
  // Whether the user can see a tray icon of this program now (main thread). A desktop with no
  // tray host shows none, and nothing the program does can change that.
  virtual bool tray_shown() = 0;

  // Delivers an event to the listeners of one window's page (main thread).
  virtual void deliver_event(const std::string& label, std::string_view event,
                             const json& payload) = 0;
  // The same for a payload already written as text, to each of the windows named (main
  // thread), telling `report` which windows it goes to and, as each page has run its
  // listeners, that window. The base reads the text once, delivers the value and reports each
  // window at once; a backend whose pages take text can pass it on untouched.
  virtual void deliver_event_text(const std::vector<std::string>& labels, std::string_view event,
                                  const JsonText& payload, const DeliveryReport& report);

  virtual result<std::optional<std::filesystem::path>> pick_file(
      bool save, const std::string& default_name, const std::vector<FileFilter>& filters) = 0;

  virtual std::optional<std::filesystem::path> config_root() const;
};

// The value of a payload given as text, for a backend whose pages take values.
json payload_value(const JsonText& payload);

std::unique_ptr<Backend> make_gtk_backend();  // defined only where the GTK backend is built

}  // namespace shell
