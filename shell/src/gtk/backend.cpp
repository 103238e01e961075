// The GTK backend's life cycle: the main loop, exit and restart. Its windows, their web
// contexts, the page bridge, event delivery, automation and dialogs live beside it (windows.cpp,
// web_context.cpp, page_bridge.cpp, event_delivery.cpp, automation.cpp, dialogs.cpp).
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "gtk/gtk_backend.hpp"
#include "gtk/icon_images.hpp"
#include "gtk/main_thread.hpp"
#include "shell/program.hpp"

namespace shell::gtk {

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

}  // namespace shell::gtk

namespace shell {
std::unique_ptr<Backend> make_gtk_backend() {
  return std::make_unique<gtk::GtkBackend>();
}
}  // namespace shell
