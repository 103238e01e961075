// The automation mode of test builds ("--automation"): WebDriver's session makes the browsing
// contexts, and the configured main window becomes the first of them.
#include <cstdio>

#include "gtk/bridge.hpp"
#include "gtk/gtk_backend.hpp"
#include "gtk/main_thread.hpp"

namespace shell::gtk {

#ifdef SHELL_AUTOMATION
namespace {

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

}  // namespace

void GtkBackend::allow_automation(WebKitWebContext* ctx) {
  webkit_web_context_set_automation_allowed(ctx, TRUE);
  const Identity& id = m_app->context().identity;
  auto info = std::make_unique<SessionInfo>(SessionInfo{this, id.product_name, {0, 0, 0}});
  std::sscanf(id.version.c_str(), "%u.%u.%u", &info->version[0], &info->version[1],
              &info->version[2]);
  g_signal_connect_data(ctx, "automation-started", G_CALLBACK(on_automation_started),
                        give_user_data(std::move(info)), &drop_user_data<SessionInfo, GClosure*>,
                        GConnectFlags(0));
}
#else
void GtkBackend::allow_automation(WebKitWebContext*) {}
#endif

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

}  // namespace shell::gtk
