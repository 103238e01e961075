#pragma once
// The application handle: what set-up, handlers, commands and facilities may do with the
// running program. Window, tray and web-view work happens on the main thread; the handle's
// thread-safe entries (emit, post, exit, runtime, state) may be used from any thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "shell/acl.hpp"
#include "shell/context.hpp"
#include "shell/ipc.hpp"
#include "shell/result.hpp"
#include "shell/runtime.hpp"

namespace shell {

// The JSON text of an event's payload, written once by the emitter and handed to every window
// as it is: no copy, no second parse or escape on the way. A payload of tens of megabytes is
// shared, never duplicated per window. It is one of two kinds, each with its constructor.
class JsonText {
 public:
  // Text that is JSON already, in UTF-8.
  static JsonText of_json(std::shared_ptr<const std::string> text) {
    return JsonText(std::move(text), false);
  }
  // The JSON string whose value is `value` (UTF-8): a sender of a large string hands it over
  // unescaped, and it reaches the page without being escaped on the way.
  static JsonText of_string(std::shared_ptr<const std::string> value) {
    return JsonText(std::move(value), true);
  }
  const std::shared_ptr<const std::string>& text() const { return m_text; }
  // Whether text() is a string's value rather than JSON text.
  bool is_string() const { return m_string; }

 private:
  JsonText(std::shared_ptr<const std::string> text, bool string)
      : m_text(std::move(text)), m_string(string) {}
  std::shared_ptr<const std::string> m_text;
  bool m_string;
};

// What an emitter hears of one event on its way to the pages, on the main thread: first the
// windows it goes to (once, possibly none), then each of them whose page has run its listeners
// on it. A page that never finishes its listeners is never reported.
struct DeliveryReport {
  std::function<void(const std::vector<std::string>& windows)> sent_to;
  std::function<void(const std::string& window)> taken_by;

  void sent(const std::vector<std::string>& windows) const {
    if (sent_to) sent_to(windows);
  }
  void taken(const std::string& window) const {
    if (taken_by) taken_by(window);
  }
};

class App;
class Backend;

// A window, named by its label. Operations fail with a text when no such window exists.
class Window {
 public:
  Window(App& app, std::string label) : m_app(&app), m_label(std::move(label)) {}
  const std::string& label() const { return m_label; }
  App& app() const { return *m_app; }

  result<void> show();
  result<void> hide();
  result<void> unminimize();
  result<void> minimize();
  result<void> focus();
  result<void> close();
  result<void> set_fullscreen(bool on);
  result<bool> is_fullscreen();
  result<bool> is_visible();
  result<bool> is_minimized();
  result<bool> is_focused();
  // Whether the window's web view keeps nothing beyond the process (a private session).
  result<bool> is_incognito();
  result<std::string> title();

 private:
  App* m_app;
  std::string m_label;
};

enum class WindowEventKind { close_requested, destroyed, resized, moved, focused, theme_changed };

// A close request can be vetoed by the handler; other events are notices.
class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind k) : m_kind(k) {}
  WindowEventKind kind() const { return m_kind; }
  void veto() { m_vetoed = true; }
  bool vetoed() const { return m_vetoed; }

 private:
  WindowEventKind m_kind;
  bool m_vetoed = false;
};

struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
};

enum class MouseButton { left, right, middle };
enum class ButtonState { up, down };

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave } kind = Kind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
};

struct TrayConfig {
  std::string id;
  std::string tooltip;
  std::optional<Icon> icon;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = false;
  std::function<void(App&, const std::string& item_id)> on_menu;
  std::function<void(App&, const TrayIconEvent&)> on_icon;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// A shell facility reached by the page as "<facility>:<command>".
class Facility {
 public:
  virtual ~Facility() = default;
  virtual std::string_view name() const = 0;
  virtual void init(App&) {}
  // Runs one granted command (the name after "<facility>:"). `scope` is the command scope of
  // the grant, or null when it has none. The facility owns the call and must answer it.
  virtual void invoke(App& app, std::string_view command, Call call, const ScopeLists* scope) = 0;
};

using SetupFn = std::function<result<void>(App&)>;
using WindowEventFn = std::function<void(Window&, WindowEvent&)>;
// Returns false when the name is not one of the handler's commands; the call is then still
// owned by the shell, which refuses it.
using CommandFn = std::function<bool(App&, Call&)>;

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Context& context() const { return m_context; }
  Runtime& runtime() { return *m_runtime; }
  const std::vector<std::string>& args() const { return m_args; }

