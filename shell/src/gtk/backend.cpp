// The GTK backend: the main loop, windows with web views, the app origin's contexts, the page
// bridge and the automation mode of test builds.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

#include "gtk/bridge.hpp"
#include "gtk/gtk_backend.hpp"
#include "gtk/icon_images.hpp"
#include "gtk/main_thread.hpp"
#include "shell/program.hpp"

namespace shell::gtk {

namespace {

tl::unexpected<std::string> no_window(const std::string& label) {
  return fail("window not found: " + label);
}

// The answer to one page call. WebKit's reply object and the script context it answers into
// may only be touched on the main thread; make_pending_reply's owner releases them there,
// whichever thread drops the last reference.
struct PendingReply {
  Handle<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply;
  GObjectPtr<JSCContext> js;

  // Main thread.
  void answer(const std::string& detail) {
    GObjectPtr<JSCValue> value = adopt(jsc_value_new_string(js.get(), detail.c_str()));
    webkit_script_message_reply_return_value(reply.get(), value.get());
  }
};

std::shared_ptr<PendingReply> make_pending_reply(WebKitScriptMessageReply* reply, JSCContext* js) {
  auto* pending = new PendingReply{
      Handle<WebKitScriptMessageReply, webkit_script_message_reply_unref>(
          webkit_script_message_reply_ref(reply)),
      adopt(static_cast<JSCContext*>(g_object_ref(js)))};
  return std::shared_ptr<PendingReply>(pending, [](PendingReply* p) {
    if (on_main_thread())
      delete p;
    else
      post_to_main([p] { delete p; });
  });
}

// ---- signal handlers: thin trampolines into the backend ----

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  w->backend->on_page_message(*w, value, reply);
  return TRUE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  return w->backend->on_close_requested(*w) ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  w->backend->on_destroyed(*w);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<ShellWindow*>(data)->state = event->new_window_state;
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  WindowEvent e(WindowEventKind::focused);
  w->backend->app().deliver_window_event(w->config.label, e);
  return FALSE;
}

void on_view_close_signal(WebKitWebView*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  w->backend->on_view_close(*w);
}

// New windows are made only through the shell, never by the page.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

void open_outside(const char* uri) {
  if (!g_str_has_prefix(uri, "http://") && !g_str_has_prefix(uri, "https://")) return;
  GErrorPtr error;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, out_ptr(error)))
    std::fprintf(stderr, "shell: cannot open %s: %s\n", uri, error_text(error.get()).c_str());
}

// The view stays on the app origin: a main-frame document from anywhere else is refused (and
// a web address goes to the system browser instead). WebKit asks the navigation question for
// subframes too, without saying which frame navigates, so the main frame is singled out at its
// response; subframes are left to the policy's frame-src.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      open_outside(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* uri =
          webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      if (is_app_page(uri ? uri : "")) return FALSE;
      if (uri) open_outside(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkBackend*>(data)->serve_app_request(request);
}

#ifdef SHELL_AUTOMATION
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<GtkBackend*>(data)->on_automation_view();
}

void on_automation_will_close(WebKitAutomationSession*, gpointer data) {
  static_cast<GtkBackend*>(data)->exit(0);
}

struct SessionInfo {
  GtkBackend* backend;
  std::string name;
  unsigned version[3];
};

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* info = static_cast<SessionInfo*>(data);
  WebKitApplicationInfo* app_info = webkit_application_info_new();
  webkit_application_info_set_name(app_info, info->name.c_str());
  webkit_application_info_set_version(app_info, info->version[0], info->version[1],
                                      info->version[2]);
  webkit_automation_session_set_application_info(session, app_info);
  webkit_application_info_unref(app_info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), info->backend);
  g_signal_connect(session, "will-close", G_CALLBACK(on_automation_will_close), info->backend);
}
#endif

std::string folder_name(const Identity& identity) {
  return identity.identifier.empty() ? std::string("shell") : identity.identifier;
}

}  // namespace

