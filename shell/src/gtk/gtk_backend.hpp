#pragma once
// The GTK 3 + WebKitGTK backend. Private to shell/src/gtk: the shell's public headers never see
// a GTK or WebKit type. Everything here runs on the GTK main thread unless a comment says
// otherwise.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "gtk/gobject.hpp"
#include "gtk/tray.hpp"
#include "shell/backend.hpp"

namespace shell::gtk {

class GtkBackend;

// One window with its web view. The toplevel belongs to GTK until it is destroyed; the record
// lives exactly as long as the toplevel.
struct ShellWindow {
  GtkBackend* backend = nullptr;
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GObjectPtr<WebKitUserContentManager> content;
  GdkWindowState state = GdkWindowState(0);
};

class GtkBackend final : public Backend {
 public:
  GtkBackend() = default;
  ~GtkBackend() override;

  result<void> init(App& app) override;
  int run(std::function<void()> on_started) override;
  void exit(int code) override;
  void post(std::function<void()> fn) override;
  void restart(const std::vector<std::string>& args) override;

  result<void> create_window(const WindowConfig& config) override;
  std::vector<std::string> window_labels() override;
  result<void> window_op(const std::string& label, WindowOp op) override;
  result<bool> window_query(const std::string& label, WindowQuery q) override;
  result<void> set_fullscreen(const std::string& label, bool on) override;
  result<std::string> window_title(const std::string& label) override;

  result<void> create_tray(TrayConfig config) override;
  bool tray_shown() override;

  void deliver_event(const std::string& label, std::string_view event,
                     const json& payload) override;
  void deliver_event_text(const std::vector<std::string>& labels, std::string_view event,
                          const JsonText& payload, const DeliveryReport& report) override;

  result<std::optional<std::filesystem::path>> pick_file(
      bool save, const std::string& default_name, const std::vector<FileFilter>& filters) override;

  // ---- for the signal handlers ----
  App& app() { return *m_app; }
  void on_page_message(ShellWindow& w, JSCValue* value, WebKitScriptMessageReply* reply);
  bool on_close_requested(ShellWindow& w);
  void on_destroyed(ShellWindow& w);
  void on_view_close(ShellWindow& w);
  WebKitWebView* on_automation_view();
  void serve_app_request(WebKitURISchemeRequest* request);

 private:
  enum class ViewKind { normal, automation };
  result<ShellWindow*> build_window(const WindowConfig& config, ViewKind kind, bool load_page);
  ShellWindow* find(std::string_view label);
  result<WebKitWebContext*> web_context(bool incognito);
  GObjectPtr<WebKitWebContext> make_context(bool ephemeral);
  // Lets the WebDriver session of a test build's automation mode drive `ctx` (no-op elsewhere).
  void allow_automation(WebKitWebContext* ctx);
  void destroy_windows(bool with_events);

  App* m_app = nullptr;
  std::vector<std::unique_ptr<ShellWindow>> m_windows;  // in creation order
  GObjectPtr<WebKitWebContext> m_context;
  GObjectPtr<WebKitWebContext> m_private_context;
  GObjectPtr<GdkPixbuf> m_icon;
  std::vector<std::unique_ptr<TrayHandle>> m_trays;
  std::atomic<bool> m_exiting{false};
  std::atomic<int> m_exit_code{0};

  // Automation mode (test builds started with "--automation"): the browsing contexts come
  // from the WebDriver session, so the configured main window waits for the first of them.
  bool m_automation = false;
  std::optional<WindowConfig> m_automation_main;
  bool m_automation_main_made = false;
  unsigned m_automation_count = 0;
};

// Shows the platform's open or save dialog and calls `done` once with the choice (main thread).
void show_file_dialog(bool save, const std::string& default_name,
                      const std::vector<FileFilter>& filters,
                      std::function<void(result<std::optional<std::filesystem::path>>)> done);

}  // namespace shell::gtk