  // Managed state: at most one object per type.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard l(m_state_mutex);
    return m_state.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard l(m_state_mutex);
    auto it = m_state.find(std::type_index(typeid(T)));
    if (it == m_state.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // ---- main thread only ----
  std::optional<Window> window(std::string_view label);
  std::vector<std::string> window_labels();
  result<void> create_window(const WindowConfig& config);
  result<void> create_tray(TrayConfig config);
  // Whether a tray icon of this program is shown to the user now.
  bool tray_shown();

  // ---- any thread ----
  // Sends an event to every window's listeners, or to the one window named. A payload given
  // as text can be followed to the pages with a report.
  void emit(std::string_view event, const json& payload);
  void emit(std::string_view event, JsonText payload, DeliveryReport report = {});
  void emit_to(std::string_view label, std::string_view event, const json& payload);
  void post(std::function<void()> fn);
  void exit(int code);
  // Runs the shell's clean-up, starts the program again with this process's arguments and
  // ends this process with exit code 0 (also when the new process cannot be started).
  void restart();
  // The per-user configuration folder named after the identifier; not created here.
  std::optional<std::filesystem::path> config_folder() const;

  // File dialogs. They block the calling thread until the user closes them, so call them from
  // the runtime's blocking pool or a task, never from the main thread. Nothing means cancelled.
  result<std::optional<std::filesystem::path>> pick_open_file(std::vector<FileFilter> filters);
  result<std::optional<std::filesystem::path>> pick_save_file(std::string default_name,
                                                              std::vector<FileFilter> filters);

  // Routes one call from a page (main thread). Used by the backends.
  void route(Call call);
  // Delivers a window event to the handler and acts on the verdict (main thread).
  bool deliver_window_event(const std::string& label, WindowEvent& event);
  Backend& backend() { return *m_backend; }
  const std::vector<std::unique_ptr<Facility>>& facilities() const { return m_facilities; }
  // The app origin that pages are served from, e.g. "app://main".
  static constexpr std::string_view app_origin = "app://main";

  int run();

 private:
  friend class Builder;
  App() = default;

  Context m_context;
  std::unique_ptr<Runtime> m_runtime;
  std::unique_ptr<Backend> m_backend;
  std::vector<std::unique_ptr<Facility>> m_facilities;
  mutable std::mutex m_state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> m_state;
  SetupFn m_setup;
  WindowEventFn m_on_window_event;
  CommandFn m_on_command;
  std::vector<std::string> m_args;
};

enum class BackendKind { gtk, headless };

class Builder {
 public:
  Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  ~Builder();

  Builder& plugin(std::unique_ptr<Facility> facility);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    m_state.emplace_back(std::type_index(typeid(T)), std::move(value));
    return *this;
  }
  Builder& setup(SetupFn fn);
  Builder& on_window_event(WindowEventFn fn);
  Builder& invoke_handler(CommandFn fn);
  Builder& args(std::vector<std::string> args);
  Builder& backend(std::unique_ptr<Backend> backend);

  // Builds the application: the backend (GTK when none was given), the runtime and the
  // facilities. Fails with the backend's text.
  result<std::unique_ptr<App>> build(Context context);

 private:
  std::vector<std::unique_ptr<Facility>> m_facilities;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> m_state;
  SetupFn m_setup;
  WindowEventFn m_on_window_event;
  CommandFn m_on_command;
  std::optional<std::vector<std::string>> m_args;
  std::unique_ptr<Backend> m_backend;
};

// The process's command-line arguments as the shell saw them at start (argv[0] included).
void set_process_args(int argc, char** argv);
const std::vector<std::string>& process_args();

}  // namespace shell