// ---- life cycle ----

GtkBackend::~GtkBackend() {
  destroy_windows(false);
}

result<void> GtkBackend::init(App& app) {
  m_app = &app;
  mark_main_thread();
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  const Context& ctx = app.context();
  if (!ctx.identity.product_name.empty()) g_set_application_name(ctx.identity.product_name.c_str());
  if (std::any_of(ctx.windows.begin(), ctx.windows.end(),
                  [](const WindowConfig& w) { return w.theme == Theme::dark; }))
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  if (ctx.default_icon) m_icon = icon_pixbuf(*ctx.default_icon);

#ifdef SHELL_AUTOMATION
  const auto& args = app.args();
  m_automation = std::find(args.begin(), args.end(), "--automation") != args.end();
#endif
  m_context = make_context(false);
  return {};
}

GObjectPtr<WebKitWebContext> GtkBackend::make_context(bool ephemeral) {
  GObjectPtr<WebKitWebsiteDataManager> data;
  if (ephemeral) {
    data = adopt(webkit_website_data_manager_new_ephemeral());
  } else {
    // The page's storage (IndexedDB, local storage, caches) lives in folders of its own,
    // named after the identifier, so it survives restarts and is shared by no other program.
    const std::string name = folder_name(m_app->context().identity);
    GCharPtr data_dir(g_build_filename(g_get_user_data_dir(), name.c_str(), nullptr));
    GCharPtr cache_dir(g_build_filename(g_get_user_cache_dir(), name.c_str(), nullptr));
    data = adopt(webkit_website_data_manager_new("base-data-directory", data_dir.get(),
                                                 "base-cache-directory", cache_dir.get(), nullptr));
  }
  auto ctx = adopt(webkit_web_context_new_with_website_data_manager(data.get()));
  // Each context knows only what it is told: the scheme, its flags and the sandbox are given
  // to the ephemeral contexts as well.
  webkit_web_context_set_sandbox_enabled(ctx.get(), TRUE);
  webkit_web_context_register_uri_scheme(ctx.get(), app_scheme, on_app_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme);
#ifdef SHELL_AUTOMATION
  if (m_automation && !ephemeral) {
    webkit_web_context_set_automation_allowed(ctx.get(), TRUE);
    const Identity& id = m_app->context().identity;
    auto info = std::make_unique<SessionInfo>(SessionInfo{this, id.product_name, {0, 0, 0}});
    std::sscanf(id.version.c_str(), "%u.%u.%u", &info->version[0], &info->version[1],
                &info->version[2]);
    g_signal_connect_data(ctx.get(), "automation-started", G_CALLBACK(on_automation_started),
                          give_user_data(std::move(info)), &drop_user_data<SessionInfo, GClosure*>,
                          GConnectFlags(0));
  }
#endif
  return ctx;
}

result<WebKitWebContext*> GtkBackend::web_context(bool incognito) {
  if (!incognito) return m_context.get();
  // One private session per process: every incognito window shares it, and it ends with the
  // process.
  if (!m_private_context) m_private_context = make_context(true);
  return m_private_context.get();
}

int GtkBackend::run(std::function<void()> on_started) {
  // Above the default priority, so it runs before anything posted or queued earlier.
  post_to_main(std::move(on_started), G_PRIORITY_HIGH);
  gtk_main();
  return m_exit_code.load();
}

