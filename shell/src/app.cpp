/*
 * Wires an application object to a backend. Builder collects facilities, callbacks, arguments,
 * state and a backend; build() moves them into a new App, initialises the backend, creates the
 * Runtime and then initialises each facility. App::run hands the backend a start-up function that
 * creates the configured windows and runs the set-up callback, aborting on either failure. Page
 * calls enter through route, which accepts only the app origin, bounds argument depth, authorizes
 * facility commands against the context's Acl and otherwise falls back to the command handler.
 * Window methods and event emitters forward by label to the backend, and emitters do their work
 * inside a task handed to the backend's post.
 */
#include "shell/app.hpp"

#include <cstdio>
#include <cstdlib>

#include "shell/acl.hpp"
#include "shell/backend.hpp"
#include "shell/json_read.hpp"
#include "shell/program.hpp"

namespace shell {

namespace {
// A function-local static, so the list exists on first use whatever the order of static
// initialisation; set_process_args writes it and process_args reads it.
std::vector<std::string>& args_store() {
  static std::vector<std::string> args;
  return args;
}
}  // namespace

// Copies argv[0] to argv[argc-1]. Call it before Builder::build, which falls back to these
// arguments when args() was never given.
void set_process_args(int argc, char** argv) {
  auto& a = args_store();
  a.assign(argv, argv + argc);
  (void)program_file();  // fixed now, before an update can be renamed over it
}
const std::vector<std::string>& process_args() { return args_store(); }

// XDG_CONFIG_HOME wins when set and non-empty, else HOME with ".config" appended, else nothing; an
// empty variable counts as unset. Example: XDG_CONFIG_HOME unset and HOME=/home/u gives
// /home/u/.config.
std::optional<std::filesystem::path> Backend::config_root() const {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::filesystem::path(x);
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".config";
  return std::nullopt;
}

// No text gives JSON null. A string payload becomes a JSON string holding the text as it is.
// Anything else is parsed with exceptions turned off, so malformed text yields nlohmann's
// discarded value instead of throwing.
json payload_value(const JsonText& payload) {
  if (!payload.text()) return json();
  return payload.is_string() ? json(*payload.text()) : json::parse(*payload.text(), nullptr, false);
}

// The report receives the full label list before any delivery, even when it is empty. The payload
// is decoded once and the same value goes to every label, with taken reported after each one.
void Backend::deliver_event_text(const std::vector<std::string>& labels, std::string_view event,
                                 const JsonText& payload, const DeliveryReport& report) {
  report.sent(labels);
  if (labels.empty()) return;
  const json value = payload_value(payload);
  for (const auto& label : labels) {
    deliver_event(label, event, value);
    report.taken(label);
  }
}

// ---- Window ----

namespace {
// The label is not checked here; what an unknown label does is up to the backend.
result<void> op(App& app, const std::string& label, WindowOp o) {
  return app.backend().window_op(label, o);
}
result<bool> query(App& app, const std::string& label, WindowQuery q) {
  return app.backend().window_query(label, q);
}
}  // namespace

result<void> Window::show() { return op(*m_app, m_label, WindowOp::show); }
result<void> Window::hide() { return op(*m_app, m_label, WindowOp::hide); }
result<void> Window::unminimize() { return op(*m_app, m_label, WindowOp::unminimize); }
result<void> Window::minimize() { return op(*m_app, m_label, WindowOp::minimize); }
result<void> Window::focus() { return op(*m_app, m_label, WindowOp::focus); }
result<void> Window::close() { return op(*m_app, m_label, WindowOp::close); }
// Fullscreen has a backend call of its own instead of a WindowOp.
result<void> Window::set_fullscreen(bool on) { return m_app->backend().set_fullscreen(m_label, on); }
result<bool> Window::is_fullscreen() { return query(*m_app, m_label, WindowQuery::fullscreen); }
result<bool> Window::is_visible() { return query(*m_app, m_label, WindowQuery::visible); }
result<bool> Window::is_minimized() { return query(*m_app, m_label, WindowQuery::minimized); }
result<bool> Window::is_focused() { return query(*m_app, m_label, WindowQuery::focused); }
result<bool> Window::is_incognito() { return query(*m_app, m_label, WindowQuery::incognito); }
result<std::string> Window::title() { return m_app->backend().window_title(m_label); }

// ---- App ----

App::~App() {
  // Tasks may still reference the app: stop them before anything else goes.
  if (m_runtime) m_runtime->shutdown();
}

// A Window is returned only for a label the backend lists right now, so an unknown label gives
// nullopt rather than a dangling handle.
std::optional<Window> App::window(std::string_view label) {
  for (const auto& l : m_backend->window_labels())
    if (l == label) return Window(*this, l);
  return std::nullopt;
}

std::vector<std::string> App::window_labels() { return m_backend->window_labels(); }

result<void> App::create_window(const WindowConfig& config) {
  return m_backend->create_window(config);
}

result<void> App::create_tray(TrayConfig config) { return m_backend->create_tray(std::move(config)); }
bool App::tray_shown() { return m_backend->tray_shown(); }

// The payload is copied into the task so it outlives the caller. Labels are read when the task
// runs, so a window created between emit and that moment also gets the event.
void App::emit(std::string_view event, const json& payload) {
  m_backend->post([this, e = std::string(event), p = payload] {
    for (const auto& label : m_backend->window_labels()) m_backend->deliver_event(label, e, p);
  });
}

void App::emit(std::string_view event, JsonText payload, DeliveryReport report) {
  m_backend->post([this, e = std::string(event), p = std::move(payload), r = std::move(report)] {
    m_backend->deliver_event_text(m_backend->window_labels(), e, p, r);
  });
}

// The label is not checked against the open windows; it goes to the backend exactly as given.
void App::emit_to(std::string_view label, std::string_view event, const json& payload) {
  m_backend->post([this, l = std::string(label), e = std::string(event), p = payload] {
    m_backend->deliver_event(l, e, p);
  });
}

void App::post(std::function<void()> fn) { m_backend->post(std::move(fn)); }
void App::exit(int code) { m_backend->exit(code); }
void App::restart() { m_backend->restart(m_args); }

// Example: a root of /home/u/.config and identifier "app.x" give /home/u/.config/app.x; no root
// gives nullopt.
std::optional<std::filesystem::path> App::config_folder() const {
  auto root = m_backend->config_root();
  if (!root) return std::nullopt;
  return *root / m_context.identity.identifier;
}

// Passes false and an empty default name, where pick_save_file passes true and the caller's name.
result<std::optional<std::filesystem::path>> App::pick_open_file(std::vector<FileFilter> filters) {
  return m_backend->pick_file(false, "", filters);
}

result<std::optional<std::filesystem::path>> App::pick_save_file(std::string default_name,
                                                                 std::vector<FileFilter> filters) {
  return m_backend->pick_file(true, default_name, filters);
}

void App::route(Call call) {
  // Only the application's own pages may reach the host or a facility: a foreign page that
  // somehow got the bridge gets nothing.
  const bool app_page = call.origin == app_origin;
  if (!app_page) {
    call.reply.err("calls are accepted only from the application's own pages");
    return;
  }
  // Every backend's calls pass here: arguments nested deeper than the JSON reader allows would
  // overflow the stack in the recursive copies and writes that decoding makes.
  if (const json* args = call.args()) {
    if (auto depth = check_json_depth(*args); !depth) {
      call.reply.err(depth.error());
      return;
    }
  }
  // The facility is the text before the first colon: "http:fetch" picks facility "http" with
  // command "fetch". Only the first facility of that name is consulted.
  if (auto colon = call.name.find(':'); colon != std::string::npos) {
    const std::string_view facility_name = std::string_view(call.name).substr(0, colon);
    for (const auto& f : m_facilities) {
      if (f->name() != facility_name) continue;
      // Without an Acl in the context an empty table stands in, so authorize sees no grants at
      // all.
      static const Acl empty;
      const Acl& acl = m_context.acl ? *m_context.acl : empty;
      auto granted = authorize(acl, call.name, call.window, app_page);
      if (!granted) {
        call.reply.err(granted.error());
        return;
      }
      const std::string command = call.name.substr(colon + 1);
      // The call is moved into the facility together with what authorize returned, so nothing
      // after this may touch it.
      f->invoke(*this, command, std::move(call), *granted);
      return;
    }
  }
  // A name without a colon, or with a prefix that no facility has, goes to the command handler;
  // when there is none, or it returns false, the call fails as not found.
  if (m_on_command && m_on_command(*this, call)) return;
  call.reply.err("Command " + call.name + " not found");
}

// Returns whether the event ended up vetoed. With no handler that is whatever the event already
// held.
bool App::deliver_window_event(const std::string& label, WindowEvent& event) {
  if (m_on_window_event) {
    Window w(*this, label);
    m_on_window_event(w, event);
  }
  return event.vetoed();
}

// The start-up function runs inside the backend's run. Windows flagged create are made in config
// order, and set-up runs only once all of them exist.
int App::run() {
  return m_backend->run([this] {
    for (const auto& w : m_context.windows) {
      if (!w.create) continue;
      if (auto r = create_window(w); !r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        std::abort();
      }
    }
    if (m_setup) {
      if (auto r = m_setup(*this); !r) {
        // A failed set-up leaves the program unusable; end at once, as a fault.
        std::fprintf(stderr, "%s\n", r.error().c_str());
        std::fflush(stderr);
        std::abort();
      }
    }
  });
}

// ---- Builder ----

Builder::Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

// Each setter returns the builder for chaining; build() moves every piece out, so one builder
// makes one App.
Builder& Builder::plugin(std::unique_ptr<Facility> facility) {
  m_facilities.push_back(std::move(facility));
  return *this;
}
Builder& Builder::setup(SetupFn fn) {
  m_setup = std::move(fn);
  return *this;
}
Builder& Builder::on_window_event(WindowEventFn fn) {
  m_on_window_event = std::move(fn);
  return *this;
}
Builder& Builder::invoke_handler(CommandFn fn) {
  m_on_command = std::move(fn);
  return *this;
}
Builder& Builder::args(std::vector<std::string> a) {
  m_args = std::move(a);
  return *this;
}
Builder& Builder::backend(std::unique_ptr<Backend> b) {
  m_backend = std::move(b);
  return *this;
}

// Order matters here. Arguments given to args() win over process_args. Facilities are moved into
// the app only after the backend's init succeeds, so on that failure they stay in the builder. The
// Runtime comes before facility init, and the destructor shuts it down first.
result<std::unique_ptr<App>> Builder::build(Context context) {
  if (!m_backend) return fail("no backend to run the application on");
  (void)program_file();
  std::unique_ptr<App> app(new App());
  app->m_context = std::move(context);
  app->m_args = m_args ? *m_args : process_args();
  app->m_backend = std::move(m_backend);
  app->m_setup = std::move(m_setup);
  app->m_on_window_event = std::move(m_on_window_event);
  app->m_on_command = std::move(m_on_command);
  for (auto& [type, value] : m_state) app->m_state.emplace(type, std::move(value));
  if (auto r = app->m_backend->init(*app); !r) return fail(r.error());
  app->m_runtime = std::make_unique<Runtime>();
  app->m_facilities = std::move(m_facilities);
  for (auto& f : app->m_facilities) f->init(*app);
  return app;
}

}  // namespace shell
