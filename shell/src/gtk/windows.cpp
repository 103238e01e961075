// The backend's windows: a toplevel with one web view each, kept on the app origin, and the
// operations and queries the shell asks of them.
#include <algorithm>
#include <cstdio>

#include "gtk/bridge.hpp"
#include "gtk/gtk_backend.hpp"
#include "gtk/main_thread.hpp"

namespace shell::gtk {

namespace {

tl::unexpected<std::string> no_window(const std::string& label) {
  return fail("window not found: " + label);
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

}  // namespace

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

}  // namespace shell::gtk