void GtkBackend::exit(int code) {
  if (m_exiting.exchange(true)) return;  // the first request decides the code
  m_exit_code = code;
  post_to_main([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void GtkBackend::post(std::function<void()> fn) {
  post_to_main(std::move(fn));
}

void GtkBackend::restart(const std::vector<std::string>& args) {
  if (!on_main_thread()) {
    post_to_main([this, args] { restart(args); });
    return;
  }
  destroy_windows(true);
  m_trays.clear();
  // The new process is not waited for: this one ends now, with exit code 0 even when the new
  // one could not be started.
  if (auto started = start_program(args); !started)
    std::fprintf(stderr, "shell: cannot start the program again: %s\n", started.error().c_str());
  std::fflush(nullptr);
  std::exit(0);
}

// ---- windows ----

ShellWindow* GtkBackend::find(std::string_view label) {
  for (auto& w : m_windows)
    if (w->config.label == label) return w.get();
  return nullptr;
}

std::vector<std::string> GtkBackend::window_labels() {
  std::vector<std::string> labels;
  for (auto& w : m_windows) labels.push_back(w->config.label);
  return labels;
}

result<void> GtkBackend::create_window(const WindowConfig& config) {
  if (m_automation && config.label == "main" && !m_automation_main_made) {
    // The WebDriver session asks for the first browsing context; it becomes this window.
    m_automation_main = config;
    return {};
  }
  auto w = build_window(config, ViewKind::normal, true);
  if (!w) return fail(w.error());
  return {};
}

result<ShellWindow*> GtkBackend::build_window(const WindowConfig& config, ViewKind kind,
                                              bool load_page) {
  if (find(config.label)) return fail("a window labelled " + config.label + " already exists");
  // WebDriver controls views of the one context that allows automation only, so a private
  // window made for the session is an ephemeral view of that context instead: as private, but
  // not sharing its store with the session's other private windows.
  const bool ephemeral_view = kind == ViewKind::automation && config.incognito;
  auto context = web_context(config.incognito && !ephemeral_view);
  if (!context) return fail(context.error());
  if (config.theme == Theme::dark)
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  auto record = std::make_unique<ShellWindow>();
  ShellWindow* w = record.get();
  w->backend = this;
  w->config = config;

  // The message handler lives in the bridge's isolated world, and only the bridge, injected
  // into app-origin frames alone, runs there: neither the page's own scripts nor a frame of
  // another origin can post to it.
  w->content = adopt(webkit_user_content_manager_new());
  const std::string signal = std::string("script-message-with-reply-received::") + bridge_handler;
  g_signal_connect(w->content.get(), signal.c_str(), G_CALLBACK(on_script_message), w);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      w->content.get(), bridge_handler, bridge_world);
  const std::string page_pattern = std::string(app_page_prefix) + "*";
  const char* allow[] = {page_pattern.c_str(), nullptr};
  const std::string source = bridge_script(config.label);
  WebKitUserScript* script = webkit_user_script_new_for_world(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world, allow, nullptr);
  webkit_user_content_manager_add_script(w->content.get(), script);
  webkit_user_script_unref(script);

  w->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", *context, "user-content-manager", w->content.get(),
      "is-controlled-by-automation", kind == ViewKind::automation ? TRUE : FALSE, "is-ephemeral",
      ephemeral_view ? TRUE : FALSE, nullptr));
  // Before the first load, so the very first paint already has the page's colour.
  if (config.background) {
    const Rgba& c = *config.background;
    GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(w->view, &rgba);
  }
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w);
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close_signal), w);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, config.title.c_str());
  gtk_window_set_default_size(win, int(config.width), int(config.height));
  if (config.min_width || config.min_height) {
    GdkGeometry geometry{};
    geometry.min_width = int(config.min_width.value_or(1));
    geometry.min_height = int(config.min_height.value_or(1));
    gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(win, config.resizable ? TRUE : FALSE);
  if (config.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (m_icon) gtk_window_set_icon(win, m_icon.get());
  if (!config.focus) gtk_window_set_focus_on_map(win, FALSE);
  if (config.background) {
    // The view paints its background colour only until the page commits; while the page's
    // first frame is still being made (a long first script), the window shows through.
    const Rgba& c = *config.background;
    const std::string css = "window { background-color: rgba(" + std::to_string(c.r) + "," +
                            std::to_string(c.g) + "," + std::to_string(c.b) + "," +
                            std::to_string(c.a / 255.0) + "); }";
    GObjectPtr<GtkCssProvider> provider = adopt(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(w->window),
                                   GTK_STYLE_PROVIDER(provider.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete_event), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w);
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_in), w);
  m_windows.push_back(std::move(record));

  if (load_page) webkit_web_view_load_uri(w->view, app_url(config.url).c_str());
  gtk_widget_show(GTK_WIDGET(w->view));
  if (config.visible || kind == ViewKind::automation) {
    gtk_widget_show(w->window);
    if (config.focus) gtk_window_present(win);
  }
  return w;
}

