// The core facilities that act on the running program: application information, events,
// windows, web views and the process. Their commands arrive on the main thread, where window
// work belongs.
#include <algorithm>
#include <cctype>

#include "facilities/common.hpp"
#include "shell/facilities.hpp"

namespace shell {

namespace {

using facility::Args;

// Names of events and labels of windows: the characters that survive every route the name
// takes (script identifiers in the page, file names of saved window state).
bool is_name(std::string_view s) {
  // Empty names fail, and each byte must be alphanumeric or one of `-` `/` `:` `_`. So `app:ready`
  // passes, while `my event` fails on the space.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

// Success is answered with JSON null, failure with its error text.
void reply_void(Call& call, result<void> r) {
  if (r)
    call.reply.ok(nullptr);
  else
    call.reply.err(r.error());
}

// Same as reply_void, but for a result that carries a value, which is sent wrapped as JSON.
template <class T>
void reply_value(Call& call, result<T> r) {
  if (r)
    call.reply.ok(json(*r));
  else
    call.reply.err(r.error());
}

class AppFacility final : public facility::Base {
 public:
  AppFacility() : Base("app") {}

 protected:
  // Every answer here comes from the app's identity or a constant; none of these commands reads
  // arguments.
  bool handle(App& app, std::string_view command, Call& call, const ScopeLists*) override {
    const Identity& id = app.context().identity;
    if (command == "version")
      call.reply.ok(id.version);
    else if (command == "name")
      call.reply.ok(id.product_name);
    else if (command == "identifier")
      call.reply.ok(id.identifier);
    else if (command == "shell_version")
      call.reply.ok(std::string(shell_version));
    else if (command == "supports_multiple_windows")
      call.reply.ok(true);
    // The page keeps its own listeners; the commands exist so that the allow-list covers them.
    else if (command == "register_listener" || command == "remove_listener")
      call.reply.ok(nullptr);
    else
      return false;
    // Only the commands named above reach this line; the rest returned false, so Base::invoke
    // answers them with not_offered.
    return true;
  }
};

class EventFacility final : public facility::Base {
 public:
  EventFacility() : Base("event") {}

 protected:
  // All four commands check the event name first, so listen and unlisten still refuse a bad name
  // even though they do nothing else.
  bool handle(App& app, std::string_view command, Call& call, const ScopeLists*) override {
    if (command != "emit" && command != "emit_to" && command != "listen" && command != "unlisten")
      return false;
    const Args args(call);
    auto event = args.string("event");
    if (!event) return call.reply.err(event.error()), true;
    if (!is_name(*event))
      return call.reply.err(args.invalid("event",
                                         "event names hold only ASCII letters and digits, "
                                         "`-`, `/`, `:` and `_`")),
             true;
    // Listening happens in the page, which filters what it is sent.
    if (command == "listen" || command == "unlisten") return call.reply.ok(nullptr), true;
    // A missing payload reads as JSON null and is sent on as null.
    const json& payload = args.value("payload");
    if (command == "emit") {
      app.emit(*event, payload);
      return call.reply.ok(nullptr), true;
    }
    // The target may be a bare label string or an object with a string label field, e.g. "main" or
    // {"label": "main"}. Any other shape is a type error on target, and no event is sent.
    const json& target = args.value("target");
    std::string label;
    if (target.is_string())
      label = target.get<std::string>();
    else if (target.is_object() && target.contains("label") && target["label"].is_string())
      label = target["label"].get<std::string>();
    else
      return call.reply.err(args.wrong_type("target", "a window label")), true;
    app.emit_to(label, *event, payload);
    call.reply.ok(nullptr);
    return true;
  }
};

class WindowFacility final : public facility::Base {
 public:
  WindowFacility() : Base("window") {}

 protected:
  bool handle(App& app, std::string_view command, Call& call, const ScopeLists*) override {
    // list needs no window, so it is answered before any label lookup.
    if (command == "list") {
      call.reply.ok(json(app.window_labels()));
      return true;
    }
    // Commands missing from this list are declined here, before any argument is read, and Base
    // answers them with not_offered.
    static constexpr std::string_view offered[] = {"show",          "unminimize",     "set_focus",
                                                   "is_fullscreen", "set_fullscreen", "is_visible",
                                                   "is_minimized",  "is_focused",     "title"};
    if (std::find(std::begin(offered), std::end(offered), command) == std::end(offered))
      return false;

    const Args args(call);
    auto label = args.optional_string("label");
    if (!label) return call.reply.err(label.error()), true;
    // Without a label the command acts on the window that made the call.
    const std::string name = label->value_or(call.window);
    auto w = app.window(name);
    // A label that names no open window fails before any window command runs.
    if (!w) return call.reply.err("window not found: " + name), true;

    if (command == "show")
      reply_void(call, w->show());
    else if (command == "unminimize")
      reply_void(call, w->unminimize());
    else if (command == "set_focus")
      reply_void(call, w->focus());
    else if (command == "is_fullscreen")
      reply_value(call, w->is_fullscreen());
    else if (command == "is_visible")
      reply_value(call, w->is_visible());
    else if (command == "is_minimized")
      reply_value(call, w->is_minimized());
    else if (command == "is_focused")
      reply_value(call, w->is_focused());
    else if (command == "title")
      reply_value(call, w->title());
    else if (command == "set_fullscreen") {
      // set_fullscreen is the only command that reads a second argument; a missing or non-boolean
      // value fails before the window is touched.
      auto on = args.boolean("value");
      if (!on) return call.reply.err(on.error()), true;
      reply_void(call, w->set_fullscreen(*on));
    }
    return true;
  }
};

// A page of the app origin, relative to its root: no scheme, no host, nothing that could make
// the new window load from anywhere else.
std::optional<std::string> app_page(std::string_view url) {
  // A protocol-relative `//host/x` is refused here, because it contains no colon and would
  // otherwise pass the scheme test below.
  if (url.empty() || url.substr(0, 2) == "//") return std::nullopt;
  // Control characters, space, DEL and backslash anywhere in the text refuse the whole url.
  for (unsigned char c : url)
    if (c < 0x21 || c == 0x7f || c == '\\') return std::nullopt;
  const auto first = url.find_first_of(":/?#");
  if (first != std::string_view::npos && url[first] == ':') return std::nullopt;
  // One leading slash is dropped, so `/index.html` and `index.html` give the same page.
  if (url.front() == '/') url.remove_prefix(1);
  return std::string(url);
}

class WebviewFacility final : public facility::Base {
 public:
  WebviewFacility() : Base("webview") {}

 protected:
  bool handle(App& app, std::string_view command, Call& call, const ScopeLists*) override {
    if (command == "create_window") {
      reply_void(call, create_window(app, call));
      return true;
    }
    if (command == "get_all_webviews") {
      // Every window carries one web view under its own label.
      json list = json::array();
      // Each entry repeats the window label as both the web view label and its window label.
      for (const auto& label : app.window_labels()) {
        json v = json::object();
        v["label"] = label;
        v["windowLabel"] = label;
        list.push_back(std::move(v));
      }
      call.reply.ok(std::move(list));
      return true;
    }
    return false;
  }

 private:
  // Checks run in order: label, duplicate, url, title, then sizes. The first failure becomes the
  // answer and no window is made.
  static result<void> create_window(App& app, const Call& call) {
    const Args args(call);
    auto label = args.string("label");
    if (!label) return fail(label.error());
    if (!is_name(*label))
      return fail(args.invalid(
          "label", "window labels hold only ASCII letters and digits, `-`, `/`, `:` and `_`"));
    // Labels must be unique, so a second create with a taken label fails instead of replacing the
    // window.
    if (app.window(*label)) return fail("a window labelled " + *label + " already exists");
    auto url = args.string("url");
    if (!url) return fail(url.error());
    auto page = app_page(*url);
    if (!page) return fail("url must be a page of the app: " + *url);
    auto title = args.optional_string("title");
    if (!title) return fail(title.error());

    WindowConfig config;
    // A new window looks like, and lives in the same session as, the window that opens it.
    if (const WindowConfig* opener = app.context().window(call.window)) {
      config.theme = opener->theme;
      config.background = opener->background;
      config.incognito = opener->incognito;
    }
    // When the opener window can report its own incognito state, that state overrides the flag
    // copied from its configuration.
    if (auto opener = app.window(call.window))
      if (auto private_session = opener->is_incognito()) config.incognito = *private_session;
    config.label = *label;
    config.url = *page;
    config.title = title->value_or(app.context().identity.product_name);
    config.create = false;
    // Width and height, when given, must be above zero and replace the values already in config. 0
    // fails; 800 is used as given.
    for (const auto& [key, slot] :
         {std::pair<const char*, double*>{"width", &config.width}, {"height", &config.height}}) {
      auto v = args.optional_number(key);
      if (!v) return fail(v.error());
      if (*v && **v <= 0) return fail(args.invalid(key, "a window size must be positive"));
      if (*v) *slot = **v;
    }
    // Minimums may be zero. Unlike width and height, the optional itself is stored, so an absent
    // minimum leaves the slot empty.
    for (const auto& [key, slot] :
         {std::pair<const char*, std::optional<double>*>{"minWidth", &config.min_width},
          {"minHeight", &config.min_height}}) {
      auto v = args.optional_number(key);
      if (!v) return fail(v.error());
      if (*v && **v < 0) return fail(args.invalid(key, "a window size must not be negative"));
      *slot = *v;
    }
    // The app's result is handed straight back, and handle() turns it into the reply.
    return app.create_window(config);
  }
};

class ProcessFacility final : public facility::Base {
 public:
  ProcessFacility() : Base("process") {}

 protected:
  bool handle(App& app, std::string_view command, Call& call, const ScopeLists*) override {
    if (command != "restart") return false;
    // The answer goes out first; the restart, queued after it, ends this process.
    call.reply.ok(nullptr);
    app.post([&app] { app.restart(); });
    return true;
  }
};

}  // namespace

std::unique_ptr<Facility> app_facility() {
  return std::make_unique<AppFacility>();
}
std::unique_ptr<Facility> event_facility() {
  return std::make_unique<EventFacility>();
}
std::unique_ptr<Facility> window_facility() {
  return std::make_unique<WindowFacility>();
}
std::unique_ptr<Facility> webview_facility() {
  return std::make_unique<WebviewFacility>();
}
std::unique_ptr<Facility> process_facility() {
  return std::make_unique<ProcessFacility>();
}

std::unique_ptr<Facility> unoffered_facility(std::string_view name) {
  return std::make_unique<facility::Unoffered>(name);
}

}  // namespace shell