void GtkBackend::destroy_windows(bool with_events) {
  while (!m_windows.empty()) {
    ShellWindow* w = m_windows.back().get();
    if (!with_events) {
      // Going away with the backend: nobody is left to hear about it.
      GtkWidget* window = w->window;
      g_signal_handlers_disconnect_by_data(w->window, w);
      g_signal_handlers_disconnect_by_data(w->view, w);
      g_signal_handlers_disconnect_by_data(w->content.get(), w);
      m_windows.pop_back();
      gtk_widget_destroy(window);
      continue;
    }
    gtk_widget_destroy(w->window);  // on_destroyed drops the record
    if (!m_windows.empty() && m_windows.back().get() == w) m_windows.pop_back();
  }
}

bool GtkBackend::on_close_requested(ShellWindow& w) {
  const std::string label = w.config.label;  // the handler may destroy the window
  WindowEvent e(WindowEventKind::close_requested);
  return m_app->deliver_window_event(label, e);
}

void GtkBackend::on_destroyed(ShellWindow& w) {
  g_signal_handlers_disconnect_by_data(w.window, &w);
  g_signal_handlers_disconnect_by_data(w.view, &w);
  g_signal_handlers_disconnect_by_data(w.content.get(), &w);
  const std::string label = w.config.label;
  auto it = std::find_if(m_windows.begin(), m_windows.end(),
                         [&](const auto& p) { return p.get() == &w; });
  if (it != m_windows.end()) m_windows.erase(it);
  WindowEvent e(WindowEventKind::destroyed);
  m_app->deliver_window_event(label, e);
}

void GtkBackend::on_view_close(ShellWindow& w) {
  gtk_widget_destroy(w.window);
}

result<void> GtkBackend::window_op(const std::string& label, WindowOp op) {
  ShellWindow* w = find(label);
  if (!w) return no_window(label);
  GtkWindow* win = GTK_WINDOW(w->window);
  switch (op) {
    case WindowOp::show:
      gtk_widget_show(w->window);
      gtk_window_present(win);
      break;
    case WindowOp::hide:
      gtk_widget_hide(w->window);
      break;
    case WindowOp::unminimize:
      gtk_window_deiconify(win);
      break;
    case WindowOp::minimize:
      gtk_window_iconify(win);
      break;
    case WindowOp::focus:
      gtk_window_present(win);
      break;
    case WindowOp::close:
      gtk_widget_destroy(w->window);
      break;
  }
  return {};
}

result<bool> GtkBackend::window_query(const std::string& label, WindowQuery q) {
  ShellWindow* w = find(label);
  if (!w) return no_window(label);
  switch (q) {
    case WindowQuery::fullscreen:
      return (w->state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    case WindowQuery::visible:
      return gtk_widget_get_visible(w->window) != FALSE;
    case WindowQuery::minimized:
      return (w->state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    case WindowQuery::focused:
      return gtk_window_is_active(GTK_WINDOW(w->window)) != FALSE;
    case WindowQuery::incognito:
      return webkit_web_view_is_ephemeral(w->view) != FALSE;
  }
  return false;
}

result<void> GtkBackend::set_fullscreen(const std::string& label, bool on) {
  ShellWindow* w = find(label);
  if (!w) return no_window(label);
  if (on)
    gtk_window_fullscreen(GTK_WINDOW(w->window));
  else
    gtk_window_unfullscreen(GTK_WINDOW(w->window));
  return {};
}

result<std::string> GtkBackend::window_title(const std::string& label) {
  ShellWindow* w = find(label);
  if (!w) return no_window(label);
  const char* title = gtk_window_get_title(GTK_WINDOW(w->window));
  return std::string(title ? title : "");
}

result<void> GtkBackend::create_tray(TrayConfig config) {
  auto tray = make_tray(*m_app, std::move(config));
  if (!tray) return fail(tray.error());
  if (*tray) m_trays.push_back(std::move(*tray));
  return {};
}

bool GtkBackend::tray_shown() {
  return std::any_of(m_trays.begin(), m_trays.end(),
                     [](const std::unique_ptr<TrayHandle>& t) { return t->shown(); });
}

// ---- the page ----

void GtkBackend::on_page_message(ShellWindow& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  if (!jsc_value_is_string(value)) return;  // not the bridge's: answered with undefined
  // As bytes with their length: a NUL inside the text must not end it early.
  GBytesPtr bytes(jsc_value_to_string_as_bytes(value));
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  auto message = parse_page_message(std::string_view(data ? data : "", data ? size : 0));
  if (!message) {
    // No id to answer with: the bridge's own error path finds the id in the text it sent.
    webkit_script_message_reply_return_error_message(reply, message.error().c_str());
    return;
  }
  auto pending = make_pending_reply(reply, jsc_value_get_context(value));
  if (!message->call) {
    pending->answer(reply_detail(message->id, false, message->call.error()));
    return;
  }
  // The caller's origin is read from the view at the moment of the call, not from anything
  // the message says.
  const char* uri = webkit_web_view_get_uri(w.view);
  Call call;
  call.name = std::move(message->call->cmd);
  call.payload = std::move(message->call->payload);
  call.window = w.config.label;
  call.origin = page_origin(uri ? uri : "");
  call.reply = Reply([pending, id = std::move(message->id)](bool ok, json v) {
    auto detail = std::make_shared<std::string>(reply_detail(id, ok, v));
    if (on_main_thread())
      pending->answer(*detail);
    else
      post_to_main([pending, detail] { pending->answer(*detail); });
  });
  m_app->route(std::move(call));
}

void GtkBackend::deliver_event(const std::string& label, std::string_view event,
                               const json& payload) {
  deliver_event_text({label}, event,
                     JsonText::of_json(std::make_shared<const std::string>(payload_text(payload))),
                     {});
}

namespace {

// A string variant over `text` itself (with its terminating NUL, as a string variant's data
// ends), which keeps the text alive until WebKit has sent it on.
GVariant* shared_string_variant(std::shared_ptr<const std::string> text) {
  const std::string& s = *text;
  using Owner = std::shared_ptr<const std::string>;
  return g_variant_new_from_data(G_VARIANT_TYPE_STRING, s.c_str(), s.size() + 1, TRUE,
                                 &drop_user_data<Owner>,
                                 give_user_data(std::make_unique<Owner>(std::move(text))));
}

// The bridge function that hands an event to a page, and its arguments, written once for
// every page.
struct EventCall {
  const char* function;
  GVariantPtr arguments;
};

EventCall event_call(std::string_view event, const JsonText& payload) {
  const std::string& text = *payload.text();
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  // A string variant cannot hold a NUL; a string with one goes escaped, as JSON.
  if (payload.is_string() && text.find('\0') == std::string::npos) {
    g_variant_builder_add(&args, "{sv}", "text", shared_string_variant(payload.text()));
    g_variant_builder_add(&args, "{sv}", "head",
                          g_variant_new_string(string_event_head(event).c_str()));
    return {string_event_function, adopt_variant(g_variant_builder_end(&args))};
  }
  auto detail = std::make_shared<const std::string>(
      event_detail(event, payload.is_string() ? payload_text(json(text)) : text));
  g_variant_builder_add(&args, "{sv}", "detail", shared_string_variant(std::move(detail)));
  return {event_function, adopt_variant(g_variant_builder_end(&args))};
}

// One page's part of an event's delivery: once the page has run its listeners (or failed to),
// the report hears of its window.
struct PageDelivery {
  DeliveryReport report;
  std::string window;

  static void done(GObject* view, GAsyncResult* result, gpointer self) {
    const auto delivery = take_user_data<PageDelivery>(self);
    GErrorPtr error;
    const auto value = adopt(webkit_web_view_call_async_javascript_function_finish(
        WEBKIT_WEB_VIEW(view), result, out_ptr(error)));
    // The page has had its turn either way; a failure is the page's, and said so here.
    if (error)
      std::fprintf(stderr, "shell: window %s could not take an event: %s\n",
                   delivery->window.c_str(), error_text(error.get()).c_str());
    delivery->report.taken(delivery->window);
  }
};

}  // namespace

void GtkBackend::deliver_event_text(const std::vector<std::string>& labels, std::string_view event,
                                    const JsonText& payload, const DeliveryReport& report) {
  if (!payload.text()) {
    report.sent({});
    return;
  }
  // Events are for the app's pages only; a view showing anything else hears nothing.
  std::vector<ShellWindow*> pages;
  std::vector<std::string> windows;
  for (const auto& label : labels) {
    ShellWindow* w = find(label);
    const char* uri = w ? webkit_web_view_get_uri(w->view) : nullptr;
    if (!uri || !is_app_page(uri)) continue;
    pages.push_back(w);
    windows.push_back(label);
  }
  report.sent(windows);
  if (pages.empty()) return;
  const auto call = event_call(event, payload);
  for (ShellWindow* w : pages) {
    webkit_web_view_call_async_javascript_function(
        w->view, call.function, -1, call.arguments.get(), bridge_world, nullptr, nullptr,
        &PageDelivery::done,
        give_user_data(std::make_unique<PageDelivery>(PageDelivery{report, w->config.label})));
  }
}

// ---- automation ----

WebKitWebView* GtkBackend::on_automation_view() {
  WindowConfig config;
  if (m_automation_main)
    config = *m_automation_main;
  else if (const WindowConfig* main = m_app->context().window("main"))
    config = *main;
  const bool first = !m_automation_main_made;
  if (!first) config.label = "automation-" + std::to_string(++m_automation_count);
  config.visible = true;
  // The first context is the main window and opens its page; later ones start blank, as
  // WebDriver expects of a new window, and go where the test navigates them.
  auto w = build_window(config, ViewKind::automation, first);
  if (!w) {
    std::fprintf(stderr, "shell: cannot open a window for the automation session: %s\n",
                 w.error().c_str());
    return nullptr;
  }
  m_automation_main_made = true;
  return (*w)->view;
}

// ---- dialogs ----

result<std::optional<std::filesystem::path>> GtkBackend::pick_file(
    bool save, const std::string& default_name, const std::vector<FileFilter>& filters) {
  using Choice = result<std::optional<std::filesystem::path>>;
  // The caller waits for the user; on the main thread that wait would stop the very loop the
  // dialog needs.
  if (on_main_thread()) return fail("file dialogs cannot be shown from the main thread");
  auto promise = std::make_shared<std::promise<Choice>>();
  auto choice = promise->get_future();
  post_to_main([promise, save, default_name, filters] {
    show_file_dialog(save, default_name, filters,
                     [promise](Choice c) { promise->set_value(std::move(c)); });
  });
  try {
    return choice.get();
  } catch (const std::future_error&) {
    return fail("the file dialog ended with the program");
  }
}

}  // namespace shell::gtk

namespace shell {
std::unique_ptr<Backend> make_gtk_backend() {
  return std::make_unique<gtk::GtkBackend>();
}
}  // namespace shell
